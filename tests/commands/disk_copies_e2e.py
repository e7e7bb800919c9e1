#!/usr/bin/python3
"""The files the application writes on its data disk keep the room below which that disk reads
full (1 MiB), and an import that did not happen leaves no safety copy, end to end on the real
binary.

  disk_copies_e2e.py <vortell binary>   (needs root: the data folder is a small tmpfs)

One data folder on a tmpfs of its own (64 MiB), with the fake model of disk_full_e2e.py on
127.0.0.1: a first run makes an agent, then the test writes CALLS finished calls into it with
Python's sqlite3 (a database of about 9 MiB). A second run exports them off the small disk, as a
backup (which the imports below bring back with their calls under other ids, new to the folder)
and as a call list (CSV), which gives each file's size; then, on the data disk:

- a backup export with room just over its size (less than it and the room kept): refused, naming
  the room it needs and the room there is, no file and no part left, the disk's room as it was;
  with that room and a little more it is made, and leaves the room kept;
- a call list likewise (its size known only once written): refused, nothing left;
- a document added to the knowledge base (its stored copy) and a model imported: refused, the
  document in error naming both figures, nothing copied;
- an import whose own transaction fails for room once its safety copy is made (the disk has room
  for the copy and the room kept, not for the transaction's log as well): refused, and at once the
  disk has the room it had, with no backup folder left; a setting saves and a call starts.

A third run, after the restart: the same room, no backup folder, writes and calls; then an import
killed once its safety copy is whole, before its commit (VORTELL_TEST_IMPORT_CRASH_AFTER=
safety_copy). The next start undoes it: the room the disk had before it, no backup folder, writes
and calls.
"""
import asyncio
import json
import os
import re
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from backup_file import read_plain, write_plain  # noqa: E402
from e2e_support import bridge, fail, run_app, serving, small_data_disk  # noqa: E402
from disk_full_e2e import Talker  # noqa: E402
from disk_kill_e2e import new_agent  # noqa: E402
from disk_room_e2e import writes_and_calls  # noqa: E402
from disk_upkeep_e2e import free_room, leave  # noqa: E402

CALLS = 2_000
SUMMARY = "Clientul a cerut o programare pentru mâine dimineață și a lăsat numărul de telefon. " * 48
MiB = 1 << 20
KEPT = 1 * MiB  # [bytes] the room below which the data disk reads full
SLACK = 256 << 10  # [bytes] what the application's own small writes may take meanwhile
DOCUMENT = 2 * MiB  # [bytes] a text document added to the knowledge base
MODEL = 2 * MiB  # [bytes] a speech model imported (a Whisper file: its magic, then zeros)
NO_SECRETS = {"with_secrets": False, "password": None, "with_calls": True, "with_recordings": False}
REFUSAL = re.compile(r"Not enough free space: ([0-9.]+) MB needed, ([0-9.]+) MB free\.")


def add_calls(folder):
    """CALLS finished calls of the last hours (so that no retention takes them), each with a turn
    and a long summary (few rows for the room they take: each row costs the sanitizer build its
    time), written as another program of the data folder would."""
    now = int(time.time() * 1000)
    db = sqlite3.connect(f"{folder}/vortell.sqlite", timeout=10)
    db.create_function("caller_key", 4, lambda *args: None)  # the application's, for its triggers
    with db:
        for i in range(CALLS):
            call_id = f"c{i:07d}"
            db.execute("INSERT INTO calls (id, agent_name, source, status, started_at, ended_at, duration_ms, summary) "
                       "VALUES (?, 'Recepție', 'test_chat', 'hangup', ?, ?, 1000, ?)",
                       (call_id, now - 1000 * (i + 1), now - 1000 * i, f"{i}: " + SUMMARY))
            db.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (?, 0, 'caller', ?, 0)",
                       (call_id, "Bună ziua, aș vrea o programare pentru mâine dimineață, dacă se poate."))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def with_other_calls(backup, path):
    """The backup with its calls under other ids: calls new to the folder, whose import writes
    about as much as the database holds (calls the same as the folder's would leave their long
    summaries' pages as they are)."""
    header, data, files = read_plain(backup)
    for table, key in (("calls", "id"), ("call_turns", "call_id")):
        for row in data["tables"][table]:
            row[key] = "n" + row[key][1:]
    write_plain(path, header["schema"], data, files)
    return path


