#!/usr/bin/python3
"""A tool server over stdio that misbehaves in one way, named by its argument, for the tests of
what a server can make the application hold:

  notice-flood   answers "initialize" with 4 KB "notifications/message" lines, without end
  noise-flood    answers "initialize" with 4 KB lines of plain text, without end
  garbage        answers "initialize" with a broken JSON text that names its id
  garbage-no-id  answers "initialize" with a broken JSON text that names no id
  oversized      answers "initialize" with one 300 MB line
  deep           answers "initialize" with a reply nested 100,000 deep
  banner         prints a line of plain text first, then serves normally
  serve-flood    serves normally, and from its first tool list on floods notices meanwhile
  deep-call      serves normally, but answers "tools/call" with a reply nested 100,000 deep

Serving normally means: "initialize", "tools/list" with one tool "echo", "tools/call" echoing."""
import json
import sys
import threading
import time

mode = sys.argv[1]
out = sys.stdout.buffer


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


INIT = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
        "serverInfo": {"name": "hostile", "version": "1.0"}}
TOOLS = {"tools": [{"name": "echo", "description": "Echoes.", "inputSchema": {"type": "object"}}]}
NOTICE = (json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                      "params": {"level": "info", "data": "x" * 4000}}) + "\n").encode()

if mode == "banner":
    out.write(b"hostile server 1.0 listening on stdio\n")
    out.flush()

for raw in sys.stdin:
    msg = json.loads(raw)
    method = msg.get("method")
    ident = msg.get("id")
    if method == "initialize":
        if mode == "notice-flood":
            flood(NOTICE)
        elif mode == "noise-flood":
            flood(b"n" * 4095 + b"\n")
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
        else:
            send({"jsonrpc": "2.0", "id": ident, "result": INIT})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": ident, "result": TOOLS})
        if mode == "serve-flood" and threading.active_count() == 1:
            threading.Thread(target=flood, args=(NOTICE,), daemon=True).start()
    elif method == "tools/call":
        if mode == "deep-call":
            out.write(b'{"jsonrpc":"2.0","id":%d,"result":' % ident + b"[" * 100000 + b"]" * 100000 + b"}\n")
            out.flush()
        else:
            send({"jsonrpc": "2.0", "id": ident, "result": {"content": [{"type": "text", "text": "echo"}]}})
    elif ident is not None:
        send({"jsonrpc": "2.0", "id": ident, "result": {}})
