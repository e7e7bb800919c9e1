#!/usr/bin/python3
"""A deletion of calls in steps on a nearly full data disk takes only the calls it chose, leaves
no recording of a call it deleted, says how far it got when it stops, and is possible on a disk
the application reads full, end to end on the real binary.

  disk_deletion_e2e.py <vortell binary>   (needs root: the data folder is a small tmpfs)

The data folder is a 96 MiB tmpfs of its own (as in disk_full_e2e.py), with the same fake model on
127.0.0.1. A first run (interface in English) makes the agents Ana and Gama; the test then writes
12,000 finished calls with Python's sqlite3, 8,000 of Ana's and 4,000 of Gama's, each with a
recording in the recordings folder, and leaves 1.2 MiB free. The runs hold their first deletion
after its first step (the test mode's VORTELL_TEST_DELETION_HOLD, a named pipe: the deletion waits,
its first step committed and its recordings not yet removed, until the test opens and closes the
pipe), so that what happens meanwhile happens in the middle of the deletion.

- A call stored under a chosen call's row: "Delete" of Gama's calls is held; meanwhile Gama's
  newest call (the highest row) is deleted on its own and a chat test of Ana's starts and ends,
  its row taking that very row. The deletion then deletes the other 3,999 of Gama's calls and
  says so; the chat test stays, with its turns, and so do Ana's calls.
- A kill in the middle: "Delete" of every call is held, and the application killed (SIGKILL):
  the calls of the first step are gone, their recordings still there. The next start removes
  those recordings, and only those.
- A stop part-way: the recordings of the calls left removed by the test (so that no removal of
  theirs gives room back), "Delete" of every call is held; meanwhile another program fills the
  disk, the room kept for a full disk taken too. The deletion stops and says "… ran out of room
  during the deletion: N of the M calls were deleted …", the lists are told, and the calls
  deleted are whole calls.
- A disk the application reads full: room made again, the reserve taken back by a start, the disk
  then filled but for 768 KiB. The start reads it full; "Delete" of every call is made all the
  same (the room kept for a full disk is for the write that makes room), after which the disk has
  room, reads full no more and a setting saves.
"""
import asyncio
import os
import signal
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, fail, run_app, serving, small_data_disk  # noqa: E402
from disk_full_e2e import Talker, fill_whole, say, start_call  # noqa: E402
from disk_kill_e2e import new_agent, rows as query  # noqa: E402
from disk_upkeep_e2e import free_room, leave, logged  # noqa: E402

MiB = 1 << 20
ANA_CALLS = 8_000
GAMA_CALLS = 4_000
HELD = "test: ștergerea așteaptă după primul pas"
EVERY = {"kind": "filter", "filter": {}}


def db_path(folder):
    return f"{folder}/vortell.sqlite"


def recordings(folder):
    return set(os.listdir(f"{folder}/recordings"))


def add_calls(folder, agents):
    """The calls of each agent, (agent id, count), finished, of the last hours (so that no
    retention takes them), each with its recording, written as another program of the data folder
    would."""
    now = int(time.time() * 1000)
    db = sqlite3.connect(db_path(folder), timeout=10)
    db.create_function("caller_key", 4, lambda *args: None)  # the application's, for its triggers
    n = 0
    for agent_id, count in agents:
        for _ in range(count):
            call_id = f"c{n:07d}"
            db.execute("INSERT INTO calls (id, agent_id, agent_name, source, status, started_at, ended_at, "
                       "duration_ms) VALUES (?, ?, 'x', 'sip', 'hangup', ?, ?, 1000)",
                       (call_id, agent_id, now - 1000 * (n + 1), now - 1000 * n))
            db.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (?, 0, 'caller', "
                       "'Bună ziua, aș vrea o programare.', 0)", (call_id,))
            with open(f"{folder}/recordings/{call_id}.wav", "wb") as f:
                f.write(b"RIFF")
            n += 1
            if n % 4000 == 0:
                db.commit()
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


class Hold:
    """The named pipe the application's first deletion waits on after its first step."""

    def __init__(self, root):
        self.path = f"{root}/deletion-hold"
        if os.path.exists(self.path):
            os.remove(self.path)
        os.mkfifo(self.path, 0o600)

    def env(self):
        return {"VORTELL_TEST_DELETION_HOLD": self.path}

    def release(self):
        """The deletion goes on: a writer opens the pipe (the deletion holds it open for reading)
        and closes it."""
        os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))


