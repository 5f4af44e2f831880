// One-shot batched fetch against the simulator, and the diagnostics wording.
#include "stream/dxlink_fetch.h"

#include "base/applog.h"
#include "log_capture.h"
#include "sim_fixture.h"

#include <QThreadPool>

#include <chrono>
#include <thread>

using namespace kestrive;
using namespace kestrive::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot distort the limits
// checked against it.
double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Each diagnosis gives one phrase, the first that fits in the order error, not connected, not
// authorised, no channel, no prices. The err case has all its flags set and still reports the
// error. Phrases are joined with "; " in input order, and an empty list reads as a time-out.
TEST(DescribeDiags, FirstApplicablePhrase)
{
    FetchDiagnostics ok;
    ok.connected = ok.authorized = ok.channel_opened = true;
    FetchDiagnostics no_channel = ok;
    no_channel.channel_opened = false;
    FetchDiagnostics unauth;
    unauth.connected = true;
    FetchDiagnostics err = ok;
    err.error = u"Server ERROR: boom"_s;
    EXPECT_EQ(describe_diags({}), u"timeout with no data"_s);
    EXPECT_EQ(describe_diags({no_channel}), u"channel did not open"_s);
    EXPECT_EQ(describe_diags({err, FetchDiagnostics{}, unauth, ok}),
              u"WS error: Server ERROR: boom; WS did not connect; WS connected but auth failed; WS ok but no prices"_s);
}

// Any price will do for an equity, but an option needs a bid, so an ask or a last alone leaves it
// waiting. The option test goes by the leading '.' or '/', which is why the dot inside BRK.B does
// not count.
TEST(Sufficiency, EquitiesByPriceOptionsByBid)
{
    Quote last_only;
    last_only.last = 10.0;
    last_only.provided.last = true;
    Quote ask_only;
    ask_only.ask = 1.0;
    ask_only.provided.ask = true;
    EXPECT_TRUE(sufficiently_priced(u"AAPL"_s, last_only));
    EXPECT_FALSE(sufficiently_priced(u".AAPL240119C150"_s, ask_only));
    EXPECT_FALSE(sufficiently_priced(u"/ESZ24"_s, last_only));
    EXPECT_TRUE(is_option_symbol(u"/ESZ24"_s));
    EXPECT_FALSE(is_option_symbol(u"BRK.B"_s));
}

// Bad input is reported in the diagnostics instead of being thrown. The message lists the record's
// keys but not their values, so the token stays out of it. No symbols at all means no batches and
// so no diagnostics.
TEST(FetchInputs, MissingInputsNeedNoSocket)
{
    auto [q1, d1] = fetch_quotes_dxlink(QuoteTokenRecord::object(), {u"AAPL"_s});
    EXPECT_EQ(d1.error, u"No token_data or symbols provided"_s);
    auto [q2, d2] = fetch_quotes_dxlink(QuoteTokenRecord::parse(R"({"token":"t"})"), {u"AAPL"_s});
    EXPECT_EQ(d2.error, u"Missing URL or token. Keys in token_data: [token]"_s);
    EXPECT_TRUE(q1.isEmpty() && q2.isEmpty());
    EXPECT_TRUE(fetch_quotes_batched(QuoteTokenRecord::object(), {}).second.empty());
}

class FetchTest : public SimClientTest {
protected:
    // Each socket's loop winds down on the global pool after the fetch returns;
    // let it finish while the application object still exists.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(30000); }
};

