// The scan pipeline and its workers against kestrive-sim with static prices.
#include "scan/scanner.h"
#include "scan/workers.h"

#include "base/config.h"
#include "broker/chain_cache.h"
#include "broker/market_data.h"
#include "broker/tastytrade_api.h"
#include "session/api_session.h"
#include "stream/quote_stream.h"

#include "log_capture.h"
#include "sim_expected.h"
#include "sim_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <tuple>

using namespace kestrive;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// Holds what a scan reports. The job thread writes through status() and progress() while the test
// thread reads, so both lists sit behind one mutex; the cancel flag is a separate atomic and is
// polled without taking that lock.
class RecordingReporter : public ScanReporter {
public:
    void status(const QString& text) override
    {
        QMutexLocker lock(&m_mutex);
        m_statuses << text;
        if (on_status)
            on_status(text);
    }
    void progress(int percent) override
    {
        QMutexLocker lock(&m_mutex);
        m_progress.push_back(percent);
    }
    void indeterminate(bool) override {}
    bool cancelled() override { return m_cancel.load(); }
    void cancel() { m_cancel = true; }
    QStringList statuses() const
    {
        // The copy is made while the lock is held, so the caller can search the list freely even
        // if the scan is still adding to it.
        QMutexLocker lock(&m_mutex);
        return m_statuses;
    }
    std::vector<int> progress_values() const
    {
        QMutexLocker lock(&m_mutex);
        return m_progress;
    }
    std::function<void(const QString&)> on_status; // called under the lock

private:
    // Mutable so that the const readers can lock it too.
    mutable QMutex m_mutex;
    QStringList m_statuses;
    std::vector<int> m_progress;
    std::atomic<bool> m_cancel{false};
};

// Result of one scan(): `aborted` carries the message of a ScanAborted and is empty when run_scan
// returned normally. After an abort `rows` stays empty, because the throw comes before the
// assignment.
struct Outcome {
    QList<ScanResult> rows;
    std::optional<QString> aborted;
};

// Runs `job` on its own thread while this thread serves its event loop (the
// quote stream lives here).
void run_blocking(const std::function<void()>& job)
{
    std::unique_ptr<QThread> thread(QThread::create(job));
    thread->start();
    ASSERT_TRUE(test::wait_until([&] { return thread->isFinished(); }, 150s));
    // Joins the thread before the unique_ptr destroys it, since destroying a QThread that still
    // runs ends the process.
    thread->wait();
}

// A scanned row's calendar against the independently computed one: the same
// legs, quotes and expirations, and figures within the solvers' tolerances.
void expect_same_calendar(const ScanResult& got, const ScanResult& exp)
{
    EXPECT_EQ(got.ticker, exp.ticker);
    EXPECT_DOUBLE_EQ(got.price, exp.price);
    EXPECT_EQ(got.strike, exp.strike);
    EXPECT_EQ(std::tuple(got.front_dte, got.back_dte), std::tuple(exp.front_dte, exp.back_dte));
    EXPECT_EQ(std::tuple(got.front_expiry, got.back_expiry), std::tuple(exp.front_expiry, exp.back_expiry));
    EXPECT_EQ(std::tuple(got.front_sym, got.back_sym), std::tuple(exp.front_sym, exp.back_sym));
    // The quotes are static and reach the row unchanged, so they are compared as equal doubles.
    // The volatilities below come out of a numeric solver and get 1e-5, and the forward factor,
    // worked out from them, gets 1e-4.
    EXPECT_DOUBLE_EQ(got.f_bid, exp.f_bid);
    EXPECT_DOUBLE_EQ(got.f_ask, exp.f_ask);
    EXPECT_DOUBLE_EQ(got.b_bid, exp.b_bid);
    EXPECT_DOUBLE_EQ(got.b_ask, exp.b_ask);
    EXPECT_NEAR(got.front_iv, exp.front_iv, 1e-5);
    EXPECT_NEAR(got.back_iv, exp.back_iv, 1e-5);
    EXPECT_NEAR(got.fwd_iv, exp.fwd_iv, 1e-5);
    EXPECT_NEAR(got.fwd_factor, exp.fwd_factor, 1e-4);
    // No solver is involved in the debit, so the tolerance leaves room for rounding only.
    EXPECT_NEAR(got.debit, exp.debit, 1e-12);
}

