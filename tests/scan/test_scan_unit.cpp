// Pure parts of the scan: chain selection, leg resolution, the watchlist,
// the driver's deciding phases, calendar metrics and the result export.
#include "history/history_export.h"
#include "scan/results_export.h"
#include "scan/scanner.h"

#include "independent_ff.h"
#include "log_capture.h"
#include "scan_result_builder.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// The clock is fixed at mid-morning rather than midnight because days to expiry are counted as
// whole days up to local midnight of the expiration date. From 10:00 the next midnight is 14 hours
// away, so tomorrow counts as 0 days and today as -1.
const QDateTime NOW(QDate(2026, 3, 1), QTime(10, 0));

// The caller picks the strike's form by the argument it passes: std::string("100.0") gives a text
// strike and 100.0 a numeric one, and chain selection treats the two as different. The put symbol
// is left at its default, so chains built with this helper carry calls only.
StrikeEntry entry(StrikePrice price, const std::string& symbol)
{
    return StrikeEntry{std::move(price), symbol};
}

// An expiration whose chain-selection DTE at NOW is `dte` (a date dte + 1 days ahead).
ChainExpiration expiration_at(int dte, std::vector<StrikeEntry> strikes = {})
{
    // An omitted or empty list is replaced by two default strikes whose symbols carry the DTE,
    // such as .X20C100 for 20 days. A test can then tell from a symbol which expiration was
    // chosen. It also means this helper cannot build an expiration without strikes.
    if (strikes.empty())
        strikes = {entry(std::string("100.0"), ".X" + std::to_string(dte) + "C100"),
                   entry(std::string("105.0"), ".X" + std::to_string(dte) + "C105")};
    // For dte 20 the date is 21 days after 2026-03-01, which is 2026-03-22. Its midnight lies 20
    // days and 14 hours after NOW, and that rounds down to 20.
    return ChainExpiration{NOW.date().addDays(dte + 1).toString(Qt::ISODate).toStdString(), std::move(strikes)};
}

// Puts the expirations into one root in the order given, which matters because ties between
// equally near expirations go to the earlier one in the chain. An empty list still yields a root,
// so selection reports too_few_expirations:0 and not the no_chain_data of a chain without roots.
CompactChain chain_of(const std::vector<int>& dtes)
{
    ChainRoot root;
    for (int d : dtes)
        root.expirations.push_back(expiration_at(d));
    return {root};
}

// One run of select_chain: the DTEs listed in the chain, the targets and flex widths, and either
// the expected skip reason or the expected DTEs.
struct PickCase {
    // The name becomes part of the generated test's name, so it has to be unique within the suite
    // and made of letters and digits.
    const char* name;
    std::vector<int> dtes;
    // Targets and flex are in days. A flex of 0 sets no limit on the distance: target 45 accepts
    // 27 when nothing nearer is listed. A flex of 2 around 21 admits 19 to 23.
    int front, back, front_flex, back_flex;
    const char* reason; // empty: accepted
    // Read only for accepted cases, so the rejected ones leave them out.
    int want_front = 0, want_back = 0;
};

class ChainPick : public ::testing::TestWithParam<PickCase> {};

// Checks a choice from several sides: the DTEs, the dates and the symbols must point to the same
// expirations, so a chain that reports one expiration's DTE but carries another's strikes fails.
TEST_P(ChainPick, Selects)
{
    const PickCase& c = GetParam();
    const ChainInfo info = select_chain(u"XYZ"_s, chain_of(c.dtes), c.front, c.back, c.front_flex, c.back_flex, NOW);
    EXPECT_EQ(info.ticker, u"XYZ"_s);
    // The reason is a C string that is never null, so looking at its first character tells an
    // accepted case from a rejected one.
    if (*c.reason) {
        // This has to be an ASSERT, because the next line dereferences skip_reason, which holds
        // nothing when the chain was accepted.
        ASSERT_FALSE(info.ok());
        // The expected text is decoded as UTF-8 because some reasons contain the ± sign.
        EXPECT_EQ(*info.skip_reason, QString::fromUtf8(c.reason));
        return;
    }
    ASSERT_TRUE(info.ok()) << info.skip_reason->toStdString();
    EXPECT_EQ(info.front_dte, c.want_front);
    EXPECT_EQ(info.back_dte, c.want_back);
    // The date lies one day further out than the DTE, the same shift that expiration_at applies
    // when it builds the chain.
    EXPECT_EQ(info.front_exp_date, NOW.date().addDays(c.want_front + 1));
    EXPECT_EQ(info.back_exp_date, NOW.date().addDays(c.want_back + 1));
    ASSERT_EQ(info.front_strikes.size(), 2u);
    // The symbol carries the DTE of the expiration it was built for, so this proves that the
    // strikes came from the chosen front. With a front of 20 it is .X20C100.
    EXPECT_EQ(info.front_strikes[0].call_streamer_symbol, ".X" + std::to_string(c.want_front) + "C100");
    EXPECT_EQ(info.back_strikes[1].call_streamer_symbol, ".X" + std::to_string(c.want_back) + "C105");
}

