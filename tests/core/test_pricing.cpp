/*
 * Checks the calendar pricing code from single option prices up to the text shown for the results.
 * One worked calendar, with mids of 3.10 and 3.70 and a debit of 0.60, runs through the solver,
 * fill and curve tests, so a figure solved in one test is priced back in another. Guard suites pin
 * which inputs give an empty optional, a floor value or a dash instead of a number. Parameterised
 * suites hold their cases in small structs whose name field becomes part of the test name.
 */
#include "core/pricing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// NaN compares false with everything, so a guard written as x <= 0 lets it through. The NaN rows
// below make sure it is rejected as well.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// S = K = 100, 30 / 60 DTE, front 3.00 x 3.20, back 3.60 x 3.80.
std::optional<CalendarIVs> worked(std::string_view method)
{
    // The mids are (3.00 + 3.20) / 2 = 3.10 and (3.60 + 3.80) / 2 = 3.70. Selling at the bid and
    // buying at the ask uses 3.00 and 3.80 instead.
    return solve_calendar(100.0, 100.0, 30, 60, 3.00, 3.20, 3.60, 3.80, method);
}

// name has to be a valid test name, so it is letters only, while method is the exact text handed
// to the solver. Hence "BidFrontAskBack" beside "Bid Front / Ask Back".
struct MethodCase {
    std::string name;
    std::string method;
    double front_iv, back_iv, fwd_iv, fwd_factor;
    QString shown_ff;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name on failure
// instead of the raw bytes of the struct. It must stay in the same namespace as the struct.
void PrintTo(const MethodCase& c, std::ostream* os)
{
    *os << c.name;
}

class WorkedExample : public ::testing::TestWithParam<MethodCase> {};

TEST_P(WorkedExample, MatchesPublishedFigures)
{
    const auto& c = GetParam();
    const auto ivs = worked(c.method);
    // ASSERT leaves the test here if the result is empty; the lines below dereference it.
    ASSERT_TRUE(ivs.has_value());
    // The expected figures have four decimals, so 5e-5 is half a unit in their last place.
    EXPECT_NEAR(ivs->front_iv, c.front_iv, 5e-5);
    EXPECT_NEAR(ivs->back_iv, c.back_iv, 5e-5);
    EXPECT_NEAR(ivs->fwd_iv, c.fwd_iv, 5e-5);
    EXPECT_NEAR(ivs->fwd_factor, c.fwd_factor, 5e-5);
    EXPECT_NEAR(ivs->debit, 0.60, 1e-12); // mid debit under every method
    // Risk is per contract of 100 shares: 0.60 * 100 = 60.
    EXPECT_NEAR(ivs->max_risk(), 60.0, 1e-9);
    EXPECT_EQ(fmt_pct_signed(ivs->fwd_factor), c.shown_ff);

    // The QString overload the GUI uses must agree bit for bit.
    const auto viaQString =
        solve_calendar(100.0, 100.0, 30, 60, 3.00, 3.20, 3.60, 3.80, QString::fromStdString(c.method));
    ASSERT_TRUE(viaQString.has_value());
    // Exact equality on purpose: both overloads have to reach the same calculation with the same
    // inputs, not merely a close one.
    EXPECT_EQ(viaQString->fwd_factor, ivs->fwd_factor);
    EXPECT_EQ(viaQString->front_iv, ivs->front_iv);
}

// For the midpoint row, forward variance is (0.2086² * 60 - 0.2569² * 30) / 30, about 0.0210,
// whose root is 0.1450. The factor is front over forward less one: 0.2569 / 0.1450 - 1 = 0.7717.
// Selling the front lower and buying the back higher raises the forward volatility, so the factor
// drops to 0.4155.
INSTANTIATE_TEST_SUITE_P(Methods, WorkedExample,
                         ::testing::Values(MethodCase{"Midpoint", "Midpoint", 0.2569, 0.2086, 0.1450, 0.7717,
                                                      u"+77.17%"_s},
                                           MethodCase{"BidFrontAskBack", "Bid Front / Ask Back", 0.2481, 0.2148, 0.1753,
                                                      0.4155, u"+41.55%"_s}),
                         [](const auto& info) { return info.param.name; });

TEST(SolveCalendar, NonBidAskMethodsPriceExactlyAtTheMid)
{
    const auto mid = worked("Midpoint");
    ASSERT_TRUE(mid);
    // Method texts that do not name the bid/ask pricing fall back to the mid instead of failing,
    // so a misspelt setting gives midpoint figures without an error.
    for (const std::string_view m : {"Provided Data", "", "something else"}) {
        const auto other = worked(m);
        ASSERT_TRUE(other) << m;
        EXPECT_EQ(other->front_iv, mid->front_iv) << m;
        EXPECT_EQ(other->back_iv, mid->back_iv) << m;
        EXPECT_EQ(other->fwd_factor, mid->fwd_factor) << m;
    }
    // Callers pass literals and settings texts alike.
    EXPECT_EQ(solve_calendar(100.0, 100.0, 30, 60, 3.00, 3.20, 3.60, 3.80, "Provided Data")->fwd_factor,
              mid->fwd_factor);
    // Same text as a QString, to reach the other overload.
    EXPECT_EQ(solve_calendar(100.0, 100.0, 30, 60, 3.00, 3.20, 3.60, 3.80, u"Provided Data"_s)->fwd_factor,
              mid->fwd_factor);
}

// The numeric fields stand in the argument order of solve_calendar, so a row reads like the call
// it makes.
struct AbsentCase {
    const char* name;
    double price, strike;
    int front_dte, back_dte;
    double f_bid, f_ask, b_bid, b_ask;
};

void PrintTo(const AbsentCase& c, std::ostream* os)
{
    *os << c.name;
}

class SolveCalendarAbsent : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(SolveCalendarAbsent, GivesNoResult)
{
    const auto& c = GetParam();
    // Both methods are tried because they price from different quotes. With a back bid of 0 the
    // bid/ask method would still have a usable ask of 3.80, yet the result must be empty.
    for (const std::string_view m : {"Midpoint", "Bid Front / Ask Back"})
        EXPECT_FALSE(solve_calendar(c.price, c.strike, c.front_dte, c.back_dte, c.f_bid, c.f_ask, c.b_bid, c.b_ask, m))
            << m;
}

// The rows start from the worked example and break one condition at a time. Equal expiries leave
// no time between the legs, so forward variance would be divided by zero. In
// NegativeForwardVariance the back mid falls to 3.05, under the front's 3.10.
INSTANTIATE_TEST_SUITE_P(
    Guards, SolveCalendarAbsent,
    ::testing::Values(AbsentCase{"FrontDteZero", 100, 100, 0, 60, 3.00, 3.20, 3.60, 3.80},
                      AbsentCase{"BackDteEqualsFront", 100, 100, 30, 30, 3.00, 3.20, 3.60, 3.80},
                      AbsentCase{"BackBeforeFront", 100, 100, 60, 30, 3.00, 3.20, 3.60, 3.80},
                      AbsentCase{"FrontBidZeroAskPositive", 100, 100, 30, 60, 0.0, 3.20, 3.60, 3.80},
                      AbsentCase{"BackBidZero", 100, 100, 30, 60, 3.00, 3.20, 0.0, 3.80},
                      AbsentCase{"NoPrice", 0, 100, 30, 60, 3.00, 3.20, 3.60, 3.80},
                      AbsentCase{"NoStrike", 100, 0, 30, 60, 3.00, 3.20, 3.60, 3.80},
                      AbsentCase{"NaNPrice", NaN, 100, 30, 60, 3.00, 3.20, 3.60, 3.80},
                      // Back total variance below the front's: no forward volatility.
                      AbsentCase{"NegativeForwardVariance", 100, 100, 30, 60, 3.00, 3.20, 3.00, 3.10},
                      // An at-the-money front worth a tenth of a cent solves below the 0.01 cut.
                      AbsentCase{"FrontIvBelowCut", 100, 100, 30, 60, 0.001, 0.001, 3.60, 3.80}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SolveFills, FillsAtTheMidsGiveTheSnapshotFigures)
{
    // The front fill comes before the back fill here; the curve functions further down take the
    // back first.
    const auto fills = solve_fills(100.0, 100.0, 30, 60, 3.10, 3.70);
    const auto mid = worked("Midpoint");
    // Tests both optionals before either is dereferenced below.
    ASSERT_TRUE(fills && mid);
    // Compared exactly, so the quote and fill entry points must agree to the last bit.
    EXPECT_EQ(fills->fwd_factor, mid->fwd_factor);
    EXPECT_NEAR(fills->debit, 0.60, 1e-12);
    EXPECT_FALSE(solve_fills(100.0, 100.0, 30, 60, 0.0, 3.70));
    EXPECT_FALSE(solve_fills(100.0, 100.0, 30, 60, 3.10, 0.0));
    EXPECT_FALSE(solve_fills(100.0, 100.0, 30, 30, 3.10, 3.70));

    // Fills at a credit cannot be priced at one strike: a back call worth less than the front implies less
    // total variance than the front's, so there is no forward volatility.
    const auto credit = solve_fills(100.0, 100.0, 30, 60, 3.70, 3.10);
    EXPECT_FALSE(credit);
    // A calendar that is nonetheless carried at a credit risks nothing.
    EXPECT_EQ((CalendarIVs{0.3, 0.2, 0.1, 2.0, -0.25}).max_risk(), 0.0);
    // The last value is the debit, and max_risk is 100 times it but not below zero. The extra
    // parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ((CalendarIVs{0.3, 0.2, 0.1, 2.0, 0.0}).max_risk(), 0.0);
    EXPECT_DOUBLE_EQ((CalendarIVs{0.3, 0.2, 0.1, 2.0, 0.6}).max_risk(), 60.0);
}

// Failure here is a number, 0.001, and not an empty optional. It lies below the 0.01 cut used in
// the FrontIvBelowCut case, so it can be told apart from a usable volatility.
TEST(ImpliedVol, UnpriceableInputsReturnTheFloor)
{
    EXPECT_EQ(calc_implied_vol(0.0, 100, 100, 0.1), 0.001);
    EXPECT_EQ(calc_implied_vol(3.0, 100, 100, 0.0), 0.001);
    EXPECT_EQ(calc_implied_vol(-1.0, 100, 100, 0.1), 0.001);
    EXPECT_EQ(calc_implied_vol(3.0, 0.0, 100, 0.1), 0.001);
    EXPECT_EQ(calc_implied_vol(3.0, 100, 0.0, 0.1), 0.001);
    EXPECT_EQ(calc_implied_vol(NaN, 100, 100, 0.1), 0.001);
    EXPECT_EQ(calc_implied_vol(3.0, NaN, 100, 0.1), 0.001);
}

TEST(ImpliedVol, RecoversTheVolatilityOfAModelPrice)
{
    struct Case {
        double S, K, T, v;
    };
    for (const Case c : {Case{100, 100, 30 / 365.0, 0.25}, Case{100, 110, 0.5, 0.40}, Case{100, 90, 0.25, 0.15},
                         Case{50, 55, 1.0, 0.80}, Case{250, 240, 7 / 365.0, 0.35}}) {
        // calc_implied_vol takes no rate argument, so the price has to be made with
        // RISK_FREE_RATE. Another rate would shift the price, and the solver would return a
        // different volatility.
        const double px = bs_price(c.S, c.K, c.T, RISK_FREE_RATE, c.v);
        // A price error of 1e-5 dollars moves the volatility far less than this: a 30-day
        // at-the-money call at 100 gains about 11.4 dollars per 1.00 of volatility, which makes it
        // under 1e-6.
        EXPECT_NEAR(calc_implied_vol(px, c.S, c.K, c.T), c.v, 1e-4) << c.S << " " << c.K << " " << c.T;
    }
}

TEST(BlackScholes, PutCallParityAndDegenerateInputs)
{
    const double S = 105, K = 100, T = 0.3, r = 0.04, v = 0.3;
    const double call = bs_price(S, K, T, r, v);
    // The trailing "p" selects the put; without it the call is priced.
    const double put = bs_price(S, K, T, r, v, "p");
    // Parity holds for whatever volatility is used: 105 - 100 * exp(-0.012) is about 6.193, the
    // gap between call and put.
    EXPECT_NEAR(call - put, S - K * std::exp(-r * T), 1e-10);
    // At zero term the scalar function gives 0 even though this call is 5 in the money.
    EXPECT_EQ(bs_price(S, K, 0.0, r, v), 0.0); // not intrinsic
    EXPECT_EQ(bs_price(S, K, T, r, 0.0), 0.0);

    // These are underlying prices; the strike stays at 100 for the whole grid.
    const std::vector<double> grid{80, 95, 100, 105, 130};
    const auto vec = bs_call_vec(grid, K, T, r, v);
    ASSERT_EQ(vec.size(), grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i)
        EXPECT_NEAR(vec[i], bs_price(grid[i], K, T, r, v), 1e-12);
    // Unlike the scalar function, the vector one falls back to max(S - K, 0) at zero term or zero
    // volatility: 105 gives 5 and 130 gives 30. Swapping one for the other changes expired legs.
    const std::vector<double> intrinsic{0, 0, 0, 5, 30};
    EXPECT_EQ(bs_call_vec(grid, K, 0.0, r, v), intrinsic);
    EXPECT_EQ(bs_call_vec(grid, K, T, r, 0.0), intrinsic);
}

TEST(ForwardIv, GuardsAndFlatTermStructure)
{
    // Arguments are front IV, back IV, front term, back term. With a flat 0.3 the forward variance
    // is (0.09 * 0.2 - 0.09 * 0.1) / 0.1 = 0.09, so 0.3 comes back.
    EXPECT_NEAR(*forward_iv(0.3, 0.3, 0.1, 0.2), 0.3, 1e-12);
    EXPECT_FALSE(forward_iv(0.3, 0.3, 0.2, 0.2));
    EXPECT_FALSE(forward_iv(0.3, 0.3, 0.2, 0.1));
    // Equal total variance: zero forward variance is absent too.
    EXPECT_FALSE(forward_iv(0.4, 0.2, 0.1, 0.4));
    // Total variance falls from 0.16 * 0.1 = 0.016 to 0.01 * 0.4 = 0.004, so the forward variance
    // is negative.
    EXPECT_FALSE(forward_iv(0.4, 0.1, 0.1, 0.4));
}

TEST(PlCurve, WorkedExampleAtThreePrices)
{
    const std::vector<double> S{90.0, 100.0, 110.0};
    // The term is what the back leg has left when the front expires, 60 - 30 days. The back fill
    // paid, 3.70, comes before the front fill received, 3.10.
    const auto pl = pl_curve(S, 100.0, 30 / 365.0, 0.2086, 3.70, 3.10);
    ASSERT_EQ(pl.size(), 3u);
    // At 90 the front expires worthless and the back is worth about 0.10, so most of the 60 dollar
    // debit is lost. At 110 the front costs 10 to settle, nearly what the back is worth.
    EXPECT_NEAR(pl[0], -49.82, 0.005);
    EXPECT_NEAR(pl[1], 194.93, 0.005);
    EXPECT_NEAR(pl[2], -14.22, 0.005);
}

// Black-Scholes call written out directly, so the curve below is checked against
// a second derivation rather than the code under test.
double direct_call(double S, double K, double T, double v)
{
    // Without this, d1 would divide by sqrt(0).
    if (T <= 0.0)
        return std::max(S - K, 0.0);
    const double d1 = (std::log(S / K) + (0.04 + v * v / 2.0) * T) / (v * std::sqrt(T));
    const double d2 = d1 - v * std::sqrt(T);
    // Normal distribution function through erfc, which keeps its precision in the far lower tail.
    const auto N = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    return S * N(d1) - K * std::exp(-0.04 * T) * N(d2);
}

TEST(PlTodayCurve, ValuesBothLegsNowAtTheirOwnIvs)
{
    const std::vector<double> S{80.0, 90.0, 100.0, 110.0, 125.0};
    const double t1 = 30 / 365.0, t2 = 60 / 365.0;
    const auto pl = pl_today_curve(S, 100.0, t1, t2, 0.2569, 0.2086, 3.70, 3.10);
    ASSERT_EQ(pl.size(), S.size());
    for (std::size_t i = 0; i < S.size(); ++i) {
        // Long the back and short the front, less the 0.60 paid, times 100 shares.
        const double expected =
            100.0 * (direct_call(S[i], 100.0, t2, 0.2086) - direct_call(S[i], 100.0, t1, 0.2569) - 3.70 + 3.10);
        EXPECT_NEAR(pl[i], expected, 1e-6) << "S=" << S[i];
    }
    // A long calendar at the money loses when the underlying runs away either side.
    EXPECT_LT(pl[0], pl[2]);
    EXPECT_LT(pl[4], pl[2]);
}

TEST(PlTodayCurve, IvsSolvedFromTheFillsPriceTheEntryAtZero)
{
    // Volatilities solved from the fills must price the legs back to those fills, so the position
    // is worth what was paid at the entry price.
    const auto ivs = solve_fills(100.0, 100.0, 30, 60, 3.10, 3.70);
    ASSERT_TRUE(ivs);
    const auto pl = pl_today_curve({100.0}, 100.0, 30 / 365.0, 60 / 365.0, ivs->front_iv, ivs->back_iv, 3.70, 3.10);
    // The solver's tolerance is 1e-5 dollars a share per leg.
    EXPECT_NEAR(pl[0], 0.0, 100 * 2e-5);
}

TEST(PlTodayCurve, AnExpiredFrontLegIsTheExpirationCurve)
{
    const std::vector<double> S{90.0, 100.0, 110.0};
    // With no term left the front is worth its intrinsic value, so its IV of 0.30 has no effect
    // and the back keeps 30 days.
    const auto today = pl_today_curve(S, 100.0, 0.0, 30 / 365.0, 0.30, 0.2086, 3.70, 3.10);
    const auto expiry = pl_curve(S, 100.0, 30 / 365.0, 0.2086, 3.70, 3.10);
    for (std::size_t i = 0; i < S.size(); ++i)
        EXPECT_DOUBLE_EQ(today[i], expiry[i]);
    EXPECT_NEAR(today[1], 194.93, 0.005);
}

// pl holds the P/L at prices 1, 2 and 3; expected holds the prices where it crosses zero.
struct BreakevenCase {
    const char* name;
    std::vector<double> pl;
    std::vector<double> expected;
};

void PrintTo(const BreakevenCase& c, std::ostream* os)
{
    *os << c.name;
}

class Breakevens : public ::testing::TestWithParam<BreakevenCase> {};

TEST_P(Breakevens, OverOneTwoThree)
{
    const auto got = breakevens({1.0, 2.0, 3.0}, GetParam().pl);
    ASSERT_EQ(got.size(), GetParam().expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_DOUBLE_EQ(got[i], GetParam().expected[i]);
}

// Crossings are placed by linear interpolation: from -1 at price 1 to 1 at price 2 gives 1.5. Zero
// counts as not negative, so {1, 0, -1} crosses once, at 2.0. A zero at the first point is
// reported, but one at the last point after positive values is not.
INSTANTIATE_TEST_SUITE_P(Crossings, Breakevens,
                         ::testing::Values(BreakevenCase{"Interpolated", {-1, 1, 3}, {1.5}},
                                           BreakevenCase{"ExactZeroFirst", {0, 1, 2}, {1.0}},
                                           BreakevenCase{"ZeroCountsAsNotNegative", {1, 0, -1}, {2.0}},
                                           BreakevenCase{"ZeroAtLastPointAlone", {1, 2, 0}, {}},
                                           BreakevenCase{"TwoCrossingsAscending", {-2, 2, -2}, {1.5, 2.5}},
                                           BreakevenCase{"NeverCrosses", {1, 2, 3}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Breakevens, MismatchedLengthsReadOnlyThePairs)
{
    // Four prices but two P/L values leave a single pair to look at, from 1.0 to 2.0.
    EXPECT_EQ(breakevens({1.0, 2.0, 3.0, 4.0}, {-1.0, 1.0}), std::vector<double>{1.5});
    EXPECT_TRUE(breakevens({}, {}).empty());
}

// fn is a plain function pointer, so a formatter with another signature needs a wrapper such as
// grouped_money.
struct FmtCase {
    const char* name;
    QString (*fn)(std::optional<double>);
    std::optional<double> value;
    QString expected;
};

void PrintTo(const FmtCase& c, std::ostream* os)
{
    *os << c.name;
}

class Formatters : public ::testing::TestWithParam<FmtCase> {};

TEST_P(Formatters, Text)
{
    EXPECT_EQ(GetParam().fn(GetParam().value), GetParam().expected);
}

// The em dash expected in place of a number that is missing or NaN, and for market caps and IVs of
// zero or less.
const QString DASH = QString(QChar(0x2014));

// Dereferences without a check, so rows using it must hold a value; NaN is fine, nullopt is not.
QString grouped_money(std::optional<double> v)
{
    return fmt_money_grouped(*v);
}

// The second argument asks for no decimals.
QString grouped_whole(std::optional<double> v)
{
    return fmt_money_grouped(*v, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fmt, Formatters,
    ::testing::Values(
        FmtCase{"CapTrillions", fmt_market_cap, 2.5e12, u"$2.50T"_s},
        FmtCase{"CapBillions", fmt_market_cap, 1.5e9, u"$1.50B"_s},
        FmtCase{"CapMillions", fmt_market_cap, 2.5e8, u"$250M"_s},
        FmtCase{"CapSmall", fmt_market_cap, 999999.0, u"$999999"_s}, FmtCase{"CapZero", fmt_market_cap, 0.0, DASH},
        FmtCase{"CapNegative", fmt_market_cap, -5.0, DASH}, FmtCase{"CapAbsent", fmt_market_cap, std::nullopt, DASH},
        FmtCase{"CapNaN", fmt_market_cap, NaN, DASH}, FmtCase{"MoneyNegative", fmt_money, -15.0, u"-$15.00"_s},
        FmtCase{"MoneyPositive", fmt_money, 15.0, u"$15.00"_s}, FmtCase{"MoneyZero", fmt_money, 0.0, u"$0.00"_s},
        FmtCase{"MoneyNoGrouping", fmt_money, 1234567.891, u"$1234567.89"_s},
        FmtCase{"MoneyAbsent", fmt_money, std::nullopt, DASH}, FmtCase{"MoneyNaN", fmt_money, NaN, DASH},
        FmtCase{"IvPositive", fmt_iv, 0.2569, u"25.69%"_s}, FmtCase{"IvZero", fmt_iv, 0.0, DASH},
        FmtCase{"IvNegative", fmt_iv, -0.1, DASH}, FmtCase{"IvAbsent", fmt_iv, std::nullopt, DASH},
        FmtCase{"PctPositive", fmt_pct_signed, 0.7717, u"+77.17%"_s},
        FmtCase{"PctNegative", fmt_pct_signed, -0.05, u"-5.00%"_s},
        FmtCase{"PctZero", fmt_pct_signed, 0.0, u"+0.00%"_s}, FmtCase{"PctAbsent", fmt_pct_signed, std::nullopt, DASH},
        FmtCase{"PctNaN", fmt_pct_signed, NaN, DASH},
        // Exact binary ties (0.125 is 1/8) round to even, as standard fixed-point formatting does;
        // a mid of 1.10 x 1.15 is exactly such a tie.
        FmtCase{"MoneyTieDown", fmt_money, 0.125, u"$0.12"_s}, FmtCase{"MoneyMidTie", fmt_money, 1.125, u"$1.12"_s},
        FmtCase{"MoneyTieUp", fmt_money, 0.375, u"$0.38"_s},
        FmtCase{"MoneyNegativeTie", fmt_money, -1.125, u"-$1.12"_s},
        FmtCase{"MoneyJustBelowTie", fmt_money, 1.005, u"$1.00"_s},
        FmtCase{"CapTrillionsTie", fmt_market_cap, 1.125e12, u"$1.12T"_s},
        FmtCase{"CapBillionsTie", fmt_market_cap, 2.125e9, u"$2.12B"_s},
        FmtCase{"CapMillionsTie", fmt_market_cap, 2.5e6, u"$2M"_s},
        FmtCase{"CapSmallTie", fmt_market_cap, 2.5, u"$2"_s}, FmtCase{"IvTie", fmt_iv, 0.00125, u"0.12%"_s},
        FmtCase{"PctTie", fmt_pct_signed, 0.00125, u"+0.12%"_s},
        FmtCase{"PctNegativeTie", fmt_pct_signed, -0.00375, u"-0.38%"_s},
        FmtCase{"GroupedThousands", grouped_money, 1234.5, u"$1,234.50"_s},
        FmtCase{"GroupedMillionsNegative", grouped_money, -1234567.891, u"-$1,234,567.89"_s},
        FmtCase{"GroupedBelowAThousand", grouped_money, 999.994, u"$999.99"_s},
        FmtCase{"GroupedRoundsIntoAGroup", grouped_money, 999.999, u"$1,000.00"_s},
        FmtCase{"GroupedNegativeZeroHasNoSign", grouped_money, -0.001, u"$0.00"_s},
        FmtCase{"GroupedWhole", grouped_whole, -25000.0, u"-$25,000"_s},
        FmtCase{"GroupedNaN", grouped_money, NaN, DASH}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
