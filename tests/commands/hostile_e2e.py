#!/usr/bin/python3
"""Hostile input against one running application, each through the path a user's input takes: the
test transport (a real WebSocket to the real dispatcher) and real files on disk, with a real keyring.

  hostile_e2e.py <vortell binary>        (run by with_keyring.sh)

Each row of TABLE is one input, its path and the error it must get; after every row the application
still answers, and the owner's key is the one the owner stored. Then an import is killed after each
of its steps (VORTELL_TEST_IMPORT_CRASH_AFTER in the test mode) and the next start shows what the
crash left: the database with all of the file or none of it, every imported document with its file
and the imported call with its recording, nothing left staged, the owner's key neither lost
nor replaced by the file's, and, when the file's key never reached the keyring, a to-do naming it.
"""
import asyncio
import json
import os
import sqlite3
import stat
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from backup_file import read_plain, split, write_plain, Writer  # noqa: E402
from e2e_support import bridge, fail, run_app  # noqa: E402

OWNER_KEY = "sk-owner-key-OWNR"
FILE_KEY = "sk-file-key-FILE"
PASSWORD = "o parolă lungă"

CALL_ID = "c-crash-rec"
# The steps an import can be killed after, in order; from "committed" on, the file's data is in.
STEPS = ("safety_copy", "journal", "committed", "keys", "first_file", "files")
PAST_COMMIT = STEPS[STEPS.index("committed"):]  # "keys" and later: the file's key written too

TOO_DEEP_EN = "The command message is nested more than 128 levels deep and was not run."
TOO_DEEP_RO = "Mesajul comenzii are mai mult de 128 niveluri imbricate și nu a fost executat."
DATA_TOO_DEEP = "The data in the file is nested more than 128 levels deep; nothing was imported."
PLAIN_KEYS = ("The file isn't encrypted but carries keys. Vortell writes keys only into a password-protected file, "
              "so this one wasn't imported.")
TOO_MANY = "The file holds more than 100000 entries, more than a Vortell backup can, and wasn't imported."
MODIFIED = ("The file was modified or is damaged: part of its content fails verification. "
            "Nothing was imported.")
WRONG_PASSWORD = "The password isn't correct. Check upper- and lowercase letters and try again."


async def raw(b, text, key):
    """Sends `text` as one message; the answer whose id is `key`."""
    await b.ws.send(text)
    return await b.until(f"the answer to {key!r}", lambda: b.answers.pop(key, None))


async def openai_key(b):
    providers = await b.call("provider_list", {})
    return next(p for p in providers if p["id"] == "openai").get("masked_key")


def deep_objects(levels):
    return '{"a":' * levels + "1" + "}" * levels


def staged(data):
    """The files of every pending or leftover import's staging folder."""
    root = os.path.join(data, "vortell", "import-staging")
    return [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs]


async def call_error(b, cmd, args):
    """The {code, message} a command fails with, or {"ok": result} when it succeeds."""
    b.next_id += 1
    me = b.next_id
    await b.ws.send(json.dumps({"id": me, "cmd": cmd, "args": args}))
    m = await b.until(f"{cmd}'s answer", lambda: b.answers.pop(me, None), seconds=120)
    if m.get("ok"):
        return {"ok": m.get("result")}
    return m["error"]


