#!/usr/bin/python3
"""Calls on a full data disk, the application killed, end to end on the real binary.

  disk_kill_e2e.py <vortell binary>        (needs root: the data folder is a small tmpfs)

The data folder is a 32 MiB tmpfs of its own, filled and freed as in disk_full_e2e.py, with the
same fake model on 127.0.0.1. Each case is a fresh data folder, a first run killed with SIGKILL
(no stop, nothing flushed) and a second run on the disk still full, which then gets its room back:

- hung up, the reserve spent: a chat test whose greeting is stored; the disk fills, the room the
  application keeps for it deleted too; the caller says a sentence, the owner hangs up; the kill
  once the unsaved-ends file names the call's end. The second run reads the call ended (the
  owner's hang-up, its end time) in the call list and its detail; with room, the row gets that end.
- live, the reserve there: a first exchange; the disk fills (the reserve left); the caller says
  two more sentences, each answered; the kill before any hang-up, once those four turns are in
  the database (written into the reserve's room). The second run reads the call closed as one the
  application was closed during, in the list and its detail; with room, every one of its seven
  turns is there.
- live, the reserve spent: as above with the reserve deleted, so the four turns wait in memory;
  the kill once the unsaved-ends file counts them. The second run reads the call closed, its
  error counting the four lines lost; with room the row says so and holds the three turns before.
- the unsaved-ends file made once room came back: a run before makes the agent and stops; the
  file is removed and the disk filled, the reserve spent too, so that the first run starts with
  no room for either. Room comes back: the reserve and the file are made again (whole), with no
  restart; then as "live, the reserve spent", and the second run reads the same.
"""
import json
import os
import re
import signal
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, fail, run_app, serving, small_data_disk  # noqa: E402
from disk_full_e2e import APP_CLOSED, Talker, fill, fill_whole, say, start_call  # noqa: E402

LINE = "Vreau o programare joi dimineață."
LATER = ["Ar merge la ora nouă?", "Sau la zece, dacă nu se poate."]
# A kill while lines of the call waited in memory: the error counts them, after the colon.
CLOSED_TURNS_LOST = re.compile(
    r"(Aplicația s-a închis în timpul apelului, cu discul datelor plin; replici ale apelului care nu s-au putut salva"
    r"|The app was closed during the call, with the data disk full; turns of the call that couldn't be saved"
    r"|L'app è stata chiusa durante la chiamata, con il disco dei dati pieno; battute della chiamata che non è stato "
    r"possibile salvare"
    r"|La aplicación se cerró durante la llamada, con el disco de datos lleno; turnos de la llamada que no se han "
    r"podido guardar): (\d+)\.")


def unsaved(data):
    """What the unsaved-ends file holds now (its JSON object, blanks stripped)."""
    try:
        with open(f"{data}/unsaved-ends.json", encoding="utf-8") as f:
            text = f.read().strip()
    except FileNotFoundError:
        return {}
    try:
        return json.loads(text) if text else {}
    except ValueError:
        return {}  # read in the middle of a rewrite


def waiting(data, call_id):
    """The call's lines counted as waiting in memory by the unsaved-ends file."""
    return sum(w["turns"] for w in unsaved(data).get("waiting", []) if w["id"] == call_id)


def rows(data, sql, *args):
    """The rows of `sql` as the database file holds them (not as the commands show them)."""
    db = sqlite3.connect(f"file:{data}/vortell.sqlite?mode=ro", uri=True, timeout=10)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def query(data, sql, *args):
    """The first row of `sql` as the database file holds it; none without one."""
    found = rows(data, sql, *args)
    return found[0] if found else None


def row(data, call_id):
    return query(data, "SELECT status, ended_at, end_reason, error FROM calls WHERE id = ?", call_id)


def stored_turns(data, call_id):
    return query(data, "SELECT count(*) FROM call_turns WHERE call_id = ?", call_id)[0]


