#!/usr/bin/python3
"""A second start hands the launcher's activation token to the running application, against the
real binary under real display servers started here.

  activation_e2e.py <vortell binary>        (under dbus-run-session: mutter needs a session bus)

X11 (Xvfb with openbox, a window manager with focus-stealing prevention and startup
notification):
- the first application starts hidden in the tray ("--autostart"), another window holds the focus;
  a second start with DESKTOP_STARTUP_ID (the click's time in "_TIME<n>") ends with status 0 saying
  the window is now the active window, the hidden window is mapped and becomes the active window
  with the click's time as its user time, and the launcher's startup sequence gets its "remove"
  message;
- the same with the window shown but behind the other window; with no token or a bogus one the
  window manager decides, and the second start's words say what it did;
- a first application with no display: the second start ends with status 2 saying so, and ends the
  launcher's startup sequence itself; so does a start that finds the folder's lock held by a
  process that does not answer.
Wayland (mutter, headless, which offers xdg_activation_v1, with Xwayland for an X11 window and
launcher): the first application starts hidden, an X11 window holds the focus before each start;
- a second start with an XDG_ACTIVATION_TOKEN minted from the compositor (as a Wayland launcher
  does) ends with status 0, the window's page becomes visible, the first application activates its
  surface with that very token (seen in its Wayland protocol trace), and the words say what mutter
  did with the focus;
- with the window shown behind the X11 window, a second start with no token, a bogus one or a
  Wayland launcher's one (which mutter does not honour without a recent input event) ends with
  status 0 saying the desktop did not bring the window forward, and the X11 window keeps the focus;
- from an X11 launcher's startup sequence, the compositor moves the focus to the window and the
  second start says it is now the active window.
"""
import asyncio
import fcntl
import glob
import os
import random
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from Xlib import X, Xatom, display as xdisplay, error as xerror, protocol

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "commands"))
sys.path.insert(0, HERE)
from e2e_support import bridge, bridge_url, fail  # noqa: E402
from wayland_token import activation_token  # noqa: E402

LIMIT = 60
# What a second start says once the window was presented: the desktop made it the active window,
# or left it where it was (no tray host runs here, so the way back named is the window list).
ACTIVE = ("Vortell is already running with this data folder; its window was asked to come to the front and is now "
          "the active window.")
NOT_ACTIVE = ("Vortell is already running with this data folder; its window was asked to come to the front, but the "
              "desktop did not bring it forward. Switch to it from the list of open windows (for example with "
              "Alt+Tab).")


def said_active(app, what, second):
    """Whether a second start that reached the application says its window became active; fails
    on any other ending (its status is 0 either way)."""
    words = second.stdout.strip()
    if second.returncode != 0 or words not in (ACTIVE, NOT_ACTIVE):
        app.fail(f"{what}: the second start: status {second.returncode}, stdout {second.stdout!r}, "
                 f"stderr {second.stderr[-2000:]!r}")
    return words == ACTIVE


# What the application waits, after a present, for the desktop to make its window active
# (shell::kActivationWait): it answers "not brought forward" only after that long.
ACTIVATION_WAIT = 2.0
SHOWN = "fereastra principală afișată"
NOT_ACTIVE_LOG = "fereastra principală nu a devenit activă"


def log_time(line):
    return time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) + int(line[20:23]) / 1000


def activation_wait(app):
    """Seconds from the last present to the application's "did not become active", by its log."""
    lines = open(app.log, encoding="utf-8", errors="replace").read().splitlines()
    shown = [i for i, line in enumerate(lines) if SHOWN in line]
    if not shown:
        app.fail("no present in the log")
    after = [line for line in lines[shown[-1]:] if NOT_ACTIVE_LOG in line]
    if not after:
        app.fail("the application said not brought forward, but its log does not")
    return log_time(after[0]) - log_time(lines[shown[-1]])


