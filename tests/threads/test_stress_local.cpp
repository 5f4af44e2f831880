// Many threads at once on what synchronises through our own locks and atomics
// with no event loop in between: the quote store, the pacer, the chain cache
// and the fan-out. Written for ThreadSanitizer (make tsan), which must report
// nothing; in the other trees they are ordinary tests of the same invariants.
// Iteration counts are bounded and nothing depends on timing.
#include "base/qtpool.h"
#include "broker/chain_cache.h"
#include "broker/rate_limiter.h"
#include "stream/live.h"
#include "stream/quote_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

QStringList names(const QString& prefix, int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << prefix + QString::number(i);
    return out;
}

Quote bid_quote(double bid)
{
    Quote q;
    q.bid = bid;
    q.provided.bid = true;
    return q;
}

bool has_bid(const Quote& q)
{
    return q.bid > 0.0;
}

void join_all(std::vector<std::thread>& threads)
{
    for (auto& t : threads)
        t.join();
    threads.clear();
}

// ---------------------------------------------------------------- QuoteStore

// Socket-thread merges, GUI-thread clears and reads, a consumer change's
// retain and scan waiters, all on one store. Waiters ask for every target
// with the quiet exit out of reach, so they can only leave by coverage, which
// the last merge guarantees; a lost wake-up would show as a short count.
TEST(QuoteStoreStress, MergesClearsRetainsAndWaitersTogether)
{
    QuoteStore store;
    const QStringList targets = names(u"T"_s, 240);
    const QStringList others = names(u"O"_s, 60);
    QSet<QString> keep(targets.cbegin(), targets.cend());
    std::latch go(1);
    std::vector<std::thread> threads;

    std::vector<int> waited(4, -1);
    std::vector<std::thread> waiters;
    for (int w = 0; w < 4; ++w)
        waiters.emplace_back([&, w] { waited[w] = store.wait_for(targets, has_bid, 600.0, 1.0, 600.0); });

    // Short waits take the quiet and timeout exits while everything else runs.
    std::atomic<int> short_waits{0};
    threads.emplace_back([&] {
        go.wait();
        for (int i = 0; i < 20; ++i) {
            const int n = store.wait_for(targets.mid(i * 10, 30), has_bid, 0.002, QUOTE_COVERAGE, 0.001);
            if (n >= 0 && n <= 30)
                ++short_waits;
        }
    });
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            go.wait();
            for (int round = 0; round < 120; ++round) {
                QuoteMap batch;
                for (int i = w; i < targets.size(); i += 4)
                    batch.insert(targets[i], bid_quote(0.5 + round));
                batch.insert(others[(w * 7 + round) % others.size()], bid_quote(1.0));
                store.merge(batch);
            }
        });
    }
    std::atomic<int> reads{0};
    threads.emplace_back([&] {
        go.wait();
        for (int i = 0; i < 200; ++i) {
            const Quote q = store.get(targets[i % targets.size()]);
            const QuoteMap some = store.snapshot(targets.mid(i % 200, 20));
            const int priced = store.priced(targets, has_bid);
            if (q.bid >= 0 && some.size() <= 20 && priced <= targets.size() && store.size() >= 0)
                ++reads;
        }
        reads += int(store.snapshot().size() >= 0);
    });
    threads.emplace_back([&] {
        go.wait();
        for (int i = 0; i < 60; ++i) {
            if (i % 3 == 0)
                store.clear();
            else
                store.retain(keep);
            std::this_thread::yield();
        }
    });
    go.count_down();
    join_all(threads);

    QuoteMap all;
    for (const QString& s : targets)
        all.insert(s, bid_quote(100.0));
    store.merge(all);
    join_all(waiters);

    for (int n : waited)
        EXPECT_EQ(n, targets.size());
    EXPECT_EQ(short_waits.load(), 20);
    EXPECT_EQ(reads.load(), 201);
    EXPECT_EQ(store.priced(targets, has_bid), targets.size());
    const int held = store.size();
    EXPECT_EQ(store.retain(keep), held - targets.size());
    EXPECT_EQ(store.size(), targets.size());
}

// ---------------------------------------------------------------- RateLimiter

