// Forward-factor alerts in the main window, offscreen: crossing sequences fed
// through the results table's live refresh, the positions' alert levels from
// their context-menu action to positions.json, notifications taken at the seam.
#include "ui/main_window.h"
#include "ui/positions_live.h"
#include "ui/results_live.h"

#include "base/config.h"
#include "core/pricing.h"
#include "session/api_session.h"
#include "ui/delegates.h"
#include "ui/dialogs.h"
#include "ui/models.h"
#include "ui/scanner_page.h"
#include "ui/theme.h"

#include "ff_alert_cases.h"
#include "gui_fixture.h"
#include "log_capture.h"
#include "scan_result_builder.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSystemTrayIcon>
#include <QTableView>

#include <cmath>
#include <memory>

using namespace kestrive;
using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// These fixed terms describe one at-the-money calendar, and the rows built by alert_row() share
// them. With spot, strike, expiries and the back price held still, the front price is the one free
// input, so a wanted forward factor can be turned into a quote.
constexpr double SPOT = 100.0;
constexpr double STRIKE = 100.0;
constexpr int FRONT_DTE = 30;
constexpr int BACK_DTE = 60;

double years(int dte)
{
    return dte / 365.0;
}

// The back leg is priced at 40 % volatility and stays there. That choice sets the limits used
// below: with variance adding up over time, the forward variance is 2 x 0.16 less the square of
// the front volatility.
const double BACK_PRICE = bs_price(SPOT, STRIKE, years(BACK_DTE), RISK_FREE_RATE, 0.40);

std::optional<double> solved(double front_price, const QString& method)
{
    // Each price is passed as both bid and ask, so the spread is zero and the solver's method has
    // no gap in which to choose a price.
    const auto ivs = solve_calendar(SPOT, STRIKE, FRONT_DTE, BACK_DTE, front_price, front_price, BACK_PRICE, BACK_PRICE,
                                    QStringView(method));
    return ivs ? std::optional<double>(ivs->fwd_factor) : std::nullopt;
}

// The front price at which the window's own solver gives `figure` (the back
// leg fixed): found by bisection, since the forward factor rises with it.
double front_price_for(double figure, const QString& method)
{
    // The bracket spans front volatilities of 2 % and 56 %. At 56 % the forward variance is 0.32 -
    // 0.3136 = 0.0064, a forward volatility of 8 % and a factor of about 0.56 / 0.08 - 1 = 6. Just
    // above, near 56.6 %, it reaches zero and there is nothing left to solve. The low end gives
    // about -0.96, so a figure has to lie between the two.
    double lo = bs_price(SPOT, STRIKE, years(FRONT_DTE), RISK_FREE_RATE, 0.02);
    double hi = bs_price(SPOT, STRIKE, years(FRONT_DTE), RISK_FREE_RATE, 0.56);
    // The cap of 200 rounds is what ends the search once lo and hi are neighbouring doubles: their
    // midpoint then rounds to one of the two and the gap may stop shrinking.
    for (int i = 0; i < 200 && hi - lo > 0; ++i) {
        const double mid = (lo + hi) / 2;
        const auto ff = solved(mid, method);
        // A price without a solution counts as too high and pulls hi down, since the unsolvable
        // region lies above the bracket's top.
        if (ff && *ff < figure)
            lo = mid;
        else
            hi = mid;
    }
    // hi is the side that did not test below the figure. A sequence step that sits exactly on its
    // threshold is therefore solved to that value or a hair above it, not a hair below, which
    // could change whether it crosses.
    return hi;
}

// A front price the solver cannot use (the forward variance falls): the row keeps its figure.
const double UNSOLVABLE_FRONT = bs_price(SPOT, STRIKE, years(FRONT_DTE), RISK_FREE_RATE, 0.9);

// The figure is written straight into the row as its scan value; it is not solved from the quotes.
// The front quote of 1.0 is a filler that feed() overwrites before its refresh. The leg symbols
// come from the ticker (AAPL gives .AAPLF and .AAPLB), so rows of different tickers do not share
// options.
ScanResult alert_row(const QString& ticker, double figure)
{
    return test::scan_result(ticker)
        .price(SPOT)
        .strike(STRIKE)
        .dtes(FRONT_DTE, BACK_DTE)
        .front(1.0, 1.0)
        .back(BACK_PRICE, BACK_PRICE)
        .fwd_factor(figure)
        .symbols(u"."_s + ticker + u"F"_s, u"."_s + ticker + u"B"_s);
}

