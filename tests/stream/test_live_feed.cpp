// LiveFeedController: coalescing, row mapping, status passing, and two tables on one stream.
#include "stream/live.h"

#include "sim_fixture.h"

#include <QSignalSpy>

#include <chrono>

using namespace kestrive;
using namespace kestrive::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Setting the provided flag marks the bid as really received, which also lets a test tell a bid of
// 0.0 from no bid at all.
Quote bid(double v)
{
    Quote q;
    q.bid = v;
    q.provided.bid = true;
    return q;
}

// A stream with no signed-in client: the controller logic needs no socket.
std::unique_ptr<QuoteStream> offline_stream()
{
    // The token callback returns a null source, which stands for "nobody is signed in". Tests then
    // emit the stream's signals themselves in place of a server.
    auto s = std::make_unique<QuoteStream>([] { return std::shared_ptr<QuoteTokenSource>(); });
    s->set_timer_scale(1000.0); // keep the "not authenticated" retries out of the way
    return s;
}

// Ten updates inside one coalescing window must give one notice holding the union of the affected
// rows. AAPL maps to rows 3 and 7 and the option to row 3, so the result is {3, 7}. MSFT never
// ticks, so row 1 stays out.
TEST(LiveFeed, TenTicksMakeOneNoticeAndSharedSymbolsMarkEveryRow)
{
    auto stream = offline_stream();
    LiveFeedController feed(stream.get(), u"results"_s);
    feed.start({{u"AAPL"_s, {u"3"_s, u"7"_s}}, {u".AAPL240119C150"_s, {u"3"_s}}, {u"MSFT"_s, {u"1"_s}}},
               {u"AAPL"_s, u"MSFT"_s});
    QSignalSpy dirty(&feed, &LiveFeedController::rowsDirty);

    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        Q_EMIT stream->quotesUpdated({{u".AAPL240119C150"_s, bid(1.0 + i)}, {u"AAPL"_s, bid(150.0)}});
    Q_EMIT stream->quotesUpdated({{u"ELSEWHERE"_s, bid(1.0)}});
    ASSERT_TRUE(dirty.wait(5000));
    // The clock was read before the first tick, so at least 200 ms shows that the notice was held
    // back and not sent with the first update.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    ASSERT_EQ(dirty.size(), 1);
    EXPECT_EQ(dirty.at(0).at(0).value<RowKeys>(), (RowKeys{u"3"_s, u"7"_s}));
    EXPECT_FALSE(dirty.wait(600)); // nothing more without new ticks
}

TEST(LiveFeed, UnknownSymbolsDoNotStartTheTimer)
{
    auto stream = offline_stream();
    // The 50 replaces the default interval to keep the test short. The 400 ms wait below is long
    // enough for a notice to appear if the unknown symbol had started the timer.
    LiveFeedController feed(stream.get(), u"results"_s, 50);
    feed.start({{u"AAPL"_s, {u"0"_s}}});
    QSignalSpy dirty(&feed, &LiveFeedController::rowsDirty);
    Q_EMIT stream->quotesUpdated({{u"TSLA"_s, bid(1.0)}});
    EXPECT_FALSE(dirty.wait(400));
}

// Stops with a row still waiting to be announced. That row must be dropped, and signals the stream
// emits afterwards must not be passed on.
TEST(LiveFeed, StopDropsPendingRowsAndSilencesTheStream)
{
    auto stream = offline_stream();
    LiveFeedController feed(stream.get(), u"positions"_s);
    QSignalSpy dirty(&feed, &LiveFeedController::rowsDirty);
    QSignalSpy status(&feed, &LiveFeedController::statusChanged);
    QSignalSpy failed(&feed, &LiveFeedController::failed);
    feed.start({{u"AAPL"_s, {u"p1"_s}}});
    EXPECT_TRUE(feed.is_active());
    Q_EMIT stream->statusChanged(u"Live: 1 symbol(s) streaming"_s);
    Q_EMIT stream->quotesUpdated({{u"AAPL"_s, bid(1.0)}});
    feed.stop();
    Q_EMIT stream->statusChanged(u"Live: 9 symbol(s) streaming"_s);
    Q_EMIT stream->failed(u"boom"_s);
    // Waiting runs the event loop, so a timer left running by stop() would get its chance to fire
    // and fail the check.
    EXPECT_FALSE(dirty.wait(500));
    QStringList texts;
    for (const auto& args : std::as_const(status))
        texts << args.at(0).toString();
    // The first text may be the stream's own "not authenticated" retry notice.
    EXPECT_TRUE(texts.contains(u"Live: 1 symbol(s) streaming"_s));
    // stop() announces the lost connection itself, once and as the last text, so a status label
    // does not keep showing the earlier "Live" message.
    EXPECT_EQ(texts.count(u"No live connection"_s), 1);
    EXPECT_EQ(texts.last(), u"No live connection"_s);
    EXPECT_FALSE(texts.contains(u"Live: 9 symbol(s) streaming"_s));
    // The stream may report failures of its own because nobody is signed in, so the test looks for
    // "boom" and does not demand an empty list.
    for (const auto& args : std::as_const(failed))
        EXPECT_NE(args.at(0).toString(), u"boom"_s);
}

