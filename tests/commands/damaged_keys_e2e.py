#!/usr/bin/python3
"""Calls and an agent whose ids were stored damaged, through the real program.

  damaged_keys_e2e.py <vortell binary>

Two agents from `vortell invoke`; then, with the sqlite3 shell (checks off, as another program
leaves them), calls whose id is a BLOB, text that is not UTF-8, or empty, their turns pointing to
the same damaged value, one whose id alone was made a BLOB (its turns keep the text), and the
second agent's id made a BLOB together with its calls' agent_id. After a start every call the
list gives opens by the id it gives, with its turns, and deletes by it; the agent opens, its calls
point to it, and it deletes; an undamaged call keeps its id and turns.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import fail, invoke, invoke_env, sqlite_shell as sql  # noqa: E402








def valid_id(value):
    return isinstance(value, str) and value != "" and "\ufffd" not in value


# (name, turns, damage done after the rows are written with id = name; {agent} is the second
# agent). The turns' count tells the calls apart in the list.
CASES = [
    ("GOOD0001", 1, ""),
    ("BLOBID01", 2, "UPDATE call_turns SET call_id = X'4242' WHERE call_id = 'BLOBID01';\n"
                    "UPDATE calls SET id = X'4242' WHERE id = 'BLOBID01';\n"),
    ("NOTUTF81", 3, "UPDATE call_turns SET call_id = CAST(X'6335FF' AS TEXT) WHERE call_id = 'NOTUTF81';\n"
                    "UPDATE calls SET id = CAST(X'6335FF' AS TEXT) WHERE id = 'NOTUTF81';\n"),
    ("EMPTYID1", 4, "UPDATE call_turns SET call_id = '' WHERE call_id = 'EMPTYID1';\n"
                    "UPDATE calls SET id = '' WHERE id = 'EMPTYID1';\n"),
    # Only the call's id damaged: its turns hold the same bytes as text.
    ("PARENT01", 5, "UPDATE calls SET id = CAST(id AS BLOB) WHERE id = 'PARENT01';\n"),
]


def main():
    binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vortell-damaged-keys-")
    try:
        env = invoke_env(root)
        kept_agent = invoke(binary, env, "agent_create_from_template", {"template": "receptionist"})["id"]
        agent = invoke(binary, env, "agent_create_from_template", {"template": "receptionist"})["id"]
        db = f"{root}/data/vortell/vortell.sqlite"
        now = int(time.time() * 1000)
        rows = []
        for i, (call_id, turns, _) in enumerate(CASES):
            at = now - 60_000 * (i + 1)
            rows.append(f"INSERT INTO calls (id, agent_id, agent_name, source, from_number, status, started_at, ended_at, "
                        f"duration_ms, extracted, caller_key) VALUES ('{call_id}', '{agent}', 'Ana', 'sip', '+40700000001', "
                        f"'resolved', {at}, {at + 1000}, 1000, '[]', '40700000001');")
            for idx in range(turns):
                rows.append(f"INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES "
                            f"('{call_id}', {idx}, 'caller', 'rândul {idx}', {idx * 10});")
        damage = "".join(d for _, _, d in CASES)
        # The triggers of `calls` call the application's own function, which the shell lacks.
        sql(db, "DROP TRIGGER IF EXISTS calls_caller_key_insert;\nDROP TRIGGER IF EXISTS calls_caller_key_update;\n"
                + "\n".join(rows) + "\n" + damage +
                f"UPDATE calls SET agent_id = CAST(agent_id AS BLOB) WHERE agent_id = '{agent}';\n"
                f"UPDATE agents SET id = CAST(id AS BLOB) WHERE id = '{agent}';\n")
        damaged = sql(db, "SELECT count(*) FROM calls WHERE typeof(id) <> 'text' OR id = '' OR id = CAST(X'6335FF' AS TEXT);")
        if damaged.strip() != "4":
            fail(f"the shell left {damaged.strip()} damaged calls, not 4")

        agents = [a["id"] for a in invoke(binary, env, "agent_list")]
        if len(agents) != 2 or kept_agent not in agents or not all(valid_id(a) for a in agents):
            fail(f"agent_list after the start: {agents}")
        repaired_agent = next(a for a in agents if a != kept_agent)
        listed = invoke(binary, env, "call_list", {"filter": {}})["items"]
        if len(listed) != len(CASES):
            fail(f"call_list gave {len(listed)} calls: {json.dumps(listed)[:600]}")
        by_turns = {}
        for item in listed:
            if not valid_id(item["id"]):
                fail(f"call_list names a call {item['id']!r}")
            detail = invoke(binary, env, "call_get", {"id": item["id"]})
            call = detail.get("call", detail)
            if call.get("agent_id") != repaired_agent:
                fail(f"call {item['id']} points to agent {call.get('agent_id')!r}, not {repaired_agent}")
            by_turns[len(detail["turns"])] = item["id"]
        for call_id, turns, damage in CASES:
            got = by_turns.get(turns)
            if got is None:
                fail(f"{call_id}: no listed call has its {turns} turns ({sorted(by_turns)})")
            if not damage and got != call_id:
                fail(f"the undamaged call {call_id} became {got}")
        print("ok  every listed call opens by the id the list gives, with its turns and its agent")

        for call_id, turns, _ in CASES:
            if invoke(binary, env, "call_delete", {"ids": [by_turns[turns]]}) != 1:
                fail(f"call_delete of {call_id} (listed as {by_turns[turns]})")
        left = invoke(binary, env, "call_list", {"filter": {}})["items"]
        if left:
            fail(f"calls left after deleting each: {json.dumps(left)[:600]}")
        if sql(db, "SELECT count(*) FROM call_turns;").strip() != "0":
            fail("turns left after their calls were deleted")
        print("ok  each deletes by the id the list gives, and its turns with it")

        if invoke(binary, env, "agent_get", {"id": repaired_agent})["id"] != repaired_agent:
            fail("agent_get of the repaired agent")
        invoke(binary, env, "agent_delete", {"id": repaired_agent})
        if [a["id"] for a in invoke(binary, env, "agent_list")] != [kept_agent]:
            fail("agent_delete of the repaired agent")
        print("ok  the agent whose id was a BLOB opens and deletes")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok (a damaged key is repaired at start with the rows that point to it)")


if __name__ == "__main__":
    main()
