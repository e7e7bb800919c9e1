#!/usr/bin/python3
"""What a start could not write for want of room is written once there is room, with no restart,
end to end on the real binary and a real gnome-keyring.

  disk_waiting_start_e2e.py <vortell binary> <vortell-db-open>
      (run by with_keyring.sh; needs root: the data folder is a small tmpfs)

The data folder is a 64 MiB tmpfs of its own, with the fake model of disk_full_e2e.py on 127.0.0.1,
which is an Ollama server with an embedding model too (as in knowledge_e2e.py). A first run
(interface in English) makes an agent and a document, indexed; the test then writes 30,000
finished calls whose agent's name is longer than this version keeps it (the last migration
rewrites every row, as in disk_room_e2e.py), makes the file one of schema 27 (as
disk_upkeep_e2e.py does) without a vault identity (as the versions before identities left it),
leaves one after-call run "running" with a tool step that succeeded and the document "pending"
(as a stop in their middle leaves them), removes the reserve and leaves 5 MiB free: less than the
upgrade needs. The start reads the file through its copy in memory:
- every write is refused naming the room the upgrade needs (rounded up to 0.1 MiB) and the room
  the disk has; the vault says its keys can't be read, for that reason, on every use
  (`provider_set_key`, `vault_status`);
- room comes back in steps below the upgrade's need: 1.5 MiB under it, then 0.1 MiB and a bit
  under it, less than the need to the byte: the room watch sees each (the log says the upgrade
  waits) and never tries the upgrade;
- room just above the need it named: the first look that sees it tries the upgrade (no line says
  it waits with that room), which is made;
- then, with no restart: the document is indexed (before any key is saved, which has the
  documents checked again), the folder's identity is made (by the room watch, or at the vault's
  first use should one come before it), a key saved (`provider_set_key`) is listed and reaches
  the keyring under that identity, the vault's status says nothing is wrong, the after-call run
  the stop cut short is marked interrupted, a setting saves and a new call starts.
"""
import hashlib
import json
import os
import re
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, fail, run_app, serving, small_data_disk  # noqa: E402
from disk_full_e2e import Talker  # noqa: E402
from disk_kill_e2e import new_agent  # noqa: E402
import disk_room_e2e  # noqa: E402
from disk_room_e2e import LONG_NAME, MiB, add_calls, count, writes_and_calls  # noqa: E402
from disk_upkeep_e2e import CURRENT, free_room, leave, logged, make_previous, version  # noqa: E402

CALLS = 30_000
ROOM = 5 * MiB  # [bytes] the room the start finds: less than the upgrade of the CALLS needs
KEY = "sk-after-the-upgrade-0123456789WAIT"
DOCUMENT = "# Consultații\n\nConsultația de cardiologie costă 250 de lei.\n"


class Model(Talker):
    """The fake model, an Ollama server with one embedding model too."""

    def do_GET(self):
        if self.path == "/api/version":
            return self.reply(200, json.dumps({"version": "0.5.7"}))
        if self.path == "/api/tags":
            return self.reply(200, json.dumps({"models": [
                {"name": "nomic-embed-text:latest", "details": {"family": "nomic-bert", "families": ["nomic-bert"]}}]}))
        self.reply(404, "{}")

    def do_POST(self):
        if self.path != "/api/embed":
            return super().do_POST()
        texts = json.loads(self.body())["input"]
        vectors = [[float(b) for b in hashlib.sha256(t.encode()).digest()[:16]] for t in texts]
        self.reply(200, json.dumps({"model": "nomic-embed-text", "embeddings": vectors}))
WAITS = "mai așteaptă"  # the room watch's line while the upgrade waits
TRIED = "baza se aduce la schema"