// NearestWithoutFlex: 20 is 1 day from 21, and 48 is 3 days from 45. TieGoesToChainOrder: 20 and
// 22 are both 1 day from 21, so the first listed wins. EqualTargets: both targets land on 20,
// which leaves no later back. ExpiredFront: -1 is dropped and a single live expiration cannot make
// a pair. TomorrowNeverEligibleUnderFlex: 0 lies within 5 days of 3 and is refused all the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainPick,
    ::testing::Values(PickCase{"NearestWithoutFlex", {6, 13, 20, 27, 48}, 21, 45, 0, 0, "", 20, 48},
                      PickCase{"FrontFlexLeavesNone", {6, 13, 27}, 21, 45, 2, 0, "no_front_in_flex:21±2"},
                      PickCase{"FrontFlexPicksWithin", {6, 13, 20, 27}, 21, 45, 2, 0, "", 20, 27},
                      PickCase{"BackFlexLeavesNone", {20, 27}, 21, 45, 0, 3, "no_back_in_flex:45±3"},
                      PickCase{"CloseTargets", {20, 27}, 21, 25, 0, 0, "", 20, 27},
                      PickCase{"TieGoesToChainOrder", {20, 22, 40}, 21, 25, 0, 0, "", 20, 22},
                      PickCase{"EqualTargets", {20, 27}, 21, 21, 0, 0, "back_not_after_front:f=20,b=20"},
                      PickCase{"ExpiredFront", {-1, 100}, 21, 45, 0, 0, "all_expired:max_dte=100"},
                      PickCase{"TomorrowNeverEligibleUnderFlex", {0, 30}, 3, 30, 5, 0, "no_front_in_flex:3±5"},
                      PickCase{"TooFewExpirations", {20}, 21, 45, 0, 0, "too_few_expirations:1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- several expiration pairs

struct PairWant {
    // The targets this result belongs to. They are compared as well, because a repeated pair is
    // left out and the results then no longer line up with the requested pairs by index.
    DtePair pair;
    const char* reason; // empty: accepted
    int front = 0, back = 0;
};

// One chain and several target pairs with a single flex, which the test passes for both the front
// and the back. The expected list can be shorter than the pairs, since a pair that lands on
// expirations already taken gives no entry.
struct PairsCase {
    const char* name;
    std::vector<int> dtes;
    // The order counts: of two pairs that land on the same expirations the earlier one stays, and
    // the first pair must match what select_chain gives for it alone.
    std::vector<DtePair> pairs;
    int flex;
    std::vector<PairWant> want; // worked out by hand from the DTEs
};

class PairChainPick : public ::testing::TestWithParam<PairsCase> {};

// Walks the results in order and compares each with the hand-worked expectation, then ties the
// many-pair selection back to the single-pair one.
TEST_P(PairChainPick, ChoosesEveryPairFromTheOneChain)
{
    const PairsCase& c = GetParam();
    const CompactChain chain = chain_of(c.dtes);
    const std::vector<PairChain> got = select_pair_chains(u"XYZ"_s, chain, c.pairs, c.flex, c.flex, NOW);
    // The sizes must agree before the loop indexes c.want with an index taken from got. The check
    // also shows that repeated pairs were dropped and rejected ones kept.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const PairWant& w = c.want[i];
        // Adds the pair's label to the failure messages, since one case checks several pairs in a
        // loop.
        SCOPED_TRACE(w.pair.label().toStdString());
        EXPECT_EQ(got[i].pair, w.pair);
        EXPECT_EQ(got[i].chain.ticker, u"XYZ"_s);
        if (*w.reason) {
            EXPECT_EQ(got[i].chain.skip_reason, QString::fromUtf8(w.reason));
            // A rejected pair has no expirations to compare, so the DTE and date checks are
            // skipped.
            continue;
        }
        ASSERT_TRUE(got[i].chain.ok()) << got[i].chain.skip_reason->toStdString();
        EXPECT_EQ(std::tuple(got[i].chain.front_dte, got[i].chain.back_dte), std::tuple(w.front, w.back));
        EXPECT_EQ(got[i].chain.front_exp_date, NOW.date().addDays(w.front + 1));
        EXPECT_EQ(got[i].chain.back_exp_date, NOW.date().addDays(w.back + 1));
    }
    // Selecting several pairs must not change the outcome of the first. The whole ChainInfo is
    // compared, strikes and skip reason included, so this holds for rejected first pairs too.
    EXPECT_EQ(got.front().chain, select_chain(u"XYZ"_s, chain, c.pairs[0].front, c.pairs[0].back, c.flex, c.flex, NOW))
        << "the first pair as it is chosen alone";
}

// In the repeat case 24/50 lands on 20 and 48, just as 21/45 does, and disappears, while 60/90
// takes 48 (12 days off) and 90. With flex 3, the window 42 to 48 around 45 is empty, so the first
// pair is rejected. 30/60 then takes 29 over 33 and 61 over 58. In the tie case 20 and 40 are both
// 10 days from 30, and the first listed wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairChainPick,
    ::testing::Values(PairsCase{"EachPairNearestItsTargets",
                                {6, 13, 20, 27, 34, 48, 62, 90},
                                {{21, 45}, {30, 60}, {60, 90}},
                                0,
                                {{{21, 45}, "", 20, 48}, {{30, 60}, "", 27, 62}, {{60, 90}, "", 62, 90}}},
                      PairsCase{"APairOnTheSameExpirationsIsNotRepeated",
                                {20, 48, 90},
                                {{21, 45}, {24, 50}, {60, 90}},
                                0,
                                {{{21, 45}, "", 20, 48}, {{60, 90}, "", 48, 90}}},
                      PairsCase{"APairOutsideTheFlexIsRejected",
                                {20, 44, 75},
                                {{21, 45}, {60, 90}},
                                2,
                                {{{21, 45}, "", 20, 44}, {{60, 90}, "no_front_in_flex:60±2"}}},
                      PairsCase{"FlexRejectsTheFirstAndPicksWithinForTheOthers",
                                {13, 20, 29, 33, 58, 61, 88},
                                {{21, 45}, {30, 60}, {60, 90}},
                                3,
                                {{{21, 45}, "no_back_in_flex:45±3"}, {{30, 60}, "", 29, 61}, {{60, 90}, "", 61, 88}}},
                      PairsCase{"TieGoesToChainOrderAndARejectionIsKept",
                                {20, 40},
                                {{21, 25}, {30, 60}},
                                0,
                                {{{21, 25}, "back_not_after_front:f=20,b=20"}, {{30, 60}, "", 20, 40}}},
                      PairsCase{"NoExpirationsRejectsEveryPair",
                                {},
                                {{21, 45}, {30, 60}},
                                0,
                                {{{21, 45}, "too_few_expirations:0"}, {{30, 60}, "too_few_expirations:0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The sweep identifies a chain by ticker and pair together. A's two pairs therefore both stay, and
// the second 21/45 chain for A is dropped because the first was usable.
TEST(ScanPhases, SweepKeepsEachTickersPairsAndCountsEveryRejectedPair)
{
    // Builds an accepted chain: no skip reason is set. The front DTE serves as a marker that shows
    // which of two chains for the same ticker and pair survived.
    const auto ok = [](const char* ticker, DtePair pair, int front_dte) {
        ChainInfo c;
        c.ticker = QString::fromLatin1(ticker);
        c.front_dte = front_dte;
        return PairChain{pair, c, {}, {}, {}};
    };
    const auto no = [](const char* ticker, DtePair pair, const QString& reason) {
        return PairChain{pair, rejected_chain(QString::fromLatin1(ticker), reason), {}, {}, {}};
    };
    // The last entry repeats A 21/45 with a front DTE of 13, so keeping the later one would show
    // as 13 in place of 20.
    const PairSweep sweep =
        sweep_pair_chains({ok("A", {21, 45}, 20), ok("A", {30, 60}, 27), no("B", {21, 45}, u"no_front_in_flex:21±2"_s),
                           no("B", {30, 60}, u"no_front_in_flex:30±2"_s), ok("A", {21, 45}, 13)});
    ASSERT_EQ(sweep.chains.size(), 2u);
    EXPECT_EQ(std::tuple(sweep.chains[0].pair, sweep.chains[0].chain.front_dte), std::tuple(DtePair{21, 45}, 20));
    EXPECT_EQ(sweep.chains[1].pair, (DtePair{30, 60}));
    // The two reasons differ after the colon (21±2 and 30±2) but share the text before it, which
    // is what they are counted under. The repeated usable chain does not count as a skip.
    EXPECT_EQ(sweep.skips, (std::map<QString, int>{{u"no_front_in_flex"_s, 2}}));
}

// Covers the inputs that cannot give a usable pair. Each comes back as a skip reason in the result
// and not as an exception, so one bad ticker does not end the caller's loop.
TEST(ChainSelect, RejectsEmptyChainsUnsharedStrikesAndBadDates)
{
    // A chain without roots has its own reason, apart from a root that lists too few expirations.
    EXPECT_EQ(select_chain(u"A"_s, {}, 21, 45, 0, 0, NOW).skip_reason, u"no_chain_data"_s);

    // Strikes compare as the broker sent them: the text "100.0" is not the number 100.0.
    ChainRoot root;
    // The front lists the text "100.0". The back lists the number 100.0 and the text "105.0", so
    // no strike is equal in both form and value.
    root.expirations = {expiration_at(20, {entry(std::string("100.0"), ".F")}),
                        expiration_at(48, {entry(100.0, ".B"), entry(std::string("105.0"), ".B105")})};
    EXPECT_EQ(select_chain(u"A"_s, {root}, 21, 45, 0, 0, NOW).skip_reason, u"no_common_strikes"_s);

    // A NaN strike matches nothing, not even another NaN.
    const double nan = std::nan("");
    ChainRoot nans;
    nans.expirations = {expiration_at(20, {entry(nan, ".FN"), entry(100.0, ".F100")}),
                        expiration_at(48, {entry(nan, ".BN"), entry(100.0, ".B100")})};
    const ChainInfo nan_info = select_chain(u"A"_s, {nans}, 21, 45, 0, 0, NOW);
    // The shared 100.0 keeps the chain usable: NaN strikes are filtered out without causing a
    // rejection.
    ASSERT_TRUE(nan_info.ok());
    ASSERT_EQ(nan_info.front_strikes.size(), 1u);
    EXPECT_EQ(nan_info.front_strikes[0].call_streamer_symbol, ".F100");
    // One strike on the back as well, so the NaN was dropped from both sides.
    ASSERT_EQ(nan_info.back_strikes.size(), 1u);

    // Reuses the root from the unshared-strike case with an unreadable back date. The date problem
    // has to surface as an exception: reason, not as no_common_strikes.
    root.expirations[1].expiration_date = "someday";
    const ChainInfo bad = select_chain(u"A"_s, {root}, 21, 45, 0, 0, NOW);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.skip_reason->startsWith(u"exception:"_s)) << bad.skip_reason->toStdString();
}

// The front lists 95, 105, 100 and the back 100, 105, 110, so 100 and 105 are shared. Each side
// keeps its own order, the front 105, 100 and the back 100, 105. The same index on the two sides
// can therefore mean different strikes, and a strike has to be looked up by price.
TEST(ChainSelect, KeepsOnlyCommonStrikesInChainOrder)
{
    ChainRoot root;
    root.expirations = {expiration_at(20,
                                      {entry(std::string("95.0"), ".F95"), entry(std::string("105.0"), ".F105"),
                                       entry(std::string("100.0"), ".F100")}),
                        expiration_at(48,
                                      {entry(std::string("100.0"), ".B100"), entry(std::string("105.0"), ".B105"),
                                       entry(std::string("110.0"), ".B110")})};
    const ChainInfo info = select_chain(u"A"_s, {root}, 21, 45, 0, 0, NOW);
    ASSERT_TRUE(info.ok());
    ASSERT_EQ(info.front_strikes.size(), 2u);
    EXPECT_EQ(info.front_strikes[0].call_streamer_symbol, ".F105");
    EXPECT_EQ(info.front_strikes[1].call_streamer_symbol, ".F100");
    ASSERT_EQ(info.back_strikes.size(), 2u);
    EXPECT_EQ(info.back_strikes[0].call_streamer_symbol, ".B100");
}

// Pins the rounding that expiration_at relies on: the time left is rounded down to whole days.
// Today's midnight is 10 hours past at NOW, which rounds down to -1 and not to 0, so an expiration
// dated today counts as expired.
TEST(ChainSelect, DaysToExpiryCountToLocalMidnight)
{
    const QDate today = NOW.date();
    EXPECT_EQ(chain_dte(today.addDays(1), NOW), 0);
    EXPECT_EQ(chain_dte(today, NOW), -1);
    EXPECT_EQ(chain_dte(today.addDays(22), NOW), 21);
    // At 00:00 exactly 24 hours remain until tomorrow's midnight, one full day. At any later time
    // of the same day the result would be 0.
    EXPECT_EQ(chain_dte(today.addDays(1), QDateTime(today, QTime(0, 0))), 1) << "exactly at midnight";
}

// ---------------------------------------------------------------- leg resolution

const QDate TODAY(2026, 3, 1);

// The parameters replace the 150 entry of 20 March, so a test can vary the form of the strike or
// blank the symbol while the rest of the chain stays fixed.
CompactChain leg_chain(StrikePrice front_strike, const std::string& front_symbol = ".SPY260320C150")
{
    ChainRoot root;
    // The chain mixes forms on purpose. A strike of "abc" comes first and has to be passed over
    // without an error, and the April strike is the text "150.0" while the front may be a number.
    // Leg resolution compares values, unlike chain selection, where text and number differ.
    root.expirations = {
        ChainExpiration{"2026-03-02", {entry(std::string("abc"), ".NOPE"), entry(150.0, ".SPY260302C150")}},
        ChainExpiration{"2026-03-20",
                        {entry(std::string("149.0"), ".SPY260320C149"), entry(front_strike, front_symbol)}},
        ChainExpiration{"2026-04-17", {entry(std::string("150.0"), ".SPY260417C150")}},
    };
    return {root};
}

// One call of resolve_legs_in_chain with the expected front symbol and days, or the exact text of
// the expected error.
struct LegCase {
    const char* name;
    CompactChain chain;
    double strike;
    const char* front;
    const char* back;
    // Empty means the legs must resolve; otherwise the thrown message has to match in full.
    const char* error; // empty: resolves
    const char* want_front = "";
    int front_dte = 0;
};

class LegResolve : public ::testing::TestWithParam<LegCase> {};

// Both outcomes run through one body: a result when an error was expected fails on the first
// assertion, and an error when a result was expected fails in the catch block.
TEST_P(LegResolve, Resolves)
{
    const LegCase& c = GetParam();
    try {
        const PositionLegs legs = resolve_legs_in_chain(c.chain, u"SPY"_s, c.strike, QString::fromUtf8(c.front),
                                                        QString::fromUtf8(c.back), TODAY);
        // An ASSERT, so that a case which should have thrown stops here and does not go on to
        // compare symbols it has no expectation for.
        ASSERT_STREQ(c.error, "") << "resolved unexpectedly";
        EXPECT_EQ(legs.front_streamer_symbol, QString::fromUtf8(c.want_front));
        EXPECT_EQ(legs.front_dte, c.front_dte);
    } catch (const std::runtime_error& e) {
        // For a case that should resolve, c.error is empty, so an unexpected exception fails here
        // and its message appears in the output.
        EXPECT_STREQ(e.what(), c.error);
    }
}

// Days here are plain calendar days from TODAY, so 20 March is 19 and tomorrow is 1, where
// chain_dte would say 0. An expiration 9 days past gives 0 and not -9. Expirations have to match
// the text in the chain: 2026-3-20 is not found although it names a listed day. An empty chain has
// a message of its own, without the ticker prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegResolve,
    ::testing::Values(
        LegCase{"NumberStrike", leg_chain(150.0), 150, "2026-03-20", "2026-04-17", "", ".SPY260320C150", 19},
        LegCase{"TextStrike", leg_chain(std::string("150")), 150.0, "2026-03-20", "2026-04-17", "", ".SPY260320C150",
                19},
        LegCase{"TomorrowIsOneDay", leg_chain(150.0), 150, "2026-03-02", "2026-04-17", "", ".SPY260302C150", 1},
        LegCase{"PastExpiryIsZeroDays",
                {ChainRoot{{ChainExpiration{"2026-02-20", {entry(150.0, ".OLD")}},
                            ChainExpiration{"2026-04-17", {entry(150.0, ".B")}}}}},
                150,
                "2026-02-20",
                "2026-04-17",
                "",
                ".OLD",
                0},
        LegCase{"HalfStrikeMissing", leg_chain(150.0), 150.5, "2026-03-20", "2026-04-17",
                "SPY: no front strike 150.5 on 2026-03-20"},
        LegCase{"OneDigitMonth", leg_chain(150.0), 150, "2026-3-20", "2026-04-17",
                "SPY: no front expiration 2026-3-20 in chain"},
        LegCase{"BackExpiryMissing", leg_chain(150.0), 150, "2026-03-20", "2026-05-15",
                "SPY: no back expiration 2026-05-15 in chain"},
        LegCase{"EmptySymbol", leg_chain(150.0, ""), 150, "2026-03-20", "2026-04-17",
                "SPY: missing call-streamer-symbol on chain entry"},
        LegCase{"EmptyChain", {}, 150, "2026-03-20", "2026-04-17", "No option chain returned for SPY"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls and puts at 95, 100 and 105 on both expirations; 90 lists a call only.
CompactChain two_sided_chain()
{
    // Builds one expiration; the code is the date as it appears inside the symbols, so 260320 with
    // strike 95 gives .SPY260320P95 for the put.
    const auto listed = [](const std::string& day, const std::string& code) {
        ChainExpiration e{day, {}};
        for (const int k : {90, 95, 100, 105}) {
            const std::string strike = std::to_string(k);
            // The strike is stored as a number, and 90 gets an empty put symbol, which is how a
            // strike with no listed put looks to the resolver and to chain_choices.
            e.strikes.push_back(StrikeEntry{double(k), ".SPY" + code + "C" + strike,
                                            k == 90 ? std::string() : ".SPY" + code + "P" + strike});
        }
        return e;
    };
    return {ChainRoot{{listed("2026-03-20", "260320"), listed("2026-04-17", "260417")}}};
}

// One request against two_sided_chain, with the expected symbols of up to two calendars or the
// expected error text.
struct StructureLegCase {
    const char* name;
    Structure structure;
    double strike;
    // Matters for a double only; the single-calendar cases pass 0.
    double put_strike;
    const char* error; // empty: resolves to the four symbols below
    const char* front = "";
    const char* back = "";
    // Filled for a double. A put calendar reports its symbols in front and back, and these two
    // stay empty.
    const char* put_front = "";
    const char* put_back = "";
};

class StructureLegResolve : public ::testing::TestWithParam<StructureLegCase> {};

// Compares all four symbols even for single calendars, so a put symbol that slipped into the
// second pair of fields would fail.
TEST_P(StructureLegResolve, TakesEachSidesSymbols)
{
    const StructureLegCase& c = GetParam();
    // The expirations are the same for the whole suite; the cases vary the structure and the
    // strikes.
    const LegRequest request{u"SPY"_s, c.structure, c.strike, c.put_strike, u"2026-03-20"_s, u"2026-04-17"_s};
    try {
        const PositionLegs legs = resolve_legs_in_chain(two_sided_chain(), request, TODAY);
        ASSERT_STREQ(c.error, "") << "resolved unexpectedly";
        EXPECT_EQ(legs.front_streamer_symbol, QString::fromUtf8(c.front));
        EXPECT_EQ(legs.back_streamer_symbol, QString::fromUtf8(c.back));
        EXPECT_EQ(legs.put_front_streamer_symbol, QString::fromUtf8(c.put_front));
        EXPECT_EQ(legs.put_back_streamer_symbol, QString::fromUtf8(c.put_back));
        EXPECT_EQ(legs.front_dte, 19);
        // From 1 March to 17 April is 30 days to the end of March plus 17, so 47.
        EXPECT_EQ(legs.back_dte, 47);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

// For a double the first strike is the call's and the second the put's. The messages name the
// side: 97.5 is missing as a "front put strike" and 110 as a "front strike", printed as 110.0. At
// 90 the strike is listed but its put symbol is empty, so the error is about the symbol.
INSTANTIATE_TEST_SUITE_P(
    Cases, StructureLegResolve,
    ::testing::Values(StructureLegCase{"Call", Structure::Call, 100, 0, "", ".SPY260320C100", ".SPY260417C100"},
                      StructureLegCase{"Put", Structure::Put, 100, 0, "", ".SPY260320P100", ".SPY260417P100"},
                      StructureLegCase{"Double", Structure::Double, 105, 95, "", ".SPY260320C105", ".SPY260417C105",
                                       ".SPY260320P95", ".SPY260417P95"},
                      StructureLegCase{"PutWithoutAPutSymbol", Structure::Put, 90, 0,
                                       "SPY: missing put-streamer-symbol on chain entry"},
                      StructureLegCase{"DoubleWhosePutHasNoSymbol", Structure::Double, 105, 90,
                                       "SPY: missing put-streamer-symbol on chain entry"},
                      StructureLegCase{"DoubleWhosePutStrikeIsNotListed", Structure::Double, 105, 97.5,
                                       "SPY: no front put strike 97.5 on 2026-03-20"},
                      StructureLegCase{"DoubleWhoseCallStrikeIsNotListed", Structure::Double, 110, 95,
                                       "SPY: no front strike 110.0 on 2026-03-20"}),
    [](const auto& info) { return std::string(info.param.name); });

// What is offered depends on the option right. Without one, common_strikes answers for calls, so
// 90 is included; asked for puts it leaves 90 out, because that strike has no put symbol on either
// expiration.
TEST(ChainChoices, OfferPutStrikesWhereAPutIsListed)
{
    const ChainChoices c = chain_choices(two_sided_chain(), u"SPY"_s);
    EXPECT_EQ(c.common_strikes(u"2026-03-20"_s, u"2026-04-17"_s), (std::vector<double>{90, 95, 100, 105}));
    EXPECT_EQ(c.common_strikes(u"2026-03-20"_s, u"2026-04-17"_s, OptionRight::Put),
              (std::vector<double>{95, 100, 105}));
    EXPECT_TRUE(c.has_strike(u"2026-03-20"_s, 90, OptionRight::Call));
    EXPECT_FALSE(c.has_strike(u"2026-03-20"_s, 90, OptionRight::Put));
    EXPECT_TRUE(c.has_strike(u"2026-04-17"_s, 95, OptionRight::Put));
}

// Adds entries that the resolver would not find, or not by that symbol, to a good chain, and
// checks that chain_choices leaves them out. A choice offered to the user should be one that
// resolve_legs_in_chain can then resolve.
TEST(ChainChoices, OfferOnlyWhatLegsResolveIn)
{
    CompactChain chain = leg_chain(150.0);
    // The next few additions go through this reference. It must not be used once chain itself has
    // grown, since adding a root may relocate the existing ones.
    ChainRoot& root = chain.front();
    root.expirations.push_back(ChainExpiration{std::nullopt, {entry(150.0, ".UNDATED")}});
    // A second entry for a date already listed; the date must appear once among the choices.
    root.expirations.push_back(ChainExpiration{"2026-03-20", {entry(151.0, ".AGAIN")}});
    // Index 2 is the April expiration. Strike 152 has an empty symbol and must not be offered; the
    // next line adds 149 after 150 to show that the offered strikes are sorted and that text
    // strikes are read as numbers.
    root.expirations[2].strikes.push_back(entry(152.0, ""));
    root.expirations[2].strikes.push_back(entry(std::string("149.0"), ".SPY260417C149"));
    // A second root with a date of its own. That date must not show up in the choices, which come
    // from the first root.
    chain.push_back(ChainRoot{{ChainExpiration{"2026-05-15", {entry(150.0, ".SPY1")}}}});

    const ChainChoices c = chain_choices(chain, u"SPY"_s);
    EXPECT_TRUE(c.known());
    EXPECT_EQ(c.expirations, (QStringList{u"2026-03-02"_s, u"2026-03-20"_s, u"2026-04-17"_s}))
        << "first root only, dated, each once in chain order";
    EXPECT_EQ(c.strikes.at(u"2026-03-02"_s), std::vector<double>{150.0}) << "unreadable strikes are not offered";
    EXPECT_EQ(c.strikes.at(u"2026-04-17"_s), (std::vector<double>{149.0, 150.0})) << "ascending; no symbol, no offer";

    struct Case {
        const char* front;
        const char* back;
        std::vector<double> common;
    };
    // An expiration that is not among the choices, or an empty one, gives an empty list and no
    // error, so a caller can ask before both dates have been picked.
    for (const Case& k : {Case{"2026-03-20", "2026-04-17", {149.0, 150.0}}, Case{"2026-03-02", "2026-03-20", {150.0}},
                          Case{"2026-03-20", "2026-05-15", {}}, Case{"", "2026-04-17", {}}})
        EXPECT_EQ(c.common_strikes(QString::fromUtf8(k.front), QString::fromUtf8(k.back)), k.common)
            << k.front << "/" << k.back;
    // Strikes are matched with a small tolerance: a difference of 0.0000001 still counts as 149,
    // while 149.5 does not.
    EXPECT_TRUE(c.has_strike(u"2026-03-20"_s, 149.0000001));
    EXPECT_FALSE(c.has_strike(u"2026-03-20"_s, 149.5));
    EXPECT_FALSE(c.has_strike(u"2026-05-15"_s, 150.0));

    // An empty chain does not throw here. It gives an object that is not known() and carries the
    // same message that the resolver throws.
    const ChainChoices none = chain_choices({}, u"SPY"_s);
    EXPECT_FALSE(none.known());
    EXPECT_EQ(none.error, u"No option chain returned for SPY"_s);
    EXPECT_TRUE(none.expirations.isEmpty());
}

// ---------------------------------------------------------------- watchlist

TEST(Watchlist, ReadsFirstColumnUpperCaseSkippingHeadersAndBlanks)
{
    // The directory and what is in it are removed when this object goes out of scope.
    QTemporaryDir dir;
    const QString path = dir.filePath(u"w.csv"_s);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One line for each rule: a header, an empty line, a ticker in lower case with spaces around
    // it, a line of spaces, a header word further down, and the same ticker in two spellings.
    // TICKERS is skipped although it is not on the first line.
    f.write("Ticker,Name\n\n  aapl , Apple Inc\n   \nTICKERS\nspy\nSPY\n");
    f.close();
    const auto [tickers, found] = load_watchlist(path);
    EXPECT_TRUE(found);
    // SPY stays twice because reading the list does not remove duplicates; target_tickers does
    // that later.
    EXPECT_EQ(tickers, (QStringList{u"AAPL"_s, u"SPY"_s, u"SPY"_s})) << "duplicates stay";

    // The capture has to exist before the second load, or the warning it looks for would be
    // missed.
    test::LogCapture logs;
    const auto [fallback, found2] = load_watchlist(dir.filePath(u"missing.csv"_s));
    // The second member tells the caller that the list is the built-in one and not read from the
    // file.
    EXPECT_FALSE(found2);
    EXPECT_EQ(fallback, (QStringList{u"SPY"_s, u"QQQ"_s, u"AAPL"_s, u"TSLA"_s, u"NVDA"_s, u"IWM"_s, u"AMD"_s}));
    EXPECT_TRUE(logs.has(u"WARN CSV not found: "_s + dir.filePath(u"missing.csv"_s)));
}

// Only a path where nothing exists falls back to the built-in list; something
// that exists but cannot be read stops the scan with the reason.
TEST(Watchlist, SomethingThereButUnreadableIsAnErrorNotTheFallback)
{
    QTemporaryDir dir;
    // Opening for writing creates an empty regular file, which is closed again when the temporary
    // goes away. A later case uses it as if it were a directory.
    ASSERT_TRUE(QFile(dir.filePath(u"file"_s)).open(QIODevice::WriteOnly));
    // Creates a link whose target does not exist. The link itself is there, so this has to count
    // as present but unreadable and not as missing.
    ASSERT_TRUE(QFile::link(dir.filePath(u"gone.csv"_s), dir.filePath(u"dangling.csv"_s)));
    struct Case {
        QString path;
        bool falls_back;
    };
    // In the first three cases nothing exists at the path, whether the file, a parent directory or
    // a usable parent is missing. In the last two something does exist there: a directory, and a
    // link that leads nowhere.
    const std::vector<Case> cases{
        {dir.filePath(u"missing.csv"_s), true},
        {dir.filePath(u"no/such/dir.csv"_s), true},
        {dir.filePath(u"file/under-a-file.csv"_s), true},
        {dir.path(), false}, // a directory (tests run as root, so no permission case)
        {dir.filePath(u"dangling.csv"_s), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        test::LogCapture logs;
        if (c.falls_back) {
            EXPECT_FALSE(load_watchlist(c.path).second);
            continue;
        }
        try {
            load_watchlist(c.path);
            // Reached only when no exception was thrown. Without it, a silent fallback would pass
            // the test.
            ADD_FAILURE() << "no error";
        } catch (const WatchlistError& e) {
            const QString prefix = u"cannot read watchlist "_s + c.path + u": "_s;
            EXPECT_TRUE(e.message().startsWith(prefix)) << e.message().toStdString();
            // A message no longer than the prefix would mean that the reason is blank.
            EXPECT_GT(e.message().size(), prefix.size()) << "with the reason";
            // The same text is also logged as a warning, so the log and the error shown to the
            // user agree.
            EXPECT_TRUE(logs.has(u"WARN "_s + e.message()));
        }
    }
}

// Writes a file well past the limit and checks that reading stops at the last complete line before
// it. A line cut at the limit could otherwise yield a shortened ticker such as "aa".
TEST(Watchlist, OnlyTheHeadOfAnOversizedFileIsRead)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"huge.csv"_s);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray line = "aapl," + QByteArray(100, 'x') + '\n'; // 106 bytes
    // The extra 10000 lines are 1,060,000 bytes, so the file is clearly over the limit whatever
    // the remainder of the division.
    const qint64 lines = WATCHLIST_MAX_BYTES / line.size() + 10000;
    for (qint64 i = 0; i < lines; ++i)
        f.write(line);
    f.close();
    test::LogCapture logs;
    const auto [tickers, found] = load_watchlist(path);
    EXPECT_TRUE(found);
    // Integer division drops the line that the limit cuts through, so this is the number of
    // complete lines.
    const qint64 whole = WATCHLIST_MAX_BYTES / line.size();
    EXPECT_EQ(tickers.size(), whole) << "whole lines up to the limit, none cut";
    // The count alone would not show a damaged ticker, so this also checks that the lines read all
    // gave AAPL.
    EXPECT_EQ(tickers.count(u"AAPL"_s), tickers.size());
    // The message gives the number of lines used, so the user can see that the list was shortened.
    EXPECT_TRUE(
        logs.has(u"WARN Watchlist %1 is larger than 4 MB — reading only its first %2 lines"_s.arg(path).arg(whole)))
        << logs.lines().join(u'\n').toStdString();
}

// A cache entry is reused while it is younger than the lifetime and none of its dates has passed;
// whatever else the file holds reads as "fetch again", never as a crash.
TEST(TickerCache, EntryIsReusedOnlyWhileFreshAndBeforeItsDates)
{
    using nlohmann::ordered_json;
    // Seconds since the epoch. The entries use 1799999000, which makes them 1000 seconds old. The
    // age is taken from this value and passed events are judged by today, so the two are separate
    // inputs and need not name the same day.
    const double now = 1.8e9;
    const double week = 7 * 86400.0;
    const QDate today(2026, 6, 15);
    // The cache entry is passed as parsed JSON, so a case can be written as the text that would
    // stand in the file.
    const auto entry = [](const char* text) { return ordered_json::parse(text); };

    const auto fresh = cached_ticker_info(
        entry(R"({"earnings": "2026-07-30", "market_cap": 2.5e12, "ex_div": null, "fetched_at": 1799999000})"), now,
        week, today);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->earnings, QDate(2026, 7, 30));
    EXPECT_EQ(fresh->market_cap, 2.5e12);
    // A null in the file reads as an unknown date and does not make the entry unusable.
    EXPECT_FALSE(fresh->ex_div.has_value());

    // The first three have a valid shape but are too old, or name a date before 15 June 2026. The
    // rest lack a numeric fetch time or are not objects, so their age cannot be known and they
    // must be fetched again.
    const char* refetched[] = {
        R"({"earnings": null, "fetched_at": 1000})", // stale
        R"({"earnings": "2026-06-14", "fetched_at": 1799999000})", // earnings passed
        R"({"ex_div": "2026-01-02", "fetched_at": 1799999000})", // ex-dividend passed
        R"({"fetched_at": "1799999000"})", // time as text
        R"({})",
        R"([1, 2])",
        R"(null)",
    };
    for (const char* text : refetched)
        EXPECT_FALSE(cached_ticker_info(entry(text), now, week, today).has_value()) << text;
    // With a lifetime of 0 even an entry 1000 seconds old is too old.
    EXPECT_FALSE(cached_ticker_info(entry(R"({"fetched_at": 1799999000})"), now, 0.0, today).has_value());
    ordered_json nan_time = ordered_json::object();
    // JSON text cannot express NaN, so it is set on the object directly. Comparisons with NaN come
    // out false, and an age test written the wrong way round would let such an entry through as
    // fresh.
    nan_time["fetched_at"] = std::nan("");
    EXPECT_FALSE(cached_ticker_info(nan_time, now, week, today).has_value());

    // Odd values of the other keys read as unknown.
    const auto odd = cached_ticker_info(
        entry(R"({"earnings": 20260730, "market_cap": "big", "ex_div": "2026-13-01", "fetched_at": 1799999000})"), now,
        week, today);
    ASSERT_TRUE(odd.has_value());
    // The date as a number, the market cap as text and a month 13 all turn into unset fields. The
    // entry itself still counts, because its fetch time is good.
    EXPECT_EQ(*odd, TickerInfo{});
}

// ---------------------------------------------------------------- metrics and export

ChainInfo priced_chain()
{
    ChainInfo c;
    c.ticker = u"XYZ"_s;
    // Price and strike are equal, so this is an at-the-money calendar over 30 and 60 days.
    c.current_price = 100.0;
    c.strike = 100.0;
    c.front_dte = 30;
    c.back_dte = 60;
    // These two symbols are the keys used by worked_quotes. Changing one without the other leaves
    // the leg without a quote, and no row is calculated.
    c.front_sym = u".XYZF"_s;
    c.back_sym = u".XYZB"_s;
    c.market_cap = 2.5e12;
    return c;
}

// The front mid is 3.10 and the back mid 3.70, so the calendar costs 0.60 at the midpoint.
QuoteMap worked_quotes()
{
    QuoteMap q;
    q[u".XYZF"_s] = Quote{3.00, 3.20, 0.0, {true, true, false}};
    q[u".XYZB"_s] = Quote{3.60, 3.80, 0.0, {true, true, false}};
    return q;
}

// Checks the metrics against a second implementation kept with the tests, so an error in the
// production formula is not repeated in the expected value.
TEST(CalendarMetrics, WorkedExampleAgreesWithIndependentCalculation)
{
    const auto row = calculate_calendar_metrics(priced_chain(), worked_quotes(), u"Midpoint"_s);
    ASSERT_TRUE(row);
    const auto want = test::independent_calendar(100, 100, 30, 60, 3.00, 3.20, 3.60, 3.80);
    ASSERT_TRUE(want);
    EXPECT_NEAR(row->front_iv, want->front_iv, 1e-5);
    EXPECT_NEAR(row->back_iv, want->back_iv, 1e-5);
    EXPECT_NEAR(row->fwd_factor, want->fwd_factor, 1e-4);
    // A fixed figure as well, so the test does not rest on the two implementations agreeing. The
    // quotes imply about 25.7 % in front and 20.9 % in back. Over equal periods the forward
    // variance is 2 x 0.2086² - 0.2569², a forward volatility near 14.5 %, and 0.2569 / 0.145 - 1
    // is about 0.77.
    EXPECT_NEAR(row->fwd_factor, 0.7717, 1e-4);
    EXPECT_DOUBLE_EQ(row->debit, 0.60);
    // The chain has no earnings date, which the row shows as the text N/A and not as an empty
    // string. The export relies on that text.
    EXPECT_EQ(row->earnings, u"N/A"_s);
    EXPECT_EQ(row->f_bid, 3.00);
    EXPECT_EQ(row->b_ask, 3.80);
    EXPECT_EQ(row->market_cap, 2.5e12);
}

// Spoils one input at a time and leaves the others good, so each result can be put down to that
// one gap.
TEST(CalendarMetrics, NoRowWithoutLegsStrikeOrBids)
{
    ChainInfo no_leg = priced_chain();
    no_leg.back_sym.clear();
    ChainInfo no_strike = priced_chain();
    no_strike.strike = 0.0;
    QuoteMap no_bid = worked_quotes();
    // The ask is still 3.20, so a midpoint of 1.60 could be formed. A leg without a bid must not
    // be priced from half of its ask.
    no_bid[u".XYZF"_s].bid = 0.0;
    EXPECT_FALSE(calculate_calendar_metrics(no_leg, worked_quotes(), u"Midpoint"_s));
    EXPECT_FALSE(calculate_calendar_metrics(no_strike, worked_quotes(), u"Midpoint"_s));
    EXPECT_FALSE(calculate_calendar_metrics(priced_chain(), no_bid, u"Midpoint"_s));
    EXPECT_FALSE(calculate_calendar_metrics(priced_chain(), {}, u"Midpoint"_s)) << "legs never quoted";
}

// A chain priced at 100 with strikes 80 to 120 listed on both expirations, its
// calls and puts quoted at their Black-Scholes value (a 30 % front and 27 %
// back smile rising away from the money) a nickel either side.
struct DoubleMarket {
    // The chain and its quotes belong together: the symbols listed in the chain are the keys of
    // the quote map.
    PairChain chain;
    QuoteMap quotes;
};

// The strike list can be replaced, for example by a single strike, to build a market in which a
// double cannot be placed.
DoubleMarket double_market(std::vector<double> strikes = {80, 85, 90, 95, 100, 105, 110, 115, 120})
{
    DoubleMarket m;
    ChainInfo& c = m.chain.chain;
    c.ticker = u"XYZ"_s;
    c.current_price = 100;
    c.strike = 100;
    c.front_dte = 30;
    c.back_dte = 60;
    m.chain.pair = {30, 60};
    for (const double k : strikes) {
        // The symbols use the strike as an integer, so the strikes passed in should be whole
        // numbers; 97.5 would share its symbols with 97.
        const std::string n = std::to_string(int(k));
        c.front_strikes.push_back(StrikeEntry{k, ".XF" + n + "C", ".XF" + n + "P"});
        c.back_strikes.push_back(StrikeEntry{k, ".XB" + n + "C", ".XB" + n + "P"});
        for (const bool put : {false, true}) {
            // One pass prices the front leg and one the back, each with its own days and
            // at-the-money volatility.
            for (const auto& [leg, dte, atm] : {std::tuple("F", 30, 0.30), std::tuple("B", 60, 0.27)}) {
                const double m_k = std::log(k / 100.0);
                // At 95 the factor is about 1.018, so the front volatility is near 30.5 %. At 105
                // it is about 0.988, or 29.6 %. The lower strike is dearer in volatility, and the
                // skew check of the double test depends on this.
                const double v = atm * (1 - 0.3 * m_k + m_k * m_k);
                const double t = dte / 365.0;
                const double theo =
                    put ? test::independent_put(100, k, t, 0.04, v) : test::independent_call(100, k, t, 0.04, v);
                const QString sym = u".X"_s + QString::fromLatin1(leg) + QString::number(int(k)) + (put ? u'P' : u'C');
                // The quotes are rounded to cents, so a volatility solved from them is not exactly
                // the one put in. The tests therefore compare with values solved from these quotes
                // and not with v.
                m.quotes[sym] = Quote{std::round((theo - 0.05) * 100) / 100,
                                      std::round((theo + 0.05) * 100) / 100,
                                      0.0,
                                      {true, true, false}};
            }
        }
    }
    // The at-the-money call legs are set here directly, so the tests need not run place_atm_legs
    // before they ask for metrics.
    c.front_sym = u".XF100C"_s;
    c.back_sym = u".XB100C"_s;
    return m;
}

// The double is built in two steps. place_double_sides picks the side strikes and returns the
// symbols that need quotes, then calculate_pair_metrics prices the row. The signal fields must
// still come from the at-the-money call calendar, while the debit comes from the two sides.
TEST(StructureMetrics, DoubleKeepsTheCallSignalAndAddsThirtyFiveDeltaSides)
{
    DoubleMarket m = double_market();
    // A copy, since placing the sides changes the chain. m.chain stays as it was and serves below
    // for the plain call calendar.
    std::vector<PairChain> chains{m.chain};
    const QStringList legs = place_double_sides(chains, m.quotes, u"Midpoint"_s);
    const auto row = calculate_pair_metrics(chains[0], m.quotes, u"Midpoint"_s, Structure::Double);
    ASSERT_TRUE(row);
    const auto atm = calculate_calendar_metrics(m.chain.chain, m.quotes, u"Midpoint"_s);
    ASSERT_TRUE(atm);
    EXPECT_EQ(row->structure, Structure::Double);
    EXPECT_EQ(row->pair, (DtePair{30, 60}));
    EXPECT_EQ(row->structure_note, QString());
    EXPECT_EQ(std::tuple(row->front_iv, row->fwd_factor, row->front_sym),
              std::tuple(atm->front_iv, atm->fwd_factor, atm->front_sym))
        << "the at-the-money call calendar is the signal";

    // Worked out here: the strikes whose front deltas at the front ATM IV lie nearest +/-0.35.
    const auto nearest = [&](bool put) {
        // Searches the strikes from the lowest up with a strict comparison, so the lower strike
        // would win a tie. With a front volatility near 30 % the result is 105 for the call, with
        // a delta of about 0.31, and 95 for the put, at about -0.25.
        double best = 0, gap = 1e9;
        for (const double k : {80.0, 85.0, 90.0, 95.0, 100.0, 105.0, 110.0, 115.0, 120.0}) {
            const double g =
                std::fabs(test::independent_delta(100, k, 30 / 365.0, atm->front_iv, put) - (put ? -0.35 : 0.35));
            if (g < gap) {
                gap = g;
                best = k;
            }
        }
        return best;
    };
    // Both optionals must hold a value before the lines below dereference them.
    ASSERT_TRUE(row->call_side && row->put_side);
    EXPECT_EQ(row->call_side->strike, nearest(false));
    EXPECT_EQ(row->put_side->strike, nearest(true));
    // Two expirations for each of two sides. The at-the-money legs are not in this list.
    EXPECT_EQ(legs.size(), 4);
    // Both sides go through the same checks, with side->put choosing the option type, so a side
    // solved with the wrong type fails.
    for (const CalendarSide* side : {&*row->call_side, &*row->put_side}) {
        SCOPED_TRACE(side->front_sym.toStdString());
        const Quote f = m.quotes.value(side->front_sym);
        const Quote b = m.quotes.value(side->back_sym);
        EXPECT_TRUE(legs.contains(side->front_sym) && legs.contains(side->back_sym));
        EXPECT_EQ(side->front_sym.endsWith(u'P'), side->put);
        // Solves the volatility again from the quote's midpoint at the side's own strike, with the
        // test's independent solver.
        EXPECT_NEAR(side->front_iv,
                    *test::independent_iv((f.bid + f.ask) / 2, 100, side->strike, 30 / 365.0, 0.04, side->put), 1e-5);
        EXPECT_NEAR(side->back_iv,
                    *test::independent_iv((b.bid + b.ask) / 2, 100, side->strike, 60 / 365.0, 0.04, side->put), 1e-5);
        EXPECT_NEAR(side->debit, (b.bid + b.ask) / 2 - (f.bid + f.ask) / 2, 1e-12);
    }
    // The cost of a double is that of its two calendars together, not the debit of the
    // at-the-money calendar that gives the signal.
    EXPECT_NEAR(row->debit, row->call_side->debit + row->put_side->debit, 1e-12);
    EXPECT_GT(row->put_side->front_iv, row->call_side->front_iv) << "skew";
}

// A double that cannot be built falls back to the call calendar with a note saying why, so the
// ticker keeps its row.
TEST(StructureMetrics, DoubleThatCannotBeHadIsACallCalendarThatSaysWhy)
{
    struct Case {
        const char* name;
        std::vector<double> strikes;
        bool drop_put_quotes;
        QStringView note;
    };
    // With 100 as the only strike, the call and the put side both land on it, which would not be a
    // double. In the second case the sides can be placed, but the put legs have no quotes when the
    // row is calculated.
    const Case cases[] = {
        {"one strike serves both sides", {100}, false, DOUBLE_SAME_STRIKE_NOTE},
        {"a side leg has no quote", {80, 85, 90, 95, 100, 105, 110, 115, 120}, true, DOUBLE_NOT_PRICED_NOTE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoubleMarket m = double_market(c.strikes);
        std::vector<PairChain> chains{m.chain};
        place_double_sides(chains, m.quotes, u"Midpoint"_s);
        // The quotes are removed after the sides were placed, so the case tests the pricing step
        // and not the placing. keys() returns a separate list, which makes removing entries inside
        // the loop valid.
        if (c.drop_put_quotes)
            for (const QString& sym : m.quotes.keys())
                if (sym.endsWith(u'P'))
                    m.quotes.remove(sym);
        const auto row = calculate_pair_metrics(chains[0], m.quotes, u"Midpoint"_s, Structure::Double);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->structure, Structure::Call);
        EXPECT_EQ(row->structure_note, c.note.toString());
        // The sides are absent on a fallback row, so nothing downstream takes it for a double.
        EXPECT_FALSE(row->call_side || row->put_side);
        const auto atm = calculate_calendar_metrics(m.chain.chain, m.quotes, u"Midpoint"_s);
        ASSERT_TRUE(atm);
        // The row has to equal the plain call calendar in cost and signal: a half-priced double
        // must leave no trace in the debit.
        EXPECT_EQ(std::tuple(row->debit, row->fwd_factor), std::tuple(atm->debit, atm->fwd_factor));
    }
}

// Covers the put route from start to end: the legs are placed on the put symbols of the
// at-the-money strike, then priced as puts.
TEST(StructureMetrics, PutCalendarSolvesThePutsAtTheSameStrike)
{
    DoubleMarket m = double_market();
    std::vector<PairChain> chains{m.chain};
    QuoteMap equity;
    // A midpoint of 100.00, which makes the strike of 100 the nearest.
    equity[u"XYZ"_s] = Quote{99.99, 100.01, 0.0, {true, true, false}};
    // Placing overwrites the call symbols that double_market put into the chain; the metrics below
    // depend on that.
    EXPECT_EQ(place_atm_legs(chains, equity, Structure::Put), (QStringList{u".XF100P"_s, u".XB100P"_s}));
    const auto row = calculate_pair_metrics(chains[0], m.quotes, u"Midpoint"_s, Structure::Put);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->structure, Structure::Put);
    const Quote f = m.quotes.value(u".XF100P"_s);
    const Quote b = m.quotes.value(u".XB100P"_s);
    // The last argument asks for puts. Solved as calls, the same quotes would give other
    // volatilities, because at equal strike and price a put is worth less than the call when the
    // interest rate is positive.
    const auto want = test::independent_calendar(100, 100, 30, 60, f.bid, f.ask, b.bid, b.ask, true);
    ASSERT_TRUE(want);
    EXPECT_NEAR(row->front_iv, want->front_iv, 1e-5);
    EXPECT_NEAR(row->back_iv, want->back_iv, 1e-5);
    EXPECT_NEAR(row->fwd_factor, want->fwd_factor, 1e-4);
    EXPECT_NEAR(row->debit, want->debit, 1e-12);
}

// ---------------------------------------------------------------- the scan's phases

TEST(ChainSelect, StrikeNearestTheMoneyNeedsTheSameStrikeOnTheBack)
{
    // Builds one leg's strikes with symbols such as .F100, so the prefix tells front from back and
    // the number tells the strike.
    const auto strikes = [](std::vector<double> prices, const char* leg) {
        std::vector<StrikeEntry> out;
        for (double p : prices)
            out.push_back(entry(p, leg + QString::number(p).toStdString()));
        return out;
    };
    const double nan = std::nan("");
    struct Case {
        std::vector<double> front, back;
        double price;
        const char* want; // front symbol; empty: none
    };
    // At 102.5 both 100 and 105 are 2.5 away, and the first listed wins. At 500 the top strike is
    // still taken, since no limit is set on the distance. In the last case 100 is nearest to 99
    // but missing on the back, and the result is nothing rather than the calendar at 95, which
    // lies further from the money.
    const Case cases[] = {
        {{95, 100, 105}, {95, 100, 105}, 101, ".F100"},
        {{95, 100, 105}, {95, 100, 105}, 102.5, ".F100"}, // a tie goes to the first in chain order
        {{95, 100, 105}, {95, 100, 105}, 500, ".F105"},
        {{nan, 100}, {100}, 90, ".F100"},
        {{nan}, {100}, 100, ""},
        {{}, {100}, 100, ""},
        {{95, 100}, {95}, 99, ""}, // the back lacks the nearest: no second choice
    };
    for (const Case& c : cases) {
        ChainInfo chain;
        chain.front_strikes = strikes(c.front, ".F");
        chain.back_strikes = strikes(c.back, ".B");
        const std::optional<AtmStrikes> atm = atm_strikes(chain, c.price);
        EXPECT_EQ(atm ? atm->front->call_streamer_symbol : "", c.want) << c.price;
        if (atm) {
            // Both legs must have the same strike; a calendar over two strikes would be a
            // different position.
            EXPECT_EQ(atm->back->strike_price, atm->front->strike_price);
        }
    }
}

// One chain has everything, one has no price, and one has a price but no strike common to both
// legs. Only the first may produce legs to subscribe to.
TEST(ChainSelect, LegsArePlacedOnlyOnPricedChains)
{
    const auto chain = [](const char* ticker) {
        ChainInfo c;
        c.ticker = QString::fromLatin1(ticker);
        c.front_strikes = {entry(std::string("100.0"), std::string(".") + ticker + "F")};
        c.back_strikes = {entry(std::string("100.0"), std::string(".") + ticker + "B")};
        return c;
    };
    std::vector<ChainInfo> chains{chain("AAA"), chain("BBB"), chain("CCC")};
    chains[2].back_strikes[0].strike_price = 100.0; // the number, not the text: no common strike
    QuoteMap quotes;
    quotes[u"AAA"_s] = Quote{99.0, 101.0, 0.0, {true, true, false}};
    quotes[u"CCC"_s] = Quote{50.0, 52.0, 0.0, {true, true, false}};
    // The returned list names the symbols that need quotes next, so chains that got no legs add
    // nothing to it.
    EXPECT_EQ(place_atm_legs(chains, quotes), (QStringList{u".AAAF"_s, u".AAAB"_s}));
    // The midpoint of 99 and 101 becomes the price, and the text strike "100.0" is stored as the
    // number 100.
    EXPECT_EQ(std::tuple(chains[0].current_price, chains[0].strike, chains[0].back_sym),
              std::tuple(100.0, 100.0, u".AAAB"_s));
    EXPECT_EQ(std::tuple(chains[1].current_price, chains[1].front_sym), std::tuple(0.0, QString()));
    // CCC keeps its price of 51 even though no legs could be placed. The empty front symbol, not a
    // zero price, is what marks it as unusable.
    EXPECT_EQ(std::tuple(chains[2].current_price, chains[2].front_sym), std::tuple(51.0, QString()));
}

// The first appearance decides a ticker's place, so the user's order is kept: "Aapl" is dropped as
// a repeat of " aapl ". Blank entries vanish, and a list of blanks gives an empty result.
TEST(ScanPhases, TargetsAreTrimmedUpperCaseAndOnce)
{
    const std::pair<QStringList, QStringList> cases[] = {
        {{u" aapl "_s, u"MSFT"_s, u"Aapl"_s, u""_s, u"  "_s, u"spy"_s}, {u"AAPL"_s, u"MSFT"_s, u"SPY"_s}},
        {{u" "_s}, {}},
        {{}, {}},
    };
    for (const auto& [raw, want] : cases)
        EXPECT_EQ(target_tickers(raw), want) << raw.join(u'|').toStdString();
}

TEST(ScanPhases, PrefilterDropsByCapEarningsDividendAndUnknownEarnings)
{
    const QDate today(2026, 3, 2);
    // With the defaults (21/45 DTE, earnings filters on, dividends off) the cuts
    // fall 14 and 38 days ahead.
    const ScanSettings defaults = read_scan_settings(DEFAULT_SETTINGS()).value();
    // Dates are given as days from today, which lets the cases be read directly against the cuts
    // at 14 and 38 days. An empty optional leaves the field unknown.
    const auto info = [&today](std::optional<int> earnings_in, std::optional<int> ex_div_in,
                               std::optional<double> cap) {
        TickerInfo ti;
        if (earnings_in)
            ti.earnings = today.addDays(*earnings_in);
        if (ex_div_in)
            ti.ex_div = today.addDays(*ex_div_in);
        ti.market_cap = cap;
        return ti;
    };
    struct Case {
        const char* name;
        TickerInfo ti;
        // Changes the default settings for this case; empty means that the defaults are used as
        // they are.
        std::function<void(ScanSettings&)> tweak;
        const char* dropped_by; // empty: kept
    };
    // The cuts are inclusive: earnings 38 days ahead are dropped and 39 are kept. With the back
    // check off, 20 days is past the front cut of 14 and stays. An unknown market cap fails once a
    // floor is set. With pairs 10/30 and 60/90 added, the nearest back target of 30 moves the cut
    // to 23 days, so 22 is dropped and 24 is kept.
    const Case cases[] = {
        {"NoDataKeptByDefault", {}, {}, ""},
        {"EarningsOnTheBackCut", info(38, {}, {}), {}, "earnings"},
        {"EarningsAfterTheBackCut", info(39, {}, {}), {}, ""},
        {"EarningsFrontCutOnly", info(20, {}, {}), [](ScanSettings& s) { s.back_earnings = false; }, ""},
        {"EarningsOnTheFrontCut", info(14, {}, {}), [](ScanSettings& s) { s.back_earnings = false; }, "earnings"},
        {"DividendIgnoredByDefault", info({}, 1, {}), {}, ""},
        {"DividendOnTheBackCut", info({}, 38, {}), [](ScanSettings& s) { s.back_dividend = true; }, "dividend"},
        {"UnknownEarnings", {}, [](ScanSettings& s) { s.unknown_earnings = true; }, "no_earnings_date"},
        {"CapBelowTheFloor", info({}, {}, 1e9), [](ScanSettings& s) { s.min_market_cap = 2e9; }, "market_cap"},
        {"NoCapWithAFloor", {}, [](ScanSettings& s) { s.min_market_cap = 2e9; }, "market_cap"},
        {"CapOnTheFloor", info({}, {}, 2e9), [](ScanSettings& s) { s.min_market_cap = 2e9; }, ""},
        {"CapCountsBeforeEarnings", info(1, {}, {}), [](ScanSettings& s) { s.min_market_cap = 2e9; }, "market_cap"},
        // An extra pair's nearer back target (30 days: cut 23 ahead) could still price the ticker.
        {"EarningsBeforeTheNearestPairsCut", info(22, {}, {}),
         [](ScanSettings& s) {
             s.extra_pairs = {{10, 30}, {60, 90}};
         },
         "earnings"},
        {"EarningsAfterTheNearestPairsCut", info(24, {}, {}),
         [](ScanSettings& s) {
             s.extra_pairs = {{10, 30}, {60, 90}};
         },
         ""},
    };
    for (const Case& c : cases) {
        ScanSettings cfg = defaults;
        // An empty std::function must not be called, as that would throw.
        if (c.tweak)
            c.tweak(cfg);
        // Fresh for each case, so the counts checked below belong to one ticker.
        PrefilterCounts counts;
        const QStringList kept = prefilter({u"T"_s}, {{u"T"_s, c.ti}}, cfg, today, counts);
        const std::map<std::string, int> by = {{"market_cap", counts.market_cap},
                                               {"earnings", counts.earnings},
                                               {"dividend", counts.dividend},
                                               {"no_earnings_date", counts.no_earnings_date}};
        EXPECT_EQ(kept.size(), *c.dropped_by ? 0 : 1) << c.name;
        // Checks all four counters, not just the expected one: a ticker that fails several filters
        // is counted once, under the first that drops it.
        for (const auto& [counter, n] : by)
            EXPECT_EQ(n, counter == c.dropped_by ? 1 : 0) << c.name << " " << counter;
    }
    // A ticker with no reference data at all is judged as one with none known.
    PrefilterCounts counts;
    EXPECT_EQ(prefilter({u"A"_s, u"B"_s}, {}, defaults, today, counts), (QStringList{u"A"_s, u"B"_s}));
}

// First tries the rule on single rows with the exact reason texts, then the list version with its
// logging and counters.
TEST(ScanPhases, PostFiltersDropByForwardFactorLegSpreadAndOpenInterest)
{
    // Legs 1.00/1.10 (spread 9.5%) and 2.00/2.20 (9.5%); forward factor 30%; open interest 500 and 80.
    const auto row = [](const char* ticker) {
        ScanResult r = test::scan_result(QString::fromLatin1(ticker)).front(1.0, 1.1).back(2.0, 2.2).fwd_factor(0.3);
        r.front_oi = 500;
        r.back_oi = 80;
        return r;
    };
    // The filter settings and the changes to the row are separate, so a case can pair an ordinary
    // row with a strict filter or a damaged row with the filter off.
    struct Case {
        const char* name;
        std::function<void(ScanSettings&)> filters;
        std::function<void(ScanResult&)> tweak;
        const char* reason; // empty: kept
    };
    // Limits are inclusive: a factor of 0.3 passes a floor of 0.3, and 80 contracts pass a minimum
    // of 80. The factor's floor is a fraction (0.35 shows as 35%), while the spread limit is
    // already in percent. Open interest is judged by the smaller leg. Missing data fails a filter
    // that is on and is ignored while that filter is off.
    const Case cases[] = {
        {"AllOff", {}, {}, ""},
        {"FfAbove", [](ScanSettings& s) { s.min_fwd_factor = 0.25; }, {}, ""},
        {"FfOnTheFloor", [](ScanSettings& s) { s.min_fwd_factor = 0.3; }, {}, ""},
        {"FfBelow", [](ScanSettings& s) { s.min_fwd_factor = 0.35; }, {}, "forward factor 30.00% below 35%"},
        {"SpreadInside", [](ScanSettings& s) { s.max_leg_spread_pct = 10; }, {}, ""},
        {"SpreadWide", [](ScanSettings& s) { s.max_leg_spread_pct = 5; }, {}, "leg spread 9.5% above 5%"},
        {"SpreadNoBid", [](ScanSettings& s) { s.max_leg_spread_pct = 50; }, [](ScanResult& r) { r.b_bid = 0; },
         "leg spread unknown (a leg has no bid), limit 50%"},
        {"NoBidWithTheFilterOff", {}, [](ScanResult& r) { r.b_bid = 0; }, ""},
        {"OiEnough", [](ScanSettings& s) { s.min_open_interest = 80; }, {}, ""},
        {"OiShortOnTheBack", [](ScanSettings& s) { s.min_open_interest = 100; }, {}, "open interest 80 below 100"},
        {"OiNotReported", [](ScanSettings& s) { s.min_open_interest = 1; }, [](ScanResult& r) { r.front_oi.reset(); },
         "open interest not reported, minimum 1"},
        {"OiMissingWithTheFilterOff", {}, [](ScanResult& r) { r.back_oi.reset(); }, ""},
        {"FirstFailingFilterNamesIt",
         [](ScanSettings& s) {
             s.min_fwd_factor = 0.5;
             s.max_leg_spread_pct = 1;
         },
         {},
         "forward factor 30.00% below 50%"},
    };
    for (const Case& c : cases) {
        ScanSettings cfg;
        if (c.filters)
            c.filters(cfg);
        ScanResult r = row("T");
        if (c.tweak)
            c.tweak(r);
        const std::optional<RowRejection> got = post_filter_rejection(r, cfg);
        EXPECT_EQ(got ? got->reason.toStdString() : std::string(), c.reason) << c.name;
    }

    // Each dropped row is logged by ticker and counted under its filter; the rest keep their order.
    ScanSettings cfg;
    cfg.min_fwd_factor = 0.2;
    cfg.max_leg_spread_pct = 25;
    cfg.min_open_interest = 50;
    ScanResult low_ff = row("LOWFF");
    low_ff.fwd_factor = 0.1;
    ScanResult wide = row("WIDE");
    // An ask of 1.50 over a bid of 1.00 is a spread of 0.50 on a midpoint of 1.25, so 40%.
    wide.f_ask = 1.5;
    ScanResult thin = row("THIN");
    thin.back_oi = 7;
    test::LogCapture logs;
    PostFilterCounts counts;
    const QList<ScanResult> kept = apply_row_filters({row("A"), low_ff, wide, row("B"), thin}, cfg, counts);
    QStringList kept_tickers;
    for (const ScanResult& r : kept)
        kept_tickers << r.ticker;
    EXPECT_EQ(kept_tickers, (QStringList{u"A"_s, u"B"_s}));
    // Each counter stands at 1 and their sum at 3, so no dropped row was counted twice.
    EXPECT_EQ(std::tuple(counts.fwd_factor, counts.leg_spread, counts.open_interest, counts.total()),
              std::tuple(1, 1, 1, 3));
    EXPECT_TRUE(logs.has(u"INFO Filtered out LOWFF: forward factor 10.00% below 20%"_s));
    EXPECT_TRUE(logs.has(u"INFO Filtered out WIDE: leg spread 40.0% above 25%"_s));
    EXPECT_TRUE(logs.has(u"INFO Filtered out THIN: open interest 7 below 50"_s));

    // With several pairs a ticker has a row per pair: the log names the pair.
    cfg.extra_pairs = {{30, 60}};
    ScanResult paired = low_ff;
    paired.pair = {30, 60};
    PostFilterCounts more;
    // The single row is dropped, and the settings now hold an extra pair, which is what brings
    // 30/60 into the log line.
    EXPECT_TRUE(apply_row_filters({paired}, cfg, more).isEmpty());
    EXPECT_TRUE(logs.has(u"INFO Filtered out LOWFF 30/60: forward factor 10.00% below 20%"_s));
}

// Like the sweep over pairs, but with one chain for a ticker: the second usable chain of A is
// ignored whatever its expirations.
TEST(ScanPhases, SweepKeepsTheFirstUsableChainPerTickerAndCountsSkipsByCategory)
{
    const auto ok = [](const char* ticker, int front_dte) {
        ChainInfo c;
        c.ticker = QString::fromLatin1(ticker);
        c.front_dte = front_dte;
        return c;
    };
    const ChainSweep sweep = sweep_chains({ok("A", 20), rejected_chain(u"B"_s, u"no_front_in_flex:21±2"_s), ok("A", 27),
                                           rejected_chain(u"C"_s, u"exception:timed out"_s), ok("D", 20),
                                           rejected_chain(u"E"_s, u"no_front_in_flex:21±2"_s)});
    ASSERT_EQ(sweep.chains.size(), 2u);
    EXPECT_EQ(std::tuple(sweep.chains[0].ticker, sweep.chains[0].front_dte), std::tuple(u"A"_s, 20));
    EXPECT_EQ(sweep.chains[1].ticker, u"D"_s);
    // The reasons are grouped by the text before the colon, so the two flex rejections of B and E
    // add up and the detail "timed out" does not become a category of its own.
    EXPECT_EQ(sweep.skips, (std::map<QString, int>{{u"exception"_s, 1}, {u"no_front_in_flex"_s, 2}}));
}

// An event on the expiration date still counts as before expiry, and one a day later does not. An
// expiration that is not checked plays no part: with both checks off, an event 30 days before the
// front passes. No known date also passes.
TEST(ScanPhases, PostFilterDropsEventsOnOrBeforeACheckedExpiration)
{
    const QDate front(2026, 3, 20);
    const QDate back(2026, 4, 17);
    struct Case {
        std::optional<QDate> event;
        bool front, back;
        bool dropped;
    };
    const Case cases[] = {
        {front, true, false, true},
        {front.addDays(1), true, false, false},
        {back, false, true, true},
        {back.addDays(1), true, true, false},
        {front.addDays(-30), false, false, false},
        {std::nullopt, true, true, false},
    };
    for (const Case& c : cases) {
        ChainInfo chain;
        chain.front_exp_date = front;
        chain.back_exp_date = back;
        chain.ex_div_date = c.event;
        // The function removes chains from this vector in place and returns how many it dropped,
        // so both are checked.
        std::vector<ChainInfo> chains{chain};
        // The member pointer says which date is tested, here the ex-dividend date, so the same
        // function can serve other dates of the chain.
        EXPECT_EQ(drop_events_before_expiry(chains, c.front, c.back, &ChainInfo::ex_div_date), c.dropped ? 1u : 0u)
            << (c.event ? c.event->toString(Qt::ISODate).toStdString() : "none") << c.front << c.back;
        EXPECT_EQ(chains.size(), c.dropped ? 0u : 1u);
    }
}

TEST(ScanPhases, RowsAreRankedByForwardFactorFromTheMinimumPriceUp)
{
    // LOW and SAME price the same legs; HIGH's wider front gives a higher forward factor.
    ChainInfo low = priced_chain();
    // Same legs and quotes under another name, so LOW and SAME get an equal forward factor and
    // show how ties are ordered.
    low.ticker = u"LOW"_s;
    ChainInfo same = low;
    same.ticker = u"SAME"_s;
    ChainInfo high = priced_chain();
    high.ticker = u"HIGH"_s;
    high.front_sym = u".HIGHF"_s;
    ChainInfo unpriced = priced_chain();
    unpriced.ticker = u"NOLEGS"_s;
    // Without a front symbol there is no row, and the chain has to vanish from the ranking without
    // disturbing the others.
    unpriced.front_sym.clear();
    QuoteMap quotes = worked_quotes();
    // The front midpoint rises from 3.10 to 3.50 against the same back. The higher front
    // volatility leaves less variance for the forward period, and both push the factor up.
    quotes[u".HIGHF"_s] = Quote{3.40, 3.60, 0.0, {true, true, false}};
    const std::vector<ChainInfo> chains{low, unpriced, high, same};

    // Returns just the order of the tickers for a given minimum price; no value means that no
    // minimum applies.
    const auto tickers = [&](std::optional<double> min_price) {
        QStringList out;
        for (const ScanResult& r : ranked_rows(chains, quotes, u"Midpoint"_s, min_price))
            out << r.ticker;
        return out;
    };
    const QStringList all{u"HIGH"_s, u"LOW"_s, u"SAME"_s}; // ties keep their order
    EXPECT_EQ(tickers(std::nullopt), all);
    EXPECT_EQ(tickers(100.0), all); // all priced at 100
    // The minimum is inclusive: 100 keeps the rows priced at 100, and 100.01 removes them.
    EXPECT_EQ(tickers(100.01), QStringList());
}
// The sample row of the export tests. Its values are set by hand and need not agree with one
// another, so the expected texts show fields being written as stored. The price of 0.1 + 0.2 is
// 0.30000000000000004 in binary and would reveal a number written without rounding.
ScanResult export_row()
{
    return test::scan_result(u"AAPL"_s)
        .price(0.1 + 0.2)
        .market_cap(std::nullopt)
        .strike(152.5)
        .dtes(21, 45)
        .front(1.2, 1.3)
        .back(2.0, 2.25)
        .ivs(0.2569, 0.2086, 0.145)
        .fwd_factor(-0.05)
        .debit(0.875)
        .symbols(u".AAPL260320C152.5"_s, u".AAPL260417C152.5"_s)
        .expiries(u"2026-03-20"_s, u"2026-04-17"_s);
}

TEST(ResultsExport, CsvHasTableColumnsThenSymbolsAndValuesWithoutBinaryNoise)
{
    // The second row has what the first lacks, a market cap and an earnings date, and has unusable
    // expirations where the first has good ones.
    ScanResult dated = export_row();
    dated.earnings = u"2026-04-30"_s;
    dated.market_cap = 3.4e12;
    dated.front_expiry = QString(); // a row from before the expirations were kept
    dated.back_expiry = u"garbage"_s;
    // Splitting at line breaks and commas works here because no cell of these rows needs quotes.
    const QStringList lines = QString::fromUtf8(results_csv({export_row(), dated})).split(u'\n');
    ASSERT_EQ(lines.size(), 4); // header, two rows, final newline
    // The whole header is pinned. The cells below are addressed by ScanColumn, so a column that is
    // added or moved has to change in the enum and in the header together.
    EXPECT_EQ(lines[0],
              u"Ticker,Price,Mkt Cap,Strike,F-Exp,B-Exp,F-DTE,B-DTE,F-Bid,F-Ask,B-Bid,B-Ask,Front IV,Back IV,Fwd IV,"
              "Fwd Factor,Debit,F-Spread,B-Spread,Earnings,Delta,Theta,Vega,Max Spread %,Min OI,Size,Events,Pair,"
              "Structure,Front Symbol,Back Symbol,Call Strike,Call Front IV,Call Back IV,Call Debit,Call Front Symbol,"
              "Call Back Symbol,Put Strike,Put Front IV,Put Back IV,Put Debit,Put Front Symbol,Put Back Symbol,"
              "Structure Note"_s);
    const QStringList a = lines[1].split(u',');
    ASSERT_EQ(a.size(), scan_csv_header().size());
    EXPECT_EQ(a[int(ScanColumn::Ticker)], u"AAPL"_s);
    EXPECT_EQ(a[int(ScanColumn::Price)], u"0.3"_s) << "money to 4 places, no binary noise";
    EXPECT_EQ(a[int(ScanColumn::MktCap)], QString()) << "unknown market cap is empty";
    EXPECT_EQ(a[int(ScanColumn::Strike)], u"152.5"_s);
    EXPECT_EQ(a[int(ScanColumn::FrontExpiry)], u"2026-03-20"_s);
    EXPECT_EQ(a[int(ScanColumn::BackExpiry)], u"2026-04-17"_s);
    EXPECT_EQ(a[int(ScanColumn::FrontDte)], u"21"_s);
    EXPECT_EQ(a[int(ScanColumn::FwdFactor)], u"-0.05"_s);
    // The spread is 1.3 - 1.2, which is not exactly 0.1 in binary, so derived columns have to be
    // rounded as well as stored ones.
    EXPECT_EQ(a[int(ScanColumn::FSpread)], u"0.1"_s);
    EXPECT_EQ(a[int(ScanColumn::Earnings)], QString()) << "no earnings date is empty";
    // The columns of the results table come first, so their count is the index of the first column
    // that only the CSV has.
    EXPECT_EQ(a[SCAN_EXPORT_COLUMN_COUNT], u".AAPL260320C152.5"_s) << "then the front symbol";
    const QStringList b = lines[2].split(u',');
    EXPECT_EQ(b[int(ScanColumn::MktCap)], u"3400000000000"_s);
    EXPECT_EQ(b[int(ScanColumn::Earnings)], u"2026-04-30"_s);
    EXPECT_EQ(b[int(ScanColumn::FrontExpiry)], QString()) << "no date is empty";
    EXPECT_EQ(b[int(ScanColumn::BackExpiry)], QString()) << "only an ISO date is written";
    EXPECT_EQ(lines[3], QString());
}

// Exported numbers keep a fixed number of places (money 4, volatilities and
// forward factor 6, market cap none), rounded as the formatters round.
TEST(ResultsExport, CsvAndJsonNumbersAreRoundedToTheirPlaces)
{
    ScanResult r = export_row();
    // Halfway between two whole numbers, and 2800000000000 is the even one.
    r.market_cap = 2.8e12 + 0.5; // a tie: to even
    r.f_bid = 1.23456;
    r.f_ask = 1.00004;
    r.front_iv = 0.123456789;
    r.back_iv = 0.1 + 0.2;
    r.fwd_factor = -0.12;
    r.debit = 0.30000000000000004;
    const QStringList cells = QString::fromUtf8(results_csv({r})).split(u'\n')[1].split(u',');
    ASSERT_EQ(cells.size(), scan_csv_header().size());
    // F-Spread shows that the difference is taken before rounding: 1.00004 - 1.23456 is -0.23452
    // and gives -0.2345, while the rounded cells, 1 and 1.2346, would give -0.2346.
    const std::vector<std::pair<ScanColumn, QString>> want{{ScanColumn::MktCap, u"2800000000000"_s},
                                                           {ScanColumn::FBid, u"1.2346"_s},
                                                           {ScanColumn::FAsk, u"1"_s},
                                                           {ScanColumn::FrontIv, u"0.123457"_s},
                                                           {ScanColumn::BackIv, u"0.3"_s},
                                                           {ScanColumn::FwdFactor, u"-0.12"_s},
                                                           {ScanColumn::Debit, u"0.3"_s},
                                                           {ScanColumn::FSpread, u"-0.2345"_s}};
    for (const auto& [column, text] : want)
        EXPECT_EQ(cells[int(column)], text) << scan_column_header(column).toStdString();

    const auto j = nlohmann::json::parse(results_json({r}).toStdString())[0];
    // The market cap remains a floating-point number in JSON, hence the .0 that the CSV does not
    // have.
    EXPECT_EQ(j["market_cap"].dump(), "2800000000000.0");
    EXPECT_EQ(j["f_bid"].dump(), "1.2346");
    EXPECT_EQ(j["front_iv"].dump(), "0.123457");
    EXPECT_EQ(j["back_iv"].dump(), "0.3");
    EXPECT_EQ(j["debit"].dump(), "0.3");
    EXPECT_EQ(j["fwd_factor"].dump(), "-0.12");
}

// Values whose binary form is not their decimal one reach neither file with the noise.
TEST(ResultsExport, AwkwardNumbersCarryNoBinaryNoise)
{
    // One number sent through both formats: the column finds its CSV cell and the key its JSON
    // field.
    struct Case {
        const char* name;
        ScanColumn column;
        double value;
        QString csv;
        const char* json_key;
        const char* json;
    };
    // A tiny negative must come out as 0 and not as -0. 0.01234565 goes to 0.012346 at six places.
    // The market cap 3333333333333.4 loses its fraction, and the large values must not switch to
    // exponent notation.
    const std::vector<Case> cases{
        {"sum as money", ScanColumn::Price, 0.1 + 0.2, u"0.3"_s, "price", "0.3"},
        {"sum as ratio", ScanColumn::FwdFactor, 0.1 + 0.2, u"0.3"_s, "fwd_factor", "0.3"},
        {"tiny money", ScanColumn::Debit, 1e-7, u"0"_s, "debit", "0.0"},
        {"tiny negative ratio", ScanColumn::FrontIv, -1e-7, u"0"_s, "front_iv", "0.0"},
        {"ratio past six places", ScanColumn::BackIv, 0.1234565e-1, u"0.012346"_s, "back_iv", "0.012346"},
        {"large market cap", ScanColumn::MktCap, 3.3333333333333e12 + 0.1, u"3333333333333"_s, "market_cap",
         "3333333333333.0"},
        {"huge market cap", ScanColumn::MktCap, 1.0e15 / 3.0, u"333333333333333"_s, "market_cap", "333333333333333.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanResult r = export_row();
        switch (c.column) {
        case ScanColumn::Price: r.price = c.value; break;
        case ScanColumn::FwdFactor: r.fwd_factor = c.value; break;
        case ScanColumn::Debit: r.debit = c.value; break;
        case ScanColumn::FrontIv: r.front_iv = c.value; break;
        case ScanColumn::BackIv: r.back_iv = c.value; break;
        // The default branch stands for the market cap. A case for a column not listed above would
        // change that field by mistake, so a new column needs its own line here.
        default: r.market_cap = c.value; break;
        }
        EXPECT_EQ(QString::fromUtf8(results_csv({r})).split(u'\n')[1].split(u',')[int(c.column)], c.csv);
        EXPECT_EQ(nlohmann::json::parse(results_json({r}).toStdString())[0][c.json_key].dump(), c.json);
    }
}

// Tickers and symbols come from outside: a text cell a spreadsheet would run as
// a formula gets a leading ', then RFC 4180 quoting; numbers stay numbers.
TEST(ResultsExport, FormulaLikeTextCellsAreGuarded)
{
    struct Case {
        QString ticker;
        QString cell;
    };
    // The guard depends on the first character: =, +, -, @, tab and carriage return get the
    // apostrophe, while the = inside BRK=B does not. Quoting is decided separately. A comma, a
    // quote or a line break calls for it, so the carriage return gets both and the tab only the
    // apostrophe.
    const std::vector<Case> cases{
        {u"AAPL"_s, u"AAPL"_s},
        {u"=HYPERLINK(\"http://x\")"_s, u"\"'=HYPERLINK(\"\"http://x\"\")\""_s},
        {u"+1"_s, u"'+1"_s},
        {u"-2+3"_s, u"'-2+3"_s},
        {u"@SUM(A1)"_s, u"'@SUM(A1)"_s},
        {u"\tX"_s, u"'\tX"_s},
        {u"\rX"_s, u"\"'\rX\""_s},
        {u"A,B"_s, u"\"A,B\""_s},
        {u"A\nB"_s, u"\"A\nB\""_s},
        {u"BRK=B"_s, u"BRK=B"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticker.toStdString());
        ScanResult r = export_row();
        r.ticker = c.ticker;
        // The same text goes into two columns, to show that the guard is not tied to the ticker.
        r.back_sym = c.ticker;
        r.fwd_factor = -0.12;
        const QString csv = QString::fromUtf8(results_csv({r}));
        // Splitting into lines would break the ticker that contains a line break, so the rest of
        // the text after the header is taken whole, less its final line break.
        const QString row = csv.section(u'\n', 1).chopped(1); // the one row, a quoted line break included
        EXPECT_TRUE(row.startsWith(c.cell + u",0.3,"_s)) << row.toStdString();
        // The back symbol, then a double's empty cells.
        const qsizetype after = scan_csv_header().size() - (SCAN_EXPORT_COLUMN_COUNT + 2);
        // After the back symbol come 13 empty cells: six for the call side, six for the put side
        // and one for the structure note.
        EXPECT_TRUE(row.endsWith(u",.AAPL260320C152.5,"_s + c.cell + QString(after, u','))) << row.toStdString();
        // The minus sign that earns a text cell an apostrophe must not do so here, or a
        // spreadsheet would read the number as text.
        EXPECT_TRUE(row.contains(u",-0.12,"_s)) << "a negative number is written as a number";
    }
}

TEST(ResultsExport, TableCellsAreFormattedLikeTheResultsTable)
{
    const ScanResult r = export_row();
    // Delta, theta and vega print as zero and not as a dash because they can be calculated: with a
    // price of 0.30 and a strike of 152.50 the options are worth practically nothing. The widest
    // leg is the back, 0.25 on a midpoint of 2.125, so 11.8%. Open interest, size and events are
    // unknown and show a dash.
    const QStringList want{u"AAPL"_s,   u"$0.30"_s,  u"—"_s,      u"$152.50"_s, u"2026-03-20"_s, u"2026-04-17"_s,
                           u"21"_s,     u"45"_s,     u"$1.20"_s,  u"$1.30"_s,   u"$2.00"_s,      u"$2.25"_s,
                           u"25.69%"_s, u"20.86%"_s, u"14.50%"_s, u"-5.00%"_s,  u"$0.88"_s,      u"$0.10"_s,
                           u"$0.25"_s,  u"N/A"_s,    u"0.00"_s,   u"$0.00"_s,   u"$0.00"_s,      u"11.8%"_s,
                           u"—"_s,      u"—"_s,      u"—"_s,      u""_s,        u"Call"_s};
    // Makes sure the list above covers the table's columns exactly, so a new column cannot go
    // untested.
    ASSERT_EQ(SCAN_EXPORT_COLUMN_COUNT, want.size());
    for (int c = 0; c < want.size(); ++c)
        EXPECT_EQ(scan_result_text(r, ScanColumn(c)), want[c]) << scan_column_header(ScanColumn(c)).toStdString();
    const QStringList table = results_table({r}).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(table.size(), 2);
    EXPECT_TRUE(table[0].startsWith(u"Ticker"_s));
    // Text columns are left-aligned, so the header and the cell start at the same place.
    EXPECT_EQ(table[0].indexOf(u"Earnings"_s), table[1].indexOf(u"N/A"_s)) << "columns aligned";
    // "Strike" has 6 characters and "$152.50" has 7, so adding the lengths compares where the two
    // end.
    EXPECT_EQ(table[0].indexOf(u"Strike"_s) + 6, table[1].indexOf(u"$152.50"_s) + 7) << "numbers right-aligned";

    // A tie rounds to even, as the window's table shows it (12.125 % is exact in binary).
    ScanResult tie = r;
    tie.front_iv = 0.12125;
    EXPECT_EQ(scan_result_text(tie, ScanColumn::FrontIv), u"12.12%"_s);
    // Text from outside never reaches the terminal with its control characters.
    tie.ticker = u"EVIL\x1b]0;x\x07"_s;
    const QString printed = results_table({tie});
    // The escape and the bell character are each replaced by a question mark; the printable rest
    // of the sequence stays as harmless text.
    EXPECT_TRUE(printed.contains(u"EVIL?]0;x?"_s)) << printed.toStdString();
    EXPECT_FALSE(printed.contains(QChar(0x1b)));
}

TEST(ResultsExport, JsonUsesRecordFieldNames)
{
    const auto j = nlohmann::json::parse(results_json({export_row()}).toStdString());
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["ticker"], "AAPL");
    EXPECT_TRUE(j[0]["market_cap"].is_null());
    EXPECT_EQ(j[0]["fwd_factor"].get<double>(), -0.05);
    EXPECT_EQ(j[0]["back_sym"], ".AAPL260417C152.5");
    EXPECT_EQ(j[0]["front_expiry"], "2026-03-20");
    EXPECT_EQ(j[0]["back_expiry"], "2026-04-17");
    // Pins the number of fields, so adding or removing one in the JSON record has to be a
    // deliberate change.
    EXPECT_EQ(j[0].size(), 35u);
    EXPECT_TRUE(j[0]["pair"].is_null()) << "a row from before pairs";
    EXPECT_EQ(j[0]["structure"], "call");
    EXPECT_TRUE(j[0]["structure_note"].is_null());
    EXPECT_TRUE(j[0]["call_side"].is_null());
    EXPECT_TRUE(j[0]["put_side"].is_null());

    ScanResult undated = export_row();
    undated.front_expiry = QString();
    // It has the shape of an ISO date but names a day that does not exist, so checking the pattern
    // alone would not be enough.
    undated.back_expiry = u"2026-02-30"_s;
    const auto u = nlohmann::json::parse(results_json({undated}).toStdString())[0];
    EXPECT_TRUE(u["front_expiry"].is_null()) << "no date is null";
    EXPECT_TRUE(u["back_expiry"].is_null()) << "only an ISO date is written";
}

// S = K = 100, 30/60 DTE at 30 % / 25 %: per contract delta 1.3626, theta $2.3460, vega $4.6675.
ScanResult risk_row()
{
    // Unlike export_row, these values give meaningful risk figures: the option is at the money
    // with both volatilities set, and both event dates fall before the front expiration on
    // 2027-01-15.
    ScanResult r = test::scan_result(u"AAPL"_s)
                       .price(100)
                       .strike(100)
                       .dtes(30, 60)
                       .front(1.20, 1.30)
                       .back(2.00, 2.10)
                       .ivs(0.30, 0.25, 0.2)
                       .debit(0.80)
                       .earnings(u"2027-01-10"_s)
                       .expiries(u"2027-01-15"_s, u"2027-02-12"_s);
    r.ex_div = u"2027-01-05"_s;
    r.front_oi = 1500;
    r.back_oi = 700;
    return r;
}

TEST(ResultsExport, RiskColumnsInCsvJsonAndTable)
{
    // Two percent of 10,000 is 200. A calendar at 0.80 costs 80 for 100 shares, and 200 / 80 = 2.5
    // is rounded down to 2 contracts.
    const SizingRule sizing{10'000.0, 2.0};
    const QString csv = QString::fromUtf8(results_csv({risk_row()}, sizing));
    EXPECT_TRUE(
        csv.contains(u",Earnings,Delta,Theta,Vega,Max Spread %,Min OI,Size,Events,Pair,Structure,Front Symbol,"_s));
    // The widest spread is the front's, 0.10 on 1.25, so 8 percent against 4.9 for the back, and
    // the smaller open interest is 700. The events cell is quoted because its two entries are
    // joined by a comma.
    EXPECT_TRUE(csv.contains(u",2027-01-10,1.3626,2.346,4.6675,8,700,2,\"ER<F, XD<F\",,Call,,"_s
                             + QString(scan_csv_header().size() - (SCAN_EXPORT_COLUMN_COUNT + 2), u',') + u'\n'))
        << csv.toStdString();

    const auto j = nlohmann::json::parse(results_json({risk_row()}, sizing).toStdString())[0];
    EXPECT_EQ(j["delta"].dump(), "1.3626");
    EXPECT_EQ(j["theta"].dump(), "2.346");
    EXPECT_EQ(j["vega"].dump(), "4.6675");
    EXPECT_EQ(j["max_spread_pct"].dump(), "8.0");
    EXPECT_EQ(j["min_oi"].dump(), "700");
    EXPECT_EQ(j["size"].dump(), "2");
    // In JSON the events are a list of separate strings, not the joined text of the CSV.
    EXPECT_EQ(j["events"].dump(), R"(["ER<F","XD<F"])");
    EXPECT_EQ(j["ex_div"], "2027-01-05");
    EXPECT_EQ(j["front_oi"], 1500);
    EXPECT_EQ(j["back_oi"], 700);

    const QStringList table = results_table({risk_row()}, sizing).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(table.size(), 2);
    // The terminal table shows the same figures at two decimals, with 2.346 as $2.35 and 4.6675 as
    // $4.67. The pattern allows any number of spaces, so it does not depend on column widths.
    EXPECT_TRUE(
        QRegularExpression(u" 1\\.36 +\\$2\\.35 +\\$4\\.67 +8\\.0% +700 +2  ER<F, XD<F"_s).match(table[1]).hasMatch())
        << table[1].toStdString();
}

TEST(ResultsExport, MissingRiskFiguresAreEmptyOrNull)
{
    ScanResult r = risk_row();
    // Each change takes away what one figure needs: no front volatility, no greeks; no back bid,
    // no spread; one open interest missing, no minimum, even though the other is known. Without
    // earnings and ex-dividend dates there are no events.
    r.front_iv = 0;
    r.b_bid = 0;
    r.back_oi.reset();
    r.earnings = u"N/A"_s;
    r.ex_div.clear();
    // The default sizing rule gives no size, so that cell is empty too.
    const QStringList cells = QString::fromUtf8(results_csv({r}, SizingRule{})).split(u'\n')[1].split(u',');
    ASSERT_EQ(cells.size(), scan_csv_header().size());
    // Relies on the enum listing the risk columns in one run from Delta to Events.
    for (int c = int(ScanColumn::Delta); c <= int(ScanColumn::Events); ++c)
        EXPECT_EQ(cells[c], QString()) << scan_column_header(ScanColumn(c)).toStdString();

    const auto j = nlohmann::json::parse(results_json({r}).toStdString())[0];
    for (const char* key : {"delta", "theta", "vega", "max_spread_pct", "min_oi", "size", "ex_div", "back_oi"})
        EXPECT_TRUE(j[key].is_null()) << key;
    // No events is an empty list and not null, so a reader of the JSON can loop over it without a
    // check.
    EXPECT_EQ(j["events"], nlohmann::json::array());
    EXPECT_EQ(j["front_oi"], 1500);
}

// What `kestrive-scan history` prints of stored text: the scan's CSV rules
// (quoting, the formula guard, rounded numbers), and on a terminal no raw
// control characters.
TEST(HistoryExport, StoredTextIsQuotedGuardedAndNeverRawOnATerminal)
{
    // Each text field carries a different problem: a formula with a comma, a line break that would
    // forge a second record, and an escape sequence that would clear a terminal.
    HistoryPoint p;
    p.time = QDateTime(QDate(2026, 12, 15), QTime(15, 0), Qt::UTC);
    p.ticker = u"=EVIL,1"_s;
    p.front_exp = u"2027-01-15\n2,scan"_s;
    p.back_exp = u"\x1b[2J2027-02-19"_s;
    p.strike = 150.0;
    p.price = 0.1 + 0.2;
    p.front_iv = 0.12125;
    p.fwd_factor = -0.12;
    const QString csv = QString::fromUtf8(history_csv({p}));
    // The CSV keeps the line break inside quotes and passes the escape character through
    // unchanged, since a file must hold the stored text. The fields left unset are written as 0,
    // and the price and volatility follow the scan export's rounding.
    EXPECT_EQ(csv.section(u'\n', 1),
              u"2026-12-15T15:00:00Z,scan,\"'=EVIL,1\",\"2027-01-15\n2,scan\",\x1b[2J2027-02-19,150,0.3,0,0,0,0,"
              "0.12125,0,0,-0.12,0\n"_s);

    const QStringList table = history_table({p}).split(u'\n', Qt::SkipEmptyParts);
    // A header and one row: had the stored line break been printed as it is, there would be three
    // lines.
    ASSERT_EQ(table.size(), 2) << "no line break from stored text";
    // On the terminal the line break and the escape character each become a question mark, so the
    // text stays visible but has no effect.
    EXPECT_TRUE(table[1].contains(u"2027-01-15?2,scan"_s)) << table[1].toStdString();
    EXPECT_TRUE(table[1].contains(u"?[2J2027-02-19"_s)) << table[1].toStdString();
    EXPECT_FALSE(table[1].contains(QChar(0x1b)));
    EXPECT_TRUE(table[1].contains(u" 12.12% "_s)) << "a tie to even, as the window shows it";
}

} // namespace

namespace {

// `kestrive-scan history` prints New York time with its zone, whatever the machine's zone.
struct HistoryTimeCase {
    const char* name;
    // Given in UTC, so the expected text follows from the conversion alone and not from the zone
    // of the machine running the test.
    QDateTime utc;
    const char* shown;
};

class HistoryTableTime : public ::testing::TestWithParam<HistoryTimeCase> {};

// Looks at the start of the line only, because the time is the first column and the rest is
// covered by the other history test.
TEST_P(HistoryTableTime, IsNewYorkTimeLabelledWithItsZone)
{
    HistoryPoint p;
    p.time = GetParam().utc;
    p.fwd_factor = 0.1;
    const QStringList table = history_table({p}).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(table.size(), 2);
    EXPECT_TRUE(table[0].startsWith(u"Time (ET) "_s)) << table[0].toStdString();
    // The two spaces are the gap between columns. Matching them proves that nothing follows the
    // zone name within the cell.
    EXPECT_TRUE(table[1].startsWith(QString::fromUtf8(GetParam().shown) + u"  "_s)) << table[1].toStdString();
}

// New York is 5 hours behind UTC in December, so 15:00 becomes 10:00 EST. In July it is 4 hours
// behind, so 03:30:15 on 1 July becomes 23:30:15 EDT on 30 June, and the date has to move back
// with the time.
INSTANTIATE_TEST_SUITE_P(
    Seasons, HistoryTableTime,
    ::testing::Values(
        HistoryTimeCase{"Winter", QDateTime(QDate(2026, 12, 15), QTime(15, 0), Qt::UTC), "2026-12-15 10:00:00 EST"},
        HistoryTimeCase{"Summer", QDateTime(QDate(2026, 7, 1), QTime(3, 30, 15), Qt::UTC), "2026-06-30 23:30:15 EDT"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
