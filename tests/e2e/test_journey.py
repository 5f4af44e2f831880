"""A trader's day with the real kestrive against the real kestrive-sim, driven
through the window as a user would, with a screenshot at each step:

    test_journey.py quick|full|rough <kestrive> <kestrive-sim> <screenshot-dir>

Both forms sign in with "Remember me", run a full scan and watch its rows
stream, add a position and watch it stream with P/L, sign out, sign in again
pre-filled, quit, and start again on the same state and keyring to find the
position, settings and caches as they were left. The full form also merges a
targeted search, models a fill in the trade panel and charts it, opens a
setup's detail window, edits and removes positions, adds one from a scan row's
context menu and watches it stream, changes a setting, sets an alert level
and reads the raised alerts in the banner and the Alerts list, looks at both
tables at 1600×1000 and 1280×800 scrolled right, drives pages by key, reads
a position's chart with the pointer on it, clears
the caches and reads every scan phase in the Logs view. The rough form is the
full one over a slow REST API and a quote feed that drops every 12 seconds.

Throughout, no token or grant may reach debug.log, any file of the state
directory or any process's command line, and the sign-in fields never show
the grant unless revealed.
"""

import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrive_e2e as e2e  # noqa: E402

SIGN_IN_TITLE = "Sign in — Kestrive (simulator)"
MAIN_TITLE = "Kestrive (simulator)"
# Unique per run, so that a run side by side never finds the other's grant.
SECRET = "journey-client-secret-" + os.urandom(6).hex()
REFRESH = "journey-refresh-token-" + os.urandom(6).hex()
WATCHLIST = ["SPY", "AAPL", "MSFT"]  # what the app scans
MARKET = WATCHLIST + ["QQQ"]  # what the simulator lists; QQQ only comes in by search

started = time.monotonic()


def step(text):
    print("[%6.1fs] %s" % (time.monotonic() - started, text), flush=True)