// Recomputes the expected rows from the simulator's market and compares them with `rows` position
// by position, so the ranking is checked along with the figures. A ticker for which expected_row
// gives nothing must have no row either.
void expect_rows_match(const sim::MarketModel& market, const QStringList& tickers, const QList<ScanResult>& rows)
{
    QList<ScanResult> want;
    for (const QString& t : tickers)
        if (auto r = test::expected_row(market, t))
            want << *r;
    // Highest forward factor first. The stable sort leaves equal factors in the order of
    // `tickers`, which fixes one expected order for ties.
    std::stable_sort(want.begin(), want.end(),
                     [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
    // Fatal on purpose: the loop indexes `want` by the positions of `rows`, so a shorter `want`
    // would be read past its end.
    ASSERT_EQ(rows.size(), want.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const ScanResult& got = rows[i];
        const ScanResult& exp = want[i];
        SCOPED_TRACE(exp.ticker.toStdString());
        expect_same_calendar(got, exp);
        if (i > 0) {
            EXPECT_GE(rows[i - 1].fwd_factor, got.fwd_factor) << "ranked by forward factor";
        }
    }
}

// Watchlist for the tests that compare whole scans. The structure test expects the literal text "8
// survivors" in the log, so adding or removing a name here means changing that text as well.
const QStringList SMALL{u"SPY"_s, u"QQQ"_s, u"AAPL"_s, u"MSFT"_s, u"AMD"_s, u"JPM"_s, u"KO"_s, u"XOM"_s};

// Fixture that runs complete scans against the simulator. The REST clients and the stream are
// built on first use and then kept for the rest of the test, so a second scan() in the same test
// meets the chain cache the first one left behind.
class ScanNet : public test::SimTest {
protected:
    void SetUp() override
    {
        test::SimTest::SetUp();
        point_settings_at();
    }

    TastytradeAPI& api()
    {
        // Built on first use and shared from then on. A test can therefore fill the chain cache
        // through api() and the following scan() works on that same cache.
        if (!m_api) {
            TastytradeOptions options;
            options.base_url = m_sim.base_url();
            m_api = std::make_shared<TastytradeAPI>(secret(), refresh(), double(DEFAULT_CHAIN_TTL_SECS), options);
        }
        return *m_api;
    }
    MarketDataSession& market_data()
    {
        if (!m_market_data) {
            MarketDataOptions options;
            options.base_url = m_sim.base_url();
            // Zero backoff lets the retries follow one another at once, so a test in which a chunk
            // fails every attempt doesn't wait between them.
            options.metrics_backoff = [](int) { return 0.0; };
            m_market_data = std::make_shared<MarketDataSession>(secret(), refresh(), options);
        }
        return *m_market_data;
    }
    QuoteStream& stream()
    {
        if (!m_stream) {
            // Called for its side effect: m_api has to exist before it is copied below. The lambda
            // then owns a reference of its own, which keeps the API object alive for as long as
            // the stream may ask for a token.
            api();
            std::shared_ptr<TastytradeAPI> shared = m_api;
            m_stream =
                std::make_unique<QuoteStream>([shared]() -> std::shared_ptr<QuoteTokenSource> { return shared; });
        }
        return *m_stream;
    }

    QString write_watchlist(const QString& text)
    {
        // The name is fixed, so each call replaces the watchlist written before it; a test can
        // have only one at a time.
        const QString path = m_home.path() + u"/watchlist.csv"_s;
        QFile f(path);
        // Must be EXPECT: the ASSERT macros return without a value and can't be used in a function
        // that returns a QString.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The bytes may still be buffered here. The QFile destructor closes the file and flushes
        // them on return, before any scan opens the path.
        f.write(text.toUtf8());
        return path;
    }
    // Every filter off, no minimum price: each ticker with a priceable calendar gives a row.
    ordered_json open_settings(const QString& csv_path)
    {
        ordered_json s = DEFAULT_SETTINGS();
        s["csv_path"] = csv_path.toStdString();
        s["min_price"] = 0.0;
        s["filter_front_earnings"] = false;
        s["filter_back_earnings"] = false;
        s["chain_fetch_workers"] = 8;
        return s;
    }
    // Writes a header and one ticker per line: SPY and KO become "Ticker\nSPY\nKO\n". Callers with
    // a single ticker spell out QStringList{...}, because a bare brace list holding one string can
    // also initialise the QString overload, which takes a path.
    ordered_json open_settings(const QStringList& tickers)
    {
        return open_settings(write_watchlist(u"Ticker\n"_s + tickers.join(u'\n') + u'\n'));
    }

    // Runs run_scan on a second thread and waits for it. Without `tickers` the scan reads the
    // watchlist named in the settings; with them it is a targeted search. A null `quote_stream`
    // makes it price through the one-shot fetch.
    Outcome scan(const ordered_json& settings, std::optional<QStringList> tickers = std::nullopt,
                 QuoteStream* quote_stream = nullptr, int ready_ms = 20000, bool open_interest_shown = false)
    {
        // Both clients are created here, on the test's thread, because the job below dereferences
        // m_api and m_market_data directly and doesn't build them.
        api();
        market_data();
        Outcome out;
        run_blocking([&] {
            // The catch has to be inside the job: an exception can't cross from the QThread to the
            // caller, so the message is carried over in `out`.
            try {
                out.rows = run_scan(*m_api, *m_market_data, settings, &m_reporter, tickers, quote_stream, ready_ms,
                                    open_interest_shown);
            } catch (const ScanAborted& e) {
                out.aborted = e.message();
            }
        });
        return out;
    }

    void write_ticker_cache(const ordered_json& cache) { save_ticker_cache(cache); }
    // Builds one ticker-info entry as the cache file holds it. Without a date the earnings become
    // JSON null, the stored form of "asked for, but unknown".
    static ordered_json cache_entry(std::optional<QDate> earnings, double market_cap, double age_days = 0)
    {
        ordered_json e = ordered_json::object();
        e["earnings"] = earnings ? ordered_json(earnings->toString(Qt::ISODate).toStdString()) : ordered_json(nullptr);
        e["market_cap"] = market_cap;
        e["ex_div"] = nullptr;
        // Backdated to test the lifetime: an age of 3 days puts fetched_at 3 * 86400 = 259200
        // seconds before now.
        e["fetched_at"] = double(QDateTime::currentSecsSinceEpoch()) - age_days * 86400.0;
        return e;
    }

    // Shared by all scans of a test and not cleared between them, so statuses and percentages pile
    // up. That is why the tests look for one entry or read the last value.
    RecordingReporter m_reporter;
    std::shared_ptr<TastytradeAPI> m_api;
    std::shared_ptr<MarketDataSession> m_market_data;
    // Declared last and so destroyed first, while the API object it takes tokens from still
    // exists.
    std::unique_ptr<QuoteStream> m_stream;
};

QString ticker_cache_file()
{
    return CONFIG_DIR() + u"/ticker_info.json"_s;
}

// ---------------------------------------------------------------- ticker info

TEST_F(ScanNet, TickerInfoLifetimeZeroFetchesAllUnknownIsCachedAndAWarmCallTouchesNothing)
{
    const QStringList symbols{u"SPY"_s, u"AAPL"_s, u"ZZZZ"_s};
    ordered_json cache = ordered_json::object();
    // A market cap of 1.0 marks the seeded entries: if it turns up in the result, the value came
    // from the cache and not from the simulator.
    cache["SPY"] = cache_entry(std::nullopt, 1.0);
    cache["AAPL"] = cache_entry(std::nullopt, 1.0);
    write_ticker_cache(cache);

    std::map<QString, TickerInfo> got;
    run_blocking([&] { got = fetch_ticker_info(market_data(), symbols, {}, 0); });
    // Three symbols fit into one chunk, hence a single request.
    EXPECT_EQ(m_sim.metrics_requests(), 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[u"SPY"_s].market_cap, std::optional<double>(1.0)) << "lifetime 0 ignores the cache";
    EXPECT_EQ(got[u"ZZZZ"_s], TickerInfo{}) << "unknown symbol: empty info";
    // The unknown symbol has to be stored as well, with null facts. Otherwise the warm call below
    // would find it missing and send a request for it.
    const ordered_json saved = load_ticker_cache();
    ASSERT_TRUE(saved.contains("ZZZZ"));
    EXPECT_TRUE(saved["ZZZZ"]["earnings"].is_null());
    EXPECT_TRUE(saved["ZZZZ"]["market_cap"].is_null());
    EXPECT_TRUE(saved["ZZZZ"]["ex_div"].is_null());
    EXPECT_EQ(saved["SPY"]["fetched_at"], saved["ZZZZ"]["fetched_at"]) << "one fetch time per call";

    // Warm: everything (the unknown symbol included) comes from the cache.
    const QDateTime modified = QFileInfo(ticker_cache_file()).lastModified();
    // Contents and modification time are both kept. Writing the same entries again could give
    // identical bytes, so only the time would betray a needless write.
    const QByteArray bytes = [] {
        QFile f(ticker_cache_file());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    test::LogCapture logs;
    std::vector<std::pair<int, int>> progress;
    std::map<QString, TickerInfo> warm;
    // Leaves a gap so that a rewrite by the warm call would carry a later modification time than
    // the one just noted.
    QThread::msleep(20);
    run_blocking([&] {
        warm = fetch_ticker_info(
            market_data(), symbols, [&](int d, int t) { progress.emplace_back(d, t); }, 7);
    });
    EXPECT_EQ(m_sim.metrics_requests(), 1) << "no request when all are cached";
    EXPECT_EQ(warm, got);
    // One callback for the whole call, already at 3 of 3, since nothing had to be fetched.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{3, 3}}));
    EXPECT_TRUE(logs.has(u"INFO Ticker info: all 3 from cache — no disk write needed"_s));
    EXPECT_EQ(QFileInfo(ticker_cache_file()).lastModified(), modified);
    QFile after(ticker_cache_file());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), bytes);
}

TEST_F(ScanNet, TickerInfoPassedEventIsFetchedAgainAndAComingOneIsServed)
{
    const QDate today = QDate::currentDate();
    ordered_json cache = ordered_json::object();
    // Both entries are 3 days old, well inside the lifetime of 7, so age alone would serve both.
    // Only the earnings date differs: SPY's was yesterday and makes the entry stale, AAPL's is
    // still to come.
    cache["SPY"] = cache_entry(today.addDays(-1), 111.0, 3);
    cache["AAPL"] = cache_entry(today.addDays(7), 222.0, 3);
    write_ticker_cache(cache);

    test::LogCapture logs;
    std::map<QString, TickerInfo> got;
    QStringList refreshed;
    run_blocking([&] {
        got = fetch_ticker_info(market_data(), {u"SPY"_s, u"AAPL"_s}, {}, 7, false, {},
                                [&](const QStringList& s) { refreshed = s; });
    });
    EXPECT_EQ(got[u"AAPL"_s].market_cap, std::optional<double>(222.0)) << "served from the cache";
    EXPECT_EQ(got[u"AAPL"_s].earnings, today.addDays(7));
    EXPECT_NE(got[u"SPY"_s].market_cap, std::optional<double>(111.0)) << "fetched again";
    // The callback names the symbols that were fetched in this call, not those served from the
    // cache.
    EXPECT_EQ(refreshed, QStringList{u"SPY"_s});
    EXPECT_TRUE(logs.has(u"INFO Ticker info: 1 from cache, 1 to fetch"_s));
}

TEST_F(ScanNet, TickerInfoCancelledMidFetchKeepsOnlyWhatArrived)
{
    const QStringList symbols = m_sim.market().tickers().mid(0, 150); // two chunks
    std::atomic<int> asked{0};
    bool refreshed = false;
    std::map<QString, TickerInfo> got;
    run_blocking([&] {
        // fetch_add returns the count before the increment, so the first poll gets 0 and goes on,
        // and each later poll gets 1 or more and cancels. That lets the first 100 symbols through
        // and stops the remaining 50.
        got = fetch_ticker_info(
            market_data(), symbols, {}, 7, false, [&] { return asked.fetch_add(1) >= 1; },
            [&](const QStringList&) { refreshed = true; });
    });
    // A cancelled call must not announce refreshed tickers, even though part of them did arrive.
    EXPECT_FALSE(refreshed);
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.size(), 100u) << "the second chunk never ran";
    const ordered_json saved = load_ticker_cache();
    // What arrived before the cancel is written to disk, so the next scan need not ask for it
    // again.
    EXPECT_EQ(saved.size(), got.size());
    for (const QString& s : symbols.mid(100))
        EXPECT_FALSE(saved.contains(s.toStdString())) << s.toStdString();
}

