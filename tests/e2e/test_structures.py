"""Several expiration pairs and the double calendar through the window, with
the real kestrive against the real kestrive-sim:

    test_structures.py <kestrive> <kestrive-sim> <screenshot-dir>

The settings ask for double calendars on two pairs (the default 21/45 and
30/60). The day signs in, runs a full scan and reads a row per ticker and
pair, each a double; types the four fills of SPY's double in the trade panel
at the market's middle and charts its two peaks; adds it as a position and
watches it stream with live figures, and charts it from the Positions page.
"""

import json
import os
import re
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrive_e2e as e2e  # noqa: E402
import test_journey as tj  # noqa: E402
from test_journey import MAIN_TITLE, WATCHLIST, step  # noqa: E402

PAIRS = ["21/45", "30/60"]


class StructuresDay(tj.Journey):
    def __init__(self, kestrive, sim_binary, shots):
        super().__init__(kestrive, sim_binary, shots)
        path = os.path.join(self.state, "settings.json")
        with open(path) as f:
            settings = json.load(f)
        settings.update({"structure": "double", "extra_dte_pairs": [[30, 60]]})
        with open(path, "w") as f:
            json.dump(settings, f)

    def scan_pairs(self):
        step("full scan: a double calendar per ticker and pair")
        self.press(self.main, "Run Scan")
        done = self.label(self.main, "^Scan complete — \\d+ setup\\(s\\) found\\.$", timeout=120)
        found = int(re.search("\\d+", done.name).group())
        self.set_live_resort(False)
        rows = self.rows(self.table(found))
        step("rows: " + ", ".join("%s %s %s" % (r["Ticker"], r["Pair"], r["Structure"]) for r in rows))
        pairs = {(r["Ticker"], r["Pair"]) for r in rows}
        # A pair whose legs the simulator leaves without a bid today gives no row; the rest must be there.
        if len(pairs) != len(rows) or not pairs <= {(t, p) for t in WATCHLIST for p in PAIRS}:
            e2e.fail("rows by ticker and pair: %s" % sorted(pairs))
        if {t for t, _ in pairs} != set(WATCHLIST) or {p for _, p in pairs} != set(PAIRS):
            e2e.fail("every ticker and both pairs should show: %s" % sorted(pairs))
        if not any(sum(1 for t2, _ in pairs if t2 == t) == len(PAIRS) for t in WATCHLIST):
            e2e.fail("no ticker shows a row for each pair: %s" % sorted(pairs))
        if {r["Structure"] for r in rows} != {"Double"}:
            e2e.fail("structures shown: %s" % {r["Structure"] for r in rows})
        self.scroll_right(self.table())
        self.screenshot(MAIN_TITLE, "double_rows")
        self.scroll_right(self.table(), button="6")
        return rows

    def chart_double(self):
        step("trade panel: a double row takes four fills and charts two peaks")
        self.click_at(self.row_cell("SPY"))
        caption = self.label(self.main, "^SPY  ·  .*double  ·  call \\$[0-9.]+ / put \\$[0-9.]+  ·  ")
        step("selection: " + caption.name)
        fields = {"call back paid": "Back leg paid", "call front credit": "Front leg credit",
                  "put back paid": "Put back leg paid", "put front credit": "Put front leg credit"}
        # A price far off the market names the market's range; the fill is then its middle.
        for name in fields.values():
            self.type_into(e2e.find(self.main, pyatspi.ROLE_TEXT, name), "0.01", MAIN_TITLE)
        for leg, name in fields.items():
            flag = self.label(self.main, "^%s \\$0\\.01 is outside \\$[0-9.]+–\\$[0-9.]+$" % leg)
            low, high = (float(x) for x in re.findall("\\$([0-9.]+)", flag.name)[1:3])
            self.type_into(e2e.find(self.main, pyatspi.ROLE_TEXT, name), "%.2f" % ((low + high) / 2), MAIN_TITLE)
        self.press(self.main, "Calculate & chart")
        result = self.label(self.main, "^Real fwd factor call ")
        step("trade panel: " + result.name)
        self.chart_shot("double_pl_chart")
        self.screenshot(MAIN_TITLE, "double_trade_panel")
        self.strikes = tuple(float(x) for x in re.findall("(?:call|put) \\$([0-9.]+)", caption.name))

    def chart_shot(self, name):
        """A screenshot of SPY's chart window once drawn; then it is closed."""
        title = "P/L at Front Expiration — SPY"
        self.label(self.window(title), ".")
        time.sleep(0.5)
        self.screenshot(title, name)
        e2e.close_window(self.xvfb.display, self.focus(title))
        e2e.wait_for("the chart to close", lambda: e2e.top_window(title) is None)

    def add_double(self):
        step("add as position: the panel's double with its four fills")
        self.press(self.main, "Add as position…")
        title = "Add Position"
        dialog = self.window(title)
        time.sleep(1.0)  # the chain's choices arrive off the GUI thread
        self.screenshot(title, "double_position_dialog")
        self.press(dialog, "Add position")
        e2e.wait_for(title + " to close", lambda: e2e.top_window(title) is None)

    def double_position_streams(self):
        step("positions: the double calendar streams its four legs with live figures")
        self.nav("Positions")
        self.label(self.main, "^Live: (streaming 1 position\\(s\\)|\\d+ symbol\\(s\\) streaming)$", timeout=120)
        table = e2e.find(self.main, pyatspi.ROLE_TABLE)
        strike = "%gC/%gP" % self.strikes

        def live_row():
            rows = [r for r in self.rows(table) if r.get("Ticker") == "SPY"]
            if rows and all(rows[0].get(k, "—") not in ("—", "") for k in ("Front IV", "Back IV", "P/L $")):
                return rows[0]
            return None

        row = e2e.wait_for("the double position's live figures", live_row, timeout=120, interval=0.5)
        if row["Strike"] != strike:
            e2e.fail("the double's strike cell is %r, not %r" % (row["Strike"], strike))
        step("double position: " + ", ".join("%s %s" % (k, row[k]) for k in ("Strike", "Front IV", "Back IV",
                                                                              "Cur FF", "P/L $")))
        self.screenshot(MAIN_TITLE, "double_position_streaming")
        self.click_at(self.position_cell("SPY"), double=True)
        self.chart_shot("double_position_chart")


def main():
    e2e.private_session()
    kestrive, sim_binary, shots = sys.argv[1:4]
    day = StructuresDay(kestrive, sim_binary, shots)
    ok = False
    try:
        day.sign_in_typed()
        day.scan_pairs()
        day.chart_double()
        day.add_double()
        day.double_position_streams()
        day.quit()
        step("OK: structures day done; screenshots in %s" % shots)
        ok = True
    finally:
        day.close(ok)


if __name__ == "__main__":
    main()