async def held(b, log, since):
    """Waits until the deletion holds after its first step (the log says so after `since` lines)."""
    def now_held():
        with open(log, encoding="utf-8") as f:
            return f.read().count(HELD) > since
    await b.until("the deletion held after its first step", now_held)


def held_count(log):
    with open(log, encoding="utf-8") as f:
        return f.read().count(HELD)


def first_run(binary, model, root, folder):
    """Ana and Gama, made by the application; then the calls. (Ana's id, Gama's id)."""
    state = {}

    async def scenario(url, log):
        async with bridge(url) as b:
            await b.call("settings_update", {"patch": {"language": "en"}})
            state["ana"] = await new_agent(b, model)
            gama = await b.call("agent_blank", {"name": "Gama"})
            state["gama"] = (await b.call("agent_create", {"input": gama}))["id"]
    run_app(binary, "", scenario, root=root)
    add_calls(folder, [(state["ana"], ANA_CALLS), (state["gama"], GAMA_CALLS)])
    return state["ana"], state["gama"]


def a_call_stored_meanwhile(binary, root, folder, ana, gama, hold):
    async def scenario(url, log):
        async with bridge(url) as b:
            since = held_count(log)
            deletion = asyncio.create_task(b.call("call_delete_where", {
                "selection": {"kind": "filter", "filter": {"agent_id": gama}}}))
            await held(b, log, since)
            row, newest = query(folder, "SELECT rowid, id FROM calls WHERE agent_id = ? ORDER BY rowid DESC LIMIT 1",
                                gama)[0]
            if await b.call("call_delete", {"ids": [newest]}) != 1:
                fail(f"Gama's newest call {newest} was not deleted on its own", log)
            call_id, session = await start_call(b, ana, log)
            await say(b, session, call_id, "Aș vrea o programare.")
            await b.hang_up(call_id)
            if query(folder, "SELECT rowid FROM calls WHERE id = ?", call_id)[0][0] != row:
                fail("the chat test did not get the row of the call deleted on its own: the case does not hold", log)
            turns = query(folder, "SELECT count(*) FROM call_turns WHERE call_id = ?", call_id)[0][0]
            hold.release()
            try:
                done = await deletion
            except RuntimeError as e:
                fail(f"the deletion of Gama's calls: {e}", log)
            if done["deleted"] != GAMA_CALLS - 1:
                fail(f"the deletion says {done['deleted']} deleted, of {GAMA_CALLS - 1} Gama's calls left", log)
            stored = query(folder, "SELECT count(*) FROM call_turns WHERE call_id = ?", call_id)[0][0]
            if not query(folder, "SELECT 1 FROM calls WHERE id = ?", call_id) or stored != turns:
                fail(f"the chat test stored meanwhile under a chosen call's row: {stored} of its {turns} turns left",
                     log)
            left = dict(query(folder, "SELECT agent_id, count(*) FROM calls GROUP BY agent_id"))
            if left != {ana: ANA_CALLS + 1}:
                fail(f"the calls left: {left}", log)
            gone = [n for n in recordings(folder) if n.startswith("c") and int(n[1:8]) >= ANA_CALLS]
            if gone:
                fail(f"{len(gone)} recordings of Gama's deleted calls left", log)
    run_app(binary, "", scenario, root=root, env=hold.env())
    print("ok  a call stored during a deletion, under the row of a chosen call deleted on its own, stays whole")


def killed_in_the_middle(binary, root, folder, hold):
    state = {}

    async def scenario(url, log, pid):
        async with bridge(url) as b:
            since = held_count(log)
            asyncio.create_task(b.call("call_delete_where", {"selection": EVERY}))
            await held(b, log, since)
            os.kill(pid, signal.SIGKILL)
            state["killed"] = True
    try:
        run_app(binary, "", scenario, root=root, env=hold.env(), with_pid=True)
    except Exception:
        if not state.get("killed"):
            raise
    ids = {r[0] for r in query(folder, "SELECT id FROM calls")}
    orphans = {n for n in recordings(folder) if n.endswith(".wav") and n[:-4] not in ids}
    if not orphans or len(ids) >= ANA_CALLS + 1:
        fail(f"the kill left {len(ids)} calls and {len(orphans)} recordings without one: the case does not hold")

    async def next_start(url, log):
        async with bridge(url) as b:
            files = recordings(folder)
            left = {n for n in files if n.endswith(".wav") and n[:-4] not in ids}
            if left:
                fail(f"after the next start, {len(left)} recordings without their call", log)
            if len(files) != len(ids) - 1:  # the chat test has none
                fail(f"{len(files)} recordings for {len(ids)} calls: some of the calls left lost theirs", log)
            await b.call("settings_update", {"patch": {"retention_days": 30}})
    run_app(binary, "", next_start, root=root)
    print(f"ok  a kill during a deletion ({ANA_CALLS + 1 - len(ids)} calls deleted) leaves no recording without "
          f"its call after the next start")