TEST_F(FetchTest, ThreeBatchesRunTogether)
{
    start_sim();
    // Each batch holds one option that never gets a bid, so each runs to its time-out:
    // together they take about one time-out, one after another three.
    QStringList symbols = equities(150) + liquid_options(297);
    // These keep the batches from finishing early; the check below stops the test if the simulator
    // has fewer than three.
    const QStringList dead = liquid_options(3, /*liquid=*/false);
    ASSERT_EQ(dead.size(), 3);
    // Placed at 0, 200 and 400 so that each batch of 200 starts with one of them. Inserting in
    // rising order leaves the earlier ones where they are, and 447 + 3 symbols give batches of
    // 200, 200 and 50.
    symbols.insert(0, dead[0]);
    symbols.insert(200, dead[1]);
    symbols.insert(400, dead[2]);
    ASSERT_EQ(symbols.size(), 450);
    const auto record = m_api->get_quote_token();
    ASSERT_TRUE(record);

    test::LogCapture logs;
    const auto t0 = Clock::now();
    auto [quotes, diags] = fetch_quotes_batched(*record, symbols, 200, 3.0);
    const double elapsed = since(t0);
    EXPECT_TRUE(logs.has(u"DXLink: 450 symbols in 3 batches, 3 sockets in parallel"_s));
    ASSERT_EQ(diags.size(), 3u);
    for (const auto& d : diags) {
        EXPECT_TRUE(d.connected && d.authorized && d.channel_opened);
        EXPECT_FALSE(d.error.has_value()) << d.error.value_or(QString()).toStdString();
        EXPECT_FALSE(d.raw_msgs.isEmpty());
        EXPECT_LE(d.raw_msgs.size(), RAW_MSGS_KEPT);
    }
    int priced = 0;
    // A symbol missing from the map yields a default Quote, which is not priced. Only the three
    // dead options may fall short, leaving 447.
    for (const QString& s : symbols)
        priced += sufficiently_priced(s, quotes.value(s)) ? 1 : 0;
    EXPECT_EQ(priced, 447);
    // The time-out is 3 s. The lower limit allows a little timer slack, and the upper one stays
    // below the 9 s that three batches would take one after another.
    EXPECT_GE(elapsed, 2.9);
    EXPECT_LT(elapsed, 8.0);
}

// The time-out of 25 s is far above the 15 s limit, so passing means that the session ended
// because all 200 symbols were priced and not because time ran out.
TEST_F(FetchTest, FullyPricedBatchEndsEarly)
{
    start_sim();
    const QStringList symbols = equities(100) + liquid_options(100);
    const auto record = m_api->get_quote_token();
    ASSERT_TRUE(record);
    test::LogCapture logs;
    const auto t0 = Clock::now();
    auto [quotes, diags] = fetch_quotes_batched(*record, symbols, 200, 25.0);
    EXPECT_LT(since(t0), 15.0);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_FALSE(logs.has(u"batches"_s)); // one batch runs on the caller, no fan-out
    EXPECT_TRUE(
        logs.has(u"DXLink session done: 200/200 priced  connected=true authorized=true channel=true error=none"_s));
    EXPECT_EQ(quotes.size(), 200);
}

// Two retries make three attempts. The first may use a stored token, the later ones must force a
// fresh one, hence false, true, true. Each attempt opens one socket for its single batch, and the
// result holds one diagnosis, not one per attempt.
TEST_F(FetchTest, NeverAuthorisingServerRetriesWithForcedTokens)
{
    m_config.never_authorize = true;
    start_sim();
    test::LogCapture logs;
    auto [quotes, diags] = fetch_quotes_with_retry(*m_tokens, equities(3) + equities(3), 200, 1.0, 2, 0.2);
    EXPECT_TRUE(quotes.isEmpty());
    EXPECT_EQ(m_tokens->forces(), (std::vector<bool>{false, true, true}));
    ASSERT_EQ(diags.size(), 1u); // the repeats were dropped: one batch
    EXPECT_EQ(describe_diags(diags), u"WS connected but auth failed"_s);
    EXPECT_EQ(m_sim.ws_connections(), 3);
    EXPECT_TRUE(logs.has(u"DXLink auth did not complete on attempt 1/3 — refreshing token and retrying in 2 s"_s));
    EXPECT_TRUE(logs.has(u"DXLink auth never completed after 3 attempts"_s));
}

TEST_F(FetchTest, ACancelledFetchEndsWithoutWaitingOrRetrying)
{
    m_config.never_authorize = true; // every socket would wait out its whole time-out
    start_sim();
    // Cancelled before it starts: no token is asked for and no socket opened.
    auto [q0, d0] = fetch_quotes_with_retry(*m_tokens, equities(3), 200, 25.0, 2, 2.0, [] { return true; });
    EXPECT_TRUE(q0.isEmpty());
    EXPECT_TRUE(m_tokens->forces().empty());
    ASSERT_EQ(d0.size(), 1u);
    EXPECT_EQ(d0[0].error, FETCH_CANCELLED);
    EXPECT_EQ(m_sim.ws_connections(), 0);

    // Cancelled once its socket is up (a sign-out mid-scan): the socket is given
    // up at once and no attempt follows with a fresh token.
    auto [q1, d1] = fetch_quotes_with_retry(*m_tokens, equities(3), 200, 25.0, 2, 2.0,
                                            [this] { return m_sim.ws_connections() > 0; });
    EXPECT_TRUE(q1.isEmpty());
    // Recorded over both calls: the first, cancelled one asked for nothing, so the single unforced
    // request belongs to the second.
    EXPECT_EQ(m_tokens->forces(), std::vector<bool>{false});
    ASSERT_EQ(d1.size(), 1u);
    EXPECT_EQ(d1[0].error, FETCH_CANCELLED);
    EXPECT_EQ(m_sim.ws_connections(), 1);
}