async def table(url, log, root, work):
    data_home = os.path.join(root, "data")
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"language": "en"}})
        await b.call("provider_set_key", {"id": "openai", "key": OWNER_KEY, "region": None})
        agent = await b.call("agent_blank", {"name": "Ana"})
        await b.call("agent_create", {"input": agent})
        plain = await b.call("transfer_export", {"path": f"{work}/plain.vortell", "options": {
            "with_secrets": False, "password": None, "with_calls": True, "with_recordings": True}})
        small = await b.call("transfer_export", {"path": f"{work}/small.vortell", "options": {
            "with_secrets": True, "password": PASSWORD, "with_calls": False, "with_recordings": False}})
        header, bundle, files = read_plain(plain["path"])
        schema = header["schema"]

        # The backups of the table, made from this application's own export.
        text = json.dumps(bundle, ensure_ascii=False)
        text = text.replace('"name": "Ana"', '"name": "Ana", "advanced": ' + deep_objects(100000), 1)
        write_plain(f"{work}/deep-row.vortell", schema, text, files)
        with_keys = json.loads(json.dumps(bundle))
        with_keys["secrets"] = {"provider:openai": "sk-evil-key-EVIL"}
        write_plain(f"{work}/plain-keys.vortell", schema, with_keys, files)
        # A sparse 2 GiB recording in a 2 MB file, named by no call.
        w = Writer(f"{work}/bomb.vortell", schema)
        w.entry("data.json", json.dumps(bundle).encode())
        zeros = bytes(1 << 20)
        w.entry("files/recordings/bomb.wav", (zeros for _ in range(2048)), size=2048 << 20)
        w.close()
        w = Writer(f"{work}/many.vortell", schema)
        w.entry("data.json", json.dumps(bundle).encode())
        for i in range(100001):
            w.entry(f"files/documents/e{i}", b"")
        w.close()
        head, body = split(small["path"])
        if len(body) >= 65552:
            fail(f"the small encrypted export has more than one segment ({len(body)} bytes)", log)
        damaged = bytearray(open(small["path"], "rb").read())
        damaged[12 + len(head) + 40] ^= 1
        open(f"{work}/damaged.vortell", "wb").write(damaged)

        deep_args = json.dumps({"id": 901, "cmd": "agent_list", "args": json.loads('{"a":1}')})
        deep_args = deep_args.replace('{"a": 1}', deep_objects(100000))
        deep_id = '{"id":' + "[" * 150000 + "]" * 150000 + ',"cmd":"agent_list","args":{}}'
        relative = f"vortell-hostile-{uuid.uuid4().hex}.csv"

        rows = [
            ("a command whose args nest 100,000 objects", "test transport",
             lambda: raw(b, deep_args, 901), lambda m: m == {"id": 901, "ok": False, "error": TOO_DEEP_EN}),
            ("a command whose id nests 150,000 arrays", "test transport",
             lambda: raw(b, deep_id, None), lambda m: m == {"id": None, "ok": False, "error": TOO_DEEP_EN}),
            ("a relative path for the calls CSV", "call_export_csv",
             lambda: call_error(b, "call_export_csv", {"filter": {}, "path": relative, "tz_offset_min": 0}),
             lambda e: e.get("code") == "invalid_input" and relative in e["message"] and not os.path.exists(relative)),
            ("a relative path for a backup", "transfer_export",
             lambda: call_error(b, "transfer_export", {"path": "backup", "options": {
                 "with_secrets": False, "password": None, "with_calls": False, "with_recordings": False}}),
             lambda e: e.get("code") == "invalid_input" and not os.path.exists("backup.vortell")),
            ("a backup row nested 100,000 deep", "transfer_inspect",
             lambda: call_error(b, "transfer_inspect", {"path": f"{work}/deep-row.vortell", "password": None}),
             lambda e: e == {"code": "corrupt_file", "message": DATA_TOO_DEEP}),
            ("an unencrypted backup carrying a key", "transfer_inspect",
             lambda: call_error(b, "transfer_inspect", {"path": f"{work}/plain-keys.vortell", "password": None}),
             lambda e: e == {"code": "corrupt_file", "message": PLAIN_KEYS}),
            ("a backup of 100,001 entries", "transfer_inspect",
             lambda: call_error(b, "transfer_inspect", {"path": f"{work}/many.vortell", "password": None}),
             lambda e: e == {"code": "corrupt_file", "message": TOO_MANY}),
            ("a one-segment encrypted backup with a damaged byte", "transfer_inspect",
             lambda: call_error(b, "transfer_inspect", {"path": f"{work}/damaged.vortell", "password": PASSWORD}),
             lambda e: e == {"code": "corrupt_file", "message": MODIFIED}),
            ("the same backup undamaged, a wrong password", "transfer_inspect",
             lambda: call_error(b, "transfer_inspect", {"path": small["path"], "password": PASSWORD + "!"}),
             lambda e: e == {"code": "wrong_password", "message": WRONG_PASSWORD}),
        ]
        for what, path, run, ok in rows:
            started = time.monotonic()
            got = await run()
            took = time.monotonic() - started
            if not ok(got):
                fail(f"{what} ({path}): {str(got)[:300]}", log)
            if staged(data_home):
                fail(f"{what}: files were staged: {staged(data_home)[:3]}", log)
            if await openai_key(b) != "••••OWNR":
                fail(f"{what}: the owner's key changed", log)
            print(f"ok  {what:55} {path:18} {took:6.2f} s")

        # The UI language is the one the owner chose.
        await b.call("settings_update", {"patch": {"language": "ro"}})
        m = await raw(b, deep_args, 901)
        if m.get("error") != TOO_DEEP_RO:
            fail(f"the deep message in Romanian: {m}", log)
        await b.call("settings_update", {"patch": {"language": "en"}})

        # The disk bomb: inspected and imported, its recording neither staged nor moved anywhere.
        started = time.monotonic()
        preview = await b.call("transfer_inspect", {"path": f"{work}/bomb.vortell", "password": None})
        if preview["counts"]["recordings"] != 0 or staged(data_home):
            fail(f"the unnamed 2 GiB recording was staged: {preview['counts']}, {staged(data_home)}", log)
        await b.call("transfer_import", {"token": preview["token"], "options": {"mode": "merge", "take_calls": False}})
        recordings = os.path.join(data_home, "vortell", "recordings")
        if os.path.exists(recordings) and os.listdir(recordings):
            fail(f"the recordings folder after the bomb: {os.listdir(recordings)}", log)
        print(f"ok  {'a 2 MB backup declaring a sparse 2 GiB recording':55} {'inspect + import':18} "
              f"{time.monotonic() - started:6.2f} s")

        # A file the user did choose: written there, owner-only.
        chosen = f"{work}/calls.csv"
        await b.call("call_export_csv", {"filter": {}, "path": chosen, "tz_offset_min": 0})
        mode = stat.S_IMODE(os.stat(chosen).st_mode)
        exported = stat.S_IMODE(os.stat(plain["path"]).st_mode)
        if mode != 0o600 or exported != 0o600:
            fail(f"exported files' modes: CSV {oct(mode)}, backup {oct(exported)}", log)
        print("ok  exported files are 0600 where the user chose them")


