#!/usr/bin/python3
"""Self-update through the real application: the program runs from an install folder
(<data>/vortell/app/1.0.0, made current by the link "current"), its test-mode feed is an https fake
on 127.0.0.1 behind a throw-away CA, and the release of 1.1.0 (package, signature, feed document) is
made by the maker's scripts/package with a minisign key made here. Through the test transport: the
status says it installs itself, a check finds 1.1.0 and downloads it, the install swaps "current"
to 1.1.0, and the application quits and execs the new launcher (a script that records its
arguments) without "--autostart", leaving the restart marker.

    update_e2e.py <vortell binary>
"""
import asyncio
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import bridge, bridge_url, fail  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers")
PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "package")


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_ca(d):
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=Vortell update e2e CA", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
    with open(f"{d}/ext.cnf", "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-subj", "/CN=127.0.0.1", "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr")
    run("openssl", "x509", "-req", "-days", "2", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey",
        f"{d}/ca.key", "-CAcreateserial", "-extfile", f"{d}/ext.cnf", "-out", f"{d}/server.pem")


def make_release(d, record, port):
    """The release of 1.1.0 as a maker makes it, for the feed on `port`: its folder holds a program
    that records how it was started."""
    app = f"{d}/pkg"
    os.makedirs(f"{app}/resources")
    with open(f"{app}/vortell", "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "1.1.0" "$@" > "{record}"\n')
    os.chmod(f"{app}/vortell", 0o755)
    with open(f"{app}/resources/version.txt", "w") as f:
        f.write("1.1.0")
    with open(f"{d}/notes.md", "w") as f:
        f.write("Mai bine.")
    run(PACKAGE, "--from", app, "--version", "1.1.0", "--feed", f"https://127.0.0.1:{port}/feed.json",
        "--package-url", f"https://127.0.0.1:{port}/assets/", "--key", f"{d}/key.sec", "--pub", f"{d}/key.pub",
        "--notes", f"{d}/notes.md", "--out", f"{d}/feed")


def main():
    binary = sys.argv[1]
    # Beside the binary, so that the install folder can take a hard link of it (the test build is
    # about a gigabyte); a copy when the link cannot be made.
    root = tempfile.mkdtemp(prefix="vortell-update-e2e-", dir=os.path.dirname(os.path.abspath(binary)))
    feed = None
    proc = None
    log = f"{root}/state/vortell/logs/vortell.log"
    try:
        os.makedirs(f"{root}/feed")
        make_ca(root)
        record = f"{root}/restarted.txt"
        run("minisign", "-G", "-W", "-p", f"{root}/key.pub", "-s", f"{root}/key.sec")
        feed = subprocess.Popen(["/usr/bin/python3", f"{PEERS}/release_feed.py", "--dir", f"{root}/feed", "--cert",
                                 f"{root}/server.pem", "--key", f"{root}/server.key"],
                                stdout=subprocess.PIPE, text=True, start_new_session=True)
        port = int(feed.stdout.readline().split()[1])
        make_release(root, record, port)
        with open(f"{root}/key.pub", "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()

        # The install folder, with a copy of the program as the running version.
        app = f"{root}/data/vortell/app"
        os.makedirs(f"{app}/1.0.0")
        try:
            os.link(binary, f"{app}/1.0.0/vortell")
        except OSError:
            shutil.copy2(binary, f"{app}/1.0.0/vortell")
        os.symlink("1.0.0", f"{app}/current")

        env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
                   XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config", VORTELL_TEST_BRIDGE="1",
                   VORTELL_TEST_PROVIDER_BASE=f"update_feed=https://127.0.0.1:{port}/feed.json",
                   VORTELL_TEST_UPDATE_PUBKEY=pubkey, VORTELL_TEST_CA_FILE=f"{root}/ca.pem",
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        out = open(f"{root}/stdout", "w+")
        proc = subprocess.Popen([f"{app}/current/vortell", "--autostart"], env=env, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        url = bridge_url(proc, out, log)

        async def scenario():
            async with bridge(url) as b:
                s = await b.call("update_status", {})
                if s["phase"] != "idle" or not s["self_install"] or s["current_version"] != "1.0.0":
                    fail(f"status at start: {s}", log)
                s = await b.call("update_check", {})
                if not s["update"] or s["update"]["version"] != "1.1.0":
                    fail(f"check: {s}", log)
                s = await b.poll("update_status", {}, lambda r: r["phase"] in ("ready", "error"))
                if s["phase"] != "ready":
                    fail(f"download: {s}", log)
                phases = [p["phase"] for p in b.named("update:status")]
                if "downloading" not in phases:
                    fail(f"no downloading event: {phases}", log)
                await b.call("update_install", {})
                await b.until("installing", lambda: "installing" in [p["phase"] for p in b.named("update:status")])

        asyncio.run(scenario())
        # The application goes down and the new launcher takes its place in the same process.
        try:
            code = proc.wait(60)
        except subprocess.TimeoutExpired:
            fail("the application did not restart", log)
        if code != 0:
            fail(f"the restarted program ended with {code}", log)
        with open(record) as f:
            args = f.read().split("\n")
        if args[0] != "1.1.0" or "--autostart" in args:
            fail(f"restart arguments: {args}", log)
        if os.readlink(f"{app}/current") != "1.1.0":
            fail("current does not point at 1.1.0", log)
        with open(f"{root}/data/vortell/update-restart") as f:
            if f.read() != "1":
                fail("restart marker", log)
        if not os.path.exists(f"{app}/1.0.0/vortell"):
            fail("the running version was removed", log)
        print("update e2e: ok")
    finally:
        for p in (proc, feed):
            if p and p.poll() is None:
                try:
                    os.killpg(p.pid, 9)
                except ProcessLookupError:
                    pass
                p.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
