// QuoteStream against the simulator: one client, recycling, backoff, readiness.
#include "stream/quote_stream.h"

#include "stream/live.h"

#include "log_capture.h"
#include "sim_fixture.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace kestrive;
using namespace kestrive::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Makes n symbols numbered from 0, so the prefix SCAN with 3000 gives SCAN0 to SCAN2999. Lists
// with different prefixes cannot overlap, and the expected subscription counts rely on that.
QStringList synthetic(const QString& prefix, int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << prefix + QString::number(i);
    return out;
}

class QuoteStreamTest : public SimClientTest {
protected:
    // The token lambda holds its own copy of m_tokens instead of reaching through the fixture. The
    // stream is both sender and context of the status connection, so Qt runs the slot in the
    // stream's thread even when a worker causes the signal, and m_status needs no lock.
    std::unique_ptr<QuoteStream> make_stream()
    {
        auto tokens = m_tokens;
        auto stream = std::make_unique<QuoteStream>([tokens] { return tokens; });
        QObject::connect(stream.get(), &QuoteStream::statusChanged, stream.get(),
                         [this](const QString& s) { m_status << s; });
        return stream;
    }
    // Status texts in the order they were emitted; some tests clear the list before a step to look
    // at that step's texts alone.
    QStringList m_status;
};

TEST_F(QuoteStreamTest, TwoRegisteringThreadsShareOneClient)
{
    start_sim();
    auto stream = make_stream();
    const QStringList eq = equities(40);
    std::atomic<int> ready_count{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&, t] {
            stream->ensure_started();
            // Each thread brings its own twenty symbols, 0 to 19 and 20 to 39, under its own
            // consumer name, so the one client must end up with the union of 40.
            stream->set_consumer(t == 0 ? SCAN_CONSUMER : u"results"_s, eq.mid(t * 20, 20), eq.mid(t * 20, 5));
            if (stream->wait_ready(20000))
                ++ready_count;
        });
    }
    // Wait first, join afterwards: the client's signals reach the stream through this thread's
    // event loop, and a bare join would hold up the very event that the workers' wait_ready needs.
    ASSERT_TRUE(wait_until([&] { return ready_count.load() == 2; }, 30s));
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(m_sim.ws_connections(), 1);
    // Being ready does not mean that quotes have arrived, so the prices are waited for separately;
    // priced() counts the listed symbols whose quote passes the test.
    ASSERT_TRUE(wait_until(
        [&] { return stream->store().priced(eq, [](const Quote& q) { return q.price() > 0; }) == 40; }, 20s));
    EXPECT_EQ(stream->subscribed_count(), 40);
    EXPECT_TRUE(m_status.contains(u"Connecting live stream…"_s));
    EXPECT_TRUE(m_status.contains(u"Live: 40 symbol(s) streaming"_s));
    stream->stop();
    EXPECT_EQ(m_status.last(), u"No live connection"_s);
}

TEST_F(QuoteStreamTest, AStoppedStreamStaysStoppedWhateverAWorkerAsks)
{
    start_sim();
    auto stream = make_stream();
    stream->set_consumer(u"results"_s, equities(5));
    ASSERT_TRUE(wait_until([&] { return stream->is_ready(); }, 20s));
    stream->stop();
    EXPECT_TRUE(stream->is_closed());
    // A scan thread that outlived the window asks for the feed again.
    bool ready = true;
    std::thread late([&] {
        stream->ensure_started();
        stream->set_consumer(SCAN_CONSUMER, equities(10));
        ready = stream->wait_ready(20000);
    });
    // No events run in this thread during the join, so the refusal cannot depend on them. The join
    // also makes it sound to read the plain bool that the worker wrote.
    late.join();
    QCoreApplication::processEvents(); // any connect it queued would run here
    EXPECT_FALSE(ready);
    EXPECT_FALSE(stream->has_client());
    EXPECT_EQ(stream->subscribed_count(), 0);
    // The one connection is the one made before stop(); a second would mean that the late worker
    // had reopened the feed.
    EXPECT_EQ(m_sim.ws_connections(), 1);
    EXPECT_EQ(m_status.last(), u"No live connection"_s);
}

