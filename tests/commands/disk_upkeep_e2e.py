#!/usr/bin/python3
"""An upgrade and the start-up repair on a data disk without room for them, end to end on the real
binary.

  disk_upkeep_e2e.py <vortell binary> <vortell-db-open>   (needs root: the data folder is a small tmpfs)

The data folder is a 32 MiB tmpfs of its own, as in disk_full_e2e.py, with the same fake model on
127.0.0.1.

An upgrade on a full disk. A first run (interface in English) makes an agent and a chat test of
three turns and stops. The file is then made a file of the previous schema, 27: its tables are
those `vortell-db-open --at-version 27` builds (checked, table by table: the last migration
changes no table), and its version is set back to 27 by the sqlite3 shell (which removes the
log's index as it closes, as an older version's stop does). The disk is filled to its last byte,
the reserve spent too, so that the open itself has no room for the index.
- A start on it opens (no "couldn't start"): the call, its turns, the agents, the settings and
  the lists read as before; a setting and a new call are refused with the error that names the
  room the upgrade needs and the room the disk has, in the interface language. It is killed (SIGKILL) meanwhile: the file is still at 27 and whole
  (`PRAGMA integrity_check`).
- `vortell invoke` on it reads the calls and refuses a setting the same way.
- A second start; room comes back: with no restart the file is brought to schema 28 (the log
  says so; the file is read once the application has stopped), the setting saves, the telephony
  (which waited for room) starts and a new call starts.

A repair without room. A data folder made by `vortell invoke` gets 10,000 calls (each with two
turns) whose ids half of which are stored as BLOBs, as a database tool leaves them, by Python's
sqlite3, and the address an earlier run's tunnel had; its unsaved-ends file is removed and the
disk is filled until 2 MiB are left, less than the repair needs. The start: the repair fails for
room and gives it back (the database's write-ahead log cut back, the disk's room as it was), so
the disk does not read full: a setting saves, the telephony starts at once (it forgets the earlier
address, a write it would wait for room to make), the unsaved-ends file is made; the damaged ids
are still there. Room comes back: with no restart the repair is made, and no id is a BLOB any more.
"""
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, fail, invoke, invoke_env, run_app, serving, small_data_disk, sqlite_shell  # noqa: E402
from disk_full_e2e import Talker, fill_whole, logged_at, start_call  # noqa: E402
from disk_start_e2e import first_run, reads_as_before, refusal, refuses_writes  # noqa: E402

PREVIOUS = 27
CURRENT = 28
CALLS = 10_000
LEFT = 2 << 20  # [bytes] the room the repair's start finds: more than a full disk's, less than it needs
UNSAVED_ENDS = 256 << 10  # [bytes] the unsaved-ends file's size


def query(path, sql):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return db.execute(sql).fetchone()[0]
    finally:
        db.close()


def version(folder):
    return query(f"{folder}/vortell.sqlite", "PRAGMA user_version")


def copied(folder, root):
    """The database file and its log copied off the full disk (where a reader could not make the
    log's index), as the next start reads them: the copy's path."""
    os.makedirs(f"{root}/copy", exist_ok=True)
    for suffix in ("", "-wal"):
        if os.path.exists(f"{folder}/vortell.sqlite{suffix}"):
            shutil.copyfile(f"{folder}/vortell.sqlite{suffix}", f"{root}/copy/vortell.sqlite{suffix}")
    return f"{root}/copy"


