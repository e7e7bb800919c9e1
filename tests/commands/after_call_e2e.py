#!/usr/bin/python3
"""After-call runs through the real application, end to end, with no cloud key.

  after_call_e2e.py <vortell binary>

The fake local model of e2e_support.py answers the calls; the same server answers the after-call
requests (recognised by their system prompt) as a model that uses the "echo" tool of a real tool
server (@modelcontextprotocol/server-everything over stdio, installed by scripts/bootstrap). One
agent with an after-call instruction and that tool:
  1. a chat test from Ion: its run takes two rounds, calls "echo" with {"message": "Ion"} and ends
     "done"; the call's detail shows the run, its step and its outcome;
  2. a chat test asking for "argumente greșite": the model writes arguments the tool's schema
     refuses; the step is refused with the check's text, the model is told the same and answers;
  3. the editor's probe of call 1: a dry detail (run 0) with a "dry" step, nothing stored;
  4. a manual re-run of call 1: run 2, whose prompt lists what run 1 already did;
  5. start-up repair: with the application stopped, run 2 of call 1 (a tool succeeded) and the
     run of call 2 (only a refused step) are left "running"; at the next start the first becomes
     "interrupted" and the second runs again to "done".
"""
import glob
import json
import os
import shutil
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Model, bridge, fail, run_app, serving, sse  # noqa: E402

EVERYTHING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "mcp-servers", "node_modules",
                          "@modelcontextprotocol", "server-everything", "dist", "index.js")
AFTER = "Lucrezi după încheierea unui apel"
ANSWER = "Am trimis ecoul pentru Ion."
REFUSED = "The tool wasn't called: The required argument “message” is missing."


class AfterModel(Model):
    """The call's model of e2e_support, plus the after-call model: in its first round it calls the
    echo tool (with arguments missing the required "message" when the call asked for "argumente
    greșite"); once a tool answered (or was refused) it gives its final answer."""
    after = []

    def do_POST(self):
        body = json.loads(self.body())
        messages = body["messages"]
        if not (messages and messages[0]["role"] == "system" and AFTER in messages[0]["content"]):
            return super().do_POST()
        AfterModel.after.append(body)
        echo = next((t["function"]["name"] for t in body.get("tools", []) if t["function"]["name"].endswith("echo")),
                    None)
        if messages[-1]["role"] == "tool" or echo is None:
            chunks = [{"index": 0, "delta": {"content": ANSWER}, "finish_reason": None},
                      {"index": 0, "delta": {}, "finish_reason": "stop"}]
        else:
            args = {"mesaj": "Ion"} if "argumente greșite" in messages[1]["content"].lower() else {"message": "Ion"}
            chunks = [{"index": 0, "delta": {"tool_calls": [{"index": 0, "id": "t1", "type": "function", "function": {
                "name": echo, "arguments": json.dumps(args)}}]}, "finish_reason": None},
                      {"index": 0, "delta": {}, "finish_reason": "tool_calls"}]
        self.reply(200, sse(chunks), "text/event-stream")


async def chat(b, agent_id, text, log):
    """One chat test to its end (the agent hangs up after its answer); the call id."""
    started = await b.call("test_chat_start", {"request": {
        "agent_id": agent_id, "draft": None, "speak": False, "caller_number": "0722 123 456"}})
    call_id = started["call_id"]
    await b.call("test_chat_send", {"session_id": started["session_id"], "text": text})
    try:
        await b.ended(call_id)
    except TimeoutError:
        fail(f"call {call_id} did not end", log)
    return call_id


async def settled(b, call_id, log, want=("done", "error", "interrupted", "skipped")):
    """The call's detail once its latest run reached one of `want`."""
    detail = await b.poll("call_get", {"id": call_id},
                          lambda d: d.get("after_call") and d["after_call"]["status"] in want)
    if not detail.get("after_call") or detail["after_call"]["status"] not in want:
        fail(f"call {call_id}: the after-call run did not settle: {detail.get('after_call')}", log)
    return detail


