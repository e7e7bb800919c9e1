"""Reading and writing the application's backup files (".vortell") in the tests, byte for byte as
the application lays them out: magic "VORTELL" 0x1A, u32 LE header length, the header JSON, then
one gzip member of entries (u16 LE name length, name, u64 LE data length, data), closed by "#end"
with the SHA-256 of every entry byte before it. Only plain (unencrypted) bodies are read or
written here; an encrypted file is only damaged in place.
"""
import gzip
import hashlib
import json
import struct
import zlib

MAGIC = b"VORTELL\x1a"


def split(path):
    """(header bytes, body bytes) of a file."""
    raw = open(path, "rb").read()
    assert raw[:8] == MAGIC, "not a backup file"
    n = struct.unpack("<I", raw[8:12])[0]
    return raw[12:12 + n], raw[12 + n:]


def read_plain(path):
    """(header dict, data.json dict, [(name, bytes)]) of an unencrypted file."""
    header, body = split(path)
    stream = gzip.decompress(body)
    at, files, data = 0, [], None
    while True:
        n = struct.unpack("<H", stream[at:at + 2])[0]
        name = stream[at + 2:at + 2 + n].decode()
        size = struct.unpack("<Q", stream[at + 2 + n:at + 10 + n])[0]
        content = stream[at + 10 + n:at + 10 + n + size]
        at += 10 + n + size
        if name == "#end":
            return json.loads(header), data, files
        if name == "data.json":
            data = json.loads(content)
        else:
            files.append((name, content))


class Writer:
    """A plain file written entry by entry; `entry` takes bytes or a generator of byte chunks with
    its declared size (so a large entry is never held whole)."""

    def __init__(self, path, schema):
        self.out = open(path, "wb")
        header = json.dumps({"format": 1, "schema": schema, "app_version": "1.0.0", "created_at": 1,
                             "compression": "gzip", "encryption": None}, separators=(",", ":")).encode()
        self.out.write(MAGIC + struct.pack("<I", len(header)) + header)
        self.z = zlib.compressobj(6, zlib.DEFLATED, 31)
        self.sha = hashlib.sha256()

    def _put(self, b, hashed=True):
        if hashed:
            self.sha.update(b)
        self.out.write(self.z.compress(b))

    def entry(self, name, data, size=None):
        chunks = [data] if isinstance(data, (bytes, bytearray)) else data
        size = len(data) if size is None else size
        self._put(struct.pack("<H", len(name)) + name.encode() + struct.pack("<Q", size))
        for c in chunks:
            self._put(c)

    def close(self):
        digest = self.sha.digest()
        self._put(struct.pack("<H", 4) + b"#end" + struct.pack("<Q", 32))
        self._put(digest, hashed=False)
        self.out.write(self.z.flush())
        self.out.close()


def write_plain(path, schema, data, files=()):
    """A plain file of `data` (a dict, or JSON text as bytes/str) and (name, bytes) files."""
    w = Writer(path, schema)
    text = data if isinstance(data, (bytes, str)) else json.dumps(data, ensure_ascii=False)
    w.entry("data.json", text.encode() if isinstance(text, str) else text)
    for name, content in files:
        w.entry(name, content)
    w.close()
