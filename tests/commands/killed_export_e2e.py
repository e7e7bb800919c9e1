#!/usr/bin/python3
"""A backup export killed while its part is in the user's folder, through the real application.

  killed_export_e2e.py <vortell binary>        (run by with_keyring.sh)

The first run exports a backup into a folder of the user's and is killed by the test hook
(VORTELL_TEST_IMPORT_CRASH_AFTER=export_part) once the part beside the target exists, where a kill
-9 or a power cut would leave it. The next start removes that part and nothing else of the folder:
the user's own files stay, one of them named like a part, and so do a link named like one and the
file it leads to. Then, in that run, a backup saved over a link: a link to /dev/null is refused and
left as it was; a link to a file of the user's writes that file and stays a link.

Then the same kill of `vortell invoke`, the application stopped: a backup export whose part the
next `vortell invoke` removes, and a call list export (CSV) whose part the next start of the
application removes; the user's files stay each time.
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, fail, invoke, invoke_env, run_app  # noqa: E402

NO_SECRETS = {"with_secrets": False, "password": None, "with_calls": False, "with_recordings": False}
# The user's own files in the export folder: name -> bytes. The second is named like a part.
USERS = {"notes.txt": b"the user's notes", ".vortell-zzzzzzzz.tmp": b"the user's, named like a part",
         "backup.vortell.part": b"the user's own part"}


def parts(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(".vortell-") and n.endswith(".tmp"))


async def killed_export(url, log, folder, before):
    async with bridge(url) as b:
        await b.ws.send(json.dumps({"id": 999, "cmd": "transfer_export", "args": {
            "path": f"{folder}/backup", "options": NO_SECRETS}}))
        try:
            await asyncio.wait_for(b.ws.wait_closed(), 120)
        except asyncio.TimeoutError:
            fail("the export was not stopped by the crash hook", log)
        if 999 in b.answers:
            fail(f"the killed export answered: {b.answers[999]}", log)
    left = [n for n in parts(folder) if n not in before]
    if len(left) != 1:
        fail(f"the killed export left {left} in the folder, not one part", log)
    print(f"ok  {'a backup export killed while its part was there':55} left {left[0]}")
    return left[0]


async def restarted(url, log, folder, work, killed):
    async with bridge(url) as b:
        if os.path.exists(f"{folder}/{killed}"):
            fail(f"the killed export's part {killed} is still there after the next start", log)
        for name, data in USERS.items():
            with open(f"{folder}/{name}", "rb") as f:
                if f.read() != data:
                    fail(f"the user's {name} changed at the start", log)
        if os.readlink(f"{folder}/.vortell-linklink.tmp") != f"{work}/kept.txt" or \
                open(f"{work}/kept.txt", "rb").read() != b"kept":
            fail("the link named like a part, or the file it leads to, changed at the start", log)
        print(f"ok  {'the next start removed that part, and no file of the user':55}")

        # A backup over a link to /dev/null: refused before anything is written, the link kept.
        os.symlink("/dev/null", f"{folder}/null.vortell")
        b.next_id += 1
        me = b.next_id
        await b.ws.send(json.dumps({"id": me, "cmd": "transfer_export", "args": {
            "path": f"{folder}/null.vortell", "options": NO_SECRETS}}))
        m = await b.until("the refusal", lambda: b.answers.pop(me, None), seconds=120)
        if m.get("ok") or m["error"]["code"] != "invalid_input" or os.readlink(f"{folder}/null.vortell") != "/dev/null":
            fail(f"a backup over a link to /dev/null: {m}", log)
        print(f"ok  {'a backup over a link to /dev/null refused, the link kept':55}")

        # Over a link to a file of the user's: that file is the backup, the link stays a link.
        with open(f"{work}/mine.vortell", "wb") as f:
            f.write(b"an older backup of the user's")
        os.symlink(f"{work}/mine.vortell", f"{folder}/mine.vortell")
        await b.call("transfer_export", {"path": f"{folder}/mine.vortell", "options": NO_SECRETS})
        if os.readlink(f"{folder}/mine.vortell") != f"{work}/mine.vortell":
            fail("a backup over a link to the user's file replaced the link", log)
        with open(f"{work}/mine.vortell", "rb") as f:
            written = f.read()
        if written == b"an older backup of the user's" or len(written) < 64:
            fail("a backup over a link to the user's file left that file as it was", log)
        if [n for n in parts(folder) + parts(work) if n not in USERS and n != ".vortell-linklink.tmp"]:
            fail(f"parts left after the exports: {parts(folder)} {parts(work)}", log)
        print(f"ok  {'a backup over a link to a file of the user writes that file':55}")


def users_files_kept(folder, work, when):
    for name, data in USERS.items():
        with open(f"{folder}/{name}", "rb") as f:
            if f.read() != data:
                fail(f"the user's {name} changed {when}")
    if os.readlink(f"{folder}/.vortell-linklink.tmp") != f"{work}/kept.txt":
        fail(f"the link named like a part changed {when}")


def killed_invoke(binary, root, folder, command, args):
    """`vortell invoke <command>` killed by the test hook while its part is in `folder`: the part."""
    before = parts(folder)
    env = dict(invoke_env(root), VORTELL_TEST_BRIDGE="1", VORTELL_TEST_IMPORT_CRASH_AFTER="export_part")
    done = subprocess.run([binary, "invoke", command, json.dumps(args)], env=env, capture_output=True, timeout=120)
    if done.returncode != -9:
        fail(f"invoke {command} was not killed at its part ({done.returncode}): {done.stdout[-300:]!r}")
    left = [n for n in parts(folder) if n not in before]
    if len(left) != 1:
        fail(f"the killed invoke {command} left {left} in the folder, not one part")
    return left[0]


def invoke_exports_killed(binary, root, folder, work):
    env = invoke_env(root)
    backup = killed_invoke(binary, root, folder, "transfer_export",
                           {"path": f"{folder}/from-invoke", "options": NO_SECRETS})
    invoke(binary, env, "settings_get")
    if os.path.exists(f"{folder}/{backup}"):
        fail(f"the killed invoke's part {backup} is still there after the next invoke")
    users_files_kept(folder, work, "at the next invoke")
    print(f"ok  {'an invoke backup killed at its part, removed by the next invoke':55}")

    csv = killed_invoke(binary, root, folder, "call_export_csv",
                        {"filter": {}, "path": f"{folder}/calls.csv", "tz_offset_min": 0})

    async def started(url, log):
        async with bridge(url):
            if os.path.exists(f"{folder}/{csv}"):
                fail(f"the killed invoke's part {csv} is still there after the next start", log)
    run_app(binary, "", started, root=root)
    users_files_kept(folder, work, "at the start after a killed invoke")
    if os.path.exists(f"{folder}/calls.csv") or os.path.exists(f"{folder}/from-invoke"):
        fail("a killed export left its target")
    print(f"ok  {'an invoke CSV export killed at its part, removed by the start':55}")


async def keep(into, coro):
    into.append(await coro)


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vortell-killed-export-") as work:
        root = os.path.join(work, "app")
        folder = os.path.join(work, "out")
        os.makedirs(root)
        os.makedirs(folder)
        for name, data in USERS.items():
            with open(f"{folder}/{name}", "wb") as f:
                f.write(data)
        with open(f"{work}/kept.txt", "wb") as f:
            f.write(b"kept")
        os.symlink(f"{work}/kept.txt", f"{folder}/.vortell-linklink.tmp")
        before = parts(folder)
        killed = []
        run_app(binary, "", lambda url, log: keep(killed, killed_export(url, log, folder, before)),
                root=root, env={"VORTELL_TEST_IMPORT_CRASH_AFTER": "export_part"})
        run_app(binary, "", lambda url, log: restarted(url, log, folder, work, killed[0]), root=root)
        invoke_exports_killed(binary, root, folder, work)
    print("killed_export_e2e: ok")


if __name__ == "__main__":
    main()
