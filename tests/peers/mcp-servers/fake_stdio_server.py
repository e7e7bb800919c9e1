#!/usr/bin/python3
"""A tool server over stdio for the fault tests: its tools count their runs in the file named by
COUNT_FILE and then the process dies before answering (unless DIE_ONCE is set and it already ran
once). `write_note` changes something; `peek` says it only reads (readOnlyHint)."""
import json
import os
import sys

count_file = os.environ["COUNT_FILE"]


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    msg = json.loads(line)
    method = msg.get("method")
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {
            "protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
            "serverInfo": {"name": "fake", "version": "1.0"}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [
            {"name": "write_note", "description": "Writes a note.", "inputSchema": {"type": "object"}},
            {"name": "peek", "description": "Reads.", "inputSchema": {"type": "object"},
             "annotations": {"readOnlyHint": True}}]}})
    elif method == "tools/call":
        with open(count_file, "a") as f:
            f.write(msg["params"]["name"] + "\n")
        with open(count_file) as f:
            runs = len(f.read().splitlines())
        if os.environ.get("DIE_ONCE") and runs > 1:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"content": [{"type": "text", "text": "seen"}]}})
        else:
            os._exit(3)
    elif "id" in msg:
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {}})
