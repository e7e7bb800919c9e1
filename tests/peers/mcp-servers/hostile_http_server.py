#!/usr/bin/python3
"""A Streamable HTTP tool server on 127.0.0.1 (a free port, announced as "VORTELL_PORT n" on
standard error) that answers every POST in one bad way, named by its argument:

  oversized-json   a valid answer as a 9 MiB JSON body
  garbage-json     a JSON body that does not parse
  oversized-event  an event stream whose one event is 9 MiB
  stray-event      an event stream of answers to ids nobody asked for, without end
  serve-stray      serves "initialize"; any later request's event stream carries its answer, then
                   answers to ids nobody asked for, without end
  json-other-id    answers as a JSON body that names the id "x"
  stray-kinds-event  serves ("initialize", "tools/list" with one tool "echo", "tools/call"), each
                   answer an event stream whose events first answer ids of every other kind than
                   the waiting one (texts, fractions, null, true, an object, past 64 bits...)
  size-json-N      answers "initialize" as a JSON body of exactly N bytes
  surrogates-event  serves as surrogates.py says, each answer an event stream (a notice first)
  size-event-N-L   answers "initialize" as an event whose data is exactly N bytes on L lines

A GET is refused with 405 (no standing stream, no older SSE transport), except in the modes of
the older HTTP+SSE transport, whose GET /sse is the stream the answers come on:

  sse-oversized    the answer is an event of 9 MiB
  sse-garbage      the answer is an event that does not parse
  sse-stray-kinds  serves as stray-kinds-event does, on the stream
  sse-surrogates   serves as surrogates.py says, on the stream (a notice before each answer)
  sse-size-N-L     the answer to "initialize" is an event whose data is exactly N bytes on L lines"""
import http.server
import itertools
import json
import queue
import sys

import surrogates

mode = sys.argv[1]
events = queue.Queue()
INIT = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "hostile"}}
TOOLS = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}


def answer_to(msg):
    method = msg["method"]
    if method == "initialize":
        result = INIT
    elif method == "tools/list":
        result = TOOLS
    elif method == "tools/call":
        result = {"content": [{"type": "text", "text": "echo"}]}
    else:
        result = {}
    return json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}).encode()


def strays(ident):
    """Answers to ids of every other kind than the waiting integer `ident`, as events."""
    kinds = [str(ident), float(ident), "x", 0.5, None, True, {"id": ident}, [ident], 2 ** 70, -7, 10 ** 6]
    return b"".join(b"event: message\ndata: " + json.dumps({"jsonrpc": "2.0", "id": k, "result": {}}).encode() + b"\n\n"
                    for k in kinds)


def sized(ident, size, lines):
    """Event data answering "initialize", exactly `size` bytes once its `lines` lines are joined."""
    text = json.dumps({"jsonrpc": "2.0", "id": ident, "result": dict(INIT, padding="")}, separators=(",", ":"))
    text = text.replace(",", ",\n", lines - 1).encode()
    text = text[:-3] + b"p" * (size - len(text)) + text[-3:]
    return b"".join(b"data: " + line + b"\n" for line in text.split(b"\n")) + b"\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if not mode.startswith("sse-"):
            self.answer(405, "text/plain", b"no")
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        self.wfile.write(b"event: endpoint\ndata: /messages\n\n")
        self.wfile.flush()
        try:
            while True:
                self.wfile.write(events.get())
                self.wfile.flush()
        except OSError:
            pass

    def do_DELETE(self):
        self.answer(200, "text/plain", b"")

    def do_POST(self):
        msg = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if "id" not in msg:
            self.answer(202, "text/plain", b"")
            return
        if mode in ("surrogates-event", "sse-surrogates"):
            events_of = b"".join(b"event: message\ndata: " + json.dumps(m).encode() + b"\n\n"
                                 for m in (surrogates.NOTICE, surrogates.answer(msg)))
            if mode == "sse-surrogates":
                events.put(events_of)
                self.answer(202, "text/plain", b"")
            else:
                self.answer(200, "text/event-stream", events_of)
            return
        if mode in ("stray-event", "serve-stray"):
            self.strays(msg)
            return
        if mode == "stray-kinds-event":
            self.answer(200, "text/event-stream",
                        strays(msg["id"]) + b"event: message\ndata: " + answer_to(msg) + b"\n\n")
            return
        if mode == "sse-stray-kinds":
            events.put(strays(msg["id"]) + b"event: message\ndata: " + answer_to(msg) + b"\n\n")
            self.answer(202, "text/plain", b"")
            return
        if mode == "json-other-id":
            self.answer(200, "application/json", json.dumps({"jsonrpc": "2.0", "id": "x", "result": INIT}).encode())
            return
        if mode.startswith(("size-", "sse-size-")):
            parts = mode.split("-")
            if mode.startswith("size-json-"):
                size = int(parts[-1])
                text = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": dict(INIT, padding="")},
                                  separators=(",", ":")).encode()
                self.answer(200, "application/json", text[:-3] + b"p" * (size - len(text)) + text[-3:])
            elif mode.startswith("sse-"):
                events.put(sized(msg["id"], int(parts[-2]), int(parts[-1])))
                self.answer(202, "text/plain", b"")
            else:
                self.answer(200, "text/event-stream", sized(msg["id"], int(parts[-2]), int(parts[-1])))
            return
        result = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "hostile"},
                  "padding": "p" * (9 * 1024 * 1024)}
        big = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}).encode()
        if mode == "sse-oversized":
            events.put(b"event: message\ndata: " + big + b"\n\n")
            self.answer(202, "text/plain", b"")
        elif mode == "sse-garbage":
            events.put(b'event: message\ndata: {"jsonrpc":"2.0","id":%d,"result":{"protocolVersion":\n\n' % msg["id"])
            self.answer(202, "text/plain", b"")
        elif mode == "oversized-json":
            self.answer(200, "application/json", big)
        elif mode == "garbage-json":
            self.answer(200, "application/json", b'{"jsonrpc":"2.0","id":%d,"result":{"protocolVersion":' % msg["id"])
        else:
            self.answer(200, "text/event-stream", b"event: message\ndata: " + big + b"\n\n")


    def strays(self, msg):
        if mode == "serve-stray" and msg["method"] == "initialize":
            result = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "hostile"}}
            self.answer(200, "application/json",
                        json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}).encode())
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if mode == "serve-stray":
                result = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
                answer = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}).encode()
                self.wfile.write(b"event: message\ndata: " + answer + b"\n\n")
            for ident in itertools.count(1_000_000):
                self.wfile.write(b"".join(b'event: message\ndata: {"jsonrpc":"2.0","id":%d,"result":{}}\n\n'
                                          % (ident * 64 + k) for k in range(64)))
                self.wfile.flush()
        except OSError:
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
sys.stderr.write("VORTELL_PORT %d\n" % server.server_address[1])
sys.stderr.flush()
server.serve_forever()