// A symbol the results already stream sends nothing new until it moves, so a
// position joining it must be priced from the quote the stream holds.
TEST(LiveFeed, StartMarksRowsWhoseSymbolsAlreadyHaveAQuote)
{
    auto stream = offline_stream();
    // Filled before the controller starts and without emitting quotesUpdated, so the notice can
    // come from nowhere but start() looking at the store.
    stream->store().merge({{u".AAPL240119C150"_s, bid(2.5)}});
    LiveFeedController feed(stream.get(), u"positions"_s, 50);
    // Attached before start(), unlike in the tests above, because here start() itself is what
    // leads to the notice.
    QSignalSpy dirty(&feed, &LiveFeedController::rowsDirty);
    feed.start({{u".AAPL240119C150"_s, {u"p1"_s}}, {u".AAPL240216C150"_s, {u"p2"_s}}});
    ASSERT_TRUE(dirty.wait(2000));
    // The second option has no stored quote, so its row p2 is not marked.
    EXPECT_EQ(dirty.at(0).at(0).value<RowKeys>(), RowKeys{u"p1"_s});
}

// Presence is judged by the provided flag and not by the value: a bid of 0.0 counts, a last that
// never came does not. Without a field name, one provided field is enough.
TEST(LiveFeed, HasQuoteTellsAZeroBidFromNone)
{
    auto stream = offline_stream();
    LiveFeedController feed(stream.get());
    stream->store().merge({{u".X240119C1"_s, bid(0.0)}});
    EXPECT_TRUE(feed.has_quote(u".X240119C1"_s, u"bid"_s));
    EXPECT_FALSE(feed.has_quote(u".X240119C1"_s, u"last"_s));
    EXPECT_TRUE(feed.has_quote(u".X240119C1"_s));
    EXPECT_FALSE(feed.has_quote(u"NEVER"_s));
    EXPECT_FALSE(feed.is_connected());
}

class LiveFeedNet : public SimClientTest {};

TEST_F(LiveFeedNet, TwoTablesOnOneStreamEachSeeTheirOwnRows)
{
    // Prices must keep moving, since the second half of the test waits for fresh updates after one
    // table has stopped.
    m_config.tick_rate_hz = 20;
    start_sim();
    auto tokens = m_tokens;
    QuoteStream stream([tokens] { return tokens; });
    const QStringList eq = equities(6);
    LiveFeedController results(&stream, u"results"_s);
    LiveFeedController positions(&stream, u"positions"_s);
    RowKeys results_rows;
    RowKeys positions_rows;
    // Rows may arrive spread over several notices, so they are united until both sets are full. A
    // row of the other table would stay in the set and fail the exact comparison.
    QObject::connect(&results, &LiveFeedController::rowsDirty, &results,
                     [&](const RowKeys& r) { results_rows.unite(r); });
    QObject::connect(&positions, &LiveFeedController::rowsDirty, &positions,
                     [&](const RowKeys& r) { positions_rows.unite(r); });
    results.start({{eq[0], {u"0"_s}}, {eq[1], {u"1"_s}}, {eq[2], {u"2"_s}}}, {eq[0]});
    positions.start({{eq[3], {u"pos-a"_s}}, {eq[4], {u"pos-b"_s}}});

    ASSERT_TRUE(wait_until([&] { return results_rows.size() == 3 && positions_rows.size() == 2; }, 30s));
    EXPECT_EQ(results_rows, (RowKeys{u"0"_s, u"1"_s, u"2"_s}));
    EXPECT_EQ(positions_rows, (RowKeys{u"pos-a"_s, u"pos-b"_s}));
    EXPECT_TRUE(results.is_connected());

    // Stopping one table leaves the other streaming on the same connection.
    results.stop();
    // Cleared after the stop, so a row found here must come from a later notice.
    positions_rows.clear();
    ASSERT_TRUE(wait_until([&] { return !positions_rows.isEmpty(); }, 30s));
    EXPECT_TRUE(stream.is_ready());
    // Both tables shared one socket, and stopping the first neither closed it nor opened another.
    // is_connected() is per controller: false for the stopped one while the stream is still ready.
    EXPECT_EQ(m_sim.ws_connections(), 1);
    EXPECT_FALSE(results.is_connected());
    stream.stop();
}

} // namespace
