// The Scanner page and the trade panel, offscreen, against the in-process simulator.
#include "ui/main_window.h"
#include "ui/results_live.h"
#include "ui/trade_panel.h"

#include "base/config.h"
#include "core/pricing.h"
#include "history/history_store.h"
#include "history/history_writer.h"
#include "scan/results_export.h"
#include "scan/workers.h"
#include "session/api_session.h"
#include "stream/live.h"
#include "stream/quote_stream.h"
#include "ui/charts.h"
#include "ui/dialogs.h"
#include "ui/models.h"
#include "ui/theme.h"

#include "gui_fixture.h"
#include "log_capture.h"
#include "scan_result_builder.h"
#include "sim_expected.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>

using namespace kestrive;
using namespace Qt::StringLiterals;
using test::screenshot_path;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// The symbols a full scan covers here. The simulator may be unable to price some of them on a
// given day, so tests compare with expected_rows() and not with the length of this list.
const QStringList WATCHLIST{u"SPY"_s, u"QQQ"_s, u"AAPL"_s, u"MSFT"_s, u"KO"_s, u"JPM"_s};

// A row made up without the simulator, for tests that need known factors and not real quotes. The
// tag keeps the leg symbols of several rows of one ticker apart: AAPL with tag 1 gives .AAPL1F and
// .AAPL1B. No expirations are set, so captions show only the DTEs.
ScanResult seeded_row(const QString& ticker, double fwd_factor, const QString& tag = {})
{
    return test::scan_result(ticker)
        .price(100.0)
        .strike(100.0)
        .dtes(30, 60)
        .front(3.00, 3.20)
        .back(3.60, 3.80)
        .fwd_factor(fwd_factor)
        .symbols(u".%1%2F"_s.arg(ticker, tag), u".%1%2B"_s.arg(ticker, tag));
}

QStringList tickers_of(const std::vector<ScanResult>& rows)
{
    QStringList out;
    for (const ScanResult& r : rows)
        out << r.ticker;
    return out;
}

// Shared ground for the page tests: a signed-in window over the simulator with a known watchlist,
// and helpers to read the rows as shown, to re-price one, and to work out what a scan should find.
class ScannerViewTest : public test::WindowTest {
protected:
    void SetUp() override
    {
        test::WindowTest::SetUp();
        use_watchlist(WATCHLIST);
        sign_in();
        // Message boxes are recorded in m_boxes, so a test can read their title and text without
        // anyone there to dismiss them.
        capture_boxes();
    }

    // Looked up on each call, so it follows window() when a test puts another window in place. A
    // reference kept from before such a swap would belong to the old one.
    ScannerUi& ui() { return *window().scanner_page()->ui(); }
    ScanResultsModel& model() { return *window().results_model(); }

    bool scan_done(std::chrono::milliseconds timeout = 120s)
    {
        // A finished scan leaves no worker behind. The same is true before any scan has started,
        // so this returns true at once if the start failed; tests that depend on a running scan
        // check the worker first.
        return test::wait_until([&] { return window().scan_worker() == nullptr; }, timeout);
    }

    // The model rows in the order the table shows them.
    std::vector<ScanResult> shown_rows()
    {
        // Goes through the proxy, so filter and sort order apply, then maps each index back to its
        // model row. The rows are copied, so a later live update does not alter what the test
        // compares with.
        std::vector<ScanResult> out;
        for (int i = 0; i < ui().proxy->rowCount(); ++i)
            out.push_back(
                *model().row_at(ui().proxy->mapToSource(ui().proxy->index(i, int(ScanColumn::Ticker))).row()));
        return out;
    }
    QStringList shown() { return tickers_of(shown_rows()); }

    // What the live refresh writes for a row whose quotes moved its forward factor.
    void reprice(const QString& ticker, double fwd_factor)
    {
        // The price and the quotes are passed back unchanged; only the IVs and the factor are new.
        // The ticker must be in the model, since the index is dereferenced without a check.
        const int row = *model().index_of_ticker(ticker);
        const ScanResult& r = *model().row_at(row);
        CalendarIVs ivs;
        ivs.front_iv = 0.4;
        ivs.back_iv = 0.3;
        ivs.fwd_factor = fwd_factor;
        ASSERT_TRUE(model().apply_live_update(row, r.price, r.f_bid, r.f_ask, r.b_bid, r.b_ask, ivs));
    }

    // Rows the simulator's own chains and quotes give for the watchlist, best first.
    std::vector<ScanResult> expected_rows(const QStringList& tickers)
    {
        std::vector<ScanResult> want;
        // A ticker the simulator cannot price gives no row and is skipped, so the result can be
        // shorter than the list passed in.
        for (const QString& t : tickers)
            if (auto r = test::expected_row(m_sim.market(), t))
                want.push_back(*r);
        // Highest factor first, as in the table; the stable sort keeps equal factors in the order
        // of the tickers given.
        std::stable_sort(want.begin(), want.end(),
                         [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
        return want;
    }

    // A ticker whose calendar near 21/45 DTE cannot be priced (its front
    // variance exceeds its back variance) though both legs quote a bid, so a
    // search for it finishes at once with no setup.
    QString unpriceable_ticker()
    {
        const sim::MarketModel& market = m_sim.market();
        const QDate today = QDate::currentDate();
        for (const QString& symbol : market.tickers()) {
            const sim::SimTicker* t = market.ticker(symbol);
            // Skips tickers that do yield a calendar, and those whose term structure is not
            // inverted or has fewer than two expirations.
            if (!t || t->shape != sim::TermShape::Inverted || t->expirations.size() < 2
                || test::expected_row(market, symbol))
                continue;
            const auto nearest = [&](int target) {
                const auto distance = [&](const sim::SimExpiration& e) {
                    // One day is taken off the calendar distance before it is compared with the
                    // target: an expiration 22 days ahead is a perfect match for 21. On a tie
                    // min_element keeps the first in the list.
                    return std::abs(int(today.daysTo(e.date)) - 1 - target);
                };
                return &*std::min_element(t->expirations.begin(), t->expirations.end(),
                                          [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
            };
            // Used to find the at-the-money strike, the listed one nearest to spot, in both
            // expirations.
            const double spot = test::quote_price(*market.quote(symbol));
            bool quoted = true;
            for (const sim::SimExpiration* e : {nearest(21), nearest(45)}) {
                const auto atm =
                    std::min_element(e->strikes.begin(), e->strikes.end(), [&](const auto& a, const auto& b) {
                        return std::abs(a.strike - spot) < std::abs(b.strike - spot);
                    });
                // Both at-the-money calls need a bid above zero. Otherwise the search could come
                // up empty for lack of a quote, and the test would not be about the variance.
                quoted = quoted && atm != e->strikes.end() && market.quote(atm->call_streamer)->bid > 0;
            }
            if (quoted)
                return symbol;
        }
        // An empty string tells the caller that no ticker fits; the test asserts on that before it
        // searches.
        return {};
    }

    // Takes a row of the table, not of the model. Pending events are processed so that whatever
    // follows the selection is up to date on return.
    void select_row(int proxy_row)
    {
        ui().table->selectRow(proxy_row);
        QApplication::processEvents();
    }
};

} // namespace

TEST_F(ScannerViewTest, StartsIdleWithTheEmptyState)
{
    ScannerUi& u = ui();
    EXPECT_EQ(u.status->text(), u"Ready"_s);
    EXPECT_EQ(u.run->text(), u"Run Scan"_s);
    EXPECT_EQ(u.filter_badge->text(), u"No rows"_s);
    EXPECT_EQ(u.live_badge->text(), u"Idle"_s);
    EXPECT_FALSE(u.clear->isEnabled());
    EXPECT_EQ(u.results_stack->currentWidget(), u.empty_state);
    EXPECT_EQ(u.empty_state->text(),
              u"No scan results yet.\nRun a scan, or search a ticker to look at just that symbol."_s);
    EXPECT_EQ(u.completer->model()->rowCount(), WATCHLIST.size()) << "the watchlist feeds the completer";
    // The doubled ampersand is Qt's escape for a literal one; a single one would mark a keyboard
    // shortcut.
    EXPECT_EQ(u.trade_panel->calculate->text(), u"Calculate && chart"_s);

    // "Live re-sort" switches the proxy's dynamic sorting and filtering.
    EXPECT_TRUE(u.proxy->dynamicSortFilter());
    u.live_resort->setChecked(false);
    EXPECT_FALSE(u.proxy->dynamicSortFilter());
    u.live_resort->setChecked(true);
    EXPECT_TRUE(u.proxy->dynamicSortFilter());
}

TEST_F(ScannerViewTest, FullScanStreamsRankedRowsAndRepricesThemLive)
{
    ScannerUi& u = ui();
    u.search->setText(u"SP"_s); // a full scan clears the box and the filter first
    QStringList statuses;
    QTest::mouseClick(u.run, Qt::LeftButton);
    ASSERT_NE(window().scan_worker(), nullptr);
    auto* worker = qobject_cast<ScanWorker*>(window().scan_worker());
    ASSERT_NE(worker, nullptr);
    // The status label serves as the context object, so the lambda runs in the GUI thread even
    // when the worker emits from its own. The list of statuses therefore needs no lock.
    QObject::connect(worker, &ScanWorker::statusChanged, u.status, [&](const QString& s) { statuses << s; });
    EXPECT_EQ(u.search->text(), QString());
    EXPECT_EQ(u.proxy->filterRegularExpression().pattern(), QString());
    EXPECT_EQ(u.run->text(), u"Cancel"_s);
    // While a scan runs the same button cancels it, and the variant property carries its danger
    // look; the checks after the scan expect both to be reset.
    EXPECT_EQ(u.run->property("variant").toString(), u"danger"_s);
    EXPECT_FALSE(u.filters->isEnabled());
    EXPECT_FALSE(u.search_button->isEnabled());
    EXPECT_TRUE(u.spinner->is_running());
    EXPECT_EQ(u.live_badge->text(), u"Idle"_s);

    ASSERT_TRUE(scan_done());
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const QString& s) {
        return s.startsWith(u"Phase"_s);
    })) << statuses.join(u" | "_s).toStdString();
    const std::vector<ScanResult> want = expected_rows(WATCHLIST);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(u.status->text(), u"Scan complete — %1 setup(s) found."_s.arg(want.size()));
    EXPECT_EQ(u.progress->value(), 100);
    EXPECT_EQ(u.run->text(), u"Run Scan"_s);
    EXPECT_EQ(u.run->property("variant").toString(), u"primary"_s);
    EXPECT_TRUE(u.run->isEnabled() && u.filters->isEnabled() && u.search_button->isEnabled());
    EXPECT_FALSE(u.spinner->is_running());
    EXPECT_EQ(u.filter_badge->text(), u"All rows (%1)"_s.arg(want.size()));
    EXPECT_EQ(u.results_stack->currentWidget(), u.table);
    EXPECT_TRUE(window().results_feed()->is_active());
    // The scan priced its quotes on the shared connection, so the table starts
    // streaming on a connection already up: the badge says so at once.
    ASSERT_TRUE(window().results_feed()->is_connected());
    // Each row contributes its underlying and two legs. The set removes symbols shared between
    // rows, and the empty string is dropped in case a row lacks one, so the size is what the badge
    // should count.
    QSet<QString> streamed;
    for (const ScanResult& r : want)
        streamed << r.ticker << r.front_sym << r.back_sym;
    streamed.remove(QString());
    EXPECT_EQ(u.live_state, LIVE_ON);
    EXPECT_EQ(u.live_badge->text(), u"Live: %1 symbol(s) streaming"_s.arg(streamed.size()));