async def first_start(url, log, model, state):
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{model}/v1",
                                                   "language": "en"}})
        server = await b.call("mcp_server_save", {"id": None, "confirm_command": True, "input": {
            "name": "Everything", "transport": "stdio", "command": "node", "args": [EVERYTHING, "stdio"],
            "timeout_ms": 30000}})
        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        agent["after_call"] = {"enabled": True, "instructions": "Trimite un ecou cu numele clientului.",
                               "run_on_tests": True,
                               "mcp_servers": [{"server_id": server["id"], "allowed_tools": ["echo"]}]}
        stored = await b.call("agent_create", {"input": agent})
        state["agent"] = stored["input"] if "input" in stored else agent

        # 1. Two rounds and a tool call.
        first = await chat(b, stored["id"], "Vreau o programare, sunt Ion.", log)
        detail = await settled(b, first, log)
        run = detail["after_call"]
        if run["status"] != "done" or run["answer"] != ANSWER or run["dry"]:
            fail(f"run 1 of call {first}: {run}", log)
        steps = run["steps"]
        if len(steps) != 1 or steps[0]["tool"] != "echo" or steps[0]["status"] != "succeeded" \
                or "Echo: Ion" not in (steps[0]["result"] or "") or steps[0]["round"] != 0:
            fail(f"the echo step of call {first}: {steps}", log)
        full = await b.call("after_call_run", {"call_id": first, "run": 1})
        if len(full["rounds"]) != 2 or full["rounds"][1]["text"] != ANSWER or not full["tools"] \
                or full["tools"][0]["tool"] != "echo" or "Ion" not in full["prompt_user"]:
            fail(f"the journal of run 1: {json.dumps(full)[:2000]}", log)
        if not full["item"]["outcome"].startswith("Called"):
            fail(f"the outcome line of run 1: {full['item']['outcome']}", log)
        progress = [p for p in b.named("after_call:progress") if p["item"]["call_id"] == first]
        if [p["item"]["status"] for p in progress][-1:] != ["done"] or progress[0]["agent_id"] != stored["id"]:
            fail(f"the progress events of run 1: {[p['item']['status'] for p in progress]}", log)

        # 2. Arguments the schema refuses.
        second = await chat(b, stored["id"], "Argumente greșite, vă rog.", log)
        run = (await settled(b, second, log))["after_call"]
        if run["status"] != "done" or [s["status"] for s in run["steps"]] != ["refused"] \
                or run["steps"][0]["result"] != REFUSED:
            fail(f"the refused step of call {second}: {run}", log)
        told = [m["content"] for m in AfterModel.after[-1]["messages"] if m["role"] == "tool"]
        if told != [REFUSED]:
            fail(f"the model was told {told}", log)

        # 3. The editor's probe: dry, run 0, nothing stored.
        probed = await b.call("after_call_probe", {"request": {"call_id": first, "draft": agent}})
        if not probed["probe"] or probed["item"]["run"] != 0 or [s["status"] for s in probed["steps"]] != ["dry"] \
                or probed["answer"] != ANSWER:
            fail(f"the probe: {json.dumps(probed)[:2000]}", log)
        if (await b.call("call_get", {"id": first}))["after_call"]["run"] != 1:
            fail("the probe stored a run", log)

        # 4. A manual re-run sees what run 1 did.
        await b.call("after_call_rerun", {"call_id": first})
        run = (await settled(b, first, log))["after_call"]
        again = await b.call("after_call_run", {"call_id": first, "run": 2})
        if run["run"] != 2 or "<rulari_anterioare>" not in again["prompt_user"]:
            fail(f"the re-run: {json.dumps(again)[:2000]}", log)
        state["calls"] = (first, second)


def leave_running(root, first, second):
    db = sqlite3.connect(glob.glob(f"{root}/data/*/vortell.sqlite")[0])
    db.execute("UPDATE after_call_runs SET status = 'running', answer = NULL WHERE call_id = ? AND run = 2", (first,))
    db.execute("UPDATE after_call_runs SET status = 'running', answer = NULL WHERE call_id = ? AND run = 1", (second,))
    db.commit()
    db.close()


async def second_start(url, log, state):
    first, second = state["calls"]
    before = len(AfterModel.after)
    async with bridge(url) as b:
        run = (await settled(b, first, log))["after_call"]
        if run["status"] != "interrupted" or run["run"] != 2:
            fail(f"call {first} after the restart: {run}", log)
        run = (await settled(b, second, log, want=("done",)))["after_call"]
        if run["steps"][0]["result"] != REFUSED or len(AfterModel.after) <= before:
            fail(f"call {second} did not run again: {run}", log)
    with open(log, encoding="utf-8") as f:
        if "1 rulări reluate, 1 întrerupte" not in f.read():
            fail("no repair line in the log", log)


def main():
    if not os.path.exists(EVERYTHING):
        print("skip: run scripts/bootstrap (tests/peers/mcp-servers)")
        sys.exit(77)
    root = tempfile.mkdtemp(prefix="vortell-after-call-e2e-")
    state = {}
    try:
        with serving(AfterModel) as (model,):
            port = model.server_address[1]
            run_app(sys.argv[1], "", lambda url, log: first_start(url, log, port, state), root=root)
            leave_running(root, *state["calls"])
            run_app(sys.argv[1], "", lambda url, log: second_start(url, log, state), root=root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok (two rounds with a tool call, a refused call, a probe, a re-run, start-up repair)")


if __name__ == "__main__":
    main()
