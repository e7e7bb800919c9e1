#!/usr/bin/python3
"""Each data folder keeps its own secrets, through the real binary (`vortell invoke`) and a real
gnome-keyring, with data folders of one user:
  1. a vault an older version left (no folder on its item) is taken over by the first folder that
     opens its vault and by no other;
  2. a key set in A is not listed in B;
  3. saving a SIP account with a password in B leaves A's SIP password, while A's own clean-up
     removes the password of an account A does not have (the old version's);
  4. the upgrade from the versions that kept one vault per folder in the older form: the first
     folder to start brings every folder's items over, and no older search finds them after;
  5. an older version run on A after the upgrade (its keyring code run by `older_keyring`, its
     index row written as it writes it), of the form without folders and of the form with them:
     it finds no vault, its key is its own item, no byte of A's or B's items changes; this version
     back on A reads its own key, says which key the older one left (log and vault_status), and
     takes it or deletes it when asked;
  6. an identity stored as a BLOB keeps every key; one damaged as text is refused, every page
     that shows keys says why in the language of now, nothing is replaced, and writing the
     identity back (as the README says) brings the keys back;
  7. a locked keyring refuses three saves of one SIP account and leaves no row; after unlocking,
     one save leaves exactly one account with its password;
  8. two new folders opening at once, a fresh old vault each round (a keyring as the upgrade
     finds it): exactly one takes it over.
  folder_vaults_e2e.py <vortell binary> <older_keyring tool>        (run by with_keyring.sh)
"""
import json
import os
import re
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


def invoke_logged(binary, root, cmd, args=None):
    """The answer and the run's log lines (standard error)."""
    proc = start(binary, root, cmd, args)
    out, err = proc.communicate(timeout=180)
    if proc.returncode != 0:
        fail(f"{cmd} in {root}: status {proc.returncode}: {out} {err[-2000:]}")
    return json.loads(out), err


def refused(binary, root, cmd, args=None):
    """The error a command must answer."""
    proc = start(binary, root, cmd, args)
    out, err = proc.communicate(timeout=180)
    if proc.returncode == 0:
        fail(f"{cmd} in {root} was not refused: {out}")
    return json.loads(out)


def masked(listing, provider):
    return next(p for p in listing if p["id"] == provider).get("masked_key")


def db_path(root):
    return f"{root}/data/vortell/vortell.sqlite"


def identity(root):
    with sqlite3.connect(db_path(root)) as db:
        return json.loads(db.execute("SELECT value FROM settings WHERE key = 'secrets.folder_id'").fetchone()[0])


def query(root, sql, *params):
    db = sqlite3.connect(db_path(root))
    try:
        rows = db.execute(sql, params).fetchall()
        db.commit()
        return rows
    finally:
        db.close()


def listing(folder_id):
    """Every item of a folder as another program lists them: label, secret, times and attributes,
    item by item in the order of their object paths (the service's own order may change as other
    items come and go). A write to any of them changes this list."""
    r = subprocess.run(["secret-tool", "search", "--all", "--unlock", "application", "ro.vortell.app", "folder", folder_id],
                       capture_output=True, text=True)
    return sorted(re.split(r"^(?=\[/)", r.stdout + r.stderr, flags=re.M))


def folders_in_keyring():
    r = subprocess.run(["secret-tool", "search", "--all", "--unlock", "application", "ro.vortell.app"],
                       capture_output=True, text=True)
    return sorted(set(re.findall(r"^attribute\.folder = (.*)$", r.stdout + r.stderr, re.M)))