    const std::vector<ScanResult> shown = shown_rows();
    ASSERT_EQ(shown.size(), want.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].ticker, want[i].ticker) << "ranked by Fwd Factor, highest first";
        // The order must match exactly, while the factors need only agree to 1e-4.
        EXPECT_NEAR(shown[i].fwd_factor, want[i].fwd_factor, 1e-4);
    }

    // A dropped feed turns the badge red; the reconnect turns it live.
    m_sim.close_feed_connections();
    ASSERT_TRUE(test::wait_until([&] { return u.live_state == LIVE_ON; }, 30s)) << u.live_badge->text().toStdString();
    EXPECT_TRUE(u.live_badge->text().startsWith(u"Live: "_s)) << u.live_badge->text().toStdString();
    EXPECT_TRUE(u.live_badge->styleSheet().contains(QString(T::POSITIVE)));

    // Move the top row's underlying: its option quotes move, its cells flash
    // and its figures are re-solved from the simulator's current quotes.
    const QString ticker = shown.front().ticker;
    // This is the model row. Sorting in the proxy moves rows in the table only, so the index stays
    // right while the factor changes.
    const int row = *model().index_of_ticker(ticker);
    // Latched on each dataChanged: once any cell of the row has been seen flashing the flag stays
    // true, whatever the cell shows when the wait below ends.
    bool flashed = false;
    QObject::connect(&model(), &QAbstractItemModel::dataChanged, &model(), [&] {
        for (int c = 0; c < model().columnCount(); ++c)
            flashed = flashed || model().has_flash(row, c);
    });
    m_sim.market().set_spot(ticker, test::quote_price(*m_sim.market().quote(ticker)) * 1.03);
    // Reads the simulator afresh on every call, so the wait compares the row with the quote of
    // that moment.
    const auto live = [&](const QString& symbol) { return *m_sim.market().quote(symbol); };
    ASSERT_TRUE(test::wait_until(
        [&] {
            const ScanResult& r = *model().row_at(row);
            // The price crosses the wire as decimal text: equal to the digits it carries.
            return std::abs(r.price - test::quote_price(live(ticker))) < 1e-6
                && r.f_bid == test::or_zero(live(r.front_sym).bid) && r.f_ask == test::or_zero(live(r.front_sym).ask)
                && r.b_bid == test::or_zero(live(r.back_sym).bid) && r.b_ask == test::or_zero(live(r.back_sym).ask);
        },
        30s));
    EXPECT_TRUE(flashed);
    const ScanResult& r = *model().row_at(row);
    // Solves again from the row's own quotes. Equality shows that the factor and the IVs belong to
    // the prices displayed beside them, not to an earlier tick.
    const auto solved =
        solve_calendar(r.price, r.strike, r.front_dte, r.back_dte, r.f_bid, r.f_ask, r.b_bid, r.b_ask, u"Midpoint"_s);
    ASSERT_TRUE(solved);
    // The earlier copy still has the scan's price, so this proves that the row really moved.
    EXPECT_NE(r.price, shown.front().price);
    EXPECT_DOUBLE_EQ(r.fwd_factor, solved->fwd_factor);
    EXPECT_DOUBLE_EQ(r.front_iv, solved->front_iv);
    EXPECT_DOUBLE_EQ(r.back_iv, solved->back_iv);
    window().resize(1580, 920);
    QApplication::processEvents();
    EXPECT_TRUE(window().grab().save(screenshot_path(u"scanner_streaming.png"_s)));
}

TEST_F(ScannerViewTest, CancelWaitsForTheThreadBeforeRunScanReturns)
{
    // Slow replies and, below, a single fetch worker keep the scan going long enough for the
    // second click to land while it still runs.
    m_sim.set_rest_latency_ms(150);
    json s = load_settings();
    s["chain_fetch_workers"] = 1;
    save_settings(s);
    ScannerUi& u = ui();
    // Leaves a failure on the badge beforehand, so the test can see the start of a scan wipe it.
    window().scanner_page()->set_live_badge(u"Live: disconnected"_s, LIVE_ERROR);
    QTest::mouseClick(u.run, Qt::LeftButton);
    ASSERT_NE(window().scan_worker(), nullptr);
    EXPECT_EQ(u.live_badge->text(), u"Idle"_s) << "every scan starts neutral, even after a failure";
    EXPECT_EQ(u.live_state, LIVE_NEUTRAL);
    EXPECT_TRUE(u.live_badge->styleSheet().contains(QString(T::TEXT_MUTED)));
    // The second click lands on the same button, which now means Cancel.
    QTest::mouseClick(u.run, Qt::LeftButton);
    EXPECT_EQ(u.status->text(), u"Cancelling…"_s);
    // The button stays disabled until the worker is gone, so no new scan can start beside one that
    // is still winding down.
    EXPECT_FALSE(u.run->isEnabled());
    ASSERT_TRUE(scan_done());
    EXPECT_EQ(u.status->text(), u"Scan cancelled."_s);
    EXPECT_EQ(u.run->text(), u"Run Scan"_s);
    EXPECT_TRUE(u.run->isEnabled());
    // A cancelled scan puts no partial results in the table.
    EXPECT_EQ(model().rowCount(), 0);
}

TEST_F(ScannerViewTest, TickerFilterUpperCasesInPlaceAndMatchesSubstrings)
{
    ScannerUi& u = ui();
    model().set_rows({seeded_row(u"AAPL"_s, 0.3), seeded_row(u"AAL"_s, 0.2), seeded_row(u"MSFT"_s, 0.1)});
    u.search->setFocus();
    QTest::keyClicks(u.search, u"aa"_s);
    EXPECT_EQ(u.search->text(), u"AA"_s);
    EXPECT_EQ(u.search->cursorPosition(), 2);
    EXPECT_EQ(u.proxy->rowCount(), 2) << "substring: AAPL and AAL";
    EXPECT_EQ(u.filter_badge->text(), u"Filtered: AA — 2 of 3"_s);
    EXPECT_TRUE(u.clear->isEnabled());
    // Typing p between the two letters gives "APA" with the cursor after the P, at 2. Putting the
    // upper-cased text back would by itself send the cursor to the end, at 3, so the field has to
    // restore it.
    u.search->setCursorPosition(1);
    QTest::keyClicks(u.search, u"p"_s);
    EXPECT_EQ(u.search->text(), u"APA"_s);
    EXPECT_EQ(u.search->cursorPosition(), 2) << "cursor kept where the user typed";
    // No row matches, so the message replaces the table although the model still holds three rows.
    EXPECT_EQ(u.results_stack->currentWidget(), u.empty_state);
    EXPECT_EQ(u.empty_state->text(),
              u"No rows for “APA” in the current results.\nPress Enter to scan APA on demand."_s);

    QTest::mouseClick(u.clear, Qt::LeftButton);
    EXPECT_EQ(u.search->text(), QString());
    EXPECT_EQ(u.proxy->rowCount(), 3);
    EXPECT_EQ(u.filter_badge->text(), u"All rows (3)"_s);
    EXPECT_FALSE(u.clear->isEnabled());

    // Enter on an empty box clears the filter and scans nothing; Enter on a
    // ticker with rows reports them and scans nothing.
    QTest::keyClick(u.search, Qt::Key_Return);
    EXPECT_EQ(window().scan_worker(), nullptr);
    QTest::keyClicks(u.search, u"msft"_s);
    QTest::keyClick(u.search, Qt::Key_Return);
    EXPECT_EQ(window().scan_worker(), nullptr);
    EXPECT_EQ(u.status->text(), u"1 row(s) for MSFT from the last scan — press Search to refresh from the market."_s);
}

TEST_F(ScannerViewTest, TargetedSearchesMergeReportAndFail)
{
    ScannerUi& u = ui();
    // The simulator leaves a few contracts without a bid, chosen by symbol and
    // so by date: search a ticker whose calendar prices today.
    QStringList candidates = QStringList{u"KO"_s} + m_sim.market().tickers();
    candidates.removeIf([](const QString& t) { return t == u"AAPL"_s || t == u"NVDA"_s || t == u"TSLA"_s; });
    const QString ko = test::priced_ticker(m_sim.market(), candidates);
    ASSERT_FALSE(ko.isEmpty());
    model().set_rows({seeded_row(u"AAPL"_s, 0.9, u"1"_s), seeded_row(u"NVDA"_s, 0.5),
                      seeded_row(u"AAPL"_s, 0.4, u"2"_s), seeded_row(u"AAPL"_s, 0.05, u"3"_s),
                      seeded_row(u"TSLA"_s, 0.01)});

    {
        SCOPED_TRACE("merge: two new rows replace three old, the rest kept, re-sorted");
        // The three AAPL rows go and the two new ones come in, giving 0.6, 0.5, 0.01 and 0.01. The
        // last two are tied, and the row that was already there stays ahead of the new one.
        const std::vector<ScanResult> merged = window().scanner_page()->merge_results(
            {seeded_row(u"AAPL"_s, 0.6, u"n1"_s), seeded_row(u"AAPL"_s, 0.01, u"n2"_s)});
        QStringList order;
        for (const ScanResult& r : merged)
            order << r.front_sym;
        EXPECT_EQ(order, (QStringList{u".AAPLn1F"_s, u".NVDAF"_s, u".TSLAF"_s, u".AAPLn2F"_s}))
            << "stable: TSLA before the new row of equal factor";
        // The merge also puts the result in the model; it does not just return it.
        EXPECT_EQ(model().rowCount(), 4);
    }
    {
        SCOPED_TRACE("Enter without rows runs a targeted scan that merges");
        u.search->setFocus();
        // Typed in lower case, and expected in upper case in the status, in the scan target and in
        // the box.
        QTest::keyClicks(u.search, ko.toLower());
        QTest::keyClick(u.search, Qt::Key_Return);
        ASSERT_NE(window().scan_worker(), nullptr);
        EXPECT_EQ(u.status->text(), u"Searching %1…"_s.arg(ko));
        EXPECT_EQ(window().scanner_page()->scan_targets(), QStringList{ko});
        EXPECT_EQ(u.search->text(), ko) << "a targeted search keeps the box";

        // Enter during a scan on a ticker without rows: the box, no second scan.
        u.search->setText(u"ZZZZ"_s);
        QTest::keyClick(u.search, Qt::Key_Return);
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_EQ(m_boxes[0].title, u"Scan in progress"_s);
        EXPECT_EQ(m_boxes[0].text, u"A scan is already running. Cancel it before searching a ticker."_s);
        // Puts the searched ticker back, because the final status and the filter badge both quote
        // what the box holds.
        u.search->setText(ko);

        ASSERT_TRUE(scan_done());
        EXPECT_EQ(model().rowCount(), 5);
        EXPECT_EQ(
            u.status->text(),
            u"1 setup(s) for %1 — 5 row(s) in the table. Filter “%1” is on — press Clear to see all 5."_s.arg(ko));
        EXPECT_EQ(u.proxy->rowCount(), 1);
        EXPECT_EQ(u.filter_badge->text(), u"Filtered: %1 — 1 of 5"_s.arg(ko));
        // The model itself is kept in descending order of factor, not only the sorted view over
        // it.
        for (std::size_t i = 1; i < model().rows().size(); ++i)
            EXPECT_GE(model().rows()[i - 1].fwd_factor, model().rows()[i].fwd_factor);
        EXPECT_TRUE(window().results_feed()->is_active());
    }
    {
        SCOPED_TRACE("a failed search shows its message and the rows stream again");
        // Starts here so that the counts below cover this one search and not the scans before it.
        test::LogCapture logs;
        QTest::mouseClick(u.clear, Qt::LeftButton);
        u.search->setText(u"ZZZZ"_s);
        QTest::mouseClick(u.search_button, Qt::LeftButton);
        EXPECT_FALSE(window().results_feed()->is_active()) << "every search stops streaming first";
        ASSERT_TRUE(scan_done());
        const QString message = u"ZZZZ: no usable option chain for 21/45 DTE (no_chain_data:1)."_s;
        // A failed search reports its reason in the status line and, with advice added, in the
        // empty state. The five rows remain in the model behind it and must be streamed again.
        EXPECT_EQ(u.status->text(), message);
        EXPECT_EQ(u.results_stack->currentWidget(), u.empty_state);
        EXPECT_EQ(
            u.empty_state->text(),
            message + u"\n\nTry a different DTE target in Filters, or check the Logs view for the per-phase detail."_s);
        EXPECT_EQ(model().rowCount(), 5) << "the table keeps its rows";
        EXPECT_TRUE(window().results_feed()->is_active());
        EXPECT_EQ(logs.count(u"Scan ended: "_s + message), 1);
        EXPECT_EQ(logs.count(u"Streaming 5 result row(s)"_s), 1);
    }
}

