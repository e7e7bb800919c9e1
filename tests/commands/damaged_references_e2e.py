#!/usr/bin/python3
"""References damaged alone, and keys of the other tables, through the real program.

  damaged_references_e2e.py <vortell binary>

With the sqlite3 shell (checks off, as another program leaves them): a call whose three turns and
after-call run hold its id as a BLOB while its own id is intact; a call whose caller key is a BLOB;
numbers, SIP accounts and a document whose ids are damaged (a BLOB of their own bytes, text that
is not UTF-8); a setting whose key is a BLOB beside the same key as text. After a start:
  - the call opens with its three turns and `PRAGMA foreign_key_check` is clean; deleting it
    takes its transcript and run (the check clean again);
  - the call whose caller key is a BLOB answers its caller's history, as a caller of its own;
  - every number, SIP account and document is listed by an id that opens or removes it;
  - a backup is exported though a setting's key is a BLOB that cannot be set back.
Then turns whose call_id names no call (a BLOB, a text) are left as they are: two starts keep
them, and each start names them in one log line.
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import fail, invoke, invoke_env, sqlite_shell as sql  # noqa: E402

DANGLING_LOG = "rânduri din call_turns trimit prin call_id la rânduri care nu există în calls"


def valid_id(value):
    return isinstance(value, str) and value != "" and "\ufffd" not in value


def calls_rows(agent):
    now = int(time.time() * 1000)
    rows = []
    for i, call_id in enumerate(["REFALONE", "KEYBLOB1", "KEYBLOB2", "GOOD0001"]):
        at = now - 60_000 * (i + 1)
        rows.append(f"INSERT INTO calls (id, agent_id, agent_name, source, from_number, status, started_at, ended_at, "
                    f"duration_ms, extracted, caller_key) VALUES ('{call_id}', '{agent}', 'Ana', 'sip', '+40700000001', "
                    f"'resolved', {at}, {at + 1000}, 1000, '[]', '40700000001');")
    for idx in range(3):
        rows.append(f"INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES "
                    f"(CAST('REFALONE' AS BLOB), {idx}, 'caller', 'rândul {idx}', {idx * 10});")
    rows.append("INSERT INTO after_call_runs (call_id, run, status, created_at, updated_at) "
                "VALUES (CAST('REFALONE' AS BLOB), 1, 'done', 0, 0);")
    rows.append("UPDATE calls SET caller_key = CAST(caller_key AS BLOB) WHERE id IN ('KEYBLOB1', 'KEYBLOB2');")
    # A setting's key as a BLOB beside the same key as text: it cannot be set back, so it stays.
    rows.append("INSERT INTO settings (key, value) VALUES ('x.custom', '1'), (CAST('x.custom' AS BLOB), '2');")
    return rows


# (table, its rows with the damaged id, the command that lists it)
OTHERS = [
    ("numbers", "INSERT INTO numbers (id, provider, sid, e164, created_at, updated_at) VALUES "
                "(CAST('NUMBER01' AS BLOB), 'sip', 'sid-1', '+40211111111', 0, 0), "
                "(CAST(X'4E55FF' AS TEXT), 'sip', 'sid-2', '+40212222222', 0, 0);", "number_list"),
    ("sip_accounts", "INSERT INTO sip_accounts (id, kind, label, enabled, config, created_at, updated_at) VALUES "
                     "(CAST('SIPACC01' AS BLOB), 'generic', 'Birou', 0, '{}', 0, 0), "
                     "(CAST(X'5355FF' AS TEXT), 'generic', 'Acasă', 0, '{}', 0, 0);", "sip_account_list"),
    ("documents", "INSERT INTO documents (id, name, kind, source, status, created_at, updated_at) VALUES "
                  "(CAST('DOCUMENT' AS BLOB), 'Prețuri', 'txt', 'preturi.txt', 'empty', 0, 0);", "doc_list"),
]


def fk_check(db):
    return sql(db, "PRAGMA foreign_key_check;").strip()


def main():
    binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vortell-damaged-references-")
    try:
        env = invoke_env(root)
        agent = invoke(binary, env, "agent_create_from_template", {"template": "receptionist"})["id"]
        db = f"{root}/data/vortell/vortell.sqlite"
        sql(db, "DROP TRIGGER IF EXISTS calls_caller_key_insert;\nDROP TRIGGER IF EXISTS calls_caller_key_update;\n"
                + "\n".join(calls_rows(agent)) + "\n" + "\n".join(rows for _, rows, _ in OTHERS) + "\n")
        if not fk_check(db):
            fail("the shell's damage left no reference that the check of foreign keys lists")

        detail = invoke(binary, env, "call_get", {"id": "REFALONE"})
        if len(detail["turns"]) != 3:
            fail(f"call_get of REFALONE gave {len(detail['turns'])} of its 3 turns")
        if fk_check(db):
            fail(f"after the start the check of foreign keys lists {fk_check(db)!r}")
        print("ok  a call whose turns alone held its id as a BLOB opens with its three turns; the references are clean")

        history = invoke(binary, env, "call_caller_history", {"call_id": "KEYBLOB1", "filter": None, "page": 1,
                                                               "page_size": 50})
        if history["grouped"] or [c["id"] for c in history["calls"]["items"]] != ["KEYBLOB1"]:
            fail(f"call_caller_history of a BLOB caller key: {history}")
        groups = invoke(binary, env, "call_groups", {"filter": {}, "sort": "recent"})
        if groups["calls"] != 4 or groups["total"] != 3:
            fail(f"call_groups: {groups['calls']} calls in {groups['total']} groups")
        print("ok  a call whose caller key is a BLOB answers its history as a caller of its own")

        if invoke(binary, env, "call_delete", {"ids": ["REFALONE"]}) != 1:
            fail("call_delete of REFALONE")
        left = sql(db, "SELECT count(*) FROM call_turns WHERE CAST(call_id AS BLOB) = CAST('REFALONE' AS BLOB);\n"
                       "SELECT count(*) FROM after_call_runs WHERE CAST(call_id AS BLOB) = CAST('REFALONE' AS BLOB);")
        if left.split() != ["0", "0"] or fk_check(db):
            fail(f"after the deletion: turns and runs left {left.split()}, check {fk_check(db)!r}")
        print("ok  deleting it takes its transcript and run; the references are clean")

        for table, _, command in OTHERS:
            listed = invoke(binary, env, command)
            ids = [row["id"] for row in listed]
            want = 2 if table != "documents" else 1
            if len(ids) != want or not all(valid_id(i) for i in ids):
                fail(f"{command} lists {ids}")
            if table == "numbers":
                for i in ids:
                    invoke(binary, env, "number_remove", {"id": i})
            elif table == "sip_accounts":
                for i in ids:
                    invoke(binary, env, "sip_account_delete", {"id": i})
            if table != "documents" and invoke(binary, env, command):
                fail(f"{table} left after removing each by the id {command} gave")
        if sql(db, "SELECT id FROM documents;").strip() != "DOCUMENT":
            fail("the document's id was not set back to the text of its bytes")
        print("ok  numbers, SIP accounts and a document with damaged ids are listed by ids that remove them")

        exported = invoke(binary, env, "transfer_export", {"path": f"{root}/copy.vortell", "options": {
            "with_secrets": False, "password": None, "with_calls": True, "with_recordings": False}})
        if not os.path.exists(exported["path"]):
            fail(f"transfer_export beside a setting whose key is a BLOB: {exported}")
        print("ok  a backup is exported beside a setting whose key is a BLOB")

        sql(db, "INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (X'5A5A5A5A', 0, 'caller', 'x', 0), "
                "('NOCALL01', 0, 'caller', 'y', 0);")
        log_path = f"{root}/state/vortell/logs/vortell.log"
        for start in (1, 2):
            invoke(binary, env, "call_list", {"filter": {}})
            with open(log_path, encoding="utf-8", errors="replace") as f:
                said = f.read().count(DANGLING_LOG)
            if said != start:
                fail(f"after start {start} the log names the turns of no call {said} times")
            kept = sql(db, "SELECT typeof(call_id) || ':' || hex(call_id) FROM call_turns ORDER BY text;").split()
            if kept != ["blob:5A5A5A5A", "text:4E4F43414C4C3031"]:
                fail(f"the turns of no call after start {start}: {kept}")
        print("ok  turns that name no call are kept as they are and named once in the log at each start")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok (a damaged reference or key costs nothing)")


if __name__ == "__main__":
    main()
