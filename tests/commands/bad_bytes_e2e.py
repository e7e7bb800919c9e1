#!/usr/bin/python3
"""Bytes that are not UTF-8 never cost an answer, through the real application.

  bad_bytes_e2e.py <vortell binary>

The fake local model of e2e_support.py and the application in its test mode, driven through its
test transport, twice on the same folders:
  1. a local tool server (a small Python program) that writes the bytes ED A0 80 (a UTF-16
     surrogate in UTF-8 form) on its standard error and exits: "mcp_server_test" is answered, its
     message quotes the output with the bytes replaced; saved and refreshed, the refresh is
     answered as an error and the "mcp:status" event carries the same text. A chat test then
     leaves a call behind.
  2. the application stopped, the call's stored row and its caller's turn are given the bytes
     FF 41, as an older version, a tool or a damaged file may leave them; started again,
     "call_list", "call_get" and "call_caller_history" are answered through the test transport,
     and "vortell invoke call_get" beside the running application through its instance socket,
     each with U+FFFD in place of FF.
  3. tool servers whose JSON escapes lone surrogates ("\udcff", as Python's `json` writes a file
     name that is not UTF-8; hostile_stdio_server.py "surrogates"): "mcp_server_test" lists both
     its tools, the surrogate read as U+FFFD in the server's name, a description and a property's
     name; a chat whose model calls that tool hands the model the result with U+FFFD.
  4. an agent whose stored name holds the bytes C0 AF: "webhook_test" of its post-call address is
     answered, and the address receives the sample payload with U+FFFD for them.
Run inside with_keyring.sh (the saved server goes through the vault).
"""
import asyncio
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Capture, Model, bridge, fail, run_app, serving, sse_reply  # noqa: E402

FFFD = "\ufffd"
SERVER = b"""import sys
sys.stderr.buffer.write(b"boom \\xed\\xa0\\x80\\n")
sys.stderr.flush()
sys.exit(1)
"""
STOPPED = ("The process \u201c/usr/bin/python3\u201d stopped before connecting. Process output: boom "
           + FFFD * 3)


SURROGATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "mcp-servers",
                          "hostile_stdio_server.py")
FILE_NAME = "raport-" + FFFD + ".txt"
DONE = "Am citit fișierul."


class ToolModel(Model):
    """The fake model, which also calls the tool `want` when a caller's line is offered it and
    answers DONE once that tool answered; what the tool told it is kept in `told`."""
    want = None
    told = []

    def do_POST(self):
        body = json.loads(self.body())
        tools = [t["function"]["name"] for t in body.get("tools", [])]
        last = body["messages"][-1]
        if last["role"] == "tool" and ToolModel.want in tools:
            ToolModel.told.append(last["content"])
            self.reply(200, sse_reply({"content": DONE}, "stop"), "text/event-stream")
        elif last["role"] == "user" and ToolModel.want in tools:
            self.reply(200, sse_reply({"tool_calls": [{"index": 0, "id": "t1", "type": "function", "function": {
                "name": ToolModel.want, "arguments": "{}"}}]}, "tool_calls"), "text/event-stream")
        else:
            super().do_POST()