TEST_F(ScannerViewTest, ASearchThatFindsNoSetupSaysSoAndTheTableStreamsOn)
{
    const QString ticker = unpriceable_ticker();
    ASSERT_FALSE(ticker.isEmpty()) << "the simulated market has no inverted term structure";
    ScannerUi& u = ui();
    model().set_rows({seeded_row(u"AAPL"_s, 0.3)});
    u.search->setText(ticker);
    QTest::mouseClick(u.search_button, Qt::LeftButton);
    ASSERT_NE(window().scan_worker(), nullptr);
    ASSERT_TRUE(scan_done());
    // This scan ends normally with zero rows, so the wording differs from that of a search that
    // failed for want of a chain.
    EXPECT_EQ(u.status->text(), u"No calendar setups for %1."_s.arg(ticker));
    EXPECT_EQ(u.results_stack->currentWidget(), u.empty_state);
    EXPECT_EQ(u.empty_state->text(),
              u"No viable calendar setup for %1 at 21/45 DTE.\nThe chain may lack a matching "
              "expiry pair, or neither leg is quoting a bid."_s.arg(ticker));
    EXPECT_TRUE(m_boxes.empty()) << "a search says it on the page, not in a box";
    EXPECT_EQ(model().rowCount(), 1) << "the table keeps its rows";
    EXPECT_TRUE(window().results_feed()->is_active()) << "and streams them again";
}

TEST_F(ScannerViewTest, OnlyTheTopRowsStream)
{
    std::vector<ScanResult> rows;
    // Tickers run from T000 to T349 with factors falling from 1.0 to 0.651. The list is thus
    // already ranked, and the first 300 entries are the best 300.
    for (int i = 0; i < 350; ++i)
        rows.push_back(seeded_row(u"T%1"_s.arg(i, 3, 10, QLatin1Char('0')), 1.0 - i / 1000.0));
    model().set_rows(rows);
    ASSERT_NE(m_session->ensure(), nullptr);
    test::LogCapture logs;
    window().results_live()->start_results_live(rows);
    EXPECT_EQ(logs.count(u"350 results exceeds the 300-row live cap — rows beyond it keep their scan-time values "
                         "and will sort against live rows on quote-derived columns"_s),
              1);
    // Three symbols a row, the underlying and two legs, and no two rows share one: 300 x 3 = 900.
    EXPECT_EQ(logs.count(u"Streaming 300 result row(s) / 900 symbols"_s), 1) << logs.lines().join(u'\n').toStdString();

    // The first 300 rows are the ones on the wire, each symbol feeding its own row.
    ASSERT_TRUE(test::wait_until([&] { return window().quote_stream()->is_ready(); }, 30s));
    EXPECT_EQ(window().quote_stream()->subscribed_count(), 900);
    // Collects the keys of rows reported as changed. A key is the row's position as text, so the
    // first row is "0".
    QSet<QString> dirty;
    QObject::connect(window().results_feed(), &LiveFeedController::rowsDirty, window().results_feed(),
                     [&](const RowKeys& keys) { dirty.unite(keys); });
    QuoteMap ticks;
    // Picks rows on both sides of the cap: 299 is the last one streamed and 300 the first left
    // out.
    for (int i : {0, 1, 150, 299, 300, 320, 349}) {
        const ScanResult& r = rows[std::size_t(i)];
        for (const QString& symbol : {r.ticker, r.front_sym, r.back_sym}) {
            Quote q;
            q.bid = 1.0;
            // Marks the bid as a field this tick really carries; the other fields of the quote are
            // not marked.
            q.provided.bid = true;
            ticks.insert(symbol, q);
        }
    }
    // Emits the stream's own signal, so the ticks take the same route as real ones without the
    // simulator sending them.
    Q_EMIT window().quote_stream()->quotesUpdated(ticks);
    ASSERT_TRUE(test::wait_until([&] { return !dirty.isEmpty(); }));
    EXPECT_EQ(dirty, (QSet<QString>{u"0"_s, u"1"_s, u"150"_s, u"299"_s}));
}

namespace {

// The simulator's strike listed beside `call_streamer`'s, `offset` strikes up
// (or down), in the same expiration.
const sim::SimStrike* strike_beside(const sim::MarketModel& market, const QString& ticker, const QString& call_streamer,
                                    int offset)
{
    for (const sim::SimExpiration& e : market.ticker(ticker)->expirations) {
        for (std::size_t i = 0; i < e.strikes.size(); ++i) {
            // The call's symbol identifies both the expiration and the strike, so the search stops
            // at the first match; an unknown symbol ends in the nullptr at the bottom.
            if (e.strikes[i].call_streamer != call_streamer)
                continue;
            // An offset of -1 turns into the largest std::size_t, and the unsigned sum wraps round
            // to i - 1. From i = 0 it wraps to a huge value, so the single bounds check on the
            // next line covers both ends of the list.
            const std::size_t at = i + std::size_t(offset);
            return at < e.strikes.size() ? &e.strikes[at] : nullptr;
        }
    }
    return nullptr;
}

// A calendar of a double on the simulator's legs, its quotes not known yet.
std::optional<CalendarSide> sim_side(const sim::MarketModel& market, const ScanResult& row, int offset, bool put)
{
    const sim::SimStrike* front = strike_beside(market, row.ticker, row.front_sym, offset);
    const sim::SimStrike* back = strike_beside(market, row.ticker, row.back_sym, offset);
    // The two expirations may list different strikes, so the neighbour on each side must be the
    // same strike; otherwise the legs would not form a calendar.
    if (!front || !back || front->strike_text != back->strike_text)
        return std::nullopt;
    CalendarSide side;
    side.strike = front->strike;
    side.put = put;
    side.front_sym = put ? front->put_streamer : front->call_streamer;
    side.back_sym = put ? back->put_streamer : back->call_streamer;
    return side;
}

} // namespace

TEST_F(ScannerViewTest, PutAndDoubleRowsStreamEveryLegAndRepriceEachCalendar)
{
    const sim::MarketModel& market = m_sim.market();
    const std::vector<ScanResult> calls = expected_rows({u"SPY"_s, u"AAPL"_s});
    // Both tickers have to price today. They arrive best first, so the put row takes the higher
    // factor and the double the other, whichever tickers those are.
    ASSERT_EQ(calls.size(), 2u);
    // The put calendar at the same strike, the double 1 strike either side;
    // every quote and figure zero until the feed brings them.
    ScanResult put =
        test::scan_result(calls[0].ticker).strike(calls[0].strike).dtes(calls[0].front_dte, calls[0].back_dte);
    put.pair = {21, 45};
    put.structure = Structure::Put;
    // Offset 0 is the strike of the call itself; the lookup serves to reach the put listed at the
    // same strike.
    const sim::SimStrike* put_front = strike_beside(market, put.ticker, calls[0].front_sym, 0);
    const sim::SimStrike* put_back = strike_beside(market, put.ticker, calls[0].back_sym, 0);
    ASSERT_TRUE(put_front && put_back);
    put.front_sym = put_front->put_streamer;
    put.back_sym = put_back->put_streamer;
    ScanResult dbl = test::scan_result(calls[1].ticker)
                         .strike(calls[1].strike)
                         .dtes(calls[1].front_dte, calls[1].back_dte)
                         .symbols(calls[1].front_sym, calls[1].back_sym);
    dbl.pair = {21, 45};
    dbl.structure = Structure::Double;
    // The call calendar sits one strike above the money and the put calendar one below.
    dbl.call_side = sim_side(market, calls[1], 1, false);
    dbl.put_side = sim_side(market, calls[1], -1, true);
    ASSERT_TRUE(dbl.call_side && dbl.put_side);
    model().set_rows({put, dbl});
    ASSERT_NE(m_session->ensure(), nullptr);
    window().results_live()->start_results_live(model().rows());

    const SymbolRowMap& streamed = window().results_live()->streamed_symbols();
    // Each of the double's four outer legs must lead to row "1"; the put calendar is row "0". A
    // leg without a mapping would get no quotes and its side would stay at zero.
    for (const QString& leg :
         {dbl.call_side->front_sym, dbl.call_side->back_sym, dbl.put_side->front_sym, dbl.put_side->back_sym})
        EXPECT_EQ(streamed.value(leg), RowKeys{u"1"_s}) << leg.toStdString();
    EXPECT_EQ(streamed.value(put.front_sym), RowKeys{u"0"_s});

    const auto quoted = [&](const QString& symbol, double bid, double ask) {
        const sim::SimQuote q = *market.quote(symbol);
        return bid == test::or_zero(q.bid) && ask == test::or_zero(q.ask);
    };
    const auto side_quoted = [&](const std::optional<CalendarSide>& side) {
        return side && quoted(side->front_sym, side->f_bid, side->f_ask)
            && quoted(side->back_sym, side->b_bid, side->b_ask);
    };
    ASSERT_TRUE(test::wait_until(
        [&] {
            const ScanResult& p = *model().row_at(0);
            const ScanResult& d = *model().row_at(1);
            return p.price > 0 && d.price > 0 && quoted(p.front_sym, p.f_bid, p.f_ask)
                && quoted(p.back_sym, p.b_bid, p.b_ask) && quoted(d.front_sym, d.f_bid, d.f_ask)
                && quoted(d.back_sym, d.b_bid, d.b_ask) && side_quoted(d.call_side) && side_quoted(d.put_side);
        },
        30s));

    // Each calendar's figures are those of its own legs, solved as puts or calls.
    const ScanResult& p = *model().row_at(0);
    // The put row must be solved with the put formula; the right is passed explicitly here,
    // whereas the call calendars below leave it out.
    const auto put_ivs = solve_calendar(p.price, p.strike, p.front_dte, p.back_dte, p.f_bid, p.f_ask, p.b_bid, p.b_ask,
                                        u"Midpoint"_s, OptionRight::Put);
    ASSERT_TRUE(put_ivs);
    EXPECT_DOUBLE_EQ(p.front_iv, put_ivs->front_iv);
    EXPECT_DOUBLE_EQ(p.back_iv, put_ivs->back_iv);
    EXPECT_DOUBLE_EQ(p.fwd_factor, put_ivs->fwd_factor);
    EXPECT_DOUBLE_EQ(p.debit, put_ivs->debit);

    const ScanResult& d = *model().row_at(1);
    // The double also keeps the legs of the at-the-money call calendar. Its factor comes from
    // those, not from either side.
    const auto signal =
        solve_calendar(d.price, d.strike, d.front_dte, d.back_dte, d.f_bid, d.f_ask, d.b_bid, d.b_ask, u"Midpoint"_s);
    ASSERT_TRUE(signal);
    EXPECT_DOUBLE_EQ(d.fwd_factor, signal->fwd_factor) << "the signal: the at-the-money call calendar";
    double debit = 0.0;
    // Each side is solved at its own strike and with its own right but with the DTEs and the spot
    // of the row; the two debits are added up for the check below.
    for (const CalendarSide& side : {*d.call_side, *d.put_side}) {
        SCOPED_TRACE(side.put ? "put side" : "call side");
        const auto ivs =
            solve_calendar(d.price, side.strike, d.front_dte, d.back_dte, side.f_bid, side.f_ask, side.b_bid,
                           side.b_ask, u"Midpoint"_s, side.put ? OptionRight::Put : OptionRight::Call);
        ASSERT_TRUE(ivs);
        EXPECT_DOUBLE_EQ(side.front_iv, ivs->front_iv);
        EXPECT_DOUBLE_EQ(side.back_iv, ivs->back_iv);
        EXPECT_DOUBLE_EQ(side.debit, ivs->debit);
        debit += ivs->debit;
    }
    EXPECT_DOUBLE_EQ(d.debit, debit) << "what the two calendars cost";
    // Guards against the row showing the cost of the signal calendar, which is not what the trade
    // buys.
    EXPECT_NE(d.debit, signal->debit);

    window().resize(1580, 920);
    QApplication::processEvents();
    ui().table->scrollTo(ui().proxy->index(0, int(ScanColumn::Structure)));
    QApplication::processEvents();
    EXPECT_TRUE(window().grab().save(screenshot_path(u"results-put-and-double.png"_s)));
}