def compositor_was_late(app, screen, what, ours):
    """A second start that should have brought the window forward said it did not: whether that
    is the desktop's lateness rather than the application's. On a starved machine the compositor
    may give the focus only after the application's whole wait; then the application's answer was
    true when given. It is the application's fault when it gave up before its wait was over, or
    when the focus had moved to its window before the answer came back (the X server's own times
    of the change and of the answer's return tell, whatever the test process was doing)."""
    answered = screen.now()
    waited = activation_wait(app)
    if waited < ACTIVATION_WAIT:
        app.fail(f"{what}: the application gave up on the activation after {waited:.3f} s")
    screen.until(f"{what}: the window said not to be brought forward gets the focus from the compositor at last",
                 ours, log=app.log)
    moved = screen.focus_moved
    if moved is None or moved <= answered:
        app.fail(f"{what}: said not brought forward, but the focus had moved to the window (server time {moved}) "
                 f"before the answer came back (server time {answered})")
    print(f"{what}: the compositor gave the focus {moved - answered} ms after the application's answer, which "
          f"came after its whole wait ({waited:.3f} s): the desktop's lateness, not the application's")
    return True


def words_match(app, screen, what, second, expected, ours):
    """The second start's words against what the display server did, seen from outside: `ours()`
    tells whether the application's window holds the focus now. The application waited for the
    activation before answering, so the focus is where it will stay. `expected` (True, False or
    None for whatever the server chose) is the outcome this row must have."""
    active = said_active(app, what, second)
    if expected and not active and compositor_was_late(app, screen, what, ours):
        return True
    if expected is not None and active != expected:
        app.fail(f"{what}: the second start said {'active' if active else 'not brought forward'}, expected "
                 f"{'active' if expected else 'not brought forward'}")
    if active:
        screen.until(f"{what}: the window said to be active holds the focus", ours, log=app.log)
    elif ours() or screen.active() != screen.other.id:
        app.fail(f"{what}: said not to be brought forward, but the focus moved (active window {screen.active()})")
    return active