async def new_agent(b, model):
    await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{model}/v1"}})
    agent = await b.call("agent_blank", {"name": "Ana"})
    agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
    agent["first_message"] = "Bună ziua, aici Ana."
    agent["advanced"]["opening"] = "fixed"
    return (await b.call("agent_create", {"input": agent}))["id"]


# --- the first runs: each ends with the kill ----------------------------------------------------

async def hung_up_reserve_spent(b, data, state, log):
    call_id, session = await start_call(b, state["agent"], log)
    state["filler"] = fill_whole(data)
    await say(b, session, call_id, LINE)
    ended = await b.hang_up(call_id)
    state["call"] = call_id
    state["duration_ms"] = ended[0]["duration_ms"]
    if row(data, call_id)[0] != "live":
        fail("the end was stored on a full disk: it was not full", log)
    # The end is in the file as soon as it is kept, with no stop to write it.
    await b.until("the end in the unsaved-ends file",
                  lambda: any(e["id"] == call_id for e in unsaved(data).get("ends", [])))


async def live(b, data, state, log, spent):
    call_id, session = await start_call(b, state["agent"], log)
    await say(b, session, call_id, LINE)
    await b.until("the first exchange stored", lambda: stored_turns(data, call_id) == 3)
    state["call"] = call_id
    state["filler"] = fill_whole(data) if spent else fill(data)
    for line in LATER:
        await say(b, session, call_id, line)
    if spent:
        if stored_turns(data, call_id) != 3:
            fail("the disk took the later turns: it was not full", log)
        await b.until("the four lines counted in the unsaved-ends file", lambda: waiting(data, call_id) == 4)
    else:
        await b.until("the later turns in the reserve's room", lambda: stored_turns(data, call_id) == 7)
        if waiting(data, call_id):
            fail(f"lines counted as waiting though stored: {unsaved(data)}", log)
    if row(data, call_id)[0] != "live":
        fail("the call ended before the kill", log)


# --- the second runs: on the disk still full, then with room -------------------------------------

async def listed(b, call_id):
    return [c for c in (await b.call("call_list", {"filter": {}}))["items"] if c["id"] == call_id]


async def reads_hung_up(b, data, state, log):
    call_id = state["call"]
    if row(data, call_id)[0] != "live":
        fail("the row was written on a full disk: it was not full", log)
    shown = (await b.call("call_get", {"id": call_id}))["call"]
    if shown["status"] != "hangup" or shown["end_reason"]["kind"] != "operator_hangup":
        fail(f"on the still full disk the call reads {shown['status']}: {shown}", log)
    if abs(shown["duration_ms"] - state["duration_ms"]) > 1000 or not shown.get("ended_at"):
        fail(f"the call's end as read: {shown}", log)
    items = await listed(b, call_id)
    if not items or items[0]["status"] != "hangup":
        fail(f"the call list shows {items}", log)

    os.remove(state["filler"])
    await b.until("the row written", lambda: row(data, call_id)[0] != "live", seconds=90)
    status, ended_at, reason, _ = row(data, call_id)
    if status != "hangup" or json.loads(reason)["kind"] != "operator_hangup":
        fail(f"the row: {status} {reason}", log)
    if ended_at != shown["ended_at"]:
        fail(f"the row ends at {ended_at}, it read {shown['ended_at']}", log)
    detail = await b.call("call_get", {"id": call_id})
    if detail["call"].get("error") in APP_CLOSED:
        fail("closed as a call the application was closed during", log)
    await b.until("the file emptied", lambda: not unsaved(data).get("ends"))