TEST_F(QuoteStreamTest, ASilentFeedIsShownStaleThenReconnectedWithItsBackoff)
{
    m_config.feed_keepalive_timeout_s = 0.8;
    start_sim();
    auto stream = make_stream();
    // Shrinks the stream's timers so that the test need not sit through real delays; the status
    // texts go on naming the unscaled seconds.
    stream->set_timer_scale(0.01);
    stream->set_channel_open_timeout_ms(300);
    const QStringList eq = equities(3);
    LiveFeedController feed(stream.get(), u"results"_s);
    QList<bool> stale;
    Quote seen_while_stale;
    seen_while_stale.bid = -1;
    // The quote is read inside the slot because it has to be what the controller hands out at the
    // moment the feed turns stale, not after the reconnect has begun.
    QObject::connect(stream.get(), &QuoteStream::staleChanged, stream.get(), [&](bool on) {
        stale << on;
        if (on)
            seen_while_stale = feed.quote(eq[0]);
    });
    SymbolRowMap rows;
    for (const QString& s : eq)
        rows[s].insert(s);
    feed.start(rows, QSet<QString>(eq.cbegin(), eq.cend()));
    ASSERT_TRUE(
        wait_until([&] { return stream->store().priced(eq, [](const Quote& q) { return q.price() > 0; }) == 3; }, 20s));
    // The live text has to be in before the list is cleared below, or it could arrive late and
    // take the place of the stale text at index 0.
    ASSERT_TRUE(wait_until([&] { return m_status.contains(u"Live: 3 symbol(s) streaming"_s); }, 20s));

    m_status.clear();
    m_sim.set_stall_feed(true);
    // The exact list is required: stale goes on once and is lifted once, by the reconnect and not
    // by new data, since the feed is still stalled.
    ASSERT_TRUE(wait_until([&] { return stale == QList<bool>{true, false}; }, 20s));
    ASSERT_GE(m_status.size(), 3) << m_status.join(u" | "_s).toStdString();
    EXPECT_EQ(m_status[0], u"Stale: no data for 1 s"_s);
    EXPECT_TRUE(m_status[1].startsWith(u"Live: no data from the feed for "_s)) << m_status[1].toStdString();
    // Frozen prices are neither shown as live nor kept for the next connection.
    EXPECT_FALSE(seen_while_stale.bid > 0 || seen_while_stale.last > 0);
    // Checked while the simulator still stalls; once the stall is lifted, fresh quotes could fill
    // the store again.
    EXPECT_EQ(stream->store().size(), 0);

    m_sim.set_stall_feed(false);
    ASSERT_TRUE(wait_until([&] { return stream->is_ready(); }, 20s)) << m_status.join(u" | "_s).toStdString();
    // A lower bound, because the stall may outlast more than one reconnect attempt.
    EXPECT_GE(m_sim.ws_connections(), 2);
    EXPECT_EQ(m_status.last(), u"Live: 3 symbol(s) streaming"_s);
    feed.stop();
    stream->stop();
}

// Follows the subscribed count through two releases. 300 + 3000 = 3300 is low enough for the
// released symbols simply to stay subscribed. They still count when 4500 more arrive, which gives
// 7800, and the second release then swaps the client for one that carries just the 300 table
// symbols.
TEST_F(QuoteStreamTest, ReleaseRecyclesOnlyAboveTheHighWater)
{
    start_sim();
    auto stream = make_stream();
    const QStringList table = equities(300);
    stream->set_consumer(u"results"_s, table);
    stream->set_consumer(SCAN_CONSUMER, synthetic(u"SCAN"_s, 3000));
    ASSERT_TRUE(wait_until([&] { return stream->is_ready(); }, 20s));
    ASSERT_TRUE(wait_until([&] { return stream->subscribed_count() == 3300; }, 20s));

    // 3300 subscribed: below the high water, nothing is shed.
    stream->release_consumer(SCAN_CONSUMER);
    // Releasing a name that was never registered must leave the count and the connection as they
    // are.
    stream->release_consumer(u"never-registered"_s);
    EXPECT_EQ(stream->subscribed_count(), 3300);
    EXPECT_EQ(m_sim.ws_connections(), 1);

    stream->set_consumer(SCAN_CONSUMER, synthetic(u"BIG"_s, 4500));
    ASSERT_TRUE(wait_until([&] { return stream->subscribed_count() == 7800; }, 20s));
    m_status.clear();
    stream->release_consumer(SCAN_CONSUMER);
    // The text is there without running any events, so the recycle starts inside release_consumer
    // itself. value(0) yields an empty string if nothing was emitted, where an index would run
    // past the end.
    EXPECT_EQ(m_status.value(0), u"Refreshing live stream…"_s);
    ASSERT_TRUE(wait_until([&] { return stream->is_ready(); }, 20s));
    EXPECT_EQ(stream->subscribed_count(), 300);
    EXPECT_EQ(m_sim.ws_connections(), 2);
    // A recycle is no failure: the cached quote token serves the new client.
    const auto forces = m_tokens->forces();
    // One entry per token request, telling whether it was forced: the first client's and the
    // recycled one's.
    ASSERT_EQ(forces.size(), 2u);
    EXPECT_FALSE(forces[1]);
    // The snapshot is taken afresh and holds only what is still wanted.
    ASSERT_TRUE(wait_until([&] { return stream->store().size() == 300; }, 20s));
    stream->stop();
}