TEST_F(ScannerViewTest, ASearchReplacesOnlyTheRowsOfItsTickerAndPair)
{
    // The pair's label goes into the leg symbols too, so rows of one ticker with different pairs
    // have different options.
    const auto row = [](const QString& ticker, DtePair pair, double ff) {
        ScanResult r = seeded_row(ticker, ff, pair.label());
        r.pair = pair;
        return r;
    };
    // A row that carries no pair counts as belonging to this one, which is how the row without a
    // pair below comes to be replaced by a 30/60 result.
    model().set_first_pair({30, 60});
    ScanResult before_pairs = seeded_row(u"AAPL"_s, 0.8, u"old"_s); // the first pair's
    model().set_rows(
        {before_pairs, row(u"AAPL"_s, {60, 90}, 0.5), row(u"MSFT"_s, {30, 60}, 0.3), row(u"AAPL"_s, {90, 120}, 0.2)});
    // With only rows passed in, what to replace follows from their tickers and pairs: AAPL 30/60
    // and AAPL 90/120. The result ranks 0.6, 0.5, 0.3, 0.1.
    std::vector<ScanResult> merged =
        window().scanner_page()->merge_results({row(u"AAPL"_s, {30, 60}, 0.6), row(u"AAPL"_s, {90, 120}, 0.1)});
    QStringList order;
    for (const ScanResult& r : merged)
        order << r.ticker + u' ' + r.pair.label();
    EXPECT_EQ(order, (QStringList{u"AAPL 30/60"_s, u"AAPL 60/90"_s, u"MSFT 30/60"_s, u"AAPL 90/120"_s}))
        << "30/60 (saved before pairs) and 90/120 replaced, 60/90 and MSFT kept";
    EXPECT_DOUBLE_EQ(model().row_at(*model().index_of(u"AAPL"_s, {90, 120}))->fwd_factor, 0.1);

    // A search of AAPL over 30/60 and 60/90 that finds only 30/60 leaves no
    // stale 60/90 row; the pair it did not search stays.
    order.clear();
    // The extra arguments name the tickers and pairs that were searched. AAPL 60/90 was searched
    // and not found, so it goes; AAPL 90/120 was not searched, so it stays.
    for (const ScanResult& r :
         window().scanner_page()->merge_results({row(u"AAPL"_s, {30, 60}, 0.7)}, {u"AAPL"_s}, {{30, 60}, {60, 90}}))
        order << r.ticker + u' ' + r.pair.label();
    EXPECT_EQ(order, (QStringList{u"AAPL 30/60"_s, u"MSFT 30/60"_s, u"AAPL 90/120"_s}));
    // Brings 60/90 back so that the picture shows several pairs of one ticker.
    merged = window().scanner_page()->merge_results({row(u"AAPL"_s, {60, 90}, 0.5), row(u"AAPL"_s, {90, 120}, 0.1)});
    window().resize(1580, 920);
    QApplication::processEvents();
    ui().table->scrollTo(ui().proxy->index(0, int(ScanColumn::Structure)));
    QApplication::processEvents();
    EXPECT_TRUE(window().grab().save(screenshot_path(u"results-pairs-merged.png"_s)));
}

TEST_F(ScannerViewTest, TheLegsOpenInterestStreamsOnlyWhileMinOiShows)
{
    FrozenTableView* table = ui().table;
    // Hidden before streaming starts, so that the first subscription is made without open
    // interest.
    table->set_column_shown(int(ScanColumn::MinOi), false);
    EXPECT_FALSE(window().results_live()->open_interest_wanted());
    const std::vector<ScanResult> rows = expected_rows({u"SPY"_s, u"AAPL"_s});
    ASSERT_EQ(rows.size(), 2u);
    QStringList legs;
    for (const ScanResult& r : rows)
        legs << r.front_sym << r.back_sym;
    // Sorted because it is compared as a whole with the simulator's list of subscribed symbols.
    legs.sort();
    model().set_rows(rows);
    ASSERT_NE(m_session->ensure(), nullptr);
    window().results_live()->start_results_live(rows);
    // Waits until the quotes are subscribed and the stream is ready. Without that, the empty
    // Summary list below could just mean that nothing had been asked for yet.
    ASSERT_TRUE(test::wait_until(
        [&] { return m_sim.feed_subscribed(u"Quote"_s).contains(legs.first()) && window().quote_stream()->is_ready(); },
        30s));
    EXPECT_TRUE(m_sim.feed_subscribed(u"Summary"_s).isEmpty()) << "hidden: no open interest asked for";

    // Shown from the header menu: the legs' Summary is subscribed and fills the rows.
    table->set_column_shown(int(ScanColumn::MinOi), true);
    // Equality with the legs shows that the underlyings are not asked for: open interest belongs
    // to options.
    EXPECT_TRUE(test::wait_until([&] { return m_sim.feed_subscribed(u"Summary"_s) == legs; }, 20s));
    const sim::MarketModel& market = m_sim.market();
    // The figure the simulator holds for an option; both legs of a row have to reach theirs.
    const auto oi = [&market](const QString& option) { return market.open_interest(*market.find_option(option)); };
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(test::wait_until(
            [&] {
                const ScanResult* r = model().row_at(i);
                return r->front_oi == oi(r->front_sym) && r->back_oi == oi(r->back_sym);
            },
            20s))
            << rows[std::size_t(i)].ticker.toStdString();
    }
    QApplication::processEvents();
    table->scrollTo(ui().proxy->index(0, int(ScanColumn::MinOi)));
    QApplication::processEvents();
    ASSERT_TRUE(window().grab().save(screenshot_path(u"liquidity-min-oi-live.png"_s)));

    // Hidden again: the Summary subscriptions go, the quotes stream on.
    table->set_column_shown(int(ScanColumn::MinOi), false);
    EXPECT_TRUE(test::wait_until([&] { return m_sim.feed_subscribed(u"Summary"_s).isEmpty(); }, 20s));
    EXPECT_TRUE(m_sim.feed_subscribed(u"Quote"_s).contains(legs.last()));
}

TEST_F(ScannerViewTest, AnOpenInterestFloorWantsItWithTheColumnHidden)
{
    json settings = load_settings();
    // A minimum open interest needs live figures whether or not the user sees the column. So the
    // page reports the column as not shown and the data as wanted, and the live side must agree.
    settings["min_open_interest"] = 100;
    save_settings(settings);
    window().scanner_page()->ui()->table->set_column_shown(int(ScanColumn::MinOi), false);
    EXPECT_FALSE(window().scanner_page()->open_interest_shown());
    EXPECT_TRUE(window().scanner_page()->open_interest_wanted());
    EXPECT_TRUE(window().results_live()->open_interest_wanted());
}

TEST_F(ScannerViewTest, LiveReSortReRanksRowsOnlyWhileTicked)
{
    ScannerUi& u = ui();
    model().set_rows({seeded_row(u"AAA"_s, 0.3), seeded_row(u"BBB"_s, 0.2), seeded_row(u"CCC"_s, 0.1)});
    ASSERT_EQ(shown(), (QStringList{u"AAA"_s, u"BBB"_s, u"CCC"_s}));
    ASSERT_TRUE(u.live_resort->isChecked());

    // CCC rises from 0.1 to 0.5 and must go to the top without any click.
    reprice(u"CCC"_s, 0.5);
    EXPECT_EQ(shown(), (QStringList{u"CCC"_s, u"AAA"_s, u"BBB"_s})) << "ticked: rows re-rank as they reprice";

    u.live_resort->setChecked(false);
    reprice(u"BBB"_s, 0.9);
    reprice(u"CCC"_s, 0.0);
    EXPECT_EQ(shown(), (QStringList{u"CCC"_s, u"AAA"_s, u"BBB"_s})) << "unticked: rows stay where they are";
    // The figure itself is updated while sorting is off; only the order is held back.
    EXPECT_DOUBLE_EQ(model().row_at(*model().index_of_ticker(u"BBB"_s))->fwd_factor, 0.9);

    u.live_resort->setChecked(true);
    // The factors are now 0.9 for BBB, 0.3 for AAA and 0.0 for CCC.
    EXPECT_EQ(shown(), (QStringList{u"BBB"_s, u"AAA"_s, u"CCC"_s})) << "ticking it again re-sorts at once";
}

TEST_F(ScannerViewTest, RowsArrivingAfterShutdownDoNotRestartTheStream)
{
    std::vector<ScanResult> rows{seeded_row(u"AAPL"_s, 0.3)};
    // Rows can still be delivered once the window is shutting down. Starting the live feed then
    // must do nothing, or a stream would outlive the shutdown.
    window().shutdown();
    window().results_live()->start_results_live(rows);
    EXPECT_FALSE(window().results_feed()->is_active());
}

