#!/usr/bin/python3
"""The database's own write-ahead log never keeps the room of a nearly full data disk, end to end
on the real binary.

  disk_room_e2e.py <vortell binary> <vortell-db-open>   (needs root: the data folder is a small tmpfs)

The data folder is a tmpfs of its own (as in disk_full_e2e.py; 64 MiB, 96 MiB for the upgrade),
with the same fake model on 127.0.0.1. Each case gets a folder made by a first run (which makes an
agent), into which the test writes 60,000 finished calls of two turns each with Python's sqlite3 (a
database of about 26 MiB, several times the room the disk is then left), and fills the disk with a
file.

- A deletion on a nearly full disk, 6 MiB left: "Delete" of every call (the way a user makes room
  in the application) deletes them all; the disk has at least the room it had before, the log is
  cut back, the disk never read full, a setting saves and a new call starts, as before.
- An upgrade made once there is room: the calls' agent names are longer than this version keeps
  them (the last migration rewrites every row), the file is made one of schema 27 (as
  disk_upkeep_e2e.py does) and 10 MiB left: the start reads it through its copy in memory. Room
  then comes back 3 MiB at a time, each once the room watch has seen the room before (it says the
  upgrade waits, below the room the upgrade measured, or tries it), so that it is made with less
  than that to spare and its log (about as long as the rows it rewrote) takes what is left. That
  room is the disk's again: the disk reads full no more, the telephony starts, the disk has the
  room it had before the upgrade, a setting saves and a new call starts. (disk_waiting_start_e2e.py
  gives the room closer to the measure, and checks the upgrade is tried from it and not below.)
- An upgrade beside the reserve: the same file of schema 27, in a folder without the reserve (as a
  version before it left it), on a disk with 20 MiB free, room for the upgrade (about 16 MiB) but
  not for the upgrade after the reserve: the upgrade is made at the start, the disk never reads
  full, a setting saves and a new call starts.
- An import without room for its safety copy: a first run exports a small backup (off the small
  disk); with the 60,000 calls added and 12 MiB left (room to unpack and import the backup, not
  for a copy of the database), its import is refused before it begins, naming the room needed
  and the room there is: the disk keeps the room it had, no backup folder is left, and the
  application writes and takes calls, then and after a restart.
- A start after a program was killed in the middle of a long write (a rewrite of every turn, its
  pages spilled into the log), the disk then filled but for 512 KiB: the start gives the killed
  write's log back, and the application writes and takes calls.
"""
import os
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, fail, run_app, serving, small_data_disk  # noqa: E402
from disk_full_e2e import Talker, start_call  # noqa: E402
from disk_kill_e2e import new_agent  # noqa: E402
from disk_upkeep_e2e import CURRENT, free_room, leave, logged, make_previous, version  # noqa: E402

CALLS = 60_000
MiB = 1 << 20
RESERVE = 8 * MiB  # [bytes] the room the application keeps for a full disk
STEP = 3 * MiB  # [bytes] the room given at a time to an upgrade that waits for it: less than kRoomAbove
UPGRADE_ROOM = 20 * MiB  # [bytes] more than the upgrade of the LONG_NAME calls needs, less than it and RESERVE
LONG_NAME = "Recepția cabinetului stomatologic din centrul orașului, deschisă de luni până vineri" * 2


