#include "core/positions.h"
#include "core/pricing.h"

#include <gtest/gtest.h>

#include <string>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

const QDate TODAY(2025, 3, 14);

QString in_days(int n)
{
    return TODAY.addDays(n).toString(Qt::ISODate);
}

Position position(int front_days = 30, int back_days = 60)
{
    Position p;
    p.id = u"abcdefabcdef"_s;
    p.ticker = u"XYZ"_s;
    p.strike = 100.0;
    p.front_expiry = in_days(front_days);
    p.back_expiry = in_days(back_days);
    p.front_credit = 3.10;
    p.back_paid = 3.70;
    p.contracts = 2;
    return p;
}

Quote full(double bid, double ask)
{
    return Quote{bid, ask, 0.0, {.bid = true, .ask = true}};
}

Quote underlying(double last)
{
    return Quote{0.0, 0.0, last, {.last = last > 0}};
}

bool update(Position& p, const Quote& u, const Quote& f, const Quote& b, std::string_view method = "Midpoint")
{
    return update_position_metrics(p, u, f, b, method, TODAY);
}

TEST(PositionMetrics, NoUnderlyingPriceLeavesThePositionAlone)
{
    Position p = position();
    p.f_bid = 1.0;
    const Position before = p;
    EXPECT_FALSE(update(p, Quote{}, full(2, 2.1), full(3, 3.1)));
    EXPECT_FALSE(update(p, Quote{0.05, 0.0, 0.0, {.bid = true}}, full(2, 2.1), full(3, 3.1)));
    EXPECT_EQ(p, before);
}

TEST(PositionMetrics, UnquotedLegFieldsKeepTheirLastValue)
{
    Position p = position();
    p.f_ask = 1.15;
    EXPECT_TRUE(update(p, underlying(100), Quote{1.05, 0.0, 0.0, {.bid = true}}, Quote{}));
    EXPECT_EQ(p.underlying_price, 100.0);
    EXPECT_EQ(p.f_bid, 1.05);
    EXPECT_EQ(p.f_ask, 1.15);
    EXPECT_FALSE(p.b_bid);
    EXPECT_FALSE(p.cur_debit); // legs not full yet
}

TEST(PositionMetrics, PlForAllContractsAtMid)
{
    for (const auto& [contracts, pl] : {std::pair{2, 80.0}, std::pair{0, 40.0}, std::pair{1, 40.0}}) {
        Position p = position();
        p.contracts = contracts;
        ASSERT_TRUE(update(p, underlying(100), full(1.95, 2.05), full(2.95, 3.05)));
        EXPECT_NEAR(*p.cur_debit, 1.00, 1e-12);
        EXPECT_NEAR(*p.cur_pl, pl, 1e-9) << contracts;
        EXPECT_TRUE(p.fwd_factor.has_value());
    }
}

TEST(PositionMetrics, LiveFiguresComeFromSolveCalendar)
{
    for (const std::string_view method : {"Midpoint", "Bid Front / Ask Back"}) {
        Position p = position();
        ASSERT_TRUE(update(p, underlying(100), full(3.00, 3.20), full(3.60, 3.80), method));
        const auto ivs = solve_calendar(100, 100, 30, 60, 3.00, 3.20, 3.60, 3.80, method);
        ASSERT_TRUE(ivs);
        EXPECT_EQ(p.front_iv, ivs->front_iv);
        EXPECT_EQ(p.back_iv, ivs->back_iv);
        EXPECT_EQ(p.fwd_iv, ivs->fwd_iv);
        EXPECT_EQ(p.fwd_factor, ivs->fwd_factor);
        EXPECT_NEAR(*p.cur_debit, 0.60, 1e-12); // mid debit under every method

        Position q = position();
        ASSERT_TRUE(update_position_metrics(q, underlying(100), full(3.00, 3.20), full(3.60, 3.80),
                                            QString::fromUtf8(method.data(), qsizetype(method.size())), TODAY));
        EXPECT_EQ(q, p);
    }
}