struct Note {
    QString title;
    QString text;
};

// Drives the main window with a chosen threshold and records what it would have notified. Tests
// that need a threshold call set_threshold() before the first window(), so that the setting is
// already in the file when the window is made.
class AlertsTest : public test::WindowTest {
protected:
    void set_threshold(std::optional<double> threshold)
    {
        json s = load_settings();
        // Switching off means removing the key, not storing a zero: a missing threshold is the
        // state in which alerts are off.
        if (threshold)
            s[FF_ALERT_THRESHOLD_KEY] = *threshold;
        else
            s.erase(FF_ALERT_THRESHOLD_KEY);
        save_settings(s);
    }

    // With `capture`, notifications go to m_notes (when this makes the window).
    MainWindow& window(bool capture = true)
    {
        // The flag matters at the moment the window is made, when before_show() reads it. feed()
        // calls window() with the default later on, which sets the flag again but leaves the
        // notifier of an existing window as it was.
        m_capture = capture;
        return test::WindowTest::window();
    }
    void before_show(MainWindow& w) override
    {
        if (m_capture)
            w.set_alert_notifier([this](const QString& title, const QString& text) {
                m_notes.push_back({title, text});
            });
    }

    // Feeds one figure to source row `row` through the window's live refresh, as
    // leg quotes its solver turns into that figure (NaN: quotes it cannot solve).
    void feed(int row, double figure)
    {
        MainWindow& w = window();
        // The quotes go directly into the model's row, in place of a market data stream. The
        // refresh then has to solve them itself, so a test passes through the same solver, model
        // and tracker as live data.
        ScanResult& r = w.results_model()->rows()[row];
        const double front = std::isnan(figure) ? UNSOLVABLE_FRONT : front_price_for(figure, w.live_iv_method());
        r.f_bid = r.f_ask = front;
        const double before = r.fwd_factor;
        w.results_live()->refresh_result_rows({QString::number(row)});
        const double after = w.results_model()->rows()[row].fwd_factor;
        // The assertions here prove that the intended figure really reached the row, otherwise a
        // missing alert could just be a bad quote. A fatal failure leaves this function but not
        // the test, so callers wrap feed() in ASSERT_NO_FATAL_FAILURE.
        if (std::isnan(figure))
            ASSERT_EQ(after, before) << "an unsolvable quote keeps the row's figure";
        else
            ASSERT_NEAR(after, figure, 1e-10) << "the refresh solved another figure";
    }

    bool m_capture = true;
    std::vector<Note> m_notes;
};

} // namespace

// Replays one shared sequence through the live refresh. figures[0] is the row's starting value and
// the later ones are fed in turn; notify_at holds the indices into figures at which a notification
// is due.
class WindowAlertSequence : public AlertsTest, public ::testing::WithParamInterface<test::FfAlertCase> {};