def add_calls(folder, agent_name="Recepție"):
    """CALLS finished calls of two turns each, of the last hours (so that no retention takes
    them), written as another program of the data folder would."""
    now = int(time.time() * 1000)
    db = sqlite3.connect(f"{folder}/vortell.sqlite", timeout=10)
    db.create_function("caller_key", 4, lambda *args: None)  # the application's, for its triggers
    for i in range(CALLS):
        if i % 5000 == 0:
            db.commit()  # in parts, so that the log is copied back as it grows
        call_id = f"c{i:07d}"
        db.execute("INSERT INTO calls (id, agent_name, source, status, started_at, ended_at, duration_ms) "
                   "VALUES (?, ?, 'test_chat', 'hangup', ?, ?, 1000)",
                   (call_id, agent_name, now - 1000 * (i + 1), now - 1000 * i))
        db.executemany("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (?, ?, ?, ?, 0)", [
            (call_id, 0, "caller", "Bună ziua, aș vrea o programare pentru mâine dimineață, dacă se poate."),
            (call_id, 1, "agent", "Sigur, vă notez pentru mâine la ora zece. Mai doriți ceva?")])
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def reserve_held(folder):
    """The room the reserve holds [bytes]."""
    path = f"{folder}/disk-reserve"
    return os.stat(path).st_blocks * 512 if os.path.isfile(path) else 0


def count(log, text):
    with open(log, encoding="utf-8") as f:
        return f.read().count(text)


def log_bytes(folder):
    path = f"{folder}/vortell.sqlite-wal"
    return os.path.getsize(path) if os.path.exists(path) else 0


async def writes_and_calls(b, agent_id, log):
    """A setting saves and a new call starts and ends, as on a disk with room."""
    try:
        await b.call("settings_update", {"patch": {"retention_days": 30}})
    except RuntimeError as e:
        fail(f"a setting refused: {e}", log)
    call_id, _ = await start_call(b, agent_id, log)
    await b.hang_up(call_id)


def deletion_on_a_nearly_full_disk(binary, model):
    with small_data_disk("vortell-disk-room-e2e-", size="64m") as (root, data):
        folder = f"{data}/vortell"
        agent_id = made_with_calls(binary, model, root, folder)
        leave(folder, 6 * MiB)

        async def scenario(url, log):
            async with bridge(url) as b:
                before = free_room(folder)
                try:
                    done = await b.call("call_delete_where", {"selection": {"kind": "filter", "filter": {}}})
                except RuntimeError as e:
                    fail(f"the deletion of every call on a disk with {before >> 10} KiB free: {e}", log)
                if done["deleted"] != CALLS:
                    fail(f"deleted {done['deleted']} of {CALLS} calls", log)
                if free_room(folder) < before:
                    fail(f"{free_room(folder) >> 10} KiB free after the deletion, {before >> 10} before", log)
                if log_bytes(folder) > 256 << 10:
                    fail(f"the deletion's log keeps {log_bytes(folder) >> 10} KiB of the disk", log)
                if logged(log, "db: discul datelor e plin"):
                    fail("the disk read full during the deletion", log)
                await writes_and_calls(b, agent_id, log)
        run_app(binary, "", scenario, root=root)
        print("ok  a deletion of every call on a nearly full disk")


def made_with_calls(binary, model, root, folder, agent_name="Recepție"):
    """A first run that makes an agent (its id is the answer), then the calls added."""
    state = {}

    async def first(url, log):
        async with bridge(url) as b:
            state["agent"] = await new_agent(b, model)
    run_app(binary, "", first, root=root)
    add_calls(folder, agent_name)
    return state["agent"]