def tables(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return sorted(db.execute("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").fetchall(),
                      key=lambda r: (r[0], r[1]))
    finally:
        db.close()


def make_previous(db_open, root, folder):
    """The folder's file made one of schema 27: the tables of a file built by the migrations up to
    27, its version 27."""
    reference = f"{root}/schema-{PREVIOUS}.sqlite"
    done = subprocess.run([db_open, reference, "--at-version", str(PREVIOUS)], capture_output=True, timeout=60)
    if done.returncode != 0:
        fail(f"vortell-db-open: {done.stderr.decode(errors='replace')}")
    if tables(reference) != tables(f"{folder}/vortell.sqlite"):
        fail(f"this version's tables are not those of schema {PREVIOUS}: the test must build its file otherwise")
    sqlite_shell(f"{folder}/vortell.sqlite", f"PRAGMA user_version = {PREVIOUS};")


def logged(log, text):
    with open(log, encoding="utf-8") as f:
        return text in f.read()


def upgrade_refusal(folder):
    """The error of a write while the file waits for its upgrade, as far as it names the room it
    needs (the figures follow)."""
    return f"The data disk ({folder}) hasn't the room to bring the database up to this version: it needs about "


def upgrade_killed(folder, state):
    async def scenario(url, log, pid):
        async with bridge(url) as b:
            await reads_as_before(b, state, log)
            await refuses_writes(b, folder, state, log, upgrade_refusal(folder))
            os.kill(pid, signal.SIGKILL)
    return scenario


def upgrade_made(folder, state):
    async def scenario(url, log):
        async with bridge(url) as b:
            await reads_as_before(b, state, log)
            removed = time.time()
            os.remove(f"{folder}/filler")
            # The file is opened in exclusive mode (the disk had no room for the log's index), so
            # no other program reads it before the next start: the log tells.
            await b.until("the upgrade made", lambda: logged_at(log, f"db: baza a fost adusă la schema v{CURRENT}", removed))
            await b.until("the disk read full no more", lambda: logged_at(log, "db: discul datelor are iar loc", removed))
            try:
                await b.call("settings_update", {"patch": {"retention_days": 30}})
            except RuntimeError as e:
                fail(f"a setting refused once the upgrade was made: {e}", log)
            await b.until("the telephony started", lambda: logged(log, "telefonie: discul datelor are iar loc; telefonia pornește"))
            call_id, _ = await start_call(b, state["agent"], log)
            await b.hang_up(call_id)
            await reads_as_before_and(b, state, call_id, log)
    return scenario


async def reads_as_before_and(b, state, call_id, log):
    items = (await b.call("call_list", {"filter": {}}))["items"]
    if sorted(c["id"] for c in items) != sorted([state["call"], call_id]):
        fail(f"the calls after the upgrade: {items}", log)


def upgrade_on_a_full_disk(binary, db_open, model):
    with small_data_disk("vortell-disk-upkeep-e2e-") as (root, data):
        folder = f"{data}/vortell"
        state = {}
        run_app(binary, "", first_run(model, state), root=root)
        make_previous(db_open, root, folder)
        fill_whole(folder)
        run_app(binary, "", upgrade_killed(folder, state), root=root, with_pid=True)
        copy = copied(folder, root)
        if version(copy) != PREVIOUS or query(f"{copy}/vortell.sqlite", "PRAGMA integrity_check") != "ok":
            fail(f"the file after the kill is not the one before the upgrade: schema {version(copy)}")
        env = invoke_env(root)
        listed = invoke(binary, env, "call_list", {"filter": {}})["items"]
        if [c["id"] for c in listed] != [state["call"]]:
            fail(f"invoke call_list while the upgrade waits: {listed}")
        done = subprocess.run([binary, "invoke", "settings_update", '{"patch": {"retention_days": 7}}'],
                              env=env, capture_output=True, timeout=120)
        if done.returncode == 0 or upgrade_refusal(folder).encode() not in done.stdout:
            fail(f"invoke settings_update while the upgrade waits: {done.stdout[:400]!r}")
        run_app(binary, "", upgrade_made(folder, state), root=root)
        if version(folder) != CURRENT or query(f"{folder}/vortell.sqlite", "PRAGMA integrity_check") != "ok":
            fail(f"the file after the upgrade: schema {version(folder)}")
        print("ok  an upgrade on a full disk")


def damage(folder):
    """CALLS calls of two turns each, every other one's id a BLOB (its turns' references too), of
    the last hours (so that no retention takes them)."""
    now = int(time.time() * 1000)
    db = sqlite3.connect(f"{folder}/vortell.sqlite", timeout=10)
    db.create_function("caller_key", 4, lambda *args: None)  # the application's, for its triggers
    db.execute("PRAGMA foreign_keys = OFF")
    with db:
        for i in range(CALLS):
            text = f"c{i:07d}"
            key = text.encode() if i % 2 == 0 else text
            db.execute("INSERT INTO calls (id, source, status, started_at, ended_at, duration_ms) "
                       "VALUES (?, 'test_chat', 'hangup', ?, ?, 1000)", (key, now - 1000 * (i + 1), now - 1000 * i))
            db.executemany("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (?, ?, 'caller', ?, 0)",
                           [(key, k, "Bună ziua, aș vrea o programare.") for k in range(2)])
        db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                   (TUNNEL_URL, '"https://earlier.example"'))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


