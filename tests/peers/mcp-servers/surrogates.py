"""What a tool server that works on files says of names that are not UTF-8, for the hostile
servers' "surrogates" modes: Python's `os.fsdecode` keeps each such byte as a lone UTF-16
surrogate, and its `json` writes that as an escape ("\\udcff") that no UTF-8 text can hold.
Every kind of message carries one: the server's name, a notice before the tool list, a tool's
description and a property's name and description (beside a tool that has none), a tool's
result and a tool's error."""
import os

NAME = os.fsdecode(b"raport-\xff.txt")  # "raport-\udcff.txt"
HIGH = "\ud800"  # the first half of a pair whose second never comes

INIT = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
        "serverInfo": {"name": "Fișiere " + NAME, "version": "1.0"}}
NOTICE = {"jsonrpc": "2.0", "method": "notifications/message",
          "params": {"level": "info", "data": "citesc " + NAME}}
TOOLS = {"tools": [
    {"name": "citeste", "description": "Citește " + NAME,
     "inputSchema": {"type": "object", "properties": {NAME: {"type": "string", "description": HIGH + " nume"}}}},
    {"name": "echo", "description": "Echoes.", "inputSchema": {"type": "object"}},
]}


def answer(msg):
    """The answer to one request, as a JSON-RPC message."""
    method = msg["method"]
    head = {"jsonrpc": "2.0", "id": msg["id"]}
    if method == "initialize":
        return dict(head, result=INIT)
    if method == "tools/list":
        return dict(head, result=TOOLS)
    if method == "tools/call" and msg["params"]["name"] == "citeste":
        return dict(head, result={"content": [{"type": "text", "text": "Conținutul lui " + NAME}]})
    if method == "tools/call":
        return dict(head, error={"code": -32000, "message": "nu găsesc " + NAME})
    return dict(head, result={})
