// DXLinkLiveClient against the simulator's DXLink feed.
#include "stream/dxlink_live.h"

#include "log_capture.h"
#include "sim_fixture.h"

#include <QCoreApplication>
#include <QTcpServer>

#include <chrono>
#include <thread>

using namespace kestrive;
using namespace kestrive::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Records the client's signals, in delivery order, on this thread.
struct SignalLog {
    // Using the client as context object delivers every signal in the thread the client lives in,
    // so one raised by its worker thread is queued and shows up here once this thread processes
    // events. The lambdas capture this log by address: it must stay in place and outlive any event
    // processing for the client.
    explicit SignalLog(DXLinkLiveClient& c)
    {
        QObject::connect(&c, &DXLinkLiveClient::ready, &c, [this] { events << u"ready"_s; });
        QObject::connect(&c, &DXLinkLiveClient::connectionFailed, &c,
                         [this](const QString& m) { events << u"failed:"_s + m; });
        QObject::connect(&c, &DXLinkLiveClient::disconnected, &c, [this] { events << u"disconnected"_s; });
        QObject::connect(&c, &DXLinkLiveClient::feedStale, &c,
                         [this](int s) { events << u"stale:"_s + QString::number(s); });
        QObject::connect(&c, &DXLinkLiveClient::feedResumed, &c, [this] { events << u"resumed"_s; });
        // Keys go into a set, so a symbol that ticks many times counts once. Waits on
        // updated.size() therefore mean "this many different symbols have been heard from".
        QObject::connect(&c, &DXLinkLiveClient::quotesUpdated, &c, [this](const QuoteMap& u) {
            ++payloads;
            for (auto it = u.cbegin(); it != u.cend(); ++it)
                updated.insert(it.key());
        });
    }
    QStringList events;
    int payloads = 0;
    QSet<QString> updated;
};

class LiveClientTest : public SimClientTest {};

// Hands out one fixed quote-token record.
class FixedTokens : public QuoteTokenSource {
public:
    // Stands in for the real token fetch, so a test can point the client at any URL. The force
    // flag is ignored and each call returns a fresh copy of the record.
    explicit FixedTokens(QuoteTokenRecord record) : m_record(std::move(record)) {}
    std::optional<QuoteTokenRecord> get_quote_token(bool) override { return m_record; }

private:
    QuoteTokenRecord m_record;
};

// Covers the subscription bookkeeping from before start() until after stop(). The server's frame
// counter proves that repeats send nothing: 1 after the queued symbols, 2 after one more symbol.
TEST_F(LiveClientTest, QueuedSubscriptionsGoOutOnceWhenTheChannelOpens)
{
    // The server announces an order other than the one asked for.
    m_config.field_order.insert(u"Quote"_s, {u"askPrice"_s, u"bidPrice"_s, u"eventSymbol"_s});
    m_config.announce_event_type = true;
    start_sim();
    const QStringList eq = equities(3);
    auto store = std::make_shared<QuoteStore>();
    DXLinkLiveClient client(m_tokens, store);
    SignalLog sig(client);

    // The second argument asks for trades. NOT-A-SYMBOL is missing from the quote list, so it is
    // left out of the trade set, which ends up as eq[0] alone.
    client.subscribe(eq, {eq[0], u"NOT-A-SYMBOL"_s});
    client.subscribe(eq); // nothing new
    EXPECT_EQ(client.subscribed_symbols(), QSet<QString>(eq.cbegin(), eq.cend()));
    EXPECT_EQ(client.subscribed_trade_symbols(), QSet<QString>{eq[0]});

    client.start();
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"ready"_s); }, std::chrono::seconds(20)));
    ASSERT_TRUE(wait_until([&] { return sig.updated.size() == 3; }, std::chrono::seconds(20)));
    // The queued delta went out as one frame (the server counts it when it reads it).
    EXPECT_EQ(m_sim.counters().feed_subscriptions, 1);
    for (const QString& s : eq) {
        const auto want = m_sim.market().quote(s);
        ASSERT_TRUE(want);
        const Quote got = store->get(s);
        EXPECT_DOUBLE_EQ(got.bid, want->bid) << s.toStdString();
        EXPECT_DOUBLE_EQ(got.ask, want->ask) << s.toStdString();
    }

    // Repeating a known set sends no frame. The next call carries the same three symbols plus one
    // new one, so the frame counter rises by one and the symbol set grows from 3 to 4. This needs
    // ticker 10 to lie outside the first three equities.
    client.subscribe(eq);
    const QString extra = m_sim.market().tickers().at(10);
    client.subscribe(eq + QStringList{extra});
    ASSERT_TRUE(wait_until([&] { return sig.updated.contains(extra); }, std::chrono::seconds(20)));
    EXPECT_EQ(m_sim.counters().feed_subscriptions, 2);
    EXPECT_EQ(client.subscribed_symbols().size(), 4);

    // The thread has already ended when stop() returns here, but its last signal is still queued,
    // which is why `disconnected` has to be waited for. A requested stop must not be reported as a
    // failure.
    client.stop();
    EXPECT_TRUE(client.isFinished());
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"disconnected"_s); }));
    EXPECT_FALSE(sig.events.join(u","_s).contains(u"failed"_s));
    // After stop nothing more is taken.
    client.subscribe({u"LATE"_s});
    EXPECT_FALSE(client.subscribed_symbols().contains(u"LATE"_s));
}