def rows(folder, sql):
    db = sqlite3.connect(f"file:{folder}/vortell.sqlite?mode=ro", uri=True, timeout=10)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def a_folder_of_before(folder):
    """The file as a version before this one left it: no vault identity yet, one after-call run a
    stop cut short after one of its tools had run, the document a stop cut short as it was
    indexed."""
    db = sqlite3.connect(f"{folder}/vortell.sqlite", timeout=10)
    now = int(time.time() * 1000)
    db.execute("DELETE FROM settings WHERE key = 'secrets.folder_id'")
    db.execute("UPDATE documents SET status = 'pending'")
    db.execute("INSERT INTO after_call_runs (call_id, run, status, created_at, started_at, updated_at) "
               "VALUES ('c0000000', 1, 'running', ?1, ?1, ?1)", (now,))
    db.execute("INSERT INTO after_call_steps (call_id, run, idx, tool, status, started_at) "
               "VALUES ('c0000000', 1, 0, 'crm_note', 'succeeded', ?1)", (now,))
    db.commit()
    db.close()


def give_room(folder, filler, room):
    """Room comes back until `room` [bytes] is free (to a page)."""
    os.truncate(filler, os.path.getsize(filler) - (room - free_room(folder)))


def keyring_vault(folder_id):
    """The folder's vault item as another client of the keyring reads it."""
    r = subprocess.run(["secret-tool", "lookup", "application", "ro.vortell.app", "folder", folder_id, "item", "vault"],
                       capture_output=True, text=True, timeout=30)
    return json.loads(r.stdout)["secrets"] if r.returncode == 0 and r.stdout else None


async def refused_write(b, log):
    """A setting refused while the file waits for its upgrade: the room the upgrade needs [bytes],
    as the owner is told it (rounded up to 0.1 MiB)."""
    try:
        await b.call("settings_update", {"patch": {"retention_days": 30}})
    except RuntimeError as e:
        m = re.search(r"it needs about ([0-9.]+) MiB, and the disk has", str(e))
        if not m or "'code': 'io'" not in str(e):
            fail(f"a write while the upgrade waits answered {e}", log)
        return int(float(m.group(1)) * MiB)
    fail("a setting saved while the file waits for its upgrade", log)


async def keys_refused(b, log):
    try:
        await b.call("provider_set_key", {"id": "openai", "key": KEY})
    except RuntimeError as e:
        if "'code': 'secrets'" not in str(e) or "This data folder's keys can't be read" not in str(e) \
                or "hasn't the room to bring the database up to this version" not in str(e):
            fail(f"a key saved while the identity can't be made answered {e}", log)
    else:
        fail("a key saved while the folder has no identity", log)
    why = (await b.call("vault_status", {}))["unreadable"] or ""
    if "This data folder's keys can't be read" not in why:
        fail(f"the vault's status while it has no identity: {why!r}", log)


async def not_tried_below(b, folder, filler, room, log):
    """Room `room` given back: the room watch sees it and says the upgrade waits, without trying it."""
    waits, tries = count(log, WAITS), count(log, TRIED)
    give_room(folder, filler, room)
    try:
        await b.until("the room watch's look", lambda: count(log, WAITS) > waits or count(log, TRIED) > tries)
    except TimeoutError:
        fail(f"no look of the room watch said the upgrade waits with {room / MiB:.2f} MiB free", log)
    if count(log, TRIED) > tries:
        fail(f"the upgrade was tried with {free_room(folder) / MiB:.3f} MiB free, less than it needs", log)


async def tried_at_its_need(b, folder, filler, room, log):
    """Room `room` given back, as much as the upgrade needs: the first look that sees it tries it."""
    waits, tries = count(log, WAITS), count(log, TRIED)
    give_room(folder, filler, room)
    try:
        await b.until("the upgrade tried", lambda: count(log, TRIED) > tries)
    except TimeoutError:
        fail(f"the upgrade not tried with {free_room(folder) / MiB:.3f} MiB free, the room it needs", log)
    if count(log, WAITS) > waits:
        fail(f"a look said the upgrade waits with {room / MiB:.2f} MiB free, the room it needs", log)
    try:
        await b.until("the upgrade made", lambda: logged(log, f"db: baza a fost adusă la schema v{CURRENT}"), seconds=120)
        await b.until("the disk read full no more", lambda: logged(log, "db: discul datelor are iar loc"))
    except TimeoutError as e:
        fail(f"not {e} after it was tried with the room it needs", log)