TEST(PositionMetrics, WithdrawnBidKeepsPreviousMetrics)
{
    Position p = position();
    ASSERT_TRUE(update(p, underlying(100), full(3.00, 3.20), full(3.60, 3.80)));
    const auto ff = p.fwd_factor;
    const auto debit = p.cur_debit;
    const auto pl = p.cur_pl;
    ASSERT_TRUE(ff && debit && pl);

    EXPECT_TRUE(update(p, underlying(101), Quote{0.0, 0.0, 0.0, {.bid = true}}, Quote{}));
    EXPECT_EQ(p.f_bid, 0.0);
    EXPECT_EQ(p.f_ask, 3.20);
    EXPECT_EQ(p.underlying_price, 101.0);
    EXPECT_EQ(p.fwd_factor, ff);
    EXPECT_EQ(p.cur_debit, debit);
    EXPECT_EQ(p.cur_pl, pl);
}

TEST(PositionMetrics, UnsolvableSnapshotStillWritesDebitAndPl)
{
    Position p = position();
    p.fwd_factor = 0.5;
    // Back total variance below the front's: no forward volatility.
    ASSERT_TRUE(update(p, underlying(100), full(3.00, 3.20), full(3.00, 3.10)));
    EXPECT_EQ(p.fwd_factor, 0.5);
    EXPECT_NEAR(*p.cur_debit, -0.05, 1e-12);
    EXPECT_NEAR(*p.cur_pl, (-0.05 - 0.60) * 100 * 2, 1e-9);
}

TEST(PositionSnapshot, TakenOnceFromTheFills)
{
    Position p = position();
    p.opened_on = TODAY.toString(Qt::ISODate);
    ASSERT_TRUE(update(p, underlying(100), full(3.00, 3.20), full(3.60, 3.80)));
    const auto fills = solve_fills(100, 100, 30, 60, 3.10, 3.70);
    ASSERT_TRUE(fills && p.opened_fwd_factor);
    EXPECT_EQ(p.opened_underlying_price, 100.0);
    EXPECT_EQ(p.opened_front_iv, fills->front_iv);
    EXPECT_EQ(p.opened_back_iv, fills->back_iv);
    EXPECT_EQ(p.opened_fwd_iv, fills->fwd_iv);
    EXPECT_EQ(p.opened_fwd_factor, fills->fwd_factor);

    const Position first = p;
    ASSERT_TRUE(update(p, underlying(101), full(3.40, 3.60), full(4.10, 4.30)));
    EXPECT_NE(p.fwd_factor, first.fwd_factor);
    EXPECT_EQ(p.opened_underlying_price, first.opened_underlying_price);
    EXPECT_EQ(p.opened_fwd_factor, first.opened_fwd_factor);
    EXPECT_EQ(p.opened_front_iv, first.opened_front_iv);
}

TEST(PositionSnapshot, DtesCountFromTheOpenDate)
{
    // Opened ten days ago with 20 and 50 days left: 30 and 60 days at the open.
    Position p = position(20, 50);
    p.opened_on = TODAY.addDays(-10).toString(Qt::ISODate);
    ASSERT_TRUE(update(p, underlying(100), full(2.40, 2.60), full(3.20, 3.40)));
    const auto fills = solve_fills(100, 100, 30, 60, 3.10, 3.70);
    ASSERT_TRUE(fills && p.opened_fwd_factor);
    EXPECT_EQ(p.opened_fwd_factor, fills->fwd_factor);
}

