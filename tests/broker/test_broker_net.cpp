// The REST client and the reference-data session against kestrive-sim on loopback.
#include "broker/market_data.h"
#include "broker/tastytrade_api.h"

#include "log_capture.h"
#include "sim_fixture.h"

#include <QFile>
#include <QPointer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// Gives each test a client or session wired to its own simulator, with the clock and the waits
// replaced. Tests can therefore move past a token's expiry or run through backoffs without
// spending the time, and then inspect which waits were asked for.
class BrokerNet : public test::SimTest {
protected:
    TastytradeOptions options()
    {
        TastytradeOptions o;
        o.base_url = m_sim.base_url();
        // Real time plus an offset that a test can move. The real clock keeps running underneath,
        // so a test near an expiry has to leave some slack.
        o.wall_clock = [this] { return wall_clock_now() + m_clock_offset.load(); };
        // Records the wait and returns at once, so m_sleeps lists the requested waits in order.
        o.sleep = [this](double s) {
            std::lock_guard lock(m_sleep_mutex);
            m_sleeps.push_back(s);
        };
        return o;
    }
    std::unique_ptr<TastytradeAPI> make_api(double ttl = 0)
    {
        // Construction already performs the OAuth exchange, so a test that wants to see its log
        // lines must create the LogCapture first. The ttl governs seeding from the cache file, and
        // 0 means the cache is not seeded.
        return std::make_unique<TastytradeAPI>(secret(), refresh(), ttl, options());
    }
    MarketDataOptions market_data_options()
    {
        MarketDataOptions o;
        o.base_url = m_sim.base_url();
        // Notes which attempt asked for a wait and answers zero seconds, so chunk retries follow
        // immediately.
        o.metrics_backoff = [this](int attempt) {
            std::lock_guard lock(m_sleep_mutex);
            m_metrics_backoffs.push_back(attempt);
            return 0.0;
        };
        return o;
    }
    CompactChain expected_chain(const QString& symbol)
    {
        // Wraps the simulator's chain in the "data" member of a real answer and runs it through
        // compact_chain, so a comparison covers what the client fetched and kept, not the
        // compaction rules themselves.
        const nlohmann::ordered_json answer{{"data", m_sim.market().nested_chain(symbol)}};
        return compact_chain(QByteArray::fromStdString(answer.dump()));
    }

    // Seconds added to the wall clock; atomic because the clock may be read on another thread than
    // the one that moves it.
    std::atomic<double> m_clock_offset{0.0};
    // Guards both m_sleeps and m_metrics_backoffs, whose hooks may run outside the test's own
    // thread.
    std::mutex m_sleep_mutex;
    std::vector<double> m_sleeps;
    std::vector<int> m_metrics_backoffs;
};

// Builds the smallest useful cache blob: one root, one expiration and one strike. The symbol is
// the part that varies, so blobs made from different symbols can be told apart.
QByteArray blob_of(const char* symbol)
{
    return deflate_level1(chain_to_json({ChainRoot{{ChainExpiration{"2030-01-18", {StrikeEntry{1.0, symbol}}}}}}));
}

} // namespace

// ---------------------------------------------------------------------------
// OAuth

TEST_F(BrokerNet, OAuthSuccessLogsWithoutSecrets)
{
    test::LogCapture capture;
    auto api = make_api();
    EXPECT_EQ(m_sim.oauth_requests(), 1);
    EXPECT_TRUE(capture.has(u"INFO POST "_s + m_sim.base_url() + u"/oauth/token (grant_type=refresh_token)"_s));
    EXPECT_TRUE(capture.has(u"DEBU OAuth response 200"_s));
    EXPECT_TRUE(capture.has(u"INFO OAuth refresh OK — access_token acquired (expires_in=900s)"_s));
    // Searches every captured line, not just the expected ones, so a credential in any other
    // message fails the test too.
    for (const QString& line : capture.lines()) {
        EXPECT_FALSE(line.contains(secret())) << line.toStdString();
        EXPECT_FALSE(line.contains(refresh())) << line.toStdString();
    }
}

TEST_F(BrokerNet, OAuthRejectionsCarryStatusAndOnlyTheBrokersErrorText)
{
    try {
        TastytradeAPI api(u"wrong"_s, refresh(), 0, options());
        FAIL() << "construction should fail";
    } catch (const OAuthError& e) {
        // The simulator rejects the wrong secret in the broker's own error form, and only then may
        // its text appear in the exception.
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(u"OAuth refresh failed (401): invalid_client"_s))
            << e.what();
    }
    // A proxy that echoes the request puts the grant into its answer.
    const QByteArray echo = "POST /oauth/token {\"grant_type\":\"refresh_token\",\"client_secret\":\""
        + secret().toUtf8() + "\",\"refresh_token\":\"" + refresh().toUtf8() + "\"}";
    // The echoed body contains both credentials, so quoting any part of an unrecognised answer
    // could expose them.
    test::FixedOAuthServer failing(502, echo);
    TastytradeOptions o = options();
    o.base_url = failing.base_url();
    test::LogCapture capture;
    try {
        TastytradeAPI api(secret(), refresh(), 0, o);
        FAIL() << "construction should fail";
    } catch (const OAuthError& e) {
        // Only the status and the byte count of such an answer are reported; the exact comparison
        // rules out any trailing excerpt.
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  u"OAuth refresh failed (502): answer of %1 bytes, not the broker's error form"_s.arg(echo.size()));
    }
    for (const QString& line : capture.lines()) {
        EXPECT_FALSE(line.contains(secret())) << line.toStdString();
        EXPECT_FALSE(line.contains(refresh())) << line.toStdString();
    }
}

// One way of failing to reach a host. The URL is a function because its port is known only once
// the test runs, and it receives a server that it may start listening.
struct Unreachable {
    const char* name;
    std::function<QString(QTcpServer&)> url;
    const char* kind;
};