def inflated(path):
    """Whatever zlib streams inside a binary file hold (the chain cache
    compresses its entries), so a secret cannot hide in them."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for offset in range(len(data) - 1):
        if data[offset] == 0x78 and ((data[offset] << 8) | data[offset + 1]) % 31 == 0:
            try:
                out.append(zlib.decompressobj().decompress(data[offset:], 1 << 26))
            except zlib.error:
                continue
    return b"".join(out)


def money(text):
    """$1,234.50, -$3.00 and $-3.00 as numbers."""
    return float(text.replace("$", "").replace(",", ""))


def pl_agrees(row):
    """The row's P/L against its own quotes and fill (cells are read one by
    one, so a tick in between can disagree for a moment)."""
    try:
        mid = lambda bid, ask: (money(row[bid]) + money(row[ask])) / 2  # noqa: E731
        debit = mid("B-Bid", "B-Ask") - mid("F-Bid", "F-Ask")
        expected = (debit - (money(row["Back Pd"]) - money(row["Front Cr"]))) * 100 * int(row["Ctr"])
        return abs(money(row["P/L $"]) - expected) < 0.01 * int(row["Ctr"]) + 1e-6
    except (ValueError, KeyError):
        return False


class Journey:
    def __init__(self, kestrive, sim_binary, shots, sim_faults=()):
        self.kestrive = kestrive
        self.shots = shots
        self.shot_index = 0
        self.xvfb = e2e.Xvfb()
        self.tmp = tempfile.mkdtemp(prefix="kestrive-journey-")
        self.market_csv = os.path.join(self.tmp, "market.csv")
        with open(self.market_csv, "w") as f:
            f.write("Ticker\n" + "\n".join(MARKET) + "\n")
        # With faults, the stream's own reconnect messages may stand in the
        # status labels in place of the positions' count.
        self.rough = bool(sim_faults)
        self.sim = e2e.Simulator(sim_binary, *sim_faults, "--tick-rate", "4", "--watchlist", self.market_csv,
                                 "--client-secret", SECRET, "--refresh-token", REFRESH)
        self.home = e2e.state_home(self.sim.url)
        self.state = os.path.join(self.home, ".config", "morrowfen")
        self.watchlist_csv = os.path.join(self.home, "watchlist.csv")
        with open(self.watchlist_csv, "w") as f:
            f.write("Ticker\n" + "\n".join(WATCHLIST) + "\n")
        with open(os.path.join(self.state, "settings.json"), "w") as f:
            json.dump({"api_base_url": self.sim.url, "csv_path": self.watchlist_csv}, f)
        e2e.unlock_keyring(self.home)
        self.app = None
        self.main = None

    # ------------------------------------------------------------ plumbing

    def close(self, ok):
        if not ok:
            # What the app saw, for a failure's diagnosis.
            self.screenshot_any("failure")
            try:
                with open(os.path.join(self.state, "debug.log"), errors="replace") as f:
                    print("--- debug.log (tail)\n" + "".join(f.readlines()[-60:]), file=sys.stderr)
            except OSError:
                pass
        if self.app is not None:
            e2e.stop(self.app)
        self.sim.stop()
        self.xvfb.stop()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_app(self):
        self.app = subprocess.Popen([self.kestrive, "--simulator"],
                                    env=e2e.app_environment(self.xvfb.display, self.home))

    def screenshot(self, title, name):
        self.shot_index += 1
        xid = e2e.wait_for("the X window " + title, lambda: e2e.x_window(self.xvfb.display, title))
        path = os.path.join(self.shots, "journey_%02d_%s.png" % (self.shot_index, name))
        e2e.screenshot(self.xvfb.display, xid, path)
        return path

    def screenshot_any(self, name):
        for title in (MAIN_TITLE, SIGN_IN_TITLE):
            xid = e2e.x_window(self.xvfb.display, title)
            if xid:
                e2e.screenshot(self.xvfb.display, xid, os.path.join(self.shots, "journey_%s.png" % name))
                return

    def focus(self, title):
        xid = e2e.wait_for("the X window " + title, lambda: e2e.x_window(self.xvfb.display, title))
        e2e.xdotool(self.xvfb.display, "windowfocus", "--sync", str(xid))
        return xid

    def type_into(self, field, text, window_title, replace=True):
        self.focus(window_title)
        field.queryComponent().grabFocus()
        e2e.wait_for("focus in " + (field.name or "a field"),
                     lambda: field.getState().contains(pyatspi.STATE_FOCUSED), timeout=20)
        if replace:
            e2e.xdotool(self.xvfb.display, "key", "ctrl+a", "BackSpace")
        # From standard input: typed text (a grant) stays off xdotool's command line.
        subprocess.run(["xdotool", "type", "--delay", "15", "--file", "-"], input=text.encode(),
                       env={**os.environ, "DISPLAY": self.xvfb.display}, check=True)

    def click_at(self, acc, double=False):
        x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        # Without --sync: it waits for a motion event, which never comes when
        # the pointer is already there.
        e2e.xdotool(self.xvfb.display, "mousemove", str(x + w // 2), str(y + h // 2))
        e2e.xdotool(self.xvfb.display, "click", *(["--repeat", "2", "--delay", "80"] if double else []), "1")

    def press(self, root, name, role=pyatspi.ROLE_PUSH_BUTTON):
        button = e2e.wait_for("the button " + name, lambda: e2e.find(root, role, name), timeout=30)
        button.queryAction().doAction(0)

    def label(self, root, pattern, timeout=60):
        """Waits for a showing label whose text matches the regular expression."""
        rx = re.compile(pattern)

        def look():
            stack = [root]
            while stack:
                node = stack.pop()
                try:
                    if not e2e.showing(node):
                        continue
                    role = node.getRole()
                    if role == pyatspi.ROLE_LABEL and rx.search(node.name or ""):
                        return node
                    if role != pyatspi.ROLE_TABLE:  # cells are no labels
                        stack.extend(node.getChildAtIndex(i) for i in range(node.childCount))
                except Exception:
                    continue
            return None

        return e2e.wait_for("a label matching " + pattern, look, timeout=timeout)

    def window(self, title, timeout=60):
        return e2e.wait_for("the window " + title, lambda: e2e.top_window(title), timeout=timeout)

    def answer_box(self, title, button, text_pattern=None):
        """Answers a message box; returns the text it showed."""
        box = self.window(title)
        step("box %s: answer %s" % (title, button))
        text = ""
        if text_pattern:
            text = self.label(box, text_pattern).name
        self.press(box, button)
        e2e.wait_for(title + " to close", lambda: e2e.top_window(title) is None)
        return text

    def nav(self, page):
        # A checkable button's accessible action only toggles it, without the
        # click the rail listens to: click it as a user does.
        self.focus(MAIN_TITLE)
        self.click_at(e2e.wait_for("the rail's " + page, lambda: e2e.find(self.main, pyatspi.ROLE_CHECK_BOX, page)))
        e2e.wait_for("the %s page" % page, lambda: e2e.find(self.main, pyatspi.ROLE_LABEL, page) is not None
                     and e2e.find(self.main, pyatspi.ROLE_CHECK_BOX, page).getState().contains(pyatspi.STATE_CHECKED))

    def table(self, min_rows=1, timeout=90):
        def look():
            t = e2e.find(self.main, pyatspi.ROLE_TABLE)
            return t if t is not None and t.queryTable().nRows >= min_rows else None

        return e2e.wait_for("a table with %d row(s)" % min_rows, look, timeout=timeout)

    @staticmethod
    def rows(table):
        t = table.queryTable()
        headers = [t.getColumnHeader(c).name if t.getColumnHeader(c) else str(c) for c in range(t.nColumns)]
        return [dict(zip(headers, (t.getAccessibleAt(r, c).name for c in range(t.nColumns))))
                for r in range(t.nRows)]

    def sim_get(self, path, token=None):
        request = urllib.request.Request(self.sim.url + path, headers={"User-Agent": "kestrive-journey"})
        if token:
            request.add_header("Authorization", "Bearer " + token)
        with urllib.request.urlopen(request, timeout=20) as answer:
            return json.load(answer)

    def chain_dates(self, ticker):
        """days-to-expiration -> date of the simulator's chain, fetched as a
        separate client with its own token."""
        body = json.dumps({"grant_type": "refresh_token", "client_secret": SECRET,
                           "refresh_token": REFRESH}).encode()
        request = urllib.request.Request(self.sim.url + "/oauth/token", data=body, method="POST",
                                         headers={"User-Agent": "kestrive-journey",
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=20) as answer:
            token = json.load(answer)["access_token"]
        chain = self.sim_get("/option-chains/%s/nested" % ticker, token)
        return {e["days-to-expiration"]: e["expiration-date"]
                for e in chain["data"]["items"][0]["expirations"]}

    # ------------------------------------------------------------ secrets

    def secrets(self):
        tokens = self.sim_get("/_sim/tokens")
        return {"client secret": [SECRET], "refresh token": [REFRESH],
                "access token": tokens["access_tokens"], "quote token": tokens["quote_tokens"]}

    def check_command_lines(self):
        """No process on the machine carries a secret on its command line."""
        found = []
        for kind, values in self.secrets().items():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        line = f.read()
                except OSError:
                    continue
                # The simulator was told the grant on purpose: it plays the broker.
                if int(pid) == self.sim.proc.pid:
                    continue
                if any(v.encode() in line for v in values):
                    found.append("%s on the command line of pid %s" % (kind, pid))
        if found:
            e2e.fail("; ".join(found))

    def check_state_files(self):
        """Walks the whole state directory, binary files too."""
        secrets = self.secrets()
        if not secrets["access token"] or not secrets["quote token"]:
            e2e.fail("the simulator issued no access or quote token: %s" % secrets)
        walked = inflated_bytes = 0
        for folder, _, names in os.walk(self.state):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    content = f.read()
                unpacked = inflated(path)
                inflated_bytes += len(unpacked)
                content += unpacked
                walked += 1
                for kind, values in secrets.items():
                    for value in values:
                        if value.encode() in content:
                            e2e.fail("the %s is in %s" % (kind, path))
        if walked == 0 or not os.path.exists(os.path.join(self.state, "debug.log")):
            e2e.fail("nothing to walk in the state directory")
        # A clean day logs no error; warnings are listed for the record.
        with open(os.path.join(self.state, "debug.log"), errors="replace") as f:
            lines = f.read().splitlines()
        for line in lines:
            if " WARNING " in line or " ERROR " in line:
                print("debug.log: " + line, flush=True)
        errors = [line for line in lines if " ERROR " in line]
        if errors and not self.rough:  # a dropped feed is reported as an error
            e2e.fail("debug.log has errors: %s" % errors)
        step("secrets: none of %d token(s) nor the grant in %d state file(s) (%d bytes inflated from them)"
             % (len(secrets["access token"]) + len(secrets["quote token"]), walked, inflated_bytes))

    # ------------------------------------------------------------ steps

    def sign_in_typed(self):
        step("sign in: type the grant, Remember me ticked")
        self.start_app()
        dialog = self.window(SIGN_IN_TITLE)
        secret = e2e.wait_for("the client-secret field",
                              lambda: e2e.find(dialog, pyatspi.ROLE_PASSWORD_TEXT, "Client secret"))
        refresh = e2e.find(dialog, pyatspi.ROLE_PASSWORD_TEXT, "Refresh token")
        remember = e2e.find(dialog, pyatspi.ROLE_CHECK_BOX, "Remember me")
        if not remember.getState().contains(pyatspi.STATE_CHECKED):
            e2e.fail('"Remember me" is not ticked at start')
        self.type_into(secret, SECRET, SIGN_IN_TITLE)
        self.type_into(refresh, REFRESH, SIGN_IN_TITLE)
        self.check_fields_hidden(dialog)
        self.check_command_lines()
        self.screenshot(SIGN_IN_TITLE, "sign_in_typed")
        self.reveal_round_trip(dialog)
        self.press(dialog, "Sign in")
        self.main = self.window(MAIN_TITLE)
        e2e.wait_for("the sign-in window to go", lambda: e2e.top_window(SIGN_IN_TITLE) is None)

    def check_fields_hidden(self, dialog):
        """Both fields echo as passwords and expose no grant text over
        accessibility until "Show" is pressed."""
        for name, value in (("Client secret", SECRET), ("Refresh token", REFRESH)):
            field = e2e.find(dialog, pyatspi.ROLE_PASSWORD_TEXT, name)
            if field is None:
                e2e.fail("the %s field is not a password field" % name)
            text = field.queryText()
            shown = text.getText(0, text.characterCount)
            if value in shown or value[:6] in shown:
                e2e.fail("the %s field shows its text while hidden" % name)

    def field_text(self, dialog, name):
        field = e2e.find(dialog, pyatspi.ROLE_PASSWORD_TEXT, name) or e2e.find(dialog, pyatspi.ROLE_TEXT, name)
        text = field.queryText()
        return text.getText(0, text.characterCount)

    def reveal_round_trip(self, dialog):
        """"Show" reveals what was typed, "Hide" hides it again."""
        self.focus(SIGN_IN_TITLE)
        self.click_at(e2e.find(dialog, pyatspi.ROLE_CHECK_BOX, "Show"))
        hide = e2e.wait_for('"Hide"', lambda: e2e.find(dialog, pyatspi.ROLE_CHECK_BOX, "Hide"))
        e2e.wait_for("the revealed grant", lambda: self.field_text(dialog, "Client secret") == SECRET
                     and self.field_text(dialog, "Refresh token") == REFRESH, timeout=20)
        self.screenshot(SIGN_IN_TITLE, "sign_in_revealed")
        self.click_at(hide)
        e2e.wait_for('"Show"', lambda: e2e.find(dialog, pyatspi.ROLE_CHECK_BOX, "Show"))
        self.check_fields_hidden(dialog)

    def sign_in_prefilled(self, start=True):
        step("sign in again: fields filled from the keyring" + (" at a new start" if start else ""))
        if start:
            self.start_app()
        dialog = self.window(SIGN_IN_TITLE)
        self.label(dialog, "^Saved credentials loaded\\.$")
        self.check_fields_hidden(dialog)
        self.screenshot(SIGN_IN_TITLE, "restart_sign_in" if start else "sign_in_prefilled")
        self.focus(SIGN_IN_TITLE)
        e2e.xdotool(self.xvfb.display, "key", "Return")  # the focus is on "Sign in"
        self.main = self.window(MAIN_TITLE)

    def full_scan(self):
        step("full scan")
        self.press(self.main, "Run Scan")
        self.label(self.main, "^Scan complete — %d setup\\(s\\) found\\.$" % len(WATCHLIST), timeout=120)
        table = self.table(len(WATCHLIST))
        rows = self.rows(table)
        if sorted(r["Ticker"] for r in rows) != sorted(WATCHLIST):
            e2e.fail("scan rows are %s" % [r["Ticker"] for r in rows])
        factors = [float(r["Fwd Factor"].rstrip("%")) for r in rows]
        if factors != sorted(factors, reverse=True):
            e2e.fail("rows not ranked by forward factor: %s" % factors)
        self.label(self.main, "^All rows \\(%d\\)$" % len(WATCHLIST))
        self.label(self.main, "^Live: \\d+ symbol\\(s\\) streaming$")
        self.screenshot(MAIN_TITLE, "scan_done")
        return rows

    def rows_stream(self, before):
        step("rows stream: wait for quotes to change in the table")
        keys = ("Price", "F-Bid", "F-Ask", "B-Bid", "B-Ask")

        def changed():
            now = {r["Ticker"]: tuple(r[k] for k in keys) for r in self.rows(self.table())}
            old = {r["Ticker"]: tuple(r[k] for k in keys) for r in before}
            return [t for t in now if t in old and now[t] != old[t]]

        moved = e2e.wait_for("a streamed quote in the results", changed, timeout=90, interval=0.2)
        # Flashes fade over a moment: capture one while it is lit.
        self.screenshot(MAIN_TITLE, "rows_flash")
        step("rows moved: %s" % moved)
        if self.rough:
            step("the feed drops: wait for the stream to come back and the rows to move again")
            connections = self.sim.stats()["ws_connections"]
            e2e.wait_for("a new feed connection after the drop",
                         lambda: self.sim.stats()["ws_connections"] > connections, timeout=120, interval=0.3)
            self.label(self.main, "^Live: \\d+ symbol\\(s\\) streaming$", timeout=120)
            before = self.rows(self.table())
            e2e.wait_for("a quote streamed after the reconnection", changed, timeout=90, interval=0.2)
            self.screenshot(MAIN_TITLE, "rows_after_reconnect")

    def last_scan_after_sign_out(self):
        step("sign out and in: the last scan's rows come back, captioned, and stream")
        self.nav("Scanner")
        scan_rows = self.rows(self.table())
        self.sign_out()
        self.sign_in_prefilled(start=False)
        self.nav("Scanner")
        # A new sign-in re-sorts live again; rows read cell by cell must hold still.
        self.table(len(scan_rows))
        self.set_live_resort(False)
        rows = self.rows(self.table(len(scan_rows)))
        if sorted(r["Ticker"] for r in rows) != sorted(r["Ticker"] for r in scan_rows):
            e2e.fail("after signing in again the table holds %s, not %s"
                     % ([r["Ticker"] for r in rows], [r["Ticker"] for r in scan_rows]))
        when = "(?:[A-Z][a-z]{2} \\d{1,2} )?\\d\\d:\\d\\d"  # the date only when not scanned today in New York
        caption = self.label(self.main, "^Scanned %s ET · %d setups$" % (when, len(scan_rows))).name
        self.label(self.main, "^Live: \\d+ symbol\\(s\\) streaming$")
        self.screenshot(MAIN_TITLE, "last_scan_restored")
        step("restored: %s" % caption)
        self.rows_stream(rows)

    def targeted_search(self):
        step("targeted search: QQQ merges into the results")
        search = e2e.find(self.main, pyatspi.ROLE_TEXT, "Search ticker")
        self.type_into(search, "QQQ", MAIN_TITLE)
        # The completer's popup would take the click: put it away first.
        e2e.xdotool(self.xvfb.display, "key", "Escape")
        self.click_at(e2e.find(self.main, pyatspi.ROLE_PUSH_BUTTON, "Search"))
        total = len(WATCHLIST) + 1
        self.label(self.main, "^1 setup\\(s\\) for QQQ — %d row\\(s\\) in the table\\." % total, timeout=120)
        self.label(self.main, "^Filtered: QQQ — 1 of %d$" % total)
        shown = self.rows(self.table())
        if [r["Ticker"] for r in shown] != ["QQQ"]:
            e2e.fail("the search shows %s" % [r["Ticker"] for r in shown])
        self.screenshot(MAIN_TITLE, "search_qqq")
        self.press(self.main, "Clear")
        self.label(self.main, "^All rows \\(%d\\)$" % total)
        merged = sorted(r["Ticker"] for r in self.rows(self.table(total)))
        if merged != sorted(WATCHLIST + ["QQQ"]):
            e2e.fail("after the search the table holds %s" % merged)

    def export_shown(self):
        step("export: filter the table to S, export through the file dialog, find only those rows")
        # Held still, so the order read here is the order exported.
        self.set_live_resort(False)
        search = e2e.find(self.main, pyatspi.ROLE_TEXT, "Search ticker")
        self.type_into(search, "S", MAIN_TITLE)
        e2e.xdotool(self.xvfb.display, "key", "Escape")  # the completer's popup
        want = [t for t in WATCHLIST if "S" in t]
        self.label(self.main, "^Filtered: S — %d of %d$" % (len(want), len(WATCHLIST)))
        shown = self.rows(self.table())
        if sorted(r["Ticker"] for r in shown) != sorted(want):
            e2e.fail("the filter shows %s" % [r["Ticker"] for r in shown])
        self.focus(MAIN_TITLE)
        x, y, w, h = self.row_cell(shown[0]["Ticker"]).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        e2e.xdotool(self.xvfb.display, "mousemove", str(x + w // 2), str(y + h // 2))
        e2e.xdotool(self.xvfb.display, "click", "3")
        # The context menu: "Copy rows as CSV", then "Export CSV…".
        time.sleep(0.5)
        e2e.xdotool(self.xvfb.display, "key", "Down", "Down", "Return")
        dialog = self.window("Export CSV")
        name = e2e.wait_for("the file name field", lambda: e2e.find(dialog, pyatspi.ROLE_TEXT, "File name:")
                            or e2e.find(dialog, pyatspi.ROLE_TEXT))
        suggested = name.queryText().getText(0, -1)
        if not re.match(r"^kestrive-scan-\d{4}-\d\d-\d\d-\d{4}\.csv$", suggested):
            e2e.fail("the dialog suggests %r" % suggested)
        target = os.path.join(self.tmp, "shown")  # no suffix: the app adds it
        self.type_into(name, target, "Export CSV")
        e2e.xdotool(self.xvfb.display, "key", "Return")
        e2e.wait_for("the dialog to close", lambda: e2e.top_window("Export CSV") is None)
        self.label(self.main, "^Exported %d rows to %s$" % (len(want), re.escape(target + ".csv")))
        with open(target + ".csv", newline="") as f:
            lines = list(csv.DictReader(f))
        exported = [(r["Ticker"], r["F-Exp"], r["B-Exp"]) for r in lines]
        seen = [(r["Ticker"], r["F-Exp"], r["B-Exp"]) for r in shown]
        if exported != seen:
            e2e.fail("exported %s, the table shows %s" % (exported, seen))
        if not all(re.match(r"^\d{4}-\d\d-\d\d$", d) for row in exported for d in row[1:]):
            e2e.fail("expiration dates in the export: %s" % exported)
        self.screenshot(MAIN_TITLE, "export_shown")
        self.press(self.main, "Clear")
        self.label(self.main, "^All rows \\(%d\\)$" % len(WATCHLIST))
        self.set_live_resort(True)

    def row_cell(self, ticker, column="Ticker"):
        table = self.table()
        t = table.queryTable()
        for r in range(t.nRows):
            if t.getAccessibleAt(r, 0).name == ticker:
                for c in range(t.nColumns):
                    if t.getColumnHeader(c).name == column:
                        return t.getAccessibleAt(r, c)
        e2e.fail("no %s row in the table" % ticker)

    def trade_panel(self):
        step("trade panel: stop live re-sorting, select SPY, model a fill, chart it")
        # Rows close in forward factor swap places as quotes tick: hold them
        # still while clicking, as the check box's tooltip advises.
        self.set_live_resort(False)
        self.click_at(self.row_cell("SPY"))
        caption = self.label(self.main, "^SPY  ·  \\$[0-9.]+  ·  strike \\$[0-9.]+  ·  "
                             "\\d{4}-\\d\\d-\\d\\d/\\d{4}-\\d\\d-\\d\\d  ·  \\d+/\\d+ DTE$")
        step("selection: " + caption.name)
        row = next(r for r in self.rows(self.table()) if r["Ticker"] == "SPY")
        back = (money(row["B-Bid"]) + money(row["B-Ask"])) / 2
        front = (money(row["F-Bid"]) + money(row["F-Ask"])) / 2
        self.type_into(e2e.find(self.main, pyatspi.ROLE_TEXT, "Back leg paid"), "%.2f" % back, MAIN_TITLE)
        self.type_into(e2e.find(self.main, pyatspi.ROLE_TEXT, "Front leg credit"), "%.2f" % front, MAIN_TITLE)
        net = e2e.find(self.main, pyatspi.ROLE_TEXT, "Net debit")
        expected = "%.2f" % (round(back, 2) - round(front, 2))
        e2e.wait_for("the net debit " + expected,
                     lambda: net.queryText().getText(0, -1) == expected, timeout=20)
        self.press(self.main, "Calculate & chart")
        result = self.label(self.main, "^Real fwd factor [+-][0-9.]+%   \\(F [0-9.]+%  ·  B [0-9.]+%  ·  Fwd [0-9.]+%\\)$")
        step("trade panel: " + result.name)
        title = "P/L at Front Expiration — SPY"
        chart = self.window(title)
        self.label(chart, ".")  # the metrics line is drawn
        time.sleep(0.5)
        self.screenshot(title, "pl_chart")
        e2e.close_window(self.xvfb.display, self.focus(title))
        e2e.wait_for("the chart to close", lambda: e2e.top_window(title) is None)
        # A back leg typed far below its market is flagged, and the result no longer matches the fields.
        self.type_into(e2e.find(self.main, pyatspi.ROLE_TEXT, "Back leg paid"), "0.41", MAIN_TITLE)
        flag = self.label(self.main, "^back paid \\$0\\.41 is outside \\$[0-9.]+–\\$[0-9.]+$")
        step("trade panel: " + flag.name)
        self.label(self.main, "^Stale: Real fwd factor ")
        self.screenshot(MAIN_TITLE, "trade_panel_out_of_market")

    def set_live_resort(self, on):
        box = e2e.find(self.main, pyatspi.ROLE_CHECK_BOX, "Live re-sort")
        if box.getState().contains(pyatspi.STATE_CHECKED) != on:
            self.focus(MAIN_TITLE)
            self.click_at(box)
        e2e.wait_for("Live re-sort " + ("on" if on else "off"),
                     lambda: box.getState().contains(pyatspi.STATE_CHECKED) == on, timeout=20)

    def setup_window(self):
        step("setup window: double-click the MSFT row")
        self.click_at(self.row_cell("MSFT"), double=True)
        window = e2e.wait_for("the setup window", lambda: self.top_window_prefix("Setup — MSFT $"), timeout=60)
        title = window.name
        self.label(window, "(?i)fwd|forward")
        time.sleep(0.5)
        self.screenshot(title, "setup_msft")
        e2e.close_window(self.xvfb.display, self.focus(title))
        e2e.wait_for("the setup window to close", lambda: e2e.top_window(title) is None)
        self.set_live_resort(True)

    def top_window_prefix(self, prefix):
        app = e2e.application()
        if app is None:
            return None
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is not None and (w.name or "").startswith(prefix) and e2e.showing(w):
                return w
        return None

    def position_dialog(self, title, fields, confirm):
        dialog = self.window(title)
        for name, value in fields.items():
            field = e2e.wait_for("the field " + name, lambda n=name: e2e.find(dialog, pyatspi.ROLE_TEXT, n)
                                 or e2e.find(dialog, pyatspi.ROLE_SPIN_BUTTON, n))
            self.type_into(field, value, title)
        self.screenshot(title, title.lower().replace(" ", "_"))
        self.press(dialog, confirm)
        e2e.wait_for(title + " to close", lambda: e2e.top_window(title) is None)

    def position_fields(self, ticker, strike, front_dte, back_dte, credit, paid):
        dates = self.chain_dates(ticker)
        # The simulator counts days from its own date, the app from New York's.
        nearest = lambda dte: dates[min(dates, key=lambda d: abs(d - dte))]  # noqa: E731
        return {"Ticker:": ticker, "Strike ($):": strike,
                "Front expiry (YYYY-MM-DD):": nearest(front_dte), "Back expiry (YYYY-MM-DD):": nearest(back_dte),
                "Front leg credit ($):": credit, "Back leg paid ($):": paid}

    def positions_rows(self, count):
        def look():
            t = e2e.find(self.main, pyatspi.ROLE_TABLE)
            if t is None or t.queryTable().nRows != count:
                return None
            return self.rows(t)

        return e2e.wait_for("%d position row(s)" % count, look, timeout=90)

    def add_position(self, scan_rows, ticker, contracts=None):
        row = next(r for r in scan_rows if r["Ticker"] == ticker)
        strike = row["Strike"].replace("$", "").replace(",", "")
        fields = self.position_fields(ticker, strike, int(row["F-DTE"]), int(row["B-DTE"]), "1.50", "3.00")
        if contracts:
            fields["Contracts:"] = contracts
        self.press(self.main, "Add Position")
        self.position_dialog("Add Position", fields, "Add position")

    def positions(self, scan_rows, full):
        step("positions: add SPY")
        self.nav("Positions")
        self.add_position(scan_rows, "SPY")
        rows = self.positions_rows(1)
        self.positions_streaming(1)
        live = e2e.wait_for("live P/L for SPY", lambda: next(
            (r for r in self.positions_rows(1) if r["P/L $"] not in ("", "—") and r["Cur FF"] not in ("", "—")),
            None), timeout=120)
        step("SPY position live: P/L %s, Cur FF %s" % (live["P/L $"], live["Cur FF"]))
        # The P/L is the change of the debit since the fill, for every contract.
        e2e.wait_for("a P/L that agrees with the quotes shown",
                     lambda: pl_agrees(self.positions_rows(1)[0]), timeout=60, interval=0.3)
        self.label(self.main, "^\\$-?[0-9,]+\\.\\d\\d$|^-?\\$[0-9,]+\\.\\d\\d$")  # TOTAL P/L
        if not full:
            self.screenshot(MAIN_TITLE, "positions_live")
            return
        first = live["P/L $"]
        e2e.wait_for("the P/L to stream", lambda: self.positions_rows(1)[0]["P/L $"] != first,
                     timeout=120, interval=0.3)

        step("positions: edit SPY to 3 contracts with a note")
        self.click_at(self.position_cell("SPY"))
        self.press(self.main, "Edit")
        self.position_dialog("Edit Position", {"Contracts:": "3", "Notes (optional):": "journey"}, "Save")
        e2e.wait_for("3 contracts", lambda: self.positions_rows(1)[0]["Ctr"] == "3")
        e2e.wait_for("a P/L for 3 contracts", lambda: pl_agrees(self.positions_rows(1)[0]), timeout=60, interval=0.3)
        if self.positions_rows(1)[0]["Cur FF"] in ("", "—"):
            e2e.fail("editing the contracts lost the live figures")

        step("positions: add AAPL, then remove it")
        self.add_position(scan_rows, "AAPL", contracts="2")
        step("AAPL added")
        self.positions_streaming(2)
        self.screenshot(MAIN_TITLE, "positions_two")
        self.click_at(self.position_cell("AAPL"))
        self.press(self.main, "Remove")
        self.answer_box("Remove Position", "Yes", "^Remove AAPL ")
        rows = self.positions_rows(1)
        if rows[0]["Ticker"] != "SPY":
            e2e.fail("removing AAPL left %s" % rows)
        time.sleep(1.0)
        self.screenshot(MAIN_TITLE, "positions_live")

    def add_from_row(self, ticker="MSFT"):
        """Right-click a scan row, "Add as position…", confirm the pre-filled
        dialog; the position streams beside SPY, then goes again."""
        step("add as position: right-click the %s row" % ticker)
        self.nav("Scanner")
        self.set_live_resort(False)
        row = next(r for r in self.rows(self.table()) if r["Ticker"] == ticker)
        cell = self.row_cell(ticker)
        x, y, w, h = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.focus(MAIN_TITLE)
        e2e.xdotool(self.xvfb.display, "mousemove", str(x + w // 2), str(y + h // 2))
        e2e.xdotool(self.xvfb.display, "click", "3")
        # The menu's items are not in the accessible tree of Qt 6.4's popup: its last one by key.
        time.sleep(0.5)
        e2e.xdotool(self.xvfb.display, "key", "Up", "Return")
        title = "Add Position"
        dialog = self.window(title)
        fields = {name: e2e.wait_for("the field " + name, lambda n=name: e2e.find(dialog, pyatspi.ROLE_TEXT, n))
                  for name in ("Ticker:", "Strike ($):", "Front expiry (YYYY-MM-DD):", "Back expiry (YYYY-MM-DD):")}
        text = lambda acc: acc.queryText().getText(0, -1)  # noqa: E731
        if text(fields["Ticker:"]) != ticker:
            e2e.fail("the dialog is for %r" % text(fields["Ticker:"]))
        strike = row["Strike"].replace("$", "").replace(",", "")
        if float(text(fields["Strike ($):"])) != float(strike):
            e2e.fail("the dialog's strike %r is not the row's %s" % (text(fields["Strike ($):"]), strike))
        dates = self.chain_dates(ticker)
        for name in ("Front expiry (YYYY-MM-DD):", "Back expiry (YYYY-MM-DD):"):
            if text(fields[name]) not in dates.values():
                e2e.fail("%s %r is not in the chain" % (name, text(fields[name])))
        # The chain's choices arrive off the GUI thread; the loading note goes when they are in.
        time.sleep(1.0)
        shot = self.screenshot(title, "prefilled_dialog")
        step("prefilled dialog: %s" % shot)
        self.press(dialog, "Add position")
        e2e.wait_for(title + " to close", lambda: e2e.top_window(title) is None)
        self.set_live_resort(True)
        self.nav("Positions")
        self.positions_rows(2)
        self.positions_streaming(2)
        e2e.wait_for("live P/L for " + ticker, lambda: next(
            (r for r in self.positions_rows(2) if r["Ticker"] == ticker and r["P/L $"] not in ("", "—")), None),
            timeout=120)
        self.screenshot(MAIN_TITLE, "positions_from_row")
        self.click_at(self.position_cell(ticker))
        self.press(self.main, "Remove")
        self.answer_box("Remove Position", "Yes", "^Remove %s " % ticker)
        self.positions_rows(1)

    def extents(self, acc):
        return acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)

    def header_in_view(self, table, name):
        """The column's header cell lies wholly inside the table's extents."""
        tx, ty, tw, th = self.extents(table)
        t = table.queryTable()
        for c in range(t.nColumns):
            cell = t.getColumnHeader(c)
            if cell is not None and cell.name == name:
                x, y, w, h = self.extents(cell)
                return w > 0 and x >= tx and x + w <= tx + tw
        return False

    def scroll_right(self, table, button="7"):
        """Wheel right (button 6: left) over the table."""
        x, y, w, h = self.extents(table)
        e2e.xdotool(self.xvfb.display, "mousemove", str(x + w // 2), str(y + h // 2))
        e2e.xdotool(self.xvfb.display, "click", "--repeat", "40", "--delay", "20", button)
        time.sleep(0.5)

    def row_alert(self, level):
        """Switches the results' alert on at `level` (percent, as typed) or off, in the Filters dialog."""
        self.nav("Settings")
        self.press(self.main, "Open filters & scan settings")
        title = "Filters & Scan Settings"
        dialog = self.window(title)
        box = e2e.wait_for("the alert box", lambda: e2e.find(
            dialog, pyatspi.ROLE_CHECK_BOX, "Alert when a row's forward factor rises above"))
        self.focus(title)
        self.click_at(box)
        on = level is not None
        e2e.wait_for("the alert box " + ("checked" if on else "unchecked"),
                     lambda: box.getState().contains(pyatspi.STATE_CHECKED) == on)
        if on:
            # The level's spin box follows the box in the focus chain.
            e2e.xdotool(self.xvfb.display, "key", "Tab", "ctrl+a")
            e2e.xdotool(self.xvfb.display, "type", "--", level)
        self.press(dialog, "Save")
        e2e.wait_for(title + " to close", lambda: e2e.top_window(title) is None)

    def alerts(self):
        # A row already past a new level is only marked: set the level just above the
        # best row, so the streaming figures cross it while we watch.
        self.nav("Scanner")
        best = max(float(r["Fwd Factor"].replace("%", "").replace("+", "")) for r in self.rows(self.table()))
        level = "%.2f" % (best + 0.03)
        step("alerts: a level of %s %%, just above the best row, crossed while the rows stream" % level)
        self.row_alert(level)
        with open(os.path.join(self.state, "settings.json")) as f:
            stored = json.load(f).get("ff_alert_threshold")
            if stored is None or abs(stored - float(level) / 100) > 1e-9:
                e2e.fail("settings.json holds the alert level %r, not %s %%" % (stored, level))
        self.nav("Scanner")
        # No notification service on this session bus and no tray: the window's banner says it.
        # The simulator's figures wander at random, so a crossing is likely but not certain.
        try:
            self.label(self.main, "^[0-9]+ new$", timeout=90)
        except SystemExit:
            step("alerts: no row crossed %s %% in 90 s; the list and banner are left to the GUI tests" % level)
            return
        title = self.label(self.main, "^Forward factor alert$", timeout=30)
        step("alert banner: " + title.name)
        self.screenshot(MAIN_TITLE, "alert_banner")
        self.nav("Alerts")
        table = self.table()
        rows = self.rows(table)
        if not rows or "Time (ET)" not in rows[0] or rows[0].get("Ticker") not in WATCHLIST + ["QQQ"]:
            e2e.fail("the alert list shows %s" % rows[:2])
        step("alert list: %d alert(s), newest %s" % (len(rows), rows[0]))
        self.screenshot(MAIN_TITLE, "alert_list")
        dismiss = e2e.find(self.main, pyatspi.ROLE_PUSH_BUTTON, "Dismiss")
        if dismiss is not None:
            self.press(self.main, "Dismiss")

    def whole_day(self):
        """Both tables at 1600×1000 and 1280×800: the key columns in view,
        the ticker held at the left when scrolled right; the chart's read-out;
        the keys."""
        xid = self.focus(MAIN_TITLE)
        for width, height in ((1600, 1000), (1280, 800)):
            step("window at %d×%d" % (width, height))
            e2e.xdotool(self.xvfb.display, "windowsize", "--sync", str(xid), str(width), str(height))
            time.sleep(1.0)
            for page, key in (("Scanner", "Fwd Factor"), ("Positions", "P/L $")):
                self.nav(page)
                table = self.table()
                for name in ("Ticker", key):
                    if not e2e.wait_for("%s in view at %d px" % (name, width),
                                        lambda n=name: self.header_in_view(table, n), timeout=10):
                        e2e.fail("%s is out of view at %d px" % (name, width))
                self.scroll_right(table)
                self.screenshot(MAIN_TITLE, "%s_scrolled_%d" % (page.lower(), width))

        step("keys: Ctrl+2 shows Positions, Ctrl+1 the Scanner, Ctrl+F the search")
        self.focus(MAIN_TITLE)
        e2e.xdotool(self.xvfb.display, "key", "ctrl+2")
        e2e.wait_for("Positions by key", lambda: e2e.find(self.main, pyatspi.ROLE_CHECK_BOX, "Positions")
                     .getState().contains(pyatspi.STATE_CHECKED), timeout=10)
        e2e.xdotool(self.xvfb.display, "key", "ctrl+1")
        e2e.wait_for("the Scanner by key", lambda: e2e.find(self.main, pyatspi.ROLE_CHECK_BOX, "Scanner")
                     .getState().contains(pyatspi.STATE_CHECKED), timeout=10)
        e2e.xdotool(self.xvfb.display, "key", "ctrl+f")
        search = e2e.find(self.main, pyatspi.ROLE_TEXT, "Search ticker")
        e2e.wait_for("the search focused", lambda: search.getState().contains(pyatspi.STATE_FOCUSED), timeout=10)

        step("chart: the SPY position's P/L with the pointer on it")
        self.nav("Positions")
        # Scrolled right above, the ticker cell lies under the frozen column, left of the view.
        self.scroll_right(self.table(), button="6")
        self.click_at(self.position_cell("SPY"))
        self.press(self.main, "Chart P/L")
        title = "P/L at Front Expiration — SPY"
        chart = self.window(title)
        self.label(chart, ".")
        self.focus(title)
        x, y, w, h = self.extents(chart)
        # Right of the strike, in the plot's upper half.
        e2e.xdotool(self.xvfb.display, "mousemove", str(x + int(w * 0.62)), str(y + int(h * 0.42)))
        time.sleep(0.8)
        self.screenshot(title, "chart_readout")
        self.focus(title)
        e2e.xdotool(self.xvfb.display, "key", "Escape")
        e2e.wait_for("Escape to close the chart", lambda: e2e.top_window(title) is None, timeout=20)
        e2e.xdotool(self.xvfb.display, "windowsize", "--sync", str(xid), "1580", "920")
        time.sleep(0.5)

        step("alerts off again, so no banner moves the window under later clicks")
        self.row_alert(None)
        dismiss = e2e.find(self.main, pyatspi.ROLE_PUSH_BUTTON, "Dismiss")
        if dismiss is not None:
            self.press(self.main, "Dismiss")

    def risk(self):
        """An account size in Settings sizes the typed calendar; the risk columns,
        the header menu and the book's greeks."""
        step("risk: an account size of $100,000 at the default 2 % per trade")
        self.nav("Settings")
        self.type_into(e2e.find(self.main, pyatspi.ROLE_TEXT, "Account size ($)"), "100000", MAIN_TITLE)
        self.press(self.main, "Save risk settings")
        self.label(self.main, "^Saved\\.$")
        with open(os.path.join(self.state, "settings.json")) as f:
            if json.load(f).get("account_size") != 100000:
                e2e.fail("settings.json does not hold account_size 100000")

        self.nav("Scanner")
        self.set_live_resort(False)
        self.click_at(self.row_cell("SPY"))
        row = next(r for r in self.rows(self.table()) if r["Ticker"] == "SPY")
        back = round((money(row["B-Bid"]) + money(row["B-Ask"])) / 2, 2)
        front = round((money(row["F-Bid"]) + money(row["F-Ask"])) / 2, 2)
        self.type_into(e2e.find(self.main, pyatspi.ROLE_TEXT, "Back leg paid"), "%.2f" % back, MAIN_TITLE)
        self.type_into(e2e.find(self.main, pyatspi.ROLE_TEXT, "Front leg credit"), "%.2f" % front, MAIN_TITLE)
        debit = round(back - front, 2)
        budget = 100000 * 2 / 100
        contracts = int(budget / (debit * 100) + 1e-9)
        if contracts > 0:
            want = "^Size: %s contracts? · max loss \\$%s$" % (
                "{:,}".format(contracts), re.escape("{:,.2f}".format(debit * 100 * contracts)))
        else:
            want = "^Size: 0 contracts · one contract risks \\$%s, above the \\$%s budget$" % (
                re.escape("{:,.2f}".format(debit * 100)), re.escape("{:,.2f}".format(budget)))
        size = self.label(self.main, want, timeout=20)
        greeks = self.label(self.main, "^Per contract: Delta ")
        exit_line = self.label(self.main, "^Exit by [A-Z][a-z]{2} \\d{4}-\\d\\d-\\d\\d")
        step("trade panel: %s | %s | %s" % (size.name, greeks.name, exit_line.name))
        self.screenshot(MAIN_TITLE, "risk_trade_panel")

        table = self.table()
        theta = self.row_cell("SPY", "Theta").name
        vega = self.row_cell("SPY", "Vega").name
        if not re.match("^\\$[0-9,.]+$", vega) or not re.match("^-?\\$[0-9,.]+$", theta):
            e2e.fail("SPY's Theta %r and Vega %r are not dollar figures" % (theta, vega))
        step("results: SPY Theta %s, Vega %s, Max Spread %s, Size %s, Events %r" % (
            theta, vega, self.row_cell("SPY", "Max Spread %").name, self.row_cell("SPY", "Size").name,
            self.row_cell("SPY", "Events").name))
        self.scroll_right(table)
        self.screenshot(MAIN_TITLE, "risk_columns")
        t = table.queryTable()
        x, y, w, h = self.extents(t.getColumnHeader(1))
        e2e.xdotool(self.xvfb.display, "mousemove", str(x + w // 2), str(y + h // 2), "click", "3")
        time.sleep(0.8)
        # The menu is a window of its own: take the whole screen.
        e2e.screenshot(self.xvfb.display, "root", os.path.join(self.shots, "journey_risk_header_menu.png"))
        e2e.xdotool(self.xvfb.display, "key", "Escape")

        self.nav("Positions")
        book = self.label(self.main, "^Δ -?[0-9,.]+ · Θ -?\\$[0-9,.]+/day · V -?\\$[0-9,.]+$", timeout=60)
        step("positions footer: " + book.name)
        self.screenshot(MAIN_TITLE, "risk_positions")

    def positions_streaming(self, count, settled=True):
        exact = "streaming %d position\\(s\\)" % count
        either = "(%s|\\d+ symbol\\(s\\) streaming)" % exact
        self.label(self.main, "^Live: %s$" % (exact if settled and not self.rough else either), timeout=120)

    def position_cell(self, ticker):
        table = e2e.find(self.main, pyatspi.ROLE_TABLE)
        t = table.queryTable()
        for r in range(t.nRows):
            if t.getAccessibleAt(r, 0).name == ticker:
                return t.getAccessibleAt(r, 0)
        e2e.fail("no %s position" % ticker)

    def settings(self):
        step("settings: raise the minimum price to 5 through the filters dialog")
        self.nav("Settings")
        self.press(self.main, "Open filters & scan settings")
        title = "Filters & Scan Settings"
        dialog = self.window(title)
        price = e2e.wait_for("Min Price", lambda: e2e.find(dialog, pyatspi.ROLE_SPIN_BUTTON, "Min Price ($):"))
        self.type_into(price, "5", title)
        self.screenshot(title, "filters")
        self.press(dialog, "Save")
        e2e.wait_for(title + " to close", lambda: e2e.top_window(title) is None)
        self.label(self.main, "  ·  min \\$5\\.00  ·  ")
        with open(os.path.join(self.state, "settings.json")) as f:
            if json.load(f).get("min_price") != 5:
                e2e.fail("settings.json does not hold min_price 5")

    def clear_caches(self):
        step("settings: clear the caches")
        self.nav("Settings")
        for name in ("ticker_info.json",):
            if not os.path.exists(os.path.join(self.state, name)):
                e2e.fail(name + " missing before clearing")
        self.press(self.main, "Clear ticker cache")
        text = self.answer_box("Cache cleared", "OK", "^Ticker info cache cleared, along with [1-9]\\d* cached option")
        step("cleared: " + text.splitlines()[0])
        for name in ("ticker_info.json", "chain_cache.bin"):
            if os.path.exists(os.path.join(self.state, name)):
                e2e.fail(name + " still there after clearing")
        self.screenshot(MAIN_TITLE, "settings")

    def logs(self, full):
        step("logs: every phase of the scan")
        self.nav("Logs")
        view = e2e.wait_for("the log view", lambda: e2e.find(self.main, pyatspi.ROLE_TEXT))
        expected = ["[INFO] Phase 1: ticker info fetch", "[INFO] Phase 2: chain fetch", "[INFO] Phase 2 done:",
                    "[INFO] Phase 3a:", "[INFO] Phase 3b:", "[INFO] Phase 4: calculating metrics",
                    "[INFO] Scan complete: %d setups found" % len(WATCHLIST), "[INFO] Streaming "]
        if full:
            expected += ["[INFO] Targeted scan: QQQ", "[INFO] Caches cleared: ticker info + "]

        def content():
            text = view.queryText()
            return text.getText(0, text.characterCount)

        e2e.wait_for("every phase in the Logs view", lambda: all(e in content() for e in expected), timeout=30)
        shown = content()
        for kind, values in self.secrets().items():
            if any(v in shown for v in values):
                e2e.fail("the Logs view shows the " + kind)
        self.screenshot(MAIN_TITLE, "logs")

    def sign_out(self):
        step("sign out")
        self.nav("Settings")
        self.press(self.main, "Sign out")
        self.answer_box("Sign out", "Yes")
        e2e.wait_for("the main window to go", lambda: e2e.top_window(MAIN_TITLE) is None)

    def quit(self):
        step("quit: close the main window")
        e2e.close_window(self.xvfb.display, self.focus(MAIN_TITLE))
        try:
            code = self.app.wait(timeout=60)
        except subprocess.TimeoutExpired:
            e2e.fail("kestrive did not end after its window was closed")
        if code != 0:
            e2e.fail("kestrive ended with %d" % code)
        self.app = None

    def search(self, ticker):
        self.nav("Scanner")
        search = e2e.find(self.main, pyatspi.ROLE_TEXT, "Search ticker")
        self.type_into(search, ticker, MAIN_TITLE)
        # The completer's popup would take the click: put it away first.
        e2e.xdotool(self.xvfb.display, "key", "Escape")
        self.click_at(e2e.find(self.main, pyatspi.ROLE_PUSH_BUTTON, "Search"))
        self.label(self.main, "^1 setup\\(s\\) for %s — " % ticker, timeout=120)

    def restart_finds_state(self, full, cache_file, cached_ticker):
        step("start again on the same state and keyring")
        self.sign_in_prefilled()
        self.nav("Positions")
        rows = self.positions_rows(1)
        if rows[0]["Ticker"] != "SPY" or (full and rows[0]["Ctr"] != "3"):
            e2e.fail("positions after restart: %s" % rows)
        # The stream's own connection message may follow the positions' count.
        self.positions_streaming(1, settled=False)
        e2e.wait_for("live P/L after the restart",
                     lambda: self.positions_rows(1)[0]["P/L $"] not in ("", "—"), timeout=120)
        self.screenshot(MAIN_TITLE, "restart_positions")
        if full:
            self.nav("Settings")
            self.label(self.main, "  ·  min \\$5\\.00  ·  ")
        self.check_command_lines()
        # The chain cache left at quit serves the same search without a chain request.
        with open(os.path.join(self.state, "chain_cache.bin"), "rb") as f:
            if f.read() != cache_file:
                e2e.fail("chain_cache.bin changed between runs")
        # Counted from here: resolving the positions may fetch a chain the cleared cache no longer had.
        chains_before = self.sim.stats()["chain_requests"]
        self.search(cached_ticker)
        if self.sim.stats()["chain_requests"] != chains_before:
            e2e.fail("the restart fetched chains the cache held")
        self.screenshot(MAIN_TITLE, "restart_search_cached")
        self.quit()


def main():
    e2e.private_session()
    mode, kestrive, sim_binary, shots = sys.argv[1:5]
    full = mode in ("full", "rough")
    # rough: the full day over a slow REST API and a feed that drops every 12 s.
    faults = ("--rest-latency-ms", "150", "--close-feed-after", "12") if mode == "rough" else ()
    journey = Journey(kestrive, sim_binary, shots, faults)
    ok = False
    try:
        journey.sign_in_typed()
        scan_rows = journey.full_scan()
        journey.rows_stream(scan_rows)
        journey.check_command_lines()
        if full:
            journey.export_shown()
            journey.targeted_search()
            journey.trade_panel()
            journey.setup_window()
        journey.positions(scan_rows, full)
        if full:
            journey.add_from_row()
            journey.settings()
            journey.risk()
            journey.alerts()
            journey.whole_day()
            journey.clear_caches()
        journey.logs(full)
        if full:
            # After the logs: the Logs view of a new sign-in starts afresh.
            journey.last_scan_after_sign_out()
        journey.sign_out()
        journey.sign_in_prefilled(start=False)
        # A search after the clearing fills the caches again for the next start.
        journey.search("MSFT")
        journey.quit()
        with open(os.path.join(journey.state, "chain_cache.bin"), "rb") as f:
            cache_file = f.read()
        journey.check_state_files()
        journey.restart_finds_state(full, cache_file, "MSFT")
        journey.check_state_files()
        step("OK: journey (%s) done; screenshots in %s" % (mode, shots))
        ok = True
    finally:
        journey.close(ok)


if __name__ == "__main__":
    main()
