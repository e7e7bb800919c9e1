#!/usr/bin/python3
"""A damaged stored row hides nothing, through the real program's command line.

  damaged_rows_e2e.py <vortell binary>

A fresh data folder gets an agent from `vortell invoke`; then, with Python's own sqlite3 module
(the checks of the schema off, as a database tool leaves them), three calls of that agent, one of
them damaged in every JSON column a call keeps (`extracted` = "[{", `latency`, `engine`,
`end_reason` and `clock` not JSON or not of their shape), with a status that names none and bytes
FF in its summary, and a second agent whose tools are not JSON and whose `advanced` holds FF in a
key. Each `vortell invoke` then answers: the call list and its groups (all three calls), the
caller's history, the damaged call's page (its damaged values absent, its summary with U+FFFD), the
CSV export (three rows), the agent list (both agents); the damaged call and the damaged agent are
deleted, and the other rows stay.
"""
import csv
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

FFFD = "\ufffd"


def fail(why):
    print("FAIL:", why)
    sys.exit(1)


ERRORS = []  # what each run wrote on its standard error (its log lines among them)


def invoke(binary, env, command, args=None, ok=True):
    argv = [binary, "invoke", command] + ([json.dumps(args)] if args is not None else [])
    done = subprocess.run(argv, env=env, capture_output=True, timeout=120)
    ERRORS.append(done.stderr.decode("utf-8", "replace"))
    try:
        answer = json.loads(done.stdout.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        fail(f"{command} printed {done.stdout[:300]!r} (status {done.returncode}): {done.stderr[-600:]!r}")
    if ok and done.returncode != 0:
        fail(f"{command} failed ({done.returncode}): {json.dumps(answer)[:600]}")
    return answer


def damage(db_path, agent_id, other_agent):
    db = sqlite3.connect(db_path)
    # The triggers of `calls` call the application's own function; a tool has none, so a stand-in.
    db.create_function("caller_key", 4, lambda frm, to, source, home: "k:" + (frm or ""))
    now = int(time.time() * 1000)
    with db:
        db.execute("PRAGMA ignore_check_constraints = ON")
        for i, call_id in enumerate(["GOOD0001", "GOOD0002", "DAMAGED1"]):
            db.execute("INSERT INTO calls (id, agent_id, agent_name, source, from_number, status, started_at, ended_at, "
                       "duration_ms, summary, extracted) VALUES (?, ?, 'Ana', 'sip', '+40700000001', 'resolved', ?, ?, "
                       "1000, 'Ion a cerut o programare.', '[]')",
                       (call_id, agent_id, now - 60_000 * (i + 1), now - 60_000 * (i + 1) + 1000))
            db.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (?, 0, 'caller', 'Bună ziua', 0)",
                       (call_id,))
        db.execute("UPDATE calls SET extracted = '[{', latency = 'fast', engine = '{\"stt\":1}', end_reason = '[', "
                   "clock = '10:00', status = 'gone', summary = CAST(X'416E6120FF' AS TEXT) WHERE id = 'DAMAGED1'")
        db.execute("UPDATE agents SET tools = 'nope', advanced = CAST(X'7B22FF223A317D' AS TEXT) WHERE id = ?",
                   (other_agent,))
    db.close()


def main():
    binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vortell-damaged-rows-")
    try:
        env = dict(os.environ, HOME=f"{root}/home", XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
                   XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config",
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "VORTELL_TEST_BRIDGE", "VORTELL_LOG"):
            env.pop(k, None)
        os.makedirs(f"{root}/home")
        agent = invoke(binary, env, "agent_create_from_template", {"template": "receptionist"})["id"]
        other = invoke(binary, env, "agent_create_from_template", {"template": "receptionist"})["id"]
        damage(f"{root}/data/vortell/vortell.sqlite", agent, other)

        listed = invoke(binary, env, "call_list", {"filter": {}})
        if sorted(c["id"] for c in listed["items"]) != ["DAMAGED1", "GOOD0001", "GOOD0002"]:
            fail(f"call_list: {json.dumps(listed)[:600]}")
        groups = invoke(binary, env, "call_groups", {"filter": {}, "sort": "recent"})
        if groups["calls"] != 3:
            fail(f"call_groups: {json.dumps(groups)[:600]}")
        history = invoke(binary, env, "call_caller_history", {"call_id": "DAMAGED1"})
        if len(history["calls"]["items"]) != 3:
            fail(f"call_caller_history: {json.dumps(history)[:600]}")
        print("ok  call_list, call_groups and call_caller_history answer with every call")

        page = invoke(binary, env, "call_get", {"id": "DAMAGED1"})["call"]
        absent = {k: page[k] for k in ("latency", "engine", "end_reason", "clock")}
        if page["extracted"] != [] or any(v is not None for v in absent.values()):
            fail(f"call_get: damaged values not absent: {json.dumps(page)[:600]}")
        if page["status"] != "error" or page["summary"] != "Ana " + FFFD:
            fail(f"call_get: status {page['status']!r}, summary {page['summary']!r}")
        print("ok  call_get of the damaged call reads its damaged values as absent")

        path = f"{root}/calls.csv"
        if invoke(binary, env, "call_export_csv", {"filter": {}, "path": path, "tz_offset_min": 0}) != 3:
            fail("call_export_csv did not write three calls")
        with open(path, encoding="utf-8-sig", newline="") as f:
            rows = list(csv.reader(f))
        if len(rows) != 4:
            fail(f"the CSV holds {len(rows)} lines")
        print("ok  call_export_csv writes every call")

        agents = invoke(binary, env, "agent_list")
        if sorted(a["id"] for a in agents) != sorted([agent, other]):
            fail(f"agent_list: {json.dumps(agents)[:600]}")
        print("ok  agent_list answers with both agents")

        if invoke(binary, env, "call_delete", {"ids": ["DAMAGED1"]}) != 1:
            fail("call_delete did not delete the damaged call")
        invoke(binary, env, "agent_delete", {"id": other})
        left = invoke(binary, env, "call_list", {"filter": {}})
        if sorted(c["id"] for c in left["items"]) != ["GOOD0001", "GOOD0002"]:
            fail(f"call_list after the deletion: {json.dumps(left)[:600]}")
        if [a["id"] for a in invoke(binary, env, "agent_list")] != [agent]:
            fail("agent_list after the deletion")
        print("ok  call_delete and agent_delete take the damaged rows; the others stay")

        text = "".join(ERRORS)
        logs = f"{root}/state/vortell/logs"
        for name in os.listdir(logs) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        if "calls.extracted a rândului „DAMAGED1”" not in text:
            fail("the damage was not logged with its table, row and column")
        print("ok  the damage is logged with its table, row and column")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok (a damaged row hides nothing)")


if __name__ == "__main__":
    main()