TEST_F(QuoteStreamTest, BackoffDoublesToTheCeilingAndForcesAFreshToken)
{
    m_config.never_authorize = true;
    start_sim();
    auto stream = make_stream();
    stream->set_timer_scale(0.01);
    // No channel opens while authorization is withheld, so this timeout is what ends each attempt;
    // a short one keeps the six failures quick.
    stream->set_channel_open_timeout_ms(150);
    QStringList failures;
    QObject::connect(stream.get(), &QuoteStream::failed, stream.get(), [&](const QString& m) { failures << m; });
    stream->set_consumer(u"results"_s, equities(3));

    const auto reconnect_texts = [&] {
        QStringList out;
        for (const QString& s : std::as_const(m_status))
            if (s.contains(u"reconnecting in"_s))
                out << s;
        return out;
    };
    // The sixth text comes after five delays, 2 + 4 + 8 + 16 + 30 = 60 s by the texts, which the
    // scale of 0.01 brings down to about 0.6 s.
    ASSERT_TRUE(wait_until([&] { return reconnect_texts().size() >= 6; }, 60s));
    // The delay doubles from 2 to 16; the next doubling would give 32 and is held at 30, where it
    // stays.
    const QStringList want = {
        u"Live: not authorized — reconnecting in 2s"_s,  u"Live: not authorized — reconnecting in 4s"_s,
        u"Live: not authorized — reconnecting in 8s"_s,  u"Live: not authorized — reconnecting in 16s"_s,
        u"Live: not authorized — reconnecting in 30s"_s, u"Live: not authorized — reconnecting in 30s"_s};
    // Cut to six because further attempts may have been reported by the time the wait returns.
    EXPECT_EQ(reconnect_texts().mid(0, 6), want);
    EXPECT_TRUE(m_status.contains(u"Reconnecting live stream…"_s));
    EXPECT_EQ(failures.value(0), u"not authorized"_s);
    // Every client after a failure forces a fresh quote token.
    const auto forces = m_tokens->forces();
    ASSERT_GE(forces.size(), 6u);
    EXPECT_FALSE(forces[0]);
    for (size_t i = 1; i < forces.size(); ++i)
        EXPECT_TRUE(forces[i]) << i;

    // Once a channel opens the delay starts again at 2 s.
    m_sim.set_never_authorize(false);
    // The 150 ms limit could cut off a connection that is now allowed to open, so it is widened
    // before waiting for readiness.
    stream->set_channel_open_timeout_ms(20000);
    ASSERT_TRUE(wait_until([&] { return stream->is_ready(); }, 30s));
    EXPECT_EQ(stream->retry_delay_ms(), RECONNECT_MS);
    stream->stop();
}

TEST_F(QuoteStreamTest, ServerCloseReconnects)
{
    start_sim();
    auto stream = make_stream();
    stream->set_timer_scale(0.01);
    stream->set_consumer(u"positions"_s, equities(5));
    ASSERT_TRUE(wait_until([&] { return stream->is_ready(); }, 20s));
    m_sim.close_feed_connections();
    // The failure text is awaited before is_ready(), which could otherwise still be answering for
    // the connection just closed.
    ASSERT_TRUE(wait_until(
        [&] { return m_status.contains(u"Live: connection closed by server — reconnecting in 2s"_s); }, 20s));
    ASSERT_TRUE(wait_until([&] { return stream->is_ready(); }, 20s));
    EXPECT_EQ(m_sim.ws_connections(), 2);
    // No consumer registered again after the close: the stream keeps what each one wants and
    // subscribes it on the new client.
    EXPECT_EQ(stream->subscribed_count(), 5);
    stream->stop();
}

