// QuoteStore: copies, retain, and the three exits of wait_for.
#include "stream/quote_store.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

using namespace kestrive;
using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

// Without the provided flag the store would have no sign that the bid was sent, so it is set for a
// bid of 0.0 as well.
Quote bid_quote(double bid)
{
    Quote q;
    q.bid = bid;
    q.provided.bid = true;
    return q;
}

// The test for "priced" handed to wait_for() and priced(). A stored quote with a bid of zero does
// not pass it.
bool has_bid(const Quote& q)
{
    return q.bid > 0.0;
}

// Numbers from zero: names("S", 3) gives S0, S1, S2.
QStringList names(const QString& prefix, int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << prefix + QString::number(i);
    return out;
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The expected counts are 95 percent of the symbols, rounded up: 21 symbols give 19.95, so 20,
// while 20 give exactly 19. Small sets therefore need every symbol, as 10 give 9.5 and so 10.
TEST(QuoteStore, CoverageTargets)
{
    const std::pair<int, int> table[] = {{1, 1}, {3, 3}, {10, 10}, {20, 19}, {21, 20}, {40, 38}, {100, 95}};
    for (const auto& [symbols, need] : table) {
        SCOPED_TRACE(symbols);
        EXPECT_EQ(QuoteStore::coverage_need(symbols), need);
        // Exactly `need` priced ends the wait at once; one fewer does not reach coverage.
        QuoteStore store;
        const QStringList syms = names(u"S"_s, symbols);
        QuoteMap updates;
        for (int i = 0; i < need - 1; ++i)
            updates.insert(syms[i], bid_quote(1.0));
        store.merge(updates);
        // A time-out of zero makes wait_for() report the current count without waiting, here one
        // short of the target.
        EXPECT_EQ(store.wait_for(syms, has_bid, 0.0), need - 1);
        store.merge({{syms[need - 1], bid_quote(1.0)}});
        const auto t0 = Clock::now();
        // The 30 s time-out is never meant to run. Returning within 5 s shows that reaching
        // coverage ended the wait.
        EXPECT_EQ(store.wait_for(syms, has_bid, 30.0), need);
        EXPECT_LT(seconds_since(t0), 5.0);
    }
}

TEST(QuoteStore, RepeatedTargetCountsOnce)
{
    QuoteStore store;
    store.merge({{u"A"_s, bid_quote(1.0)}});
    // One distinct symbol, priced: coverage reached immediately despite the long quiet period.
    EXPECT_EQ(store.wait_for({u"A"_s, u"A"_s, u"A"_s}, has_bid, 30.0, QUOTE_COVERAGE, 60.0), 1);
    EXPECT_EQ(store.wait_for({}, has_bid, 30.0), 0);
}

// Five of 20 targets get a price, well below the 19 needed, so coverage cannot end the wait. It
// must end because no further target was priced for a while.
TEST(QuoteStore, QuietExitWhileOtherSymbolsTick)
{
    QuoteStore store;
    const QStringList targets = names(u"T"_s, 20);
    std::atomic<bool> done{false};
    std::atomic<qint64> fifth_ns{0};
    std::thread feeder([&] {
        for (int i = 0; i < 5; ++i) {
            store.merge({{targets[i], bid_quote(1.0 + i)}});
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // Taken after the 30 ms sleep that follows the fifth merge, so the measured gap is
        // slightly shorter than the real one. The lower bound of 1.4 s leaves room for that.
        fifth_ns = Clock::now().time_since_epoch().count();
        // Unrelated symbols keep streaming; they must not hold the wait open.
        int n = 0;
        while (!done.load()) {
            store.merge({{u"OTHER%1"_s.arg(n++ % 50), bid_quote(2.0)}});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const int got = store.wait_for(targets, has_bid, 25.0);
    const auto end = Clock::now();
    // Must be set before the join, since the feeder loops until it sees the flag.
    done = true;
    feeder.join();
    EXPECT_EQ(got, 5);
    const double after_fifth =
        std::chrono::duration<double>(end - Clock::time_point(Clock::duration(fifth_ns.load()))).count();
    EXPECT_GE(after_fifth, 1.4);
    EXPECT_LT(after_fifth, 10.0); // far short of the 25 s time-out
}

// The quiet period of 0.1 s is much shorter than the 0.6 s time-out, yet the wait must last the
// full time: quiet does not count as an exit while no target is priced. The bound of 0.55 s allows
// for timer tolerance.
TEST(QuoteStore, TimeoutWithNothingPriced)
{
    QuoteStore store;
    store.merge({{u"X"_s, Quote{}}}); // provided nothing, priced nothing
    const auto t0 = Clock::now();
    EXPECT_EQ(store.wait_for(names(u"N"_s, 3), has_bid, 0.6, QUOTE_COVERAGE, 0.1), 0);
    EXPECT_GE(seconds_since(t0), 0.55);
}

TEST(QuoteStore, ZeroTimeoutReturnsCurrentCount)
{
    QuoteStore store;
    // A is priced, B is stored with a zero bid that the predicate rejects, and C is unknown, so
    // the count is 1.
    store.merge({{u"A"_s, bid_quote(1.0)}, {u"B"_s, bid_quote(0.0)}});
    const auto t0 = Clock::now();
    EXPECT_EQ(store.wait_for({u"A"_s, u"B"_s, u"C"_s}, has_bid, 0.0), 1);
    EXPECT_LT(seconds_since(t0), 1.0);
}

// Quiet period and time-out are both 30 s, so a merge that failed to wake the waiter would stall
// the test. The 100 ms delay gives the wait time to begin before the data arrives.
TEST(QuoteStore, WaiterWokenByMergeFromAnotherThread)
{
    QuoteStore store;
    const QStringList targets = names(u"W"_s, 4);
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QuoteMap all;
        for (const QString& s : targets)
            all.insert(s, bid_quote(1.0));
        store.merge(all);
    });
    EXPECT_EQ(store.wait_for(targets, has_bid, 30.0, QUOTE_COVERAGE, 30.0), 4);
    feeder.join();
}

TEST(QuoteStore, CopiesSnapshotRetainClear)
{
    QuoteStore store;
    Quote q;
    q.bid = 1.0;
    q.ask = 1.2;
    q.provided.bid = q.provided.ask = true;
    store.merge({{u"A"_s, q}, {u"B"_s, bid_quote(2.0)}});
    Quote trade;
    trade.last = 5.0;
    trade.provided.last = true;
    // Merging goes field by field. This quote provides just a last price, so the bid 1.0 and ask
    // 1.2 stored earlier must survive next to it.
    store.merge({{u"A"_s, trade}});

    Quote a = store.get(u"A"_s);
    EXPECT_DOUBLE_EQ(a.bid, 1.0);
    EXPECT_DOUBLE_EQ(a.last, 5.0);
    EXPECT_TRUE(a.provided.bid && a.provided.ask && a.provided.last);
    // get() hands out a copy, so changing it must leave the store as it was.
    a.bid = 99.0;
    EXPECT_DOUBLE_EQ(store.get(u"A"_s).bid, 1.0);

    const Quote none = store.get(u"ZZZ"_s);
    EXPECT_EQ(none, Quote{});
    EXPECT_TRUE(none.provided.empty());

    // A symbol that was never stored is left out instead of appearing as an empty quote. Called
    // without a list, snapshot() returns the whole store.
    const QuoteMap snap = store.snapshot({u"A"_s, u"B"_s, u"NEVER"_s});
    EXPECT_EQ(snap.size(), 2);
    EXPECT_EQ(store.snapshot().size(), 2);
    EXPECT_EQ(store.priced({u"A"_s, u"B"_s, u"NEVER"_s}, has_bid), 2);

    // retain() returns how many symbols it removed. Keeping A drops B, which gives 1; keeping
    // nothing then drops A, which gives 1 again and leaves the store empty.
    EXPECT_EQ(store.retain({u"A"_s}), 1);
    EXPECT_EQ(store.size(), 1);
    EXPECT_EQ(store.retain({}), 1);
    EXPECT_EQ(store.size(), 0);

    store.merge({{u"C"_s, bid_quote(1.0)}});
    store.clear();
    EXPECT_EQ(store.size(), 0);
}

TEST(QuoteStore, ConcurrentMergesAndWaiters)
{
    QuoteStore store;
    const QStringList targets = names(u"C"_s, 200);
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < 50; ++round) {
                QuoteMap batch;
                // Writer w takes every third symbol starting at w, so the three shares of 67, 67
                // and 66 cover all 200 without overlap. Bids start at 0.01, so a symbol counts as
                // priced from the first round.
                for (int i = w; i < targets.size(); i += 3)
                    batch.insert(targets[i], bid_quote(0.01 * (round + 1)));
                store.merge(batch);
                // The result is not used. The call adds reads that compete with the other threads'
                // merges.
                store.snapshot({targets[w]});
            }
        });
    }
    std::vector<std::thread> waiters;
    // Coverage of 1.0 makes each waiter hold out for all 200 symbols, so two waiters must add up
    // to 400. The sum is atomic because both threads add to it.
    std::atomic<int> total{0};
    for (int r = 0; r < 2; ++r)
        waiters.emplace_back([&] { total += store.wait_for(targets, has_bid, 30.0, 1.0, 30.0); });
    for (auto& t : writers)
        t.join();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(total.load(), 400);
}

} // namespace
