#!/usr/bin/python3
"""The application's own files in its data folder under a second name, end to end on the real
binary through `vortell invoke`.

  own_files_e2e.py <vortell binary>        (needs root: the data folder is a small tmpfs)

The data folder is a 32 MiB tmpfs of its own (as in disk_full_e2e.py), so that a file of the
user's can share a name with the application's files. A first `vortell invoke agent_list` makes the
folder. Then each file the application rewrites in place (the disk's reserve, the unsaved-ends
file, the data folder's lock) is replaced by a hard link to a file of the user's (as a file linked
in, or a backup made of links, leaves it), and the command is run again: it answers, every file
of the user's keeps its bytes (and its one name), and the application's names hold files of their
own again: a whole reserve, an unsaved-ends file of its size, a lock naming the command's run.
Then each of the first two is a symbolic link to a file of the user's: the command answers, the
links and the files they lead to are left as they were.

The same for the files the application appends to or writes whole outside the data folder: the
log file, a hard link to a file of the user's, gets a file of its own with the lines it held (the
command's run), and the start itself (the real application in its test mode) makes the autostart
entry that the settings ask for while a file of the user's is linked in beside it at the name an
entry was once written to first: the entry is made, the user's file keeps its bytes.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import asyncio  # noqa: E402

from e2e_support import fail, invoke, invoke_env, run_app, small_data_disk  # noqa: E402

RESERVE = 8 << 20  # [bytes]
UNSAVED_ENDS = 256 << 10  # [bytes]
OWN = ["disk-reserve", "unsaved-ends.json", "vortell.lock"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    binary = sys.argv[1]
    with small_data_disk("vortell-own-files-e2e-") as (root, data):
        folder = f"{data}/vortell"
        env = invoke_env(root)
        invoke(binary, env, "agent_list")
        mine = f"{data}/mine"
        os.makedirs(mine)
        words = {}
        for name in OWN:
            words[name] = f"The user's own file, linked in as {name}.\n".encode() * 100
            with open(f"{mine}/{name}", "wb") as f:
                f.write(words[name])
            os.remove(f"{folder}/{name}")
            os.link(f"{mine}/{name}", f"{folder}/{name}")

        invoke(binary, env, "agent_list")
        for name in OWN:
            if read(f"{mine}/{name}") != words[name]:
                fail(f"the user's file linked as {name} was written through that name")
            if os.stat(f"{mine}/{name}").st_nlink != 1 or os.stat(f"{folder}/{name}").st_nlink != 1:
                fail(f"{name} is still a second name of the user's file")
        reserve = os.stat(f"{folder}/disk-reserve")
        if reserve.st_size != RESERVE or reserve.st_blocks * 512 < RESERVE:
            fail(f"the reserve made in place of the link: {reserve.st_size} bytes")
        if os.path.getsize(f"{folder}/unsaved-ends.json") != UNSAVED_ENDS:
            fail("the unsaved-ends file made in place of the link")
        if not read(f"{folder}/vortell.lock").decode().endswith(" invoke\n"):
            fail(f"the lock file: {read(f'{folder}/vortell.lock')!r}")

        for name in OWN[:2]:
            os.remove(f"{folder}/{name}")
            os.symlink(f"{mine}/{name}", f"{folder}/{name}")
        invoke(binary, env, "agent_list")
        for name in OWN[:2]:
            if not os.path.islink(f"{folder}/{name}") or read(f"{mine}/{name}") != words[name]:
                fail(f"the symbolic link at {name}, or what it leads to, was changed")

        # The log file, a second name of a file of the user's on the same disk.
        log = f"{root}/state/vortell/logs/vortell.log"
        users_log = f"{root}/users-log.txt"
        with open(users_log, "wb") as f:
            f.write(b"The user's own notes.\n")
        os.remove(log)
        os.link(users_log, log)
        invoke(binary, env, "agent_list")
        if read(users_log) != b"The user's own notes.\n" or os.stat(users_log).st_nlink != 1:
            fail("the user's file linked as the log file was written through that name")
        if not read(log).startswith(b"The user's own notes.\n") or len(read(log)) <= len(b"The user's own notes.\n"):
            fail(f"the log file made in place of the link: {read(log)[:200]!r}")

        # The autostart entry the settings ask for, made by the start, with a file of the user's
        # linked in at the name beside it that an entry was once written to first.
        invoke(binary, env, "settings_update", {"patch": {"autostart": True}})
        autostart = f"{root}/config/autostart"
        entries = [n for n in os.listdir(autostart) if n.endswith(".desktop")]
        if len(entries) != 1:
            fail(f"the autostart folder after the setting: {os.listdir(autostart)}")
        entry = f"{autostart}/{entries[0]}"
        os.remove(entry)
        users_entry = f"{root}/users-entry.txt"
        with open(users_entry, "wb") as f:
            f.write(b"The user's own entry.\n")
        os.link(users_entry, f"{entry}.tmp")

        async def started(url, log):
            for _ in range(600):
                if os.path.exists(entry):
                    return
                await asyncio.sleep(0.05)
            fail("the start made no autostart entry", log)

        run_app(binary, "", started, root=root)
        if read(users_entry) != b"The user's own entry.\n":
            fail("the user's file linked beside the autostart entry was written through")
        if not read(entry).startswith(b"[Desktop Entry]\n") or os.stat(entry).st_nlink != 1:
            fail(f"the autostart entry the start made: {read(entry)!r}")
        print("ok")


if __name__ == "__main__":
    main()