// Compares the whole event list, so a missing, repeated or reordered signal fails the test: the
// reason has to come before `disconnected`, and each appears once.
TEST_F(LiveClientTest, ServerCloseIsAFailureThenDisconnected)
{
    start_sim();
    auto store = std::make_shared<QuoteStore>();
    DXLinkLiveClient client(m_tokens, store);
    SignalLog sig(client);
    client.subscribe(equities(2));
    client.start();
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"ready"_s); }, std::chrono::seconds(20)));
    // Capture begins after `ready`, so the count below covers the close and not the connection
    // set-up.
    test::LogCapture logs;
    m_sim.close_feed_connections();
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"disconnected"_s); }, std::chrono::seconds(20)));
    EXPECT_EQ(sig.events, (QStringList{u"ready"_s, u"failed:connection closed by server"_s, u"disconnected"_s}));
    // One close, one error line (the socket announces a closing peer more than once).
    EXPECT_EQ(logs.count(u"ERRO DXLinkLive WS error: "_s), 1) << logs.lines().join(u"\n"_s).toStdString();
    client.stop();
}

// The server takes the connection but never authorizes it, so the client's own 300 ms deadline has
// to end the attempt. The 20 s wait is just an upper bound for slow machines.
TEST_F(LiveClientTest, ChannelThatNeverOpensFailsAsNotAuthorized)
{
    m_config.never_authorize = true;
    start_sim();
    auto store = std::make_shared<QuoteStore>();
    DXLinkLiveClient client(m_tokens, store);
    client.set_channel_open_timeout_ms(300);
    SignalLog sig(client);
    client.subscribe(equities(2));
    client.start();
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"disconnected"_s); }, std::chrono::seconds(20)));
    EXPECT_EQ(sig.events, (QStringList{u"failed:not authorized"_s, u"disconnected"_s}));
    // Two symbols were queued before start(). With no open channel they must stay queued, so the
    // server counts no subscription frame.
    EXPECT_EQ(m_sim.counters().feed_subscriptions, 0);
    client.stop();
}

TEST(LiveClientHandshake, AnUpgradeNeverAnsweredFailsAtTheChannelDeadline)
{
    // A real socket that accepts and never answers the WebSocket upgrade.
    QTcpServer silent;
    // Without a port argument the system picks a free one, so the server must be listening before
    // serverPort() is put into the URL.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString url = u"ws://127.0.0.1:%1/dxlink"_s.arg(silent.serverPort());
    auto tokens = std::make_shared<FixedTokens>(
        QuoteTokenRecord::parse(u"{\"token\":\"t\",\"dxlink-url\":\"%1\"}"_s.arg(url).toStdString()));
    DXLinkLiveClient client(tokens, std::make_shared<QuoteStore>());
    // The same limit that bounds the channel opening also bounds the WebSocket handshake. 300 ms
    // is what the log line below prints as 0.3 s.
    client.set_channel_open_timeout_ms(300);
    SignalLog sig(client);
    LogCapture logs;
    client.start();
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"disconnected"_s); }, 20s));
    EXPECT_EQ(sig.events, (QStringList{u"failed:WebSocket handshake timed out"_s, u"disconnected"_s}));
    EXPECT_TRUE(logs.has(u"ERRO DXLinkLive: WebSocket handshake not answered within 0.3 s — giving up"_s))
        << logs.lines().join(u'|').toStdString();
    EXPECT_NE(silent.nextPendingConnection(), nullptr); // it did get that far
    client.stop();
}