TEST_P(WindowAlertSequence, LiveRefreshRaisesExactlyTheExpectedNotifications)
{
    const test::FfAlertCase& c = GetParam();
    set_threshold(c.threshold);
    MainWindow& w = window();
    // The row arrives with the first figure as its scan value; a neighbour far
    // below the threshold must never be announced.
    w.results_model()->set_rows({alert_row(u"AAPL"_s, c.figures[0]), alert_row(u"MSFT"_s, c.threshold - 0.5)});
    // The reset takes the figures now in the table as the starting state. A row that begins above
    // its threshold is thereby known as raised without being announced, which the next assertion
    // checks.
    w.results_live()->reset_result_alerts();
    ASSERT_TRUE(m_notes.empty());

    std::vector<int> fired;
    for (int i = 1; i < int(c.figures.size()); ++i) {
        const std::size_t before = m_notes.size();
        ASSERT_NO_FATAL_FAILURE(feed(0, c.figures[i]));
        // The neighbour is refreshed at each step too, after the row under test. With a threshold
        // of 0.30 it is fed -0.20, so an alert mixed up between rows would show as an extra note
        // or a badge on row 1.
        ASSERT_NO_FATAL_FAILURE(feed(1, c.threshold - 0.5));
        ASSERT_LE(m_notes.size(), before + 1) << "step " << i;
        if (m_notes.size() > before)
            fired.push_back(i);
        // The badge shows exactly while the tracker holds the alert raised.
        EXPECT_EQ(w.results_model()->data(w.results_model()->index(0, int(ScanColumn::Ticker)), ALERT_ROLE).toBool(),
                  w.result_alerts().raised(w.results_model()->row_alert_key(w.results_model()->rows()[0])))
            << "step " << i;
    }
    EXPECT_EQ(fired, c.notify_at);
    EXPECT_EQ(w.results_model()->is_alerted(0), c.raised_at_end);
    EXPECT_FALSE(w.results_model()->is_alerted(1));
    // The texts are checked at both ends and the figure between them is left open, because it
    // differs from one sequence to the next.
    for (const Note& n : m_notes) {
        EXPECT_EQ(n.title, u"Forward factor alert"_s);
        EXPECT_TRUE(n.text.startsWith(u"AAPL $100.00 30/60 DTE: forward factor rose to "_s)) << n.text.toStdString();
        EXPECT_TRUE(n.text.endsWith(u" (alert above "_s + fmt_pct_signed(c.threshold) + u")"_s))
            << n.text.toStdString();
    }
}

// Two pairs of one ticker, on the same options even: two alerts.
TEST_F(AlertsTest, EachPairOfATickerHasItsOwnAlert)
{
    set_threshold(0.30);
    MainWindow& w = window();
    // Both rows agree in ticker, strike, expiries and option symbols, and differ in `pair` alone.
    // If the alert key left the pair out, raising the second row would mark the first one and
    // swallow its later notification.
    ScanResult near = alert_row(u"AAPL"_s, 0.10);
    near.pair = {30, 60};
    ScanResult far = near;
    far.pair = {60, 90};
    w.results_model()->set_rows({near, far});
    w.results_live()->reset_result_alerts();
    ASSERT_NO_FATAL_FAILURE(feed(1, 0.35));
    EXPECT_EQ(m_notes.size(), 1u);
    EXPECT_TRUE(w.results_model()->is_alerted(1));
    EXPECT_FALSE(w.results_model()->is_alerted(0));
    ASSERT_NO_FATAL_FAILURE(feed(0, 0.35));
    EXPECT_EQ(m_notes.size(), 2u);
    EXPECT_TRUE(w.results_model()->is_alerted(0));
}

