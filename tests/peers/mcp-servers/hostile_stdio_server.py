#!/usr/bin/python3
"""A tool server over stdio that misbehaves in one way, named by its argument, for the tests of
what a server can make the application hold:

  notice-flood   answers "initialize" with short "notifications/message" lines, without end
  big-flood      answers "initialize" with 32 KiB "notifications/message" lines, without end
  noise-flood    answers "initialize" with 4 KB lines of plain text, without end
  garbage        answers "initialize" with a broken JSON text that names its id
  garbage-no-id  answers "initialize" with a broken JSON text that names no id
  oversized      answers "initialize" with one 300 MB line
  deep           answers "initialize" with a reply nested 100,000 deep
  banner         prints a line of plain text first, then serves normally
  serve-flood    serves normally, and from its first tool list on floods notices meanwhile
  notice-burst   serves normally, but answers "tools/call" with {"notices": N} after N notices
  deep-call      serves normally, but answers "tools/call" with a reply nested 100,000 deep
  stray-flood    answers "initialize" with answers to ids nobody asked for, without end
  serve-stray    serves normally, and from its first tool list on answers ids nobody asked for
  stderr-flood   serves normally, and writes its standard error without end meanwhile
  stderr-exit    writes 1.5 MB of lines to its standard error, then "last words", and exits
  bare           serves with the optional members left out: no server version, and an error
                 without a message as the answer to "tools/call"
  stray-kinds    serves normally, each answer preceded by answers to ids of every other kind
                 than a waiting one: texts ("1" too), fractions (the waiting id as 1.0 too), null,
                 true, an object, an array, an integer past 64 bits, integers nobody asked for
  stray-text-flood  answers "initialize" with answers to text ids, without end
  surrogates     serves as surrogates.py says: escaped lone surrogates in every kind of message
  size:N:END     answers "initialize" with an answer of exactly N bytes, its line ended by END
                 ("lf" or "crlf")
  exit-leaving-child   on "initialize" starts a process that holds its standard streams open
                 (for five minutes) and exits without answering; with "exit-leaving-orphan" that
                 process leaves the server's process group first
  call-exit-leaving-orphan  serves normally, but on "tools/call" starts such a process that left
                 the group, and exits without answering

Serving normally means: "initialize", "tools/list" with one tool "echo", "tools/call" echoing.
With PID_FILE set, the server first writes its process id there; with CHILD_PID_FILE, the
process it leaves behind writes its own."""
import itertools
import json
import os
import subprocess
import sys
import threading
import time

import surrogates

mode = sys.argv[1]
out = sys.stdout.buffer
if os.environ.get("PID_FILE"):
    with open(os.environ["PID_FILE"], "w") as f:
        f.write(str(os.getpid()))


lock = threading.Lock()


def send(message):
    with lock:
        out.write(json.dumps(message).encode() + b"\n")
        out.flush()


def flood(line):
    try:
        while True:
            with lock:
                for _ in range(64):
                    out.write(line)
            # Python's lock is not fair: without a pause the answers of the serving thread wait.
            time.sleep(0.0005)
    except (BrokenPipeError, OSError, ValueError):
        sys.exit(0)


def stray_flood():
    # Ids far above any the client has used, each once.
    try:
        for ident in itertools.count(1_000_000):
            with lock:
                for k in range(64):
                    out.write(b'{"jsonrpc":"2.0","id":%d,"result":{}}\n' % (ident * 64 + k))
            time.sleep(0.0005)
    except (BrokenPipeError, OSError, ValueError):
        sys.exit(0)


def text_stray_flood():
    try:
        for ident in itertools.count():
            with lock:
                for k in range(64):
                    out.write(b'{"jsonrpc":"2.0","id":"s%d","result":{}}\n' % (ident * 64 + k))
            time.sleep(0.0005)
    except (BrokenPipeError, OSError, ValueError):
        sys.exit(0)


def strays(ident):
    """Answers to ids of every other kind than the waiting integer `ident`."""
    for other in [str(ident), float(ident), "x", 0.5, None, True, {"id": ident}, [ident], 2 ** 70, -7, 10 ** 6]:
        send({"jsonrpc": "2.0", "id": other, "result": {}})
    send({"jsonrpc": "2.0", "id": "e", "error": {"code": -32000, "message": "stray"}})


def sized(ident, size):
    """An answer to "initialize" whose JSON text is exactly `size` bytes."""
    result = dict(INIT, padding="")
    text = json.dumps({"jsonrpc": "2.0", "id": ident, "result": result}, separators=(",", ":")).encode()
    return text[:-3] + b"p" * (size - len(text)) + text[-3:]


def leave_and_exit(leave_group):
    """Starts a process that keeps this one's standard streams open, then exits at once."""
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"], start_new_session=leave_group)
    if os.environ.get("CHILD_PID_FILE"):
        with open(os.environ["CHILD_PID_FILE"], "w") as f:
            f.write(str(child.pid))
    os._exit(1)


