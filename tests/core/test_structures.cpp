/*
 * Checks the put and double calendar maths against known answers. Option prices built with
 * bs_price at a chosen IV go back through solve_calendar, which must return that IV, and the same
 * prices then feed pl_curve at the front expiry. Strike choice is tested at two levels:
 * pick_delta_strike on hand-written deltas, and double_calendar_strikes on a ladder of strikes
 * with one IV. For row_greeks, the reference is four leg greeks added up by hand.
 */
#include "core/structures.h"

#include "core/data_models.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrive;

namespace {

TEST(PutImpliedVol, RecoversTheVolatilityOfAPutPrice)
{
    // Arguments are price, spot, strike and years. This put is out of the money (95 under 100),
    // the next one in the money (260 over 250).
    EXPECT_NEAR(0.27, calc_implied_vol_put(1.57139639095, 100, 95, 45 / 365.0), 1e-6);
    EXPECT_NEAR(0.40, calc_implied_vol_put(15.158588875, 250, 260, 21 / 365.0), 1e-6);
}

struct PickCase {
    const char* name;
    std::vector<double> strikes;
    // Runs parallel to strikes; nullopt marks a strike whose delta is unknown.
    std::vector<std::optional<double>> deltas;
    // Signed: positive picks among calls, negative among puts.
    double target;
    std::optional<double> expected;
};

class DeltaStrike : public testing::TestWithParam<PickCase> {};

TEST_P(DeltaStrike, NearestTargetTiesFartherFromTheMoney)
{
    const PickCase& c = GetParam();
    // The last argument is the spot from which ties are measured.
    EXPECT_EQ(c.expected, pick_delta_strike(c.strikes, c.deltas, c.target, 100.0));
}

// In CallTieGoesOut both deltas lie 0.025 from 0.35, so 107.5 wins, being 7.5 from spot against
// 2.5.
INSTANTIATE_TEST_SUITE_P(Cases, DeltaStrike,
                         testing::Values(PickCase{"Nearest", {100, 105, 110}, {0.5, 0.36, 0.2}, 0.35, 105.0},
                                         PickCase{"CallTieGoesOut", {102.5, 107.5}, {0.375, 0.325}, 0.35, 107.5},
                                         PickCase{"PutTieGoesOut", {92.5, 97.5}, {-0.25, -0.45}, -0.35, 92.5},
                                         PickCase{"MissingDeltaSkipped", {105, 110}, {std::nullopt, 0.2}, 0.35, 110.0},
                                         PickCase{"NoneKnown", {105}, {std::nullopt}, 0.35, std::nullopt},
                                         PickCase{"NoStrikes", {}, {}, 0.35, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DoubleCalendarStrikes, ThirtyFiveDeltaEachSide)
{
    // At S = 100, IV 30 %, 30 days: call deltas put 105 nearest +0.35 and put
    // deltas put 97.5 nearest -0.35 (worked out independently).
    const std::vector<double> strikes{85, 87.5, 90, 92.5, 95, 97.5, 100, 102.5, 105, 107.5, 110, 112.5, 115};
    // The call strike comes first in DoubleStrikes, then the put strike.
    EXPECT_EQ((DoubleStrikes{105, 97.5}), double_calendar_strikes(strikes, 100, 30, 0.30));
    // Only one strike listed in both expirations: both sides land on it.
    EXPECT_FALSE(double_calendar_strikes({100}, 100, 30, 0.30));
    EXPECT_FALSE(double_calendar_strikes({}, 100, 30, 0.30));
    EXPECT_FALSE(double_calendar_strikes(strikes, 100, 30, 0.0)) << "no IV, no deltas";
}

TEST(PutCalendar, IvsFromPutPricesAndItsCurveAtTheFrontExpiry)
{
    // Put mids priced at known IVs come back as those IVs; the debit is the puts'.
    const double S = 100;
    const double K = 95;
    // The IVs come back only if the solver discounts at this same rate.
    const double p1 = bs_price(S, K, 30 / 365.0, RISK_FREE_RATE, 0.32, "p");
    const double p2 = bs_price(S, K, 60 / 365.0, RISK_FREE_RATE, 0.28, "p");
    // Quotes lie 0.05 either side of p1 and p2, so the midpoints are the model prices themselves.
    const auto ivs =
        solve_calendar(S, K, 30, 60, p1 - 0.05, p1 + 0.05, p2 - 0.05, p2 + 0.05, u"Midpoint", OptionRight::Put);
    ASSERT_TRUE(ivs);
    EXPECT_NEAR(ivs->front_iv, 0.32, 1e-5);
    EXPECT_NEAR(ivs->back_iv, 0.28, 1e-5);
    EXPECT_NEAR(ivs->debit, p2 - p1, 1e-12);
    // Variance left for days 30 to 60: (4.704 - 3.072) / 30 = 0.0544, a forward IV of about 0.233
    // and a factor of about 0.372.
    const double fwd = std::sqrt((0.28 * 0.28 * 60 - 0.32 * 0.32 * 30) / 30);
    EXPECT_NEAR(ivs->fwd_factor, (0.32 - fwd) / fwd, 1e-4);

    // At the front expiry: the back put still alive, the front put at its intrinsic value.
    const std::vector<double> prices{80, 95, 110};
    const std::vector<double> pl = pl_curve(prices, K, 30 / 365.0, 0.28, p2, p1, OptionRight::Put);
    for (size_t i = 0; i < prices.size(); ++i) {
        const double back = bs_price(prices[i], K, 30 / 365.0, RISK_FREE_RATE, 0.28, "p");
        // At 80 the short put costs its intrinsic 15; the 100 turns a per-share result into one
        // contract.
        EXPECT_NEAR(pl[i], 100 * (back - std::max(K - prices[i], 0.0) + p1 - p2), 1e-9) << prices[i];
    }
}

TEST(DoubleCalendar, GreeksAreTheFourLegsSummed)
{
    ScanResult row;
    row.price = 100;
    row.front_dte = 30;
    row.back_dte = 60;
    row.structure = Structure::Double;
    row.call_side = CalendarSide{105, false, {}, {}, 0, 0, 0, 0, 0.30, 0.27, 1.1};
    row.put_side = CalendarSide{95, true, {}, {}, 0, 0, 0, 0, 0.34, 0.30, 1.3};
    const auto leg = [](double K, double T, double iv, bool put) {
        return put ? *put_greeks(100, K, T, iv) : *call_greeks(100, K, T, iv);
    };
    // A calendar is long the back leg and short the front, hence back minus front on both sides.
    const Greeks want = (leg(105, 60 / 365.0, 0.27, false) - leg(105, 30 / 365.0, 0.30, false))
        + (leg(95, 60 / 365.0, 0.30, true) - leg(95, 30 / 365.0, 0.34, true));
    const auto got = row_greeks(row);
    ASSERT_TRUE(got);
    EXPECT_NEAR(got->delta, want.delta * 100, 1e-9);
    EXPECT_NEAR(got->vega, want.vega * 100, 1e-9);
    EXPECT_NEAR(got->theta, want.theta * 100, 1e-9);
    // A side without an IV leaves the double without greeks, never a half sum.
    row.put_side->front_iv = 0;
    EXPECT_FALSE(row_greeks(row));
}

} // namespace