// Chain workers taking slots while others report 429s and successes and read
// the stats. Time stands still, so every slot but the first is a wait, and
// slots are handed out strictly one after another: no two callers may ever
// receive the same one.
TEST(RateLimiterStress, EveryCallerGetsItsOwnSlot)
{
    std::mutex waits_mutex;
    std::vector<double> waits;
    RateLimiter limiter(
        CHAIN_RATE_START, CHAIN_RATE_MIN, CHAIN_RATE_MAX, [] { return 1000.0; },
        [&](double seconds) {
            std::lock_guard lock(waits_mutex);
            waits.push_back(seconds);
        });
    constexpr int ACQUIRERS = 6;
    constexpr int ACQUIRES = 150;
    constexpr int REPORTS = 60;
    std::latch go(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < ACQUIRERS; ++t) {
        threads.emplace_back([&] {
            go.wait();
            for (int i = 0; i < ACQUIRES; ++i)
                limiter.acquire();
        });
    }
    std::atomic<int> stats_ok{0};
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            go.wait();
            for (int i = 0; i < REPORTS; ++i) {
                if (t == 0 && i % 3 == 0)
                    limiter.throttled(i % 2 ? std::optional<double>(0.25) : std::nullopt);
                else
                    limiter.succeeded();
                const auto stats = limiter.stats();
                const double rate = limiter.rate();
                if (stats["rate"].get<double>() >= CHAIN_RATE_MIN && rate <= CHAIN_RATE_MAX
                    && limiter.paused_until() >= 0 && limiter.throttles() >= 0)
                    ++stats_ok;
            }
        });
    }
    go.count_down();
    join_all(threads);

    EXPECT_EQ(stats_ok.load(), 2 * REPORTS);
    EXPECT_EQ(limiter.throttles(), REPORTS / 3);
    // Only a slot at the present instant needs no wait: the first, unless a 429 came first.
    ASSERT_GE(waits.size(), size_t(ACQUIRERS * ACQUIRES - 1));
    ASSERT_LE(waits.size(), size_t(ACQUIRERS * ACQUIRES));
    std::sort(waits.begin(), waits.end());
    EXPECT_GT(waits.front(), 0.0);
    EXPECT_EQ(std::adjacent_find(waits.begin(), waits.end()), waits.end()) << "two callers got one slot";
}

// ---------------------------------------------------------------- ChainCache

CompactChain chain_for(const QString& symbol, int strikes)
{
    ChainExpiration exp;
    exp.expiration_date = "2031-01-17";
    for (int k = 0; k < strikes; ++k)
        exp.strikes.push_back({double(100 + k), "." + symbol.toStdString() + "310117C" + std::to_string(100 + k)});
    return {ChainRoot{{exp}}};
}

// Chain workers putting and reading, the scan driver invalidating, the GUI
// clearing and seeding, and saves exporting, all at once on a small cache
// that evicts constantly. A chain read back is whole and belongs to its symbol.
TEST(ChainCacheStress, ConcurrentPutsReadsEvictionsAndClears)
{
    std::atomic<long> ticks{0};
    ChainCache cache(25, [&] { return 1e9 + double(ticks.fetch_add(1)); });
    const QStringList symbols = names(u"S"_s, 40);
    std::latch go(1);
    std::vector<std::thread> threads;
    std::atomic<int> hits{0};
    std::atomic<int> wrong{0};
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&, t] {
            go.wait();
            for (int i = 0; i < 300; ++i) {
                const QString& s = symbols[(t * 11 + i * 7) % symbols.size()];
                if (i % 3 == 0) {
                    cache.put(s, chain_for(s, 3 + s.mid(1).toInt() % 5));
                } else if (auto chain = cache.get(s, 1e12)) {
                    ++hits;
                    if (*chain != chain_for(s, 3 + s.mid(1).toInt() % 5))
                        ++wrong;
                }
                if (i % 40 == 39)
                    cache.invalidate({symbols[i % symbols.size()], u"NEVER"_s});
            }
        });
    }
    threads.emplace_back([&] {
        go.wait();
        for (int i = 0; i < 30; ++i) {
            const auto stats = cache.stats();
            if (i % 4 == 0)
                cache.clear();
            if (auto snapshot = cache.export_entries())
                cache.import_entries(*snapshot, 1e12);
            if (stats["entries"].get<int>() > 25)
                ++wrong;
            cache.loaded_from_disk();
            cache.dirty();
            std::this_thread::yield();
        }
    });
    go.count_down();
    join_all(threads);

    EXPECT_EQ(wrong.load(), 0);
    for (const QString& s : symbols)
        cache.put(s, chain_for(s, 3 + s.mid(1).toInt() % 5));
    const auto stats = cache.stats();
    EXPECT_EQ(stats["entries"].get<int>(), 25);
    const auto snapshot = cache.export_entries();
    ASSERT_TRUE(snapshot.has_value());
    qint64 bytes = 0;
    for (const auto& [symbol, entry] : *snapshot)
        bytes += entry.blob.size();
    EXPECT_EQ(stats["bytes"].get<qint64>(), bytes);
    // The 25 most recently put survive.
    for (const QString& s : symbols.mid(15))
        EXPECT_TRUE(snapshot->count(s)) << s.toStdString();
}