async def source(url, log, root, work, out):
    """The computer the crash runs' backup comes from: the file's key, an agent, documents with
    their files (6 MB of text) and a call with its recording. `out` gets the documents' ids."""
    data = os.path.join(root, "data", "vortell")
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"language": "en"}})
        await b.call("provider_set_key", {"id": "openai", "key": FILE_KEY, "region": None})
        await b.call("agent_create", {"input": await b.call("agent_blank", {"name": "Din fișier"})})
        paths = []
        for i in range(3):
            paths.append(f"{work}/tarife-{i}.txt")
            with open(paths[-1], "w") as f:
                f.write(f"Lista {i}. " + "Tariful de bază este de 40 de lei pe oră. " * 50000)
        docs = await b.call("doc_add_files", {"paths": paths, "folder_id": None})
        docs.append(await b.call("doc_create", {"name": "Note", "folder_id": None, "content": "# Note\n\nProgram: 9-17."}))
        out.extend(d["id"] for d in docs)
        recording = os.path.join(data, "recordings", CALL_ID + ".wav")
        os.makedirs(os.path.dirname(recording), exist_ok=True)
        with open(recording, "wb") as f:
            f.write(b"RIFF" + bytes(256000))
        started = int(time.time() * 1000) - 60000
        db = sqlite3.connect(os.path.join(data, "vortell.sqlite"), timeout=30)
        # The application's own SQL function, which a trigger calls: a call without numbers has no caller.
        db.create_function("caller_key", 4, lambda *numbers: None)
        db.execute("INSERT INTO calls (id, source, status, started_at, ended_at, duration_ms, recording_path) "
                   "VALUES (?, 'sip', 'hangup', ?, ?, 8000, ?)", (CALL_ID, started, started + 8000, recording))
        db.commit()
        db.close()
        await b.call("transfer_export", {"path": f"{work}/keys.vortell", "options": {
            "with_secrets": True, "password": PASSWORD, "with_calls": True, "with_recordings": True}})
        preview = await b.call("transfer_inspect", {"path": f"{work}/keys.vortell", "password": PASSWORD})
        await b.call("transfer_cancel", {"token": preview["token"]})
        if preview["counts"]["recordings"] != 1 or preview["counts"]["documents"] != len(out):
            fail(f"the crash runs' backup: {preview['counts']}", log)
        # Should the keyring be shared by both folders: the owner's key as the owner left it.
        await b.call("provider_set_key", {"id": "openai", "key": OWNER_KEY, "region": None})


