"""Start-up time of the real kestrive: from process start to the sign-in
window mapped on screen, median of N runs on a private X server.

    /usr/bin/python3 bench/startup_time.py <kestrive> [runs]

The window is looked for with xdotool every few milliseconds, so the figure
carries a few milliseconds of polling on top.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import kestrive_e2e as e2e  # noqa: E402


def one_run(kestrive, display, home):
    env = e2e.app_environment(display, home)
    env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
    env.pop("QT_ACCESSIBILITY", None)
    start = time.monotonic()
    app = subprocess.Popen([kestrive], env=env, stdout=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < 30:
            if e2e.x_window(display, "Sign in — Kestrive") is not None:
                return (time.monotonic() - start) * 1000.0
            time.sleep(0.002)
        e2e.fail("no sign-in window within 30 s")
    finally:
        e2e.stop(app)


def main():
    e2e.private_session()
    kestrive = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    xvfb = e2e.Xvfb()
    home = e2e.state_home("http://127.0.0.1:9")
    e2e.unlock_keyring(home)
    try:
        one_run(kestrive, xvfb.display, home)  # warm the page cache once
        times = [one_run(kestrive, xvfb.display, home) for _ in range(runs)]
    finally:
        xvfb.stop()
        shutil.rmtree(home, ignore_errors=True)
    print("start-up to sign-in window (ms): " + ", ".join("%.0f" % t for t in times))
    print("median %.0f ms over %d runs" % (statistics.median(times), runs))


if __name__ == "__main__":
    main()
