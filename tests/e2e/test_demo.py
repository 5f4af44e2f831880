"""The demo as a newcomer starts it (`kestrive --demo`, which runs the launcher
`make run` runs): the sign-in window comes up marked as the simulator with the
grant filled in, signing in opens the main window, and Ctrl-C ends Kestrive and
the simulator and removes the throwaway state.

    test_demo.py <command> [argument...]
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrive_e2e as e2e  # noqa: E402


def session_processes(sid):
    out = subprocess.run(["ps", "-s", str(sid), "-o", "pid=,comm="], capture_output=True, text=True).stdout
    return [line.split(None, 1)[1] for line in out.splitlines() if line.strip()]


def main():
    e2e.private_session()
    command = sys.argv[1:]
    xvfb = e2e.Xvfb()
    tmp = tempfile.mkdtemp(prefix="kestrive-demo-test-")
    e2e.unlock_keyring(tmp)
    env = e2e.app_environment(xvfb.display, os.environ.get("HOME", tmp))
    env["TMPDIR"] = tmp
    demo = subprocess.Popen(command, env=env, start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        dialog = e2e.wait_for("the sign-in window",
                              lambda: e2e.top_window("Sign in — Kestrive (simulator)"), timeout=60)
        e2e.wait_for("the filled-in grant",
                     lambda: e2e.find(dialog, pyatspi.ROLE_LABEL, "Grant filled in from the environment."))
        processes = session_processes(demo.pid)
        if not any(p.startswith("kestrive-sim") for p in processes):
            e2e.fail("no simulator running beside Kestrive: %s" % processes)

        window = e2e.wait_for("the sign-in X window",
                              lambda: e2e.x_window(xvfb.display, "Sign in — Kestrive (simulator)"))
        e2e.xdotool(xvfb.display, "windowfocus", "--sync", str(window))
        e2e.xdotool(xvfb.display, "key", "Return")
        e2e.wait_for("the main window", lambda: e2e.top_window("Kestrive (simulator)"), timeout=60)

        os.killpg(demo.pid, signal.SIGINT)  # what Ctrl-C in the terminal does
        try:
            demo.wait(timeout=30)
        except subprocess.TimeoutExpired:
            e2e.fail("the demo did not end on Ctrl-C")
        deadline = time.monotonic() + 10
        while session_processes(demo.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = session_processes(demo.pid)
        if left:
            e2e.fail("still running after Ctrl-C: %s" % left)
        leftovers = [n for n in os.listdir(tmp) if n.startswith("kestrive-demo.")]
        if leftovers:
            e2e.fail("throwaway state left behind: %s" % leftovers)
        print("OK: demo signed in to the simulator and cleaned up on Ctrl-C")
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGTERM)
            demo.wait(timeout=10)
        print(demo.stdout.read())
        xvfb.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