namespace {
std::vector<test::FfAlertCase> above_cases()
{
    // Rows of the results table alert on a rise above the threshold, so sequences written for the
    // falling side do not apply here. Positions use that side and are tested further down.
    std::vector<test::FfAlertCase> out;
    for (const auto& c : test::ff_alert_cases()) {
        if (c.side == AlertSide::Above)
            out.push_back(c);
    }
    return out;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, WindowAlertSequence, ::testing::ValuesIn(above_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlertsTest, OffByDefaultAndTheFiltersDialogTurnsItOnForTheRowsAlreadyShown)
{
    MainWindow& w = window();
    w.results_model()->set_rows({alert_row(u"AAPL"_s, 0.10), alert_row(u"NVDA"_s, 0.50)});
    w.results_live()->reset_result_alerts();
    ASSERT_NO_FATAL_FAILURE(feed(0, 0.60));
    EXPECT_TRUE(m_notes.empty()) << "no threshold in settings.json: alerts are off";
    EXPECT_FALSE(w.results_model()->is_alerted(0));

    // Row 0 goes back below the coming threshold first. If it stayed at 0.60 it would be marked
    // silently when alerts are switched on, and the crossing to 0.31 could not be tested.
    ASSERT_NO_FATAL_FAILURE(feed(0, 0.10));
    // The handler is registered before open_filters(), because that call returns only after the
    // modal dialog has been closed.
    test::when_modal([](QWidget* modal) {
        auto* dialog = qobject_cast<FiltersDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->alert_check()->setChecked(true);
        // The dialog takes percent while the settings keep a fraction: 30.0 here is read back as
        // 0.30, from the window's settings and from the file.
        dialog->alert_spin()->setValue(30.0);
        dialog->save_button()->click();
    });
    w.open_filters();
    EXPECT_EQ(ff_alert_threshold(w.settings()), 0.30);
    EXPECT_EQ(ff_alert_threshold(load_settings()), 0.30);
    // The row already above is marked without a notification; the one below alerts when it crosses.
    EXPECT_TRUE(m_notes.empty());
    EXPECT_FALSE(w.results_model()->is_alerted(0));
    EXPECT_TRUE(w.results_model()->is_alerted(1));
    ASSERT_NO_FATAL_FAILURE(feed(0, 0.31));
    ASSERT_EQ(m_notes.size(), 1u);
    EXPECT_TRUE(w.results_model()->is_alerted(0));

    // Both rows carry the badge: a warning-coloured dot at the right end of the ticker cell.
    QTableView* table = w.scanner_page()->ui()->table;
    // Scrolling and a pass of the event loop come before the grab, so that pending layout and
    // painting are in the picture.
    table->scrollToTop();
    QApplication::processEvents();
    const QImage shot = table->grab().toImage();
    ASSERT_TRUE(shot.save(test::screenshot_path(u"results_alert_badges.png"_s)));
    // visualRect() answers in viewport coordinates, but the grabbed picture covers the whole table
    // with its headers. The viewport's offset is added to reach the right pixel.
    const QPoint origin = table->viewport()->mapTo(table, QPoint(0, 0));
    for (int r = 0; r < 2; ++r) {
        const QRect cell =
            table->visualRect(w.scanner_page()->ui()->proxy->index(r, int(ScanColumn::Ticker))).translated(origin);
        const QColor c = shot.pixelColor(alert_badge_rect(QRectF(cell)).center().toPoint());
        // The difference is summed over the three channels and may reach 30, which leaves room for
        // smoothing at the dot's centre.
        EXPECT_LE(std::abs(c.red() - qcolor(T::WARNING).red()) + std::abs(c.green() - qcolor(T::WARNING).green())
                      + std::abs(c.blue() - qcolor(T::WARNING).blue()),
                  30)
            << "row " << r;
    }

    // Switched off again: every badge goes, nothing more is announced.
    test::when_modal([](QWidget* modal) {
        auto* dialog = qobject_cast<FiltersDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->alert_check()->setChecked(false);
        dialog->save_button()->click();
    });
    w.open_filters();
    EXPECT_FALSE(w.results_model()->is_alerted(0));
    EXPECT_FALSE(w.results_model()->is_alerted(1));
    // Going from 0.10 to 0.50 would cross the old threshold of 0.30, so an unchanged count shows
    // that tracking has stopped and not just the badges.
    ASSERT_NO_FATAL_FAILURE(feed(0, 0.10));
    ASSERT_NO_FATAL_FAILURE(feed(0, 0.50));
    EXPECT_EQ(m_notes.size(), 1u);
}

TEST_F(AlertsTest, WithoutATrayTheAlertIsALogLine)
{
    set_threshold(0.30);
    // No notifier is installed here, so the alert takes the window's own route, which without a
    // tray ends in the log.
    MainWindow& w = window(false);
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    w.results_model()->set_rows({alert_row(u"AAPL"_s, 0.10)});
    w.results_live()->reset_result_alerts();
    test::LogCapture logged;
    ASSERT_NO_FATAL_FAILURE(feed(0, 0.35));
    // 0.33 is still above 0.30, so the alert stays raised and the line must appear once, not
    // twice.
    ASSERT_NO_FATAL_FAILURE(feed(0, 0.33));
    EXPECT_EQ(logged.count(u"Alert: AAPL $100.00 30/60 DTE: forward factor rose to +35.00% (alert above +30.00%)"_s), 1)
        << logged.lines().join(u'\n').toStdString();
}

TEST_F(AlertsTest, ARaisedRowAlertIsListedWithWhatCrossedAndWhen)
{
    set_threshold(0.30);
    MainWindow& w = window();
    w.results_model()->set_rows({alert_row(u"AAPL"_s, 0.10), alert_row(u"MSFT"_s, 0.10)});
    w.results_live()->reset_result_alerts();
    const QDateTime before = QDateTime::currentDateTimeUtc();
    // MSFT crosses first and AAPL second, the reverse of the row order, so the list's newest-first
    // order cannot be mistaken for table order. The third feed, 0.34, must add no entry.
    ASSERT_NO_FATAL_FAILURE(feed(1, 0.36));
    ASSERT_NO_FATAL_FAILURE(feed(0, 0.35));
    ASSERT_NO_FATAL_FAILURE(feed(0, 0.34));

    const auto& listed = w.alerts_page()->model()->entries();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].ticker, u"AAPL"_s) << "newest first";
    EXPECT_EQ(listed[1].ticker, u"MSFT"_s);
    EXPECT_EQ(listed[0].side, AlertSide::Above);
    EXPECT_EQ(listed[0].setup, u"$100.00 30/60 DTE"_s);
    EXPECT_DOUBLE_EQ(listed[0].level, 0.30);
    // The entry keeps the figure of the crossing, 0.35, although the row has since moved to 0.34.
    EXPECT_NEAR(listed[0].value, 0.35, 1e-10);
    EXPECT_GE(listed[0].time, before);
    ASSERT_EQ(m_notes.size(), 2u);
    // m_notes grows oldest first and the list runs newest first, so the last note belongs to the
    // first entry.
    EXPECT_EQ(m_notes[1].text, listed[0].text());
    EXPECT_EQ(w.rail()->badge(MainWindow::ALERTS)->text(), u"2"_s);
}

