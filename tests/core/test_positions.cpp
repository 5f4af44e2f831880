/*
 * Checks the figures kept on a calendar position, and on a scanned row, when quotes arrive.
 * update_position_metrics stores the quoted prices, works out implied volatilities, debit and
 * profit or loss, and takes an opening snapshot from the fills once. Call, put and double
 * calendars are also checked against prices generated here from known volatilities, so those
 * expectations don't rest on the solver. The position tests start from a shared base position and
 * quote builders, and TODAY is pinned, which keeps the days to expiry exact.
 */
#include "core/positions.h"
#include "core/pricing.h"
#include "core/risk_display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

const QDate TODAY(2025, 3, 14);

QString in_days(int n)
{
    return TODAY.addDays(n).toString(Qt::ISODate);
}

// Entry costs 3.70 - 3.10 = 0.60 a share, which the profit checks subtract from the current debit
// unless a test overrides the fills. opened_on is left unset, so a snapshot uses the current days
// to expiry until a test sets it.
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

// The flags, not the numbers, say which sides are quoted: full(0.0, 2.4) is a real zero bid, while
// an unflagged 0.0 means no quote.
Quote full(double bid, double ask)
{
    return Quote{bid, ask, 0.0, {.bid = true, .ask = true}};
}

// A price of zero leaves the last flag off, so underlying(0.0) stands for an underlying without a
// price.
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
    // A lone bid is no usable underlying price: without an ask or a last, the call returns false
    // and even the complete leg quotes are ignored.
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
    // The debit is now 3.00 - 2.00 = 1.00 against 0.60 paid, so each contract gains 0.40 * 100 =
    // 40. Zero contracts counts as one, which is why 0 and 1 both expect 40.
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
        // Mids of 3.70 and 3.10 give 0.60. The front bid and back ask would give 3.80 - 3.00 =
        // 0.80, so this catches a debit that followed the method.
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

    // A flagged zero bid overwrites 3.00, while the unflagged ask keeps 3.20. The front leg then
    // has no usable bid, so the factor, debit and profit keep their earlier values although the
    // underlying moves to 101.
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
    // No solution exists, so the old factor stays. The debit needs just the mids: 3.05 - 3.10 =
    // -0.05, which makes a loss of 0.65 * 100 * 2 = 130.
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

    // The failed attempt above left the snapshot empty, so a later call can still fill it, now
    // with the current 20 and 50 days.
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
    // Without a solved factor the underlying price is not stored either, so no half-filled
    // snapshot is left behind and a later update can still take it.
    EXPECT_FALSE(p.opened_underlying_price);
}

TEST(PositionSnapshot, UnreadableExpiryWithOpenDateFailsAfterLiveValues)
{
    Position p = position();
    p.opened_on = TODAY.toString(Qt::ISODate);
    p.back_expiry = u"2025-13-01"_s;
    p.fwd_factor = 0.4; // left over from before the expiry went bad
    // The leftover factor makes the snapshot due, and counting days from opened_on needs a
    // readable back_expiry; month 13 is not one, so the call throws. The live price and debit are
    // written before that point and survive the exception.
    EXPECT_THROW(update(p, underlying(100), full(3.00, 3.20), full(3.60, 3.80)), std::runtime_error);
    EXPECT_EQ(p.underlying_price, 100.0);
    EXPECT_NEAR(*p.cur_debit, 0.60, 1e-12);
    EXPECT_FALSE(p.opened_fwd_factor);
}

// ---------------------------------------------------------------- put and double calendars

// Legs priced by Black-Scholes at known volatilities (spot 100, r 4 %, 30 and
// 60 days), so the live figures are checked against the inputs, not the solver.
constexpr double SPOT = 100.0;

double t_years(int dte)
{
    return dte / 365.0;
}

double d1(double K, int dte, double vol)
{
    const double t = t_years(dte);
    return (std::log(SPOT / K) + (0.04 + 0.5 * vol * vol) * t) / (vol * std::sqrt(t));
}

// The normal distribution is taken as N(x) = 0.5 * erfc(-x / sqrt(2)). The put follows from the
// call by put-call parity, P = C - S + K * exp(-r * t).
double option_price(bool put, double K, int dte, double vol)
{
    const double t = t_years(dte);
    const double n1 = 0.5 * std::erfc(-d1(K, dte, vol) / std::sqrt(2.0));
    const double n2 = 0.5 * std::erfc(-(d1(K, dte, vol) - vol * std::sqrt(t)) / std::sqrt(2.0));
    const double call = SPOT * n1 - K * std::exp(-0.04 * t) * n2;
    return put ? call - SPOT + K * std::exp(-0.04 * t) : call;
}

