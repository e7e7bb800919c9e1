#!/usr/bin/python3
"""Caller memory through the real application, end to end, with no cloud key.

  memory_e2e.py <vortell binary>

The fake local model of e2e_support.py (an OpenAI-compatible server on 127.0.0.1, as chat_e2e.py
uses) and the application in its test mode, driven through its test transport. Three chat
tests of one agent:
  1. from 0722 123 456: the call ends and gets its summary ("Ion a cerut o programare.");
  2. from 0722-123-456 (the same caller): the model's system prompt carries the caller-memory
     block with that summary and the sentence that the number can be forged, and the transcript
     starts with the tool turn "memorie_apelant" naming call 1;
  3. from 0733 999 888 (a stranger): no memory block, no memory turn.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Model, bridge, fail, run_app, serving  # noqa: E402

HEADER = "Istoricul recent al acestui apelant"
FORGED = "Numărul apelantului poate fi falsificat"


async def chat(b, agent_id, number, log):
    """One chat test to its end: the call id, the system prompt the model got, the call's turns."""
    before = len(Model.requests)
    started = await b.call("test_chat_start", {"request": {
        "agent_id": agent_id, "draft": None, "speak": False, "caller_number": number}})
    call_id = started["call_id"]
    await b.call("test_chat_send", {"session_id": started["session_id"], "text": "Vreau o programare, sunt Ion."})
    await b.until("the agent's answer", lambda: any(t["role"] == "agent" and "programez" in t["text"]
                                                    for t in b.turns(call_id)))
    conversation = [r for r in Model.requests[before:] if r["messages"] and r["messages"][0]["role"] == "system"
                    and "rezumat" not in (r["messages"][-1].get("content") or "")]
    if not conversation:
        fail(f"no conversation request for {number}", log)
    system = conversation[0]["messages"][0]["content"]
    await b.hang_up(call_id)
    detail = await b.poll("call_get", {"id": call_id}, lambda d: d["call"].get("summary"))
    if not detail["call"].get("summary"):
        fail(f"call {call_id} got no summary", log)
    return call_id, system, detail["turns"]


async def scenario(url, log, model):
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{model}/v1"}})
        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        stored = await b.call("agent_create", {"input": agent})
        if not stored["advanced"]["caller_memory"]["enabled"]:
            fail("caller memory is off for a new agent", log)

        first, system1, turns1 = await chat(b, stored["id"], "0722 123 456", log)
        if HEADER in system1 or any(t["role"] == "tool" and t["meta"].get("tool_name") == "memorie_apelant" for t in turns1):
            fail("the first call of a number remembered something", log)

        second, system2, turns2 = await chat(b, stored["id"], "0722-123-456", log)
        if HEADER not in system2 or "Ion a cerut o programare." not in system2 or FORGED not in system2:
            fail(f"no caller memory in the second call's prompt: {system2}", log)
        note = turns2[0]
        if note["role"] != "tool" or note["meta"].get("tool_name") != "memorie_apelant" or note["at_ms"] != 0:
            fail(f"the second call does not start with the memory note: {turns2}", log)
        if note["meta"].get("tool_result") != f'["{first}"]':
            fail(f"the memory note names {note['meta'].get('tool_result')}, not call {first}", log)

        _, system3, turns3 = await chat(b, stored["id"], "0733 999 888", log)
        if HEADER in system3 or any(t["meta"].get("tool_name") == "memorie_apelant" for t in turns3):
            fail("a stranger's call was given someone's memory", log)
    print("ok (memory for the returning number, none for a stranger)")


def main():
    with serving(Model) as (model,):
        run_app(sys.argv[1], "vortell-memory-e2e-", lambda url, log: scenario(url, log, model.server_address[1]))


if __name__ == "__main__":
    main()
