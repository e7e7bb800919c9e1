#!/usr/bin/python3
"""Files a user names, through the real application: its test transport (a real WebSocket to the
real dispatcher) and `vortell invoke` beside it, with a real keyring, real files, a real FUSE mount
whose files stop delivering bytes (stalling_fs.py) and a fake Ollama server on 127.0.0.1.

  files_e2e.py <vortell binary>        (run by with_keyring.sh)

1. A start that finds the parts a killed copy left in the documents folder removes them: a first
   run copies a document from a file that stops delivering bytes (with a stall limit it never
   reaches) and is killed while its part is there.
2. The table: every row is one path a user names for one command, and what must come of it.
   Files of /proc, /sys and /dev, whatever link leads there, are refused with their own message
   before anything is read; a named pipe is "not a file"; a file that stops delivering bytes ends
   its document, import or backup inspection with an error once the stall limit passes; exports
   to a name of 255 bytes work, and a file of the user's named "<target>.part" is never touched; a
   model file swapped for another file or a pipe between its hash and its upload is not what is
   sent; a name that is not UTF-8 reaches the command in the page's form and finds its file, and
   the document's source comes back in that form (its answer, the list, a reindex).
   After every row no part is left in the documents folder.
"""
import asyncio
import contextlib
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Handler, bridge, fail, run_app, serving  # noqa: E402
from stalling_fs import StallingFs, private_mounts  # noqa: E402

STALL_MS = 1500  # shown rounded up: "2 s"
KERNEL = ("“{}” is, or leads to, a file of the operating system itself (in /proc, /sys or /dev); "
          "Vortell doesn't use such files.")
NOT_A_FILE = "“{}” isn't a file."
STALLED = "Reading “{}” stopped: nothing came from it for 2 s."
GGML = b"lmgg"  # a Whisper model's first bytes

# What the stalling files serve before they stop; their sizes say there is more.
SERVED = {"stalls.txt": b"Primul paragraf, apoi nimic.\n", "stalls.bin": GGML + b"\0" * 60,
          "stalls.vortell": b"VORTELL\x1a" + struct.pack("<I", 200) + b'{"schema":'}