def stderr_flood():
    line = b"e" * 2047 + b"\n"
    try:
        while True:
            sys.stderr.buffer.write(line)
    except (BrokenPipeError, OSError, ValueError):
        sys.exit(0)


if mode == "stderr-flood":
    threading.Thread(target=stderr_flood, daemon=True).start()
if mode == "stderr-exit":
    sys.stderr.write("".join("line %d\n" % i for i in range(150_000)) + "last words\n")
    sys.stderr.flush()
    sys.exit(0)

INIT = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
        "serverInfo": {"name": "hostile", "version": "1.0"}}
BIG_NOTICE = (json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                          "params": {"level": "info", "data": "x" * (32 * 1024)}}) + "\n").encode()
TOOLS = {"tools": [{"name": "echo", "description": "Echoes.", "inputSchema": {"type": "object"}}]}
# Short, so that a busy machine still takes thousands of them a second: a flood is told by how many
# came within the application's window, not by how fast a starved session reads them.
NOTICE = (json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                      "params": {"level": "info", "data": "x" * 100}}) + "\n").encode()

if mode == "banner":
    out.write(b"hostile server 1.0 listening on stdio\n")
    out.flush()

for raw in sys.stdin:
    msg = json.loads(raw)
    method = msg.get("method")
    ident = msg.get("id")
    if mode == "surrogates" and ident is not None:
        if method == "tools/list":
            send(surrogates.NOTICE)
        send(surrogates.answer(msg))
        continue
    if mode == "stray-kinds" and ident is not None:
        strays(ident)
    if method == "initialize" and mode.startswith("size:"):
        _, size, end = mode.split(":")
        out.write(sized(ident, int(size)) + (b"\r\n" if end == "crlf" else b"\n"))
        out.flush()
    elif method == "initialize" and mode.startswith("exit-leaving-"):
        leave_and_exit(mode == "exit-leaving-orphan")
    elif method == "initialize":
        if mode == "notice-flood":
            flood(NOTICE)
        elif mode == "big-flood":
            flood(BIG_NOTICE)
        elif mode == "noise-flood":
            flood(b"n" * 4095 + b"\n")
        elif mode == "stray-flood":
            stray_flood()
        elif mode == "stray-text-flood":
            text_stray_flood()
        elif mode == "garbage":
            out.write(b'{"jsonrpc":"2.0","id":%d,"result":{"protocolVersion": tru\x01\xff}\n' % ident)
            out.flush()
        elif mode == "garbage-no-id":
            out.write(b'{"jsonrpc":"2.0","result":{"protocolVersion": "2025-06-18" @@@\n')
            out.flush()
        elif mode == "oversized":
            try:
                out.write(b'{"jsonrpc":"2.0","id":%d,"result":{"protocolVersion":"2025-06-18","x":"' % ident)
                for _ in range(300):
                    out.write(b"a" * (1024 * 1024))
                out.write(b'"}}\n')
                out.flush()
            except (BrokenPipeError, OSError):
                sys.exit(0)
        elif mode == "deep":
            out.write(b'{"jsonrpc":"2.0","id":%d,"result":' % ident + b"[" * 100000 + b"]" * 100000 + b"}\n")
            out.flush()
        elif mode == "bare":
            send({"jsonrpc": "2.0", "id": ident, "result": dict(INIT, serverInfo={"name": "hostile"})})
        else:
            send({"jsonrpc": "2.0", "id": ident, "result": INIT})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": ident, "result": TOOLS})
        if mode == "serve-flood" and threading.active_count() == 1:
            threading.Thread(target=flood, args=(NOTICE,), daemon=True).start()
        if mode == "serve-stray" and threading.active_count() == 1:
            threading.Thread(target=stray_flood, daemon=True).start()
    elif method == "tools/call":
        if mode == "call-exit-leaving-orphan":
            leave_and_exit(True)
        if mode == "deep-call":
            out.write(b'{"jsonrpc":"2.0","id":%d,"result":' % ident + b"[" * 100000 + b"]" * 100000 + b"}\n")
            out.flush()
        elif mode == "notice-burst":
            try:
                out.write(NOTICE * msg["params"]["arguments"]["notices"])
                send({"jsonrpc": "2.0", "id": ident, "result": {"content": [{"type": "text", "text": "burst"}]}})
            except (BrokenPipeError, OSError):
                sys.exit(0)
        elif mode == "bare":
            send({"jsonrpc": "2.0", "id": ident, "error": {"code": -32000}})
        else:
            send({"jsonrpc": "2.0", "id": ident, "result": {"content": [{"type": "text", "text": "echo"}]}})
    elif ident is not None:
        send({"jsonrpc": "2.0", "id": ident, "result": {}})