async def surrogates(b, log):
    """Step 3: the tool server that escapes lone surrogates, tested and then used in a chat."""
    server = {"name": "Fișiere", "transport": "stdio", "command": "/usr/bin/python3",
              "args": [SURROGATES, "surrogates"]}
    tested = await b.call("mcp_server_test", {"id": None, "confirm_command": True, "input": server})
    tools = {t["name"]: t for t in tested["tools"]}
    if (not tested["ok"] or sorted(tools) != ["citeste", "echo"]
            or tools["citeste"]["description"] != "Citește " + FILE_NAME
            or [p["name"] for p in tools["citeste"]["params"]] != [FILE_NAME]
            or not (tested["server_name"] or "").startswith("Fișiere " + FILE_NAME)):
        fail(f"mcp_server_test: {json.dumps(tested, ensure_ascii=False)}", log)
    print("ok  mcp_server_test of a server whose JSON escapes lone surrogates lists every tool")

    saved = await b.call("mcp_server_save", {"id": None, "confirm_command": True, "input": server})
    listed = await b.call("mcp_server_refresh", {"id": saved["id"]})
    if listed["status"]["state"] != "connected":
        fail(f"the saved server did not connect: {listed['status']}", log)
    agent = await b.call("agent_blank", {"name": "Arhivar"})
    agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
    agent["advanced"]["opening"] = "fixed"
    agent["mcp_servers"] = [{"server_id": saved["id"], "allowed_tools": ["citeste"], "preamble": {"mode": "silent"}}]
    stored = await b.call("agent_create", {"input": agent})
    ToolModel.want = f"{saved['prefix']}__citeste"
    started = await b.call("test_chat_start", {"request": {
        "agent_id": stored["id"], "draft": None, "speak": False, "caller_number": "0722 123 456"}})
    call_id = started["call_id"]
    await b.call("test_chat_send", {"session_id": started["session_id"], "text": "Citește raportul."})
    try:
        await b.until("the answer after the tool", lambda: any(
            t["role"] == "agent" and t["text"] == DONE for t in b.turns(call_id)))
    except TimeoutError:
        fail(f"no answer after the tool: {b.turns(call_id)}; the model was told {ToolModel.told}", log)
    await b.hang_up(call_id)
    if not any("Conținutul lui " + FILE_NAME in t for t in ToolModel.told):
        fail(f"the model was told {ToolModel.told}", log)
    print("ok  the tool's result reaches the model with U+FFFD for the lone surrogate")


def config(script):
    return {"name": "Surogat", "transport": "stdio", "command": "/usr/bin/python3", "args": [script]}


async def first_run(url, log, model, capture, script, state):
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"language": "en",
                                                   "local_llm_endpoint": f"http://127.0.0.1:{model}/v1"}})
        tested = await b.call("mcp_server_test", {"id": None, "confirm_command": True, "input": config(script)})
        if tested["ok"] or tested["error"] != STOPPED:
            fail(f"mcp_server_test: {json.dumps(tested)}", log)
        print("ok  mcp_server_test of a server whose output is not UTF-8 is answered")

        saved = await b.call("mcp_server_save", {"id": None, "confirm_command": True, "input": config(script)})
        try:
            await b.call("mcp_server_refresh", {"id": saved["id"]})
            fail("the refresh of a server that exits succeeded", log)
        except RuntimeError as e:
            if STOPPED not in str(e):
                fail(f"mcp_server_refresh: {e}", log)
        status = await b.until("the server's error status", lambda: [
            p["status"] for p in b.named("mcp:status")
            if p["server_id"] == saved["id"] and p["status"]["state"] == "error"])
        if status[-1]["error"] != STOPPED:
            fail(f"the mcp:status event: {status[-1]}", log)
        print("ok  mcp_server_refresh answered, its mcp:status event sent")
        await surrogates(b, log)

        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        agent["webhooks"]["post_call_url"] = f"http://127.0.0.1:{capture}/hook"
        stored = await b.call("agent_create", {"input": agent})
        state["agent_id"] = stored["id"]
        started = await b.call("test_chat_start", {"request": {
            "agent_id": stored["id"], "draft": None, "speak": False, "caller_number": "0722 123 456"}})
        call_id = started["call_id"]
        await b.call("test_chat_send", {"session_id": started["session_id"], "text": "Vreau o programare."})
        await b.until("the agent's answer", lambda: any(t["role"] == "agent" for t in b.turns(call_id)))
        await b.hang_up(call_id)
        await b.poll("call_get", {"id": call_id}, lambda d: d["call"]["status"] != "live")
        state["call_id"] = call_id


