#!/usr/bin/python3
"""Statements that look inside stored values or sum and group them, through the real program.

  damaged_aggregates_e2e.py <vortell binary>

An agent from `vortell invoke`; then, with the sqlite3 shell (checks off, as another program
leaves them), calls of that agent: one with a tool turn whose meta is not JSON, one whose latency
is not JSON and whose duration is text, one whose caller key is a BLOB, one whose id is a BLOB.
Each command answers: agent_stats, call_groups, call_delete_preview, call_delete_where by filter
(the damaged ones among those deleted), call_delete by ids of an undamaged call.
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


def main():
    binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vortell-damaged-aggregates-")
    try:
        env = invoke_env(root)
        agent = invoke(binary, env, "agent_create_from_template", {"template": "receptionist"})["id"]
        db = f"{root}/data/vortell/vortell.sqlite"
        now = int(time.time() * 1000)
        rows = []
        for i, call_id in enumerate(["GOOD0001", "TOOLMETA", "LATENCY1", "BLOBKEY1", "BLOBID01"]):
            at = now - 60_000 * (i + 1)
            rows.append(f"INSERT INTO calls (id, agent_id, agent_name, source, from_number, status, started_at, ended_at, "
                        f"duration_ms, extracted, caller_key) VALUES ('{call_id}', '{agent}', 'Ana', 'sip', '+40700000001', "
                        f"'resolved', {at}, {at + 1000}, 1000, '[]', '40700000001');")
            rows.append(f"INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES "
                        f"('{call_id}', 0, 'tool', 'x', 0, '{{\"tool_name\":\"t\",\"tool_ok\":true}}');")
        sql(db, "PRAGMA ignore_check_constraints = ON;\nDROP TRIGGER IF EXISTS calls_caller_key_insert;\n"
                "DROP TRIGGER IF EXISTS calls_caller_key_update;\n" + "\n".join(rows) + "\n"
                "UPDATE call_turns SET meta = '{not json' WHERE call_id = 'TOOLMETA';\n"
                "UPDATE calls SET latency = 'fast', duration_ms = '12 s' WHERE id = 'LATENCY1';\n"
                "UPDATE calls SET caller_key = X'3430' WHERE id = 'BLOBKEY1';\n"
                "UPDATE call_turns SET call_id = X'4242' WHERE call_id = 'BLOBID01';\n"
                "UPDATE calls SET id = X'4242' WHERE id = 'BLOBID01';\n")

        stats = invoke(binary, env, "agent_stats", {"agent_id": agent, "period": "days7"})
        if stats["totals"]["total"] != 5:
            fail(f"agent_stats: {json.dumps(stats)[:600]}")
        groups = invoke(binary, env, "call_groups", {"filter": {}, "sort": "recent"})
        if groups["calls"] != 5:
            fail(f"call_groups: {json.dumps(groups)[:600]}")
        print("ok  agent_stats and call_groups answer over every call")

        preview = invoke(binary, env, "call_delete_preview", {"selection": {"kind": "filter", "filter": {}}})
        if preview.get("calls") != 5:
            fail(f"call_delete_preview: {json.dumps(preview)[:600]}")
        if invoke(binary, env, "call_delete", {"ids": ["GOOD0001"]}) != 1:
            fail("call_delete of an undamaged call")
        deleted = invoke(binary, env, "call_delete_where", {"selection": {"kind": "filter", "filter": {}}})
        left = invoke(binary, env, "call_list", {"filter": {}})
        if left["items"]:
            fail(f"call_delete_where left {json.dumps(left)[:600]} (answered {deleted})")
        print("ok  call_delete_preview, call_delete and call_delete_where take the damaged calls")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok (what a statement reads inside a damaged value counts as absent)")


if __name__ == "__main__":
    main()