// The 245 or so bytes of FEED_SETUP still fit the limit of 300, but 50 subscription entries of
// nearly 30 bytes each do not. The error has to end the fetch well before its 20 s time-out.
TEST_F(FetchTest, ServerErrorEndsTheWaitAtOnce)
{
    m_config.max_frame_bytes = 300; // our subscription frame is larger: the server answers ERROR
    start_sim();
    const auto record = m_api->get_quote_token();
    ASSERT_TRUE(record);
    const auto t0 = Clock::now();
    auto [quotes, diag] = fetch_quotes_dxlink(*record, equities(50), 20.0);
    EXPECT_LT(since(t0), 10.0);
    ASSERT_TRUE(diag.error.has_value());
    EXPECT_TRUE(diag.error->startsWith(u"Server ERROR: "_s)) << diag.error->toStdString();
    EXPECT_TRUE(describe_diags({diag}).startsWith(u"WS error: Server ERROR: "_s));
}

TEST_F(FetchTest, NoQuoteTokenOpensNoSocket)
{
    start_sim();
    // Only possible after start_sim(), which creates m_tokens.
    m_tokens->set_refuse(true);
    test::LogCapture logs;
    auto [quotes, diags] = fetch_quotes_with_retry(*m_tokens, equities(3));
    EXPECT_TRUE(quotes.isEmpty());
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0].error, u"Could not get quote token"_s);
    EXPECT_EQ(m_sim.ws_connections(), 0);
    EXPECT_TRUE(logs.has(u"Could not get quote token (attempt 1)"_s));
}

TEST_F(FetchTest, OversizedMessageIsTheSocketsError)
{
    start_sim();
    const QStringList dead = liquid_options(1, /*liquid=*/false);
    ASSERT_EQ(dead.size(), 1);
    const auto record = m_api->get_quote_token();
    ASSERT_TRUE(record);
    std::pair<QuoteMap, FetchDiagnostics> result;
    // The fetch blocks its caller, so it runs on a second thread while this one injects the frame.
    // That thread alone writes result, and it is read only after join().
    const auto t0 = Clock::now();
    // An option that never gets a bid keeps the socket open for its whole time-out.
    std::thread caller([&] { result = fetch_quotes_dxlink(*record, equities(2) + dead, 20.0); });
    // The frame must not be sent before the session has subscribed, or no feed would be open to
    // receive it.
    ASSERT_TRUE(wait_until([&] { return m_sim.counters().feed_subscriptions >= 1; }, 20s));
    ASSERT_TRUE(m_sim.inject_feed_frame(u"oversized"_s));
    caller.join();
    // Below the 20 s time-out, so it was the oversized frame that ended the session.
    EXPECT_LT(since(t0), 15.0);
    EXPECT_EQ(result.second.error, u"connection closed: message too large"_s);
    EXPECT_EQ(describe_diags({result.second}), u"WS error: connection closed: message too large"_s);
}

// Both values are arrays with a byte that is not valid UTF-8. The fetch must report an error
// without throwing and without having connected.
TEST(FetchInputs, UnreadableTokenRecordIsNoTokenAndRaisesNothing)
{
    QuoteTokenRecord r = QuoteTokenRecord::object();
    r["dxlink-url"] = QuoteTokenRecord::array({std::string("wss://x\xBA")});
    r["token"] = QuoteTokenRecord::array({std::string("t\xBA")});
    FetchDiagnostics diag;
    EXPECT_NO_THROW(diag = fetch_quotes_dxlink(r, {u"AAPL"_s}).second);
    EXPECT_TRUE(diag.error.has_value());
    EXPECT_FALSE(diag.connected);
}

} // namespace
