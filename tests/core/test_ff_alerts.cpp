/*
 * Exercises FfAlertTracker, which takes one figure at a time per key and decides whether to
 * notify, and ticker_pair_key, which builds such keys. The first figure seen for a key sets its
 * state silently; a notification comes later, when a figure crosses to the alert side. A shared
 * case table drives whole sequences, and the other tests cover separate keys, forgetting,
 * non-finite input and key texts.
 */
#include "core/ff_alerts.h"
#include "ff_alert_cases.h"

#include <gtest/gtest.h>

using namespace kestrive;
using namespace Qt::StringLiterals;

class FfAlertSequence : public ::testing::TestWithParam<test::FfAlertCase> {};

TEST_P(FfAlertSequence, RaisesExactlyTheExpectedNotifications)
{
    const test::FfAlertCase& c = GetParam();
    FfAlertTracker tracker(c.side);
    // Holds the indices of the figures that notified. Comparing the whole list with notify_at
    // catches a missing, an extra and a late notification alike.
    std::vector<int> fired;
    for (int i = 0; i < int(c.figures.size()); ++i) {
        if (tracker.update(u"row"_s, c.threshold, c.figures[i])) {
            fired.push_back(i);
            // A notification always comes with its badge.
            EXPECT_TRUE(tracker.raised(u"row"_s)) << "step " << i;
        }
    }
    EXPECT_EQ(fired, c.notify_at);
    EXPECT_EQ(tracker.raised(u"row"_s), c.raised_at_end);
}

INSTANTIATE_TEST_SUITE_P(Cases, FfAlertSequence, ::testing::ValuesIn(test::ff_alert_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FfAlertTracker, KeysAreIndependentAndForgettable)
{
    FfAlertTracker tracker(AlertSide::Above);
    // 0.1 is under the 0.3 threshold, so a becomes known but not raised, and the later 0.4 crosses
    // it and notifies.
    EXPECT_FALSE(tracker.update(u"a"_s, 0.3, 0.1));
    EXPECT_FALSE(tracker.update(u"b"_s, 0.3, 0.5)); // first sight: raised, silent
    EXPECT_TRUE(tracker.raised(u"b"_s));
    EXPECT_TRUE(tracker.update(u"a"_s, 0.3, 0.4));
    EXPECT_FALSE(tracker.update(u"b"_s, 0.3, 0.6));
    EXPECT_TRUE(tracker.raised(u"a"_s));

    // Forgotten, a key starts again from its next figure without a notification.
    tracker.forget(u"a"_s);
    EXPECT_FALSE(tracker.knows(u"a"_s));
    EXPECT_FALSE(tracker.raised(u"a"_s));
    EXPECT_FALSE(tracker.update(u"a"_s, 0.3, 0.4));
    EXPECT_TRUE(tracker.raised(u"a"_s));
    tracker.clear();
    EXPECT_FALSE(tracker.knows(u"b"_s));
}

// A NaN threshold or an infinite figure must leave no trace: the key stays unknown, so its next
// finite figure still counts as first sight.
TEST(FfAlertTracker, NonFiniteThresholdNeverFires)
{
    FfAlertTracker tracker(AlertSide::Below);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(tracker.update(u"k"_s, std::nan(""), 0.5));
    EXPECT_FALSE(tracker.update(u"k"_s, std::nan(""), -0.5));
    EXPECT_FALSE(tracker.update(u"k"_s, 0.1, inf));
    EXPECT_FALSE(tracker.knows(u"k"_s));
}

// A {0, 0} pair falls back to the first pair; when that is {0, 0} too, the key is the bare ticker.
TEST(TickerPairKey, NamesTheTickerAndPairAndReadsRowsFromBeforePairsAsTheFirst)
{
    struct Case {
        const char* name;
        DtePair pair;
        DtePair first;
        QString key;
    };
    const std::vector<Case> cases{
        {"its own pair", {45, 90}, {30, 60}, u"SPY 45/90"_s},
        {"the first pair", {30, 60}, {30, 60}, u"SPY 30/60"_s},
        {"saved before pairs", {0, 0}, {30, 60}, u"SPY 30/60"_s},
        {"neither known", {0, 0}, {0, 0}, u"SPY"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ticker_pair_key(u"SPY"_s, c.pair, c.first), c.key);
    }

    // Two pairs of one ticker are two alerts.
    FfAlertTracker tracker(AlertSide::Above);
    const QString near = ticker_pair_key(u"SPY"_s, {30, 60}, {30, 60});
    const QString far = ticker_pair_key(u"SPY"_s, {60, 90}, {30, 60});
    EXPECT_FALSE(tracker.update(near, 0.3, 0.1));
    EXPECT_FALSE(tracker.update(far, 0.3, 0.1));
    EXPECT_TRUE(tracker.update(far, 0.3, 0.4));
    EXPECT_FALSE(tracker.raised(near));
}