def damage(root, call_id, agent_id):
    """The bytes FF 41 in the call's agent name and its caller's first turn, and C0 AF in the
    agent's own name, stored as text."""
    db = sqlite3.connect(f"{root}/data/vortell/vortell.sqlite")
    with db:
        db.execute("UPDATE agents SET name = 'Ana ' || CAST(X'C0AF' AS TEXT) WHERE id = ?", (agent_id,))
        db.execute("UPDATE calls SET agent_name = 'Ana ' || CAST(X'FF41' AS TEXT) WHERE id = ?", (call_id,))
        changed = db.execute("UPDATE call_turns SET text = CAST(X'FF41' AS TEXT) || ' programare' "
                             "WHERE call_id = ? AND role = 'caller'", (call_id,)).rowcount
    db.close()
    if changed < 1:
        fail("the call has no caller turn to damage")


async def second_run(url, log, binary, root, call_id, agent_id):
    name = "Ana " + FFFD + "A"
    async with bridge(url) as b:
        listed = await b.call("call_list", {"filter": {}})
        if not any(c["id"] == call_id and c["agent_name"] == name for c in listed["items"]):
            fail(f"call_list: {json.dumps(listed)[:600]}", log)
        detail = await b.call("call_get", {"id": call_id})
        caller = [t["text"] for t in detail["turns"] if t["role"] == "caller"]
        if detail["call"]["agent_name"] != name or not caller or not caller[0].startswith(FFFD + "A"):
            fail(f"call_get: {json.dumps(detail)[:600]}", log)
        history = await b.call("call_caller_history", {"call_id": call_id})
        if not any(c["id"] == call_id and c["agent_name"] == name for c in history["calls"]["items"]):
            fail(f"call_caller_history: {json.dumps(history)[:600]}", log)
        print("ok  call_list, call_get and call_caller_history of a row holding FF 41 are answered")

        # The instance socket: a command-line run beside the running application.
        env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
                   XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config",
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        env.pop("VORTELL_TEST_BRIDGE", None)
        done = await asyncio.to_thread(subprocess.run, [binary, "invoke", "call_get", json.dumps({"id": call_id})],
                                       env=env, capture_output=True, timeout=120)
        try:
            answer = json.loads(done.stdout.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            fail(f"vortell invoke call_get printed {done.stdout[:300]!r} (status {done.returncode})", log)
        if done.returncode != 0 or answer["call"]["agent_name"] != name:
            fail(f"vortell invoke call_get: {done.returncode} {json.dumps(answer)[:300]}", log)
        print("ok  vortell invoke call_get through the instance socket is answered")

        before = len(Capture.received)
        tested = await b.call("webhook_test", {"agent_id": agent_id, "kind": "post_call"})
        sent = [body for _, body in Capture.received[before:]]
        if not tested["ok"] or len(sent) != 1:
            fail(f"webhook_test: {json.dumps(tested, ensure_ascii=False)}; received {len(sent)}", log)
        if "Ana " + FFFD + FFFD not in json.dumps(sent[0], ensure_ascii=False):
            fail(f"the sample payload: {json.dumps(sent[0], ensure_ascii=False)[:600]}", log)
        print("ok  webhook_test of an agent whose name holds C0 AF is answered, its payload sent")


def main():
    binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vortell-bad-bytes-")
    try:
        script = os.path.join(root, "surrogate_server.py")
        with open(script, "wb") as f:
            f.write(SERVER)
        state = {}
        with serving(ToolModel, Capture) as (model, capture):
            port, hook = model.server_address[1], capture.server_address[1]
            run_app(binary, "", lambda url, log: first_run(url, log, port, hook, script, state), root=root)
            damage(root, state["call_id"], state["agent_id"])
            run_app(binary, "", lambda url, log: second_run(url, log, binary, root, state["call_id"],
                                                            state["agent_id"]), root=root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok (every answer sent, whatever bytes it carries)")


if __name__ == "__main__":
    main()
