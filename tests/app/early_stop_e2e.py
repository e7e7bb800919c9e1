#!/usr/bin/python3
"""A stop at any moment of start-up ends the real binary in order, with status 0.

  early_stop_e2e.py <vortell binary>      (under xvfb-run and dbus-run-session for the window)

The application runs in its test mode, whose pause (VORTELL_TEST_PAUSE_AT) holds start-up at a
named phase until a stop signal has been caught: the signal comes at that very moment, however
fast or slow the machine is, with no delay guessed. The phases, in start-up's order:
  start    the first thing `run` does: nothing made yet, no log
  log      the folders, the lock and the log made; no window, no runtime
  runtime  the window made (with a display), the stop's watch set, the runtime not started
  loop     "pornire: gata" logged; the window's loop (or the headless wait) next
Each row: the signal (SIGTERM, once SIGINT), then the process ends by itself with status 0 (not by
the signal, not with GTK's 1); its log says the signal was received, then that the stop began
(after start-up finished) and ended ("oprire: gata"); the sanitizers report nothing. The
window's rows (with DISPLAY set) stop it before its loop has run and as its loop is about to start.
Two more rows find the data folder's lock held. By a running application, which a second start
asks to show its window: a stop that came at "start" ends the second start with status 0, before
it asks. By a command-line run, which start-up waits up to 30 s for, asking for the lock again
every 50 ms: once it has asked three times (seen through inotify), the signal comes and the lock
is let go at once; the start ends with status 0 and never takes the lock (no log is opened), where
a stop that only waited for the wait to end would take it and start.
"""
import ctypes
import fcntl
import select
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "commands"))
from e2e_support import fail  # noqa: E402

# A hung process is told apart from a slow one by this much; no row's time is asserted.
HANG = 120

# (the moment: a phase of the pause, or "lock wait"; the signal; with the window; the role of
# whoever holds the data folder's lock)
ROWS = [
    ("start", signal.SIGTERM, False, None),
    ("log", signal.SIGTERM, False, None),
    ("log", signal.SIGINT, False, None),
    ("runtime", signal.SIGTERM, False, None),
    ("loop", signal.SIGTERM, False, None),
    ("lock wait", signal.SIGTERM, False, "invoke"),
    ("start", signal.SIGTERM, False, "app"),
    ("runtime", signal.SIGTERM, True, None),
    ("loop", signal.SIGTERM, True, None),
]


def hold_lock(root, role):
    """The data folder's lock, taken as a process of `role` takes it ("<pid> <role>")."""
    folder = f"{root}/data/vortell"
    os.makedirs(folder, mode=0o700)
    lock = open(f"{folder}/vortell.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    lock.write(f"{os.getpid()} {role}\n")
    lock.flush()
    return lock


class Opens:
    """Counts the opens of one file (inotify's IN_OPEN), from now on."""
    IN_OPEN = 0x20
    EVENT_SIZE = 16  # struct inotify_event without a name: a watch on a file gives none

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.count = 0

    def read(self):
        while select.select([self.fd], [], [], 0)[0]:
            self.count += len(os.read(self.fd, 4096)) // self.EVENT_SIZE
        return self.count

    def close(self):
        os.close(self.fd)


def read(path):
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""


def wait_for(what, done, proc, log):
    deadline = time.monotonic() + HANG
    while not done():
        if proc.poll() is not None:
            fail(f"the process ended (status {proc.returncode}) before {what}", log)
        if time.monotonic() > deadline:
            fail(f"no {what} within {HANG} s", log)
        time.sleep(0.02)


def run_row(binary, phase, sig, window, holder):
    what = (f"{signal.Signals(sig).name} at \"{phase}\"{' with the window' if window else ''}"
            + (f", the lock held ({holder})" if holder else ""))
    root = tempfile.mkdtemp(prefix="vortell-early-stop-")
    lock = hold_lock(root, holder) if holder else None
    opens = Opens(lock.name) if phase == "lock wait" else None
    try:
        env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
                   XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config", VORTELL_TEST_BRIDGE="1",
                   VORTELL_TEST_PAUSE_AT=phase)
        if opens:
            del env["VORTELL_TEST_PAUSE_AT"]
        for k in ("WAYLAND_DISPLAY", "VORTELL_TEST_PROVIDER_BASE") + (() if window else ("DISPLAY",)):
            env.pop(k, None)
        if window:
            # GTK's and fontconfig's own allocations live to the process's end; headless rows keep
            # the leak check.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        log = f"{root}/state/vortell/logs/vortell.log"
        with open(f"{root}/stdout", "w+") as out, open(f"{root}/stderr", "w+") as err:
            proc = subprocess.Popen([binary], env=env, stdout=out, stderr=err, start_new_session=True)
            try:
                if opens:
                    wait_for("the lock asked for three times", lambda: opens.read() >= 3, proc, log)
                else:
                    wait_for(f"the pause at \"{phase}\"", lambda: f"test: pauză la {phase}\n" in read(err.name),
                             proc, log)
                proc.send_signal(sig)
                if opens:
                    # The signal is delivered before the process runs another instruction of its
                    # own: the next ask for the lock would find it free.
                    lock.close()
                try:
                    status = proc.wait(timeout=HANG)
                except subprocess.TimeoutExpired:
                    fail(f"{what}: still running {HANG} s after the signal", log)
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            errors = read(err.name)
        if status != 0:
            fail(f"{what}: exit status {status}; stderr: {errors[-3000:]}", log)
        if "Sanitizer" in errors or "runtime error" in errors:
            fail(f"{what}: the sanitizers reported: {errors[-3000:]}", log)
        text = read(log)
        if lock:
            if text:
                fail(f"{what}: the start went on after the stop: {text[-2000:]}", log)
            print(f"ok  {what:52} status 0, nothing opened")
            return
        lines = [f"oprire: semnalul {int(sig)} primit", "pornire: gata", "oprire: încep", "oprire: gata"]
        at = [text.find(line) for line in lines]
        if -1 in at:
            fail(f"{what}: the log lacks {lines[at.index(-1)]!r}", log)
        # Start-up finishes before the stop begins, which follows the signal's receipt.
        if not at[1] < at[2] or not at[0] < at[2] or not at[2] < at[3]:
            fail(f"{what}: the log's lines in the wrong order: {dict(zip(lines, at))}", log)
        print(f"ok  {what:52} status 0, the stop logged and ended in order")
    finally:
        if lock:
            lock.close()
        if opens:
            opens.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    binary = sys.argv[1]
    window = bool(os.environ.get("DISPLAY"))
    if not window:
        print("note: no DISPLAY, the window's rows are left out")
    for phase, sig, with_window, holder in ROWS:
        if with_window and not window:
            continue
        run_row(binary, phase, sig, with_window, holder)
    print("ok (a stop at any moment of start-up ends in order, with status 0)")


if __name__ == "__main__":
    main()
