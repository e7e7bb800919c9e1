#!/usr/bin/python3
"""A call on a full data disk, the application killed, end to end on the real binary.

  disk_kill_e2e.py <vortell binary>        (needs root: the data folder is a small tmpfs)

The data folder is a 32 MiB tmpfs of its own, filled and freed as in disk_full_e2e.py, with the
same fake model on 127.0.0.1.

First run: a chat test whose greeting is stored; the disk fills; the caller says a sentence (the
agent answers, the database takes neither); the owner hangs up. Once the unsaved-ends file names
the call, the process is killed with SIGKILL: no stop, nothing flushed.
Second run, the disk still full: the call reads ended (the owner's hang-up, its end time) in the
call list and the call's detail, not live. Room comes back: the row is written with that end.
"""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, fail, run_app, serving, small_data_disk  # noqa: E402
from disk_full_e2e import APP_CLOSED, Talker, fill, fill_whole, say, start_call  # noqa: E402

LINE = "Vreau o programare joi dimineață."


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


def row(data, call_id):
    """The call's row as the database holds it (not as the commands show it)."""
    db = sqlite3.connect(f"file:{data}/vortell.sqlite?mode=ro", uri=True, timeout=10)
    try:
        return db.execute("SELECT status, ended_at, end_reason, error FROM calls WHERE id = ?", (call_id,)).fetchone()
    finally:
        db.close()


def first_run(data, model, state):
    async def scenario(url, log, pid):
        async with bridge(url) as b:
            await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{model}/v1"}})
            agent = await b.call("agent_blank", {"name": "Ana"})
            agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
            agent["first_message"] = "Bună ziua, aici Ana."
            agent["advanced"]["opening"] = "fixed"
            agent_id = (await b.call("agent_create", {"input": agent}))["id"]
            call_id, session = await start_call(b, agent_id, log)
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
            os.kill(pid, signal.SIGKILL)
    return scenario


def second_run(data, state):
    async def scenario(url, log):
        async with bridge(url) as b:
            call_id = state["call"]
            if row(data, call_id)[0] != "live":
                fail("the row was written on a full disk: it was not full", log)
            shown = (await b.call("call_get", {"id": call_id}))["call"]
            if shown["status"] != "hangup" or shown["end_reason"]["kind"] != "operator_hangup":
                fail(f"on the still full disk the call reads {shown['status']}: {shown}", log)
            if abs(shown["duration_ms"] - state["duration_ms"]) > 1000 or not shown.get("ended_at"):
                fail(f"the call's end as read: {shown}", log)
            listed = [c for c in (await b.call("call_list", {"filter": {}}))["items"] if c["id"] == call_id]
            if not listed or listed[0]["status"] != "hangup":
                fail(f"the call list shows {listed}", log)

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
    return scenario


def main():
    root, data = small_data_disk("vortell-disk-kill-e2e-")
    try:
        state = {}
        with serving(Talker) as (model,):
            run_app(sys.argv[1], "", first_run(f"{data}/vortell", model.server_address[1], state), root=root,
                    with_pid=True)
            run_app(sys.argv[1], "", second_run(f"{data}/vortell", state), root=root)
        print("ok")
    finally:
        subprocess.run(["umount", "-l", data])
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
