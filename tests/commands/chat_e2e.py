#!/usr/bin/python3
"""The chat test of one running application, end to end, with no cloud key.

  chat_e2e.py <vortell binary>

Starts, on 127.0.0.1:
  - a fake OpenAI-compatible model server replaying streamed replies: the caller's first line is
    answered with a sentence and, when the request offers the hang-up tool, a call of
    "inchide_apelul"; the summary request gets a JSON summary;
  - a capture server for the post-call webhook;
  - the application in its test mode, driven through its test transport (one process, so the
    session lives between commands).
Then: an agent on the local model with a post-call webhook, a greeting and instructions written
as templates, "test_chat_start", "test_chat_send", and checks the rendered greeting and system
prompt, the turns, the events, the agent's hang-up (or, while replies have no tools, the owner's),
the finished row with summary and outcome, and the webhook received.

A second chat runs with the window in Romanian: the model calls a tool it was not offered, then
says goodbye with a personal identification number and hangs up. Read after the window switched
to English, the tools' answers, the masks over the number and why the call ended are English,
while the model was given the answers in Romanian, the call's language.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Capture, Model, bridge, fail, run_app, serving, sse  # noqa: E402


class Phrases(Model):
    """The first chat's model, and for a conversation whose caller gives a number ("CNP"): a call of
    "cauta_programare", which the agent has no such tool for; to its answer, a goodbye with the
    number and a call of "inchide_apelul"; to that one's answer, nothing more."""

    def do_POST(self):
        body = json.loads(self.body())
        messages = body.get("messages", [])
        tools = [t["function"]["name"] for t in body.get("tools", [])]
        if not tools or not any(m["role"] == "user" and "CNP" in (m.get("content") or "") for m in messages):
            return super().do_POST()
        Model.requests.append(body)
        last = messages[-1]

        def calling(name, text=None):
            said = [{"index": 0, "delta": {"content": text}, "finish_reason": None}] if text else []
            return said + [{"index": 0, "delta": {"tool_calls": [{"index": 0, "id": "call_" + name, "type": "function",
                                                                  "function": {"name": name, "arguments": "{}"}}]},
                            "finish_reason": None},
                           {"index": 0, "delta": {}, "finish_reason": "tool_calls"}]
        if last["role"] == "user":
            chunks = calling("cauta_programare")
        elif last.get("tool_call_id") == "call_cauta_programare":
            chunks = calling("inchide_apelul", "La revedere 1850101123456")
        else:
            chunks = [{"index": 0, "delta": {}, "finish_reason": "stop"}]
        self.reply(200, sse(chunks), "text/event-stream")


async def phrases(url, log):
    """The second chat: run in Romanian, read in English."""
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"language": "ro"}})
        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        agent["first_message"] = "Bună ziua!"
        agent["advanced"]["opening"] = "fixed"
        stored = await b.call("agent_create", {"input": agent})
        started = await b.call("test_chat_start", {"request": {"agent_id": stored["id"], "draft": None, "speak": False}})
        call_id = started["call_id"]
        await b.call("test_chat_send", {"session_id": started["session_id"], "text": "Aș vrea o programare, CNP 1850101123456."})
        await b.ended(call_id)
        await b.call("settings_update", {"patch": {"language": "en"}})
        detail = await b.call("call_get", {"id": call_id})

    given = [m["content"] for r in Model.requests for m in r.get("messages", []) if m["role"] == "tool"]
    if "Instrumentul „cauta_programare” nu există." not in given:
        fail(f"the model was not given the answer in the call's language: {given}", log)
    turns = detail["turns"]
    tool = {t["meta"]["tool_name"]: t for t in turns if t["role"] == "tool"}
    caller = [t["text"] for t in turns if t["role"] == "caller"]
    agent = [t["text"] for t in turns if t["role"] == "agent"]
    expected = [
        ("the made-up tool's answer", tool.get("cauta_programare", {}).get("meta", {}).get("tool_result"),
         'The tool "cauta_programare" doesn\'t exist.'),
        ("the hang-up's answer", tool.get("inchide_apelul", {}).get("meta", {}).get("tool_result"),
         "The call will end after the closing message."),
        ("the caller's line", caller[-1] if caller else None, "Aș vrea o programare, CNP [hidden number]."),
        ("the agent's goodbye", agent[-1] if agent else None, "La revedere [hidden number]"),
        ("why it ended", detail["call"]["end_reason"].get("detail"),
         "after the line “La revedere [hidden number]” (the caller had said: “Aș vrea o programare, CNP [hidden number].”)"),
    ]
    for what, got, want in expected:
        if got != want:
            fail(f"{what}: {got!r}, not {want!r}", log)
    print("ok (a chat in Romanian read in English)")