// Authorization is withheld throughout, so readiness cannot end a wait; what remains is the wait's
// own deadline or stop().
TEST_F(QuoteStreamTest, WaitReadyEndsAtItsDeadlineAndAtStop)
{
    m_config.never_authorize = true;
    start_sim();
    auto stream = make_stream();
    EXPECT_FALSE(stream->wait_ready(0)); // never started: stopped, at once
    stream->set_consumer(SCAN_CONSUMER, equities(2));

    // -1 means the thread is still waiting; afterwards it holds 0 for a timeout or stop and 1 for
    // ready.
    std::atomic<int> result{-1};
    std::thread short_wait([&] { result = stream->wait_ready(400) ? 1 : 0; });
    ASSERT_TRUE(wait_until([&] { return result.load() >= 0; }, 20s));
    short_wait.join();
    EXPECT_EQ(result.load(), 0);

    std::atomic<int> long_result{-1};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread long_wait([&] { long_result = stream->wait_ready(20000) ? 1 : 0; });
    // A condition that is never true makes this a plain 200 ms pause that keeps events running,
    // giving the other thread time to enter its wait.
    wait_until([] { return false; }, 200ms);
    stream->stop();
    ASSERT_TRUE(wait_until([&] { return long_result.load() >= 0; }, 10s));
    long_wait.join();
    EXPECT_EQ(long_result.load(), 0);
    // Under 15 s shows that stop() ended the wait, since its own deadline would have taken 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST_F(QuoteStreamTest, NoSignedInClient)
{
    // Counts connection attempts, as the stream asks for a token source once per attempt. The
    // source is null here, so each attempt fails without any simulator.
    int asked = 0;
    QuoteStream stream([&asked] {
        ++asked;
        return std::shared_ptr<QuoteTokenSource>();
    });
    stream.set_timer_scale(0.001);
    QStringList failures;
    QStringList status;
    QObject::connect(&stream, &QuoteStream::failed, &stream, [&](const QString& m) { failures << m; });
    QObject::connect(&stream, &QuoteStream::statusChanged, &stream, [&](const QString& m) { status << m; });
    // The next call lacks the extra entries given here, MSFT among them, which stands in the
    // second list but not in the first. Both calls must come down to the same sets, or the second
    // would start another attempt.
    stream.set_consumer(u"results"_s, {u"AAPL"_s, u""_s}, {u"AAPL"_s, u"MSFT"_s});
    stream.set_consumer(u"results"_s, {u"AAPL"_s}, {u"AAPL"_s}); // same sets after cleaning: nothing
    // Exactly one connection attempt so far.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(failures, QStringList{u"not authenticated"_s});
    EXPECT_EQ(status, QStringList{u"Live: not authenticated — reconnecting in 2s"_s});
    // The later failures come from the retry timer: 2 s and 4 s shrink to 2 ms and 4 ms at this
    // scale.
    ASSERT_TRUE(wait_until([&] { return failures.size() >= 3; }, 10s));
    stream.stop();
    EXPECT_FALSE(stream.has_client());
}

TEST_F(QuoteStreamTest, FailureWhileTheRetryTimerRunsSchedulesNothingNew)
{
    int asked = 0;
    QuoteStream stream([&asked] {
        ++asked;
        return std::shared_ptr<QuoteTokenSource>();
    });
    QStringList failures;
    QStringList status;
    QObject::connect(&stream, &QuoteStream::failed, &stream, [&](const QString& m) { failures << m; });
    QObject::connect(&stream, &QuoteStream::statusChanged, &stream, [&](const QString& m) { status << m; });
    stream.set_consumer(u"results"_s, {u"AAPL"_s}); // fails; the retry timer waits its real 2 s
    // The delay is doubled as soon as a retry is scheduled, so while the 2 s timer runs this
    // already holds the 4 s meant for the one after it.
    ASSERT_EQ(stream.retry_delay_ms(), 4000);
    stream.set_consumer(u"positions"_s, {u"MSFT"_s}); // a second attempt fails while the timer runs
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(failures.size(), 2);
    // Both attempts report failed, but the second adds no status text and does not double the
    // delay again, because a retry is already pending.
    EXPECT_EQ(status, QStringList{u"Live: not authenticated — reconnecting in 2s"_s});
    EXPECT_EQ(stream.retry_delay_ms(), 4000);
    stream.stop();
}

TEST_F(QuoteStreamTest, StaleQuotesDoNotSurviveAReconnect)
{
    start_sim();
    auto stream = make_stream();
    stream->set_timer_scale(0.01);
    stream->set_channel_open_timeout_ms(300);
    const QStringList eq = equities(5);
    const auto priced = [](const Quote& q) { return q.price() > 0; };
    stream->set_consumer(SCAN_CONSUMER, eq);
    ASSERT_TRUE(wait_until([&] { return stream->store().priced(eq, priced) == 5; }, 20s));

    // The feed drops and the next connection does not get as far as quoting.
    m_sim.set_never_authorize(true);
    m_sim.close_feed_connections();
    ASSERT_TRUE(wait_until([&] { return m_sim.ws_connections() >= 2 && !stream->is_ready(); }, 20s));
    // A scan's wait right after the reconnect counts nothing from before the outage.
    std::atomic<int> counted{-1};
    // wait_for gives up after 0.3 s and returns how many symbols passed, so any price left from
    // the first connection would show up as a count above 0.
    std::thread worker([&] { counted = stream->store().wait_for(eq, priced, 0.3); });
    ASSERT_TRUE(wait_until([&] { return counted.load() >= 0; }, 20s));
    worker.join();
    EXPECT_EQ(counted.load(), 0);
    EXPECT_EQ(stream->store().size(), 0);

    // Once a connection opens again the prices are fresh ones.
    m_sim.set_never_authorize(false);
    stream->set_channel_open_timeout_ms(20000);
    ASSERT_TRUE(wait_until([&] { return stream->store().priced(eq, priced) == 5; }, 30s));
    stream->stop();
}

TEST_F(QuoteStreamTest, ReleasingWhatIsStillWantedNeverRecycles)
{
    start_sim();
    auto stream = make_stream();
    const QStringList table = synthetic(u"ROW"_s, 4500);
    stream->set_consumer(u"results"_s, table);
    // These 100 symbols are already in the table, so the union stays 4500 and releasing them frees
    // nothing that a recycle could shed.
    stream->set_consumer(SCAN_CONSUMER, table.mid(0, 100));
    ASSERT_TRUE(wait_until([&] { return stream->is_ready(); }, 20s));
    ASSERT_EQ(stream->subscribed_count(), 4500);
    m_status.clear();
    stream->release_consumer(SCAN_CONSUMER);
    // Leaves time for a recycle to show itself, as the checks below are all about something not
    // happening.
    wait_until([] { return false; }, 300ms);
    EXPECT_TRUE(stream->is_ready());
    EXPECT_EQ(stream->subscribed_count(), 4500);
    EXPECT_EQ(m_sim.ws_connections(), 1);
    EXPECT_FALSE(m_status.contains(u"Refreshing live stream…"_s));
    stream->stop();
}

TEST_F(QuoteStreamTest, SummariesFollowTheConsumersThatWantThem)
{
    start_sim();
    auto stream = make_stream();
    const QStringList options = liquid_options(4);
    ASSERT_EQ(options.size(), 4);
    const auto sorted = [](QStringList list) {
        list.sort();
        return list;
    };
    const auto subscribed = [&](const QStringList& want) {
        return wait_until([&] { return m_sim.feed_subscribed(u"Summary"_s) == sorted(want); }, 20s);
    };
    // The fourth list names the symbols that need Summary events; quotes are subscribed for the
    // whole first list.
    stream->set_consumer(u"results"_s, options, {}, options.mid(0, 2));
    ASSERT_TRUE(subscribed(options.mid(0, 2))) << m_sim.feed_subscribed(u"Summary"_s).join(u' ').toStdString();
    for (const QString& o : options.mid(0, 2)) {
        const qint64 want = m_sim.market().open_interest(*m_sim.market().find_option(o));
        EXPECT_TRUE(wait_until([&] { return stream->quote(o).open_interest == want; }, 20s)) << o.toStdString();
    }
    EXPECT_FALSE(stream->quote(options[3]).open_interest) << "no Summary asked, none kept";

    // Two consumers: the union; one released: its Summary goes, its quotes stay subscribed.
    stream->set_consumer(SCAN_CONSUMER, options.mid(2), {}, options.mid(2));
    EXPECT_TRUE(subscribed(options));
    stream->release_consumer(SCAN_CONSUMER);
    EXPECT_TRUE(subscribed(options.mid(0, 2)));
    EXPECT_EQ(stream->subscribed_summaries(), QSet<QString>(options.cbegin(), options.cbegin() + 2));

    // Wanted no more: none left, the quotes still streaming on the one connection.
    stream->set_consumer(u"results"_s, options);
    EXPECT_TRUE(subscribed({}));
    EXPECT_TRUE(stream->subscribed_summaries().isEmpty());
    EXPECT_EQ(m_sim.feed_subscribed(u"Quote"_s), sorted(options));
    EXPECT_EQ(m_sim.ws_connections(), 1);
    stream->stop();
    EXPECT_TRUE(wait_until([&] { return m_sim.feed_subscribed(u"Quote"_s).isEmpty(); }, 20s))
        << "a closed connection subscribes nothing";
}

// Waits on the simulator alone, without running this thread's event loop, so
// that the stream's queued slots stay undelivered meanwhile.
bool poll_without_events(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is checked at least once however short the
    // limit is.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_F(QuoteStreamTest, LateReadyFromAReplacedClientIsIgnored)
{
    start_sim();
    auto stream = make_stream();
    int connected = 0;
    QObject::connect(stream.get(), &QuoteStream::connected, stream.get(), [&] { ++connected; });
    stream->set_consumer(u"results"_s, equities(1));
    stream->set_consumer(SCAN_CONSUMER, synthetic(u"BIG"_s, 4500));
    // The first client opens its channel and sends its queued frames; its `ready`
    // waits in this thread's queue.
    ASSERT_TRUE(poll_without_events([&] { return m_sim.counters().feed_subscriptions >= 24; }, 20s));
    // The simulator seeing the subscriptions does not prove that `ready` has been queued yet, so
    // the client's thread gets a little longer. is_ready() stays false because this thread has not
    // run the slot.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stream->is_ready());

    // Replaced by a client that never gets authorized.
    m_sim.set_never_authorize(true);
    stream->release_consumer(SCAN_CONSUMER);
    EXPECT_TRUE(m_status.contains(u"Refreshing live stream…"_s));
    // Running events now delivers the first client's `ready`. Taking it for the new client's would
    // set is_ready() and emit connected, though the new channel cannot open.
    wait_until([] { return false; }, 1000ms);
    EXPECT_FALSE(stream->is_ready());
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(stream->subscribed_count(), 0); // nothing subscribed on the new client's behalf
    stream->stop();
}

TEST_F(QuoteStreamTest, LateFailureFromAReplacedClientIsIgnored)
{
    start_sim();
    auto stream = make_stream();
    stream->set_timer_scale(0.01);
    QStringList failures;
    QObject::connect(stream.get(), &QuoteStream::failed, stream.get(), [&](const QString& m) { failures << m; });
    stream->set_consumer(u"results"_s, equities(1));
    stream->set_consumer(SCAN_CONSUMER, synthetic(u"BIG"_s, 4500));
    ASSERT_TRUE(wait_until([&] { return stream->is_ready() && stream->subscribed_count() == 4501; }, 20s));

    // The first client's failure waits in this thread's queue while a recycle replaces it.
    test::LogCapture logs;
    m_sim.close_feed_connections();
    // The log is how the test learns that the client has noticed the close without running events,
    // which would deliver the failure too early.
    ASSERT_TRUE(poll_without_events([&] { return logs.has(u"DXLinkLive WS error: "_s); }, 20s));
    std::this_thread::sleep_for(200ms);
    stream->release_consumer(SCAN_CONSUMER);

    ASSERT_TRUE(wait_until([&] { return stream->is_ready(); }, 20s));
    wait_until([] { return false; }, 500ms);
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u","_s).toStdString();
    EXPECT_TRUE(stream->is_ready());
    // One connection from the start and one from the recycle; a third would mean that the old
    // client's failure had been charged to its replacement.
    EXPECT_EQ(m_sim.ws_connections(), 2);
    for (const QString& s : std::as_const(m_status))
        EXPECT_FALSE(s.contains(u"reconnecting"_s)) << s.toStdString();
    stream->stop();
}

TEST_F(QuoteStreamTest, OversizedMessageReconnects)
{
    start_sim();
    auto stream = make_stream();
    stream->set_timer_scale(0.01);
    stream->set_consumer(u"results"_s, equities(3));
    ASSERT_TRUE(wait_until([&] { return stream->is_ready(); }, 20s));
    ASSERT_TRUE(m_sim.inject_feed_frame(u"oversized"_s));
    ASSERT_TRUE(wait_until(
        [&] { return m_status.contains(u"Live: connection closed: message too large — reconnecting in 2s"_s); }, 30s));
    // The new connection must carry the three symbols again without a new set_consumer call.
    ASSERT_TRUE(wait_until([&] { return stream->is_ready() && m_sim.ws_connections() == 2; }, 20s));
    EXPECT_EQ(stream->subscribed_count(), 3);
    stream->stop();
}

} // namespace
