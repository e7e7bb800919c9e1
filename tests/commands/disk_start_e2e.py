#!/usr/bin/python3
"""A start on a full data disk, end to end on the real binary.

  disk_start_e2e.py <vortell binary>        (needs root: the data folder is a small tmpfs)

The data folder is a 32 MiB tmpfs of its own (as in disk_full_e2e.py), with the same fake model
on 127.0.0.1. Each case is a fresh data folder: a first run (interface in English) makes an agent
and a chat test of three turns and stops; the folder is then left as the case says, and the disk
filled to its last byte:

- stopped by this version: as the stop left it (the database's log and its index kept, and the
  room the application keeps for a full disk);
- the log's index gone: as an older version's stop leaves it (the log copied back, both files
  removed), which a start must make again and so needs room;
- the index and the reserve gone: the same, with no reserve either (the first start of this
  version on a disk an older one filled);
- a disk too small for the reserve (12 MiB: the reserve is made only with room for it twice
  over, so it never is);
- the reserve's place taken by a folder (which is never replaced, so it can't be made).

The second run, on the full disk: it starts; the lists and the call read as before; the owner is
told once (a notification attempt in the log) and the log names the data folder; a setting saved
and a new call are each refused with the one error that names the full disk and its folder, in
the interface language. Room comes back: with no restart, within the 2 s between two looks at
the disk and a second more (the looking thread's waits for a CPU excused), the disk reads full no
more; the setting saves and a new call starts, the telephony (which waited for room) starts, and
the reserve is whole again, or, where it can't be, the log says so once. The disk then fills
while the application runs: a setting is refused the same way, and once room comes back it saves
again, as soon. With the application stopped and the disk full once more, `vortell invoke` reads
the calls and refuses a setting the same way.
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, fail, invoke, invoke_env, run_app, serving, small_data_disk, sqlite_shell  # noqa: E402
from disk_full_e2e import Talker, WriterWaits, fill, logged_at, say, start_call  # noqa: E402

LINE = "Vreau o programare joi dimineață."
RESERVE = 8 << 20  # [bytes] the room the application keeps for a full disk
RESUMES = 3  # [s] from room back to writes back: the 2 s between two looks at the disk, and 1 more
ROOM_BACK = "db: discul datelor are iar loc"
NO_RESERVE = "db: rezerva pentru un disc plin nu se poate face"


def refusal(folder):
    return f"The data disk is full ({folder}): nothing can be saved until you free some room on it."


def drop_index(folder):
    """The database as an older version's stop leaves it: its log copied back, the log and its
    index removed."""
    sqlite_shell(f"{folder}/vortell.sqlite", "PRAGMA wal_checkpoint(TRUNCATE);")
    for name in ("vortell.sqlite-wal", "vortell.sqlite-shm"):
        if os.path.exists(f"{folder}/{name}"):
            os.remove(f"{folder}/{name}")


def drop_index_and_reserve(folder):
    drop_index(folder)
    os.remove(f"{folder}/disk-reserve")


def reserve_a_folder(folder):
    os.remove(f"{folder}/disk-reserve")
    os.mkdir(f"{folder}/disk-reserve")


# (name, the disk's size, what is done to the stopped folder, whether the reserve can be made)
CASES = [
    ("stopped by this version", "32m", lambda folder: None, True),
    ("the log's index gone", "32m", drop_index, True),
    ("the index and the reserve gone", "32m", drop_index_and_reserve, True),
    ("a disk too small for the reserve", "12m", lambda folder: None, False),
    ("the reserve's place taken by a folder", "32m", reserve_a_folder, False),
]


async def refused(b, cmd, args, folder, log, text=None):
    """The command answers the full disk's error (the bridge's answer names its code and message),
    or the one `text` gives."""
    try:
        got = await b.call(cmd, args)
    except RuntimeError as e:
        if "'code': 'io'" not in str(e) or (text or refusal(folder)) not in str(e):
            fail(f"{cmd} on a full disk: {e}", log)
        return
    fail(f"{cmd} passed on a full disk: {got}", log)


def first_run(model, state):
    async def scenario(url, log):
        async with bridge(url) as b:
            await b.call("settings_update", {"patch": {
                "language": "en", "local_llm_endpoint": f"http://127.0.0.1:{model}/v1"}})
            agent = await b.call("agent_blank", {"name": "Ana"})
            agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
            agent["first_message"] = "Bună ziua, aici Ana."
            agent["advanced"]["opening"] = "fixed"
            state["agent"] = (await b.call("agent_create", {"input": agent}))["id"]
            call_id, session = await start_call(b, state["agent"], log)
            await say(b, session, call_id, LINE)
            await b.hang_up(call_id)
            await b.poll("call_get", {"id": call_id}, lambda d: d["call"]["status"] != "live" and len(d["turns"]) == 3)
            state["call"] = call_id
    return scenario


async def reads_as_before(b, state, log):
    """The first run's call, agent and settings, and the lists, read as that run left them."""
    async def read(cmd, args):
        try:
            return await b.call(cmd, args)
        except RuntimeError as e:
            fail(f"a reading on a full disk: {e}", log)
    items = (await read("call_list", {"filter": {}}))["items"]
    if [c["id"] for c in items] != [state["call"]] or items[0]["status"] == "live":
        fail(f"the call list on a full disk: {items}", log)
    detail = await read("call_get", {"id": state["call"]})
    if [t["text"] for t in detail["turns"] if t["role"] == "caller"] != [LINE] or len(detail["turns"]) != 3:
        fail(f"the call on a full disk: {detail['turns']}", log)
    if [a["name"] for a in await read("agent_list", {})] != ["Ana"]:
        fail("the agents on a full disk", log)
    if (await read("settings_get", {}))["language"] != "en":
        fail("the settings on a full disk", log)
    await read("dashboard_stats", {"day_start_ms": 0, "month_start_ms": 0})
    await read("call_groups", {"filter": {}, "sort": "recent"})


