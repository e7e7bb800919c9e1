#!/usr/bin/python3
"""A stop ends the process whatever still runs, against the real binary.

  stop_e2e.py <vortell binary>

The application runs in its test mode (no display), with the sanitizers' leak check as the test
environment sets it. Commands that never return hold threads of the blocking pool (the test mode's
"test_stuck_job", standing in for an open of a named pipe that blocks for ever); then SIGTERM.
Each row: the process ends within 10 s with status 0 and no sanitizer report (10 s besides what
the thread that ends it waited for a CPU, on a machine that other work starves: the main thread's
shutdown or the stop's deadline, e2e_support.CpuWaits), its log names the
commands it did not wait for, and the database, read by the sqlite3 program, passes
`PRAGMA integrity_check`, keeps what was committed before the stop and holds nothing of a
transaction the stop cut short.
"""
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "commands"))
from e2e_support import CpuWaits, bridge, bridge_url, fail  # noqa: E402

STOP_LIMIT = 10
STUCK = 5

# (what, how many of the stuck jobs first open a transaction and hold the database's lock)
TABLE = [
    ("jobs stuck outside the database", 0),
    # The shutdown's own writes (the tunnel address cleared) then wait for the lock as well: the
    # stop's deadline cuts them short.
    ("one of them holding an open transaction", 1),
]


def log_text(log):
    return open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""


async def hold(url, log, in_transaction):
    async with bridge(url) as b:
        agent = await b.call("agent_blank", {"name": "Salvat înainte de oprire"})
        await b.call("agent_create", {"input": agent})
        for n in range(STUCK):
            args = {"in_transaction": n < in_transaction}
            await b.ws.send(json.dumps({"id": 1000 + n, "cmd": "test_stuck_job", "args": args}))
        # Every job holds its thread (and the one its lock) before the stop comes.
        deadline = time.monotonic() + 60
        while log_text(log).count("test: o lucrare blocată rulează") < STUCK:
            if time.monotonic() > deadline:
                fail("the stuck jobs did not all start", log)
            await asyncio.sleep(0.05)
        # A command that needs no blocking thread still answers meanwhile.
        if in_transaction == 0:
            await b.call("app_info", {})


def sqlite(db, sql):
    return subprocess.run(["sqlite3", db, sql], capture_output=True, text=True, timeout=60).stdout.strip()


def run_row(binary, what, in_transaction):
    root = tempfile.mkdtemp(prefix="vortell-stop-e2e-")
    try:
        env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
                   XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config", VORTELL_TEST_BRIDGE="1")
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "VORTELL_TEST_PROVIDER_BASE", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(k, None)
        log = f"{root}/state/vortell/logs/vortell.log"
        with open(f"{root}/stdout", "w+") as out, open(f"{root}/stderr", "w+") as err:
            proc = subprocess.Popen([binary], env=env, stdout=out, stderr=err, start_new_session=True)
            try:
                url = bridge_url(proc, out, log)
                asyncio.run(hold(url, log, in_transaction))
                waits = CpuWaits(proc.pid)
                asked = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                while (status := proc.poll()) is None:
                    waited = waits.read()
                    if time.monotonic() - asked > STOP_LIMIT + waited:
                        fail(f"{what}: still running {STOP_LIMIT} s after SIGTERM, besides {waited:.1f} s "
                             "the threads that end it waited for a CPU", log)
                    time.sleep(0.05)
                took = time.monotonic() - asked
                waited = waits.read()
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            err.seek(0)
            errors = err.read()
        if status != 0:
            fail(f"{what}: exit status {status}; stderr: {errors[-3000:]}", log)
        if "Sanitizer" in errors or "runtime error" in errors:
            fail(f"{what}: the sanitizers reported: {errors[-3000:]}", log)
        text = log_text(log)
        if f"{STUCK} comenzi încă rulau după 3 s: test_stuck_job ×{STUCK}" not in text:
            fail(f"{what}: the log does not name the commands still running", log)
        if "ies fără să aștept" not in text:
            fail(f"{what}: the log does not say the stop ended without them", log)
        db = f"{root}/data/vortell/vortell.sqlite"
        if (check := sqlite(db, "PRAGMA integrity_check")) != "ok":
            fail(f"{what}: integrity_check: {check!r}", log)
        if sqlite(db, "SELECT count(*) FROM agents WHERE name = 'Salvat înainte de oprire'") != "1":
            fail(f"{what}: the agent committed before the stop is gone", log)
        if sqlite(db, "SELECT count(*) FROM settings WHERE key = 'test.stuck_job'") != "0":
            fail(f"{what}: the write of the transaction cut short is in the database", log)
        print(f"ok  {what:45} ended {took:4.1f} s after SIGTERM (the threads that may end it waited {waited:.1f} s at most for a CPU), "
              "status 0, database whole")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    binary = sys.argv[1]
    if shutil.which("sqlite3") is None:
        print("SKIP: sqlite3 not installed")
        return
    for what, in_transaction in TABLE:
        run_row(binary, what, in_transaction)
    print("ok (a stop with commands stuck ends in time, and the database passes its integrity check)")


if __name__ == "__main__":
    main()