class BrokerUnreachable : public BrokerNet, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(BrokerUnreachable, TransportFailureKeepsItsKind)
{
    // Declared in the test body so that its listening port stays open for as long as the
    // constructor is trying.
    QTcpServer silent; // accepts at the kernel and never answers
    TastytradeOptions o = options();
    o.base_url = GetParam().url(silent);
    try {
        TastytradeAPI api(secret(), refresh(), 0, o);
        FAIL() << "construction should fail";
    } catch (const HttpTransportError& e) {
        // The kind is looked for as a fragment, since the exact wording around it is not what this
        // test fixes.
        EXPECT_NE(std::string(e.what()).find(GetParam().kind), std::string::npos) << e.what();
    }
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
// The "invalid" top-level domain is reserved and never resolves, which makes that row independent
// of the network.
INSTANTIATE_TEST_SUITE_P(
    Hosts, BrokerUnreachable,
    ::testing::Values(
        Unreachable{"RefusedPort", [](QTcpServer&) { return u"http://127.0.0.1:%1"_s.arg(test::refused_port()); },
                    "connection"},
        Unreachable{"UnknownHost", [](QTcpServer&) { return u"https://kestrive-test.invalid"_s; }, "resolve"},
        Unreachable{"SilentServer",
                    [](QTcpServer& s) {
                        // Port 0 lets the system pick a free port, which the URL then reads back.
                        s.listen(QHostAddress::LocalHost, 0);
                        return u"http://127.0.0.1:%1"_s.arg(s.serverPort());
                    },
                    "timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrokerNet, AccessTokenIsRefreshedAtItsExpiry)
{
    auto api = make_api();
    const QString symbol = m_sim.market().tickers().at(0);
    // A token of 900 seconds is renewed 60 seconds early, that is at 840. An offset of 839 must
    // still use the old one, with just under a second left for the real time that passes during
    // the call.
    m_clock_offset = 839.0;
    EXPECT_FALSE(api->get_option_chain(symbol).empty());
    EXPECT_EQ(m_sim.oauth_requests(), 1);
    test::LogCapture capture;
    // The renewal has to happen exactly from 840 on, so the second call makes the second OAuth
    // request before it fetches the chain.
    m_clock_offset = 840.0;
    EXPECT_FALSE(api->get_option_chain(symbol).empty());
    EXPECT_EQ(m_sim.oauth_requests(), 2);
    EXPECT_TRUE(capture.has(u"INFO Access token near/past expiry — refreshing"_s));
}

// One expires_in member as raw JSON text, the lifetime that must be logged, and the seconds after
// which the token counts as due for renewal.
struct ExpiresInCase {
    const char* name;
    QByteArray expires_in; // JSON text of the member; empty: no member
    qint64 lifetime;
    double refresh_after;
};

class OAuthExpiresIn : public ::testing::TestWithParam<ExpiresInCase> {};

// Out-of-range lifetimes from a real answer: clamped before any integer
// conversion, and never so short that every call refreshes first.
TEST_P(OAuthExpiresIn, LifetimeIsClampedToASaneRange)
{
    const ExpiresInCase& c = GetParam();
    // The body is put together as text because some rows use bare NaN or Infinity, which a JSON
    // writer would not produce.
    QByteArray body = R"({"access_token":"at-1")";
    if (!c.expires_in.isEmpty())
        body += R"(,"expires_in":)" + c.expires_in;
    body += "}";
    test::FixedOAuthServer server(200, body);
    HttpClient http(1);
    // A clock fixed at 1000 makes the expiry exact: a lifetime of 61 must give 1030.5.
    AccessToken token(http, server.base_url(), u"s"_s, u"r"_s, [] { return 1000.0; });
    test::LogCapture capture;
    token.refresh();
    EXPECT_DOUBLE_EQ(token.expiry(), 1000.0 + c.refresh_after);
    EXPECT_TRUE(capture.has(u"INFO OAuth refresh OK — access_token acquired (expires_in=%1s)"_s.arg(c.lifetime)))
        << capture.lines().join(u'\n').toStdString();
}

// Lifetimes are held between 60 and 86400 seconds; an absent or NaN one counts as 900. The renewal
// margin is 60 seconds or half the lifetime, whichever is less: 3601.7 is cut to 3601 and renews
// after 3541, 61 after 30.5, and -5 is raised to 60 and renews after 30.
INSTANTIATE_TEST_SUITE_P(
    Answers, OAuthExpiresIn,
    ::testing::Values(ExpiresInCase{"Absent", "", 900, 840.0}, ExpiresInCase{"Usual", "900", 900, 840.0},
                      ExpiresInCase{"Fraction", "3601.7", 3601, 3541.0},
                      ExpiresInCase{"NumericText", R"("900")", 900, 840.0}, ExpiresInCase{"NaN", "NaN", 900, 840.0},
                      ExpiresInCase{"Infinity", "Infinity", 86400, 86340.0},
                      ExpiresInCase{"MinusInfinity", "-Infinity", 60, 30.0},
                      ExpiresInCase{"Huge", "1e300", 86400, 86340.0},
                      ExpiresInCase{"ThirtyYears", "1e9", 86400, 86340.0}, ExpiresInCase{"Negative", "-5", 60, 30.0},
                      ExpiresInCase{"Zero", "0", 60, 30.0}, ExpiresInCase{"HalfMinute", "30", 60, 30.0},
                      ExpiresInCase{"Minute", "60", 60, 30.0}, ExpiresInCase{"JustOverAMinute", "61", 61, 30.5},
                      ExpiresInCase{"TwoMinutes", "120", 120, 60.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Option chains

TEST_F(BrokerNet, ChainIsCompactedThenServedFromCacheWithoutRequestOrTokenCheck)
{
    auto api = make_api();
    const QString symbol = m_sim.market().tickers().at(1);
    const CompactChain chain = api->get_option_chain(symbol);
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain, expected_chain(symbol));
    // The strike price is a variant, and a price that arrives as text has to stay text after
    // compaction.
    EXPECT_TRUE(std::holds_alternative<std::string>(chain[0].expirations[0].strikes[0].strike_price));
    EXPECT_EQ(m_sim.chain_requests(), 1);
    m_clock_offset = 2000.0; // access token long expired, chain still fresh
    // The last argument is the age in seconds up to which a cached chain may be served. At 2000
    // seconds the chain passes the limit of 3600, so neither a chain request nor a token renewal
    // may follow.
    EXPECT_EQ(api->get_option_chain(symbol, 5, 30, 3600), chain);
    EXPECT_EQ(m_sim.chain_requests(), 1);
    EXPECT_EQ(m_sim.oauth_requests(), 1);
    EXPECT_EQ(api->chains().stats()["hits"], 1);
}

TEST_F(BrokerNet, ClientErrorIsOneAttempt)
{
    auto api = make_api();
    test::LogCapture capture;
    // A 404 will not change on a second try, so the client gives an empty chain after a single
    // request and without a wait.
    EXPECT_TRUE(api->get_option_chain(u"NOSUCHTICKER"_s).empty());
    EXPECT_EQ(m_sim.chain_requests(), 1);
    EXPECT_TRUE(m_sleeps.empty());
    EXPECT_TRUE(capture.has(u"DEBU Chain NOSUCHTICKER: HTTP 404 (attempt 1) — "_s));
}

TEST_F(BrokerNet, CancelEndsAStalledChainRequestAndItsRetries)
{
    auto api = make_api();
    const QString symbol = m_sim.market().tickers().at(2);
    // A server that never answers: without a cancel this is five tries of 30 s.
    m_sim.set_rest_latency_ms(600000);
    test::LogCapture capture;
    // The cancel turns true once the simulator has counted the request, so it is certain to strike
    // while the answer is outstanding and not before sending.
    EXPECT_THROW(api->get_option_chain(symbol, 5, 30.0, 0, [this] { return m_sim.chain_requests() > 0; }),
                 HttpCancelled);
    EXPECT_EQ(m_sim.chain_requests(), 1);
    EXPECT_TRUE(m_sleeps.empty());
    EXPECT_TRUE(capture.has(u"DEBU Chain %1: cancelled"_s.arg(symbol)));
    // Answers must come back at once from here on, so that the next cancel falls into the backoff
    // and not into a stalled request.
    m_sim.set_rest_latency_ms(0);

    // A cancel during the backoff after a 503 ends the wait at its next step.
    m_sim.force_status(u"/option-chains"_s, 503, -1);
    // This cancel turns true after the first recorded wait, which places it inside the backoff
    // that follows the 503.
    EXPECT_THROW(api->get_option_chain(symbol, 5, 30.0, 0,
                                       [this] {
                                           std::lock_guard lock(m_sleep_mutex);
                                           return !m_sleeps.empty();
                                       }),
                 HttpCancelled);
    EXPECT_EQ(m_sim.chain_requests(), 2);
    // With a cancel callback the backoff is waited in steps of 0.25 seconds, so exactly one step
    // is recorded before the cancel is seen.
    EXPECT_EQ(m_sleeps, std::vector<double>{0.25});
    m_sim.clear_forced_statuses();

    // Cancelled before it starts: nothing is sent.
    EXPECT_THROW(api->get_option_chain(symbol, 5, 30.0, 0, [] { return true; }), HttpCancelled);
    // Still the two requests from before: one stalled and one answered with 503.
    EXPECT_EQ(m_sim.chain_requests(), 2);
}

TEST_F(BrokerNet, ServerErrorsRetryFiveTimesWithBackoff)
{
    auto api = make_api();
    m_sim.force_status(u"/option-chains"_s, 503, 5);
    EXPECT_TRUE(api->get_option_chain(m_sim.market().tickers().at(2)).empty());
    EXPECT_EQ(m_sim.chain_requests(), 5);
    // Five attempts have four waits between them; there is none after the last, since nothing
    // follows it.
    ASSERT_EQ(m_sleeps.size(), 4u);
    // Without a cancel callback each backoff is one sleep: 2 to the power i seconds plus up to
    // half a second, so 1 to 1.5, then 2 to 2.5, 4 to 4.5 and 8 to 8.5.
    for (size_t i = 0; i < m_sleeps.size(); ++i) {
        EXPECT_GE(m_sleeps[i], std::pow(2.0, double(i)));
        EXPECT_LE(m_sleeps[i], std::pow(2.0, double(i)) + 0.5);
    }
    // A failed fetch must leave no entry, or the empty chain would be served from the cache later.
    EXPECT_EQ(api->chains().stats()["entries"], 0);
    // Server errors do not slow the pacer; only a 429 counts as a throttle.
    EXPECT_EQ(api->rate().throttles(), 0);
}

TEST_F(BrokerNet, TooManyRequestsCutsThePaceAndRetriesAfterThePause)
{
    auto api = make_api();
    m_sim.force_status(u"/option-chains"_s, 429, 1);
    const QString symbol = m_sim.market().tickers().at(3);
    EXPECT_EQ(api->get_option_chain(symbol), expected_chain(symbol));
    EXPECT_EQ(m_sim.chain_requests(), 2);
    EXPECT_EQ(api->rate().throttles(), 1);
    // A single 429 lowers the rate to 8.4, compared with a tolerance because the value is a
    // computed double.
    EXPECT_NEAR(api->rate().rate(), 8.4, 1e-9);
    EXPECT_TRUE(m_sleeps.empty()); // the wait was the pacer's, not a backoff
}

TEST_F(BrokerNet, TransportFailureIsRetriedAfterTheBackoff)
{
    TastytradeOptions o = options();
    // The sleep hook runs between the first and second attempt, which makes it the right moment to
    // repair the server: the first attempt must time out and the second must succeed.
    o.sleep = [this](double s) {
        m_sim.set_rest_latency_ms(0); // the server answers in time from the second attempt
        std::lock_guard lock(m_sleep_mutex);
        m_sleeps.push_back(s);
    };
    TastytradeAPI api(secret(), refresh(), 0, o);
    const QString symbol = m_sim.market().tickers().at(5);
    // Set only after construction, so that the OAuth exchange is not delayed as well.
    m_sim.set_rest_latency_ms(3000);
    test::LogCapture capture;
    // The timeout of 0.5 seconds is far below the latency of 3 seconds, so the first attempt
    // cannot succeed by luck.
    EXPECT_EQ(api.get_option_chain(symbol, 5, 0.5), expected_chain(symbol));
    EXPECT_EQ(m_sim.chain_requests(), 2);
    ASSERT_EQ(m_sleeps.size(), 1u);
    EXPECT_GE(m_sleeps[0], 1.0);
    EXPECT_LE(m_sleeps[0], 1.5);
    EXPECT_TRUE(capture.has(u"DEBU Chain %1 error (attempt 1): request timed out"_s.arg(symbol)))
        << capture.lines().join(u'\n').toStdString();
    // A timeout is no sign of a rate limit, so the pacer must not have been slowed.
    EXPECT_EQ(api.rate().throttles(), 0);
}

TEST_F(BrokerNet, MalformedAnswersWithStatus200AreRetried)
{
    auto api = make_api(86400);
    const QString symbol = m_sim.market().tickers().at(6);
    // Each forced answer is used once: one is cut off in the middle of the JSON, the other is
    // valid JSON without the data member. The third request gets the real chain.
    m_sim.force_status(u"/option-chains"_s, 200, 1, QByteArray(R"({"data":{"items":[)"));
    m_sim.force_status(u"/option-chains"_s, 200, 1, QByteArray(R"({"context":"no data here"})"));
    test::LogCapture capture;
    EXPECT_EQ(api->get_option_chain(symbol), expected_chain(symbol));
    EXPECT_EQ(m_sim.chain_requests(), 3);
    ASSERT_EQ(m_sleeps.size(), 2u);
    // Only the second wait is checked here; by the backoff rule it lasts at least 2 seconds.
    EXPECT_GE(m_sleeps[1], 2.0);
    for (int attempt : {1, 2})
        EXPECT_TRUE(capture.has(u"DEBU Chain %1 error (attempt %2): "_s.arg(symbol).arg(attempt)))
            << capture.lines().join(u'\n').toStdString();
    EXPECT_EQ(api->chains().stats()["entries"], 1); // only the good answer is cached
}

// A header value and the pause in seconds that the pacer must take from it.
struct RetryAfterCase {
    const char* name;
    QByteArray header;
    double pause;
};

class BrokerRetryAfter : public BrokerNet, public ::testing::WithParamInterface<RetryAfterCase> {};

// The header as it arrives in a real 429: decimal seconds are honoured up to
// the cap; the date form and anything unreadable give the default pause.
TEST_P(BrokerRetryAfter, PausesThePacerForTheHeadersWait)
{
    auto api = make_api();
    m_sim.force_retry_after(u"/option-chains"_s, GetParam().header);
    // The pause starts at some moment between the two clock readings, so its end must lie between
    // before + pause and after + pause. That gives a firm check without a tolerance.
    const double before = monotonic_now();
    // One attempt makes the throttled answer final, so the test does not have to sit through the
    // pause to retry.
    EXPECT_TRUE(api->get_option_chain(m_sim.market().tickers().at(7), 1).empty());
    const double after = monotonic_now();
    EXPECT_EQ(m_sim.chain_throttled(), 1);
    EXPECT_EQ(api->rate().throttles(), 1);
    EXPECT_GE(api->rate().paused_until(), before + GetParam().pause);
    EXPECT_LE(api->rate().paused_until(), after + GetParam().pause);
}

// Zero gives the default pause of 1 second as well, just like text that cannot be read, while
// values such as 1e300 are limited to RATE_PAUSE_MAX_SECS.
INSTANTIATE_TEST_SUITE_P(Headers, BrokerRetryAfter,
                         ::testing::Values(RetryAfterCase{"Seconds", "5", 5.0}, RetryAfterCase{"Decimal", "2.5", 2.5},
                                           RetryAfterCase{"HttpDate", "Wed, 21 Oct 2026 07:28:00 GMT", 1.0},
                                           RetryAfterCase{"Zero", "0", 1.0}, RetryAfterCase{"Words", "soon", 1.0},
                                           RetryAfterCase{"NaN", "NaN", 1.0},
                                           RetryAfterCase{"ThirtyOneYears", "1e9", RATE_PAUSE_MAX_SECS},
                                           RetryAfterCase{"Huge", "1e300", RATE_PAUSE_MAX_SECS}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Chain cache file through the client

TEST_F(BrokerNet, NeverSeededCacheMergesOverTheFile)
{
    ChainCacheEntries file;
    const double now = wall_clock_now();
    for (int i = 0; i < 9; ++i)
        file[u"F%1"_s.arg(i)] = ChainCacheEntry{blob_of("file"), now};
    file[u"COMMON"_s] = ChainCacheEntry{blob_of("file"), now + 100}; // newer on disk, still loses
    save_chain_cache(file);
    auto api = make_api(0); // TTL 0: not seeded
    ASSERT_FALSE(api->chains().loaded_from_disk());
    // Three chains in memory, one of them under a symbol that is also on disk, so that the merge
    // has a conflict to settle.
    for (const char* s : {"M1", "M2", "COMMON"})
        api->chains().put(QString::fromLatin1(s),
                          {ChainRoot{{ChainExpiration{"2030-01-18", {StrikeEntry{1.0, "mem"}}}}}});
    test::LogCapture capture;
    api->save_chains();
    const ChainCacheEntries saved = load_chain_cache();
    // Ten entries on disk and three in memory share COMMON, which leaves 10 + 3 - 1 = 12.
    EXPECT_EQ(saved.size(), 12u);
    // The stored blob differs from the file's, so the copy in memory won even though the one on
    // disk carries a later time.
    EXPECT_NE(saved.at(u"COMMON"_s).blob, file.at(u"COMMON"_s).blob);
    EXPECT_TRUE(capture.has(u"Chain cache: merging 3 in-memory chain(s) over 10 on disk (cache was never seeded)"_s));
}

TEST_F(BrokerNet, SecondSaveWithoutChangeWritesNothingAndClearWritesAnEmptyFile)
{
    auto api = make_api(86400);
    // With a nonzero ttl the cache counts as loaded even when there was no file to read, so a
    // later save has nothing to merge.
    EXPECT_TRUE(api->chains().loaded_from_disk());
    api->get_option_chain(m_sim.market().tickers().at(4));
    api->save_chains();
    ASSERT_TRUE(QFile::exists(chain_cache_path()));
    // Removing the file makes a second write visible: if the unchanged cache were saved again, the
    // file would reappear.
    QFile::remove(chain_cache_path());
    api->save_chains();
    EXPECT_FALSE(QFile::exists(chain_cache_path()));
    // Clearing counts as a change, so the save must write. The result is a header with an empty
    // list, which replaces whatever chains were on disk.
    api->chains().clear();
    api->save_chains();
    QFile file(chain_cache_path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("KSVCHAIN1\n2\n[]"));
}

TEST_F(BrokerNet, ConstructorSeedsFromDiskWithTheGivenTtl)
{
    // With a ttl of 500 seconds the entry aged 10 is kept and the one aged 1000 is dropped while
    // loading.
    const double now = wall_clock_now();
    save_chain_cache(
        {{u"NEW"_s, ChainCacheEntry{blob_of("n"), now - 10}}, {u"OLD"_s, ChainCacheEntry{blob_of("o"), now - 1000}}});
    test::LogCapture capture;
    auto api = make_api(500);
    EXPECT_EQ(api->chains().stats()["entries"], 1);
    EXPECT_TRUE(capture.has(u"INFO Chain cache: loaded 1 chains from disk (0.0 MB), 1 expired"_s));
    // The seeded entry is 10 seconds old and the call allows 500, so the chain comes from the
    // cache and the simulator sees no request.
    EXPECT_FALSE(api->get_option_chain(u"NEW"_s, 5, 30, 500).empty());
    EXPECT_EQ(m_sim.chain_requests(), 0);
}

// ---------------------------------------------------------------------------
// Quote token

TEST_F(BrokerNet, QuoteTokenCrowdMakesOneRequestAndForceAlwaysAsks)
{
    auto api = make_api();
    test::LogCapture capture;
    // Eight threads ask at about the same time. Whether a thread waits for the fetch under way or
    // finds the record already cached, one request has to serve them all.
    std::vector<std::thread> crowd;
    std::atomic<int> got{0};
    for (int i = 0; i < 8; ++i)
        crowd.emplace_back([&] {
            if (auto record = api->get_quote_token())
                got += record->contains("token") ? 1 : 0;
        });
    for (auto& t : crowd)
        t.join();
    EXPECT_EQ(got, 8);
    EXPECT_EQ(m_sim.quote_token_requests(), 1);
    // The argument forces a new request even though a good record is cached.
    const auto record = api->get_quote_token(true);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(m_sim.quote_token_requests(), 2);
    // The token itself must not appear in the log; the line checked above lists only the keys of
    // the answer.
    const QString token = QString::fromStdString((*record)["token"].get<std::string>());
    EXPECT_TRUE(capture.has(u"INFO Quote token 200"_s));
    EXPECT_TRUE(capture.has(u"INFO Token data keys: "_s));
    for (const QString& line : capture.lines())
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
}

TEST_F(BrokerNet, QuoteTokenFailureClearsTheCache)
{
    auto api = make_api();
    ASSERT_TRUE(api->get_quote_token().has_value());
    // The forced failure applies once, so the plain call further down reaches the real answer
    // again.
    m_sim.force_status(u"/api-quote-tokens"_s, 500, 1);
    test::LogCapture capture;
    EXPECT_FALSE(api->get_quote_token(true).has_value());
    EXPECT_TRUE(capture.has(u"ERRO Quote token request failed: 500 "_s));
    EXPECT_TRUE(api->get_quote_token().has_value()); // nothing cached: asks again
    // One good fetch, one failed and one more after it. Had the old record been kept, the last
    // call would not have asked and the count would be 2.
    EXPECT_EQ(m_sim.quote_token_requests(), 3);
}

TEST_F(BrokerNet, QuoteTokenTransportFailureClearsTheCache)
{
    auto api = make_api();
    ASSERT_TRUE(api->get_quote_token().has_value());
    m_sim.stop(); // nothing listens any more: the connection is refused
    test::LogCapture capture;
    // A forced call is needed here, because a plain one would return the cached record without
    // noticing that the server is gone.
    EXPECT_FALSE(api->get_quote_token(true).has_value());
    EXPECT_TRUE(capture.has(u"ERRO get_quote_token exception: connection failed"_s))
        << capture.lines().join(u'\n').toStdString();
    EXPECT_FALSE(api->get_quote_token().has_value()); // the good record went with the failure
}

// ---------------------------------------------------------------------------
// Reference data

TEST_F(BrokerNet, MetricsInChunksWithProgressAndUnknownSymbolsAbsent)
{
    MarketDataSession market_data(secret(), refresh(), market_data_options());
    // 249 known symbols and one unknown make 250. In chunks of 100 that is 100 + 100 + 50, hence
    // three requests and three progress calls.
    QStringList symbols = m_sim.market().tickers().mid(0, 249);
    ASSERT_EQ(symbols.size(), 249);
    symbols << u"NOSUCHTICKER"_s;
    // Progress is reported from the session's own thread, so the vector it fills is locked.
    std::mutex mutex;
    std::vector<int> progress;
    const auto info = market_data.fetch_ticker_info(symbols, [&](int done, int total) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(total, 250);
        progress.push_back(done);
    });
    EXPECT_EQ(m_sim.counters().metrics_requests, 3);
    ASSERT_EQ(progress.size(), 3u);
    // Progress counts symbols, not chunks, and the unknown symbol counts as done as well.
    EXPECT_EQ(progress.back(), 250);
    EXPECT_EQ(info.size(), 249u);
    // A symbol the broker does not know is left out of the result instead of appearing with empty
    // values.
    EXPECT_EQ(info.count(u"NOSUCHTICKER"_s), 0u);
    const sim::SimTicker* ticker = m_sim.market().ticker(symbols[0]);
    EXPECT_EQ(info.at(symbols[0]).market_cap, ticker->market_cap);
}

// A failed chunk is tried again after the backoff; one that fails every
// attempt is named in the log and its symbols come back as failed, not unknown.
TEST_F(BrokerNet, MetricsChunkFailuresAreRetriedThenReported)
{
    const QStringList symbols = m_sim.market().tickers().mid(0, 250);
    // A chunk's URL starts with its first symbol, so this prefix matches only the second chunk.
    // The trailing comma prevents a match on a longer ticker that begins with the same letters.
    const QString second = u"/market-metrics?symbols="_s + symbols[100] + u',';
    const QString gave_up =
        u"WARN market-metrics chunk 2/3 (%1 … %2, 100 symbols) failed after "_s.arg(symbols[100], symbols[199]);
    // One forced failure, with the requests, waits, failed symbols and warning expected from it;
    // an empty warning means the fetch recovers.
    struct Case {
        const char* name;
        QString prefix;
        int status;
        // How many requests get the forced status; -1 keeps it in force until the statuses are
        // cleared.
        int count;
        int requests;
        std::vector<int> backoffs; // the attempt each wait was asked for
        QStringList failed;
        QString warning;
    };
    // Three chunks need three requests, and each retry adds one: a single 503 makes 4 and two 429s
    // make 5. A lasting 503 uses all five attempts of its chunk, so 2 + 5 = 7 with four waits
    // between them. A 404 is final at once and stays at 3.
    const std::vector<Case> cases{
        {"one 503, then an answer", u"/market-metrics"_s, 503, 1, 4, {0}, {}, {}},
        {"two 429s", second, 429, 2, 5, {0, 1}, {}, {}},
        {"503 on every attempt",
         second,
         503,
         -1,
         7,
         {0, 1, 2, 3},
         symbols.mid(100, 100),
         gave_up + u"5 attempt(s): HTTP 503"_s},
        {"a 404 is not asked again",
         second,
         404,
         -1,
         3,
         {},
         symbols.mid(100, 100),
         gave_up + u"1 attempt(s): HTTP 404"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarketDataSession market_data(secret(), refresh(), market_data_options());
        // The simulator and the wait recorder outlive a row, so statuses, counters and recorded
        // waits are reset before the next one.
        m_sim.clear_forced_statuses();
        m_sim.reset_counters();
        m_metrics_backoffs.clear();
        m_sim.force_status(c.prefix, c.status, c.count);
        test::LogCapture capture;
        QStringList failed;
        const auto info = market_data.fetch_ticker_info(symbols, {}, {}, &failed);
        EXPECT_EQ(m_sim.counters().metrics_requests, c.requests);
        EXPECT_EQ(m_metrics_backoffs, c.backoffs);
        EXPECT_EQ(failed, c.failed);
        // A failed chunk costs only its own symbols: with 100 failed, the other 150 still come
        // back.
        EXPECT_EQ(info.size(), size_t(250 - c.failed.size()));
        for (const QString& symbol : c.failed)
            EXPECT_EQ(info.count(symbol), 0u) << symbol.toStdString();
        if (c.warning.isEmpty()) {
            EXPECT_FALSE(capture.has(u"chunks failed"_s));
        } else {
            EXPECT_TRUE(capture.has(c.warning)) << capture.lines().join(u'\n').toStdString();
            EXPECT_TRUE(capture.has(u"WARN market-metrics: 1/3 chunks failed"_s));
        }
    }

    // A partial failure is reported through the list and the log, but when no chunk succeeds the
    // call throws, so a caller cannot take an outage for a set of unknown symbols.
    MarketDataSession market_data(secret(), refresh(), market_data_options());
    m_sim.clear_forced_statuses();
    m_sim.force_status(u"/market-metrics"_s, 503, -1);
    try {
        market_data.fetch_ticker_info(symbols);
        FAIL() << "every chunk failing must raise";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(u"Tastytrade market metrics unavailable: HTTP 503"_s))
            << e.what();
    }
    m_sim.clear_forced_statuses();
    // With no symbols there is no chunk that could fail, so the result is empty and nothing is
    // thrown.
    EXPECT_TRUE(market_data.fetch_ticker_info({}).empty());
}

TEST_F(BrokerNet, CancelLetsInFlightChunksFinishAndSkipsTheRest)
{
    MarketDataSession market_data(secret(), refresh(), market_data_options());
    QStringList symbols;
    // 2000 symbols make 20 chunks, more than may run at once, so some are still waiting when the
    // cancel arrives. The names are made up, so the result stays empty.
    for (int i = 0; i < 2000; ++i)
        symbols << u"X%1"_s.arg(i);
    // The latency keeps the first batch of chunks in flight together, so all of them have been
    // sent before the first one reports progress.
    m_sim.set_rest_latency_ms(300);
    std::atomic<bool> cancel{false};
    std::atomic<int> calls{0};
    // The first progress call sets the cancel. Chunks already sent still finish and report, which
    // is why the counts equal METRICS_CONCURRENCY and not 1.
    const auto info = market_data.fetch_ticker_info(
        symbols, [&](int, int) { ++calls, cancel = true; }, [&] { return cancel.load(); });
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(calls, METRICS_CONCURRENCY);
    EXPECT_EQ(m_sim.counters().metrics_requests, METRICS_CONCURRENCY);
}

TEST_F(BrokerNet, MarketCalendarAndItsWait)
{
    MarketDataOptions o = market_data_options();
    o.calendar_wait = 1.0; // the product waits 30 s
    MarketDataSession market_data(secret(), refresh(), o);
    const auto calendar = market_data.fetch_market_calendar();
    ASSERT_TRUE(calendar.has_value());
    // The expected calendar goes through the same parser from the same data, so this checks the
    // fetch and not the parsing.
    const auto expected = parse_market_holidays(
        QByteArray::fromStdString(nlohmann::ordered_json{{"data", m_sim.market().holidays()}}.dump()));
    EXPECT_EQ(*calendar, expected);
    EXPECT_FALSE(calendar->holidays.empty());

    // The latency of 2.5 seconds exceeds the wait of 1 second set above, so the second fetch must
    // give up before its answer arrives.
    m_sim.set_rest_latency_ms(2500);
    test::LogCapture capture;
    EXPECT_FALSE(market_data.fetch_market_calendar().has_value());
    EXPECT_TRUE(capture.has(u"WARN Market calendar fetch failed: timed out"_s));
    market_data.close(); // gives up the abandoned request, whose job then ends with the loop
    EXPECT_EQ(m_sim.counters().holidays_requests, 2);
    EXPECT_TRUE(capture.has(u"DEBU tastytrade SDK event loop stopped"_s));
}

TEST_F(BrokerNet, ChunkCallbacksRunOnTheLoopThreadOneAtATimeWithEightInFlight)
{
    MarketDataSession market_data(secret(), refresh(), market_data_options());
    // call() runs its function on the session's loop thread, which is how the test learns the
    // thread to compare the callbacks with.
    QThread* const loop = market_data.call([](ReferenceDataClient&) { return QThread::currentThread(); });
    ASSERT_NE(loop, QThread::currentThread());
    QStringList symbols;
    for (int i = 0; i < 2000; ++i)
        symbols << u"X%1"_s.arg(i);
    m_sim.set_rest_latency_ms(400);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> elsewhere{0};
    std::atomic<int> cancel_tests{0};
    std::atomic<int> progress_calls{0};
    // Shared by both callbacks. fetch_add returns the earlier count, so anything but 0 means that
    // another callback was still inside.
    auto enter = [&] {
        if (QThread::currentThread() != loop)
            ++elsewhere;
        if (inside.fetch_add(1) != 0)
            ++overlaps;
        QThread::msleep(2); // room for a concurrent call to show itself
        inside.fetch_sub(1);
    };
    market_data.fetch_ticker_info(
        symbols,
        [&](int, int) {
            enter();
            ++progress_calls;
        },
        [&] {
            enter();
            ++cancel_tests;
            return false;
        });
    // 2000 symbols make 20 chunks, each with one cancel test and one progress call.
    EXPECT_EQ(progress_calls, 20);
    EXPECT_EQ(cancel_tests, 20);
    EXPECT_EQ(elsewhere, 0);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(m_sim.counters().metrics_requests, 20);
    // The largest number of requests the simulator held back at once must not exceed the allowed
    // concurrency.
    EXPECT_LE(m_sim.counters().rest_max_delayed, METRICS_CONCURRENCY);
    EXPECT_GE(m_sim.counters().rest_max_delayed, 2); // the chunks were in flight together
}

TEST_F(BrokerNet, CalendarIsServedWhileTickerChunksAreInFlight)
{
    MarketDataSession market_data(secret(), refresh(), market_data_options());
    QStringList symbols;
    for (int i = 0; i < 4000; ++i)
        symbols << u"X%1"_s.arg(i);
    m_sim.set_rest_latency_ms(1000); // forty chunks take five rounds of this
    std::atomic<bool> cancel{false};
    std::atomic<bool> tickers_done{false};
    std::atomic<int> chunks_done{0};
    // The fetch blocks its caller, so it runs on a thread of its own while this one asks for the
    // calendar.
    std::thread scan([&] {
        market_data.fetch_ticker_info(
            symbols, [&](int, int) { ++chunks_done; }, [&] { return cancel.load(); });
        tickers_done = true;
    });
    // Waits until a metrics request has reached the simulator, so that the calendar call really
    // competes with chunks under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_sim.counters().metrics_requests > 0; }, 20000));
    const std::optional<MarketCalendar> calendar = market_data.fetch_market_calendar();
    // Both values are taken before the cancel, because afterwards the fetch ends early and would
    // appear finished.
    const bool done_before_calendar = tickers_done;
    const int chunks_before_calendar = chunks_done;
    cancel = true;
    scan.join();
    // Checked only after the join, since an assertion that returned earlier would destroy a thread
    // that is still joinable and end the process.
    ASSERT_TRUE(calendar.has_value());
    EXPECT_FALSE(calendar->holidays.empty());
    EXPECT_FALSE(done_before_calendar);
    EXPECT_LT(chunks_before_calendar, 40);
}

// The caller's callbacks may point into its stack: once fetch_ticker_info
// has given up waiting, the job running on must never call them again.
TEST_F(BrokerNet, TickerFetchThatTimesOutNeverCallsBackAgain)
{
    MarketDataOptions o = market_data_options();
    o.call_timeout = 0.5;
    MarketDataSession market_data(secret(), refresh(), o);
    m_sim.set_rest_latency_ms(1500); // the OAuth exchange alone outlasts the wait
    QStringList symbols;
    for (int i = 0; i < 2000; ++i)
        symbols << u"X%1"_s.arg(i);
    // The counters are shared and captured by value, so a late callback would be counted in live
    // memory instead of writing to a variable that is gone.
    auto progress_calls = std::make_shared<std::atomic<int>>(0);
    auto cancel_tests = std::make_shared<std::atomic<int>>(0);
    EXPECT_THROW(market_data.fetch_ticker_info(
                     symbols, [progress_calls](int, int) { ++*progress_calls; },
                     [cancel_tests] {
                         ++*cancel_tests;
                         return false;
                     }),
                 ReferenceDataTimeout);
    // Cancel may have been tested before the timeout, so the count is compared with this snapshot
    // and not with zero.
    const int cancel_tests_at_timeout = *cancel_tests;
    market_data.close(); // ends the request in flight: its completion is the last chance to call back
    // No chunk can have finished, because the OAuth exchange before the first one already takes
    // longer than the wait.
    EXPECT_EQ(*progress_calls, 0);
    EXPECT_EQ(*cancel_tests, cancel_tests_at_timeout);
    EXPECT_LE(m_sim.counters().metrics_requests, 1);
}

// A job that outlasts close() keeps the loop's thread running; once it ends,
// the thread object is deleted, even though the worker that built the
// session has long gone.
TEST_F(BrokerNet, LoopThreadThatOutlivesCloseIsDeletedWhenItFinishes)
{
    MarketDataOptions o = market_data_options();
    // Short enough that close() gives up while the job below is still being held.
    o.close_wait_ms = 100;
    std::unique_ptr<MarketDataSession> market_data;
    std::thread([&] { market_data = std::make_unique<MarketDataSession>(secret(), refresh(), o); }).join();
    QSemaphore started;
    QSemaphore release;
    // A QPointer becomes null when its object is destroyed, so it shows the deletion of the thread
    // object without owning it.
    QPointer<QThread> loop;
    std::thread caller([&] {
        market_data->call([&](ReferenceDataClient&) {
            loop = QThread::currentThread();
            // Released only after loop is set, so the test thread reads the pointer once it is
            // valid.
            started.release();
            release.acquire();
            return 0;
        });
    });
    started.acquire();
    test::LogCapture capture;
    market_data->close();
    EXPECT_TRUE(capture.has(u"tastytrade SDK event loop still busy after close; leaving it to finish"_s));
    EXPECT_FALSE(loop.isNull());
    // The job has to be let go before the join, because the caller cannot return while its job is
    // waiting on this semaphore.
    release.release();
    caller.join();
    // qWaitFor processes this thread's events while it waits, so a deletion posted to it can take
    // place.
    EXPECT_TRUE(QTest::qWaitFor([&] { return loop.isNull(); }, 20000));
    EXPECT_TRUE(capture.has(u"DEBU tastytrade SDK event loop stopped"_s));
}

// ---------------------------------------------------------------------------
// Hostile answers: each is an unusable answer with its usual log line, never a crash.

namespace {

// Brackets are opened and closed in equal number, so the text is well-formed JSON and only its
// depth can be the reason for refusing it.
QByteArray deeply_nested(const QByteArray& prefix, const QByteArray& suffix)
{
    constexpr int deep = 200000;
    return prefix + QByteArray(deep, '[') + QByteArray(deep, ']') + suffix;
}

} // namespace

TEST_F(BrokerNet, DeeplyNestedOAuthAnswerFailsTheRefresh)
{
    // The access token in this answer is readable; the whole answer must be refused all the same
    // because of the nesting in another member.
    test::FixedOAuthServer nested(200, deeply_nested(R"({"access_token":"t","x":)", "}"));
    TastytradeOptions o = options();
    o.base_url = nested.base_url();
    try {
        TastytradeAPI api(secret(), refresh(), 0, o);
        FAIL() << "construction should fail";
    } catch (const OAuthError& e) {
        EXPECT_EQ(std::string(e.what()), "OAuth refresh failed: the answer is not a JSON object");
    }
}

TEST_F(BrokerNet, UnusableQuoteTokenAnswersAreAFailedFetch)
{
    struct Case {
        const char* name;
        QByteArray body;
        const char* error;
    };
    // In the second body the byte BA is a UTF-8 continuation byte with no lead byte before it. It
    // sits in the URL and not in the token, so one bad member spoils the whole answer.
    const Case cases[] = {
        {"deeply nested", deeply_nested(R"({"data":{"token":"t","x":)", "}}"), "nesting deeper than 64 levels"},
        {"not UTF-8", "{\"data\":{\"token\":\"t\",\"dxlink-url\":[\"wss://x\xBA\"]}}", "Invalid encoding in string"},
    };
    auto api = make_api();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Served once, so the plain call at the end of the row gets the simulator's normal answer.
        m_sim.force_status(u"/api-quote-tokens"_s, 200, 1, c.body);
        test::LogCapture capture;
        EXPECT_FALSE(api->get_quote_token(true).has_value());
        EXPECT_TRUE(capture.any_starts_with(u"ERRO get_quote_token exception: the answer is not valid JSON: "_s
                                            + QString::fromUtf8(c.error)))
            << capture.lines().join(u'\n').toStdString();
        EXPECT_TRUE(api->get_quote_token().has_value()); // nothing cached: the next call asks again
    }
}

TEST_F(BrokerNet, DeeplyNestedChainAnswerIsAMalformedAttempt)
{
    auto api = make_api();
    const QString symbol = m_sim.market().tickers().at(4);
    // One deep answer and then the real chain, so two requests with one backoff between them show
    // that the refusal is treated like any other malformed attempt.
    m_sim.force_status(u"/option-chains"_s, 200, 1, deeply_nested(R"({"data":{"items":)", "}}"));
    test::LogCapture capture;
    EXPECT_EQ(api->get_option_chain(symbol), expected_chain(symbol));
    EXPECT_EQ(m_sim.chain_requests(), 2);
    EXPECT_EQ(m_sleeps.size(), 1u);
    EXPECT_TRUE(capture.has(u"DEBU Chain "_s + symbol + u" error (attempt 1): chain refused at offset "_s))
        << capture.lines().join(u'\n').toStdString();
}

// The broker's way of saying "no chain": an empty list, fetched once and counted as a success.
TEST_F(BrokerNet, NullItemsAreAnEmptyChainAtTheFirstAttempt)
{
    auto api = make_api();
    m_sim.force_status(u"/option-chains"_s, 200, 1, R"({"data":{"items":null}})");
    EXPECT_TRUE(api->get_option_chain(m_sim.market().tickers().at(5)).empty());
    EXPECT_EQ(m_sim.chain_requests(), 1);
    EXPECT_TRUE(m_sleeps.empty());
    // The empty chain is a valid result but is not stored, so a later call asks the broker again.
    EXPECT_EQ(api->chains().stats()["entries"], 0);
}

TEST_F(BrokerNet, AnswerBodyPastTheCapIsATransportFailure)
{
    auto api = make_api();
    const QString symbol = m_sim.market().tickers().at(6);
    // One byte over the limit is the smallest body that must be refused. The rejection counts as a
    // network error and is therefore retried.
    m_sim.force_status(u"/option-chains"_s, 200, 1, QByteArray(HTTP_MAX_BODY + 1, ' '));
    test::LogCapture capture;
    EXPECT_EQ(api->get_option_chain(symbol), expected_chain(symbol));
    EXPECT_EQ(m_sim.chain_requests(), 2);
    EXPECT_TRUE(capture.has(u"error (attempt 1): network error: answer larger than 64 MB"_s))
        << capture.lines().join(u'\n').toStdString();
}

// ---------------------------------------------------------------------------
// Accounts and positions

namespace {

QStringList numbers_of(const std::vector<BrokerAccount>& accounts)
{
    QStringList out;
    for (const BrokerAccount& a : accounts)
        out << a.number;
    return out;
}

// Runs the call and returns the message of what it throws. A call that does not throw gives an
// empty text, so an unexpected success fails the comparison instead of passing unnoticed.
QString error_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

TEST_F(BrokerNet, AccountsAndTheirOptionLegsGroupIntoTheSeededBook)
{
    auto api = make_api();
    const std::vector<BrokerAccount> accounts = api->get_accounts();
    // Stops the test if the list differs, since the lines below index into both accounts.
    ASSERT_EQ(numbers_of(accounts), (QStringList{u"5WT00001"_s, u"5WT00002"_s}));
    EXPECT_EQ(accounts[1].nickname, u"Roth IRA"_s);
    EXPECT_EQ(accounts[0].authority, u"owner"_s);

    std::vector<AccountLeg> legs;
    for (const BrokerAccount& a : accounts) {
        const std::vector<AccountLeg> more = api->get_account_positions(a.number);
        legs.insert(legs.end(), more.begin(), more.end());
    }
    // One request for the account list and one for the positions of each of the two accounts.
    EXPECT_EQ(m_sim.counters().account_requests, 3);
    // The 100 shares are no option leg.
    ASSERT_EQ(legs.size(), 9u);
    const AccountImport grouped = group_calendars(legs);
    // The two SPY call calendars and the AAPL put calendar.
    ASSERT_EQ(grouped.calendars.size(), 3u);
    std::vector<ImportCalendar> spy;
    for (const ImportCalendar& c : grouped.calendars) {
        if (c.ticker == u"SPY"_s)
            spy.push_back(c);
        else
            EXPECT_EQ(std::make_pair(c.ticker, c.structure), std::make_pair(u"AAPL"_s, Structure::Put));
    }
    ASSERT_EQ(spy.size(), 2u);
    // The seeded book lists front and back legs in turn, so calendar i has its legs at 2 * i and 2
    // * i + 1.
    const nlohmann::ordered_json book = m_sim.market().account_positions(u"5WT00001"_s)["items"];
    for (size_t i = 0; i < 2; ++i) {
        const ImportCalendar& c = spy[i];
        EXPECT_EQ(c.account_number, u"5WT00001"_s);
        EXPECT_EQ(c.ticker, u"SPY"_s);
        EXPECT_EQ(c.contracts, i == 0 ? 2 : 1);
        const auto& front = book[2 * i];
        const auto& back = book[2 * i + 1];
        EXPECT_EQ(c.front_symbol.toStdString(), front["symbol"].get<std::string>());
        EXPECT_EQ(c.back_symbol.toStdString(), back["symbol"].get<std::string>());
        // The broker sends prices as text, so the expected value is converted before the
        // comparison.
        EXPECT_EQ(c.front_credit, std::stod(front["average-open-price"].get<std::string>()));
        EXPECT_EQ(c.back_paid, std::stod(back["average-open-price"].get<std::string>()));
        EXPECT_LT(c.front_expiry, c.back_expiry);
        // The legs are in the chain the positions resolve against.
        const QString exp = c.front_expiry;
        EXPECT_TRUE(m_sim.market().nested_chain(u"SPY"_s).dump().find(exp.toStdString()) != std::string::npos);
    }
    EXPECT_LT(spy[0].strike, spy[1].strike);
    QStringList reasons;
    // The first six characters of an option symbol hold the ticker padded with blanks, so trimming
    // them leaves just the name.
    for (const RefusedLeg& r : grouped.refused)
        reasons << r.account_number + u' ' + r.symbol.left(6).trimmed() + u": "_s + r.reason;
    // Both MSFT legs are refused, each with the same reason: three short against two long is not
    // split into a matching pair and a rest.
    EXPECT_EQ(reasons,
              (QStringList{u"5WT00002 MSFT: unequal quantities (short 3, long 2)"_s,
                           u"5WT00002 MSFT: unequal quantities (short 3, long 2)"_s, u"5WT00002 QQQ: lone leg"_s}));
}

TEST_F(BrokerNet, AccountRequestsNameThemselvesInTheirErrorsAndRetryOnlyServerErrors)
{
    auto api = make_api();
    // Client errors are not retried, so the message comes after one request and no wait is
    // recorded. It names the request and carries the broker's code and text.
    m_sim.force_status(u"/customers/me/accounts"_s, 403);
    EXPECT_EQ(error_of([&] { api->get_accounts(); }), u"Accounts: HTTP 403 — simulated: Simulated failure"_s);
    EXPECT_TRUE(m_sleeps.empty());

    // Two 503 answers cost two waits, and the third attempt delivers the accounts.
    m_sim.force_status(u"/customers/me/accounts"_s, 503, 2);
    EXPECT_EQ(api->get_accounts().size(), 2u);
    EXPECT_EQ(m_sleeps.size(), 2u);

    // The account number is one path segment, however it is spelt.
    EXPECT_EQ(error_of([&] { api->get_account_positions(u"5WT/../1"_s); }),
              u"Positions of 5WT/../1: HTTP 404 — record_not_found: Could not find account 5WT/../1"_s);

    // An object where a list belongs is an error, not an empty account, so a caller cannot mistake
    // it for having no positions.
    m_sim.force_status(u"/accounts/5WT00001/positions"_s, 200, 1, R"({"data":{"items":{}}})");
    EXPECT_EQ(error_of([&] { api->get_account_positions(u"5WT00001"_s); }),
              u"Positions of 5WT00001: the answer has no items list"_s);
    m_sim.force_status(u"/accounts/5WT00001/positions"_s, 200, 1, QByteArray(100000, '[') + QByteArray(100000, ']'));
    EXPECT_TRUE(error_of([&] {
                    api->get_account_positions(u"5WT00001"_s);
                }).startsWith(u"Positions of 5WT00001: the answer is not valid JSON: "_s));
}