// Silence ends in two stages: first a stale notice while the connection is still up, then failure
// and disconnect once the server's announced time-out has passed.
TEST_F(LiveClientTest, ASilentServerIsStaleThenFailedAtItsAnnouncedTimeout)
{
    m_config.feed_keepalive_timeout_s = 0.8; // the server's own KEEPALIVE every 0.2 s
    start_sim();
    DXLinkLiveClient client(m_tokens, std::make_shared<QuoteStore>());
    SignalLog sig(client);
    client.subscribe(equities(2));
    client.start();
    ASSERT_TRUE(wait_until([&] { return sig.updated.size() == 2; }, 20s));
    // Static prices: only the server's KEEPALIVEs speak, and they keep it alive
    // through several of its time-outs.
    wait_until([] { return false; }, 1600ms);
    // 1.6 s is twice the 0.8 s time-out, so a client that counted price data alone as a sign of
    // life would have reported a stale feed or dropped the connection by now.
    EXPECT_EQ(sig.events, QStringList{u"ready"_s});

    LogCapture logs;
    m_sim.set_stall_feed(true);
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"disconnected"_s); }, 20s));
    // An ASSERT, because the checks below index the list up to 3 and would read past its end if an
    // event were missing.
    ASSERT_EQ(sig.events.size(), 4) << sig.events.join(u","_s).toStdString();
    EXPECT_EQ(sig.events[1], u"stale:1"_s);
    // The measured silence varies from run to run, so just the text before the number is compared.
    // The log checks below split their line around the number for the same reason.
    EXPECT_TRUE(sig.events[2].startsWith(u"failed:no data from the feed for "_s)) << sig.events[2].toStdString();
    EXPECT_EQ(sig.events[3], u"disconnected"_s);
    EXPECT_TRUE(logs.has(u"WARN DXLinkLive: no data from the server for 1 s — the feed is stale"_s));
    EXPECT_TRUE(logs.any_starts_with(u"ERRO DXLinkLive: nothing from the server for "_s));
    EXPECT_TRUE(logs.has(u" s (its keepalive time-out is 0.8 s) — dropping the connection"_s));
    client.stop();
}

// Stops the client while its worker is still inside the token request. The request may finish, but
// no socket may follow and no signal may reach the owner.
TEST_F(LiveClientTest, StopDuringTokenFetchOpensNoSocketAndSaysNothing)
{
    start_sim();
    // 800 ms keeps the token request open far longer than the 50 ms each stop() below is given, so
    // the worker is still busy when both calls are made.
    m_sim.set_rest_latency_ms(800);
    const int sockets_before = m_sim.ws_connections();
    auto store = std::make_shared<QuoteStore>();
    auto client = std::make_unique<DXLinkLiveClient>(m_tokens, store, /*force_token=*/true);
    SignalLog sig(*client);
    client->start();
    // A recorded force flag shows that the token request has begun. Stopping earlier would test a
    // client that had not reached the fetch yet.
    ASSERT_TRUE(wait_until([&] { return !m_tokens->forces().empty(); }, std::chrono::seconds(10)));
    client->stop(50);
    client->stop(50); // a second stop returns at once
    // The short stops can return before the thread ends, so it is joined here. Signals it had
    // queued are delivered by processEvents(); without that step the empty-list check would prove
    // nothing.
    ASSERT_TRUE(client->wait(10000));
    QCoreApplication::processEvents();
    // Leaves time for a late connection attempt to reach the server before the socket count is
    // compared with the earlier one.
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(sig.events.isEmpty()) << sig.events.join(u","_s).toStdString();
    EXPECT_EQ(m_sim.ws_connections(), sockets_before);
    // One entry, and it is true: the token was asked for once, with the constructor's force_token
    // passed through.
    EXPECT_EQ(m_tokens->forces(), std::vector<bool>{true});
}

