#!/usr/bin/python3
"""A replace import while a chat test is live, in one running application, with no cloud key.

  transfer_live_e2e.py <vortell binary>

On 127.0.0.1: a fake OpenAI-compatible model server (e2e_support.Model) and the application in its
test mode, driven through its test transport. An agent on the local model; a backup exported with
the call history (no calls yet); a first chat test that ends; a second one left live; then the
backup imported with "replace": the first call, which the file lacks, is gone, while the live call
keeps its row, goes on (the caller's next line is answered) and finishes normally, its end and
turns recorded.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Model, bridge, fail, run_app, serving  # noqa: E402


async def chat(b, agent_id):
    started = await b.call("test_chat_start", {"request": {
        "agent_id": agent_id, "draft": None, "speak": False, "caller_number": None}})
    return started["session_id"], started["call_id"]


async def finish(b, session, call_id, text):
    """The caller says `text`; the call ends (by the agent's tool, else the owner hangs up)."""
    await b.call("test_chat_send", {"session_id": session, "text": text})
    await b.until("the agent's answer", lambda: any(
        t["role"] == "agent" and "programez" in t["text"] for t in b.turns(call_id)))
    await b.hang_up(call_id)


async def scenario(url, log, model, folder):
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{model}/v1"}})
        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        agent["first_message"] = "Bună ziua, aici Ana."
        agent["advanced"]["opening"] = "fixed"
        stored = await b.call("agent_create", {"input": agent})

        exported = await b.call("transfer_export", {"path": f"{folder}/before", "options": {
            "with_secrets": False, "password": None, "with_calls": True, "with_recordings": False}})

        session_a, call_a = await chat(b, stored["id"])
        await finish(b, session_a, call_a, "Vreau o programare, sunt Ion.")
        session_b, call_b = await chat(b, stored["id"])
        await b.until("the live call's greeting", lambda: any(t["role"] == "agent" for t in b.turns(call_b)))

        preview = await b.call("transfer_inspect", {"path": exported["path"], "password": None})
        result = await b.call("transfer_import", {"token": preview["token"],
                                                  "options": {"mode": "replace", "take_calls": True}})
        if not result["backup_dir"]:
            fail(f"import result {result}", log)

        try:
            gone = await b.call("call_get", {"id": call_a})
            fail(f"the ended call the file lacks is still here: {gone}", log)
        except RuntimeError:
            pass
        live = await b.call("call_get", {"id": call_b})
        if live.get("call", live)["status"] != "live":
            fail(f"the live call after the import: {live}", log)

        await finish(b, session_b, call_b, "Vreau o programare, sunt Ion.")
        detail = await b.poll("call_get", {"id": call_b}, lambda d: d.get("call", d)["status"] != "live"
                              and d.get("call", d).get("ended_at"))
        call = detail.get("call", detail)
        if call["status"] == "live" or not call.get("ended_at"):
            fail(f"the live call did not finish its row: {call}", log)
        # Its turns from before the import (the greeting) and after it (the caller's line) are stored.
        texts = [(t["role"], t["text"]) for t in detail["turns"]]
        if ("agent", "Bună ziua, aici Ana.") not in texts or not any(r == "caller" and "programare" in x for r, x in texts):
            fail(f"the live call's turns: {texts}", log)
    print("ok (the live call kept its row through a replace import and finished normally)")


def main():
    with serving(Model) as (model,), tempfile.TemporaryDirectory(prefix="vortell-transfer-live-") as folder:
        run_app(sys.argv[1], "vortell-transfer-live-e2e-",
                lambda url, log: scenario(url, log, model.server_address[1], folder))


if __name__ == "__main__":
    main()