def used_pages(folder):
    """The database's used pages [bytes]: the size of its safety copy."""
    db = sqlite3.connect(f"file:{folder}/vortell.sqlite?mode=ro", uri=True, timeout=10)
    try:
        pages = db.execute("PRAGMA page_count").fetchone()[0] - db.execute("PRAGMA freelist_count").fetchone()[0]
        return pages * db.execute("PRAGMA page_size").fetchone()[0]
    finally:
        db.close()


def left_behind(folder, exports):
    """What the application left that it should not have: backup folders in the data folder, files
    and parts in the exports' folder."""
    return sorted(n for n in os.listdir(folder) if n.startswith("backup-")) + sorted(os.listdir(exports))


async def refused(b, what, cmd, args, log):
    """The refusal of a file the disk lacks room for: (needed, free) as it names them [bytes]."""
    try:
        await b.call(cmd, args)
    except RuntimeError as e:
        m = REFUSAL.search(str(e))
        if "'code': 'io'" not in str(e) or not m:
            fail(f"{what}: refused with {e}", log)
        return float(m.group(1)) * 1e6, float(m.group(2)) * 1e6
    fail(f"{what}: made", log)


async def files_on_the_data_disk(b, folder, exports, filler_room, log, state):
    """The refusals of a backup and a call list with room just over their size, then the backup
    made with a little more room."""
    for what, cmd, args, size in (
            ("a backup export to the data disk", "transfer_export",
             {"path": f"{exports}/backup.vortell", "options": NO_SECRETS}, state["backup_bytes"]),
            ("a call list export to the data disk", "call_export_csv",
             {"filter": {}, "path": f"{exports}/calls.csv", "tz_offset_min": 0}, state["csv_bytes"])):
        leave(folder, size + KEPT // 2)
        before = free_room(folder)
        needed, free = await refused(b, what, cmd, args, log)
        # Both figures: the file and the room kept, and the room there is (MB with one decimal).
        if needed < size + KEPT - 0.1e6 or abs(free - before) > 0.1e6 + SLACK:
            fail(f"{what}: refused naming {needed:.0f} B needed and {free:.0f} B free, for a file of {size} B "
                 f"with {before} B free", log)
        if left_behind(folder, exports):
            fail(f"{what}: refused, it left {left_behind(folder, exports)}", log)
        if free_room(folder) + SLACK < before:
            fail(f"{what}: refused, the disk has {free_room(folder) >> 10} KiB free of the {before >> 10} before", log)
        print(f"ok  {what} refused with {before >> 10} KiB free for a file of {size >> 10} KiB")
    # A document's stored copy and an imported model (the sizes of their sources, off the disk).
    leave(folder, state["document_bytes"] + KEPT // 2)
    added = await b.call("doc_add_files", {"paths": [state["document"]], "folder_id": None})
    if added[0]["status"] != "error" or not REFUSAL.search(added[0].get("error") or ""):
        fail(f"a document added to the data disk with {free_room(folder) >> 10} KiB free: {added[0]}", log)
    if os.listdir(f"{folder}/documents"):
        fail(f"the refused document left {os.listdir(f'{folder}/documents')}", log)
    print(f"ok  a document's copy refused with {free_room(folder) >> 10} KiB free for a file of {state['document_bytes'] >> 10} KiB")
    leave(folder, MODEL + KEPT // 2)
    await refused(b, "a model imported to the data disk", "local_import_file", {"path": state["model"]}, log)
    if os.path.isdir(f"{folder}/models") and [n for n in os.listdir(f"{folder}/models") if n.startswith("import-")]:
        fail(f"the refused model import left {os.listdir(f'{folder}/models')}", log)
    print(f"ok  a model import refused with {free_room(folder) >> 10} KiB free for a file of {MODEL >> 10} KiB")
    # With room for the file and the room kept, and a little more, it is made and leaves the room kept.
    leave(folder, state["backup_bytes"] + KEPT + filler_room)
    made = await b.call("transfer_export", {"path": f"{exports}/backup.vortell", "options": NO_SECRETS})
    if free_room(folder) < KEPT:
        fail(f"the backup export on the data disk left {free_room(folder) >> 10} KiB free", log)
    os.remove(made["path"])
    print(f"ok  a backup export to the data disk with room for it and the room kept")


async def inspected(b, backup, folder):
    """The backup taken in, as the import screen does, with the room it needs; its token."""
    if os.path.exists(f"{folder}/filler"):
        os.remove(f"{folder}/filler")
    return (await b.call("transfer_inspect", {"path": backup, "password": None}))["token"]


def room_for_the_copy_only(folder):
    """The disk filled until it has room for the safety copy and the room kept, with a little
    more, but not for the import's transaction as well (its log takes about as much as the copy)."""
    room = used_pages(folder) + KEPT + 3 * MiB // 2
    leave(folder, room)
    return free_room(folder)


def main():
    binary = sys.argv[1]
    with serving(Talker) as (model,), small_data_disk("vortell-disk-copies-e2e-", size="64m") as (root, data):
        port = model.server_address[1]
        folder = f"{data}/vortell"
        exports = f"{data}/exports"  # a folder of the owner's on the data disk
        backup = f"{root}/calls.vortell"  # off the small disk
        other = f"{root}/other-calls.vortell"
        state = {}

        async def first(url, log):
            async with bridge(url) as b:
                await b.call("settings_update", {"patch": {"language": "en"}})
                state["agent"] = await new_agent(b, port)
        run_app(binary, "", first, root=root)
        add_calls(folder)
        os.makedirs(exports)
        state["document"] = f"{root}/prețuri.txt"
        with open(state["document"], "w", encoding="utf-8") as f:
            f.write(("Consultația costă 250 de lei. " * 40 + "\n") * (DOCUMENT // 1240 + 1))
        state["document_bytes"] = os.path.getsize(state["document"])
        state["model"] = f"{root}/mic.bin"
        with open(state["model"], "wb") as f:
            f.write(b"lmgg" + b"\0" * (MODEL - 4))

        async def second(url, log):
            async with bridge(url) as b:
                state["backup_bytes"] = (await b.call("transfer_export", {"path": backup, "options": NO_SECRETS}))["bytes"]
                with_other_calls(backup, other)
                await b.call("call_export_csv", {"filter": {}, "path": f"{root}/calls.csv", "tz_offset_min": 0})
                state["csv_bytes"] = os.path.getsize(f"{root}/calls.csv")
                await files_on_the_data_disk(b, folder, exports, 2 * MiB, log, state)

                token = await inspected(b, other, folder)
                before = room_for_the_copy_only(folder)
                try:
                    await b.call("transfer_import", {"token": token, "options": {"mode": "merge", "take_calls": False}})
                except RuntimeError as e:
                    if "'code': 'io'" not in str(e) or "nothing was changed" not in str(e):
                        fail(f"the import's refusal: {e}", log)
                else:
                    fail(f"the import passed with {before >> 10} KiB free: the case needs a larger database", log)
                if left_behind(folder, exports):
                    fail(f"the failed import left {left_behind(folder, exports)}", log)
                if free_room(folder) + SLACK < before:
                    fail(f"{free_room(folder) >> 10} KiB free after the failed import, {before >> 10} before", log)
                await writes_and_calls(b, state["agent"], log)
                state["room"] = free_room(folder)
                print(f"ok  an import whose transaction failed for room after its safety copy, with {before >> 10} "
                      f"KiB free: the room as it was")

        async def restarted(url, log):
            async with bridge(url) as b:
                if free_room(folder) + SLACK < state["room"] or left_behind(folder, exports):
                    fail(f"{free_room(folder) >> 10} KiB free at the next start, {state['room'] >> 10} before; "
                         f"left: {left_behind(folder, exports)}", log)
                await writes_and_calls(b, state["agent"], log)
                print("ok  after a restart: the same room, no safety copy, writes and calls")
                # Killed once its safety copy is whole, before its commit.
                token = await inspected(b, other, folder)
                state["room"] = room_for_the_copy_only(folder)
                await b.ws.send(json.dumps({"id": 999, "cmd": "transfer_import", "args": {
                    "token": token, "options": {"mode": "merge", "take_calls": False}}}))
                try:
                    await asyncio.wait_for(b.ws.wait_closed(), 120)
                except asyncio.TimeoutError:
                    fail("the import was not stopped by the crash hook", log)
                if not [n for n in os.listdir(folder) if n.startswith("backup-")]:
                    fail("the killed import had not made its safety copy", log)

        async def after_the_kill(url, log):
            async with bridge(url) as b:
                if free_room(folder) + SLACK < state["room"] or left_behind(folder, exports):
                    fail(f"{free_room(folder) >> 10} KiB free at the start after the killed import, "
                         f"{state['room'] >> 10} before it; left: {left_behind(folder, exports)}", log)
                await writes_and_calls(b, state["agent"], log)
                print("ok  an import killed after its safety copy: the next start gives its room back")

        run_app(binary, "", second, root=root)
        run_app(binary, "", restarted, root=root, env={"VORTELL_TEST_IMPORT_CRASH_AFTER": "safety_copy"})
        run_app(binary, "", after_the_kill, root=root)
    print("ok")


if __name__ == "__main__":
    main()