class App:
    """The application in its test mode over throw-away folders, with `extra` variables."""

    def __init__(self, binary, extra, args=()):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix="vortell-activation-e2e-")
        self.log = f"{self.root}/state/vortell/logs/vortell.log"
        self.env = dict(os.environ, XDG_DATA_HOME=f"{self.root}/data", XDG_STATE_HOME=f"{self.root}/state",
                        XDG_CACHE_HOME=f"{self.root}/cache", XDG_CONFIG_HOME=f"{self.root}/config",
                        VORTELL_TEST_BRIDGE="1", ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "WAYLAND_DEBUG", "VORTELL_TEST_PROVIDER_BASE",
                  "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"):
            self.env.pop(k, None)
        self.env.update(extra)
        self.out = open(f"{self.root}/stdout", "w+")
        self.proc = subprocess.Popen([binary, *args], env=self.env, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.url = bridge_url(self.proc, self.out, self.log)
        # The answers and the messages in English.
        asyncio.run(self.command("settings_update", {"patch": {"language": "en"}}))

    async def command(self, cmd, args):
        async with bridge(self.url) as b:
            return await b.call(cmd, args)

    def wait_log(self, text, seconds=LIMIT):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if os.path.exists(self.log) and text in open(self.log, encoding="utf-8", errors="replace").read():
                return
            if self.proc.poll() is not None:
                self.fail(f"the application ended while waiting for {text!r}")
            time.sleep(0.05)
        self.fail(f"no {text!r} in the log")

    def second_start(self, extra):
        env = dict(self.env, **extra)
        return subprocess.run([self.binary], env=env, capture_output=True, text=True, timeout=LIMIT)

    def output(self):
        self.out.seek(0)
        return self.out.read()

    def fail(self, why):
        fail(why, self.log)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        self.out.close()
        shutil.rmtree(self.root, ignore_errors=True)


def started(argv, env, ready, what, output=subprocess.DEVNULL):
    """Starts a display server or window manager; `ready()` is polled until it holds (bounded)."""
    proc = subprocess.Popen(argv, env=env, stdout=output, stderr=output, start_new_session=True)
    deadline = time.monotonic() + LIMIT
    while not ready():
        if proc.poll() is not None or time.monotonic() > deadline:
            fail(f"{what} did not start")
        time.sleep(0.05)
    return proc


def ended(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# --- X11 ------------------------------------------------------------------------------------------

class Screen:
    """A client of the X server that watches the root window: the active window, and the startup
    notification messages every launcher and application broadcast there."""

    def __init__(self, name):
        self.d = xdisplay.Display(name)
        self.root = self.d.screen().root
        self.atom = self.d.intern_atom
        self.root.change_attributes(event_mask=X.PropertyChangeMask)
        self.startup_messages = []
        self.partial = {}
        self.times = []
        self.focus_moved = None
        # The other window, which holds the focus before each second start.
        s = self.d.screen()
        self.other = self.root.create_window(0, 0, 500, 400, 0, s.root_depth, X.InputOutput, X.CopyFromParent,
                                             background_pixel=s.white_pixel, event_mask=X.PropertyChangeMask)
        self.other.set_wm_name("other")
        self.other.set_wm_class("other", "Other")
        self.d.flush()

    def handle(self, ev):
        if ev.type == X.ClientMessage and ev.client_type in (self.atom("_NET_STARTUP_INFO_BEGIN"),
                                                             self.atom("_NET_STARTUP_INFO")):
            # A message comes in 20-byte pieces from one sender's window, ended by a NUL.
            key = ev.window.id
            if ev.client_type == self.atom("_NET_STARTUP_INFO_BEGIN"):
                self.partial[key] = b""
            chunk = bytes(ev.data[1])
            self.partial[key] = self.partial.get(key, b"") + chunk
            if b"\0" in chunk:
                self.startup_messages.append(self.partial.pop(key).split(b"\0")[0].decode(errors="replace"))
        elif ev.type == X.PropertyNotify and ev.window == self.other:
            self.times.append(ev.time)
        elif ev.type == X.PropertyNotify and ev.window == self.root and ev.atom == self.atom("_NET_ACTIVE_WINDOW"):
            # The server's time of the last change of the active window (read as it is handled).
            self.focus_moved = ev.time

    def until(self, what, check, seconds=LIMIT, log=None):
        """Handles the display's events until check() holds; fails naming `what` after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            while self.d.pending_events():
                self.handle(self.d.next_event())
            if check():
                return
            left = deadline - time.monotonic()
            if left <= 0:
                fail(f"{what}: not within {seconds} s", log)
            select.select([self.d.fileno()], [], [], min(left, 0.5))

    def now(self):
        """The X server's time now (what a launcher's click carries), from a property change."""
        count = len(self.times)
        self.other.change_property(self.atom("VORTELL_E2E_CLOCK"), Xatom.STRING, 8, b"t")
        self.d.flush()
        self.until("the server's time", lambda: len(self.times) > count)
        return self.times[-1]

    def active(self):
        prop = self.root.get_full_property(self.atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW)
        return prop.value[0] if prop and len(prop.value) else 0

    def window_of(self, pid):
        """The managed window of process `pid`, or None."""
        prop = self.root.get_full_property(self.atom("_NET_CLIENT_LIST"), Xatom.WINDOW)
        for wid in (prop.value if prop else []):
            w = self.d.create_resource_object("window", wid)
            owner = w.get_full_property(self.atom("_NET_WM_PID"), Xatom.CARDINAL)
            if owner and owner.value[0] == pid:
                return w
        return None

    def user_time(self, w):
        """The latest _NET_WM_USER_TIME of the window and of the user-time window it names, or None."""
        windows = [w]
        holder = w.get_full_property(self.atom("_NET_WM_USER_TIME_WINDOW"), Xatom.WINDOW)
        if holder and len(holder.value):
            windows.append(self.d.create_resource_object("window", holder.value[0]))
        times = []
        for each in windows:
            prop = each.get_full_property(self.atom("_NET_WM_USER_TIME"), Xatom.CARDINAL)
            times += list(prop.value) if prop else []
        return max(times) if times else None

    def viewable(self, w):
        return w is not None and w.get_attributes().map_state == X.IsViewable

    def activate_other(self):
        """The other window to the front with the focus, as a pager would ask."""
        self.other.map()
        event = protocol.event.ClientMessage(window=self.other, client_type=self.atom("_NET_ACTIVE_WINDOW"),
                                             data=(32, [2, X.CurrentTime, 0, 0, 0]))
        self.root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.d.flush()
        self.until("the other window active", lambda: self.active() == self.other.id)

    def announce(self, startup_id, timestamp):
        """What a launcher broadcasts when it starts a program: the startup sequence's "new:"."""
        message = f"new: ID={startup_id} NAME=Vortell SCREEN=0 TIMESTAMP={timestamp}".encode() + b"\0"
        kind = self.atom("_NET_STARTUP_INFO_BEGIN")
        for at in range(0, len(message), 20):
            chunk = message[at:at + 20].ljust(20, b"\0")
            event = protocol.event.ClientMessage(window=self.other, client_type=kind, data=(8, chunk))
            self.root.send_event(event, event_mask=X.PropertyChangeMask)
            kind = self.atom("_NET_STARTUP_INFO")
        self.d.sync()

    def removed(self, startup_id):
        # The value may be quoted ("remove: ID=\"...\"").
        return any(m.startswith("remove:") and (f"ID={startup_id}" in m or f'ID="{startup_id}"' in m)
                   for m in self.startup_messages)


def start_xvfb():
    """Xvfb on a display number of its own, and that display's name. Other test runs on this
    machine start theirs from :0 up (xvfb-run from :99), so this one picks at random higher up and
    tries another number when that one is taken."""
    for _ in range(8):
        number = random.randrange(200, 2000)
        read_fd, write_fd = os.pipe()
        errors = tempfile.TemporaryFile("w+")
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,), stdout=errors,
                                stderr=errors, start_new_session=True)
        os.close(write_fd)
        # The number is written once the server accepts connections, then its line's end in a
        # write of its own: the pipe stays open until that has come (a closed pipe ends the
        # server). EOF when it gave up.
        told = b""
        deadline = time.monotonic() + LIMIT
        while not told.endswith(b"\n") and select.select([read_fd], [], [], max(0, deadline - time.monotonic()))[0]:
            chunk = os.read(read_fd, 64)
            if not chunk:
                break
            told += chunk
        told = told.decode().strip()
        os.close(read_fd)
        if told == str(number):
            xvfb.errors = errors
            return xvfb, f":{number}"
        ended(xvfb)
        errors.close()
    fail("Xvfb did not start")


