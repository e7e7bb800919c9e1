#!/usr/bin/python3
"""One application per data folder, against the real binary.

  instance_e2e.py <vortell binary>

The application runs in its test mode (no display) with a chat test in progress, a live call
answered by a fake local model on 127.0.0.1. Then, on the same data folder:
- a second start of the application ends at once with status 2 and the message, in the running
  application's UI language, naming the data folder and the running process and saying that it has
  no window; it opens nothing of
  the folder (the first one's log gets no line of a second start-up);
- `vortell invoke active_calls` is run by the running application and prints its live call;
- the first application keeps its call live and answers in it as before.
"""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "commands"))
from e2e_support import Model, bridge, fail, run_app, serving  # noqa: E402

LIMIT = 60


def environment(root):
    """The variables `run_app` gives the first application, for the later starts."""
    env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
               XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config", VORTELL_TEST_BRIDGE="1",
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "VORTELL_TEST_PROVIDER_BASE", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    return env


async def scenario(binary, root, url, log, port):
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{port}/v1",
                                                   "language": "en"}})
        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        agent["first_message"] = "Bună ziua!"
        agent["advanced"]["opening"] = "fixed"
        agent_id = (await b.call("agent_create", {"input": agent}))["id"]
        started = await b.call("test_chat_start", {"request": {"agent_id": agent_id, "draft": None, "speak": False,
                                                               "caller_number": None}})
        call_id = started["call_id"]

        if not any(c["call"]["id"] == call_id for c in await b.call("active_calls", {})):
            fail("the chat test is not a live call", log)
        pid = int(open(f"{root}/data/vortell/vortell.lock").read().split()[0])
        with open(log, encoding="utf-8") as f:
            starts_before = f.read().count("pornire: datele sunt în")

        # A second start on the same folder.
        second = await asyncio.get_running_loop().run_in_executor(None, lambda: subprocess.run(
            [binary], env=environment(root), capture_output=True, text=True, timeout=LIMIT))
        # The running application has no display: it says so, and this start ends.
        expected = (f"Vortell is already running with the data folder {root}/data/vortell (process {pid}), but "
                    "without a window: it has no display to show one on. This start ends without changing anything.")
        if second.returncode != 2 or expected not in second.stderr:
            fail(f"the second start: status {second.returncode}, stdout {second.stdout!r}, stderr {second.stderr!r}", log)
        if "test-bridge:" in second.stdout:
            fail("the second start opened its test transport", log)

        # A command-line run on the same folder is answered by the running application.
        invoked = await asyncio.get_running_loop().run_in_executor(None, lambda: subprocess.run(
            [binary, "invoke", "active_calls"], env=environment(root), capture_output=True, text=True, timeout=LIMIT))
        if invoked.returncode != 0 or call_id not in invoked.stdout:
            fail(f"invoke: status {invoked.returncode}, stdout {invoked.stdout!r}, stderr {invoked.stderr[-2000:]!r}", log)

        # The first application's call is still live and still answers.
        if not any(c["call"]["id"] == call_id for c in await b.call("active_calls", {})):
            fail("the live call was closed by a later start", log)
        await b.call("test_chat_send", {"session_id": started["session_id"], "text": "Vreau o programare."})
        await b.until("the agent's answer", lambda: any(
            p["call_id"] == call_id and p["turn"]["role"] == "agent" and p["turn"]["text"].startswith("Sigur")
            for p in b.named("call:turn")))
        with open(log, encoding="utf-8") as f:
            text = f.read()
        if text.count("pornire: datele sunt în") != starts_before or "rămase „live”" in text:
            fail("a later start wrote to the running application's log or closed its calls", log)
        # The model's answer also hangs up (it is offered the hang-up tool), so on a slow machine the
        # call may already have ended by itself.
        try:
            await b.call("call_hangup", {"call_id": call_id})
        except RuntimeError as e:
            if "not_found" not in str(e):
                raise
        await b.ended(call_id)
    print(f"ok (the second start ended with status 2; invoke ran in process {pid}; the call stayed live)")


def main():
    binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vortell-instance-e2e-")
    try:
        with serving(Model) as (model,):
            run_app(binary, "", lambda url, log: scenario(binary, root, url, log, model.server_address[1]),
                    unset=("DBUS_SESSION_BUS_ADDRESS",), root=root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
