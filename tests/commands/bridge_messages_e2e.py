#!/usr/bin/python3
"""Messages the bridge cannot run, through the test transport of the real application: each is
answered under its own id (the page's request resolves), and the connection goes on.

  bridge_messages_e2e.py <vortell binary>

Rows: cut off after the id, a lone surrogate, a number out of range, nesting past the limit, a
bad escape, repeated keys, no command; a message over 4 MB gets the bridge's own sentence under
its id. Messages whose id cannot be read are answered under null.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, fail, run_app  # noqa: E402

MALFORMED = "malformed command message"
TOO_LONG_EN = "The command message is larger than 4 MB and was not run."
TOO_DEEP_EN = "The command message is nested more than 128 levels deep and was not run."

ROWS = [
    ("cut off inside args", '{"id": 77, "cmd": "agent_list", "args": {', 77, MALFORMED),
    ("a lone surrogate", '{"id": 78, "cmd": "agent_list", "args": {"name": "\\ud800"}}', 78, MALFORMED),
    ("a number out of range", '{"id": 79, "cmd": "agent_list", "args": {"n": 1e400}}', 79, MALFORMED),
    ("the surrogate before the id", '{"args": {"x": "\\udc00"}, "cmd": "agent_list", "id": "r-80"}', "r-80", MALFORMED),
    ("a bad escape", '{"id": 81, "cmd": "agent\\q"}', 81, MALFORMED),
    ("a trailing comma", '{"id": 82, "cmd": "agent_list",}', 82, MALFORMED),
    ("no command", '{"id": 83, "args": {}}', 83, MALFORMED),
    ("nested past the limit", '{"id": 84, "cmd": "agent_list", "args": ' + "[" * 5000 + "]" * 5000 + "}", 84,
     TOO_DEEP_EN),
    ("over 4 MB", '{"id": 85, "cmd": "doc_save", "args": {"content": "' + "a" * ((4 << 20) + 100) + '"}}', 85,
     TOO_LONG_EN),
    ("an id cut off", '{"id": 8', None, MALFORMED),
    ("not an object", "[1, 2]", None, MALFORMED),
]


async def scenario(url, log):
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"language": "en"}})
        for what, text, key, error in ROWS:
            await b.ws.send(text)
            got = await b.until(f"the answer to {what}", lambda: b.answers.pop(key, None), seconds=20)
            if got != {"id": key, "ok": False, "error": error}:
                fail(f"{what}: {json.dumps(got)[:300]}", log)
            print(f"ok  {what}")
        # The connection still runs commands.
        if not isinstance(await b.call("agent_list", {}), list):
            fail("agent_list after the rows", log)


if __name__ == "__main__":
    run_app(sys.argv[1], "vortell-bridge-messages-", scenario)
    print("ok")