// Both clients fail before any socket exists, so the log holds a single failure and no
// `disconnected`.
TEST_F(LiveClientTest, NoTokenAndBadRecordAreReported)
{
    start_sim();
    auto store = std::make_shared<QuoteStore>();
    m_tokens->set_refuse(true);
    DXLinkLiveClient client(m_tokens, store);
    SignalLog sig(client);
    client.start();
    // Blocking in wait() delivers nothing to this thread. The failure signal stays queued until
    // processEvents() runs.
    ASSERT_TRUE(client.wait(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(sig.events, QStringList{u"failed:Could not get DXLink quote token"_s});

    class BadRecord : public QuoteTokenSource {
        std::optional<QuoteTokenRecord> get_quote_token(bool) override
        {
            // The record parses but has no dxlink-url. The error names the keys that are present,
            // token and level, and not their values, so the token itself stays out of the message.
            return QuoteTokenRecord::parse(R"({"token":"x","level":"api"})");
        }
    };
    DXLinkLiveClient bad(std::make_shared<BadRecord>(), store);
    SignalLog bad_sig(bad);
    bad.start();
    ASSERT_TRUE(bad.wait(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(bad_sig.events, QStringList{u"failed:Missing DXLink URL or token: keys=[token, level]"_s});
}

// Four threads call subscribe() with overlapping lists while the connection is being set up, so
// some calls may be queued and others sent directly. No symbol may be lost on either path.
TEST_F(LiveClientTest, SubscribesFromManyThreadsWhileTheChannelOpens)
{
    m_config.tick_rate_hz = 5;
    start_sim();
    const QStringList eq = equities(120);
    auto store = std::make_shared<QuoteStore>();
    DXLinkLiveClient client(m_tokens, store);
    SignalLog sig(client);
    client.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                // Each call passes a growing prefix of eq. Its length runs from 1 (t=0, i=0) to
                // 120 (t=3, i=29), so the last thread alone ends up covering the full list. The
                // trade symbol eq[i] is inside the prefix in every case, as i is below t*30+i+1.
                client.subscribe(eq.mid(0, (t * 30) + i + 1), {eq[i]});
                QThread::msleep(5);
            }
        });
    }
    // The threads use the client and eq by reference, so they must be joined before either goes
    // away.
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(wait_until([&] { return sig.updated.size() == eq.size(); }, std::chrono::seconds(30)));
    EXPECT_EQ(client.subscribed_symbols().size(), eq.size());
    EXPECT_EQ(store->priced(eq, [](const Quote& q) { return q.bid > 0.0; }), eq.size());
    client.stop();
}

// Pins the exact order of frames on the wire. Deltas queued by separate subscribe() calls stay
// separate, and a delta of more than 200 entries is split.
TEST_F(LiveClientTest, ChannelOpeningSendsFeedSetupThenTheQueuedFramesThenReady)
{
    start_sim();
    const QStringList eq = equities(255);
    ASSERT_EQ(eq.size(), 255);
    auto store = std::make_shared<QuoteStore>();
    DXLinkLiveClient client(m_tokens, store);
    SignalLog sig(client);
    // Two deltas queued before the channel opens: 250 Quote + 10 Trade entries, then 5 more.
    client.subscribe(eq.mid(0, 250), QSet<QString>(eq.cbegin(), eq.cbegin() + 10));
    client.subscribe(eq);
    // Whatever is subscribed once `ready` is out goes after the queued frames.
    QObject::connect(
        &client, &DXLinkLiveClient::ready, &client, [&] { client.subscribe({m_sim.market().tickers().at(300)}); },
        Qt::DirectConnection);
    client.start();
    // Four frames are expected: 200, 60 and 5 from the queue, then 1 from the `ready` handler.
    ASSERT_TRUE(wait_until([&] { return m_sim.counters().feed_subscriptions == 4; }, 20s));
    QStringList sent = m_sim.feed_messages();
    // Keepalives depend on timing and could fall anywhere in the list, so they are taken out
    // before the exact comparison.
    sent.removeAll(u"KEEPALIVE"_s);
    EXPECT_EQ(sent,
              (QStringList{u"SETUP"_s, u"AUTH"_s, u"CHANNEL_REQUEST"_s, u"FEED_SETUP"_s, u"FEED_SUBSCRIPTION:200"_s,
                           u"FEED_SUBSCRIPTION:60"_s, u"FEED_SUBSCRIPTION:5"_s, u"FEED_SUBSCRIPTION:1"_s}));
    // The log's own connection is queued across threads, so `ready` may reach it after the server
    // has already seen the frames.
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"ready"_s); }));
    client.stop();
}