async def scenario(url, log, model, capture):
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{model}/v1"}})
        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        agent["webhooks"]["post_call_url"] = f"http://127.0.0.1:{capture}/hook"
        agent["first_message"] = "{{salut}}, aici {{nume_agent}}"
        agent["advanced"]["opening"] = "fixed"
        agent["prompt"] = ("Ești recepționera cabinetului. {{#interval 00:00-00:00}}Cabinetul e deschis non-stop."
                           "{{#altfel}}Cabinetul e închis.{{/interval}}")
        stored = await b.call("agent_create", {"input": agent})

        started = await b.call("test_chat_start", {"request": {
            "agent_id": stored["id"], "draft": None, "speak": False, "caller_number": "0040 (722) 123-456"}})
        call_id = started["call_id"]
        await b.call("test_chat_send", {"session_id": started["session_id"], "text": "Vreau o programare, sunt Ion."})

        await b.until("the agent's answer", lambda: any(
            t["role"] == "agent" and "programez" in t["text"] for t in b.turns(call_id)))
        offered_tools = any("inchide_apelul" in [t["function"]["name"] for t in r.get("tools", [])]
                            for r in Model.requests)
        if not offered_tools:
            # Replies without tools cannot end the call themselves: the owner hangs up.
            await b.call("call_hangup", {"call_id": call_id})
        ended = await b.ended(call_id)
        await b.until("the post-call webhook", lambda: Capture.received)
        detail = await b.poll("call_get", {"id": call_id}, lambda d: d.get("call", d).get("webhook_status")
                              and d.get("call", d).get("summary"))
        call = detail.get("call", detail)

    roles = [t["role"] for t in b.turns(call_id)]
    if "caller" not in roles or "agent" not in roles:
        fail(f"turns {roles}", log)
    # The caller's line may be stored before the opening is (it arrives while the opening plays).
    greeting = next(t for t in b.turns(call_id) if t["role"] == "agent")
    if not re.fullmatch(r"Bună (dimineața|ziua|seara), aici Ana", greeting["text"]):
        fail(f"the greeting was not rendered: {greeting}", log)
    system = Model.requests[0]["messages"][0]  # the answer to the caller's line (the opening is fixed)
    if system["role"] != "system" or "{{" in system["content"] or "Cabinetul e deschis non-stop." not in system["content"] \
            or "Cabinetul e închis." in system["content"]:
        fail(f"the system prompt was not rendered: {system}", log)
    if not b.named("call:started"):
        fail("no call:started", log)
    if call["status"] == "live" or not call.get("ended_at"):
        fail(f"row not finished: {call}", log)
    if call.get("summary") != "Ion a cerut o programare." or call.get("outcome") != "achieved":
        fail(f"summary/outcome: {call}", log)
    if not call["webhook_status"]["ok"]:
        fail(f"webhook status {call['webhook_status']}", log)
    path, payload = Capture.received[0]
    if path != "/hook" or payload["event"] != "call.ended" or payload["call_id"] != call_id or payload["test"] is not True:
        fail(f"webhook payload {payload}", log)
    if payload["from"] != "+40722123456":
        fail(f"caller number {payload['from']}", log)
    if offered_tools:
        if "tool" not in roles:
            fail(f"no tool turn: {roles}", log)
        if ended[0]["end_reason"]["kind"] != "agent_hangup":
            fail(f"ended by {ended[0]['end_reason']}", log)
        print("ok (agent hang-up through the tool)")
    else:
        if ended[0]["end_reason"]["kind"] != "operator_hangup":
            fail(f"ended by {ended[0]['end_reason']}", log)
        print("ok (replies without tools: the owner hung up)")


def main():
    async def both(url, log, model, capture):
        await scenario(url, log, model, capture)
        await phrases(url, log)

    with serving(Phrases, Capture) as (model, capture):
        run_app(sys.argv[1], "vortell-chat-e2e-",
                lambda url, log: both(url, log, model.server_address[1], capture.server_address[1]))


if __name__ == "__main__":
    main()
