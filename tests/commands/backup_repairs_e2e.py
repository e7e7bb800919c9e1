#!/usr/bin/python3
"""A backup of a database another program damaged is one this version imports, through the real
program: its command line (`vortell invoke`) and its test transport.

  backup_repairs_e2e.py <vortell binary>

The source's database gets, from the sqlite3 shell (foreign keys off, its default): a call whose
agent is deleted, two calls whose start does not read (a text, 1e300), a transcript line of the
role "robot", a line whose order is a text, and settings that do not read (`mask_numbers` 5,
`server_port` 99999999999999999999).
Then:
  - the CSV of its calls masks the numbers (a privacy setting that does not read is on);
  - its export carries what it repaired: the call without the reference but with its agent's
    name, the starts as no time (never 0, never 1e300), the line as nobody's words, the line of a
    damaged order after the call's others, the settings as read;
  - the file, edited to hold a call of an agent it lacks, a line of a call it lacks, an agent twice
    and a port that does not read, and past a dozen damaged calls a call twice, a number without
    an id among three, three privacy settings that do not read, a call in progress and a line
    whose order is a text, is previewed with each kind of repair named (the dozen past the first
    five counted as such) and merge-imported whole: the call in progress ended as a call of an
    earlier run is at start, the line kept;
  - the next start's retention (one day) deletes an old call but neither call whose start does not
    read, and says so once.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from backup_file import read_plain, write_plain  # noqa: E402
from e2e_support import bridge, fail, invoke, invoke_env, run_app, sqlite_shell  # noqa: E402

NUMBER = "+40700000001"
UNREAD_LOG = "nu se șterg ca vechi"
DAMAGED = [f"DAMAGE{i:02}" for i in range(12)]
IMPORTED = sorted(["GHOSTAGT", "KEPT0001", "LIVECALL", "ORPHAN01", "REALSTRT", "TEXTSTRT"] + DAMAGED)








def connect(db_path):
    """Python's module on the file: the calls' triggers call the application's own function, which
    a tool lacks, so a stand-in."""
    db = sqlite3.connect(db_path)
    db.create_function("caller_key", 4, lambda frm, to, source, home: "k:" + (frm or ""))
    return db


def seed(db_path, agent, gone_agent):
    now = int(time.time() * 1000)
    calls = [("KEPT0001", agent, now - 60_000), ("ORPHAN01", gone_agent, now - 120_000),
             ("TEXTSTRT", agent, now - 180_000), ("REALSTRT", agent, now - 240_000)]
    db = connect(db_path)
    with db:
        for call_id, agent_id, at in calls:
            db.execute("INSERT INTO calls (id, agent_id, agent_name, source, from_number, status, started_at, ended_at, "
                       "duration_ms, extracted) VALUES (?, ?, 'Ana', 'sip', ?, 'resolved', ?, ?, 1000, '[]')",
                       (call_id, agent_id, NUMBER, at, at + 1000))
            db.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (?, 0, 'caller', 'Bună ziua', 0)",
                       (call_id,))
        db.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES ('KEPT0001', 1, 'agent', "
                   "'Bună ziua, sunt Ana.', 10)")
        db.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES ('KEPT0001', 2, 'agent', "
                   "'La revedere.', 20)")
    db.close()


def damage(db_path, gone_agent):
    sqlite_shell(db_path, f"""
        PRAGMA ignore_check_constraints = ON;
        DELETE FROM agents WHERE id = '{gone_agent}';
        UPDATE calls SET started_at = 'soon' WHERE id = 'TEXTSTRT';
        UPDATE calls SET started_at = 1e300 WHERE id = 'REALSTRT';
        UPDATE call_turns SET role = 'robot' WHERE call_id = 'KEPT0001' AND idx = 1;
        UPDATE call_turns SET idx = 'doi' WHERE call_id = 'KEPT0001' AND idx = 2;
        UPDATE settings SET value = '5' WHERE key = 'mask_numbers';
        UPDATE settings SET value = '99999999999999999999' WHERE key = 'server_port';
    """)


def check_source(binary, env, work):
    """The CSV and the export of the damaged database; the exported bundle."""
    path = f"{work}/calls.csv"
    if invoke(binary, env, "call_export_csv", {"filter": {}, "path": path, "tz_offset_min": 0}) != 4:
        fail("call_export_csv did not write four calls")
    text = open(path, encoding="utf-8-sig").read()
    if "700000001" in text.replace(" ", "") or "+40 700 *** 001" not in text:
        fail(f"a mask_numbers that does not read left the numbers whole: {text[:400]!r}")
    print("ok  a damaged mask_numbers reads as on: the CSV masks the numbers")

    exported = invoke(binary, env, "transfer_export", {"path": f"{work}/source.vortell", "options": {
        "with_secrets": False, "password": None, "with_calls": True, "with_recordings": False}})
    _, data, _ = read_plain(exported["path"])
    calls = {c["id"]: c for c in data["tables"]["calls"]}
    if calls["ORPHAN01"]["agent_id"] is not None or calls["ORPHAN01"]["agent_name"] != "Ana":
        fail(f"the call of a deleted agent went out as {calls['ORPHAN01']}")
    for call_id in ("TEXTSTRT", "REALSTRT"):
        if calls[call_id]["started_at"] != "":
            fail(f"the start of {call_id} that does not read went out as {calls[call_id]['started_at']!r}")
    roles = {(t["call_id"], t["idx"]): t["role"] for t in data["tables"]["call_turns"]}
    if roles[("KEPT0001", 1)] != "tool" or roles[("KEPT0001", 0)] != "caller":
        fail(f"the transcript's roles went out as {roles}")
    kept = {t["idx"]: t["text"] for t in data["tables"]["call_turns"] if t["call_id"] == "KEPT0001"}
    if kept.get(2) != "La revedere." or len(kept) != 3:
        fail(f"the line whose order is a text went out as {kept}")
    settings = data["settings"]
    if settings.get("mask_numbers") != "true" or settings.get("server_port") != "8787":
        fail(f"the damaged settings went out as {settings.get('mask_numbers')!r}, {settings.get('server_port')!r}")
    print("ok  the export writes what it repaired: no dangling agent, no start read as a time, no robot, "
          "every line of a transcript, the settings as read")
    return data


def edit(data, path):
    """The exported file as a hostile tool would leave it."""
    tables = data["tables"]
    call = dict(next(c for c in tables["calls"] if c["id"] == "KEPT0001"))
    call["id"], call["agent_id"] = "GHOSTAGT", "no-such-agent"
    tables["calls"].append(call)
    line = dict(tables["call_turns"][0])
    line["call_id"] = "NOSUCHCL"
    tables["call_turns"].append(line)
    twice = dict(tables["agents"][0])
    twice["description"] = "the second copy"
    tables["agents"].append(twice)
    data["settings"]["server_port"] = "99999999999999999999"
    # Past the ten named of old: a dozen calls with a value that does not read, then one of each
    # other kind, which the preview must still name.
    kept = next(c for c in tables["calls"] if c["id"] == "KEPT0001")
    for call_id in DAMAGED:
        tables["calls"].append(dict(kept, id=call_id, duration_ms="long"))
    tables["calls"].append(dict(next(c for c in tables["calls"] if c["id"] == "TEXTSTRT")))
    tables["calls"].append(dict(kept, id="LIVECALL", status="live", ended_at=None, duration_ms=None, end_reason=None))
    tables["call_turns"].append(dict(tables["call_turns"][0], call_id="KEPT0001", idx="trei", text="A treia oară."))
    number = {"provider": "sip", "label": "", "schedule": "{}", "status": "unassigned", "created_at": 1,
              "updated_at": 1, "route": "stream", "forward_rules": "{}"}
    tables["numbers"] = [dict(number, id="NUMBER01", sid="sid-1", e164="+40211111111"),
                         dict(number, id="NUMBER02", sid="sid-2", e164="+40212222222"),
                         dict(number, sid="sid-3", e164="+40213333333")]
    data["settings"].update({"mask_numbers": "5", "record_calls": "7", "retention_days": '"x"'})
    write_plain(path, data["schema"], data)


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="vortell-backup-repairs-")
    try:
        source = f"{work}/source"
        env = invoke_env(source)
        invoke(binary, env, "settings_update", {"patch": {"language": "en", "mask_numbers": False}})
        agent = invoke(binary, env, "agent_create_from_template", {"template": "receptionist"})
        gone = invoke(binary, env, "agent_create_from_template", {"template": "receptionist"})["id"]
        db_path = f"{source}/data/vortell/vortell.sqlite"
        seed(db_path, agent["id"], gone)
        damage(db_path, gone)
        data = check_source(binary, env, work)
        edited = f"{work}/edited.vortell"
        edit(data, edited)

        target = f"{work}/target"
        os.makedirs(target)

        async def import_it(url, log):
            async with bridge(url) as b:
                await b.call("settings_update", {"patch": {"language": "en"}})
                preview = await b.call("transfer_inspect", {"path": edited, "password": None})
                checks = preview["checks"]
                wanted = [
                    "The call “GHOSTAGT” refers to a row the file lacks (agent_id); it's imported without that link.",
                    "The transcript of the call “NOSUCHCL” belongs to a row the file lacks (call_id) and isn't imported.",
                    f"The agent “{agent['name']}” appears 2 times in the file; the last one is imported.",
                    "The setting “server_port” couldn't be read; it's imported as 8787.",
                    "The call “TEXTSTRT” appears 2 times in the file; the last one is imported.",
                    "The number at position 3 in the file has no identifier and isn't imported.",
                    "The setting “mask_numbers” couldn't be read; it's imported as true.",
                    "The setting “record_calls” couldn't be read; it's imported as false.",
                    "The setting “retention_days” couldn't be read; it's imported as 0.",
                    "The call “LIVECALL” was in progress when the backup was made; it's imported ended.",
                    "The transcript of the call “KEPT0001”: the rows whose position couldn't be read are imported "
                    "with a new one, after the others.",
                    "The call “DAMAGE04”: the values that couldn't be read (duration_ms) are imported empty.",
                    "7 more rows are imported repaired the same way.",
                ]
                for w in wanted:
                    if w not in checks:
                        fail(f"the preview does not say {w!r}: {json.dumps(checks, ensure_ascii=False)}", log)
                if sum("more rows" in c for c in checks) != 1 or any("DAMAGE05" in c for c in checks):
                    fail(f"the preview folds other rows: {json.dumps(checks, ensure_ascii=False)}", log)
                print("ok  the preview names each kind of repair: the dangling reference, the orphan line, the doubled "
                      "agent and call, the number left out, the settings reset, the call in progress, the line of no "
                      "order, and counts the damaged calls past five")
                await b.call("transfer_import", {"token": preview["token"], "options": {"mode": "merge", "take_calls": False}})
                listed = await b.call("call_list", {"filter": {}})
                ids = sorted(c["id"] for c in listed["items"])
                if ids != IMPORTED:
                    fail(f"after the merge import: {ids}", log)
                ghost = (await b.call("call_get", {"id": "GHOSTAGT"}))["call"]
                if ghost.get("agent_id") is not None or ghost["agent_name"] != "Ana":
                    fail(f"the imported call of a missing agent: {ghost}", log)
                agents = await b.call("agent_list", {})
                if [a["description"] for a in agents] != ["the second copy"]:
                    fail(f"the doubled agent: {[a['description'] for a in agents]}", log)
                lines = (await b.call("call_get", {"id": "KEPT0001"}))["turns"]
                if sorted(t["text"] for t in lines) != sorted(["Bună ziua", "Bună ziua, sunt Ana.", "La revedere.",
                                                                 "A treia oară."]):
                    fail(f"the imported transcript: {[t['text'] for t in lines]}", log)
                numbers = await b.call("number_list", {})
                if sorted(n["id"] for n in numbers) != ["NUMBER01", "NUMBER02"]:
                    fail(f"the imported numbers: {numbers}", log)
                live = (await b.call("call_get", {"id": "LIVECALL"}))["call"]
                if (live["status"] != "error" or live.get("error") != "The app was closed during the call."
                        or (live.get("end_reason") or {}).get("kind") != "app_stopped" or live.get("ended_at") is None):
                    fail(f"the call imported in progress: {live}", log)
                if "LIVECALL" in json.dumps(await b.call("active_calls", {})):
                    fail("the call imported in progress is listed among the active calls", log)
                print("ok  the merge import takes the file whole, the call without the link, the last copy of the agent, "
                      "every line of the transcript, the numbers with ids, the call in progress ended")
                await b.call("settings_update", {"patch": {"retention_days": 1}})

        run_app(binary, "vortell-backup-repairs-", import_it, root=target)
        # An old call for the next start's retention pass to delete: it shows that the pass ran.
        db = connect(f"{target}/data/vortell/vortell.sqlite")
        old_at = int(time.time() * 1000) - 40 * 86_400_000
        with db:
            db.execute("INSERT INTO calls (id, agent_name, source, from_number, status, started_at, ended_at, extracted) "
                       "VALUES ('OLDCALL1', 'Ana', 'sip', ?, 'resolved', ?, ?, '[]')", (NUMBER, old_at, old_at + 1000))
        db.close()

        ran = {}
        # The log file is the first start's too: the second start's lines are those after it.
        log_path = f"{target}/state/vortell/logs/vortell.log"
        first_start = os.path.getsize(log_path) if os.path.exists(log_path) else 0

        def this_start():
            with open(log_path, encoding="utf-8") as f:
                f.seek(first_start)
                return f.read()

        async def after_start(url, log):
            async with bridge(url) as b:
                listed = await b.poll("call_list", {"filter": {}},
                                      lambda r: "OLDCALL1" not in [c["id"] for c in r["items"]])
                ids = sorted(c["id"] for c in listed["items"])
                if ids != IMPORTED:
                    fail(f"after the retention pass: {ids}", log)
                await b.until("the retention's line", lambda: UNREAD_LOG in this_start())
                said = this_start().count(UNREAD_LOG)
                if said != 1:
                    fail(f"the retention said {said} times that starts do not read", log)
                ran["ok"] = True

        run_app(binary, "vortell-backup-repairs-", after_start, root=target)
        if not ran:
            fail("the second start did not run")
        print("ok  retention deletes the old call, keeps both calls whose start does not read, and says so once")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok (a backup this version exports imports)")


if __name__ == "__main__":
    main()