// Checks both ends of the keepalive timer's life: it must not run before the channel is ready, and
// the first failed send must end it.
TEST_F(LiveClientTest, KeepaliveRunsFromReadyAndStopsAfterAFailedSend)
{
    m_config.never_authorize = true;
    start_sim();
    auto store = std::make_shared<QuoteStore>();
    {
        // Never ready: no keepalive of the client's own.
        DXLinkLiveClient waiting(m_tokens, store);
        waiting.set_keepalive_ms(50);
        waiting.start();
        ASSERT_TRUE(wait_until([&] { return m_sim.feed_messages().contains(u"AUTH"_s); }, 20s));
        // 600 ms is twelve keepalive intervals of 50 ms, counted from the moment the server has
        // seen AUTH. A timer started too early would have shown up in the counter.
        wait_until([] { return false; }, 600ms);
        EXPECT_EQ(m_sim.counters().feed_keepalives, 0);
        EXPECT_FALSE(waiting.keepalive_active());
        waiting.stop();
    }

    // The simulator is already running, so the switch is made on it directly. The first client is
    // gone by now, and its keepalive count was zero, so the count below belongs to the second one.
    m_sim.set_never_authorize(false);
    DXLinkLiveClient client(m_tokens, store);
    client.set_keepalive_ms(50);
    SignalLog sig(client);
    client.subscribe(equities(1));
    client.start();
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"ready"_s); }, 20s));
    ASSERT_TRUE(wait_until([&] { return m_sim.counters().feed_keepalives >= 3; }, 20s));
    EXPECT_TRUE(client.keepalive_active());

    test::LogCapture logs;
    m_sim.close_feed_connections();
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"disconnected"_s); }, 20s));
    ASSERT_TRUE(wait_until([&] { return !client.keepalive_active(); }, 20s));
    // Six more intervals pass before counting. A timer that kept running would add another warning
    // at each failed send.
    wait_until([] { return false; }, 300ms);
    EXPECT_EQ(logs.count(u"WARN DXLinkLive keepalive send failed: "_s), 1) << logs.lines().join(u"\n"_s).toStdString();
    client.stop();
}

// The feed keeps going after each kind of malformed input: it is logged (where
// it cannot be read at all), dropped, and the next price change still arrives.
class MalformedFrameTest : public LiveClientTest, public ::testing::WithParamInterface<const char*> {};