TEST_F(ScannerViewTest, ExportFailureIsReported)
{
    model().set_rows({seeded_row(u"AAPL"_s, 0.3)});
    const QString path = m_home.path(); // a directory: no file can replace it
    test::LogCapture logs;
    // The failure shows in three ways: the return value, one box that names the path, and one line
    // in the log.
    EXPECT_FALSE(window().scanner_page()->export_results_csv_to(path));
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].title, u"Export CSV"_s);
    EXPECT_TRUE(m_boxes[0].text.startsWith(u"Could not write "_s + path + u": "_s)) << m_boxes[0].text.toStdString();
    EXPECT_EQ(logs.count(u"CSV export failed: "_s), 1);
}

TEST_F(ScannerViewTest, TradePanelLocksLegsAndChartsAFill)
{
    ScannerUi& u = ui();
    model().set_rows({seeded_row(u"TEST"_s, 0.5)});
    EXPECT_EQ(u.trade_panel->selection->text(), u"Select a row to model a fill"_s);

    // With no row selected the button only explains itself in a box.
    QTest::mouseClick(u.trade_panel->calculate, Qt::LeftButton);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes.back().title, u"No Selection"_s);
    EXPECT_EQ(m_boxes.back().text, u"Select a trade row first."_s);

    select_row(0);
    EXPECT_EQ(u.trade_panel->selection->text(), u"TEST  ·  $100.00  ·  strike $100.00  ·  30/60 DTE"_s);
    EXPECT_EQ(u.trade_panel->back_paid->text(), QString()) << "fields are not filled from the row";

    // Selects what is there and types over it with key events. That counts as an edit by the user,
    // so the panel works out the dependent field; the plain setText calls further down fill fields
    // directly.
    const auto type = [](QLineEdit* edit, const QString& text) {
        edit->selectAll();
        QTest::keyClicks(edit, text);
    };
    type(u.trade_panel->back_paid, u"5.00"_s);
    type(u.trade_panel->front_credit, u"2.00"_s);
    EXPECT_EQ(u.trade_panel->net_debit->text(), u"3.00"_s);
    // With the front locked at 2.00, a net debit of 2.50 puts the back leg at 4.50.
    type(u.trade_panel->net_debit, u"2.50"_s);
    EXPECT_EQ(u.trade_panel->back_paid->text(), u"4.50"_s) << "lock on Front";
    EXPECT_EQ(u.trade_panel->front_credit->text(), u"2.00"_s);
    u.trade_panel->lock_back->setChecked(true);
    type(u.trade_panel->back_paid, u"5.00"_s);
    // With the back locked at 5.00, the same debit moves the front credit instead: 5.00 - 2.50 =
    // 2.50.
    type(u.trade_panel->net_debit, u"2.50"_s);
    EXPECT_EQ(u.trade_panel->front_credit->text(), u"2.50"_s) << "lock on Back";
    type(u.trade_panel->back_paid, u"1.00"_s);
    EXPECT_EQ(u.trade_panel->net_debit->text(), u"-1.50"_s) << "a net credit shows negative";

    struct Case {
        QString back, front, title, text;
    };
    for (const Case& c : {Case{u"abc"_s, u"2"_s, u"Invalid Input"_s, u"Enter numeric values for both prices."_s},
                          Case{u"3.70"_s, u"0"_s, u"Invalid Input"_s, u"Both prices must be positive."_s}}) {
        u.trade_panel->back_paid->setText(c.back);
        u.trade_panel->front_credit->setText(c.front);
        QTest::mouseClick(u.trade_panel->calculate, Qt::LeftButton);
        EXPECT_EQ(m_boxes.back().title, c.title);
        EXPECT_EQ(m_boxes.back().text, c.text);
    }
    // The prices are valid numbers but have no solution: so cheap a back leg implies less total
    // variance than the front. That is reported in the result line and not in a box.
    u.trade_panel->back_paid->setText(u"1.00"_s);
    u.trade_panel->front_credit->setText(u"3.10"_s);
    QTest::mouseClick(u.trade_panel->calculate, Qt::LeftButton);
    EXPECT_EQ(u.trade_panel->result->text(), u"Cannot compute — negative forward variance"_s);
    EXPECT_TRUE(u.trade_panel->result->styleSheet().contains(QString(T::NEGATIVE)));
    EXPECT_TRUE(window().chart_windows().empty()) << "no chart for bad input";

    u.trade_panel->back_paid->setText(u"3.70"_s);
    u.trade_panel->front_credit->setText(u"3.10"_s);
    QTest::mouseClick(u.trade_panel->calculate, Qt::LeftButton);
    // The factor compares the front IV with the forward IV: 25.7 / 14.5 - 1 is about 0.77. The
    // exact 77.17% comes from the unrounded IVs.
    EXPECT_EQ(u.trade_panel->result->text(), u"Real fwd factor +77.17%   (F 25.7%  ·  B 20.9%  ·  Fwd 14.5%)"_s);
    EXPECT_TRUE(u.trade_panel->result->styleSheet().contains(QString(T::POSITIVE)));
    ASSERT_EQ(window().chart_windows().size(), 1u);
    auto* chart = qobject_cast<PLChartWindow*>(window().chart_windows().front().data());
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->windowTitle(), u"P/L at Front Expiration — TEST"_s);
    EXPECT_TRUE(chart->isVisible());
    EXPECT_EQ(chart->panel()->back_paid(), 3.70);
    EXPECT_EQ(chart->panel()->front_credit(), 3.10);
    // The slider counts in tenths of a percent, so it opens at the back IV of the fills, 20.9%.
    EXPECT_EQ(chart->panel()->slider()->value(), 209);
    // The front IV of the fills draws today's curve beside the expiration curves.
    EXPECT_NEAR(chart->panel()->front_iv(), 0.2569, 5e-4);
    EXPECT_FALSE(chart->panel()->today_pl().empty());
    EXPECT_EQ(chart->panel()->contracts(), 1);
    QApplication::processEvents();
    EXPECT_TRUE(window().grab().save(screenshot_path(u"trade_panel_result.png"_s)));
    EXPECT_TRUE(chart->grab().save(screenshot_path(u"pl_chart_window.png"_s)));

    // Closing only hides it; it stays among the window's charts.
    chart->close();
    EXPECT_EQ(window().chart_windows().size(), 1u);
    EXPECT_FALSE(window().chart_windows().front().isNull());

    // An empty selection after a reload leaves the caption as it was.
    model().set_rows({seeded_row(u"OTHER"_s, 0.1)});
    QApplication::processEvents();
    EXPECT_EQ(u.trade_panel->selection->text(), u"TEST  ·  $100.00  ·  strike $100.00  ·  30/60 DTE"_s);
}