async def the_rest_without_a_restart(b, folder, agent_id, log):
    # Before any key is saved: a saved key has the documents checked again too.
    try:
        await b.until("the document indexed", lambda: rows(folder, "SELECT status FROM documents") == [("indexed",)])
    except TimeoutError:
        fail(f"the document a stop left unindexed: {rows(folder, 'SELECT status FROM documents')}", log)
    try:
        await b.until("the identity made by the room watch",
                      lambda: rows(folder, "SELECT value FROM settings WHERE key = 'secrets.folder_id'"))
    except TimeoutError:
        fail("the folder's identity not made once there was room", log)
    folder_id = json.loads(rows(folder, "SELECT value FROM settings WHERE key = 'secrets.folder_id'")[0][0])
    try:
        masked = await b.call("provider_set_key", {"id": "openai", "key": KEY})
    except RuntimeError as e:
        fail(f"a key saved once the folder has its identity: {e}", log)
    listed = [p for p in await b.call("provider_list", {}) if p["id"] == "openai"]
    if not listed or listed[0].get("masked_key") != "••••WAIT" or "WAIT" not in json.dumps(masked):
        fail(f"the key saved after the upgrade is listed as {listed}", log)
    if (keyring_vault(folder_id) or {}).get("provider:openai") != KEY:
        fail(f"the keyring's vault of the folder {folder_id}: {keyring_vault(folder_id)}", log)
    if (await b.call("vault_status", {}))["unreadable"] is not None:
        fail("the vault still says its keys can't be read", log)
    try:
        await b.until("the cut run marked interrupted",
                      lambda: rows(folder, "SELECT status FROM after_call_runs WHERE call_id = 'c0000000'")
                      == [("interrupted",)])
    except TimeoutError:
        fail(f"the after-call run a stop cut short: "
             f"{rows(folder, 'SELECT status FROM after_call_runs WHERE call_id = ' + repr('c0000000'))}", log)
    await writes_and_calls(b, agent_id, log)


def main():
    binary, db_open = sys.argv[1], sys.argv[2]
    with serving(Model) as (model,), small_data_disk("vortell-disk-waiting-e2e-", size="64m") as (root, data):
        folder = f"{data}/vortell"
        state = {}

        async def first(url, log):
            async with bridge(url) as b:
                await b.call("settings_update", {"patch": {"language": "en"}})
                state["agent"] = await new_agent(b, model.server_address[1])
                doc = await b.call("doc_create", {"name": "Tarife", "folder_id": None, "content": DOCUMENT})
                await b.until("the document indexed", lambda: [
                    p for p in b.named("knowledge:progress") if p["doc_id"] == doc["id"] and p["status"] == "indexed"])
        run_app(binary, "", first, root=root)
        disk_room_e2e.CALLS = CALLS
        add_calls(folder, LONG_NAME)
        make_previous(db_open, root, folder)
        a_folder_of_before(folder)
        # The room the start finds, the reserve's included (which goes to the upgrade first).
        os.remove(f"{folder}/disk-reserve")
        filler = leave(folder, ROOM)

        async def scenario(url, log):
            async with bridge(url) as b:
                if not logged(log, f"va fi adusă la v{CURRENT} când are loc"):
                    fail(f"the upgrade was made with {ROOM >> 20} MiB free: the test's database is too small for the "
                         "case", log)
                needs = await refused_write(b, log)
                if needs < ROOM + 2 * MiB:
                    fail(f"the upgrade needs {needs / MiB:.1f} MiB: too little for the case", log)
                await keys_refused(b, log)
                await not_tried_below(b, folder, filler, needs - 3 * MiB // 2, log)
                await not_tried_below(b, folder, filler, needs - MiB // 10 - (64 << 10), log)
                await keys_refused(b, log)
                await tried_at_its_need(b, folder, filler, needs + (64 << 10), log)
                await the_rest_without_a_restart(b, folder, state["agent"], log)
        run_app(binary, "", scenario, root=root)
        if version(folder) != CURRENT:
            fail(f"the file after the upgrade: schema {version(folder)}")
    print("ok  a start without room for its upgrade and its vault's identity writes both once there is room")


if __name__ == "__main__":
    main()