async def crash(url, log, work):
    """Inspects and imports the keys backup; the application is killed by the test hook meanwhile."""
    async with bridge(url) as b:
        # The keyring may be one for every folder of this test: the owner's key as each run starts.
        await b.call("provider_set_key", {"id": "openai", "key": OWNER_KEY, "region": None})
        preview = await b.call("transfer_inspect", {"path": f"{work}/keys.vortell", "password": PASSWORD})
        await b.ws.send(json.dumps({"id": 999, "cmd": "transfer_import", "args": {
            "token": preview["token"], "options": {"mode": "merge", "take_calls": False}}}))
        try:
            await asyncio.wait_for(b.ws.wait_closed(), 120)
        except asyncio.TimeoutError:
            fail("the import was not stopped by the crash hook", log)
        if 999 in b.answers:
            fail(f"the killed import answered: {b.answers[999]}", log)


async def after_crash(url, log, step, doc_ids, data_home):
    past_commit = step in PAST_COMMIT
    async with bridge(url) as b:
        names = [a["name"] for a in await b.call("agent_list", {})]
        key = await openai_key(b)
        imported = "Din fișier" in names
        # The file's key is written once its rows have committed, in one write: before that step
        # the owner's key stands, after it the file's.
        expected = "••••FILE" if step in PAST_COMMIT[1:] else "••••OWNR"
        if key != expected:
            fail(f"after a crash past '{step}' the key is {key}, not {expected}", log)
        if imported != past_commit:
            fail(f"after a crash past '{step}' the agents are {names}", log)
        listed = {d["id"] for d in await b.call("doc_list", {})}
        for doc in doc_ids:
            if (doc in listed) != past_commit:
                fail(f"after a crash past '{step}' document {doc} listed: {doc in listed}", log)
            if past_commit:
                got = await call_error(b, "doc_content", {"id": doc})
                if "ok" not in got:
                    fail(f"after a crash past '{step}' document {doc} has no file: {got}", log)
        if staged(data_home):
            fail(f"after a crash past '{step}' files stay staged: {staged(data_home)[:3]}", log)
        if os.path.exists(os.path.join(data_home, "vortell", "import-journal.json")):
            fail(f"after a crash past '{step}' the import's journal is still there", log)
        # Killed after its commit but before the vault took the file's key: the window is told
        # which key to enter again (as the import's result would have listed it), until dismissed.
        left = await b.call("transfer_interrupted", {})
        if step == "committed":
            todo = [(t["kind"], t["text"]) for t in (left or {}).get("todo", [])]
            if todo != [("key", "Enter again: The OpenAI API key.")]:
                fail(f"after a crash past '{step}' the interrupted import says {left}", log)
            await b.call("transfer_interrupted_seen", {})
            if await b.call("transfer_interrupted", {}) is not None:
                fail("the interrupted import's to-dos stay after they were dismissed", log)
        elif left is not None:
            fail(f"after a crash past '{step}' an interrupted import is reported: {left}", log)


def recording_after_crash(step, data_home, log):
    """With the application stopped: the imported call and its recording, or neither."""
    db = sqlite3.connect(os.path.join(data_home, "vortell", "vortell.sqlite"))
    row = db.execute("SELECT recording_path FROM calls WHERE id = ?", (CALL_ID,)).fetchone()
    db.close()
    if (row is not None) != (step in PAST_COMMIT):
        fail(f"after a crash past '{step}' the call is {'there' if row else 'missing'}", log)
    if row is not None and not (row[0] and os.path.isfile(row[0])):
        fail(f"after a crash past '{step}' the call's recording is missing: {row[0]}", log)


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vortell-hostile-") as work:
        root = os.path.join(work, "app")
        os.makedirs(root)
        run_app(binary, "", lambda url, log: table(url, log, root, work), root=root)
        origin = os.path.join(work, "origin")
        os.makedirs(origin)
        doc_ids = []
        run_app(binary, "", lambda url, log: source(url, log, origin, work, doc_ids), root=origin)
        for step in STEPS:
            copy = os.path.join(work, "app-" + step)
            os.system(f"cp -a '{root}' '{copy}'")
            data_home = os.path.join(copy, "data")
            run_app(binary, "", lambda url, log: crash(url, log, work), root=copy,
                    env={"VORTELL_TEST_IMPORT_CRASH_AFTER": step})
            run_app(binary, "", lambda url, log: after_crash(url, log, step, doc_ids, data_home), root=copy)
            recording_after_crash(step, data_home, os.path.join(copy, "state", "vortell", "logs", "vortell.log"))
            print(f"ok  {'an import killed after its step: ' + step:55} {'restart':18} key whole, data "
                  f"{'imported, every file in place' if step in PAST_COMMIT else 'untouched'}, nothing staged")
    print("ok (every hostile input refused with its message; no crash, no key lost or replaced)")


if __name__ == "__main__":
    main()
