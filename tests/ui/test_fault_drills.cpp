// Fault drills: the whole main window, offscreen, against the simulator's
// fault knobs, damaged state files and bad input. Each drill checks what the
// trader sees and that nothing that could be kept was lost.
#include "ui/main_window.h"
#include "ui/scanner_page.h"
#include "ui/trade_panel.h"

#include "base/applog.h"
#include "base/config.h"
#include "broker/chain_cache.h"
#include "broker/tastytrade_api.h"
#include "session/api_session.h"
#include "stream/live.h"
#include "stream/quote_stream.h"
#include "ui/dialogs.h"
#include "ui/models.h"
#include "ui/theme.h"

#include "gui_fixture.h"
#include "log_capture.h"
#include "scan_result_builder.h"
#include "sim_expected.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

using namespace kestrive;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// The drills share these six tickers and take expected counts from the list's size. The
// messy-watchlist drill also writes them out by hand, as "6 tickers" in a log line and as a sorted
// completer list, so a change here must be carried there too.
const QStringList WATCHLIST{u"SPY"_s, u"QQQ"_s, u"AAPL"_s, u"MSFT"_s, u"KO"_s, u"JPM"_s};

// A file that cannot be opened and an empty file both give an empty array. The comparisons below
// use non-empty damaged bytes, so a missing file fails them instead of passing unnoticed.
QByteArray read_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// This returns void because ASSERT_TRUE needs it: on failure the macro returns from this helper,
// and the caller still goes on. The parent directory is made first, since opening a QFile does not
// create it. The bytes are flushed when the QFile is destroyed on return.
void write_bytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

class DrillTest : public test::WindowTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, because the calls after it act on what it holds. From
        // capture_boxes() on, the drills read message boxes from m_boxes instead of having to
        // dismiss them.
        test::WindowTest::SetUp();
        use_watchlist(WATCHLIST);
        sign_in();
        capture_boxes();
    }

    ScannerUi& ui() { return *window().scanner_page()->ui(); }
    ScanResultsModel& model() { return *window().results_model(); }

    // Presses "Run Scan" and waits for the scan thread to end; `during` runs
    // on every turn of the event loop meanwhile.
    bool run_scan(const std::function<void()>& during = {})
    {
        QTest::mouseClick(ui().run, Qt::LeftButton);
        // The click is handled before mouseClick returns, so a null worker here means that no scan
        // was started. The false result lets the caller's ASSERT_TRUE fail at once rather than
        // wait for the time limit.
        if (!window().scan_worker())
            return false;
        // The scan counts as ended when the window's worker pointer is null again. That says
        // nothing about success: a scan that ends in an error also returns true here, so callers
        // must check the status line themselves. `during` runs ahead of the test in the same turn.
        return test::wait_until(
            [&] {
                if (during)
                    during();
                return window().scan_worker() == nullptr;
            },
            120s);
    }

    // Works out the table the scan should produce, from the simulator's market as it stands at the
    // time of the call. Tickers without an expected row are left out, and the rest are ordered by
    // forward factor, highest first.
    QStringList expected_tickers(const QStringList& tickers)
    {
        std::vector<ScanResult> want;
        for (const QString& t : tickers)
            if (auto r = test::expected_row(m_sim.market(), t))
                want.push_back(*r);
        // The sort is stable, so equal factors keep the order of the given list. With A at 0.2, B
        // at 0.5 and C at 0.2 the result is B, A, C; an unstable sort could swap A and C and make
        // the comparison flicker.
        std::stable_sort(want.begin(), want.end(),
                         [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
        QStringList out;
        for (const ScanResult& r : want)
            out << r.ticker;
        return out;
    }
    // Reads the tickers in the model's own row order, so a comparison with expected_tickers()
    // checks the order as well as the content.
    QStringList shown_tickers()
    {
        QStringList out;
        for (const ScanResult& r : model().rows())
            out << r.ticker;
        return out;
    }

    // Moves the top row's underlying and waits until its row shows the new price.
    bool top_row_follows_a_price_move(double factor = 1.03)
    {
        // An empty table must be turned away here, because front() on an empty container is
        // undefined behaviour.
        if (model().rowCount() == 0)
            return false;
        const QString ticker = model().rows().front().ticker;
        const int row = *model().index_of_ticker(ticker);
        // The factor is applied to the current quote, so repeated calls compound: 100 becomes 103,
        // then 106.09. Each call therefore waits for a price that the row did not show before, as
        // long as the factor is not 1.
        m_sim.market().set_spot(ticker, test::quote_price(*m_sim.market().quote(ticker)) * factor);
        // The target is read back from the market instead of being computed as price times factor,
        // so whatever set_spot does to the quote is already included in the number waited for.
        const double want = test::quote_price(*m_sim.market().quote(ticker));
        // The price crosses the wire as decimal text: equal to the digits it carries.
        return test::wait_until([&] { return std::abs(model().row_at(row)->price - want) < 1e-6; }, 30s);
    }
};

// Returns the first number found after the first occurrence of the prefix, skipping other
// characters in between: "pacing down to 2.5/s" gives 2.5. A missing prefix or number gives NaN,
// and since comparisons with NaN are false, an EXPECT_GT on the result fails rather than passes.
double number_after(const QString& text, const QString& prefix)
{
    const qsizetype at = text.indexOf(prefix);
    if (at < 0)
        return std::nan("");
    const QRegularExpressionMatch m = QRegularExpression(u"[-0-9.]+"_s).match(text, at + prefix.size());
    return m.hasMatch() ? m.captured().toDouble() : std::nan("");
}

} // namespace

// ------------------------------------------------------------------ the live feed