def x11_part(binary, host):
    runtime = tempfile.mkdtemp(prefix="vortell-activation-x11-")
    xvfb, name = start_xvfb()
    env = dict(os.environ, DISPLAY=name, HOME=runtime)
    try:
        screen = Screen(name)
    except xerror.DisplayConnectionError as e:
        xvfb.errors.seek(0)
        fail(f"Xvfb {name} (ended: {xvfb.poll()}) took no connection: {e}; it said: {xvfb.errors.read()[-3000:]}")
    wm_check = screen.atom("_NET_SUPPORTING_WM_CHECK")
    wm = started(["openbox", "--sm-disable"], env, lambda: screen.root.get_full_property(wm_check, Xatom.WINDOW),
                 "openbox")
    display_env = {"DISPLAY": name, "GDK_BACKEND": "x11"}
    app = None
    try:
        # 1. Hidden in the tray, another window in front with the focus.
        app = App(binary, display_env, ["--autostart"])
        app.wait_log("fereastra principală pornește ascunsă")
        app.wait_log("pornire: gata")
        found = {}

        def raised():
            found["w"] = found.get("w") or screen.window_of(app.proc.pid)
            w = found["w"]
            return screen.viewable(w) and screen.active() == w.id

        for round_, what in enumerate(("hidden in the tray", "behind another window")):
            screen.activate_other()
            click = screen.now()
            startup_id = f"vortell-e2e-{os.getpid()}-{host}-vortell-{round_}_TIME{click}"
            second = app.second_start({"DESKTOP_STARTUP_ID": startup_id})
            words_match(app, screen, what, second, True, raised)
            # The present itself carries the click's time, read out of the id.
            app.wait_log(f"ora clicului {click})")
            # The window manager's focus-stealing check compares this with the user's last input.
            user_time = screen.user_time(found["w"])
            if user_time is None or user_time < click:
                app.fail(f"{what}: the window's user time is {user_time}, not the launcher's click {click}")
            screen.until(f"{what}: the launcher's startup sequence removed (messages seen: "
                         f"{screen.startup_messages})", lambda: screen.removed(startup_id), log=app.log)
        # Without a token, or with one that is no startup sequence: the window manager decides,
        # and the words follow it.
        for what, token in (("behind another window, no token", None), ("behind another window, a bogus token",
                                                                          "bogus-token-4711")):
            screen.activate_other()
            second = app.second_start({"DESKTOP_STARTUP_ID": token} if token else {})
            words_match(app, screen, what, second, None, raised)
        app.stop()
        app = None

        # 2. A first application without a display: the second start ends the sequence itself.
        app = App(binary, {})
        app.wait_log("pornire: gata")
        startup_id = f"vortell-e2e-{os.getpid()}-{host}-vortell-2_TIME{screen.now()}"
        second = app.second_start({**display_env, "DESKTOP_STARTUP_ID": startup_id})
        pid = app.proc.pid
        expected = (f"Vortell is already running with the data folder {app.root}/data/vortell (process {pid}), but "
                    "without a window: it has no display to show one on.")
        if second.returncode != 2 or expected not in second.stderr:
            app.fail(f"no window: the second start: status {second.returncode}, stderr {second.stderr[-2000:]!r}")
        screen.until("no window: the second start removed its own startup sequence",
                     lambda: screen.removed(startup_id), log=app.log)
        app.stop()
        app = None

        # 3. The folder's lock held by a process that does not answer: the same, after the wait.
        root = tempfile.mkdtemp(prefix="vortell-activation-e2e-")
        try:
            os.makedirs(f"{root}/data/vortell", mode=0o700)
            with open(f"{root}/data/vortell/vortell.lock", "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                lock.write(f"{os.getpid()} app\n")
                lock.flush()
                env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "XDG_ACTIVATION_TOKEN")}
                startup_id = f"vortell-e2e-{os.getpid()}-{host}-vortell-4_TIME{screen.now()}"
                env.update(display_env, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
                           XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config", VORTELL_TEST_BRIDGE="1",
                           LANGUAGE="en", ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
                           DESKTOP_STARTUP_ID=startup_id)
                second = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=LIMIT)
            expected = f"Vortell is already running with the data folder {root}/data/vortell (process {os.getpid()})."
            if second.returncode != 2 or expected not in second.stderr:
                fail(f"unreachable: the second start: status {second.returncode}, stderr {second.stderr[-2000:]!r}")
            screen.until("unreachable: the second start removed its own startup sequence",
                         lambda: screen.removed(startup_id))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    finally:
        if app:
            app.stop()
        ended(wm)
        ended(xvfb)
        shutil.rmtree(runtime, ignore_errors=True)