class Older:
    """An older version's keyring code (the form without folders, or with `folder`), run as it ran."""

    def __init__(self, tool, folder=None):
        self.argv = [tool] + (["--folder", folder] if folder else [])

    def get(self, name):
        r = subprocess.run(self.argv + ["get", name], capture_output=True, text=True)
        if r.returncode == 1:
            return None
        if r.returncode != 0:
            fail(f"older get {name}: {r.stderr}")
        return r.stdout

    def set(self, name, text):
        r = subprocess.run(self.argv + ["set", name], input=text, capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"older set {name}: {r.stderr}")

    def run_on(self, root, secrets):
        """What an older version does on a folder when its owner saves keys there: its first load
        (no vault, no item of one per account: an empty vault written), the save, and its index row
        in the folder's database."""
        if self.get("vault") is not None or self.get("provider:openai") is not None:
            fail("an older version's search found an item of this version")
        self.set("vault", json.dumps({"v": 1, "secrets": {}}, separators=(",", ":")))
        self.set("vault", json.dumps({"v": 1, "secrets": secrets}, separators=(",", ":")))
        masks = {k: "••••" + v[-4:] for k, v in secrets.items()}
        query(root, "INSERT INTO settings (key, value) VALUES ('secrets.index', ?) ON CONFLICT(key) DO UPDATE SET "
                    "value = excluded.value", json.dumps(masks, ensure_ascii=False, separators=(",", ":")))


def clear_keyring():
    for attrs in (["application", "ro.vortell.app"], ["service", "ro.vortell.app"]):
        # Status 1 when there was nothing to delete.
        subprocess.run(["secret-tool", "clear"] + attrs, capture_output=True)


def collection_bus():
    import dbus  # python3-dbus
    bus = dbus.SessionBus()
    service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
    path = dbus.Interface(service, "org.freedesktop.Secret.Service").ReadAlias("default")
    return bus, service, path


def lock_keyring():
    import dbus
    _, service, path = collection_bus()
    dbus.Interface(service, "org.freedesktop.Secret.Service").Lock([path])