// A quote a dime wide around the model price.
Quote around(double mid)
{
    return full(mid - 0.05, mid + 0.05);
}

// Forward variance is the total variance added between the two expiries, divided by the time
// between them. For 0.40 and 0.30 it is (0.09 * 60 - 0.16 * 30) / 30 = 0.02, so the forward
// volatility is about 0.141 and the factor about 1.83. The back leg must carry more total variance
// than the front, or there is no usable root to divide by.
double hand_ff(double front_vol, double back_vol)
{
    const double t1 = t_years(30);
    const double t2 = t_years(60);
    const double fwd = std::sqrt((back_vol * back_vol * t2 - front_vol * front_vol * t1) / (t2 - t1));
    return (front_vol - fwd) / fwd;
}

double delta(bool put, double K, int dte, double vol)
{
    const double n1 = 0.5 * std::erfc(-d1(K, dte, vol) / std::sqrt(2.0));
    return put ? n1 - 1.0 : n1;
}

struct LiveCase {
    const char* name;
    Structure structure;
    double strike; // the put calendar's, or the double's call calendar
    double put_strike; // a double's put calendar
};

class StructureLive : public ::testing::TestWithParam<LiveCase> {};

TEST_P(StructureLive, FiguresComeFromTheStructuresLegs)
{
    const LiveCase& c = GetParam();
    // A double takes its signal from its call calendar, so its main legs are priced as calls; a
    // put calendar's are priced as puts.
    const bool put_legs = c.structure == Structure::Put;
    // The signal legs at 40 % / 30 %; a double's put side at other vols, so a mix-up shows.
    const double f_mid = option_price(put_legs, c.strike, 30, 0.40);
    const double b_mid = option_price(put_legs, c.strike, 60, 0.30);
    const double pf_mid = option_price(true, c.put_strike, 30, 0.50);
    const double pb_mid = option_price(true, c.put_strike, 60, 0.45);

    Position p = position();
    p.structure = c.structure;
    p.strike = c.strike;
    p.front_credit = 1.00;
    p.back_paid = 1.50;
    if (c.structure == Structure::Double) {
        p.put_strike = c.put_strike;
        p.put_front_credit = 0.80;
        p.put_back_paid = 1.40;
    }
    PositionQuotes quotes{underlying(SPOT), around(f_mid), around(b_mid), {}, {}};
    if (c.structure == Structure::Double) {
        // The call side first, alone: a double without its put quotes shows no debit yet.
        Position half = p;
        // The factor needs the call legs alone, whereas debit and profit wait for all four legs,
        // because the entry cost they are compared with covers both calendars.
        ASSERT_TRUE(update_position_metrics(half, quotes, u"Midpoint", TODAY));
        EXPECT_TRUE(half.fwd_factor);
        EXPECT_FALSE(half.cur_debit);
        EXPECT_FALSE(half.cur_pl);
        quotes.put_front = around(pf_mid);
        quotes.put_back = around(pb_mid);
    }
    ASSERT_TRUE(update_position_metrics(p, quotes, u"Midpoint", TODAY));

    ASSERT_TRUE(p.front_iv && p.back_iv && p.fwd_factor);
    EXPECT_NEAR(*p.front_iv, 0.40, 1e-4);
    EXPECT_NEAR(*p.back_iv, 0.30, 1e-4);
    EXPECT_NEAR(*p.fwd_factor, hand_ff(0.40, 0.30), 1e-3);

    const bool both = c.structure == Structure::Double;
    const double debit = (b_mid - f_mid) + (both ? pb_mid - pf_mid : 0.0);
    const double entry = (1.50 - 1.00) + (both ? 1.40 - 0.80 : 0.0);
    ASSERT_TRUE(p.cur_debit && p.cur_pl);
    EXPECT_NEAR(*p.cur_debit, debit, 1e-9);
    EXPECT_NEAR(*p.cur_pl, (debit - entry) * 100 * 2, 1e-6);
    if (both) {
        EXPECT_EQ(p.pf_bid, pf_mid - 0.05);
        EXPECT_EQ(p.pb_ask, pb_mid + 0.05);
        // The put volatilities are solved separately and come out at 0.50 and 0.45; a mix-up with
        // the call side would give 0.40 and 0.30.
        const LegIVs put_ivs = double_put_leg_ivs(p, TODAY);
        ASSERT_TRUE(put_ivs.front && put_ivs.back);
        EXPECT_NEAR(*put_ivs.front, 0.50, 1e-4);
        EXPECT_NEAR(*put_ivs.back, 0.45, 1e-4);
    }

    // Greeks over both contracts: each calendar long its back leg, short its front.
    double hand_delta = delta(put_legs, c.strike, 60, 0.30) - delta(put_legs, c.strike, 30, 0.40);
    if (both)
        hand_delta += delta(true, c.put_strike, 60, 0.45) - delta(true, c.put_strike, 30, 0.50);
    const std::optional<Greeks> g = position_greeks(p, TODAY);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->delta, hand_delta * 100 * 2, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Structures, StructureLive,
                         ::testing::Values(LiveCase{"call", Structure::Call, 100.0, 0.0},
                                           LiveCase{"put", Structure::Put, 100.0, 0.0},
                                           LiveCase{"double", Structure::Double, 105.0, 95.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SnapshotCase {
    const char* name;
    Structure structure;
    bool put_fills; // the snapshot's fills are puts
};

class StructureSnapshot : public ::testing::TestWithParam<SnapshotCase> {};

// The fills are priced at 0.35 and 0.28, so the snapshot has to recover those volatilities and a
// factor of about 0.89. The put fields get a different strike and far-off fills in every case,
// which would shift the result if they were read.
TEST_P(StructureSnapshot, TakenFromTheSignalCalendarsFills)
{
    const SnapshotCase& c = GetParam();
    Position p = position();
    p.structure = c.structure;
    p.opened_on = TODAY.toString(Qt::ISODate);
    p.front_credit = option_price(c.put_fills, 100.0, 30, 0.35);
    p.back_paid = option_price(c.put_fills, 100.0, 60, 0.28);
    // A double's put fills play no part in its signal.
    p.put_strike = 90.0;
    p.put_front_credit = 0.05;
    p.put_back_paid = 9.00;
    // A live factor must exist before a snapshot is due; its value does not reach the result.
    p.fwd_factor = 0.1;
    snapshot_open_metrics(p, SPOT, 30, 60);
    ASSERT_TRUE(p.opened_fwd_factor && p.opened_front_iv && p.opened_back_iv);
    EXPECT_NEAR(*p.opened_front_iv, 0.35, 1e-4);
    EXPECT_NEAR(*p.opened_back_iv, 0.28, 1e-4);
    EXPECT_NEAR(*p.opened_fwd_factor, hand_ff(0.35, 0.28), 1e-3);
    EXPECT_EQ(p.opened_underlying_price, SPOT);
}

INSTANTIATE_TEST_SUITE_P(Structures, StructureSnapshot,
                         ::testing::Values(SnapshotCase{"call", Structure::Call, false},
                                           SnapshotCase{"put", Structure::Put, true},
                                           SnapshotCase{"double", Structure::Double, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A call shows dollars with two decimals, a put shows the plain number with P, and a double joins
// both sides, call first.
TEST(PositionStrikeText, NamesEachSide)
{
    Position p = position();
    EXPECT_EQ(position_strike_text(p), u"$100.00"_s);
    p.structure = Structure::Put;
    p.strike = 452.5;
    EXPECT_EQ(position_strike_text(p), u"452.5P"_s);
    p.structure = Structure::Double;
    p.strike = 105.0;
    p.put_strike = 95.0;
    EXPECT_EQ(position_strike_text(p), u"105C/95P"_s);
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

// Each field is merged on its own: a flagged side replaces the row's value, an unflagged one keeps
// it. The expected volatilities come from solving the merged figures, so the row has to be solved
// after the merge, not before.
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
        // Both must agree on whether a solution exists; asserting it first keeps out.ivs from
        // being dereferenced while empty.
        ASSERT_EQ(out.ivs.has_value(), ivs.has_value());
        if (ivs) {
            EXPECT_EQ(out.ivs->fwd_factor, ivs->fwd_factor);
        }
    }
}

} // namespace
