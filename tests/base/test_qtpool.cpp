/*
 * Pins down how parallel_map behaves: it runs a function over a sequence on worker threads and
 * returns pairs of item and result in order of completion. Progress and cancel callbacks run on
 * the calling thread, and an exception travels inside the result of its own item. To make
 * scheduling visible, the tests use semaphores, a peak counter and short sleeps, and they guard
 * whatever the workers share with a mutex or atomics.
 */
#include "base/qtpool.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrive;

TEST(ParallelMap, EmptyInputBuildsNothingAndCallsNoCallback)
{
    // Both callbacks raise the same counter, so zero proves that neither ran.
    int calls = 0;
    const auto out = parallel_map([](int x) { return x; }, std::vector<int>{}, 4, [&](int, int) { ++calls; },
                                  [&] {
                                      ++calls;
                                      return false;
                                  });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(calls, 0);
}

TEST(ParallelMap, ProgressRunsOnTheCallingThreadOncePerItem)
{
    std::vector<std::pair<int, int>> progress;
    std::vector<QThread*> progressThreads;
    std::vector<QThread*> cancelThreads;
    // Guards workerThreads, which up to three workers may change at once. The other vectors need
    // no lock because their callbacks stay on the calling thread.
    QMutex mutex;
    std::set<QThread*> workerThreads;
    const auto out = parallel_map(
        [&](int x) {
            QMutexLocker lock(&mutex);
            workerThreads.insert(QThread::currentThread());
            return x * 10;
        },
        std::vector<int>{1, 2, 3}, 3,
        [&](int done, int total) {
            progress.emplace_back(done, total);
            progressThreads.push_back(QThread::currentThread());
        },
        [&] {
            cancelThreads.push_back(QThread::currentThread());
            return false;
        });
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    for (QThread* t : progressThreads)
        EXPECT_EQ(t, QThread::currentThread());
    // The cancel callback is asked once per finished item here, the last one included.
    EXPECT_EQ(cancelThreads.size(), 3u);
    for (QThread* t : cancelThreads)
        EXPECT_EQ(t, QThread::currentThread());
    EXPECT_FALSE(workerThreads.count(QThread::currentThread()));
    ASSERT_EQ(out.size(), 3u);
    for (const auto& [item, result] : out)
        EXPECT_EQ(result.value(), item * 10);
}

// Item k waits until the items after it have finished, so the order of
// completion is the reverse of the order of the items.
TEST(ParallelMap, ResultsComeInCompletionOrder)
{
    constexpr int n = 4;
    QSemaphore gates[n];
    const auto out = parallel_map(
        [&](int k) {
            // Item 3 has no gate and finishes first. All four workers are needed: with three,
            // items 0 to 2 could hold them all while item 3 never started. The timeout turns such
            // a deadlock into a failed result.
            if (k < n - 1 && !gates[k].tryAcquire(1, 60000))
                throw std::runtime_error("gate never opened");
            return k;
        },
        std::vector<int>{0, 1, 2, 3}, n,
        [&](int done, int) {
            // With n = 4, done = 1 opens gate 2, done = 2 opens gate 1 and done = 3 opens gate 0.
            // At done = 4 the index would be -1, so nothing is released.
            if (n - 1 - done >= 0)
                gates[n - 1 - done].release();
        });
    std::vector<int> order;
    for (const auto& [item, result] : out) {
        EXPECT_TRUE(result.has_value()) << result.error_message().toStdString();
        order.push_back(item);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
}

TEST(ParallelMap, AFailingItemCarriesItsErrorAndTheOthersTheirValues)
{
    const auto out = parallel_map(
        [](const std::string& s) -> int {
            if (s == "bad")
                throw std::invalid_argument("no number in bad");
            return int(s.size());
        },
        std::vector<std::string>{"a", "bad", "ccc"});
    ASSERT_EQ(out.size(), 3u);
    for (const auto& [item, result] : out) {
        // Results may arrive in any order, so the failing one is found by its item, not by
        // position.
        if (item == "bad") {
            EXPECT_FALSE(result.has_value());
            EXPECT_EQ(result.error_message(), QStringLiteral("no number in bad"));
            // Asking for the value throws the original exception type again, not merely its
            // message.
            EXPECT_THROW(result.value(), std::invalid_argument);
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result.value(), int(item.size()));
            EXPECT_FALSE(result.error());
        }
    }
}

TEST(ParallelMap, FewerThanOneWorkerMeansOne)
{
    for (int workers : {0, -5}) {
        std::atomic<int> running{0}, peak{0};
        // Twelve equal zeros: duplicates are not merged, so twelve results must come back.
        std::vector<int> items(12);
        const auto out = parallel_map(
            [&](int) {
                const int now = ++running;
                int seen = peak.load();
                // Raises peak only if this count is higher. A failed exchange reloads seen with
                // the current peak and the loop tests again, so a lower count never overwrites a
                // higher one.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
                // Holds each call open long enough for a second worker, if there were one, to
                // overlap and push the peak to 2.
                QThread::msleep(5);
                --running;
                return 0;
            },
            items, workers);
        EXPECT_EQ(out.size(), items.size());
        EXPECT_EQ(peak.load(), 1) << "max_workers " << workers;
    }
}

TEST(ParallelMap, CancellingLeavesUnstartedTasksUnrun)
{
    std::vector<int> items(100);
    for (int i = 0; i < 100; ++i)
        items[size_t(i)] = i;
    QMutex mutex;
    std::set<int> started;
    int askedToCancel = 0;
    const auto out = parallel_map(
        [&](int i) {
            {
                // The lock ends before the sleep; held across it, the two workers would run one
                // after the other.
                QMutexLocker lock(&mutex);
                started.insert(i);
            }
            QThread::msleep(30);
            return i;
        },
        items, 2, {},
        [&] {
            ++askedToCancel;
            return true;
        });
    // After the first true answer the question is not repeated, although items already running
    // still finish.
    EXPECT_EQ(askedToCancel, 1);
    std::set<int> returned;
    for (const auto& [item, result] : out)
        returned.insert(item);
    QMutexLocker lock(&mutex);
    EXPECT_EQ(returned, started); // whatever started finished and came back; nothing else ran
    EXPECT_GE(returned.size(), 1u);
    // Two workers at 30 ms an item start only a few before the cancel takes effect. The bound of
    // 20 leaves room for a slow machine yet stays far below the 100 queued.
    EXPECT_LT(returned.size(), 20u);
}

TEST(ParallelMap, TakesAnySequenceOnce)
{
    // A QStringList instead of a std::vector shows that other containers work as input.
    const QStringList symbols{QStringLiteral("AAPL"), QStringLiteral("SPY")};
    const auto out = parallel_map([](const QString& s) { return s.size(); }, symbols, 2);
    ASSERT_EQ(out.size(), 2u);
    for (const auto& [symbol, result] : out)
        EXPECT_EQ(*result, symbol.size());
}