def unlock_keyring(password="test"):
    """As the desktop unlocks it at login: gnome-keyring's own call, with the keyring's password
    (with_keyring.sh made the keyring with this one)."""
    import dbus
    _, service, path = collection_bus()
    _, session = dbus.Interface(service, "org.freedesktop.Secret.Service").OpenSession("plain", dbus.String("", variant_level=1))
    secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(password.encode()), "text/plain"))
    dbus.Interface(service, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface").UnlockWithMasterPassword(path, secret)


def store_old_vault(secrets):
    text = json.dumps({"v": 1, "secrets": secrets}, separators=(",", ":"))
    subprocess.run(["secret-tool", "store", "--label=old", "service", "ro.vortell.app", "account", "vault"],
                   input=text, text=True, check=True)


def vault_of(root):
    """The folder's vault item as another client reads it."""
    r = subprocess.run(["secret-tool", "lookup", "application", "ro.vortell.app", "folder", identity(root), "item", "vault"],
                       capture_output=True, text=True)
    return json.loads(r.stdout)["secrets"] if r.returncode == 0 and r.stdout else None


def sip_input(label, password):
    return {"label": label, "enabled": False, "password": password, "config": {
        "mode": "register", "server": "127.0.0.1", "port": 5099, "transport": "udp", "username": "100",
        "auth_username": None, "realm": None, "outbound_proxy": None, "register_expires": 600, "keepalive": True,
        "keepalive_interval_s": 25, "codecs": ["pcmu"], "dtmf_mode": "rfc4733", "transfer_mode": "refer",
        "did_source": "to", "did_header": None, "tls_verify": True, "max_calls": 1, "twilio_edge": None,
        "twilio": None, "telnyx": None}}


def masks(listing):
    return {p["id"]: p.get("masked_key") for p in listing if p.get("masked_key")}


def upgrade_from_folder_form(binary, tool, work):
    """Section 4: two folders whose vaults the versions before this one kept in the older form."""
    roots = [f"{work}/e", f"{work}/f"]
    keys = {}
    for n, root in enumerate(roots):
        invoke(binary, root, "agent_list")  # the folder's first start: its identity, no vault yet
        keys[root] = f"gsk-folder-form-{n}-0123456789{n}{n}{n}{n}"
        Older(tool, identity(root)).set("vault", json.dumps({"v": 1, "secrets": {"provider:groq": keys[root]}},
                                                           separators=(",", ":")))
    if masked(invoke(binary, roots[0], "provider_list"), "groq") != "••••" + keys[roots[0]][-4:]:
        fail("the first folder did not bring its older-form vault over")
    for root in roots:
        if Older(tool, identity(root)).get("vault") is not None or Older(tool).get("vault") is not None:
            fail(f"an older search still finds {root}'s vault after the first folder's start")
        if vault_of(root) != {"provider:groq": keys[root]}:
            fail(f"{root}'s vault after the upgrade: {vault_of(root)}")
    if masked(invoke(binary, roots[1], "provider_list"), "groq") != "••••" + keys[roots[1]][-4:] or \
            invoke(binary, roots[1], "vault_status")["left"]:
        fail("the second folder does not read the vault the first one brought over for it")


def rollback(binary, tool, a, b):
    """Section 5: an older version of each form run on A after the upgrade."""
    invoke(binary, b, "provider_set_key", {"id": "openai", "key": "sk-folder-b-key-BBBB"})
    items_a, items_b = listing(identity(a)), listing(identity(b))
    own_a = masked(invoke(binary, a, "provider_list"), "openai")
    if "sk-folder-a-key-AAAA" not in "".join(items_a) or own_a != "••••AAAA":
        fail(f"A's items before the older version: {own_a} {items_a}")
    for form, older in (("without folders", Older(tool)), ("with folders", Older(tool, identity(a)))):
        if query(a, "SELECT count(*) FROM settings WHERE key = 'secrets.index'")[0][0] != 0:
            fail(f"{form}: an older version would find this version's index and show keys it cannot read")
        key = f"sk-older-version-{form[:4]}-3333"
        older.run_on(a, {"provider:openai": key})
        if listing(identity(a)) != items_a or listing(identity(b)) != items_b:
            fail(f"{form}: the older version changed this version's items")
        if older.get("vault") != json.dumps({"v": 1, "secrets": {"provider:openai": key}}, separators=(",", ":")):
            fail(f"{form}: the older version's key is not its own item")
        mine, log = invoke_logged(binary, a, "provider_list")
        if masked(mine, "openai") != "••••AAAA":
            fail(f"{form}: A back on this version lists {masks(mine)}")
        status = invoke(binary, a, "vault_status")
        if status["unreadable"] is not None or [(k["account"], k["masked"]) for k in status["left"]] != [("provider:openai", "••••3333")]:
            fail(f"{form}: A's vault status {status}")
        if "versiune mai veche" not in log or "provider:openai" not in log or key in log:
            fail(f"{form}: the log does not say which key the older version left (or shows it): {log[-1500:]}")
        if masked(invoke(binary, b, "provider_list"), "openai") != "••••BBBB":
            fail(f"{form}: B lost its key")
        # A later run on A, which reads no keyring, still says what was left.
        if [k["masked"] for k in invoke(binary, a, "vault_status")["left"]] != ["••••3333"]:
            fail(f"{form}: a later run on A forgot the older key")
        if form == "without folders":
            # Taken when the owner asks: A's key is replaced by the older one, the older item goes.
            taken = invoke(binary, a, "vault_take_left")
            if taken["left"] or masked(invoke(binary, a, "provider_list"), "openai") != "••••3333" or older.get("vault"):
                fail(f"{form}: taking the older key left {taken}, {older.get('vault')!r}")
            invoke(binary, a, "provider_set_key", {"id": "openai", "key": "sk-folder-a-key-AAAA"})
            items_a = listing(identity(a))
        else:
            dropped = invoke(binary, a, "vault_drop_left")
            if dropped["left"] or older.get("vault") or masked(invoke(binary, a, "provider_list"), "openai") != "••••AAAA":
                fail(f"{form}: deleting the older key left {dropped}, {older.get('vault')!r}")
        if listing(identity(b)) != items_b:
            fail(f"{form}: taking or deleting in A changed B's items")


def identities(binary, work, a):
    """Section 6: an identity stored as a BLOB, and one damaged as text."""
    folders = folders_in_keyring()
    own = identity(a)
    query(a, "UPDATE settings SET value = CAST(value AS BLOB) WHERE key = 'secrets.folder_id'")
    if masked(invoke(binary, a, "provider_list"), "openai") != "••••AAAA":
        fail("a BLOB identity lost the folder's key")
    if query(a, "SELECT typeof(value) FROM settings WHERE key = 'secrets.folder_id'")[0][0] != "text" or identity(a) != own:
        fail("the BLOB identity was not kept and written back as text")
    if folders_in_keyring() != folders or invoke(binary, a, "vault_status") != {"unreadable": None, "left": []}:
        fail(f"a BLOB identity left items of a new identity: {folders_in_keyring()} vs {folders}")

    c = f"{work}/c"
    invoke(binary, c, "provider_set_key", {"id": "groq", "key": "gsk-folder-c-key-CCCC"})
    own_c, items_c = identity(c), None
    items_c = listing(own_c)
    # Text that is not JSON, a string that is no identity, empty text, a BLOB of other bytes, a number.
    for damaged in ("'not json'", "'\"two words\"'", "''", "x'00ff'", "42"):
        query(c, f"UPDATE settings SET value = {damaged} WHERE key = 'secrets.folder_id'")
        stored = query(c, "SELECT value FROM settings WHERE key = 'secrets.folder_id'")
        for lang, words in (("en", "can't be read"), ("it", "non si possono leggere")):
            query(c, "INSERT INTO settings (key, value) VALUES ('language', ?) ON CONFLICT(key) DO UPDATE SET "
                     "value = excluded.value", json.dumps(lang))
            if masks(invoke(binary, c, "provider_list")):
                fail(f"identity {damaged}: the provider list shows masks of keys that cannot be read")
            why = invoke(binary, c, "vault_status")["unreadable"] or ""
            if words not in why or "secrets.folder_id" not in why:
                fail(f"identity {damaged}: the status in {lang} says {why!r}")
            e = refused(binary, c, "provider_set_key", {"id": "groq", "key": "gsk-another-key-DDDD"})
            if e["code"] != "secrets" or e["message"] != why:
                fail(f"identity {damaged}: a save answered {e}")
        if query(c, "SELECT value FROM settings WHERE key = 'secrets.folder_id'") != stored:
            fail(f"identity {damaged} was replaced")
        if folders_in_keyring() != sorted(folders + [own_c]) or listing(own_c) != items_c:
            fail(f"identity {damaged}: the keyring changed: {folders_in_keyring()}")
    # The recovery the README gives: the identity written back.
    query(c, "UPDATE settings SET value = json_quote(?) WHERE key = 'secrets.folder_id'", own_c)
    if masked(invoke(binary, c, "provider_list"), "groq") != "••••CCCC":
        fail("the identity written back did not bring the keys back")


def locked(binary, work):
    """Section 7: saves a locked keyring refuses store nothing."""
    d = f"{work}/d"
    invoke(binary, d, "provider_list")
    lock_keyring()
    for n in range(3):
        e = refused(binary, d, "sip_account_save", {"id": None, "input": sip_input("D", "pass-of-d")})
        if e["code"] != "secrets" or "locked" not in e["message"] and "blocat" not in e["message"]:
            fail(f"save {n} with the keyring locked answered {e}")
        if query(d, "SELECT count(*) FROM sip_accounts")[0][0] != 0:
            fail(f"save {n} with the keyring locked left an account row")
    unlock_keyring()
    saved = invoke(binary, d, "sip_account_save", {"id": None, "input": sip_input("D", "pass-of-d")})
    if query(d, "SELECT id FROM sip_accounts") != [(saved["id"],)]:
        fail(f"after unlocking: accounts {query(d, 'SELECT id FROM sip_accounts')}")
    if vault_of(d).get(f"sip:{saved['id']}:password") != "pass-of-d":
        fail("the account saved after unlocking has no password")


def main(binary, tool):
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

    upgrade_from_folder_form(binary, tool, work)
    rollback(binary, tool, a, b)
    identities(binary, work, a)
    locked(binary, work)

    for n in range(ROUNDS):
        key = f"gsk-round-{n}-key-0123456789"
        # The keyring as the upgrade from the versions without folders finds it: their vault alone.
        clear_keyring()
        store_old_vault({"provider:groq": key})
        roots = [f"{work}/r{n}-1", f"{work}/r{n}-2"]
        procs = [start(binary, r, "provider_list") for r in roots]
        got = [masked(finish(p, f"round {n}"), "groq") for p in procs]
        owners = [vault_of(r) for r in roots]
        if sorted(map(str, got)) != ["None", "••••6789"] or owners.count({"provider:groq": key}) != 1:
            fail(f"round {n}: the folders listed {got}, their vaults {owners}")
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