// A chunk that failed every attempt is not cached as "unknown" (which would
// let its tickers through the earnings filters for a week): the scan says how
// many it lacks and the next one asks for them again.
TEST_F(ScanNet, TickerInfoOfAFailedChunkIsNotCachedAndIsAskedForAgain)
{
    const QStringList symbols = m_sim.market().tickers().mid(0, 150); // two chunks
    // Picks out the second chunk by the start of its query: symbols[100] is its first symbol,
    // which relies on chunks of 100 taken in list order. The comma ends the symbol, so a longer
    // one that begins with the same letters doesn't match.
    m_sim.force_status(u"/market-metrics?symbols="_s + symbols[100] + u',', 503, -1);
    ordered_json s = open_settings(symbols);
    s["min_market_cap_b"] = "1000000"; // nothing survives: phase 1 is what is under test
    test::LogCapture logs;
    const Outcome out = scan(s);
    EXPECT_EQ(out.aborted, u"All tickers excluded by pre-filter."_s);
    EXPECT_TRUE(m_reporter.statuses().contains(u"Ticker info: 50 of 150 tickers not fetched (market-metrics failed) — "
                                               "scanned without their earnings and dividend dates"_s));
    EXPECT_TRUE(logs.has(u"WARN Ticker info: 50/150 symbols not fetched (market-metrics failed) — not cached, asked "
                         "again next scan"_s));
    // A failed request and a symbol the service doesn't know are reported apart; these 50 must not
    // show up as unknown.
    EXPECT_FALSE(logs.has(u"unknown to /market-metrics"_s));
    const ordered_json saved = load_ticker_cache();
    EXPECT_EQ(saved.size(), 100u);
    for (const QString& symbol : symbols.mid(100))
        EXPECT_FALSE(saved.contains(symbol.toStdString())) << symbol.toStdString();

    m_sim.clear_forced_statuses();
    test::LogCapture again;
    std::map<QString, TickerInfo> got;
    // Filled beforehand to show that the call resets the list: after a complete fetch it has to be
    // empty, not merely have nothing added.
    QStringList not_fetched{u"stale"_s};
    run_blocking([&] { got = fetch_ticker_info(market_data(), symbols, {}, 7, false, {}, {}, &not_fetched); });
    EXPECT_TRUE(again.has(u"INFO Ticker info: 100 from cache, 50 to fetch"_s));
    EXPECT_TRUE(not_fetched.isEmpty());
    EXPECT_EQ(got.size(), 150u);
    EXPECT_EQ(load_ticker_cache().size(), 150u);
}

// Phase 1's progress counts the cached tickers too: (cached + fetched so far) of all.
TEST_F(ScanNet, PhaseOneProgressCountsCachedTickers)
{
    const QStringList symbols = m_sim.market().tickers().mid(0, 250);
    ordered_json cache = ordered_json::object();
    for (const QString& symbol : symbols.mid(0, 50))
        cache[symbol.toStdString()] = cache_entry(std::nullopt, 1e12);
    write_ticker_cache(cache);
    ordered_json s = open_settings(symbols);
    // The setting is in billions, so this asks for 1e6 * 1e9 = 1e15. The cached entries have 1e12
    // and are dropped like all the others, which ends the scan right after phase 1.
    s["min_market_cap_b"] = "1000000";
    test::LogCapture logs;
    const Outcome out = scan(s);
    EXPECT_EQ(out.aborted, u"All tickers excluded by pre-filter."_s);
    EXPECT_TRUE(logs.has(u"INFO Ticker info: 50 from cache, 200 to fetch"_s));
    // The 200 tickers not in the cache make two chunks of 100.
    EXPECT_EQ(m_sim.metrics_requests(), 2);
    const QStringList phase1 = m_reporter.statuses().filter(u"Phase 1/4: Ticker info "_s);
    // Counting starts from the 50 cached tickers: 50 + 100 = 150 after the first chunk and 250
    // after the second.
    EXPECT_EQ(phase1,
              (QStringList{u"Phase 1/4: Ticker info (250 tickers, cache TTL=7d)…"_s,
                           u"Phase 1/4: Ticker info 150/250…"_s, u"Phase 1/4: Ticker info 250/250…"_s}));
    // Phase 1 covers 0 to 20 percent of the bar: 150 of 250 is 60 percent of 20, which is 12, and
    // 250 of 250 gives 20.
    EXPECT_EQ(m_reporter.progress_values(), (std::vector<int>{0, 12, 20}));
}

// ---------------------------------------------------------------- run_scan

