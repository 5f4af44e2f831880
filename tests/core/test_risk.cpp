/*
 * Checks the risk figures of a calendar: leg and position greeks, quote spreads, open interest,
 * contract sizing, exit dates and event flags. Greeks are first compared with reference values for
 * single legs, then combined as back minus front and scaled to contracts. Missing or unusable
 * inputs are expected to give an empty optional or an invalid date, which the tests keep apart
 * from a true zero.
 */
#include "core/risk.h"
#include "core/structures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// Within a relative 1e-9, or 1e-15 absolute for figures near zero.
void expect_close(double expected, double actual, const char* what)
{
    // A delta of 0.53 is held to about 5e-10. For a vega of 7e-14 the relative limit would be far
    // below rounding noise, so the 1e-15 floor takes over.
    EXPECT_NEAR(expected, actual, std::max(1e-15, std::abs(expected) * 1e-9)) << what;
}

// The four checks fail at the same lines for every case, so the label says which greek was off.
void expect_greeks(const Greeks& expected, const Greeks& actual)
{
    expect_close(expected.delta, actual.delta, "delta");
    expect_close(expected.gamma, actual.gamma, "gamma");
    expect_close(expected.theta, actual.theta, "theta");
    expect_close(expected.vega, actual.vega, "vega");
}

// Reference figures computed outside this program (closed-form Black-Scholes
// with erfc, r = 0.04, T = days / 365).
struct GreeksCase {
    const char* name;
    bool put;
    double S, K;
    int days;
    double iv;
    // Per share, in the order delta, gamma, theta, vega. Theta is per calendar day and vega per
    // volatility point: the at-the-money 0.114 is a hundredth of the 11.4 dollars per 1.00 of
    // volatility.
    Greeks expected;
};

class LegGreeks : public testing::TestWithParam<GreeksCase> {};

TEST_P(LegGreeks, MatchReference)
{
    const GreeksCase& c = GetParam();
    // Dividing by 365.0 keeps the term a fraction; integer division would turn 30 days into 0.
    const auto g = c.put ? put_greeks(c.S, c.K, c.days / 365.0, c.iv) : call_greeks(c.S, c.K, c.days / 365.0, c.iv);
    ASSERT_TRUE(g);
    expect_greeks(c.expected, *g);
}

