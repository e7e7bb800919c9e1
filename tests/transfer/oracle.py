# An independent reader of a backup file for the cross-check test: Argon2id from python3-argon2,
# XChaCha20-Poly1305 from python3-nacl, zlib's gzip, hashlib's SHA-256. Prints one line per
# entry ("name size") and "ok" when the trailer's digest matches.
import base64, gzip, hashlib, json, struct, sys
from argon2.low_level import hash_secret_raw, Type
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

path, password = sys.argv[1], sys.argv[2].encode()
raw = open(path, 'rb').read()
assert raw[:8] == b'VORTELL\x1a'
n = struct.unpack('<I', raw[8:12])[0]
header = raw[12:12 + n]
h = json.loads(header)
body = raw[12 + n:]
if h.get('encryption'):
    e = h['encryption']
    p = e['params']
    key = hash_secret_raw(password, base64.b64decode(e['salt']), time_cost=p['t'], memory_cost=p['m_kib'],
                          parallelism=p['p'], hash_len=32, type=Type.ID, version=19)
    prefix = base64.b64decode(e['nonce'])
    units = [body[i:i + 65552] for i in range(0, len(body), 65552)] or [b'']
    plain = b''
    for i, u in enumerate(units):
        last = i == len(units) - 1
        nonce = prefix + struct.pack('>I', i) + (b'\x01' if last else b'\x00')
        plain += crypto_aead_xchacha20poly1305_ietf_decrypt(u, header, nonce, key)
    body = plain
stream = gzip.decompress(body)
pos, digest = 0, hashlib.sha256()
while True:
    start = pos
    (ln,) = struct.unpack('<H', stream[pos:pos + 2]); pos += 2
    name = stream[pos:pos + ln].decode(); pos += ln
    (size,) = struct.unpack('<Q', stream[pos:pos + 8]); pos += 8
    if name == '#end':
        assert stream[pos:pos + 32] == digest.digest(), 'digest'
        assert pos + 32 == len(stream)
        print('ok')
        break
    data = stream[pos:pos + size]; pos += size
    digest.update(stream[start:pos])
    if name == 'data.json':
        json.loads(data)
    print(name, size)