// A fill typed for one setup never survives onto another; a live re-price or
// a reload of the same setup keeps it, with its result.
TEST_F(ScannerViewTest, TradePanelForgetsFillsWhenTheSetupChanges)
{
    ScannerUi& u = ui();
    TradePanel& panel = *u.trade_panel;
    // The leg symbols depend on ticker and strike only. In the case with another back expiry they
    // are therefore the same as before, and the expiration alone has to reveal the change.
    const auto setup = [](const QString& ticker, double strike, const QString& back_expiry) {
        const QString tag = u"%1C%2"_s.arg(ticker).arg(strike);
        return test::scan_result(ticker)
            .price(100.0)
            .strike(strike)
            .dtes(30, 60)
            .front(3.00, 3.20)
            .back(3.60, 3.80)
            .fwd_factor(0.3)
            .expiries(u"2027-01-15"_s, back_expiry)
            .symbols(u".F"_s + tag, u".B"_s + tag);
    };
    const ScanResult base = setup(u"AAA"_s, 100.0, u"2027-02-19"_s);
    // setText fills all three fields directly, with 0.60 as the difference of 3.70 and 3.10, and
    // the click then produces a result that can be kept or cleared.
    const auto fill = [&] {
        panel.back_paid->setText(u"3.70"_s);
        panel.front_credit->setText(u"3.10"_s);
        panel.net_debit->setText(u"0.60"_s);
        QTest::mouseClick(panel.calculate, Qt::LeftButton);
        ASSERT_TRUE(panel.result->text().startsWith(u"Real fwd factor "_s));
    };
    struct Case {
        const char* name;
        ScanResult next;
        bool clears;
    };
    // The first case has new prices only and must keep everything. Each of the others changes a
    // single part of the setup's identity and must clear all three fields and the result.
    const std::vector<Case> cases{
        {"same setup, new quotes", setup(u"AAA"_s, 100.0, u"2027-02-19"_s).price(101.0).back(3.70, 3.90), false},
        {"other ticker", setup(u"BBB"_s, 100.0, u"2027-02-19"_s), true},
        {"other strike", setup(u"AAA"_s, 105.0, u"2027-02-19"_s), true},
        {"other back expiry", setup(u"AAA"_s, 100.0, u"2027-03-19"_s), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model().set_rows({base});
        select_row(0);
        fill();
        const QString result = panel.result->text();
        // A reload (a targeted search) and the user picking a row of it.
        model().set_rows({c.next});
        select_row(0);
        const QStringList fields{panel.back_paid->text(), panel.front_credit->text(), panel.net_debit->text()};
        const QStringList kept{u"3.70"_s, u"3.10"_s, u"0.60"_s};
        // A cleared panel has three empty fields, which is what the list of three empty strings
        // stands for.
        EXPECT_EQ(fields, c.clears ? QStringList(3, QString()) : kept);
        EXPECT_EQ(panel.result->text(), c.clears ? QString() : result);
    }

    // Live re-pricing of the selected row, moving it up the table, keeps the fill.
    model().set_rows({seeded_row(u"AAA"_s, 0.3), seeded_row(u"BBB"_s, 0.2)});
    select_row(1);
    fill();
    const QString result = panel.result->text();
    // BBB is the second row of the table. Its factor goes from 0.2 to 0.9, past AAA's 0.3, so the
    // selected row moves to the top while the fill is on screen.
    const int row = *model().index_of_ticker(u"BBB"_s);
    CalendarIVs ivs;
    ivs.front_iv = 0.4;
    ivs.back_iv = 0.3;
    ivs.fwd_factor = 0.9;
    ASSERT_TRUE(model().apply_live_update(row, 100.5, 3.05, 3.25, 3.65, 3.85, ivs));
    QApplication::processEvents();
    ASSERT_EQ(shown_rows().front().ticker, u"BBB"_s);
    EXPECT_EQ(panel.back_paid->text(), u"3.70"_s);
    EXPECT_EQ(panel.front_credit->text(), u"3.10"_s);
    EXPECT_EQ(panel.result->text(), result);
}

TEST_F(ScannerViewTest, TradePanelFlagsAFillOutsideItsLegsMarket)
{
    ScannerUi& u = ui();
    TradePanel& panel = *u.trade_panel;
    // A front market of 3.00 to 3.20 beside a back market of 28.75 to 30.75, so each flag can be
    // told by its figures.
    model().set_rows({test::scan_result(u"TEST"_s)
                          .price(100.0)
                          .strike(100.0)
                          .dtes(30, 60)
                          .front(3.00, 3.20)
                          .back(28.75, 30.75)
                          .symbols(u".TESTF"_s, u".TESTB"_s)});
    select_row(0);
    // The panel's visible notes about the typed fills.
    const auto flags = [&] {
        QStringList out;
        // The notes are found by their wording among the visible labels, in the order the labels
        // are found, so a hidden label that still holds an old note does not count.
        for (const QLabel* label : panel.findChildren<QLabel*>())
            if (label->isVisible() && label->text().contains(u" is outside "_s))
                out << label->text();
        return out;
    };
    const auto type = [](QLineEdit* edit, const QString& text) {
        edit->selectAll();
        QTest::keyClicks(edit, text);
    };
    struct Case {
        QString back, front;
        QStringList flags;
    };
    // The cases cover the back outside alone, the front alone, both, prices exactly on the edges,
    // and a front that is no number. Text that is not a price raises no flag.
    const std::vector<Case> cases{
        {u"0.41"_s, u"3.10"_s, {u"back paid $0.41 is outside $28.75–$30.75"_s}},
        {u"29.5"_s, u"3.25"_s, {u"front credit $3.25 is outside $3.00–$3.20"_s}},
        {u"31"_s,
         u"2.9"_s,
         {u"back paid $31.00 is outside $28.75–$30.75"_s, u"front credit $2.90 is outside $3.00–$3.20"_s}},
        {u"28.75"_s, u"3.20"_s, {}}, // the bid and the ask themselves are in the market
        {u"30.00"_s, u"abc"_s, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString(c.back + u" / "_s + c.front).toStdString());
        type(panel.back_paid, c.back);
        type(panel.front_credit, c.front);
        EXPECT_EQ(flags(), c.flags);
    }

    // The flag follows the leg's live quote.
    const ScanResult& r = *model().row_at(0);
    // The last case left 30.00 in the back field, inside 28.75 to 30.75. The market moves up to
    // 30.10, so the same fill is now outside without being touched. No IVs are passed, as only the
    // quotes matter here.
    ASSERT_TRUE(model().apply_live_update(0, r.price, r.f_bid, r.f_ask, 30.10, 31.90, std::nullopt));
    QApplication::processEvents();
    EXPECT_EQ(flags(), QStringList{u"back paid $30.00 is outside $30.10–$31.90"_s});
    window().resize(1580, 920);
    QApplication::processEvents();
    EXPECT_TRUE(window().grab().save(screenshot_path(u"trade_panel_out_of_market.png"_s)));

    model().set_rows({seeded_row(u"OTHER"_s, 0.1)});
    select_row(0);
    EXPECT_EQ(flags(), QStringList()) << "another setup starts with empty fields";
}

TEST_F(ScannerViewTest, TradePanelEnterCalculatesAndAnEditMarksTheResultStale)
{
    ScannerUi& u = ui();
    TradePanel& panel = *u.trade_panel;
    model().set_rows({seeded_row(u"TEST"_s, 0.5)});
    select_row(0);
    panel.back_paid->setText(u"3.70"_s);
    panel.front_credit->setText(u"3.10"_s);
    const QString fresh = u"Real fwd factor +77.17%   (F 25.7%  ·  B 20.9%  ·  Fwd 14.5%)"_s;
    // Each Enter opens another chart window, so the count has to grow by one for every field.
    std::size_t charts = 0;
    for (QLineEdit* field : {panel.back_paid, panel.front_credit, panel.net_debit}) {
        // Emptied first, so that the text seen afterwards comes from this Enter and not from the
        // field before.
        panel.result->clear();
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(panel.result->text(), fresh) << field->accessibleName().toStdString();
        EXPECT_EQ(window().chart_windows().size(), ++charts);
    }
    EXPECT_TRUE(panel.result->styleSheet().contains(QString(T::POSITIVE)));

    const auto type = [](QLineEdit* edit, const QString& text) {
        edit->selectAll();
        QTest::keyClicks(edit, text);
    };
    // The result stays readable but is marked as stale and muted, since it no longer belongs to
    // the prices in the fields.
    type(panel.back_paid, u"3.80"_s);
    EXPECT_EQ(panel.result->text(), u"Stale: "_s + fresh);
    EXPECT_TRUE(panel.result->styleSheet().contains(QString(T::TEXT_MUTED)));
    // "3.7" against the "3.70" of the computation: the fills are compared as numbers, so the
    // result counts as current again.
    type(panel.back_paid, u"3.7"_s);
    EXPECT_EQ(panel.result->text(), fresh) << "back at the fills it was computed from";
    type(panel.net_debit, u"0.50"_s); // moves the back leg to 3.60 (lock on Front)
    EXPECT_EQ(panel.result->text(), u"Stale: "_s + fresh);
    QTest::keyClick(panel.net_debit, Qt::Key_Return);
    EXPECT_TRUE(panel.result->text().startsWith(u"Real fwd factor "_s));
    EXPECT_NE(panel.result->text(), fresh);
    EXPECT_TRUE(panel.result->styleSheet().contains(QString(T::POSITIVE)));

    // The failed computation goes stale the same way.
    panel.back_paid->setText(u"1.00"_s);
    QTest::mouseClick(panel.calculate, Qt::LeftButton);
    ASSERT_EQ(panel.result->text(), u"Cannot compute — negative forward variance"_s);
    type(panel.front_credit, u"0.50"_s);
    EXPECT_EQ(panel.result->text(), u"Stale: Cannot compute — negative forward variance"_s);
}

// The table holds still while the user points at it, opens its menu or types
// a fill; one re-sort catches up once they are done, and the selection keeps
// its row throughout.
TEST_F(ScannerViewTest, LiveReSortWaitsWhileTheUserIsOnTheTable)
{
    ScannerUi& u = ui();
    // The whole table, frozen ticker column included, is what the pointer is on.
    QWidget* viewport = u.table;
    // The ticker behind the current selection, or an empty string when nothing is selected.
    const auto selected = [&] {
        const ScanResult* r = window().scanner_page()->selected_result();
        return r ? r->ticker : QString();
    };
    model().set_rows({seeded_row(u"AAA"_s, 0.3), seeded_row(u"BBB"_s, 0.2), seeded_row(u"CCC"_s, 0.1)});
    select_row(1);
    ASSERT_EQ(selected(), u"BBB"_s);

    // The pointer over the rows.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), viewport->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(viewport, &enter);
    // CCC goes to 0.5 and AAA to 0.0, which would turn the order round, yet nothing moves until
    // the leave event.
    reprice(u"CCC"_s, 0.5);
    reprice(u"AAA"_s, 0.0);
    EXPECT_EQ(shown(), (QStringList{u"AAA"_s, u"BBB"_s, u"CCC"_s})) << "no row moves under the pointer";
    EXPECT_EQ(selected(), u"BBB"_s);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewport, &leave);
    EXPECT_EQ(shown(), (QStringList{u"CCC"_s, u"BBB"_s, u"AAA"_s})) << "one re-sort when it leaves";
    EXPECT_EQ(selected(), u"BBB"_s);

    // A fill being typed in the trade panel.
    QApplication::setActiveWindow(&window());
    u.trade_panel->back_paid->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(u.trade_panel->back_paid->hasFocus());
    reprice(u"AAA"_s, 0.9);
    u.trade_panel->front_credit->setFocus(); // from one field to the next: still held
    QApplication::processEvents();
    // By now the factors are BBB 0.95, AAA 0.9 and CCC 0.5. The table takes that order only when
    // the focus leaves the panel for the search box.
    reprice(u"BBB"_s, 0.95);
    EXPECT_EQ(shown(), (QStringList{u"CCC"_s, u"BBB"_s, u"AAA"_s}));
    u.search->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(shown(), (QStringList{u"BBB"_s, u"AAA"_s, u"CCC"_s}));

    // The table's context menu open.
    QStringList while_open;
    // The context menu runs its own event loop, so the request below does not return while it is
    // open. The timer is queued beforehand and fires inside that loop, where it re-prices a row,
    // notes the order and closes the menu.
    QTimer::singleShot(0, u.table, [&] {
        reprice(u"CCC"_s, 1.5);
        while_open = shown();
        if (QWidget* menu = QApplication::activePopupWidget())
            menu->close();
    });
    Q_EMIT u.table->customContextMenuRequested(QPoint(5, 5));
    EXPECT_EQ(while_open, (QStringList{u"BBB"_s, u"AAA"_s, u"CCC"_s}));
    // With the menu gone, CCC at 1.5 takes the top row in a single re-sort.
    EXPECT_EQ(shown(), (QStringList{u"CCC"_s, u"BBB"_s, u"AAA"_s}));
    EXPECT_EQ(selected(), u"BBB"_s);

    // Unticked, leaving the table sorts nothing; ticked again, it re-sorts at once.
    u.live_resort->setChecked(false);
    QApplication::sendEvent(viewport, &enter);
    reprice(u"AAA"_s, 2.0);
    QApplication::sendEvent(viewport, &leave);
    EXPECT_EQ(shown(), (QStringList{u"CCC"_s, u"BBB"_s, u"AAA"_s}));
    u.live_resort->setChecked(true);
    EXPECT_EQ(shown(), (QStringList{u"AAA"_s, u"CCC"_s, u"BBB"_s}));
}

TEST_F(ScannerViewTest, TradePanelShadowLooksAsQtsOwn)
{
    ScannerUi& u = ui();
    model().set_rows({seeded_row(u"AAPL"_s, 0.3), seeded_row(u"MSFT"_s, 0.2)});
    window().resize(1580, 920);
    QApplication::processEvents();
    // Makes sure the panel really carries the cached effect; otherwise the comparison would set
    // Qt's shadow against itself.
    ASSERT_NE(dynamic_cast<CachedDropShadow*>(u.trade_panel->graphicsEffect()), nullptr);
    // Grabbed first, because installing another effect makes Qt delete the one in place.
    const QImage cached = window().grab().toImage();

    auto* qt_own = new QGraphicsDropShadowEffect;
    // Blur 24, offset 4 down and black at alpha 80: the look the cached shadow has to reproduce. A
    // change there needs the same change here.
    qt_own->setBlurRadius(24);
    qt_own->setOffset(0, 4);
    qt_own->setColor(QColor(0, 0, 0, 80));
    u.trade_panel->setGraphicsEffect(qt_own);
    QApplication::processEvents();
    const QImage qt = window().grab().toImage();
    EXPECT_TRUE(cached.save(screenshot_path(u"trade_panel_shadow_cached.png"_s)));
    EXPECT_TRUE(qt.save(screenshot_path(u"trade_panel_shadow_qt.png"_s)));
    ASSERT_EQ(cached.size(), qt.size());
    // The panel, its shadow and the table rows it falls on (the clock elsewhere moves on).
    const QRect around = QRect(u.trade_panel->mapTo(&window(), QPoint(0, 0)), u.trade_panel->size())
                             .adjusted(-40, -40, 40, 40)
                             .intersected(qt.rect());
    int differing = 0, worst = 0;
    // Both loops include their end value, since bottom() and right() of a QRect are the last
    // pixels within it.
    for (int y = around.top(); y <= around.bottom(); ++y)
        for (int x = around.left(); x <= around.right(); ++x) {
            const QRgb a = cached.pixel(x, y), b = qt.pixel(x, y);
            // The largest difference among the three colour channels counts for the pixel.
            const int d =
                std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            differing += d > 0;
            worst = std::max(worst, d);
        }
    // One step out of 255 is allowed for rounding; the number of differing pixels is printed only
    // to help when this fails.
    EXPECT_LE(worst, 1) << differing << " pixel(s) differ";
}