TEST_F(AlertsTest, PositionAlertLevelIsSetFromTheMenuSavedTrackedAndCleared)
{
    Position p;
    p.id = u"pos1"_s;
    p.ticker = u"AAPL"_s;
    p.strike = 150.0;
    p.front_expiry = u"2030-01-18"_s;
    p.back_expiry = u"2030-02-15"_s;
    p.front_credit = 2.0;
    p.back_paid = 3.0;
    json raw = json::array();
    raw.push_back(p.to_dict());
    // The position is written before window() runs, since the window loads its positions when it
    // is made.
    save_positions_raw(raw);

    MainWindow& w = window();
    PositionsModel& model = *w.positions_model();
    ASSERT_EQ(model.rowCount(), 1);
    // The prompt starts from the row's current figure, so one is set by hand: 0.20 is 20 %, and
    // five points less gives the 15.0 expected in the dialog.
    model.rows()[0].fwd_factor = 0.20;
    w.positions_page()->widgets().table->selectRow(0);

    QString label;
    test::when_modal([&label](QWidget* modal) {
        auto* input = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(input, nullptr);
        label = input->labelText();
        EXPECT_DOUBLE_EQ(input->doubleValue(), 15.0) << "starts five points under the current figure";
        input->setDoubleValue(10.0);
        input->accept();
    });
    w.positions_page()->pos_alert_prompt();
    EXPECT_EQ(label, u"AAPL $150.00 2030-01-18/2030-02-15\nAlert when the forward factor falls below (%):"_s);
    ASSERT_EQ(model.rows()[0].ff_alert_below, 0.10);
    json saved = load_positions_raw();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["ff_alert_below"], 0.10);
    EXPECT_FALSE(model.is_alerted(0));

    // The same sequences as the results table, on the figure the live refresh writes.
    const auto track = [&](double figure) {
        model.rows()[0].fwd_factor = figure;
        w.positions_live()->track_position_alert(0);
    };
    // With the level at 0.10, 0.12 is above it and 0.10 fires, since touching the level counts.
    // 0.11 and 0.115 do not reach the re-arm point of 0.12, so the alert stays raised and 0.09 is
    // silent: one note for five figures.
    for (double f : {0.12, 0.10, 0.11, 0.115, 0.09})
        track(f);
    ASSERT_EQ(m_notes.size(), 1u);
    EXPECT_EQ(m_notes[0].text,
              u"AAPL $150.00 2030-01-18/2030-02-15: forward factor fell to +10.00% (alert below +10.00%)"_s);
    EXPECT_TRUE(model.is_alerted(0));
    EXPECT_TRUE(model.data(model.index(0, int(PositionColumn::Ticker)), ALERT_ROLE).toBool());
    ASSERT_EQ(w.alerts_page()->model()->rowCount(), 1) << "listed in the window as well";
    const FfAlertEvent& listed = w.alerts_page()->model()->entries().front();
    EXPECT_EQ(listed.side, AlertSide::Below);
    EXPECT_EQ(listed.setup, u"$150.00 2030-01-18/2030-02-15"_s);
    EXPECT_EQ(listed.text(), m_notes[0].text);
    track(0.12);
    EXPECT_FALSE(model.is_alerted(0)) << "re-armed 2 points above the level";
    track(0.05);
    EXPECT_EQ(m_notes.size(), 2u);

    // Editing the position in its dialog keeps its alert and its raised state.
    test::when_modal([](QWidget* modal) {
        auto* dialog = qobject_cast<PositionDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->notes_edit()->setText(u"rolled"_s);
        dialog->confirm_button()->click();
    });
    w.positions_page()->pos_edit();
    EXPECT_EQ(model.rows()[0].notes, u"rolled"_s);
    EXPECT_EQ(model.rows()[0].ff_alert_below, 0.10);
    EXPECT_EQ(load_positions_raw()[0]["ff_alert_below"], 0.10);
    EXPECT_TRUE(model.is_alerted(0));

    // Cleared: the badge goes, the key leaves the file, later figures are silent.
    w.positions_live()->pos_set_alert(u"pos1"_s, std::nullopt);
    EXPECT_FALSE(model.is_alerted(0));
    saved = load_positions_raw();
    EXPECT_FALSE(saved[0].contains("ff_alert_below"));
    EXPECT_EQ(saved[0].size(), 15u) << "an old reader's file again";
    // A drop from 0.20 to 0.01 would have crossed the former level of 0.10.
    track(0.20);
    track(0.01);
    EXPECT_EQ(m_notes.size(), 2u);
}