def upgrade_once_there_is_room(binary, db_open, model):
    with small_data_disk("vortell-disk-room-e2e-", size="96m") as (root, data):
        folder = f"{data}/vortell"
        agent_id = made_with_calls(binary, model, root, folder, LONG_NAME)
        make_previous(db_open, root, folder)
        # The reserve the first run made gives its room to the upgrade: 10 MiB in all.
        filler = leave(folder, 10 * MiB - RESERVE)

        async def scenario(url, log):
            async with bridge(url) as b:
                if not logged(log, f"va fi adusă la v{CURRENT} când are loc"):
                    fail("the upgrade was made with 10 MiB free: the test's database is too small for the case", log)
                # Room given STEP at a time, each once the room watch has seen the room before (the
                # upgrade tried, or said to wait below its need): it is made with less than STEP to
                # spare, as on a disk the owner frees little by little, and its log holds about as
                # much as the rows it rewrote.
                tries, waits = count(log, "baza se aduce la schema"), count(log, "mai așteaptă")
                for _ in range(20):
                    os.truncate(filler, os.path.getsize(filler) - STEP)
                    given = free_room(folder)
                    await b.until("the room seen", lambda: count(log, "baza se aduce la schema") > tries or
                                  count(log, "mai așteaptă") > waits, seconds=60)
                    await b.until("the try's end", lambda: count(log, "baza nu a putut fi adusă") +
                                  count(log, "baza a fost adusă la schema") >= count(log, "baza se aduce la schema"))
                    tries, waits = count(log, "baza se aduce la schema"), count(log, "mai așteaptă")
                    if logged(log, f"db: baza a fost adusă la schema v{CURRENT}"):
                        break
                else:
                    fail("the upgrade was never made", log)
                try:
                    await b.until("the disk read full no more", lambda: logged(log, "db: discul datelor are iar loc"),
                                  seconds=30)
                    await b.until("the telephony started",
                                  lambda: logged(log, "telefonie: discul datelor are iar loc; telefonia pornește"))
                except TimeoutError as e:
                    fail(f"30 s after the upgrade was made, not yet {e}: {free_room(folder) >> 10} KiB free, the "
                         f"log keeping {log_bytes(folder) >> 10} KiB", log)
                # The room the disk had when the upgrade was made, less the reserve should it have
                # been made again since: the rows it rewrote are shorter than they were.
                if free_room(folder) + reserve_held(folder) + 2 * MiB < given:
                    fail(f"{free_room(folder) >> 10} KiB free after the upgrade of the {given >> 10} given, the log "
                         f"keeping {log_bytes(folder) >> 10} KiB", log)
                await writes_and_calls(b, agent_id, log)
        run_app(binary, "", scenario, root=root)
        if version(folder) != CURRENT:
            fail(f"the file after the upgrade: schema {version(folder)}")
        print("ok  an upgrade made once there is room")


def upgrade_beside_the_reserve(binary, db_open, model):
    with small_data_disk("vortell-disk-room-e2e-", size="96m") as (root, data):
        folder = f"{data}/vortell"
        agent_id = made_with_calls(binary, model, root, folder, LONG_NAME)
        make_previous(db_open, root, folder)
        # A folder of a version before the reserve, on a disk with room for the upgrade (it needs
        # about 16 MiB) but not for the upgrade after the reserve.
        os.remove(f"{folder}/disk-reserve")
        leave(folder, UPGRADE_ROOM)

        async def scenario(url, log):
            async with bridge(url) as b:
                if logged(log, f"va fi adusă la v{CURRENT} când are loc"):
                    fail(f"the upgrade waits for room with {UPGRADE_ROOM >> 20} MiB free", log)
                if logged(log, "db: discul datelor e plin"):
                    fail("the disk read full", log)
                await writes_and_calls(b, agent_id, log)
        run_app(binary, "", scenario, root=root)
        if version(folder) != CURRENT:
            fail(f"the file after the start: schema {version(folder)}")
        print("ok  an upgrade that has room for itself is made before the reserve is taken")