TEST_F(ScannerViewTest, DoubleClickOpensTheSetupDetailThatSurvivesAReload)
{
    ScannerUi& u = ui();
    model().set_rows({seeded_row(u"TEST"_s, 0.5)});
    QApplication::processEvents();
    const QModelIndex index = u.proxy->index(0, int(ScanColumn::Ticker));
    // An invalid index, as from a click on empty space, must open nothing.
    window().scanner_page()->open_setup_detail(QModelIndex());
    EXPECT_TRUE(window().chart_windows().empty());
    const QRect cell = u.table->visualRect(index);
    // Mouse events go to the viewport, where a Qt item view receives them, at the centre of the
    // ticker cell.
    QTest::mouseClick(u.table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(u.table->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_EQ(window().chart_windows().size(), 1u);
    auto* detail = qobject_cast<SetupDetailWindow*>(window().chart_windows().front().data());
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->isVisible());
    EXPECT_EQ(detail->record().ticker, u"TEST"_s);
    // The window opens at the mids of the seeded quotes, 3.00/3.20 and 3.60/3.80.
    EXPECT_EQ(detail->front_edit()->text(), u"3.10"_s);
    EXPECT_EQ(detail->back_edit()->text(), u"3.70"_s);

    // Takes the row away while its window is open. Recalculating must work on the window's own
    // copy, since the model no longer has one.
    model().set_rows({});
    detail->recalculate();
    EXPECT_EQ(detail->record().ticker, u"TEST"_s) << "the window's record outlives the table's";
}

namespace {

// Text for a failed wait: the position's options beside the row's, the resolve error and the first
// figures. -1 stands for a bid or P/L that has not arrived.
std::string describe(const Position& p, const ScanResult& row)
{
    return QString(p.front_sym % u'/' % p.back_sym % u" (row "_s % row.front_sym % u'/' % row.back_sym % u") error "_s
                   % p.resolve_error.value_or(QString()) % u" f_bid "_s % QString::number(p.f_bid.value_or(-1))
                   % u" pl "_s % QString::number(p.cur_pl.value_or(-1)))
        .toStdString();
}

} // namespace

TEST_F(ScannerViewTest, ARowAddedAsPositionOffersTheChainThenResolvesAndStreams)
{
    ScannerUi& u = ui();
    const std::vector<ScanResult> want = expected_rows(WATCHLIST);
    ASSERT_FALSE(want.empty());
    const QString ticker = want.front().ticker;
    // Scans only the best ticker, so that the table has exactly one row to add.
    window().scanner_page()->start_scan(QStringList{ticker});
    ASSERT_TRUE(scan_done());
    ASSERT_EQ(u.proxy->rowCount(), 1);
    const ScanResult row = shown_rows().front();
    ASSERT_FALSE(row.front_expiry.isEmpty());

    // What the simulator's chain lists: every expiration, and the strikes of both chosen ones.
    const sim::SimTicker* listed = m_sim.market().ticker(ticker);
    QStringList expirations;
    std::map<QString, std::set<double>> strikes;
    for (const sim::SimExpiration& e : listed->expirations) {
        expirations << e.date.toString(Qt::ISODate);
        for (const sim::SimStrike& k : e.strikes)
            strikes[expirations.back()].insert(k.strike);
    }
    // Only strikes listed in both expirations can form a calendar. The set iterates in ascending
    // order, so the list is ascending too, and the dialog must offer it in the same order.
    std::vector<double> both;
    for (const double k : strikes[row.front_expiry])
        if (strikes[row.back_expiry].count(k))
            both.push_back(k);
    QStringList common;
    for (const double k : both)
        common << shortest_decimal(k);

    const auto items = [](const QComboBox* combo) {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i);
        return out;
    };
    QStringList offered_expirations, offered_strikes;
    QString strike_shown, paid_shown, credit_shown;
    // Registered before the dialog opens, because add_as_position() blocks until the dialog
    // closes. Everything to be checked is copied out while the dialog exists.
    test::when_modal([&](QWidget* w) {
        auto* dialog = qobject_cast<PositionDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        // The chain arrives after the dialog opens; its combos are read only once it is there.
        ASSERT_TRUE(test::wait_until([&] { return dialog->chain().has_value(); }, 30s));
        offered_expirations = items(dialog->front_expiry_combo());
        offered_strikes = items(dialog->strike_combo());
        strike_shown = dialog->strike_edit()->text();
        paid_shown = dialog->back_paid_edit()->text();
        credit_shown = dialog->front_credit_edit()->text();
        EXPECT_EQ(items(dialog->back_expiry_combo()), offered_expirations);
        EXPECT_FALSE(dialog->chain_note()->isVisible()) << dialog->chain_note()->text().toStdString();
        // Confirming ends the modal loop, so the call below can return with the position added.
        dialog->confirm_button()->click();
    });
    // Built from the row by the function that defines the defaults, so the dialog's prices are
    // compared with the rule and not with typed-in numbers.
    const Position prefill = position_from_row(row);
    window().scanner_page()->add_as_position(u.proxy->index(0, int(ScanColumn::Ticker)));

    EXPECT_EQ(offered_expirations, expirations);
    EXPECT_EQ(offered_strikes, common);
    EXPECT_TRUE(common.contains(strike_shown)) << strike_shown.toStdString();
    EXPECT_EQ(paid_shown, shortest_decimal(prefill.back_paid));
    EXPECT_EQ(credit_shown, shortest_decimal(prefill.front_credit));

    PositionsModel& positions = *window().positions_model();
    ASSERT_EQ(positions.rowCount(), 1);
    const Position& added = positions.rows().front();
    EXPECT_EQ(added.ticker, ticker);
    EXPECT_EQ(added.strike, row.strike);
    EXPECT_EQ(added.front_expiry, row.front_expiry);
    EXPECT_EQ(added.back_expiry, row.back_expiry);
    EXPECT_EQ(added.contracts, 1);
    // Resolved to the row's own options at once and streaming them.
    ASSERT_TRUE(test::wait_until(
        [&] {
            // Fetched anew on each poll, as the model may replace its rows while the options are
            // being resolved.
            const Position& p = positions.rows().front();
            return p.front_sym == row.front_sym && p.back_sym == row.back_sym && window().positions_feed()->is_active();
        },
        30s))
        << describe(positions.rows().front(), row);
    // The results already stream these options and the simulator's prices stand
    // still: the position is priced from the quotes the stream holds, with no new tick.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const Position& p = positions.rows().front();
            return p.f_bid && p.f_ask && p.b_bid && p.b_ask && p.cur_pl;
        },
        30s))
        << describe(positions.rows().front(), row);
    EXPECT_FALSE(positions.rows().front().resolve_error.has_value());
}

TEST_F(ScannerViewTest, ExportEqualsTheCommandLineCsv)
{
    // Compares against the separate command-line program, and skips the test when that was not
    // built.
    const QString scan_bin = test::build_dir() + u"/bin/kestrive-scan"_s;
    if (!QFile::exists(scan_bin))
        GTEST_SKIP() << "kestrive-scan is not built";
    ScannerUi& u = ui();
    QTest::mouseClick(u.run, Qt::LeftButton);
    ASSERT_TRUE(scan_done());
    ASSERT_GT(model().rowCount(), 1);

    const QString exported = m_home.path() + u"/export.csv"_s;
    ASSERT_TRUE(window().scanner_page()->export_results_csv_to(exported));
    QFile f(exported);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray table_csv = f.readAll();

    QProcess cli;
    // Runs on the settings file of the window, so both scans use the same watchlist and filters.
    // The sign-in data goes through standard input, one item a line, and stays out of the argument
    // list.
    cli.start(
        scan_bin,
        {u"--settings"_s, m_home.state_dir() + u"/settings.json"_s, u"--grant-stdin"_s, u"--csv"_s, u"--quiet"_s});
    ASSERT_TRUE(cli.waitForStarted(30000));
    cli.write((secret() + u"\n"_s + refresh() + u"\n"_s).toUtf8());
    // Closing the channel gives the program an end of input, so it does not wait for more.
    cli.closeWriteChannel();
    ASSERT_TRUE(cli.waitForFinished(150000));
    ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    // Live re-pricing may already have replaced a mid by the last trade
    // (470.0399999… by 470.04): numbers agree to rounding, text exactly.
    const QStringList cli_lines = QString::fromUtf8(cli.readAllStandardOutput()).split(u'\n');
    const QStringList table_lines = QString::fromUtf8(table_csv).split(u'\n');
    ASSERT_EQ(table_lines.size(), cli_lines.size());
    EXPECT_EQ(table_lines.first(), cli_lines.first());
    for (qsizetype i = 1; i < cli_lines.size(); ++i) {
        const QStringList want = cli_lines[i].split(u',');
        const QStringList got = table_lines[i].split(u',');
        SCOPED_TRACE(cli_lines[i].toStdString());
        ASSERT_EQ(got.size(), want.size());
        for (qsizetype c = 0; c < want.size(); ++c) {
            // A cell is treated as a number only if both sides parse as one. The tolerance is a
            // millionth of the value, but at least 1e-6, so small numbers are not held to an
            // impossible precision.
            bool ok_w = false, ok_g = false;
            const double w = want[c].toDouble(&ok_w);
            const double g = got[c].toDouble(&ok_g);
            if (ok_w && ok_g)
                EXPECT_NEAR(g, w, 1e-6 * std::max(1.0, std::abs(w))) << c;
            else
                EXPECT_EQ(got[c], want[c]) << c;
        }
    }
    // One line for the header and one for each row, each ending in a newline.
    EXPECT_EQ(table_csv.count('\n'), model().rowCount() + 1);

    // "Copy rows as CSV": the selected row through the same writer.
    select_row(0);
    window().scanner_page()->copy_results_csv();
    const ScanResult& top = *model().row_at(u.proxy->mapToSource(u.proxy->index(0, int(ScanColumn::Ticker))).row());
    EXPECT_EQ(QApplication::clipboard()->text().toUtf8(), results_csv({top}));
}