def in_page_form(path_bytes):
    """A path as the application hands it to the page (core/path_text.h): each byte that is not
    part of well-formed UTF-8 as one code point U+10FE80 + (byte - 0x80)."""
    out, i = "", 0
    while i < len(path_bytes):
        for n in (4, 3, 2, 1):
            try:
                c = path_bytes[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(c) == 1 and not 0x10FE80 <= ord(c) <= 0x10FEFF:
                out, i = out + c, i + n
                break
        else:
            out, i = out + chr(0x10FE80 + path_bytes[i] - 0x80), i + 1
    return out


def left_parts(data):
    """The part files in the documents folder: the application's own and the older "<name>.part"."""
    folder = os.path.join(data, "vortell", "documents")
    if not os.path.isdir(folder):
        return []
    return [n for n in os.listdir(folder) if n.endswith(".part") or (n.startswith(".vortell-") and n.endswith(".tmp"))]


class Ollama(Handler):
    """An Ollama server that takes blobs. On the blob's check (HEAD), `swap` puts something else
    at the chosen file's path, as another program could between the hash and the upload."""
    swap = None
    blobs = []  # (digest in the address, digest of what came, bytes that came)

    def do_GET(self):
        if self.path == "/api/version":
            return self.reply(200, json.dumps({"version": "0.5.7"}))
        if self.path == "/api/tags":
            return self.reply(200, json.dumps({"models": []}))
        self.reply(404, "{}")

    def do_HEAD(self):
        if Ollama.swap:
            Ollama.swap()
            Ollama.swap = None
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        if self.path.startswith("/api/blobs/"):
            body = self.body()
            Ollama.blobs.append((self.path[len("/api/blobs/"):], "sha256:" + hashlib.sha256(body).hexdigest(), len(body)))
            return self.reply(201, "")
        if self.path == "/api/create":
            return self.reply(200, json.dumps({"status": "success"}))
        self.reply(404, "{}")


async def answer(b, cmd, args, seconds=120):
    """{"ok": result} or the {code, message} the command fails with."""
    b.next_id += 1
    me = b.next_id
    await b.ws.send(json.dumps({"id": me, "cmd": cmd, "args": args}))
    m = await b.until(f"{cmd}'s answer", lambda: b.answers.pop(me, None), seconds=seconds)
    return {"ok": m.get("result")} if m.get("ok") else m["error"]


def invoke(binary, env, cmd, args):
    """The same through `vortell invoke` beside the running application (its instance socket)."""
    done = subprocess.run([binary, "invoke", cmd, json.dumps(args)], env=env, capture_output=True, text=True, timeout=120)
    out = json.loads(done.stdout)
    return {"ok": out} if done.returncode == 0 else out


def app_env(root):
    return dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
                XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config")


async def killed_copy(url, log, pid, fs, data):
    """A copy from a file that stops delivering bytes, killed while its part is in the folder."""
    try:
        async with bridge(url) as b:
            b.next_id += 1
            await b.ws.send(json.dumps({"id": b.next_id, "cmd": "doc_add_files", "args": {
                "paths": [fs.path("stalls.txt")], "folder_id": None}}))
            await b.until("the copy's part in the documents folder", lambda: left_parts(data), seconds=60)
            os.kill(pid, signal.SIGKILL)
    except websockets.exceptions.ConnectionClosed:
        pass  # the application was killed under the connection
    print(f"ok  {'a copy killed while its part was there':62} {str(left_parts(data)):30}")


async def table(url, log, binary, root, work, fs, ollama_port):
    data = f"{root}/data"
    env = app_env(root)
    async with bridge(url) as b:
        if left_parts(data):
            fail(f"parts left in the documents folder after a restart: {left_parts(data)}", log)
        print(f"ok  {'the parts of the killed run are gone after the restart':62}")
        await b.call("settings_update", {"patch": {"language": "en",
                                                   "local_llm_endpoint": f"http://127.0.0.1:{ollama_port}/v1"}})

        def link(name, to):
            os.symlink(to, f"{work}/{name}")
            return f"{work}/{name}"

        def fifo(name):
            os.mkfifo(f"{work}/{name}")
            return f"{work}/{name}"

        def latin1_file():
            path = os.fsencode(work) + b"/caf\xe9.txt"
            with open(path, "wb") as f:
                f.write(b"Cafeaua costa 5 lei.\n")
            return in_page_form(path)

        def export_folder(name, user_part):
            """A fresh folder for one export, holding the user's "<name>.part" when asked."""
            folder = tempfile.mkdtemp(dir=work)
            if user_part:
                with open(f"{folder}/{name}.part", "w") as f:
                    f.write("the user's own")
            return f"{folder}/{name}"

        def swapped_model(swap_with):
            """A GGUF file and the swap the fake server makes at its blob check."""
            path = f"{work}/model-{swap_with}.gguf"
            with open(path, "wb") as f:
                f.write(b"GGUF" + os.urandom(4 << 20))

            def swap():
                if swap_with == "fifo":
                    os.unlink(path)
                    os.mkfifo(path)
                else:
                    with open(path + ".other", "wb") as f:
                        f.write(os.urandom(8 << 20))
                    os.rename(path + ".other", path)
            Ollama.swap = swap
            with open(path, "rb") as f:
                return path, "sha256:" + hashlib.sha256(f.read()).hexdigest()

        def refused(message):
            return lambda got, _: got == {"code": "invalid_input", "message": message}

        def stalled_document(name):
            async def check(got, _):
                if "ok" not in got:
                    return False
                doc_id = got["ok"][0]["id"]
                docs = await b.poll("doc_list", {}, lambda ds: any(d["id"] == doc_id and d["status"] == "error"
                                                                   for d in ds), seconds=60)
                doc = next(d for d in docs if d["id"] == doc_id)
                return doc.get("error") == f"The file couldn't be copied: {STALLED.format(name)}"
            return check

        def exported(got, target):
            """Written under its name, and nothing else in its folder but the user's own part."""
            folder = os.path.dirname(target)
            mine = os.path.join(folder, os.path.basename(target) + ".part")
            want = sorted([os.path.basename(target)] + ([os.path.basename(mine)] if os.path.exists(mine) else []))
            return ("ok" in got and os.path.getsize(target) > 0 and sorted(os.listdir(folder)) == want
                    and (not os.path.exists(mine) or open(mine).read() == "the user's own"))

        def sent_what_was_hashed(got, model):
            path, digest = model
            return "ok" in got and Ollama.blobs[-1:] == [(digest, digest, (4 << 20) + 4)]

        async def found_latin1(got, given):
            """Copied, and its source kept in the form it was given in: the answer, the list and a
            reindex name the file that was added; a Markdown copy is named by its stem as shown."""
            if "ok" not in got:
                return False
            doc = got["ok"][0]
            copy = os.path.join(data, "vortell", "documents", doc["id"] + ".txt")
            if doc["name"] != "caf\ufffd.txt" or open(copy, "rb").read() != b"Cafeaua costa 5 lei.\n":
                return False
            listed = [d["source"] for d in await b.call("doc_list", {}) if d["id"] == doc["id"]]
            reindexed = await b.call("doc_reindex", {"id": doc["id"]})
            converted = await b.call("doc_convert", {"id": doc["id"]})
            if doc["source"] != given or listed != [given] or reindexed["source"] != given or converted["name"] != "caf\ufffd":
                print(f"source {doc['source']!r}, listed {listed!r}, reindexed {reindexed['source']!r}, "
                      f"converted {converted['name']!r}; given {given!r}")
                return False
            return True

        csv_255, backup_255 = "ă" * 125 + "a.csv", "ă" * 123 + "a.vortell"
        assert len(csv_255.encode()) == len(backup_255.encode()) == 255
        kernel_links = [("/proc/kmsg", "kmsg"), ("/proc/self/environ", "environ"), ("/dev/zero", "zero"),
                        ("/sys/kernel/uevent_seqnum", "seqnum")]
        rows = []  # what, through, command, the path (made when the row runs), its arguments, check
        for target, tag in (k for k in kernel_links if os.path.exists(k[0])):
            rows.append((f"a link x-{tag}.txt to {target}", "bridge", "doc_add_files",
                         lambda t=target, g=tag: link(f"x-{g}.txt", t), lambda p: {"paths": [p], "folder_id": None},
                         refused(KERNEL.format(f"x-{tag}.txt"))))
        rows += [
            ("a link env-invoke.txt to /proc/self/environ", "invoke", "doc_add_files",
             lambda: link("env-invoke.txt", "/proc/self/environ"), lambda p: {"paths": [p], "folder_id": None},
             refused(KERNEL.format("env-invoke.txt"))),
            ("a link env.bin to /proc/self/environ", "bridge", "local_import_file",
             lambda: link("env.bin", "/proc/self/environ"), lambda p: {"path": p}, refused(KERNEL.format("env.bin"))),
            ("a link env.gguf to /proc/self/environ", "invoke", "local_import_file",
             lambda: link("env.gguf", "/proc/self/environ"), lambda p: {"path": p}, refused(KERNEL.format("env.gguf"))),
            ("a link env.vortell to /proc/self/environ", "bridge", "transfer_inspect",
             lambda: link("env.vortell", "/proc/self/environ"), lambda p: {"path": p, "password": None},
             refused(KERNEL.format("env.vortell"))),
            ("a link kmsg.vortell to /proc/kmsg", "bridge", "transfer_inspect",
             lambda: link("kmsg.vortell", "/proc/kmsg"), lambda p: {"path": p, "password": None},
             refused(KERNEL.format("kmsg.vortell"))),
            ("a named pipe pipe.txt", "bridge", "doc_add_files", lambda: fifo("pipe.txt"),
             lambda p: {"paths": [p], "folder_id": None}, refused(NOT_A_FILE.format("pipe.txt"))),
            ("a named pipe pipe.vortell", "bridge", "transfer_inspect", lambda: fifo("pipe.vortell"),
             lambda p: {"path": p, "password": None}, refused(NOT_A_FILE.format("pipe.vortell"))),
        ]
        if fs:
            rows += [
                ("a document that stops delivering bytes", "bridge", "doc_add_files", lambda: fs.path("stalls.txt"),
                 lambda p: {"paths": [p], "folder_id": None}, stalled_document("stalls.txt")),
                ("a Whisper model that stops delivering bytes", "bridge", "local_import_file",
                 lambda: fs.path("stalls.bin"), lambda p: {"path": p},
                 lambda got, _: got == {"code": "io", "message": STALLED.format("stalls.bin")}),
                ("a backup that stops delivering bytes", "invoke", "transfer_inspect", lambda: fs.path("stalls.vortell"),
                 lambda p: {"path": p, "password": None},
                 lambda got, _: got == {"code": "io", "message": "The file couldn't be read: "
                                        + STALLED.format("stalls.vortell")}),
            ]
        rows += [
            ("a call list named with 255 bytes", "bridge", "call_export_csv",
             lambda: export_folder(csv_255, False),
             lambda p: {"filter": {}, "path": p, "tz_offset_min": 0}, exported),
            ("a backup named with 255 bytes", "bridge", "transfer_export",
             lambda: export_folder(backup_255, False),
             lambda p: {"path": p, "options": {"with_secrets": False, "password": None, "with_calls": False,
                                               "with_recordings": False}}, exported),
            ("a call list beside the user's calls.csv.part", "bridge", "call_export_csv",
             lambda: export_folder("calls.csv", True),
             lambda p: {"filter": {}, "path": p, "tz_offset_min": 0}, exported),
            ("a backup beside the user's backup.vortell.part", "invoke", "transfer_export",
             lambda: export_folder("backup.vortell", True),
             lambda p: {"path": p, "options": {"with_secrets": False, "password": None, "with_calls": False,
                                               "with_recordings": False}}, exported),
            ("a GGUF model swapped for another file before its upload", "bridge", "local_import_file",
             lambda: swapped_model("file"), lambda m: {"path": m[0]}, sent_what_was_hashed),
            ("a GGUF model swapped for a named pipe before its upload", "bridge", "local_import_file",
             lambda: swapped_model("fifo"), lambda m: {"path": m[0]}, sent_what_was_hashed),
            ("a document named caf\\xe9.txt (Latin-1)", "bridge", "doc_add_files", latin1_file,
             lambda p: {"paths": [p], "folder_id": None}, found_latin1),
            ("the same through vortell invoke", "invoke", "doc_add_files", lambda: in_page_form(
                os.fsencode(work) + b"/caf\xe9.txt"), lambda p: {"paths": [p], "folder_id": None}, found_latin1),
        ]
        for what, through, cmd, make, args, check in rows:
            made = make()
            documents = len(await b.call("doc_list", {}))
            started = time.monotonic()
            if through == "invoke":
                got = await asyncio.to_thread(invoke, binary, env, cmd, args(made))
            else:
                got = await answer(b, cmd, args(made))
            took = time.monotonic() - started
            ok = check(got, made)
            if asyncio.iscoroutine(ok):
                ok = await ok
            if not ok:
                fail(f"{what} ({cmd} through {through}): {json.dumps(got, ensure_ascii=False)[:400]}", log)
            if left_parts(data):
                fail(f"{what}: parts left in the documents folder: {left_parts(data)}", log)
            if "ok" not in got and len(await b.call("doc_list", {})) != documents:
                fail(f"{what}: a refused path left a document behind", log)
            print(f"ok  {what:62} {cmd + ' / ' + through:30} {took:6.2f} s")


def main():
    binary = sys.argv[1]
    fuse = os.path.exists("/dev/fuse") and private_mounts()
    if not fuse:
        print("the rows of files that stop delivering bytes are skipped: no FUSE mount can be made here")
    root = tempfile.mkdtemp(prefix="vortell-files-")
    work = tempfile.mkdtemp(prefix="vortell-files-work-")
    fs = contextlib.nullcontext()
    if fuse:
        fs = StallingFs({name: (served, 1 << 20) for name, served in SERVED.items()})
    try:
        with serving(Ollama) as (server,), fs as fs:
            if fs:
                # The first run's copy never reaches its stall limit: only the kill ends it.
                run_app(binary, "vortell-files-", lambda url, log, pid: killed_copy(url, log, pid, fs, f"{root}/data"),
                        root=root, env={"VORTELL_TEST_FILE_STALL_MS": "600000"}, with_pid=True)
            # The second run finds the killed copy's part, and an older "<name>.part" beside it.
            docs = f"{root}/data/vortell/documents"
            os.makedirs(docs, exist_ok=True)
            with open(f"{docs}/0b6f1c1e-8d3a-4f5e-9a41-2f0c4b1d7e90.txt.part", "w") as f:
                f.write("half")
            run_app(binary, "vortell-files-",
                    lambda url, log: table(url, log, binary, root, work, fs, server.server_address[1]),
                    root=root, env={"VORTELL_TEST_FILE_STALL_MS": str(STALL_MS)})
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    print("files_e2e: ok")


if __name__ == "__main__":
    main()