def import_without_room_for_its_safety_copy(binary, model):
    with small_data_disk("vortell-disk-room-e2e-", size="64m") as (root, data):
        folder = f"{data}/vortell"
        backup = f"{root}/small.vortell"  # off the small disk
        state = {}

        async def first(url, log):
            async with bridge(url) as b:
                await b.call("settings_update", {"patch": {"language": "en"}})
                state["agent"] = await new_agent(b, model)
                await b.call("transfer_export", {"path": backup, "options": {
                    "with_secrets": False, "password": None, "with_calls": True, "with_recordings": False}})
        run_app(binary, "", first, root=root)
        add_calls(folder)
        # Room to unpack the small backup and to import it, not for a copy of the whole database.
        leave(folder, 12 * MiB)

        def no_backup_folder(log):
            left = [n for n in os.listdir(folder) if n.startswith("backup-")]
            if left:
                fail(f"the failed import left {left} in the data folder", log)

        async def refused(url, log):
            async with bridge(url) as b:
                before = free_room(folder)
                preview = await b.call("transfer_inspect", {"path": backup, "password": None})
                try:
                    await b.call("transfer_import", {"token": preview["token"],
                                                     "options": {"mode": "merge", "take_calls": False}})
                except RuntimeError as e:
                    if "'code': 'io'" not in str(e) or "Not enough free space: " not in str(e) \
                            or "Couldn't make the safety backup (the import didn't start)" not in str(e):
                        fail(f"the import's refusal: {e}", log)
                else:
                    fail(f"the import passed with {before >> 20} MiB free for a database of more", log)
                if free_room(folder) + 256 * 1024 < before:
                    fail(f"{free_room(folder) >> 10} KiB free after the refused import, {before >> 10} before", log)
                no_backup_folder(log)
                await writes_and_calls(b, state["agent"], log)
                state["room"] = free_room(folder)

        async def after_a_restart(url, log):
            async with bridge(url) as b:
                if free_room(folder) + 256 * 1024 < state["room"]:
                    fail(f"{free_room(folder) >> 10} KiB free at the next start, {state['room'] >> 10} before", log)
                no_backup_folder(log)
                await writes_and_calls(b, state["agent"], log)
        run_app(binary, "", refused, root=root)
        run_app(binary, "", after_a_restart, root=root)
        print("ok  an import without room for its safety copy is refused and keeps none of the disk's room")


def killed_in_a_long_write(folder):
    """A program of the data folder killed in the middle of a long write (a rewrite of every turn):
    its log left as long as that write had made it, frames of no use."""
    script = f"""
import os, sqlite3
db = sqlite3.connect({folder + '/vortell.sqlite'!r}, isolation_level=None)
db.create_function("caller_key", 4, lambda *args: None)
db.execute("PRAGMA cache_size = 16")  # the write's pages spill into the log as it goes
db.execute("BEGIN")
db.execute("UPDATE call_turns SET text = text || ' Vă mulțumesc.'")
os.kill(os.getpid(), 9)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120)
    if done.returncode != -signal.SIGKILL:
        fail(f"the long write was not killed: {done.stderr[-400:]!r}")


def start_after_a_killed_write(binary, model):
    with small_data_disk("vortell-disk-room-e2e-", size="64m") as (root, data):
        folder = f"{data}/vortell"
        agent_id = made_with_calls(binary, model, root, folder)
        had = free_room(folder)
        killed_in_a_long_write(folder)
        if log_bytes(folder) < 8 * MiB:
            fail(f"the killed write left a log of {log_bytes(folder) >> 10} KiB: too short for the case")
        # What the killed write left is the disk's last room but for a few hundred KiB.
        leave(folder, 512 << 10)
        leftover = log_bytes(folder)

        async def scenario(url, log):
            async with bridge(url) as b:
                if free_room(folder) + 2 * MiB < leftover:
                    fail(f"{free_room(folder) >> 10} KiB free, the killed write's log keeping "
                         f"{log_bytes(folder) >> 10} KiB", log)
                await writes_and_calls(b, agent_id, log)
        run_app(binary, "", scenario, root=root)
        print(f"ok  a start after a write killed midway ({had >> 20} MiB free before it)")


def main():
    binary, db_open = sys.argv[1], sys.argv[2]
    with serving(Talker) as (model,):
        port = model.server_address[1]
        deletion_on_a_nearly_full_disk(binary, port)
        upgrade_once_there_is_room(binary, db_open, port)
        upgrade_beside_the_reserve(binary, db_open, port)
        import_without_room_for_its_safety_copy(binary, port)
        start_after_a_killed_write(binary, port)
    print("ok")


if __name__ == "__main__":
    main()