// A level passed while the app was closed: the first live figure after the
// start announces it, once; a level set during the session starts silently.
TEST_F(AlertsTest, APositionAlreadyPastItsLevelAtStartIsAnnouncedOnce)
{
    json raw = json::array();
    // The positions differ in id and level alone, and a negative level stands for none. The rows
    // follow the file: 0 starts past its level, 1 above it, 2 without one.
    for (const auto& [id, level] : {std::pair{u"past"_s, 0.10}, {u"above"_s, 0.10}, {u"none"_s, -1.0}}) {
        Position p;
        p.id = id;
        p.ticker = u"AAPL"_s;
        p.strike = 150.0;
        p.front_expiry = u"2030-01-18"_s;
        p.back_expiry = u"2030-02-15"_s;
        p.front_credit = 2.0;
        p.back_paid = 3.0;
        if (level > 0)
            p.ff_alert_below = level;
        raw.push_back(p.to_dict());
    }
    save_positions_raw(raw);

    MainWindow& w = window();
    PositionsModel& model = *w.positions_model();
    const auto track = [&](int row, double figure) {
        model.rows()[row].fwd_factor = figure;
        w.positions_live()->track_position_alert(row);
    };
    track(0, 0.05);
    track(1, 0.20);
    track(2, 0.01);
    ASSERT_EQ(m_notes.size(), 1u);
    EXPECT_EQ(m_notes[0].text,
              u"AAPL $150.00 2030-01-18/2030-02-15: forward factor fell to +5.00% (alert below +10.00%)"_s);
    EXPECT_TRUE(model.is_alerted(0));
    EXPECT_FALSE(model.is_alerted(1));
    // 0.04 and 0.03 are further below the level, but the alert is already raised and has not been
    // re-armed.
    track(0, 0.04);
    track(0, 0.03);
    EXPECT_EQ(m_notes.size(), 1u) << "announced once";
    // From here on the usual rule: the other one announces when it crosses.
    track(1, 0.09);
    EXPECT_EQ(m_notes.size(), 2u);

    // A level set now, already passed, only marks the row.
    w.positions_live()->pos_set_alert(u"none"_s, 0.05);
    EXPECT_TRUE(model.is_alerted(2));
    EXPECT_EQ(m_notes.size(), 2u);
}
