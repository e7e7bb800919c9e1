#!/usr/bin/python3
"""The list of the local commands the owner confirmed, a named pipe, with the real application
running (its test mode, a keyring of its own: with_keyring.sh).

  mcp_confirmed_e2e.py <vortell binary>

Some program of the user's left a named pipe at $XDG_CONFIG_HOME/vortell/confirmed-commands. The
save of a local tool server whose command the owner confirms answers at once with the one error
that the list isn't a file, and saves nothing; every other command answers as ever, the same save
through `vortell invoke` answers the same, and a stop ends the application within its time.
"""
import asyncio
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, fail, run_app  # noqa: E402

LOCAL_SERVER = {"name": "Local", "transport": "stdio", "command": "node", "args": ["server.mjs"], "timeout_ms": 30000}
STOP_WITHIN = 20  # [s] the stop's own bound is 15 s; a stuck one never ends
NOT_A_FILE = ("„confirmed-commands” nu este un fișier.", "“confirmed-commands” isn't a file.")


def ended(pid):
    """Whether the process has exited (a zombie its parent has not reaped yet counts)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def refused_as_not_a_file(text):
    return "invalid_input" in text and any(t in text for t in NOT_A_FILE)


def main():
    binary = sys.argv[1]

    async def scenario(url, log, pid):
        async with bridge(url) as b:
            root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(log))))
            pipe = f"{root}/config/vortell/confirmed-commands"
            os.makedirs(os.path.dirname(pipe), exist_ok=True)
            os.mkfifo(pipe)
            try:
                await b.call("mcp_server_save", {"id": None, "input": LOCAL_SERVER, "confirm_command": True})
                fail("a local server was saved with a pipe as the confirmed commands' list", log)
            except TimeoutError:
                fail("the save with a pipe as the confirmed commands' list never answered", log)
            except RuntimeError as e:
                if not refused_as_not_a_file(str(e)):
                    fail(f"the save's error: {e}", log)
            try:
                await b.call("settings_update", {"patch": {"retention_days": 31}})
                await b.call("call_list", {"filter": {}})
                await b.call("agent_list", {})
                if await b.call("mcp_server_list", {}):
                    fail("the server was saved without its confirmation", log)
            except TimeoutError as e:
                fail(f"{e} never answered after the save", log)

            # A second client: the command handed to the running application answers the same.
            env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
                       XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config")
            env.pop("VORTELL_TEST_BRIDGE", None)
            invoked = await asyncio.create_subprocess_exec(
                binary, "invoke", "mcp_server_save",
                json.dumps({"id": None, "confirm_command": True, "input": LOCAL_SERVER}),
                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                out, _ = await asyncio.wait_for(invoked.communicate(), 60)
            except asyncio.TimeoutError:
                invoked.kill()
                await invoked.communicate()
                fail("vortell invoke mcp_server_save never answered", log)
            if invoked.returncode == 0 or not refused_as_not_a_file(out.decode(errors="replace")):
                fail(f"vortell invoke mcp_server_save: {out[-600:]!r}", log)

            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + STOP_WITHIN
            while not ended(pid):
                if time.monotonic() > deadline:
                    fail(f"the application did not stop within {STOP_WITHIN} s of SIGTERM", log)
                await asyncio.sleep(0.05)
    run_app(binary, "vortell-mcp-confirmed-e2e-", scenario, with_pid=True)
    print("ok")


if __name__ == "__main__":
    main()