async def reads_closed(b, data, state, log, spent):
    call_id = state["call"]
    detail = await b.call("call_get", {"id": call_id})
    shown = detail["call"]
    if shown["status"] == "live" or shown["end_reason"]["kind"] != "app_stopped" or not shown.get("ended_at"):
        fail(f"on the still full disk the killed call reads {shown['status']}: {shown}", log)
    lost = CLOSED_TURNS_LOST.fullmatch(shown.get("error") or "")
    if spent and (not lost or lost.group(2) != "4"):
        fail(f"the error does not count the four lines lost: {shown.get('error')}", log)
    if not spent and shown.get("error") not in APP_CLOSED:
        fail(f"the killed call's error: {shown.get('error')}", log)
    items = await listed(b, call_id)
    if not items or items[0]["status"] == "live":
        fail(f"the call list shows {items}", log)
    turns = 3 if spent else 7
    if len(detail["turns"]) != turns:
        fail(f"{len(detail['turns'])} turns read, the call had {turns} stored", log)

    os.remove(state["filler"])
    await b.until("the row closed", lambda: row(data, call_id)[0] != "live", seconds=90)
    status, _, reason, error = row(data, call_id)
    if status != "error" or json.loads(reason)["kind"] != "app_stopped":
        fail(f"the row: {status} {reason}", log)
    detail = await b.call("call_get", {"id": call_id})
    if detail["call"].get("error") != shown.get("error"):
        fail(f"the row's error {detail['call'].get('error')!r}, it read {shown.get('error')!r}", log)
    said = [t["text"] for t in detail["turns"] if t["role"] == "caller"]
    if said != ([LINE] if spent else [LINE, *LATER]) or stored_turns(data, call_id) != turns:
        fail(f"the caller's lines once there is room: {said}", log)
    await b.until("the file emptied", lambda: not unsaved(data).get("waiting"))


RESERVE = 8 << 20  # [bytes] the room the application keeps for a full disk
UNSAVED_ENDS = 256 << 10  # [bytes] the unsaved-ends file's size


def whole(path, size):
    return os.path.isfile(path) and os.path.getsize(path) == size and os.stat(path).st_blocks * 512 >= size


async def live_once_the_file_came_back(b, data, state, log):
    if os.path.exists(f"{data}/unsaved-ends.json"):
        fail("the unsaved-ends file was made on a full disk", log)
    os.remove(state["filler"])
    await b.until("the reserve made again", lambda: whole(f"{data}/disk-reserve", RESERVE))
    await b.until("the unsaved-ends file made again", lambda: whole(f"{data}/unsaved-ends.json", UNSAVED_ENDS))
    await live(b, data, state, log, True)


def without_the_file(binary, model, root, folder, state):
    """A run that makes the agent and stops; the unsaved-ends file then removed and the disk
    filled, the reserve spent too."""
    async def scenario(url, log):
        async with bridge(url) as b:
            state["agent"] = await new_agent(b, model)
    run_app(binary, "", scenario, root=root)
    os.remove(f"{folder}/unsaved-ends.json")
    state["filler"] = fill_whole(folder)


CASES = [
    ("hung up, the reserve spent", None, hung_up_reserve_spent, reads_hung_up),
    ("live, the reserve there", None, lambda b, d, s, log: live(b, d, s, log, False),
     lambda b, d, s, log: reads_closed(b, d, s, log, False)),
    ("live, the reserve spent", None, lambda b, d, s, log: live(b, d, s, log, True),
     lambda b, d, s, log: reads_closed(b, d, s, log, True)),
    ("the unsaved-ends file made once room came back", without_the_file, live_once_the_file_came_back,
     lambda b, d, s, log: reads_closed(b, d, s, log, True)),
]


def run_case(binary, model, name, before, killed, restarted):
    with small_data_disk("vortell-disk-kill-e2e-") as (root, data):
        folder = f"{data}/vortell"
        state = {}
        if before:
            before(binary, model, root, folder, state)

        async def first(url, log, pid):
            async with bridge(url) as b:
                if "agent" not in state:
                    state["agent"] = await new_agent(b, model)
                await killed(b, folder, state, log)
                os.kill(pid, signal.SIGKILL)

        async def second(url, log):
            async with bridge(url) as b:
                await restarted(b, folder, state, log)

        run_app(binary, "", first, root=root, with_pid=True)
        run_app(binary, "", second, root=root)
        print(f"ok  {name}")


def main():
    with serving(Talker) as (model,):
        for name, before, killed, restarted in CASES:
            run_case(sys.argv[1], model.server_address[1], name, before, killed, restarted)
    print("ok")


if __name__ == "__main__":
    main()