TEST(PositionSnapshot, WithoutOpenDateUsesCurrentDtes)
{
    Position p = position();
    p.fwd_factor = 0.3;
    // Current 0 and 1: the open DTEs become 1 and 1, which give no forward volatility.
    snapshot_open_metrics(p, 100.0, 0, 1);
    EXPECT_FALSE(p.opened_fwd_factor);

    snapshot_open_metrics(p, 100.0, 20, 50);
    const auto fills = solve_fills(100, 100, 20, 50, 3.10, 3.70);
    ASSERT_TRUE(fills && p.opened_fwd_factor);
    EXPECT_EQ(p.opened_fwd_factor, fills->fwd_factor);

    // Not due without a live forward factor.
    Position q = position();
    snapshot_open_metrics(q, 100.0, 20, 50);
    EXPECT_FALSE(q.opened_fwd_factor);
}

TEST(PositionSnapshot, UnsolvableFillsAreRetriedLater)
{
    Position p = position();
    p.front_credit = 0.0; // floors the front IV
    ASSERT_TRUE(update(p, underlying(100), full(3.00, 3.20), full(3.60, 3.80)));
    EXPECT_TRUE(p.fwd_factor);
    EXPECT_FALSE(p.opened_fwd_factor);
    EXPECT_FALSE(p.opened_underlying_price);
}

TEST(PositionSnapshot, UnreadableExpiryWithOpenDateFailsAfterLiveValues)
{
    Position p = position();
    p.opened_on = TODAY.toString(Qt::ISODate);
    p.back_expiry = u"2025-13-01"_s;
    p.fwd_factor = 0.4; // left over from before the expiry went bad
    EXPECT_THROW(update(p, underlying(100), full(3.00, 3.20), full(3.60, 3.80)), std::runtime_error);
    EXPECT_EQ(p.underlying_price, 100.0);
    EXPECT_NEAR(*p.cur_debit, 0.60, 1e-12);
    EXPECT_FALSE(p.opened_fwd_factor);
}

ScanResult scan_row()
{
    ScanResult r;
    r.ticker = u"XYZ"_s;
    r.price = 100.0;
    r.strike = 100.0;
    r.front_dte = 30;
    r.back_dte = 60;
    r.f_bid = 2.0;
    r.f_ask = 2.2;
    r.b_bid = 3.0;
    r.b_ask = 3.3;
    return r;
}

struct RepriceCase {
    const char* name;
    Quote underlying, front, back;
    double price, f_bid, f_ask, b_bid, b_ask;
};

TEST(RepriceResultRow, QuotedFieldsReplaceTheRows)
{
    const RepriceCase cases[] = {
        {"no quotes keep the row", {}, {}, {}, 100.0, 2.0, 2.2, 3.0, 3.3},
        {"full quotes replace it", underlying(101.0), full(2.1, 2.3), full(3.1, 3.4), 101.0, 2.1, 2.3, 3.1, 3.4},
        {"a real zero bid replaces it", {}, full(0.0, 2.4), {}, 100.0, 0.0, 2.4, 3.0, 3.3},
        {"an unquoted ask keeps the row's", {}, Quote{1.9, 0.0, 0.0, {.bid = true}}, {}, 100.0, 1.9, 2.2, 3.0, 3.3},
        {"an underlying without a price keeps the row's",
         underlying(0.0),
         {},
         full(3.2, 3.5),
         100.0,
         2.0,
         2.2,
         3.2,
         3.5},
    };
    for (const RepriceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RepricedRow out = reprice_result_row(scan_row(), c.underlying, c.front, c.back, u"Midpoint");
        EXPECT_EQ(out.price, c.price);
        EXPECT_EQ(out.f_bid, c.f_bid);
        EXPECT_EQ(out.f_ask, c.f_ask);
        EXPECT_EQ(out.b_bid, c.b_bid);
        EXPECT_EQ(out.b_ask, c.b_ask);
        const auto ivs = solve_calendar(c.price, 100.0, 30, 60, c.f_bid, c.f_ask, c.b_bid, c.b_ask, "Midpoint");
        ASSERT_EQ(out.ivs.has_value(), ivs.has_value());
        if (ivs) {
            EXPECT_EQ(out.ivs->fwd_factor, ivs->fwd_factor);
        }
    }
}

} // namespace