// Injects one bad frame, then moves the price. The new price arriving with no event besides
// `ready` shows that the same connection survived.
TEST_P(MalformedFrameTest, IsDroppedAndStreamingGoesOn)
{
    const QString kind = QString::fromLatin1(GetParam());
    start_sim();
    const QString symbol = equities(1).at(0);
    auto store = std::make_shared<QuoteStore>();
    DXLinkLiveClient client(m_tokens, store);
    SignalLog sig(client);
    QList<double> bids;
    QObject::connect(&client, &DXLinkLiveClient::quotesUpdated, &client, [&](const QuoteMap& u) {
        // An update may carry a trade alone, and its bid field would then be meaningless. The
        // provided flag keeps such updates out of the list.
        if (u.contains(symbol) && u[symbol].provided.bid)
            bids << u[symbol].bid;
    });
    // Trades are requested too, because the waits below watch the last price.
    client.subscribe({symbol}, {symbol});
    client.start();
    ASSERT_TRUE(wait_until([&] { return store->get(symbol).provided.last; }, 20s));

    test::LogCapture logs;
    ASSERT_TRUE(m_sim.inject_feed_frame(kind));
    // Waits until the server has counted the injected frame before changing the price, so the
    // change cannot overtake the bad frame and pass the test without exercising it.
    ASSERT_TRUE(wait_until([&] { return m_sim.counters().feed_injected == 1; }, 20s));
    const double moved = m_sim.market().spot(symbol) * 1.1;
    m_sim.market().set_spot(symbol, moved);
    const auto want = m_sim.market().quote(symbol);
    ASSERT_TRUE(want);
    ASSERT_TRUE(wait_until([&] { return store->get(symbol).last == want->last; }, 20s));
    EXPECT_DOUBLE_EQ(store->get(symbol).bid, want->bid);
    EXPECT_EQ(sig.events, QStringList{u"ready"_s}); // no failure, no disconnect
    EXPECT_FALSE(bids.contains(0.01)); // an unknown event type never reaches a quote
    if (kind == u"garbage"_s || kind == u"nested"_s) {
        EXPECT_TRUE(logs.has(u"ERRO DXLinkLive on_message exception: "_s)) << logs.lines().join(u"\n"_s).toStdString();
    }
    client.stop();
}

// The parameter becomes the end of the test name, so it may hold letters, digits and underscores
// but no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Feed, MalformedFrameTest,
                         ::testing::Values("garbage", "nested", "wrong_types", "unknown_event"),
                         [](const auto& info) { return std::string(info.param); });

// Unlike the malformed frames, a message over the size limit is fatal. The limit in the log,
// 16777216 bytes, is 16 MiB (16 * 1024 * 1024).
TEST_F(LiveClientTest, OversizedMessageEndsTheConnection)
{
    start_sim();
    auto store = std::make_shared<QuoteStore>();
    DXLinkLiveClient client(m_tokens, store);
    SignalLog sig(client);
    client.subscribe(equities(2));
    client.start();
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"ready"_s); }, 20s));
    test::LogCapture logs;
    ASSERT_TRUE(m_sim.inject_feed_frame(u"oversized"_s));
    ASSERT_TRUE(wait_until([&] { return sig.events.contains(u"disconnected"_s); }, 30s));
    EXPECT_EQ(sig.events,
              (QStringList{u"ready"_s, u"failed:connection closed: message too large"_s, u"disconnected"_s}));
    EXPECT_TRUE(logs.has(u"ERRO DXLinkLive WS error: MessageTooLarge(limit=16777216 bytes"_s))
        << logs.lines().join(u"\n"_s).toStdString();
    client.stop();
}

TEST_F(LiveClientTest, UnreadableTokenRecordFailsWithoutEndingTheProcess)
{
    // A value that is not valid UTF-8 cannot be turned into text.
    class BadText : public QuoteTokenSource {
        std::optional<QuoteTokenRecord> get_quote_token(bool) override
        {
            QuoteTokenRecord r = QuoteTokenRecord::object();
            // Byte BA is a UTF-8 continuation byte with no lead byte before it, so both strings
            // are invalid. Each also sits inside an array, where a plain string would be expected.
            r["dxlink-url"] = QuoteTokenRecord::array({std::string("wss://x\xBA")});
            r["token"] = QuoteTokenRecord::array({std::string("t\xBA")});
            return r;
        }
    };
    auto store = std::make_shared<QuoteStore>();
    DXLinkLiveClient client(std::make_shared<BadText>(), store);
    SignalLog sig(client);
    client.start();
    ASSERT_TRUE(client.wait(10000));
    QCoreApplication::processEvents();
    // An exception leaving the worker thread would terminate the whole process, so getting here is
    // part of the check. The error must arrive as one `failed` event; its wording is left open.
    ASSERT_EQ(sig.events.size(), 1) << sig.events.join(u","_s).toStdString();
    EXPECT_TRUE(sig.events[0].startsWith(u"failed:"_s));
}

} // namespace