// Put and call at the same strike share gamma and vega, and their deltas differ by 1: 0.5324 and
// -0.4676. The deep in-the-money put has a positive theta because nearly nothing is left but
// interest on the strike, 0.04 * 110 / 365, about 0.012 a day.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegGreeks,
    testing::Values(GreeksCase{"CallAtTheMoney",
                               false,
                               100,
                               100,
                               30,
                               0.30,
                               {0.532370137953, 0.0462319105089, -0.062438891396, 0.113996491666}},
                    GreeksCase{"CallDeepInTheMoney",
                               false,
                               150,
                               100,
                               30,
                               0.30,
                               {0.999999188806, 3.13695306544e-07, -0.0109237906192, 1.74036437192e-06}},
                    GreeksCase{"CallDeepOutOfTheMoney",
                               false,
                               60,
                               100,
                               30,
                               0.30,
                               {2.34099619482e-09, 2.73095478867e-09, -1.22727631662e-09, 2.42419000419e-09}},
                    GreeksCase{"CallOneDayAtTheMoney",
                               false,
                               100,
                               100,
                               1,
                               0.25,
                               {0.50595103338, 0.304837342349, -0.266477735395, 0.0208792700239}},
                    GreeksCase{"CallOneDayOutOfTheMoney",
                               false,
                               100,
                               105,
                               1,
                               0.25,
                               {0.000102157140221, 0.000308632869909, -0.000265356499408, 2.1139237665e-05}},
                    GreeksCase{"PutAtTheMoney",
                               true,
                               100,
                               100,
                               30,
                               0.30,
                               {-0.467629862047, 0.0462319105089, -0.0515159573988, 0.113996491666}},
                    GreeksCase{"PutOutOfTheMoney",
                               true,
                               100,
                               90,
                               30,
                               0.30,
                               {-0.0957342785784, 0.019763339315, -0.023272721303, 0.0487315215987}},
                    GreeksCase{"PutDeepInTheMoneyOneDay",
                               true,
                               100,
                               110,
                               1,
                               0.25,
                               {-1.0, 1.02667875177e-12, 0.0120534735187, 7.03204624497e-14}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CalendarGreeks, LongCalendarIsBackMinusFrontPerContract)
{
    ScanResult row;
    row.price = 100;
    row.strike = 100;
    row.front_dte = 30;
    row.back_dte = 60;
    row.front_iv = 0.35;
    row.back_iv = 0.30;
    // No count is given, so this is one contract: back leg less front leg, times 100 shares.
    const auto g = row_greeks(row);
    ASSERT_TRUE(g);
    expect_greeks({1.26793987839, -0.703857649621, 2.62889694408, 4.67038724681}, *g);
    // Near the money a long calendar gains from time and from volatility.
    EXPECT_GT(g->vega, 0);
    // The sold front leg decays faster than the back leg that is held.
    EXPECT_GT(g->theta, 0);
    EXPECT_LT(g->gamma, 0);

    const auto three = row_greeks(row, 3);
    ASSERT_TRUE(three);
    // Greeks scale linearly with the count: 3 * 4.6704 is about 14.011.
    expect_close(3 * g->vega, three->vega, "three contracts");
}

// A figure for one leg alone would look like a valid position, so one unusable leg must empty the
// whole result.
TEST(CalendarGreeks, MissingWhereAnIvOrATermIs)
{
    EXPECT_FALSE(calendar_greeks(100, 100, 30, 60, std::nullopt, 0.3));
    EXPECT_FALSE(calendar_greeks(100, 100, 30, 60, 0.3, std::nullopt));
    EXPECT_FALSE(calendar_greeks(100, 100, 0, 60, 0.3, 0.3)) << "an expired front leg has no greeks";
    EXPECT_FALSE(calendar_greeks(0, 100, 30, 60, 0.3, 0.3));
    ScanResult row;
    row.price = 100;
    row.strike = 100;
    row.front_dte = 30;
    row.back_dte = 60;
    // A row can carry NaN or 0 as its IV, and both have to count as missing. The back IV stays
    // valid, so the front alone causes the empty result.
    row.front_iv = std::nan("");
    row.back_iv = 0.3;
    EXPECT_FALSE(row_greeks(row));
    row.front_iv = 0.0;
    EXPECT_FALSE(row_greeks(row));
}

struct SpreadCase {
    const char* name;
    double bid, ask;
    // Empty where the quote has no meaningful spread.
    std::optional<double> pct;
};

class LegSpread : public testing::TestWithParam<SpreadCase> {};

TEST_P(LegSpread, PercentOfMid)
{
    const SpreadCase& c = GetParam();
    const auto pct = leg_spread_pct(c.bid, c.ask);
    // Presence is compared first, so the dereference of pct below is reached only when both hold a
    // value.
    ASSERT_EQ(c.pct.has_value(), pct.has_value());
    if (c.pct)
        expect_close(*c.pct, *pct, "spread %");
}

// Normal is (2.10 - 1.90) / 2.00 = 10 percent. A locked quote gives a real 0, while a zero bid, a
// crossed quote or NaN gives nothing.
INSTANTIATE_TEST_SUITE_P(Cases, LegSpread,
                         testing::Values(SpreadCase{"Normal", 1.90, 2.10, 10.0}, SpreadCase{"Locked", 2.0, 2.0, 0.0},
                                         SpreadCase{"ZeroBid", 0.0, 0.10, std::nullopt},
                                         SpreadCase{"Crossed", 2.10, 1.90, std::nullopt},
                                         SpreadCase{"NotANumber", std::nan(""), 1.0, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Liquidity, RowFiguresNeedBothLegs)
{
    // The front spread is 10 percent and the back 0.20 / 1.00 = 20 percent; the wider one counts.
    expect_close(20.0, *max_spread_pct(1.90, 2.10, 0.90, 1.10), "back leg wider");
    EXPECT_FALSE(max_spread_pct(1.90, 2.10, 0.0, 1.10));
    // Comparing the number with the optional directly also fails if the optional is empty.
    EXPECT_EQ(120, min_open_interest(120, 4500));
    EXPECT_FALSE(min_open_interest(std::nullopt, 4500));
}

// rule is the account size followed by the percent of it to risk. contracts is empty when no size
// can be given.
struct SizeCase {
    const char* name;
    SizingRule rule;
    double debit;
    std::optional<int> contracts;
};

class Sizing : public testing::TestWithParam<SizeCase> {};

TEST_P(Sizing, FloorOfBudgetOverDebit)
{
    const SizeCase& c = GetParam();
    // Two empty optionals compare equal, so cases without a size need no branch of their own.
    EXPECT_EQ(c.contracts, suggested_contracts(c.rule, c.debit));
}

// 2 percent of 50000 is 1000; a debit of 2.50 costs 250 a contract, which gives 4, and 2.60 gives
// 3.85, cut to 3. DecimalExact must give 10 and not slip to 9, although 0.30 has no exact binary
// form. A result of 0 means the budget is too small for one contract, unlike an empty result.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sizing,
    testing::Values(SizeCase{"Exact", {50000, 2}, 2.50, 4}, SizeCase{"RoundsDown", {50000, 2}, 2.60, 3},
                    SizeCase{"DecimalExact", {10000, 3}, 0.30, 10}, SizeCase{"RoundsToZero", {10000, 1}, 1.50, 0},
                    SizeCase{"SizingOff", {0, 2}, 1.0, std::nullopt}, SizeCase{"NoRisk", {10000, 0}, 1.0, std::nullopt},
                    SizeCase{"ZeroDebit", {10000, 2}, 0.0, std::nullopt},
                    SizeCase{"Credit", {10000, 2}, -0.5, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sizing, MaxLossIsTheDebit)
{
    // 2.50 * 100 shares * 3 contracts.
    EXPECT_DOUBLE_EQ(750.0, max_loss(2.50, 3));
}

struct ExitCase {
    const char* name;
    QDate front;
    int days_before;
    QDate exit;
};

class ExitDate : public testing::TestWithParam<ExitCase> {};

// The first list of the calendar holds full closures and the second holds half days. Half days
// still count as trading days.
TEST_P(ExitDate, SkipsWeekendsAndHolidays)
{
    // 2026: Good Friday 3 Apr, Thanksgiving 26 Nov with the 27th a half day, Christmas on a Friday.
    const MarketCalendar calendar{{QDate(2026, 4, 3), QDate(2026, 11, 26), QDate(2026, 12, 25)},
                                  {QDate(2026, 11, 27), QDate(2026, 12, 24)}};
    const ExitCase& c = GetParam();
    EXPECT_EQ(c.exit, exit_date(c.front, calendar, c.days_before));
}

// Two days back from Monday 28 December skips the weekend and the 25th, counts the 24th as one and
// lands on the 23rd. With zero days the front date is kept if it trades and otherwise moved back,
// so the 25th becomes the 24th.
INSTANTIATE_TEST_SUITE_P(Cases, ExitDate,
                         testing::Values(ExitCase{"MidWeek", QDate(2026, 12, 16), 1, QDate(2026, 12, 15)},
                                         ExitCase{"MondayAfterWeekend", QDate(2026, 12, 21), 1, QDate(2026, 12, 18)},
                                         ExitCase{"MondayAfterFridayHoliday", QDate(2026, 4, 6), 1, QDate(2026, 4, 2)},
                                         ExitCase{"AfterAHalfDay", QDate(2026, 11, 30), 1, QDate(2026, 11, 27)},
                                         ExitCase{"OnAHalfDay", QDate(2026, 11, 27), 1, QDate(2026, 11, 25)},
                                         ExitCase{"TwoDaysAcrossChristmas", QDate(2026, 12, 28), 2,
                                                  QDate(2026, 12, 23)},
                                         ExitCase{"ZeroOnAHoliday", QDate(2026, 12, 25), 0, QDate(2026, 12, 24)},
                                         ExitCase{"ZeroOnATradingDay", QDate(2026, 12, 18), 0, QDate(2026, 12, 18)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExitDate, WithoutACalendarOnlyWeekendsAreSkipped)
{
    // Leaving out the day count means one day. Good Friday is accepted here, whereas the calendar
    // above moves the same front date to 2 April.
    EXPECT_EQ(QDate(2026, 4, 3), exit_date(QDate(2026, 4, 6), std::nullopt));
    // An invalid front date comes back invalid, so callers can test the result with isValid.
    EXPECT_FALSE(exit_date(QDate(), std::nullopt).isValid());
}

TEST(RowEvents, FlagsByDate)
{
    const QDate front(2027, 1, 15), back(2027, 2, 19);
    // Earnings on the front expiry itself already count as before the front.
    EXPECT_EQ(QStringList{u"ER<F"_s}, row_events(front, std::nullopt, front, back).flags);
    // The window starts the day after the front expiry; a date past the back expiry raises no
    // flag.
    EXPECT_EQ(QStringList{u"ER in window"_s}, row_events(front.addDays(1), std::nullopt, front, back).flags);
    EXPECT_TRUE(row_events(back.addDays(1), std::nullopt, front, back).empty());
    const RowEvents both = row_events(QDate(2027, 1, 2), QDate(2027, 1, 10), front, back);
    // Earnings come before the ex-dividend flag, joined by a comma.
    EXPECT_EQ(u"ER<F, XD<F"_s, both.text());
    EXPECT_TRUE(both.tooltip().contains(u"2027-01-02"_s));
    EXPECT_TRUE(both.tooltip().contains(u"2027-01-10"_s));
    EXPECT_TRUE(row_events(std::nullopt, front.addDays(1), front, back).empty()) << "ex-dividend after the front";

    ScanResult row;
    // Row dates are text in ISO form. Text that is not a date counts as no event, so the
    // ex-dividend flag alone remains.
    row.earnings = u"N/A"_s;
    row.ex_div = u"2027-01-14"_s;
    row.front_expiry = u"2027-01-15"_s;
    row.back_expiry = u"2027-02-19"_s;
    EXPECT_EQ(u"XD<F"_s, row_events(row).text());
}

} // namespace
