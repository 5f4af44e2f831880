"""The real kestrive against the real kestrive-sim: sign in through the window,
see the main window, close it, and the process ends cleanly.

    test_sign_in.py <kestrive> <kestrive-sim> <screenshot-dir>
"""

import os
import shutil
import subprocess
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrive_e2e as e2e  # noqa: E402

SIGN_IN_TITLE = "Sign in — Kestrive (simulator)"
MAIN_TITLE = "Kestrive (simulator)"
SECRET = "e2e-client-secret"
REFRESH = "e2e-refresh-token"


def main():
    e2e.private_session()
    kestrive, sim_binary, shots = sys.argv[1:4]
    xvfb = e2e.Xvfb()
    sim = e2e.Simulator(sim_binary, "--tick-rate", "2", "--client-secret", SECRET, "--refresh-token", REFRESH)
    home = e2e.state_home(sim.url)
    e2e.unlock_keyring(home)
    app = None
    try:
        app = subprocess.Popen([kestrive, "--simulator"], env=e2e.app_environment(xvfb.display, home))

        dialog = e2e.wait_for("the sign-in window", lambda: e2e.top_window(SIGN_IN_TITLE), timeout=60)
        secret = e2e.wait_for("the client-secret field",
                              lambda: e2e.find(dialog, pyatspi.ROLE_PASSWORD_TEXT, "Client secret"))
        refresh = e2e.find(dialog, pyatspi.ROLE_PASSWORD_TEXT, "Refresh token")
        sign_in = e2e.find(dialog, pyatspi.ROLE_PUSH_BUTTON, "Sign in")
        if refresh is None or sign_in is None:
            e2e.fail("the sign-in form lacks its refresh-token field or its Sign in button")
        if e2e.find(dialog, pyatspi.ROLE_LABEL, "Sign in") is None:
            e2e.fail("no 'Sign in' heading")

        window = e2e.wait_for("the sign-in X window", lambda: e2e.x_window(xvfb.display, SIGN_IN_TITLE))
        e2e.xdotool(xvfb.display, "windowfocus", "--sync", str(window))
        for field, text in ((secret, SECRET), (refresh, REFRESH)):
            field.queryComponent().grabFocus()
            e2e.wait_for("focus in a field", lambda f=field: f.getState().contains(pyatspi.STATE_FOCUSED))
            e2e.xdotool(xvfb.display, "type", "--delay", "10", text)
        e2e.screenshot(xvfb.display, window, os.path.join(shots, "e2e_sign_in.png"))
        e2e.xdotool(xvfb.display, "key", "Return")

        main_window = e2e.wait_for("the main window", lambda: e2e.top_window(MAIN_TITLE), timeout=60)
        if sim.stats().get("oauth_requests", 0) < 1:
            e2e.fail("the simulator saw no sign-in")
        for role, name in ((pyatspi.ROLE_LABEL, "Scanner"), (pyatspi.ROLE_CHECK_BOX, "Positions"),
                           (pyatspi.ROLE_LABEL, MAIN_TITLE)):
            if e2e.wait_for(name, lambda r=role, n=name: e2e.find(main_window, r, n), timeout=10) is None:
                e2e.fail("main window lacks " + name)
        light = e2e.wait_for("the market light",
                             lambda: e2e.find(main_window, pyatspi.ROLE_LABEL, "OPEN")
                             or e2e.find(main_window, pyatspi.ROLE_LABEL, "CLOSED"))
        print("market light:", light.name)
        if e2e.top_window(SIGN_IN_TITLE) is not None:
            e2e.fail("the sign-in window is still showing")

        xid = e2e.wait_for("the main X window", lambda: e2e.x_window(xvfb.display, MAIN_TITLE))
        time.sleep(1.0)  # one clock tick, so the screenshot shows a settled frame
        e2e.screenshot(xvfb.display, xid, os.path.join(shots, "e2e_main_window.png"))

        # A second start on the same state directory is refused with a message box.
        second = subprocess.Popen([kestrive, "--simulator"], env=e2e.app_environment(xvfb.display, home),
                                  stderr=subprocess.PIPE, text=True)
        try:
            box = e2e.wait_for("the 'already running' box", lambda: e2e.x_window(xvfb.display, "Kestrive"), timeout=60)
            # The refused start is an application of its own on the accessibility bus;
            # its label showing means the box has been laid out and painted.
            desktop = pyatspi.Registry.getDesktop(0)
            e2e.wait_for("the box's text", lambda: any(
                e2e.find(desktop.getChildAtIndex(i), pyatspi.ROLE_LABEL, "Kestrive is already running")
                for i in range(desktop.childCount)), timeout=60)
            time.sleep(0.3)
            e2e.screenshot(xvfb.display, box, os.path.join(shots, "e2e_already_running.png"))
            e2e.close_window(xvfb.display, box)
            code = second.wait(timeout=30)
        except subprocess.TimeoutExpired:
            e2e.fail("the second kestrive did not end after its box was closed")
        finally:
            e2e.stop(second)
        if code == 0:
            e2e.fail("the refused second start ended with 0")
        if "Kestrive is already running" not in second.stderr.read():
            e2e.fail("the refused second start said nothing on stderr")
        if app.poll() is not None:
            e2e.fail("the first kestrive ended when a second one started")
        log_path = os.path.join(home, ".config", "morrowfen", "debug.log")
        e2e.wait_for("the first kestrive to be asked forward",
                     lambda: "A second start of Kestrive was refused" in open(log_path).read())

        e2e.close_window(xvfb.display, xid)
        try:
            code = app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            e2e.fail("kestrive did not end after its window was closed")
        if code != 0:
            e2e.fail("kestrive ended with %d" % code)
        with open(os.path.join(home, ".config", "morrowfen", "debug.log")) as f:
            log = f.read()
        for line in ("Login successful", "Kestrive started"):
            if line not in log:
                e2e.fail("debug.log lacks " + line)
        if e2e.find(main_window, pyatspi.ROLE_LABEL, "Positions") is not None:
            e2e.fail("a hidden page shows")

        # Leaving at the sign-in window ends the process with 0.
        app = subprocess.Popen([kestrive, "--simulator"], env=e2e.app_environment(xvfb.display, home))
        dialog = e2e.wait_for("the sign-in window again", lambda: e2e.top_window(SIGN_IN_TITLE), timeout=60)
        quit_button = e2e.wait_for("Quit", lambda: e2e.find(dialog, pyatspi.ROLE_PUSH_BUTTON, "Quit"))
        quit_button.queryAction().doAction(0)
        try:
            code = app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            e2e.fail("kestrive did not end on Quit")
        if code != 0:
            e2e.fail("Quit at the sign-in window ended with %d" % code)
        print("OK: signed in, main window shown and closed; screenshots in", shots)
    finally:
        if app is not None:
            e2e.stop(app)
        sim.stop()
        xvfb.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