TUNNEL_URL = "twilio.tunnel_url"  # the setting of the address the tunnel had


def stale_address(folder):
    return query(f"{folder}/vortell.sqlite", f"SELECT count(*) FROM settings WHERE key = '{TUNNEL_URL}'")


def blob_ids(folder):
    return query(f"{folder}/vortell.sqlite", "SELECT count(*) FROM calls WHERE typeof(id) = 'blob'")


def free_room(folder):
    st = os.statvfs(folder)
    return st.f_bfree * st.f_frsize


def leave(folder, room):
    """The disk filled until `room` is left."""
    path = f"{folder}/filler"
    with open(path, "wb") as f:
        f.truncate(0)
        f.write(b"\0" * (free_room(folder) - room))
    return path


def repair_without_room(binary):
    with small_data_disk("vortell-disk-upkeep-e2e-") as (root, data):
        folder = f"{data}/vortell"
        invoke(binary, invoke_env(root), "agent_list")
        damage(folder)
        os.remove(f"{folder}/unsaved-ends.json")
        filler = leave(folder, LEFT)
        before = free_room(folder)

        async def scenario(url, log):
            async with bridge(url) as b:
                wal = os.path.getsize(f"{folder}/vortell.sqlite-wal")
                if wal > 256 << 10:
                    fail(f"the failed repair's log keeps {wal >> 10} KiB of the disk", log)
                if free_room(folder) + (512 << 10) < before:
                    fail(f"{free_room(folder) >> 10} KiB left of the {before >> 10} the start had", log)
                if not logged(log, "db: repararea cheilor deteriorate nu a avut loc pe disc"):
                    fail("the repair did not fail for room: the test's damage is too small for it", log)
                try:
                    await b.call("settings_update", {"patch": {"retention_days": 30}})
                except RuntimeError as e:
                    fail(f"a setting refused after the repair gave its room back: {e}", log)
                # The telephony's start forgets the address an earlier run left: a write, which
                # it waits for room to make.
                await b.until("the telephony started", lambda: not stale_address(folder))
                await b.until("the unsaved-ends file made", lambda: os.path.exists(f"{folder}/unsaved-ends.json")
                              and os.path.getsize(f"{folder}/unsaved-ends.json") == UNSAVED_ENDS)
                if blob_ids(folder) != CALLS // 2:
                    fail(f"{blob_ids(folder)} damaged ids left by a repair that had no room", log)

                os.remove(filler)
                await b.until("the repair made", lambda: blob_ids(folder) == 0)
                items = (await b.call("call_list", {"filter": {}}))["items"]
                if not items:
                    fail("no calls listed after the repair", log)
        run_app(binary, "", scenario, root=root)
        print("ok  a repair without room")


def main():
    binary, db_open = sys.argv[1], sys.argv[2]
    with serving(Talker) as (model,):
        upgrade_on_a_full_disk(binary, db_open, model.server_address[1])
    repair_without_room(binary)
    print("ok")


if __name__ == "__main__":
    main()
