"""Driving the real kestrive binary on a private X server, as a user meets it.

Widgets are found over AT-SPI by role and accessible name; keys go through
xdotool; screenshots through ImageMagick's import. Each script first moves
itself into a private D-Bus session (which carries the accessibility bus) with
a private runtime directory, so runs side by side never share a bus socket.
"""

import atexit
import ctypes
import ctypes.util
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import pyatspi


def private_session():
    """Re-runs the calling script under dbus-run-session with its own
    XDG_RUNTIME_DIR; returns in the re-run process."""
    if os.environ.get("KESTRIVE_E2E_SESSION") == "1":
        atexit.register(shutil.rmtree, os.environ["XDG_RUNTIME_DIR"], True)
        return
    runtime = tempfile.mkdtemp(prefix="kestrive-e2e-run-")
    os.chmod(runtime, 0o700)
    os.environ.update({"XDG_RUNTIME_DIR": runtime, "KESTRIVE_E2E_SESSION": "1"})
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv])


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, predicate, timeout=30.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    fail("timed out waiting for " + what)


class Xvfb:
    """A private X server. The display number is chosen at random well above
    the low numbers other X servers and tools on the machine tend to take."""

    def __init__(self):
        for _ in range(20):
            number = random.randint(200, 5000)
            if os.path.exists("/tmp/.X%d-lock" % number):
                continue
            read_fd, write_fd = os.pipe()
            self.proc = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_fd)
            with os.fdopen(read_fd) as f:
                ready = f.readline().strip()  # written once the server accepts connections
            if ready and self.proc.poll() is None:
                self.display = ":" + ready
                return
            self.proc.wait()
        fail("Xvfb did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Simulator:
    """kestrive-sim on a free loopback port."""

    def __init__(self, binary, *args):
        self.proc = subprocess.Popen([binary, "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("READY "):
            fail("kestrive-sim did not start: " + line)
        self.url = line.split(" ", 1)[1]

    def stats(self):
        with urllib.request.urlopen(self.url + "/_sim/stats", timeout=5) as answer:
            return json.load(answer)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def unlock_keyring(home):
    """A Secret Service on this private bus with a fresh keyring under `home`,
    so "Remember me" never prompts."""
    if shutil.which("gnome-keyring-daemon"):
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"kestrive-e2e",
                       env={**os.environ, "HOME": home}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=20)


def state_home(base_url):
    """A throwaway HOME whose settings point at the simulator."""
    home = tempfile.mkdtemp(prefix="kestrive-e2e-")
    config = os.path.join(home, ".config", "morrowfen")
    os.makedirs(config)
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump({"api_base_url": base_url}, f)
    return home


def app_environment(display, home):
    env = dict(os.environ)
    env.update({
        "DISPLAY": display,
        "HOME": home,
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "QT_ACCESSIBILITY": "1",
    })
    # libxkbcommon-x11 (under the xcb platform) strndup()s a buffer that is
    # not NUL-terminated, which strict string checks report as an overflow.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("strict_string_checks=1", "strict_string_checks=0")
    env.pop("KESTRIVE_CLIENT_SECRET", None)
    env.pop("KESTRIVE_REFRESH_TOKEN", None)
    return env


# ------------------------------------------------------------------ AT-SPI


def application(name="Kestrive"):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def find(root, role, name=None, must_show=True):
    """Depth-first search for a node with the role (and exact name); with
    must_show, only among nodes on screen."""
    if root is None:
        return None
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        try:
            shown = showing(node)
            if node.getRole() == role and (name is None or node.name == name) and (not must_show or shown):
                return node
            if must_show and not shown:
                continue  # nothing below a hidden node shows; hidden windows keep big subtrees
            stack.extend(node.getChildAtIndex(i) for i in range(node.childCount - 1, -1, -1))
        except Exception:
            continue
    return None


def top_window(title):
    app = application()
    if app is None:
        return None
    for i in range(app.childCount):
        win = app.getChildAtIndex(i)
        if win is not None and win.name == title and showing(win):
            return win
    return None


# ------------------------------------------------------------------ X


def x_window(display, title):
    pattern = "^" + "".join("\\" + c if c in "\\.^$|?*+()[]{}" else c for c in title) + "$"
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern],
                         env={**os.environ, "DISPLAY": display}, capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def xdotool(display, *args):
    subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display}, check=True)


def screenshot(display, window, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["import", "-display", display, "-window", str(window), path], check=True)


def close_window(display, window):
    """What a window manager's close button does: WM_DELETE_WINDOW."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        fail("cannot open display " + display)
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