// Each pre-filter rule on one ticker with cached facts: dropped under its
// heading, or through to the chain phase (where a back target no chain has
// stops the scan cheaply).
TEST_F(ScanNet, PreFilterRulesForDividendsBackEarningsAndUnknownEarnings)
{
    const QDate today = QDate::currentDate();
    // One filter, the dates it is to judge, and the expected verdict. open_settings() turns the
    // earnings filters off, so `flag` switches on just the one under test.
    struct Case {
        const char* name;
        const char* flag;
        std::optional<QDate> earnings;
        std::optional<QDate> ex_div;
        const char* dropped; // "earnings=1", … or nullptr for a survivor
    };
    // front cut = today + 21 - 7, back cut = today + 1000 - 7
    const std::vector<Case> cases{
        {"back earnings before the back cut", "filter_back_earnings", today.addDays(500), {}, "earnings=1"},
        {"back earnings after the back cut", "filter_back_earnings", today.addDays(994), {}, nullptr},
        {"front earnings only, reporting after the front cut",
         "filter_front_earnings",
         today.addDays(500),
         {},
         nullptr},
        {"front dividend on the front cut", "filter_front_dividend", today.addDays(200), today.addDays(14),
         "dividend=1"},
        {"front dividend after the front cut", "filter_front_dividend", today.addDays(200), today.addDays(15), nullptr},
        {"back dividend before the back cut", "filter_back_dividend", today.addDays(200), today.addDays(500),
         "dividend=1"},
        {"unknown earnings", "filter_unknown_earnings", {}, {}, "no_earnings_date=1"},
        {"unknown earnings, filter off", "filter_front_earnings", {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ordered_json cache = ordered_json::object();
        cache["KO"] = cache_entry(c.earnings, 1e11);
        if (c.ex_div)
            cache["KO"]["ex_div"] = c.ex_div->toString(Qt::ISODate).toStdString();
        write_ticker_cache(cache);
        ordered_json s = open_settings(QStringList{u"KO"_s});
        s[c.flag] = true;
        // Does two jobs: it moves the back cut out to day 993, and for a ticker that survives it
        // sets a target no chain reaches, so the scan ends in phase 2 without asking for quotes.
        s["back_dte"] = 1000;
        s["back_dte_flex"] = 1;
        test::LogCapture logs;
        const Outcome out = scan(s);
        // Both verdicts end in an abort and differ only in its message, so the text is what tells
        // a dropped ticker from a survivor.
        ASSERT_TRUE(out.aborted);
        if (c.dropped) {
            EXPECT_EQ(*out.aborted, u"All tickers excluded by pre-filter."_s);
            // Starts with all counters at zero and raises the expected one: "earnings=1" gives the
            // heading "earnings", and "earnings=0" is replaced. "no_earnings_date=0" is left
            // alone, as it doesn't contain "earnings=0".
            QString counts = u"market_cap=0 earnings=0 dividend=0 no_earnings_date=0"_s;
            const QString heading = QString::fromLatin1(c.dropped).section(u'=', 0, 0);
            counts.replace(heading + u"=0"_s, QString::fromLatin1(c.dropped));
            EXPECT_TRUE(logs.has(u"INFO Pre-filter dropped: "_s + counts + u"; 0/1 remain"_s))
                << logs.lines().join(u'\n').toStdString();
        } else {
            EXPECT_TRUE(out.aborted->startsWith(u"No valid option chains found. Reasons: no_back_in_flex:"_s))
                << out.aborted->toStdString();
            // When nothing is dropped the summary line is left out altogether, not logged with
            // zeros.
            EXPECT_FALSE(logs.has(u"Pre-filter dropped"_s));
        }
    }
}

// An event after the pre-filter's cut but on or before the chosen front
// expiration removes the last chain: the scan stops there.
TEST_F(ScanNet, PostFilterThatRemovesEveryChainAborts)
{
    const QDate today = QDate::currentDate();
    struct Case {
        const char* flag;
        bool earnings;
        QString line;
    };
    const std::vector<Case> cases{
        {"filter_front_earnings", true, u"INFO Earnings post-filter removed 1; 0 remain"_s},
        {"filter_front_dividend", false, u"INFO Dividend post-filter removed 1; 0 remain"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        ordered_json cache = ordered_json::object();
        // Day 15 is one day past the pre-filter's cut at 21 - 7 = 14, so MSFT gets as far as its
        // chain. The front expiration chosen near day 21 is later than the event, and that is what
        // removes it.
        cache["MSFT"] = cache_entry(c.earnings ? std::optional<QDate>(today.addDays(15)) : today.addDays(300), 1e12);
        if (!c.earnings)
            cache["MSFT"]["ex_div"] = today.addDays(15).toString(Qt::ISODate).toStdString();
        write_ticker_cache(cache);
        ordered_json s = open_settings(QStringList{u"MSFT"_s});
        s[c.flag] = true;
        test::LogCapture logs;
        const Outcome out = scan(s);
        EXPECT_EQ(out.aborted, u"All tickers filtered out."_s);
        EXPECT_TRUE(logs.has(c.line)) << logs.lines().join(u'\n').toStdString();
        // The scan must stop before it asks for any quotes.
        EXPECT_FALSE(logs.has(u"Phase 3a"_s));
    }
}

// No quote token, no stream: the one-shot fetch prices nothing and says why.
TEST_F(ScanNet, NoEquityPriceAbortsWithTheFetchDiagnostics)
{
    m_sim.force_status(u"/api-quote-tokens"_s, 500, -1);
    const Outcome out = scan(open_settings(QStringList{u"KO"_s}));
    EXPECT_EQ(out.aborted, u"No equity prices from DXLink (WS error: Could not get quote token). See Debug Log."_s);
}

// A sweep larger than the chain cache's cap evicts entries; the scan warns.
TEST_F(ScanNet, ChainCacheEvictionIsWarnedAbout)
{
    // The smallest usable filler: one expiration with one strike. Only the number of entries
    // matters here.
    const CompactChain filler{ChainRoot{{ChainExpiration{"2030-01-18", {StrikeEntry{1.0, ".X300118C1"}}}}}};
    // Fills the cache exactly to its cap, so the two chains of the scan push out two entries. The
    // warning expected below spells out 6000, so a new cap means a new text there.
    for (int i = 0; i < CHAIN_CACHE_MAX; ++i)
        api().chains().put(u"FILL%1"_s.arg(i), filler);
    ordered_json s = open_settings({u"KO"_s, u"SPY"_s});
    s["back_dte"] = 1000; // no chain is accepted: the scan ends after phase 2
    s["back_dte_flex"] = 1;
    test::LogCapture logs;
    const Outcome out = scan(s);
    ASSERT_TRUE(out.aborted);
    EXPECT_TRUE(logs.has(u"WARN Chain cache evicted 2 entries — the 6000-entry cap is smaller than this sweep "
                         "(2 survivors), so the next scan will refetch the difference. Narrow the pre-filter or raise "
                         "api.CHAIN_CACHE_MAX."_s))
        << logs.lines().filter(u"Chain cache"_s).join(u'\n').toStdString();
}

TEST_F(ScanNet, EveryRowEqualsAnIndependentCalculationOverTheSimulatorsQuotes)
{
    test::LogCapture logs;
    const Outcome out = scan(open_settings(SMALL), std::nullopt, &stream());
    ASSERT_FALSE(out.aborted) << out.aborted->toStdString();
    // expect_rows_match would also pass with no rows on either side; this minimum makes sure there
    // is something to compare.
    ASSERT_GE(out.rows.size(), 4);
    expect_rows_match(m_sim.market(), SMALL, out.rows);
    EXPECT_EQ(m_reporter.progress_values().back(), 85);
    EXPECT_TRUE(m_reporter.statuses().contains(u"Phase 4/4: Calculating calendar spread metrics…"_s));
    EXPECT_TRUE(logs.any_starts_with(u"INFO Phase 3a equity quotes: "_s));
    EXPECT_TRUE(logs.any_starts_with(u"INFO Phase 3b option quotes: "_s));
    // The word would appear if the stream had not been ready and the scan had used the one-shot
    // fetch, in which case the rows would say nothing about the stream.
    EXPECT_FALSE(logs.has(u"falling back"_s));
    EXPECT_TRUE(logs.has(u"INFO Scan complete: %1 setups found"_s.arg(out.rows.size())));
    // A row needs its stock and two option legs, so three symbols: 8 rows need at least 24. It is
    // a lower bound, since tickers that end without a row may have been subscribed too.
    EXPECT_GE(stream().subscribed_count(), int(out.rows.size()) * 3) << "the scan's symbols stay subscribed";
    stream().stop();
}

// Several expiration pairs and each structure over the simulator's quotes:
// every row as an independent reading works it out, ranked across all pairs.
class StructureScanNet : public ScanNet, public ::testing::WithParamInterface<Structure> {};

// Compares one wing of a double calendar. Absent on both sides counts as equal; absent on one side
// is fatal, because the lines below dereference both.
void expect_side(const std::optional<CalendarSide>& got, const std::optional<CalendarSide>& want)
{
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want)
        return;
    EXPECT_EQ(got->strike, want->strike);
    EXPECT_EQ(got->put, want->put);
    EXPECT_EQ(got->front_sym, want->front_sym);
    EXPECT_EQ(got->back_sym, want->back_sym);
    EXPECT_DOUBLE_EQ(got->f_bid, want->f_bid);
    EXPECT_DOUBLE_EQ(got->f_ask, want->f_ask);
    EXPECT_DOUBLE_EQ(got->b_bid, want->b_bid);
    EXPECT_DOUBLE_EQ(got->b_ask, want->b_ask);
    EXPECT_NEAR(got->front_iv, want->front_iv, 1e-5);
    EXPECT_NEAR(got->back_iv, want->back_iv, 1e-5);
    EXPECT_NEAR(got->debit, want->debit, 1e-12);
}

TEST_P(StructureScanNet, EveryRowOfEveryPairEqualsAnIndependentCalculation)
{
    const Structure structure = GetParam();
    // The first pair is the one the default settings already hold as front_dte and back_dte, so
    // only the other two are written as extra pairs below.
    const std::vector<DtePair> pairs{{21, 45}, {30, 60}, {60, 90}};
    ordered_json s = open_settings(SMALL);
    s["structure"] = structure_key(structure).toStdString();
    s["extra_dte_pairs"] = extra_dte_pairs_json({pairs[1], pairs[2]});
    test::LogCapture logs;
    const Outcome out = scan(s, std::nullopt, &stream());
    ASSERT_FALSE(out.aborted) << out.aborted->toStdString();
    EXPECT_EQ(m_sim.chain_requests(), int(SMALL.size())) << "one chain request per ticker serves every pair";
    // The plain call calendar is logged without a structure suffix, hence the empty string for
    // that case.
    EXPECT_TRUE(logs.has(u"INFO Phase 2: chain fetch for 8 survivors  front_dte=21±0  back_dte=45±0  workers=8  "
                         "extra_pairs=30/60,60/90"_s
                         + (structure == Structure::Call ? QString() : u"  structure="_s + structure_key(structure))))
        << logs.lines().filter(u"Phase 2"_s).join(u'\n').toStdString();

    QList<ScanResult> want;
    for (const QString& t : SMALL)
        for (const ScanResult& r : test::expected_rows(m_sim.market(), t, pairs, structure))
            want << r;
    // The rows were gathered ticker by ticker. Sorting them in one list ranks all pairs of all
    // tickers against each other, so two rows of one ticker may end up far apart.
    std::stable_sort(want.begin(), want.end(),
                     [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
    ASSERT_EQ(out.rows.size(), want.size());
    // With more rows than tickers, at least one ticker must have given several; 8 tickers need 9
    // rows or more. Without this the test could pass on a single pair.
    ASSERT_GT(want.size(), SMALL.size()) << "more than one pair per ticker";
    int doubles = 0;
    for (qsizetype i = 0; i < want.size(); ++i) {
        const ScanResult& got = out.rows[i];
        const ScanResult& exp = want[i];
        SCOPED_TRACE(exp.ticker.toStdString() + " " + exp.pair.label().toStdString());
        expect_same_calendar(got, exp);
        EXPECT_EQ(got.pair, exp.pair);
        EXPECT_EQ(got.structure, exp.structure);
        EXPECT_EQ(got.structure_note, exp.structure_note);
        expect_side(got.call_side, exp.call_side);
        expect_side(got.put_side, exp.put_side);
        if (got.call_side && got.put_side) {
            ++doubles;
            // Only rows with both wings get here; the order of the wings and of their volatilities
            // has no meaning when one is absent.
            EXPECT_GT(got.put_side->front_iv, got.call_side->front_iv) << "the skew prices the put wing higher";
            // Coarse strikes may put a side on the at-the-money strike, never both.
            EXPECT_LE(got.put_side->strike, got.strike);
            EXPECT_GE(got.call_side->strike, got.strike);
            EXPECT_LT(got.put_side->strike, got.call_side->strike);
        }
    }
    if (structure == Structure::Double) {
        // Not every row has to have both wings. Half is enough, rounded down: of 23 rows at least
        // 11.
        EXPECT_GE(doubles, int(want.size()) / 2) << "most names have room for 35-delta strikes";
        // The wings use strikes of their own, whose legs are quoted in a further round. Call and
        // put calendars must not start it.
        EXPECT_TRUE(logs.any_starts_with(u"INFO Phase 3c double-calendar leg quotes: "_s));
    } else {
        EXPECT_FALSE(logs.has(u"Phase 3c"_s));
    }
    stream().stop();
}

// The label becomes part of the test name. GoogleTest accepts only letters, digits and underscores
// there, so the labels have to keep to those.
INSTANTIATE_TEST_SUITE_P(Structures, StructureScanNet,
                         ::testing::Values(Structure::Call, Structure::Put, Structure::Double),
                         [](const auto& info) { return structure_label(info.param).toStdString(); });

// A search no pair can serve names every pair, each rejection counted.
TEST_F(ScanNet, TargetedScanThatNoPairServesNamesThemAll)
{
    ordered_json s = DEFAULT_SETTINGS();
    s["extra_dte_pairs"] = extra_dte_pairs_json({{30, 60}});
    const Outcome out = scan(s, QStringList{u"zzzz"_s});
    // The ticker is fetched once but rejected once per pair, 21/45 and 30/60, so the reason is
    // counted twice while the simulator sees one request. The lower-case input also comes back in
    // upper case.
    EXPECT_EQ(out.aborted, u"ZZZZ: no usable option chain for 21/45, 30/60 DTE (no_chain_data:2)."_s);
    EXPECT_EQ(m_sim.chain_requests(), 1);
}

TEST_F(ScanNet, TargetedScanOfOneTickerGivenTwiceAppliesNoFilter)
{
    // SPY's cached facts would fail every filter of a watchlist scan.
    ordered_json cache = ordered_json::object();
    cache["SPY"] = cache_entry(QDate::currentDate().addDays(2), 1e6);
    write_ticker_cache(cache);
    ordered_json s = DEFAULT_SETTINGS();
    s["min_price"] = 1e9;
    s["min_market_cap_b"] = "5000";
    s["filter_unknown_earnings"] = true;
    test::LogCapture logs;
    // Trimmed and put in upper case, the second entry is the first one again, so there must be one
    // row and one chain request.
    const Outcome out = scan(s, QStringList{u"SPY"_s, u"  spy "_s});
    ASSERT_FALSE(out.aborted) << out.aborted->toStdString();
    ASSERT_EQ(out.rows.size(), 1);
    EXPECT_EQ(out.rows[0].ticker, u"SPY"_s);
    // The cached date isn't used to drop the ticker, but it still has to reach the row.
    EXPECT_EQ(out.rows[0].earnings, QDate::currentDate().addDays(2).toString(Qt::ISODate));
    EXPECT_EQ(m_sim.chain_requests(), 1);
    EXPECT_TRUE(logs.has(u"INFO Targeted scan: SPY"_s));
    expect_rows_match(m_sim.market(), {u"SPY"_s}, out.rows);
}

// ---------------------------------------------------------------- liquidity post-filters

class LiquidityNet : public ScanNet {
protected:
    // The first `n` of `candidates` whose calendar the simulator prices with a bid on both legs.
    QStringList priced(const QStringList& candidates, int n)
    {
        QStringList out;
        for (const QString& t : candidates) {
            const auto r = test::expected_row(m_sim.market(), t);
            if (r && r->f_bid > 0 && r->b_bid > 0 && out.size() < n)
                out << t;
        }
        return out;
    }
    // Names whose options hardly trade: a few contracts open, wide markets.
    QStringList thin(int n)
    {
        QStringList names;
        for (const QString& t : m_sim.market().tickers()) {
            if (m_sim.market().ticker(t)->thin)
                names << t;
        }
        return priced(names, n);
    }
    qint64 market_oi(const QString& option) const
    {
        // The symbol must exist in the simulator's market, as the result of find_option is
        // dereferenced directly. The callers pass symbols taken from rows of that market.
        return m_sim.market().open_interest(*m_sim.market().find_option(option));
    }
    void expect_simulators_open_interest(const ScanResult& row) const
    {
        EXPECT_EQ(row.front_oi, market_oi(row.front_sym)) << row.ticker.toStdString();
        EXPECT_EQ(row.back_oi, market_oi(row.back_sym)) << row.ticker.toStdString();
    }
};

TEST_F(LiquidityNet, ThinRowsAreDroppedLoggedAndCountedOnTheStreamAndTheOneShotFetch)
{
    const QStringList liquid = priced({u"SPY"_s, u"QQQ"_s, u"AAPL"_s, u"MSFT"_s}, 2);
    const QStringList thin_names = thin(2);
    ASSERT_EQ(liquid.size(), 2);
    ASSERT_EQ(thin_names.size(), 2) << "the simulator lists a few thin names";
    struct Case {
        const char* name;
        const char* key;
        int value;
        bool on_stream;
        QString reason;
        QString counts;
    };
    // The two limits run on different price sources: open interest with the persistent stream, leg
    // spread with the one-shot fetch. Each case sets one limit, so the two thin names must be
    // counted under that heading alone.
    const Case cases[] = {
        {"OpenInterest", "min_open_interest", 100, true, u"open interest "_s,
         u"fwd_factor=0 leg_spread=0 open_interest=2"_s},
        {"LegSpread", "max_leg_spread_pct", 25, false, u"leg spread "_s,
         u"fwd_factor=0 leg_spread=2 open_interest=0"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ordered_json s = open_settings(liquid + thin_names);
        s[c.key] = c.value;
        test::LogCapture logs;
        // The one-shot fetch case shows the "Min OI" column: the legs' Summary comes with it.
        const Outcome out = scan(s, std::nullopt, c.on_stream ? &stream() : nullptr, 20000, !c.on_stream);
        ASSERT_FALSE(out.aborted) << out.aborted->toStdString();
        QStringList kept;
        for (const ScanResult& r : out.rows) {
            kept << r.ticker;
            // Checked in the leg spread case too, where no open interest limit is set: there the
            // figures arrive because the column is shown.
            expect_simulators_open_interest(r);
        }
        // Rows come ranked by forward factor, which has nothing to do with the order of `liquid`,
        // so both lists are sorted before the comparison.
        kept.sort();
        QStringList want = liquid;
        want.sort();
        EXPECT_EQ(kept, want);
        for (const QString& t : thin_names)
            EXPECT_TRUE(logs.any_starts_with(u"INFO Filtered out "_s + t + u": "_s + c.reason))
                << t.toStdString() << "\n"
                << logs.lines().join(u'\n').toStdString();
        EXPECT_TRUE(logs.has(u"INFO Post-filter dropped: "_s + c.counts + u"; 2/4 remain"_s));
        EXPECT_TRUE(m_reporter.statuses().contains(u"Post-filter dropped 2; 2 remain"_s));
        EXPECT_TRUE(logs.has(u"INFO Scan complete: 2 setups found"_s));
    }
    stream().stop();
}

TEST_F(LiquidityNet, ATargetedSearchKeepsAThinNameAndItsOpenInterest)
{
    const QStringList thin_names = thin(1);
    ASSERT_EQ(thin_names.size(), 1);
    ordered_json s = DEFAULT_SETTINGS();
    s["min_fwd_factor"] = 5.0;
    s["max_leg_spread_pct"] = 1;
    // All three limits are out of reach for a thin name. The check below that its front open
    // interest is under 100000 proves that the filter would have dropped it in a watchlist scan.
    s["min_open_interest"] = 100000;
    test::LogCapture logs;
    const Outcome out = scan(s, thin_names);
    ASSERT_FALSE(out.aborted) << out.aborted->toStdString();
    ASSERT_EQ(out.rows.size(), 1);
    expect_simulators_open_interest(out.rows[0]);
    EXPECT_LT(*out.rows[0].front_oi, 100000);
    EXPECT_FALSE(logs.has(u"Filtered out"_s));
}

TEST_F(ScanNet, EarningsDropInPreFilterOrPostFilterByTheirDates)
{
    // Front cut = today + 21 - 7. Early reports before it; mid passes it but
    // falls on or before any front expiration near 21 days; late is after both.
    const QDate today = QDate::currentDate();
    // Picked from names other than AAPL and MSFT, and only if its calendar prices today; otherwise
    // the one row expected to survive could be missing for a reason unrelated to earnings.
    const QString late = test::priced_ticker(m_sim.market(), {u"KO"_s, u"JPM"_s, u"XOM"_s, u"AMD"_s, u"QQQ"_s});
    ASSERT_FALSE(late.isEmpty());
    ordered_json cache = ordered_json::object();
    cache["AAPL"] = cache_entry(today.addDays(13), 1e12);
    cache["MSFT"] = cache_entry(today.addDays(15), 1e12);
    cache[late.toStdString()] = cache_entry(today.addDays(200), 1e12);
    write_ticker_cache(cache);
    ordered_json s = open_settings({u"AAPL"_s, u"MSFT"_s, late});
    s["filter_front_earnings"] = true;
    test::LogCapture logs;
    const Outcome out = scan(s);
    ASSERT_FALSE(out.aborted) << out.aborted->toStdString();
    ASSERT_EQ(out.rows.size(), 1);
    EXPECT_EQ(out.rows[0].ticker, late);
    EXPECT_TRUE(
        logs.has(u"INFO Pre-filter dropped: market_cap=0 earnings=1 dividend=0 no_earnings_date=0; 2/3 remain"_s));
    EXPECT_TRUE(logs.has(u"INFO Earnings post-filter removed 1; 1 remain"_s));
    EXPECT_TRUE(m_reporter.statuses().contains(u"Pre-filter dropped 1; 2 remain — fetching chains…"_s));
    // The requests are for MSFT and `late`. AAPL went out in the pre-filter, before phase 2.
    EXPECT_EQ(m_sim.chain_requests(), 2) << "no chain for a pre-filtered ticker";
}

TEST_F(ScanNet, MarketCapMinimumAppliesOnlyAsNumericText)
{
    ordered_json cache = ordered_json::object();
    cache["SPY"] = cache_entry(std::nullopt, 6e12);
    cache["KO"] = cache_entry(std::nullopt, 2e9);
    cache["JPM"] = cache_entry(std::nullopt, 0);
    // cache_entry takes a plain double, so an unknown market cap has to be put in afterwards.
    cache["JPM"]["market_cap"] = nullptr;
    write_ticker_cache(cache);
    const struct {
        ordered_json value;
        // Only text that reads as a number counts: the JSON number 5 and the blank text leave the
        // filter off. " 5 " is trimmed and means 5e9, which drops KO with 2e9 and JPM, whose cap
        // is unknown, and keeps SPY with 6e12.
        int dropped;
    } cases[] = {{"not a number", 0}, {5, 0}, {"  ", 0}, {" 5 ", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        ordered_json s = open_settings({u"SPY"_s, u"KO"_s, u"JPM"_s});
        s["min_market_cap_b"] = c.value;
        s["back_dte"] = 1000; // every chain is rejected: the pre-filter is what is under test
        s["back_dte_flex"] = 1;
        test::LogCapture logs;
        const Outcome out = scan(s);
        EXPECT_TRUE(out.aborted
                    && out.aborted->startsWith(u"No valid option chains found. Reasons: no_back_in_flex:"_s));
        if (c.dropped) {
            EXPECT_TRUE(logs.has(
                u"INFO Pre-filter dropped: market_cap=2 earnings=0 dividend=0 no_earnings_date=0; 1/3 remain"_s));
        } else {
            EXPECT_FALSE(logs.has(u"Pre-filter dropped"_s));
        }
    }
}

TEST_F(ScanNet, ChainWorkerCountIsClampedAndDefaulted)
{
    const struct {
        ordered_json value;
        int workers;
    } cases[] = {{0, 1}, {200, 50}, {"many", 35}, {"12", 12}, {nullptr, 35}};
    // One whose calendar prices today: a leg without a bid would hold every
    // scan until the quote wait gives up.
    const QString ticker = test::priced_ticker(m_sim.market(), QStringList{u"KO"_s} + m_sim.market().tickers());
    ASSERT_FALSE(ticker.isEmpty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        ordered_json s = DEFAULT_SETTINGS();
        s["chain_fetch_workers"] = c.value;
        test::LogCapture logs;
        const Outcome out = scan(s, QStringList{ticker});
        EXPECT_FALSE(out.aborted);
        EXPECT_TRUE(logs.has(
            u"INFO Phase 2: chain fetch for 1 survivors  front_dte=21±0  back_dte=45±0  workers=%1"_s.arg(c.workers)));
    }
}

TEST_F(ScanNet, WatchlistEdgeCases)
{
    {
        SCOPED_TRACE("empty watchlist");
        // A header and a blank line hold no ticker at all. The scan still goes through phase 1, so
        // the bar ends at 20, and then stops with the pre-filter's message.
        const Outcome out = scan(open_settings(write_watchlist(u"Ticker\n\n"_s)));
        EXPECT_EQ(out.aborted, u"All tickers excluded by pre-filter."_s);
        EXPECT_EQ(m_reporter.progress_values().back(), 20);
    }
    {
        SCOPED_TRACE("duplicated line");
        // A second ticker that prices today, so no leg holds the scan until the quote wait ends.
        QStringList candidates = QStringList{u"KO"_s} + m_sim.market().tickers();
        // The second name must differ from SPY, or the file would hold a single ticker three
        // times.
        candidates.removeAll(u"SPY"_s);
        const QString other = test::priced_ticker(m_sim.market(), candidates);
        ASSERT_FALSE(other.isEmpty());
        // This file has no header: its first line is read as a ticker like the others.
        const Outcome out = scan(open_settings(write_watchlist(u"SPY\n"_s + other + u"\nSPY\n"_s)));
        ASSERT_FALSE(out.aborted) << out.aborted->toStdString();
        QStringList tickers;
        for (const ScanResult& r : out.rows)
            tickers << r.ticker;
        EXPECT_EQ(tickers.count(u"SPY"_s), 1);
        expect_rows_match(m_sim.market(), {u"SPY"_s, other}, out.rows);
    }
    {
        SCOPED_TRACE("missing watchlist");
        test::LogCapture logs;
        const QString missing = m_home.path() + u"/nope.csv"_s;
        const Outcome out = scan(open_settings(missing));
        ASSERT_FALSE(out.aborted) << out.aborted->toStdString();
        EXPECT_TRUE(m_reporter.statuses().contains(u"'%1' not found — using fallback list."_s.arg(missing)));
        // The 7 is the length of FALLBACK_TICKERS, and the text has to follow if that list
        // changes.
        EXPECT_TRUE(logs.has(u"INFO Phase 1: ticker info fetch (7 tickers, ttl=7d)"_s));
        expect_rows_match(m_sim.market(), FALLBACK_TICKERS, out.rows);
    }
    {
        SCOPED_TRACE("watchlist that cannot be read");
        // The blocks above have already sent metrics requests, so the counter must start again for
        // the zero below to mean anything.
        m_sim.reset_counters();
        // The path is a directory: it exists but can't be read as a file. That must end the scan,
        // whereas a path that doesn't exist leads to the fallback list.
        const Outcome out = scan(open_settings(m_home.path()));
        ASSERT_TRUE(out.aborted);
        EXPECT_TRUE(out.aborted->startsWith(u"cannot read watchlist %1: "_s.arg(m_home.path())))
            << out.aborted->toStdString();
        EXPECT_EQ(m_sim.metrics_requests(), 0) << "no fallback scan";
    }
}

TEST_F(ScanNet, StreamThatNeverOpensFallsBackToOneShotFetchInBothPhases)
{
    // The source never hands out an object to get tokens from, so this stream can't open. The 300
    // ms given to scan() keep the wait for it short.
    QuoteStream never([]() -> std::shared_ptr<QuoteTokenSource> { return nullptr; });
    test::LogCapture logs;
    const QStringList tickers{u"SPY"_s, u"KO"_s, u"JPM"_s};
    const Outcome out = scan(open_settings(tickers), std::nullopt, &never, 300);
    never.stop();
    ASSERT_FALSE(out.aborted) << out.aborted->toStdString();
    // Once for the equity quotes and once for the option quotes: the second phase tries the stream
    // again and falls back on its own.
    EXPECT_EQ(logs.count(u"persistent quote stream unavailable — falling back to a one-shot DXLink fetch"_s), 2);
    EXPECT_TRUE(logs.has(
        u"WARN Phase 3a equity quotes: persistent quote stream unavailable — falling back to a one-shot DXLink fetch"_s));
    expect_rows_match(m_sim.market(), tickers, out.rows);
}

// ---------------------------------------------------------------- workers

class WorkerNet : public ScanNet {
protected:
    // Signals in arrival order on this thread, `finished` included.
    QStringList run_worker(QThread& worker)
    {
        QStringList events;
        // The worker object belongs to this thread, so naming it as the context makes signals
        // emitted on the worker's thread queue up here. They arrive in the order they were
        // emitted, and the list is touched by one thread only.
        QObject::connect(&worker, &QThread::finished, &worker, [&events] { events << u"finished"_s; });
        worker.start();
        EXPECT_TRUE(test::wait_until([&] { return events.contains(u"finished"_s); }, 150s));
        // finished() is emitted shortly before the thread has really ended, so it is joined before
        // the caller may destroy it.
        worker.wait();
        return events;
    }
};

TEST_F(WorkerNet, ScanOutcomeArrivesBeforeTheThreadEnds)
{
    ApiSession session;
    session.set_credentials(secret(), refresh());
    ScanWorker worker(&session, open_settings(SMALL), QStringList{u"KO"_s});
    QStringList events;
    QList<ScanResult> rows;
    QObject::connect(&worker, &ScanWorker::statusChanged, &worker, [&](const QString& s) { events << s; });
    QObject::connect(&worker, &ScanWorker::scanFinished, &worker, [&](const QList<ScanResult>& r) {
        rows = r;
        events << u"scanFinished"_s;
    });
    QObject::connect(&worker, &ScanWorker::scanFailed, &worker, [&](const QString& m) { events << u"failed: "_s + m; });
    // While run_worker serves the event loop, the lambdas above append to `events`. Its own list,
    // which holds just "finished", is added after them.
    events += run_worker(worker);
    ASSERT_GE(events.size(), 3);
    EXPECT_EQ(events.first(), u"Authenticating with Tastytrade (OAuth)…"_s);
    EXPECT_EQ(events.mid(events.size() - 2), (QStringList{u"scanFinished"_s, u"finished"_s}));
    expect_rows_match(m_sim.market(), {u"KO"_s}, rows);
    EXPECT_TRUE(QFile::exists(chain_cache_path())) << "chains persisted after the outcome";
}

TEST_F(WorkerNet, AbortMessagesAndAuthErrors)
{
    {
        SCOPED_TRACE("unknown targeted ticker");
        ApiSession session;
        session.set_credentials(secret(), refresh());
        ScanWorker worker(&session, DEFAULT_SETTINGS(), QStringList{u"zzzz"_s});
        QString failure;
        QObject::connect(&worker, &ScanWorker::scanFailed, &worker, [&](const QString& m) { failure = m; });
        run_worker(worker);
        // Only the default pair is searched here, so the reason is counted once.
        EXPECT_EQ(failure, u"ZZZZ: no usable option chain for 21/45 DTE (no_chain_data:1)."_s);
    }
    {
        SCOPED_TRACE("revoked grant");
        // Removes any file left by an earlier run, so that its absence at the end shows that this
        // worker wrote none.
        QFile::remove(chain_cache_path());
        ApiSession session;
        session.set_credentials(secret(), u"revoked-token"_s);
        ScanWorker worker(&session, DEFAULT_SETTINGS());
        QString failure;
        QObject::connect(&worker, &ScanWorker::scanFailed, &worker, [&](const QString& m) { failure = m; });
        run_worker(worker);
        EXPECT_TRUE(failure.startsWith(u"Auth Error: "_s)) << failure.toStdString();
        EXPECT_FALSE(QFile::exists(chain_cache_path()));
    }
}

TEST_F(WorkerNet, CancelDuringChainsEndsTheScanAndKeepsFetchedChains)
{
    // Slows each answer down, so that most of the 12 chains are still waiting when the cancel
    // comes.
    m_sim.set_rest_latency_ms(60);
    ordered_json s = open_settings(m_sim.market().tickers().mid(0, 12));
    s["chain_fetch_workers"] = 1;
    ApiSession session;
    session.set_credentials(secret(), refresh());
    ScanWorker worker(&session, s);
    QString failure;
    // Runs on this thread, since the worker object lives here, while the scan goes on in its own.
    // That is why the slot can wait for the simulator's counter to move.
    QObject::connect(&worker, &ScanWorker::statusChanged, &worker, [&](const QString& text) {
        // One worker: a second chain request means the first answer is in.
        if (text.startsWith(u"Phase 2/4"_s)) {
            test::wait_until([&] { return m_sim.chain_requests() >= 2; }, 30s);
            worker.cancel();
        }
    });
    QObject::connect(&worker, &ScanWorker::scanFailed, &worker, [&](const QString& m) { failure = m; });
    run_worker(worker);
    EXPECT_EQ(failure, u"Scan cancelled."_s);
    // Read after the thread has ended, so the number can't change any more.
    const int requested = m_sim.chain_requests();
    EXPECT_GE(requested, 2);
    EXPECT_LT(requested, 12) << "fetches not yet started were dropped";
    // The request in flight at the cancel is ended, unless its answer beat the cancel.
    const int saved = int(load_chain_cache().size());
    // With 3 requests, 2 chains are saved if the third was cut off and 3 if its answer came first.
    // The minimum of 1 holds because the cancel waits for the second request.
    EXPECT_GE(saved, std::max(1, requested - 1)) << "chains fetched before the cancel are saved";
    EXPECT_LE(saved, requested);
}

TEST_F(WorkerNet, ResolverReportsABadPositionAndGoesOn)
{
    // Builds a position from the third and sixth expiration of the ticker. Unless a strike is
    // given it takes the middle one of the back expiration, which the front one must list as well
    // for the position to resolve.
    const auto position = [this](const QString& id, const QString& ticker, std::optional<double> strike,
                                 Structure structure = Structure::Call) {
        const sim::SimTicker* t = m_sim.market().ticker(ticker);
        const sim::SimExpiration& front = t->expirations.at(2);
        const sim::SimExpiration& back = t->expirations.at(5);
        Position p;
        p.id = id;
        p.ticker = ticker;
        p.structure = structure;
        p.strike = strike.value_or(back.strikes.at(back.strikes.size() / 2).strike);
        // A double's put calendar two strikes lower.
        p.put_strike = back.strikes.at(back.strikes.size() / 2 - 2).strike;
        p.front_expiry = front.date.toString(Qt::ISODate);
        p.back_expiry = back.date.toString(Qt::ISODate);
        return p;
    };
    // A strike of 0.5 is on no chain, so b must fail. It comes second to show that the three after
    // it are still resolved.
    const QList<Position> positions{position(u"a"_s, u"SPY"_s, std::nullopt), position(u"b"_s, u"QQQ"_s, 0.5),
                                    position(u"c"_s, u"KO"_s, std::nullopt),
                                    position(u"d"_s, u"QQQ"_s, std::nullopt, Structure::Put),
                                    position(u"e"_s, u"SPY"_s, std::nullopt, Structure::Double)};
    ApiSession session;
    session.set_credentials(secret(), refresh());
    PositionResolveWorker worker(&session, positions, 0);
    QStringList events;
    // Turns each report into one line: id, front, back, then the error. A success ends in a bare
    // "|", as in "a|X|Y|"; a failure has empty symbols, as in "b|||text"; a double puts its two
    // put symbols before the error.
    QObject::connect(&worker, &PositionResolveWorker::positionResolved, &worker,
                     [&](const QString& id, const PositionLegs& legs, const QString& e) {
                         QStringList parts{id, legs.front_streamer_symbol, legs.back_streamer_symbol};
                         if (!legs.put_front_streamer_symbol.isEmpty() || !legs.put_back_streamer_symbol.isEmpty())
                             parts << legs.put_front_streamer_symbol << legs.put_back_streamer_symbol;
                         events << (parts << e).join(u'|');
                     });
    QObject::connect(&worker, &PositionResolveWorker::resolveFinished, &worker, [&] { events << u"done"_s; });
    events += run_worker(worker);
    // Five positions, then "done" and "finished". Fatal, because the entries are read by index
    // below.
    ASSERT_EQ(events.size(), 7) << events.join(u"; "_s).toStdString();
    // Looks the expected symbol up in the simulator, at the same two expirations position() uses.
    // Strikes are compared with a small tolerance, and an empty string comes back if none matches.
    const auto symbol = [this](const Position& p, bool front, bool put, double strike) {
        const sim::SimTicker* t = m_sim.market().ticker(p.ticker);
        const sim::SimExpiration& e = t->expirations.at(front ? 2 : 5);
        for (const sim::SimStrike& s : e.strikes)
            if (std::fabs(s.strike - strike) < 1e-9)
                return put ? s.put_streamer : s.call_streamer;
        return QString();
    };
    // The return type is spelled out because % can yield a string builder that refers to its
    // operands. Turning it into a QString here finishes the text before the temporaries are gone.
    const auto calls = [&](const Position& p) -> QString {
        return symbol(p, true, false, p.strike) % u'|' % symbol(p, false, false, p.strike);
    };
    const auto puts = [&](const Position& p, double strike) -> QString {
        return symbol(p, true, true, strike) % u'|' % symbol(p, false, true, strike);
    };
    EXPECT_EQ(events[0], u"a|%1|"_s.arg(calls(positions[0])));
    EXPECT_EQ(events[1], u"b|||QQQ: no front strike 0.5 on %1"_s.arg(positions[1].front_expiry));
    EXPECT_EQ(events[2], u"c|%1|"_s.arg(calls(positions[2])));
    EXPECT_EQ(events[3], u"d|%1|"_s.arg(puts(positions[3], positions[3].strike)));
    // Makes sure that a put was really found, as two empty lookups would compare equal too. It
    // works because QQQ has no P in its name; with SPY the ticker itself would satisfy it.
    EXPECT_TRUE(events[3].contains(u"P"_s)) << events[3].toStdString();
    EXPECT_EQ(events[4], u"e|%1|%2|"_s.arg(calls(positions[4]), puts(positions[4], positions[4].put_strike)));
    EXPECT_EQ(events.mid(5), (QStringList{u"done"_s, u"finished"_s}));
}

} // namespace