# --- Wayland --------------------------------------------------------------------------------------

def wayland_part(binary, host):
    runtime = tempfile.mkdtemp(prefix="vortell-activation-wl-")
    os.chmod(runtime, 0o700)
    socket_name = "vortell-e2e"
    path = f"{runtime}/{socket_name}"
    messages = open(f"{runtime}/mutter.log", "w+")
    x11 = {}

    def listening():
        if not os.path.exists(path):
            return False
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            if s.connect_ex(path) != 0:
                return False
        # Its Xwayland display, for X11 launchers and windows.
        messages.seek(0)
        m = re.search(r"Using public X11 display (:\d+)", messages.read())
        x11["name"] = m.group(1) if m else None
        return m is not None

    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    env.pop("DISPLAY", None)
    compositor = started(["mutter", "--headless", "--wayland", "--virtual-monitor", "1280x800",
                          f"--wayland-display={socket_name}"], env, listening, "mutter", messages)
    app = None
    try:
        # Xwayland lets in the clients holding the cookie mutter wrote beside its socket.
        cookies = glob.glob(f"{runtime}/.mutter-Xwaylandauth.*")
        if cookies:
            os.environ["XAUTHORITY"] = cookies[0]
        screen = Screen(x11["name"])
        app = App(binary, {"XDG_RUNTIME_DIR": runtime, "WAYLAND_DISPLAY": socket_name, "GDK_BACKEND": "wayland",
                           "WAYLAND_DEBUG": "client"}, ["--autostart"])
        app.wait_log("fereastra principală pornește ascunsă")
        app.wait_log("pornire: gata")
        app.wait_log("shell: pagina încărcată")

        def page(expression):
            return asyncio.run(app.command("shell_test_script", {"body": f"return {expression};"}))

        def until_page(what, expression, wanted):
            deadline = time.monotonic() + LIMIT
            while (got := page(expression)) != wanted:
                if time.monotonic() > deadline:
                    app.fail(f"wayland: {what}: {expression} is {got!r}")

        if (hidden := page("document.visibilityState")) != "hidden":
            app.fail(f"wayland: the page of the hidden window is {hidden!r}")

        # The Wayland window holds the focus when the X11 window in front lost it to nothing of
        # X11 (Xwayland's active window is then none). The page itself cannot tell: a headless seat
        # has no keyboard, so GTK is never told of keyboard focus; the compositor's "activated"
        # state is what the application reads.
        def ours():
            return screen.active() == 0

        def second_start(what, token, expected):
            # As GLib's launchers do: the same token under both names.
            extra = {"XDG_ACTIVATION_TOKEN": token, "DESKTOP_STARTUP_ID": token} if token else {}
            second = app.second_start({**extra, "WAYLAND_DEBUG": ""})
            words_match(app, screen, f"wayland: {what}", second, expected, ours)
            if not token:
                return
            activate = re.compile(r"xdg_activation_v1@\d+\.activate\(\"" + re.escape(token) + r"\", wl_surface@\d+\)")
            deadline = time.monotonic() + LIMIT
            while not activate.search(app.output()):
                if time.monotonic() > deadline:
                    app.fail(f"wayland: {what}: the window's surface was not activated with the launcher's token")
                time.sleep(0.05)

        # 1. From the tray, behind an X11 window holding the focus, with a token a Wayland client
        # asked the compositor for. Mutter lets such a token raise a window only when the asking
        # surface had the keyboard at a recent input event (none in a headless session): the window
        # is shown, its activation is asked for, and the second start says what mutter chose.
        screen.activate_other()
        token = activation_token(path)
        if not token:
            app.fail("mutter gave no activation token")
        second_start("from the tray", token, None)
        until_page("from the tray", "document.visibilityState", "visible")

        # 2. The window shown behind the X11 window: no token, a bogus one and the Wayland
        # launcher's one are each refused the focus, and the second start says so.
        for what, token in (("behind another window, no token", None),
                            ("behind another window, a bogus token", "bogus-token-4711"),
                            ("behind another window, a Wayland launcher's token", activation_token(path))):
            screen.activate_other()
            second_start(what, token, False)

        # 3. Started from an X11 launcher (a startup sequence the compositor knows by its id): the
        # compositor raises the window and moves the focus to it, away from the X11 window.
        screen.activate_other()
        click = screen.now()
        startup_id = f"vortell-e2e-{os.getpid()}-{host}-vortell-3_TIME{click}"
        screen.announce(startup_id, click)
        second_start("behind another window, an X11 launcher's startup sequence", startup_id, True)
    finally:
        if app:
            app.stop()
        ended(compositor)
        messages.close()
        shutil.rmtree(runtime, ignore_errors=True)


def main():
    binary = sys.argv[1]
    missing = [p for p in ("Xvfb", "openbox", "mutter", "Xwayland") if shutil.which(p) is None]
    if missing:
        print(f"SKIP: {' '.join(missing)} not installed")
        return
    part = sys.argv[2] if len(sys.argv) > 2 else None
    if part is None:
        # Each part in a process of its own: python-xlib keeps one table of extension events per
        # process, and a second server's numbering breaks it.
        for each in ("x11", "wayland"):
            if subprocess.run([sys.executable, __file__, binary, each], timeout=200).returncode != 0:
                sys.exit(1)
        print("ok (X11: shown and active from the tray and from behind, user time the click's, startup sequences "
              "removed, also with no window or no answer; Wayland: surface activated with the launcher's token; "
              "refused the focus without a token, with a bogus or a Wayland launcher's token and said so; given the "
              "focus from an X11 launcher's sequence and said so)")
    elif part == "x11":
        x11_part(binary, socket.gethostname())
    else:
        wayland_part(binary, socket.gethostname())


if __name__ == "__main__":
    main()
