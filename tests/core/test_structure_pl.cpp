/*
 * Checks how a scan row is turned into the calendars it trades, one or two, and how their P/L and
 * IVs are worked out. The combined curves are compared with sums of single-calendar curves, and
 * the side solver with direct solve_fills calls, so the single-calendar functions are taken as the
 * reference. Sides, fills and results are matched by position.
 */
#include "core/structure_pl.h"

#include "scan_result_builder.h"

#include <gtest/gtest.h>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// Both sides get the same quotes, so strike and right are what tell them apart.
CalendarSide side_at(double strike, bool put)
{
    CalendarSide s;
    s.strike = strike;
    s.put = put;
    s.f_bid = 1.0;
    s.f_ask = 1.1;
    s.b_bid = 1.6;
    s.b_ask = 1.7;
    return s;
}

struct TradedCase {
    const char* name;
    Structure structure;
    bool with_sides;
    // Order matters: the call side comes before the put side.
    std::vector<std::pair<double, bool>> expected; // strike, put
};

class TradedCalendars : public ::testing::TestWithParam<TradedCase> {};

} // namespace

TEST_P(TradedCalendars, AreTheRowsOwnLegsOrADoublesTwoSides)
{
    const TradedCase& c = GetParam();
    // The row's quotes differ from those in side_at, 3.0 against 1.0 for the front bid, so the
    // checks below can tell where a leg came from.
    ScanResult r = test::scan_result(u"XYZ"_s).price(100).strike(100).front(3.0, 3.2).back(3.6, 3.8).debit(0.6);
    r.structure = c.structure;
    if (c.with_sides) {
        r.call_side = side_at(105, false);
        r.put_side = side_at(95, true);
    }
    const std::vector<CalendarSide> sides = traded_calendars(r);
    ASSERT_EQ(sides.size(), c.expected.size());
    for (std::size_t i = 0; i < sides.size(); ++i) {
        EXPECT_EQ(sides[i].strike, c.expected[i].first);
        EXPECT_EQ(sides[i].put, c.expected[i].second);
    }
    // The flag and the list must agree, including for a double that has no sides.
    EXPECT_EQ(trades_double(r), sides.size() == 2);
    if (sides.size() == 1) {
        EXPECT_EQ(sides[0].f_bid, 3.0) << "the row's own quotes";
        EXPECT_EQ(sides[0].b_ask, 3.8);
        EXPECT_EQ(sides[0].debit, 0.6);
    }
}

// A double without side data falls back to one call calendar at the row's strike of 100.
INSTANTIATE_TEST_SUITE_P(
    Rows, TradedCalendars,
    ::testing::Values(TradedCase{"Call", Structure::Call, false, {{100, false}}},
                      TradedCase{"Put", Structure::Put, false, {{100, true}}},
                      TradedCase{"Double", Structure::Double, true, {{105, false}, {95, true}}},
                      TradedCase{"DoubleWithoutSidesStaysTheCall", Structure::Double, false, {{100, false}}}),
    [](const ::testing::TestParamInfo<TradedCase>& info) { return std::string(info.param.name); });

TEST(StructurePl, CombinedCurvesAddTheCalendarsAndTheDebitsAdd)
{
    const std::vector<double> grid{80, 95, 100, 105, 120};
    // After strike and right come front fill, back fill, front IV and back IV. pl_curve takes the
    // two fills the other way round.
    const PricedCalendar call{105, OptionRight::Call, 1.26, 2.02, 0.26, 0.23, 0.2};
    const PricedCalendar put{95, OptionRight::Put, 0.98, 1.48, 0.28, 0.25, 0.22};
    // The back IVs are a separate list in the same order as the calendars.
    const auto both = combined_pl_curve(grid, {call, put}, 30 / 365.0, {0.23, 0.25});
    const auto c = pl_curve(grid, 105, 30 / 365.0, 0.23, 2.02, 1.26, OptionRight::Call);
    const auto p = pl_curve(grid, 95, 30 / 365.0, 0.25, 1.48, 0.98, OptionRight::Put);
    const auto today = combined_pl_today_curve(grid, {call, put}, 30 / 365.0, 60 / 365.0);
    const auto tc = pl_today_curve(grid, 105, 30 / 365.0, 60 / 365.0, 0.26, 0.23, 2.02, 1.26, OptionRight::Call);
    const auto tp = pl_today_curve(grid, 95, 30 / 365.0, 60 / 365.0, 0.28, 0.25, 1.48, 0.98, OptionRight::Put);
    for (std::size_t i = 0; i < grid.size(); ++i) {
        EXPECT_DOUBLE_EQ(both[i], c[i] + p[i]) << grid[i];
        EXPECT_DOUBLE_EQ(today[i], tc[i] + tp[i]) << grid[i];
    }
    // (2.02 - 1.26) + (1.48 - 0.98) = 0.76 + 0.50.
    EXPECT_DOUBLE_EQ(fills_debit({{1.26, 2.02}, {0.98, 1.48}}), 1.26);
}

TEST(StructurePl, SideFillsSolveEachCalendarByItsOwnRight)
{
    // The row's strike is left unset because each side brings its own.
    ScanResult row;
    row.price = 100;
    row.front_dte = 30;
    row.back_dte = 60;
    const std::vector<CalendarSide> sides{side_at(105, false), side_at(95, true)};
    // A failed ASSERT leaves just this lambda, not the test, but it still keeps the dereferences
    // below from an empty result.
    const auto same = [](const std::optional<CalendarIVs>& got, const std::optional<CalendarIVs>& want) {
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
            EXPECT_DOUBLE_EQ(got->front_iv, want->front_iv);
            EXPECT_DOUBLE_EQ(got->back_iv, want->back_iv);
            EXPECT_DOUBLE_EQ(got->fwd_factor, want->fwd_factor);
        }
    };
    const auto solved = solve_side_fills(row, sides, {{1.26, 2.02}, {0.98, 1.48}});
    ASSERT_EQ(solved.size(), 2u);
    same(solved[0], solve_fills(100, 105, 30, 60, 1.26, 2.02, OptionRight::Call));
    same(solved[1], solve_fills(100, 95, 30, 60, 0.98, 1.48, OptionRight::Put));
    // same also accepts two empty results, so this makes sure the put really solved.
    ASSERT_TRUE(solved[1]);
    // The put's prices read as a call's would give other IVs.
    const auto as_call = solve_fills(100, 95, 30, 60, 0.98, 1.48, OptionRight::Call);
    // A 95 call with the price at 100 has 5 of intrinsic value, so 0.98 cannot be a fitting price
    // for it.
    EXPECT_TRUE(!as_call || as_call->front_iv != solved[1]->front_iv);
    // A front dearer than its back has no forward vol; the other side still solves.
    const auto inverted = solve_side_fills(row, sides, {{1.26, 2.02}, {2.5, 1.0}});
    EXPECT_TRUE(inverted[0]);
    // The failed side stays in the list as an empty entry, which keeps positions lined up with
    // sides.
    EXPECT_FALSE(inverted[1]);
    // With two sides and one fill, the shorter list sets the length.
    EXPECT_EQ(solve_side_fills(row, sides, {{1.26, 2.02}}).size(), 1u);
}
