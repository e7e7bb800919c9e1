#!/usr/bin/python3
"""Each data folder keeps its own secrets, through the real binary (`vortell invoke`) and a real
gnome-keyring, with two data folders of one user:
  1. a vault an older version left (no folder on its item) is taken over by the first folder that
     opens its vault and by no other;
  2. a key set in A is not listed in B;
  3. saving a SIP account with a password in B leaves A's SIP password, while A's own clean-up
     removes the password of an account A does not have (the old version's);
  4. two new folders opening at once, a fresh old vault each round: exactly one takes it over.
  folder_vaults_e2e.py <vortell binary>        (run by with_keyring.sh)
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import fail  # noqa: E402

ROUNDS = 6


def start(binary, root, cmd, args=None):
    env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state", XDG_CACHE_HOME=f"{root}/cache",
               XDG_CONFIG_HOME=f"{root}/config", ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    argv = [binary, "invoke", cmd] + ([json.dumps(args)] if args is not None else [])
    return subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc, what):
    out, err = proc.communicate(timeout=180)
    if proc.returncode != 0:
        fail(f"{what}: status {proc.returncode}: {out} {err[-2000:]}")
    return json.loads(out)


def invoke(binary, root, cmd, args=None):
    return finish(start(binary, root, cmd, args), f"{cmd} in {root}")


def masked(listing, provider):
    return next(p for p in listing if p["id"] == provider).get("masked_key")


def identity(root):
    with sqlite3.connect(f"{root}/data/vortell/vortell.sqlite") as db:
        return json.loads(db.execute("SELECT value FROM settings WHERE key = 'secrets.folder_id'").fetchone()[0])


def store_old_vault(secrets):
    text = json.dumps({"v": 1, "secrets": secrets}, separators=(",", ":"))
    subprocess.run(["secret-tool", "store", "--label=old", "service", "ro.vortell.app", "account", "vault"],
                   input=text, text=True, check=True)


def vault_of(root):
    """The folder's vault item as another client reads it."""
    r = subprocess.run(["secret-tool", "lookup", "service", "ro.vortell.app", "folder", identity(root), "account", "vault"],
                       capture_output=True, text=True)
    return json.loads(r.stdout)["secrets"] if r.returncode == 0 and r.stdout else None


def sip_input(label, password):
    return {"label": label, "enabled": False, "password": password, "config": {
        "mode": "register", "server": "127.0.0.1", "port": 5099, "transport": "udp", "username": "100",
        "auth_username": None, "realm": None, "outbound_proxy": None, "register_expires": 600, "keepalive": True,
        "keepalive_interval_s": 25, "codecs": ["pcmu"], "dtmf_mode": "rfc4733", "transfer_mode": "refer",
        "did_source": "to", "did_header": None, "tls_verify": True, "max_calls": 1, "twilio_edge": None,
        "twilio": None, "telnyx": None}}


def main(binary):
    work = tempfile.mkdtemp(prefix="vortell-folders-")
    a, b = f"{work}/a", f"{work}/b"
    old = {"provider:groq": "gsk-old-version-key-0123", "sip:gone:password": "old-pass"}
    store_old_vault(old)
    if masked(invoke(binary, a, "provider_list"), "groq") != "••••0123":
        fail("the first folder did not take over the old version's vault")
    if masked(invoke(binary, b, "provider_list"), "groq") is not None:
        fail("a second folder lists a key of the vault the first one took over")
    if vault_of(a) != old or identity(a) == identity(b) or len(identity(a)) != 32:
        fail(f"A's vault {vault_of(a)}, identities {identity(a)!r} {identity(b)!r}")

    invoke(binary, a, "provider_set_key", {"id": "openai", "key": "sk-folder-a-key-AAAA"})
    if masked(invoke(binary, b, "provider_list"), "openai") is not None:
        fail("a key set in A is listed in B")

    sa = invoke(binary, a, "sip_account_save", {"id": None, "input": sip_input("A", "pass-of-a")})
    mine = vault_of(a)
    if mine.get(f"sip:{sa['id']}:password") != "pass-of-a" or "sip:gone:password" in mine:
        fail(f"A's vault after A's save: {sorted(mine)}")
    sb = invoke(binary, b, "sip_account_save", {"id": None, "input": sip_input("B", "pass-of-b")})
    if vault_of(a).get(f"sip:{sa['id']}:password") != "pass-of-a":
        fail("saving a SIP account in B removed the SIP password of A's account")
    invoke(binary, a, "sip_account_save", {"id": sa["id"], "input": sip_input("A", "pass-of-a-2")})
    if vault_of(b).get(f"sip:{sb['id']}:password") != "pass-of-b":
        fail("A's clean-up removed the SIP password of B's account")

    for n in range(ROUNDS):
        key = f"gsk-round-{n}-key-0123456789"
        store_old_vault({"provider:groq": key})
        roots = [f"{work}/r{n}-1", f"{work}/r{n}-2"]
        procs = [start(binary, r, "provider_list") for r in roots]
        got = [masked(finish(p, f"round {n}"), "groq") for p in procs]
        owners = [vault_of(r) for r in roots]
        if sorted(map(str, got)) != ["None", "••••6789"] or owners.count({"provider:groq": key}) != 1:
            fail(f"round {n}: the folders listed {got}, their vaults {owners}")
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