// "Export CSV…" writes what the table shows: the ticker filter applied, in
// the view's sort order; the picker suggests a dated name in the last folder.
TEST_F(ScannerViewTest, ExportWritesTheShownRowsInViewOrder)
{
    ScannerUi& u = ui();
    ScannerPage& page = *window().scanner_page();
    model().set_rows({seeded_row(u"AAPL"_s, 0.1), seeded_row(u"AMZN"_s, 0.5), seeded_row(u"MSFT"_s, 0.3),
                      seeded_row(u"AMD"_s, 0.2)});
    // A fixed time makes the suggested name predictable: 09:07:59 becomes 0907, with the seconds
    // dropped and not rounded.
    page.set_export_clock([] { return QDateTime(QDate(2026, 12, 15), QTime(9, 7, 59)); });
    EXPECT_EQ(ScannerPage::export_file_name(QDateTime(QDate(2027, 1, 2), QTime(23, 5))),
              u"kestrive-scan-2027-01-02-2305.csv"_s);
    QStringList suggested;
    QString answer;
    // Stands in for the file dialog: it notes the path suggested and returns whatever answer holds
    // at that moment. An empty answer means the user cancelled.
    set_save_file_picker_hook([&](QWidget*, const QString& title, const QString& path, const QString& filter) {
        EXPECT_EQ(title, u"Export CSV"_s);
        EXPECT_EQ(filter, u"CSV files (*.csv)"_s);
        suggested << path;
        return answer;
    });
    // Yields the word missing for a file that cannot be opened, so a failed export shows up in the
    // comparison.
    const auto file = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("missing");
    };
    const auto row = [&](const QString& ticker) {
        for (const ScanResult& r : model().rows())
            if (r.ticker == ticker)
                return r;
        return ScanResult{};
    };

    // The filter lets three of the four rows through, and the ascending ticker sort gives AAPL,
    // AMD, AMZN, which differs from the order in the model.
    u.search->setText(u"A"_s); // AAPL, AMZN, AMD
    u.table->sortByColumn(int(ScanColumn::Ticker), Qt::AscendingOrder);
    QDir().mkpath(m_home.path() + u"/out"_s);
    answer = m_home.path() + u"/out/picked"_s; // no suffix typed
    page.export_results_csv();
    // The picked name had no suffix, so the file is found under the name with .csv added, and the
    // status shows that final path.
    EXPECT_EQ(file(answer + u".csv"_s), results_csv({row(u"AAPL"_s), row(u"AMD"_s), row(u"AMZN"_s)}));
    EXPECT_EQ(u.status->text(), u"Exported 3 rows to "_s + QDir::toNativeSeparators(answer + u".csv"_s));

    u.table->sortByColumn(int(ScanColumn::FwdFactor), Qt::DescendingOrder);
    u.search->setText(u"MSFT"_s);
    answer = m_home.path() + u"/out/one.CSV"_s;
    page.export_results_csv();
    EXPECT_EQ(file(answer), results_csv({row(u"MSFT"_s)})) << "a suffix in any case is kept";
    EXPECT_EQ(u.status->text(), u"Exported 1 row to "_s + QDir::toNativeSeparators(answer));

    u.search->clear();
    // Even a cancelled export has asked for a path, hence three suggestions for two files: the
    // first in the home folder, the later ones in the folder last written to.
    answer = QString(); // cancelled
    page.export_results_csv();
    EXPECT_EQ(suggested,
              (QStringList{QDir::home().filePath(u"kestrive-scan-2026-12-15-0907.csv"_s),
                           m_home.path() + u"/out/kestrive-scan-2026-12-15-0907.csv"_s,
                           m_home.path() + u"/out/kestrive-scan-2026-12-15-0907.csv"_s}));
    EXPECT_EQ(page.results_csv(false), results_csv({row(u"AMZN"_s), row(u"MSFT"_s), row(u"AMD"_s), row(u"AAPL"_s)}))
        << "no filter: every row";
    // The hook holds references to locals of this test, so it has to be removed before they go out
    // of scope.
    set_save_file_picker_hook({});
}

// "Copy rows as CSV" takes the selected rows in view order; the trade panel
// follows the row last clicked, or the topmost still selected.
TEST_F(ScannerViewTest, CopyTakesTheMultiSelectionInViewOrder)
{
    ScannerUi& u = ui();
    ScannerPage& page = *window().scanner_page();
    // Gives two of the rows expirations, so captions with and without dates both occur.
    const auto dated = [](ScanResult r, const QString& front, const QString& back) {
        r.front_expiry = front;
        r.back_expiry = back;
        return r;
    };
    model().set_rows({dated(seeded_row(u"AAPL"_s, 0.1), u"2027-01-15"_s, u"2027-02-19"_s), seeded_row(u"AMZN"_s, 0.5),
                      dated(seeded_row(u"MSFT"_s, 0.3), u"2027-01-22"_s, u"2027-02-26"_s), seeded_row(u"AMD"_s, 0.2)});
    QApplication::processEvents();
    const std::vector<ScanResult> view = shown_rows(); // AMZN, MSFT, AMD, AAPL
    ASSERT_EQ(view.size(), 4u);
    // Clicks the ticker cell of a table row, with Ctrl where a test wants to add to the selection
    // or take from it.
    const auto click = [&](int proxy_row, Qt::KeyboardModifiers mods = {}) {
        const QRect cell = u.table->visualRect(u.proxy->index(proxy_row, int(ScanColumn::Ticker)));
        QTest::mouseClick(u.table->viewport(), Qt::LeftButton, mods, cell.center());
        QApplication::processEvents();
    };
    const auto caption = [&](const ScanResult& r) -> QString {
        return r.ticker + u"  ·  $100.00  ·  strike $100.00  ·  "_s
            + (r.front_expiry.isEmpty() ? QString() : r.front_expiry + u'/' + r.back_expiry + u"  ·  "_s)
            + u"30/60 DTE"_s;
    };

    // Nothing is selected yet, so the copy falls back to every row shown.
    page.copy_results_csv();
    EXPECT_EQ(QApplication::clipboard()->text().toUtf8(), results_csv(QList<ScanResult>(view.begin(), view.end())))
        << "nothing selected: every shown row";

    click(3);
    click(1, Qt::ControlModifier);
    EXPECT_EQ(u.trade_panel->selection->text(), caption(view[1])) << "the row last clicked";
    // Spells the text out once, so that a mistake in the caption helper cannot hide one in the
    // panel.
    EXPECT_EQ(u.trade_panel->selection->text(),
              u"MSFT  ·  $100.00  ·  strike $100.00  ·  2027-01-22/2027-02-26  ·  30/60 DTE"_s);
    page.copy_results_csv();
    // AAPL was clicked before MSFT, but MSFT stands higher in the table and comes first in the
    // copy.
    EXPECT_EQ(QApplication::clipboard()->text().toUtf8(), results_csv({view[1], view[3]}));

    click(0, Qt::ControlModifier);
    page.copy_results_csv();
    EXPECT_EQ(QApplication::clipboard()->text().toUtf8(), results_csv({view[0], view[1], view[3]}));
    EXPECT_EQ(u.trade_panel->selection->text(), caption(view[0]));

    // Ctrl on a selected row takes it out. It was also the row the panel followed, so the panel
    // must move on to MSFT, the highest row left.
    click(0, Qt::ControlModifier); // deselects the current row
    EXPECT_EQ(u.trade_panel->selection->text(), caption(view[1])) << "the topmost still selected";
    const auto* top = window().scanner_page()->selected_result();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->ticker, view[1].ticker);

    // The setup window opens on the row double-clicked, whatever else is selected.
    const QRect cell = u.table->visualRect(u.proxy->index(3, int(ScanColumn::Ticker)));
    // Rows 1 and 3 are selected here, so this Ctrl-click takes row 3 out again; the double click
    // that follows must still open AAPL from that row.
    QTest::mouseClick(u.table->viewport(), Qt::LeftButton, Qt::ControlModifier, cell.center());
    QTest::mouseDClick(u.table->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_EQ(window().chart_windows().size(), 1u);
    auto* detail = qobject_cast<SetupDetailWindow*>(window().chart_windows().front().data());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->record().ticker, u"AAPL"_s);
    QStringList subtitles;
    // Finds the subtitle by its role property, as the window gives the test no accessor for it
    // here. The factor 0.1 has to appear as +10.00%.
    for (QLabel* label : detail->findChildren<QLabel*>())
        if (label->property("role").toString() == u"subtitle"_s)
            subtitles << label->text();
    EXPECT_EQ(subtitles,
              QStringList{u"$100.00 spot · strike $100.00 · 2027-01-15/2027-02-19 · 30/60 DTE · "
                          u"scanned fwd factor +10.00%"_s});
}

// The window records every completed scan and samples its live rows; an
// unreadable history file is moved aside and costs the scan nothing.
TEST_F(ScannerViewTest, ScansAndLiveRowsGoToTheHistory)
{
    QDir().mkpath(m_home.state_dir());
    const QString db = m_home.state_dir() + u"/history.sqlite"_s;
    {
        QFile garbage(db);
        ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
        // 7,500 bytes of plain text: the file exists and can be read, but it is no SQLite
        // database.
        garbage.write(QByteArray("not a database ").repeated(500));
    }
    test::LogCapture logs;
    QDateTime now = QDateTime::currentDateTime();
    // A second window takes the place of the fixture's, with a clock the test can move forward. It
    // starts after the broken file is in place, so opening the history has to cope with it; ui()
    // and model() now refer to this window.
    m_window = std::make_unique<MainWindow>(m_session.get(), nullptr, [&now] { return now; });
    m_window->show();
    HistoryWriter* history = window().history();
    ASSERT_NE(history, nullptr);
    // Waits for the history thread, so that what follows sees its work finished. The same call
    // precedes each read further down.
    history->sync();
    ASSERT_TRUE(history->ok());
    EXPECT_EQ(history->path(), db);
    // What the window's history thread wrote, read as another program would.
    HistoryStore::Options read_only;
    // The reader only looks at the file and leaves all writing to the window's own store.
    read_only.read_only = true;
    HistoryStore reader(
        db, [&now] { return now; }, read_only);
    EXPECT_TRUE(logs.has(u") — moved it to "_s)) << logs.lines().join(u'\n').toStdString();
    EXPECT_EQ(QDir(m_home.state_dir()).entryList({u"history.sqlite.corrupt-*"_s}, QDir::Files).size(), 1);

    QTest::mouseClick(ui().run, Qt::LeftButton);
    ASSERT_TRUE(scan_done());
    const std::vector<ScanResult> want = expected_rows(WATCHLIST);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(model().rowCount(), int(want.size())) << "the scan is unaffected";
    history->sync();
    for (const ScanResult& w : want) {
        SCOPED_TRACE(w.ticker.toStdString());
        // One point for each row after one scan, marked as a scan and not as a live sample.
        const std::vector<FfPoint> s = reader.series(w);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_FALSE(s[0].live);
        EXPECT_NEAR(s[0].fwd_factor, w.fwd_factor, 1e-4);
    }

    // A minute on, the top row re-prices: one live sample with the figure the table shows.
    const ScanResult top = *model().row_at(0);
    // One second past the sampling interval makes the next re-pricing due for a sample; until here
    // the clock had stood still.
    now = now.addSecs(HISTORY_SAMPLE_INTERVAL_SECS + 1);
    m_sim.market().set_spot(top.ticker, test::quote_price(*m_sim.market().quote(top.ticker)) * 1.04);
    ASSERT_TRUE(test::wait_until(
        [&] {
            history->sync();
            return reader.series(top).size() == 2;
        },
        30s));
    const std::vector<FfPoint> s = reader.series(top);
    EXPECT_TRUE(s[1].live);
    // The sample carries the time of the injected clock, which shows that the writer does not read
    // the system time.
    EXPECT_EQ(s[1].time, now);
    EXPECT_NE(s[1].fwd_factor, s[0].fwd_factor);
    // Further re-pricing within the same minute adds nothing.
    m_sim.market().set_spot(top.ticker, test::quote_price(*m_sim.market().quote(top.ticker)) * 1.02);
    const int row = *model().index_of_ticker(top.ticker);
    const double before = model().row_at(row)->fwd_factor;
    // Waits until the table shows a new factor before counting. The clock has not moved since the
    // last sample, so the count staying at 2 means the interval held it back, not that the quote
    // was late.
    ASSERT_TRUE(test::wait_until([&] { return model().row_at(row)->fwd_factor != before; }, 30s));
    history->sync();
    EXPECT_EQ(reader.series(top).size(), 2u);
}