def stopped_part_way(binary, root, folder, hold):
    for name in recordings(folder):
        os.remove(f"{folder}/recordings/{name}")
    total = query(folder, "SELECT count(*) FROM calls")[0][0]
    state = {}

    async def scenario(url, log):
        async with bridge(url) as b:
            since = held_count(log)
            deletion = asyncio.create_task(b.call("call_delete_where", {"selection": EVERY}))
            await held(b, log, since)
            changes = len(b.named("data:changed"))
            state["filler"] = fill_whole(folder)
            hold.release()
            try:
                done = await deletion
                fail(f"the deletion passed on a disk filled meanwhile: {done}", log)
            except RuntimeError as e:
                error = str(e)
            left = query(folder, "SELECT count(*) FROM calls")[0][0]
            deleted = total - left
            said = (f"ran out of room during the deletion: {deleted} of the {total} calls were deleted. Free some "
                    f"room on it and delete the others.")
            if deleted == 0 or left == 0 or said not in error or "'code': 'io'" not in error:
                fail(f"{deleted} of {total} calls deleted, and the answer: {error}", log)
            if not any(p.get("entity") == "calls" for p in b.named("data:changed")[changes:]):
                fail("the lists were not told of the calls deleted", log)
            orphan_turns = query(folder, "SELECT count(*) FROM call_turns WHERE call_id NOT IN (SELECT id FROM calls)")
            if orphan_turns[0][0] != 0:
                fail(f"{orphan_turns[0][0]} turns of deleted calls left: the calls deleted are not whole", log)
    run_app(binary, "", scenario, root=root, env=hold.env())
    os.remove(state["filler"])
    print("ok  a deletion stopped part-way by a full disk says how many of the calls it chose were deleted")


def on_a_disk_read_full(binary, root, folder):
    async def reserve_back(url, log):
        async with bridge(url) as b:
            await b.until("the reserve taken back", lambda: os.path.isfile(f"{folder}/disk-reserve") and
                          os.stat(f"{folder}/disk-reserve").st_blocks * 512 >= 8 * MiB)
    run_app(binary, "", reserve_back, root=root)
    leave(folder, 768 << 10)

    async def scenario(url, log):
        async with bridge(url) as b:
            if not logged(log, "db: discul datelor e plin"):
                fail(f"the start with {free_room(folder) >> 10} KiB free did not read the disk full", log)
            try:
                await b.call("call_delete_where", {"selection": EVERY})
            except RuntimeError as e:
                fail(f"the deletion on a disk read full: {e}", log)
            if query(folder, "SELECT count(*) FROM calls")[0][0] != 0:
                fail("calls left after the deletion", log)
            await b.until("the disk read full no more", lambda: logged(log, "db: discul datelor are iar loc"), 30)
            await b.call("settings_update", {"patch": {"retention_days": 30}})
    run_app(binary, "", scenario, root=root)
    print("ok  a deletion on a disk the application reads full makes room")


def main():
    binary = sys.argv[1]
    with serving(Talker) as (model,), small_data_disk("vortell-disk-deletion-e2e-", size="96m") as (root, data):
        folder = f"{data}/vortell"
        ana, gama = first_run(binary, model.server_address[1], root, folder)
        leave(folder, 1200 << 10)
        hold = Hold(root)
        a_call_stored_meanwhile(binary, root, folder, ana, gama, hold)
        killed_in_the_middle(binary, root, folder, hold)
        stopped_part_way(binary, root, folder, hold)
        on_a_disk_read_full(binary, root, folder)
    print("ok")


if __name__ == "__main__":
    main()