TEST_F(DrillTest, FeedDropShowsTheFailureReconnectsWithBackoffAndRowsStreamAgain)
{
    m_session->ensure();
    test::LogCapture logs;
    ASSERT_TRUE(run_scan());
    ASSERT_EQ(shown_tickers(), expected_tickers(WATCHLIST));
    ScannerUi& u = ui();

    // The reconnect's fresh quote token is refused once with a 503: the next try waits twice as long.
    m_sim.force_status(u"/api-quote-tokens"_s, 503, 1);
    // The 503 is armed before the connections are cut, so that the first reconnect runs into it.
    // The sequence is: drop, wait 2000 ms, token refused, wait 4000 ms, token granted, live again.
    // Arming it afterwards would race with the reconnect.
    m_sim.close_feed_connections();
    ASSERT_TRUE(test::wait_until([&] { return u.live_state == LIVE_ERROR; }, 30s))
        << u.live_badge->text().toStdString();
    EXPECT_TRUE(u.live_badge->text().startsWith(u"Live: "_s)) << u.live_badge->text().toStdString();
    EXPECT_TRUE(u.live_badge->styleSheet().contains(QString(T::NEGATIVE)));
    ASSERT_TRUE(test::wait_until([&] { return u.live_badge->text().contains(u"— reconnecting in 2s"_s); }, 10s))
        << u.live_badge->text().toStdString();
    EXPECT_TRUE(logs.has(u"INFO Quote stream reconnecting in 2000 ms ("_s));
    // The log line marks the moment the second wait begins. The state and badge checks that follow
    // are made directly, without waiting, and rely on the four seconds before the next try to find
    // the error still on show.
    ASSERT_TRUE(test::wait_until(
        [&] { return logs.has(u"INFO Quote stream reconnecting in 4000 ms (Could not get DXLink quote token)"_s); },
        30s))
        << logs.lines().join(u'\n').toStdString();
    EXPECT_EQ(u.live_state, LIVE_ERROR);
    EXPECT_EQ(u.live_badge->text(), u"Live: Could not get DXLink quote token — reconnecting in 4s"_s);

    ASSERT_TRUE(test::wait_until([&] { return u.live_state == LIVE_ON; }, 30s)) << u.live_badge->text().toStdString();
    EXPECT_TRUE(u.live_badge->styleSheet().contains(QString(T::POSITIVE)));
    // One connection served the scan and at least one more must have followed the drop. The bound
    // is a minimum, so further retries do not fail the drill.
    EXPECT_GE(m_sim.ws_connections(), 2);
    EXPECT_TRUE(top_row_follows_a_price_move()) << "rows stream again on the new connection";
}

// ------------------------------------------------------------------ scans under REST and feed faults

namespace {

// One fault scenario for ScanDrillTest. `arm` sets the fault after sign-in and before the scan,
// `during` may be left empty, and `check` adds the scenario's own expectations to the ones that
// the test body applies to all scenarios.
struct ScanDrill {
    const char* name;
    int extra_tickers; // from the simulator's universe, after the six
    // The window is passed along with the simulator because some scenarios also shorten its stream
    // timeouts.
    std::function<void(DrillTest&, sim::SimServer&, MainWindow&)> arm;
    std::function<void(sim::SimServer&)> during; // polled while the scan runs
    std::function<void(sim::SimServer&, const test::LogCapture&)> check;
};

class ScanDrillTest : public DrillTest, public ::testing::WithParamInterface<ScanDrill> {};

} // namespace

TEST_P(ScanDrillTest, ScanCompletesWithEveryRow)
{
    const ScanDrill& d = GetParam();
    QStringList tickers = WATCHLIST;
    // Tops the list up from the simulator's universe, skipping tickers already on it. With 8 extra
    // tickers the loop stops at 6 + 8 = 14; if the universe runs out first, the list is simply
    // shorter.
    for (const QString& t : m_sim.market().tickers()) {
        if (tickers.size() >= WATCHLIST.size() + d.extra_tickers)
            break;
        if (!tickers.contains(t))
            tickers << t;
    }
    use_watchlist(tickers);
    m_session->ensure(); // signed in, as the sign-in window leaves it
    test::LogCapture logs;
    // The fault is armed after ensure(), so the sign-in above cannot use up a refusal meant for
    // the scan, and after the log capture starts, so that lines caused by the fault are caught.
    d.arm(*this, m_sim, window());
    ASSERT_TRUE(run_scan([&] {
        // Calling an empty std::function throws std::bad_function_call, and several scenarios
        // leave this one empty.
        if (d.during)
            d.during(m_sim);
    }));
    const QStringList want = expected_tickers(tickers);
    // Without this guard a market that yields no rows would let an empty table match an empty
    // expectation, and the drill would prove nothing.
    ASSERT_FALSE(want.isEmpty());
    EXPECT_EQ(ui().status->text(), u"Scan complete — %1 setup(s) found."_s.arg(want.size()))
        << logs.lines().join(u'\n').toStdString();
    EXPECT_EQ(shown_tickers(), want);
    EXPECT_FALSE(logs.has(u"exception:"_s));
    d.check(m_sim, logs);
    // The feed must be active as soon as the scan has ended, but its connection may still be
    // recovering from the fault, so that part is given up to 30 seconds.
    EXPECT_TRUE(window().results_feed()->is_active());
    EXPECT_TRUE(test::wait_until([&] { return window().results_feed()->is_connected(); }, 30s))
        << "the rows stream once the feed is up";
}