async def refuses_writes(b, folder, state, log, text=None):
    """A setting and a new call are refused with the full disk's error (or `text`)."""
    await refused(b, "settings_update", {"patch": {"retention_days": 30}}, folder, log, text)
    await refused(b, "test_chat_start", {"request": {
        "agent_id": state["agent"], "draft": None, "speak": False, "caller_number": None}}, folder, log, text)


def second_run(folder, state, whole, begun):
    """`begun`: the length of the log before this run [bytes]."""
    async def scenario(url, log, pid):
        async with bridge(url) as b:
            await reads_as_before(b, state, log)
            await refuses_writes(b, folder, state, log)
            with open(log, encoding="utf-8") as f:
                text = f.read()
            if f"db: discul datelor e plin ({folder})" not in text:
                fail("the log does not say the data disk is full, and where", log)
            if text.count("notificare:") != 1:
                fail(f"the owner was told {text.count('notificare:')} times", log)

            # Room back: everything resumes in this run.
            await room_back(b, folder, pid, log, 30)

            def logged(text):
                with open(log, encoding="utf-8") as f:
                    return text in f.read()
            # The telephony waited for room rather than fail its start; it starts now.
            await b.until("the telephony started", lambda: logged("telefonie: discul datelor are iar loc; telefonia pornește"))
            if logged("telefonia a eșuat"):
                fail("the telephony's start failed on the full disk", log)
            call_id, _ = await start_call(b, state["agent"], log)
            await b.hang_up(call_id)
            if whole:
                await b.until("the reserve whole again",
                              lambda: os.path.getsize(f"{folder}/disk-reserve") == RESERVE
                              and os.stat(f"{folder}/disk-reserve").st_blocks * 512 >= RESERVE)
            with open(log, encoding="utf-8") as f:
                if f.read().count("notificare:") != 1:
                    fail("the owner was told again", log)

            # The disk fills while the application runs, and room comes back as soon.
            filler = fill(folder)
            await refused(b, "settings_update", {"patch": {"retention_days": 14}}, folder, log)
            await room_back(b, folder, pid, log, 14, filler)
            if not whole:
                if os.path.isfile(f"{folder}/disk-reserve"):
                    fail("a reserve was made where it can't be", log)
                with open(log, "rb") as f:
                    said = f.read()[begun:].decode("utf-8").count(NO_RESERVE)
                if said != 1:
                    fail(f"the log said {said} times that the reserve can't be made", log)
    return scenario


async def room_back(b, folder, pid, log, days, filler=None):
    """Room comes back (the filler removed): within RESUMES the disk reads full no more (the
    looking thread's waits for a CPU excused), and a setting of `days` saves."""
    looking = WriterWaits(pid, "vortell-room")
    waited = looking.waited()
    removed = time.time()
    os.remove(filler or f"{folder}/filler")
    resumed = await b.until("the disk read full no more", lambda: logged_at(log, ROOM_BACK, removed), seconds=60)
    took = resumed - removed - (looking.waited() - waited)
    if took > RESUMES:
        fail(f"the disk read full {took:.1f} s after room came back (the looking thread's CPU waits excused)", log)
    print(f"    writes back {took:.2f} s after room came back", flush=True)
    try:
        await b.call("settings_update", {"patch": {"retention_days": days}})
    except RuntimeError as e:
        fail(f"a setting refused once the disk had room: {e}", log)
    if (await b.call("settings_get", {}))["retention_days"] != days:
        fail("the setting saved once there is room was not kept", log)


def invoked_on_a_full_disk(binary, root, folder, state):
    env = invoke_env(root)
    fill(folder)
    listed = invoke(binary, env, "call_list", {"filter": {}})["items"]
    if state["call"] not in [c["id"] for c in listed]:
        fail(f"invoke call_list on a full disk: {listed}")
    done = subprocess.run([binary, "invoke", "settings_update", json.dumps({"patch": {"retention_days": 7}})],
                          env=env, capture_output=True, timeout=120)
    answer = json.loads(done.stdout.decode("utf-8"))
    if done.returncode == 0 or answer.get("code") != "io" or answer.get("message") != refusal(folder):
        fail(f"invoke settings_update on a full disk: {answer}")
    os.remove(f"{folder}/filler")
    invoke(binary, env, "settings_update", {"patch": {"retention_days": 7}})


def main():
    binary = sys.argv[1]
    with serving(Talker) as (model,):
        for name, size, leave, whole in CASES:
            with small_data_disk("vortell-disk-start-e2e-", size) as (root, data):
                folder = f"{data}/vortell"
                state = {}
                run_app(binary, "", first_run(model.server_address[1], state), root=root)
                leave(folder)
                fill(folder)
                begun = os.path.getsize(f"{root}/state/vortell/logs/vortell.log")
                run_app(binary, "", second_run(folder, state, whole, begun), root=root, with_pid=True)
                invoked_on_a_full_disk(binary, root, folder, state)
                print(f"ok  {name}")
    print("ok")


if __name__ == "__main__":
    main()