// ---------------------------------------------------------------- parallel_map

// Several scans fanning out at once, each with its own pool. Every task
// writes only its own slot with plain stores; the caller reads them after
// the call, so the hand-back must order the tasks' work before the return.
TEST(ParallelMapStress, ConcurrentFanOutsHandBackEveryTasksWork)
{
    constexpr int CALLERS = 4;
    constexpr int ITEMS = 150;
    std::latch go(1);
    std::vector<std::thread> callers;
    std::vector<std::vector<int>> slots(CALLERS, std::vector<int>(ITEMS, 0));
    std::vector<int> checked(CALLERS, 0);
    std::vector<int> errors(CALLERS, 0);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    for (int c = 0; c < CALLERS; ++c) {
        callers.emplace_back([&, c] {
            std::vector<int> items(ITEMS);
            std::iota(items.begin(), items.end(), 0);
            int last_progress = 0;
            go.wait();
            const auto out = parallel_map(
                [&](int i) {
                    const int now = ++running;
                    int seen = peak.load();
                    while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
                    slots[c][i] = i + 1;
                    --running;
                    if (i % 37 == 5)
                        throw std::runtime_error("item " + std::to_string(i));
                    return i * 2;
                },
                items, 6, [&](int done, int total) { last_progress = done == total ? done : last_progress; });
            int ok = 0;
            for (const auto& [item, result] : out) {
                if (result.has_value()
                        ? result.value() == item * 2 && slots[c][item] == item + 1
                        : result.error_message() == QString::fromStdString("item " + std::to_string(item)))
                    ++ok;
                if (!result.has_value())
                    ++errors[c];
            }
            checked[c] = out.size() == size_t(ITEMS) && last_progress == ITEMS ? ok : -1;
        });
    }
    go.count_down();
    join_all(callers);
    for (int c = 0; c < CALLERS; ++c) {
        EXPECT_EQ(checked[c], ITEMS) << "caller " << c;
        EXPECT_EQ(errors[c], 4) << "caller " << c;
    }
    EXPECT_LE(peak.load(), CALLERS * 6);
}

// A fan-out cancelled at its fifth completion while another runs to the end:
// the cancelled call returns exactly the tasks that ran, each once.
TEST(ParallelMapStress, CancellationReturnsExactlyTheTasksThatRan)
{
    constexpr int ITEMS = 200;
    std::vector<int> ran(ITEMS, 0);
    std::vector<int> items(ITEMS);
    std::iota(items.begin(), items.end(), 0);
    std::vector<std::pair<int, MapResult<int>>> cancelled_out;
    std::vector<std::pair<int, MapResult<int>>> full_out;
    std::thread full([&] { full_out = parallel_map([](int i) { return i; }, items, 4); });
    int asked = 0;
    std::thread cancelled([&] {
        cancelled_out = parallel_map(
            [&](int i) {
                ran[i] += 1;
                // Work that takes a little while, so the cancel lands before the last task
                // has started (a bare yield let all 200 finish first on a loaded machine).
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                return i;
            },
            items, 3, {}, [&] { return ++asked >= 5; });
    });
    full.join();
    cancelled.join();

    EXPECT_EQ(full_out.size(), size_t(ITEMS));
    EXPECT_GE(cancelled_out.size(), 5u);
    EXPECT_LT(cancelled_out.size(), size_t(ITEMS));
    std::set<int> returned;
    for (const auto& [item, result] : cancelled_out) {
        EXPECT_EQ(result.value(), item);
        EXPECT_TRUE(returned.insert(item).second) << "item " << item << " returned twice";
    }
    for (int i = 0; i < ITEMS; ++i)
        EXPECT_EQ(ran[i], returned.count(i) ? 1 : 0) << "item " << i;
    EXPECT_EQ(asked, 5);
}

// ---------------------------------------------------------------- thread affinity

// The affinity checks are live in this build: a live feed driven from a
// worker thread stops the process instead of racing the GUI thread.
TEST(ThreadAffinityDeathTest, GuiObjectCalledFromAWorkerThreadAborts)
{
#ifdef QT_NO_DEBUG
    GTEST_SKIP() << "Q_ASSERT is compiled out of this build type";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            LiveFeedController feed(nullptr, u"results"_s);
            std::thread worker([&] { feed.stop(); });
            worker.join();
        },
        "called from a thread other than the object's own");
}

} // namespace