// The lambda at the end turns `name` into the last part of the test's name. GoogleTest requires
// such names to be unique within the suite and made of letters and digits, so keep to that when
// adding a scenario.
INSTANTIATE_TEST_SUITE_P(
    Faults, ScanDrillTest,
    ::testing::Values(
        // Every chain worker's first request is refused: the pacer slows once, then
        // steps back up as the rest of phase 2 succeeds.
        ScanDrill{"ChainRateLimitStorm",
                  8,
                  [](DrillTest&, sim::SimServer& sim, MainWindow&) { sim.force_status(u"/option-chains/"_s, 429, 4); },
                  {},
                  [](sim::SimServer&, const test::LogCapture& logs) {
                      // The huge start value survives when no pacing line is logged, and the
                      // ASSERT_LT below then fails. A line without a readable number does no harm
                      // either: std::min keeps its first argument when the second is NaN.
                      double slowest = 1e9;
                      for (const QString& line : logs.lines())
                          if (line.contains(u"Chain rate limit hit — pacing down to "_s))
                              slowest = std::min(slowest, number_after(line, u"pacing down to "_s));
                      ASSERT_LT(slowest, CHAIN_RATE_START) << "the pacer was never slowed";
                      QString pacing;
                      // Later matches overwrite earlier ones, so the last pacing summary is the
                      // one examined. With no such line the string stays empty and both
                      // expectations on it fail.
                      for (const QString& line : logs.lines())
                          if (line.startsWith(u"INFO Chain pacing: "_s))
                              pacing = line;
                      EXPECT_TRUE(pacing.contains(u"\"throttles\":4"_s)) << pacing.toStdString();
                      EXPECT_GT(number_after(pacing, u"\"rate\":"_s), slowest)
                          << "the pacer stepped back up after the storm: " << pacing.toStdString();
                      // This count and the "throttles" figure above both equal the 4 refusals
                      // armed for this scenario. Change the three together.
                      EXPECT_EQ(logs.count(u": rate limited (attempt "_s), 4);
                  }},
        // A burst of 503s on the chains: each retried after its backoff, nothing lost.
        ScanDrill{"ServerErrorBursts",
                  0,
                  [](DrillTest&, sim::SimServer& sim, MainWindow&) { sim.force_status(u"/option-chains/"_s, 503, 4); },
                  {},
                  [](sim::SimServer&, const test::LogCapture& logs) {
                      // All four refusals have to be logged as a first attempt, so they must fall
                      // on four different requests and not on a retry of one. That needs at least
                      // four chains to be fetched, which the six tickers provide.
                      EXPECT_EQ(logs.count(u": HTTP 503 (attempt 1)"_s), 4) << logs.lines().join(u'\n').toStdString();
                  }},
        // The first quote token is refused by the feed: the quotes still come,
        // and the stream's next connection forces a fresh token and streams.
        ScanDrill{"QuoteTokenRejected",
                  0,
                  [](DrillTest&, sim::SimServer& sim, MainWindow& w) {
                      sim.set_reject_next_quote_token(true);
                      // The scan's wait of 3 s is shorter than the 6 s allowed to the stream's
                      // channel. The scan therefore stops waiting first and has to get its quotes
                      // without the persistent stream, which recovers later.
                      w.scanner_page()->set_scan_ready_wait_ms(3000);
                      w.quote_stream()->set_channel_open_timeout_ms(6000);
                  },
                  {},
                  [](sim::SimServer& sim, const test::LogCapture& logs) {
                      EXPECT_GE(sim.counters().ws_auth_rejected, 1);
                      // At least two token requests are needed: one for the token that the feed
                      // refused and one for the token that replaced it.
                      EXPECT_GE(sim.quote_token_requests(), 2);
                      EXPECT_TRUE(logs.has(u"ERRO DXLinkLive server ERROR: "_s))
                          << logs.lines().join(u'\n').toStdString();
                  }},
        // The feed keeps the persistent connection unauthorised and authorises
        // only later connections: both quote phases fall back to the one-shot fetch.
        ScanDrill{"FeedAuthorisesLate", 0,
                  [](DrillTest&, sim::SimServer& sim, MainWindow& w) {
                      // Authorisation is withheld from the start, and the `during` step below
                      // lifts it in mid-scan. Without that step the one-shot fetches would be
                      // refused as well.
                      sim.set_never_authorize(true);
                      w.scanner_page()->set_scan_ready_wait_ms(3000);
                      // The stuck connection gives up well after both quote phases fell back.
                      w.quote_stream()->set_channel_open_timeout_ms(12000);
                  },
                  [](sim::SimServer& sim) {
                      // The first condition makes this a one-time step: once the flag is cleared,
                      // later turns of the loop skip the wait. The second holds the change back
                      // until an AUTH message has reached the simulator.
                      if (sim.config().never_authorize && sim.feed_messages().contains(u"AUTH"_s)) {
                          // qWait keeps the event loop turning, so the refusal goes out while the
                          // flag is still set. Clearing the flag at once could authorise the
                          // persistent connection, and the fallback that this scenario checks for
                          // would not happen.
                          QTest::qWait(100); // the AUTH just recorded is answered in the same turn
                          sim.set_never_authorize(false);
                      }
                  },
                  [](sim::SimServer& sim, const test::LogCapture& logs) {
                      EXPECT_TRUE(logs.has(u"WARN Phase 3a equity quotes: persistent quote stream unavailable — "
                                           "falling back to a one-shot DXLink fetch"_s))
                          << logs.lines().join(u'\n').toStdString();
                      // The authorised connection must be one opened after the flag was cleared,
                      // which shows that the fallback did reach the feed.
                      EXPECT_GE(sim.counters().ws_authorized, 1);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The OAuth endpoint drops every request during a scan. Before the REST client
// exists the scan cannot sign in ("Auth Error: …"); once signed in, the
// reference data's own sign-in fails the first phase. Either way the window
// stays usable and scans again once the endpoint is back.
namespace {

struct OAuthDrill {
    const char* name;
    bool signed_in;
    // Compared as a prefix, because the text of the underlying error follows it. The same prefix
    // must also appear in the log after "Scan ended: ".
    QString message; // the status the failed scan leaves
};

class OAuthDrillTest : public DrillTest, public ::testing::WithParamInterface<OAuthDrill> {};

} // namespace

TEST_P(OAuthDrillTest, FailureIsShownAndTheWindowStaysUsable)
{
    const OAuthDrill& d = GetParam();
    // The sign-in has to come before the endpoint starts dropping requests, or this variant would
    // fail at the same point as the other one.
    if (d.signed_in)
        m_session->ensure();
    m_sim.set_drop_oauth(true);
    test::LogCapture logs;
    // True here means that a worker started and finished, not that the scan succeeded; the failure
    // itself is read from the status line below.
    ASSERT_TRUE(run_scan());
    ScannerUi& u = ui();
    EXPECT_TRUE(u.status->text().startsWith(d.message)) << u.status->text().toStdString() << "\n"
                                                        << logs.lines().join(u'\n').toStdString();
    EXPECT_TRUE(logs.has(u"WARN Scan ended: "_s + d.message));
    // The window must be back in its idle state: progress cleared, the button label restored, the
    // controls enabled and the spinner stopped. The empty m_boxes shows that the failure is
    // reported in the status line without a dialog.
    EXPECT_EQ(u.progress->value(), 0);
    EXPECT_EQ(u.run->text(), u"Run Scan"_s);
    EXPECT_TRUE(u.run->isEnabled() && u.filters->isEnabled() && u.search_button->isEnabled());
    EXPECT_FALSE(u.spinner->is_running());
    EXPECT_TRUE(m_boxes.empty());

    m_sim.set_drop_oauth(false);
    // The retry uses the same window and session, so anything left over from the failed scan would
    // show up here. In the "BeforeSignIn" case this scan also has to complete the sign-in.
    ASSERT_TRUE(run_scan());
    EXPECT_EQ(shown_tickers(), expected_tickers(WATCHLIST));
    EXPECT_TRUE(u.status->text().startsWith(u"Scan complete — "_s)) << u.status->text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Faults, OAuthDrillTest,
                         ::testing::Values(OAuthDrill{"BeforeSignIn", false, u"Auth Error: "_s},
                                           OAuthDrill{"AfterSignIn", true,
                                                      u"Could not fetch ticker info from Tastytrade: "_s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DrillTest, AnEmptyFullScanSaysNoResults)
{
    // The settings are loaded, changed and saved whole, so the other keys keep their values and
    // the minimum price is the one difference from a normal scan.
    json s = load_settings();
    s["min_price"] = 99999.0; // every chain is accepted, every row then falls below the minimum
    save_settings(s);
    ASSERT_TRUE(run_scan());
    ScannerUi& u = ui();
    EXPECT_EQ(u.status->text(), u"Scan complete — no setups found."_s);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].title, u"No Results"_s);
    EXPECT_EQ(m_boxes[0].text,
              u"No valid calendar setups found.\n\nCheck the Logs view for per-ticker rejection reasons."_s);
    EXPECT_EQ(model().rowCount(), 0);
    EXPECT_EQ(u.results_stack->currentWidget(), u.empty_state);
    // A scan without results still counts as completed, so progress stays at 100, whereas a failed
    // scan puts it back to 0. With no rows to stream, the results feed must stay inactive.
    EXPECT_EQ(u.progress->value(), 100);
    EXPECT_FALSE(window().results_feed()->is_active());
    EXPECT_EQ(u.run->text(), u"Run Scan"_s);
}

// ------------------------------------------------------------------ malformed feed input while tables stream

TEST_F(DrillTest, MalformedFeedFramesLeaveBothTablesStreaming)
{
    // One position on SPY streams beside the results.
    const sim::SimTicker* spy = m_sim.market().ticker(u"SPY"_s);
    // at() throws if SPY has too few expirations, which stops the test at this point instead of
    // building a position from invalid data.
    const sim::SimExpiration& front = spy->expirations.at(2);
    const sim::SimExpiration& back = spy->expirations.at(5);
    Position p;
    p.id = u"spy"_s;
    p.ticker = u"SPY"_s;
    p.front_expiry = front.date.toString(Qt::ISODate);
    p.back_expiry = back.date.toString(Qt::ISODate);
    p.opened_on = QDate::currentDate().toString(Qt::ISODate);
    // Finds a strike that both expirations list, starting at the middle of the back month and
    // going up. With back strikes 90, 95, 100, 105, 110 the search starts at index 2; if the front
    // month lacks 100 but has 105, it takes 105. The `p.strike == 0` condition ends the search at
    // the first match, so the field must start at zero.
    for (std::size_t i = back.strikes.size() / 2; i < back.strikes.size() && p.strike == 0; ++i)
        for (const sim::SimStrike& f : front.strikes)
            if (f.strike == back.strikes[i].strike)
                p.strike = f.strike;
    p.front_credit = 1.0;
    p.back_paid = 2.0;
    save_positions_raw(json::array({p.to_dict()}));

    ASSERT_TRUE(run_scan());
    ASSERT_EQ(shown_tickers(), expected_tickers(WATCHLIST));
    PositionsModel& positions = *window().positions_model();
    // The position must have received a price before bad frames are sent, so that later waits test
    // whether streaming continues and not whether it ever began.
    ASSERT_TRUE(test::wait_until([&] { return positions.rows()[0].underlying_price.has_value(); }, 60s));

    for (const QString& kind : sim::SimServer::feed_fault_kinds()) {
        SCOPED_TRACE(kind.toStdString());
        test::LogCapture logs;
        // The counter is read before the injection and must rise afterwards. This proves that the
        // bad frame went out before the prices move; otherwise the checks could pass on updates
        // that came ahead of it.
        const int injected = m_sim.counters().feed_injected;
        ASSERT_TRUE(m_sim.inject_feed_frame(kind));
        ASSERT_TRUE(test::wait_until([&] { return m_sim.counters().feed_injected > injected; }, 10s));
        EXPECT_TRUE(top_row_follows_a_price_move()) << logs.lines().join(u'\n').toStdString();
        // The quote is read again here, because the move above may have been SPY's own if it is
        // the top row. The 1% step is then taken from the price that currently applies.
        const double spot = test::quote_price(*m_sim.market().quote(u"SPY"_s)) * 1.01;
        m_sim.market().set_spot(u"SPY"_s, spot);
        const double want = test::quote_price(*m_sim.market().quote(u"SPY"_s));
        EXPECT_TRUE(test::wait_until([&] { return positions.rows()[0].underlying_price == want; }, 30s));
        // Prices have moved since the scan, so a freshly computed order may differ from the
        // table's. For this reason the number of rows is compared and not their sequence.
        EXPECT_EQ(model().rowCount(), int(expected_tickers(WATCHLIST).size()));
    }
}

// ------------------------------------------------------------------ a messy watchlist

TEST_F(DrillTest, AMessyTenThousandLineWatchlistScansEachTickerOnce)
{
    // A spreadsheet export: byte-order mark, CRLF, a header, a name column,
    // lower case, blank and white-space lines, and the list pasted many times.
    QByteArray csv = "\xEF\xBB\xBFTicker,Name\r\n";
    // Six of the ten lines name a ticker, three are blank or white space and one repeats the
    // header. The tickers stand in the same order as in WATCHLIST, the order expected_tickers()
    // uses to settle ties.
    const QList<QByteArray> lines{"spy,SPDR S&P 500", " qqq ", "",   "AAPL,Apple Inc.", "   ", "msft",
                                  "Ko,Coca-Cola",     "JPM",   "\t", "TICKER,NAME"};
    int n = 1;
    // The count starts at 1 for the header and is tested between blocks of ten: 1, 11, and so on
    // to 9991, which lets one more block in and ends at 10001. That makes 1000 blocks, so each
    // ticker is listed 1000 times.
    while (n < 10000) {
        for (const QByteArray& line : lines) {
            csv += line + "\r\n";
            ++n;
        }
    }
    use_watchlist({}, csv);
    test::LogCapture logs;
    ScannerUi& u = ui();
    QStringList offered;
    for (int i = 0; i < u.completer->model()->rowCount(); ++i)
        offered << u.completer->model()->index(i, 0).data().toString();
    // The completer offers the tickers upper-cased, without duplicates and in alphabetical order,
    // unlike the results table, which is ordered by forward factor.
    EXPECT_EQ(offered, (QStringList{u"AAPL"_s, u"JPM"_s, u"KO"_s, u"MSFT"_s, u"QQQ"_s, u"SPY"_s}));

    ASSERT_TRUE(run_scan());
    QStringList shown = shown_tickers();
    EXPECT_EQ(shown, expected_tickers(WATCHLIST)) << u.status->text().toStdString();
    EXPECT_TRUE(u.status->text().startsWith(u"Scan complete — "_s)) << u.status->text().toStdString();
    EXPECT_LE(m_sim.chain_requests(), WATCHLIST.size()) << "one chain request per ticker, however often listed";
    EXPECT_LE(m_sim.metrics_requests(), 1);
    EXPECT_TRUE(logs.has(u"INFO Phase 1: ticker info fetch (6 tickers, ttl=7d)"_s));
    // Six tickers listed 1000 times leave 5994 repeats, and these must be summed up in a single
    // log line, not reported one by one.
    EXPECT_EQ(logs.count(u"repeated ticker(s) ignored"_s), 1);
}

// ------------------------------------------------------------------ bad input in the window

TEST_F(DrillTest, BadInputIsRefusedAndChangesNothing)
{
    m_session->ensure();
    ScannerUi& u = ui();
    // The row is put straight into the model, so the trade panel has something to calculate on
    // without a scan. Its ticker, "TEST", also makes it easy to see later that the failed search
    // left the table alone.
    const ScanResult row = test::scan_result(u"TEST"_s)
                               .price(100.0)
                               .strike(100.0)
                               .dtes(30, 60)
                               .front(3.0, 3.2)
                               .back(3.6, 3.8)
                               .fwd_factor(0.5)
                               .earnings({});
    model().set_rows({row});
    u.table->selectRow(0);
    // Lets events queued by the selection run before the panel is used.
    QApplication::processEvents();

    struct Fill {
        QString back, front, text;
    };
    const QString not_numbers = u"Enter numeric values for both prices."_s;
    // "nan" and "inf" are spellings that many number parsers accept, "1e999" exceeds the range of
    // a double, and "3,5" uses a decimal comma. "-3" is a proper number, so it gets past the
    // parsing and is refused with the other message.
    for (const Fill& f :
         {Fill{u"nan"_s, u"2"_s, not_numbers}, Fill{u"3"_s, u"inf"_s, not_numbers},
          Fill{u"1e999"_s, u"2"_s, not_numbers}, Fill{u"3,5"_s, u"2"_s, not_numbers}, Fill{u""_s, u"2"_s, not_numbers},
          Fill{u"-3"_s, u"2"_s, u"Both prices must be positive."_s}}) {
        SCOPED_TRACE(QString(f.back + u" / "_s + f.front).toStdString());
        // Cleared for each case, so that the size check below means exactly one box per click.
        m_boxes.clear();
        u.trade_panel->back_paid->setText(f.back);
        u.trade_panel->front_credit->setText(f.front);
        QTest::mouseClick(u.trade_panel->calculate, Qt::LeftButton);
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_EQ(m_boxes[0].title, u"Invalid Input"_s);
        EXPECT_EQ(m_boxes[0].text, f.text);
    }
    EXPECT_TRUE(window().chart_windows().empty());

    // A position whose credit reads "nan" is refused; cancelling adds nothing and writes nothing.
    m_boxes.clear();
    // The callback is registered before pos_add() opens the dialog, because it has to act while
    // the dialog is up.
    test::when_modal([](QWidget* modal) {
        auto* dialog = qobject_cast<PositionDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->ticker_edit()->setText(u"AAPL"_s);
        dialog->strike_edit()->setText(u"150"_s);
        dialog->front_expiry_edit()->setText(u"2030-01-18"_s);
        dialog->back_expiry_edit()->setText(u"2030-02-15"_s);
        dialog->front_credit_edit()->setText(u"nan"_s);
        dialog->back_paid_edit()->setText(u"2"_s);
        dialog->confirm_button()->click();
        EXPECT_TRUE(dialog->isVisible()) << "refused: the dialog stays open";
        // The refused dialog is still open at this point, so it has to be dismissed here for the
        // test to go on. Rejecting it also covers the cancel path, after which no row and no file
        // may exist.
        dialog->reject();
    });
    window().positions_page()->pos_add();
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, u"Check numeric fields: could not convert string to float: 'nan'"_s);
    EXPECT_EQ(window().positions_model()->rowCount(), 0);
    EXPECT_FALSE(QFileInfo::exists(m_home.state_dir() + u"/positions.json"_s));

    // A searched "ticker" that is a path: it stays inside the chain endpoint's path.
    const int chains_before = m_sim.chain_requests();
    // Slashes, dots and a query string would lead to another endpoint if they were put into the
    // URL unescaped. The status text below shows the input upper-cased and treated as a ticker
    // without a chain, and the request counter shows where the request went.
    u.search->setText(u"../../oauth/token?x=1"_s);
    QTest::mouseClick(u.search_button, Qt::LeftButton);
    ASSERT_TRUE(test::wait_until([&] { return window().scan_worker() == nullptr; }, 60s));
    EXPECT_EQ(u.status->text(), u"../../OAUTH/TOKEN?X=1: no usable option chain for 21/45 DTE (no_chain_data:1)."_s);
    EXPECT_EQ(m_sim.chain_requests(), chains_before + 1) << "one request, to the chain endpoint";
    EXPECT_EQ(model().rowCount(), 1) << "the table keeps its row";
}

// ------------------------------------------------------------------ damaged state files at start

namespace {

// What the test does once the window is up, before it reads the log. Start does nothing further,
// AddPosition causes a save of the positions, and Scan makes the caches be used and rewritten.
enum class Then { Start, AddPosition, Scan };

struct Damage {
    const char* name;
    QString file; // under the state directory
    // The damaged bytes; given the state directory, so a case can start from a real file.
    std::function<QByteArray(const QString& state_dir)> bytes;
    Then then;
    QString logged; // debug.log holds this
    // Runs while the window is still open, after the `then` step and the log check. It receives
    // the damaged bytes so that it can compare them with what is on disk.
    std::function<void(DrillTest&, const QByteArray& damaged, sim::SimServer& sim, MainWindow& w)> check;
};

class DamagedFileTest : public DrillTest, public ::testing::WithParamInterface<Damage> {
protected:
    // chain_cache.bin with the chains of three tickers, as a scan leaves it.
    static QByteArray real_chain_cache(const QString& base_url, const QString& secret, const QString& refresh)
    {
        {
            // The API object lives in its own block, so it is gone before the reference data is
            // saved and the file is read back. Its 7 * 86400 is seven days in seconds.
            TastytradeOptions options;
            options.base_url = base_url;
            TastytradeAPI api(secret, refresh, 7 * 86400.0, options);
            for (const QString& t : CACHED)
                api.get_option_chain(t);
            api.save_chains();
        }
        // Fresh reference data, so the scan keeps the cached chains of these tickers.
        json tickers = json::object();
        // The entries are stamped with the current time, so the scan treats them as fresh.
        for (const QString& t : CACHED)
            tickers[t.toStdString()] = {{"earnings", nullptr},
                                        {"market_cap", 1e11},
                                        {"ex_div", nullptr},
                                        {"fetched_at", double(QDateTime::currentSecsSinceEpoch())}};
        save_ticker_cache(tickers);
        return read_bytes(chain_cache_path());
    }
    static inline const QStringList CACHED{u"AAPL"_s, u"JPM"_s, u"KO"_s};
};

// The byte where the n-th blob of a chain cache file starts.
qsizetype blob_start(const QByteArray& file, int n)
{
    // Parses an intact cache file to learn the blob sizes, then works backwards from the end. It
    // relies on the blobs filling the file to its last byte and on the entries being listed in
    // file order.
    const ChainCacheParse parsed = parse_chain_cache(file);
    // For a file of 1000 bytes with blobs of 200, 300 and 400, the subtraction leaves 100, the end
    // of the index. Blob 0 then starts at 100, blob 1 at 300 and blob 2 at 600.
    qsizetype end = file.size();
    for (const auto& [symbol, entry] : parsed.entries)
        end -= entry.blob.size();
    qsizetype at = end; // the first blob follows the index
    int i = 0;
    for (const auto& [symbol, entry] : parsed.entries) {
        if (i++ == n)
            return at;
        at += entry.blob.size();
    }
    // Reached when n is not below the number of blobs; the result is then the end of the file.
    return at;
}

} // namespace

TEST_P(DamagedFileTest, TheAppStartsSaysSoAndKeepsWhatItCan)
{
    const Damage& d = GetParam();
    // Replaces the six tickers with the three that real_chain_cache() stores, so the request
    // counts in the checks show directly how many chains came from the file.
    use_watchlist({u"AAPL"_s, u"JPM"_s, u"KO"_s});
    const QString path = m_home.state_dir() + u"/"_s + d.file;
    if (d.file == u"chain_cache.bin"_s) {
        // What the damage starts from.
        ASSERT_FALSE(real_chain_cache(m_sim.base_url(), secret(), refresh()).isEmpty());
    }
    // The bytes are made after the real cache is written, because some cases read that file and
    // alter it. They are on disk before the window is first asked for in this test.
    const QByteArray damaged = d.bytes(m_home.state_dir());
    write_bytes(path, damaged);
    // Building the real cache fetched three chains itself. Resetting the counters here keeps those
    // out of the counts that the checks compare.
    m_sim.reset_counters();

    MainWindow& w = window();
    ASSERT_TRUE(w.isVisible());
    if (d.then == Then::Scan) {
        ASSERT_TRUE(run_scan());
        EXPECT_TRUE(ui().status->text().startsWith(u"Scan complete — "_s)) << ui().status->text().toStdString();
    } else if (d.then == Then::AddPosition) {
        test::when_modal([](QWidget* modal) {
            auto* dialog = qobject_cast<PositionDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            dialog->ticker_edit()->setText(u"MSFT"_s);
            dialog->strike_edit()->setText(u"400"_s);
            dialog->front_expiry_edit()->setText(u"2030-01-18"_s);
            dialog->back_expiry_edit()->setText(u"2030-02-15"_s);
            dialog->front_credit_edit()->setText(u"1.10"_s);
            dialog->back_paid_edit()->setText(u"2.20"_s);
            dialog->confirm_button()->click();
        });
        w.positions_page()->pos_add();
    }
    const QString log_text = QString::fromUtf8(read_bytes(LOG_PATH()));
    EXPECT_TRUE(log_text.contains(d.logged)) << log_text.toStdString();
    d.check(*this, damaged, m_sim, w);
    // Closing comes before the last check, so anything the window does with the file on its way
    // out is covered as well.
    close_window();
    EXPECT_TRUE(QFileInfo::exists(path)) << "the file is never deleted";
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFileTest,
    ::testing::Values(
        // Unreadable settings: defaults in memory, the file left for the user to mend.
        Damage{"SettingsNotJson", u"settings.json"_s, [](const QString&) { return QByteArray("{\"front_dte\": 30,"); },
               Then::Start, u"Could not read settings file: "_s,
               [](DrillTest&, const QByteArray& damaged, sim::SimServer&, MainWindow& w) {
                   // The cut-off file asks for a front DTE of 30, so a summary that reads 21 shows
                   // that nothing was taken from the unreadable text.
                   EXPECT_TRUE(w.settings_page()->widgets().summary->text().startsWith(u"Front 21±0 DTE"_s));
                   EXPECT_EQ(read_bytes(CONFIG_DIR() + u"/settings.json"_s), damaged) << "never overwritten unseen";
               }},
        Damage{"SettingsWrongTypes", u"settings.json"_s,
               [](const QString&) {
                   // This is valid JSON, so reading it succeeds and the trouble lies in the
                   // values: text, null, a list or a number where another type belongs, and a
                   // negative number of days. The log line looked for is therefore the ordinary
                   // start message.
                   return QByteArray(R"({"front_dte": "soon", "back_dte": null, "min_price": [1], "iv_method": 7,
                                         "filter_front_earnings": "yes", "chain_cache_ttl_days": -4})");
               },
               Then::Start, u"Kestrive started"_s,
               [](DrillTest&, const QByteArray& damaged, sim::SimServer&, MainWindow& w) {
                   EXPECT_FALSE(w.settings_page()->widgets().summary->text().isEmpty());
                   EXPECT_EQ(read_bytes(CONFIG_DIR() + u"/settings.json"_s), damaged);
               }},
        // Unreadable positions: the first save keeps the old bytes beside the new file.
        Damage{
            "PositionsNotJson", u"positions.json"_s,
            [](const QString&) { return QByteArray("[{\"id\": \"a1\", \"ticker\": \"AAPL\", \"strike\": 15"); },
            Then::AddPosition, u"Could not read positions file: "_s,
            [](DrillTest&, const QByteArray& damaged, sim::SimServer&, MainWindow& w) {
                // The one row is the position just added; nothing is salvaged from the cut-off
                // entry, whose bytes survive in the .bak file.
                EXPECT_EQ(w.positions_model()->rowCount(), 1);
                EXPECT_EQ(read_bytes(CONFIG_DIR() + u"/positions.json.bak"_s), damaged);
                EXPECT_EQ(load_positions_raw().size(), 1u);
                EXPECT_TRUE(
                    QString::fromUtf8(read_bytes(LOG_PATH())).contains(u"Copied the unreadable positions file to "_s));
            }},
        Damage{"PositionsWithBadEntries", u"positions.json"_s,
               [](const QString&) {
                   // Two complete positions stand among three unusable entries: a bare number, an
                   // object with nothing but an id, and a string. The good one after the bad ones
                   // shows that loading does not stop at the first problem.
                   return QByteArray(R"([{"id": "a1", "ticker": "AAPL", "strike": 150, "front_expiry": "2030-01-18",
                                          "back_expiry": "2030-02-15", "front_credit": 2.5, "back_paid": 3.75},
                                         42, {"id": "x"}, "text",
                                         {"id": "b2", "ticker": "KO", "strike": 60, "front_expiry": "2030-01-18",
                                          "back_expiry": "2030-02-15", "front_credit": 0.5, "back_paid": 0.9}])");
               },
               Then::AddPosition, u"Skipping stored position"_s,
               [](DrillTest&, const QByteArray& damaged, sim::SimServer&, MainWindow& w) {
                   // Two stored positions plus the one added in the dialog, in file order. The
                   // save drops the skipped entries from the main file, which is why the backup
                   // must hold the original bytes here too.
                   ASSERT_EQ(w.positions_model()->rowCount(), 3);
                   EXPECT_EQ(w.positions_model()->rows()[0].id, u"a1"_s);
                   EXPECT_EQ(w.positions_model()->rows()[1].id, u"b2"_s);
                   EXPECT_EQ(read_bytes(CONFIG_DIR() + u"/positions.json.bak"_s), damaged);
                   const json saved = load_positions_raw();
                   ASSERT_EQ(saved.size(), 3u);
                   EXPECT_EQ(saved[0]["id"], "a1");
                   EXPECT_EQ(saved[1]["id"], "b2");
               }},
        // A cache that cannot be read is rebuilt by the scan.
        Damage{"TickerCacheGarbage", u"ticker_info.json"_s,
               [](const QString&) { return QByteArray("\xff\xfe{ not a cache \x01"); }, Then::Scan,
               u"Could not read ticker cache: "_s,
               [](DrillTest&, const QByteArray&, sim::SimServer&, MainWindow&) {
                   const json cache = load_ticker_cache();
                   for (const char* t : {"AAPL", "JPM", "KO"})
                       EXPECT_TRUE(cache.contains(t)) << t;
               }},
        Damage{"ChainCacheBadMagic", u"chain_cache.bin"_s,
               [](const QString&) { return QByteArray("PK\x03\x04 this is some other file"); }, Then::Scan,
               u"Chain cache file has an unrecognised format — ignoring"_s,
               [](DrillTest&, const QByteArray&, sim::SimServer& sim, MainWindow&) {
                   // One request per ticker: nothing could be served from the file.
                   EXPECT_EQ(sim.chain_requests(), 3);
                   EXPECT_EQ(load_chain_cache().size(), 3u) << "rewritten by the scan";
               }},
        // Cut inside the third chain: the two before the cut are served from the file.
        Damage{"ChainCacheTruncated", u"chain_cache.bin"_s,
               [](const QString& dir) -> QByteArray {
                   const QByteArray file = read_bytes(dir + u"/chain_cache.bin"_s);
                   // Keeps ten bytes of the third blob. In a file whose third blob starts at 600
                   // the cut falls at 610, so the first two blobs are whole and the index still
                   // promises a third.
                   return file.isEmpty() ? file : file.left(blob_start(file, 2) + 10);
               },
               Then::Scan, u"Chain cache truncated after 2 entries"_s,
               [](DrillTest&, const QByteArray&, sim::SimServer& sim, MainWindow&) {
                   // Two chains come from the file and the third is fetched; the scan then writes
                   // all three back.
                   EXPECT_EQ(sim.chain_requests(), 1);
                   EXPECT_EQ(load_chain_cache().size(), 3u);
               }},
        Damage{"ChainCacheAbsurdIndexLength", u"chain_cache.bin"_s,
               [](const QString&) { return QByteArray("KSVCHAIN1\n99999999999999\n[]"); }, Then::Scan,
               u"Could not read chain cache: index shorter than its stated length"_s,
               [](DrillTest&, const QByteArray&, sim::SimServer& sim, MainWindow&) {
                   EXPECT_EQ(sim.chain_requests(), 3);
               }},
        // The second chain claims a petabyte: the first is kept, nothing is allocated for the rest.
        Damage{"ChainCacheAbsurdBlobLength", u"chain_cache.bin"_s,
               [](const QString& dir) -> QByteArray {
                   const QByteArray file = read_bytes(dir + u"/chain_cache.bin"_s);
                   const QByteArray key = "\"n\": ";
                   // The second occurrence of the key belongs to the second entry, and `second`
                   // points at the first digit of its length. The number is taken to run up to the
                   // next closing brace, so "n" has to be the last field of the entry.
                   const qsizetype second = file.indexOf(key, file.indexOf(key) + 1) + key.size();
                   const qsizetype digits_end = file.indexOf('}', second);
                   const QByteArray huge = "1000000000000000";
                   QByteArray out = file.left(second) + huge + file.mid(digits_end);
                   // The header's length line stays true to the longer index.
                   const qsizetype eol = out.indexOf('\n', 10);
                   // The first line takes 10 bytes including its newline, so the length starts at
                   // offset 10. It grows by the digits added: an index of 300 bytes whose 4-digit
                   // number becomes 16 digits long is now 300 + 16 - 4 = 312. With a stale length
                   // the parser would fail on the index and never get to the oversized blob.
                   const qint64 len = out.mid(10, eol - 10).toLongLong() + huge.size() - (digits_end - second);
                   return out.left(10) + QByteArray::number(len) + out.mid(eol);
               },
               Then::Scan, u"Chain cache truncated after 1 entries"_s,
               [](DrillTest&, const QByteArray&, sim::SimServer& sim, MainWindow&) {
                   // The first chain is served from the file. The second and also the intact
                   // third, which lies beyond the point where reading stops, are fetched again.
                   EXPECT_EQ(sim.chain_requests(), 2);
               }}),
    [](const auto& info) { return std::string(info.param.name); });
