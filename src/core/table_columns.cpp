/*
 * Maps each column of the results and positions tables to its header and to its raw value. Headers
 * are built by walking the column numbers in enum order, so the enums decide the layout and the
 * order of the cases below does not matter. Values are read from the row or derived from it on
 * each call, and nothing is cached. Whatever has no value comes back as an invalid QVariant, which
 * callers can tell apart from a real zero.
 */
#include "core/table_columns.h"

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// Turns an absent figure into an invalid QVariant, so that an unknown quote is not shown or sorted
// as 0.
QVariant opt(const std::optional<double>& v)
{
    return v ? QVariant(*v) : QVariant();
}

// One greek of a spread for its column: missing stays missing, never 0.
QVariant pick_greek(const std::optional<Greeks>& g, double Greeks::*which)
{
    // `which` is a pointer to member, so one helper serves delta, theta and vega alike.
    return g ? QVariant((*g).*which) : QVariant();
}

} // namespace

// Gives a column's header by a switch without a default label, so a compiler that warns about
// unhandled enumerators can point at a column added to the enum but not here.
QString scan_column_header(ScanColumn column)
{
    switch (column) {
    case ScanColumn::Ticker: return u"Ticker"_s;
    case ScanColumn::Price: return u"Price"_s;
    case ScanColumn::MktCap: return u"Mkt Cap"_s;
    case ScanColumn::Strike: return u"Strike"_s;
    // Taken from the positions table so that both tables head their expirations with the same
    // text; a change there shows here too.
    case ScanColumn::FrontExpiry: return position_column_header(PositionColumn::FrontExpiry);
    case ScanColumn::BackExpiry: return position_column_header(PositionColumn::BackExpiry);
    case ScanColumn::FrontDte: return u"F-DTE"_s;
    case ScanColumn::BackDte: return u"B-DTE"_s;
    case ScanColumn::FBid: return u"F-Bid"_s;
    case ScanColumn::FAsk: return u"F-Ask"_s;
    case ScanColumn::BBid: return u"B-Bid"_s;
    case ScanColumn::BAsk: return u"B-Ask"_s;
    case ScanColumn::FrontIv: return u"Front IV"_s;
    case ScanColumn::BackIv: return u"Back IV"_s;
    case ScanColumn::FwdIv: return u"Fwd IV"_s;
    case ScanColumn::FwdFactor: return u"Fwd Factor"_s;
    case ScanColumn::Debit: return u"Debit"_s;
    case ScanColumn::FSpread: return u"F-Spread"_s;
    case ScanColumn::BSpread: return u"B-Spread"_s;
    case ScanColumn::Earnings: return u"Earnings"_s;
    case ScanColumn::Delta: return u"Delta"_s;
    case ScanColumn::Theta: return u"Theta"_s;
    case ScanColumn::Vega: return u"Vega"_s;
    case ScanColumn::MaxSpreadPct: return u"Max Spread %"_s;
    case ScanColumn::MinOi: return u"Min OI"_s;
    case ScanColumn::Size: return u"Size"_s;
    case ScanColumn::Events: return u"Events"_s;
    case ScanColumn::Pair: return u"Pair"_s;
    case ScanColumn::Structure: return u"Structure"_s;
    case ScanColumn::FfTrend: return u"FF trend"_s;
    // Count is the number of columns, not a column, and falls through to the empty string.
    case ScanColumn::Count: break;
    }
    return {};
}

// Walks the columns from the first and stops at the smaller of `count` and the real number of
// columns, so a count that is too large is cut and one of zero or less gives an empty list. With
// SCAN_EXPORT_COLUMN_COUNT the last header is "Structure", the column just before the trend.
QStringList scan_column_headers(int count)
{
    QStringList headers;
    for (int c = 0; c < count && c < SCAN_COLUMN_COUNT; ++c)
        headers << scan_column_header(ScanColumn(c));
    return headers;
}

// Picks the value in three ways: plain fields are returned as they are, optional ones go through
// opt, and risk figures are computed from the row here. `sizing` matters to the Size column alone.
QVariant scan_column_value(const ScanResult& r, ScanColumn column, const SizingRule& sizing)
{
    switch (column) {
    case ScanColumn::Ticker: return r.ticker;
    case ScanColumn::Price: return r.price;
    case ScanColumn::MktCap: return opt(r.market_cap);
    case ScanColumn::Strike: return r.strike;
    case ScanColumn::FrontExpiry: return r.front_expiry;
    case ScanColumn::BackExpiry: return r.back_expiry;
    case ScanColumn::FrontDte: return r.front_dte;
    case ScanColumn::BackDte: return r.back_dte;
    case ScanColumn::FBid: return r.f_bid;
    case ScanColumn::FAsk: return r.f_ask;
    case ScanColumn::BBid: return r.b_bid;
    case ScanColumn::BAsk: return r.b_ask;
    case ScanColumn::FrontIv: return r.front_iv;
    case ScanColumn::BackIv: return r.back_iv;
    case ScanColumn::FwdIv: return r.fwd_iv;
    case ScanColumn::FwdFactor: return r.fwd_factor;
    case ScanColumn::Debit: return r.debit;
    case ScanColumn::FSpread: return r.f_spread();
    case ScanColumn::BSpread: return r.b_spread();
    case ScanColumn::Earnings: return r.earnings;
    // The greeks are worked out anew for each of these three columns, so a caller that reads them
    // all pays for three calculations.
    case ScanColumn::Delta: return pick_greek(row_greeks(r), &Greeks::delta);
    case ScanColumn::Theta: return pick_greek(row_greeks(r), &Greeks::theta);
    case ScanColumn::Vega: return pick_greek(row_greeks(r), &Greeks::vega);
    case ScanColumn::MaxSpreadPct: return opt(max_spread_pct(r));
    // The braces give the local variable its own scope; without them the later case labels would
    // jump over its initialisation, which C++ forbids.
    case ScanColumn::MinOi: {
        const std::optional<qint64> oi = min_open_interest(r.front_oi, r.back_oi);
        return oi ? QVariant(*oi) : QVariant();
    }
    case ScanColumn::Size: {
        // No suggestion leaves the cell invalid rather than 0, which would read as advice to buy
        // nothing.
        const std::optional<int> n = suggested_contracts(sizing, r.debit);
        return n ? QVariant(*n) : QVariant();
    }
    case ScanColumn::Events: return row_events(r).text();
    // A row saved before pairs has none to show.
    case ScanColumn::Pair: return r.pair.front > 0 ? QVariant(r.pair.label()) : QVariant();
    case ScanColumn::Structure: return structure_label(r.structure);
    // The trend is not part of the row, so it shares the exit of Count and yields an invalid
    // value.
    case ScanColumn::FfTrend:
    case ScanColumn::Count: break;
    }
    return {};
}

QString position_column_header(PositionColumn column)
{
    switch (column) {
    case PositionColumn::Ticker: return u"Ticker"_s;
    case PositionColumn::Strike: return u"Strike"_s;
    // Also the results table's header for its front expiration.
    case PositionColumn::FrontExpiry: return u"F-Exp"_s;
    case PositionColumn::BackExpiry: return u"B-Exp"_s;
    case PositionColumn::FrontDte: return u"F-DTE"_s;
    case PositionColumn::BackDte: return u"B-DTE"_s;
    case PositionColumn::Contracts: return u"Ctr"_s;
    case PositionColumn::FrontCredit: return u"Front Cr"_s;
    case PositionColumn::BackPaid: return u"Back Pd"_s;
    case PositionColumn::FBid: return u"F-Bid"_s;
    case PositionColumn::FAsk: return u"F-Ask"_s;
    case PositionColumn::BBid: return u"B-Bid"_s;
    case PositionColumn::BAsk: return u"B-Ask"_s;
    case PositionColumn::FrontIv: return u"Front IV"_s;
    case PositionColumn::BackIv: return u"Back IV"_s;
    case PositionColumn::FwdIv: return u"Fwd IV"_s;
    case PositionColumn::CurFf: return u"Cur FF"_s;
    case PositionColumn::OpenFf: return u"Open FF"_s;
    case PositionColumn::CurDebit: return u"Cur Debit"_s;
    case PositionColumn::PL: return u"P/L $"_s;
    case PositionColumn::Delta: return u"Delta"_s;
    case PositionColumn::Theta: return u"Theta"_s;
    case PositionColumn::Vega: return u"Vega"_s;
    case PositionColumn::Exit: return u"Exit"_s;
    case PositionColumn::Count: break;
    }
    return {};
}

// Follows the enum, so "Exit" comes before "Delta" here although the switch above lists it last.
QStringList position_column_headers()
{
    QStringList headers;
    for (int c = 0; c < POSITION_COLUMN_COUNT; ++c)
        headers << position_column_header(PositionColumn(c));
    return headers;
}

// Reads stored fields directly and live figures through opt, since quotes may not have arrived
// yet. `exit` matters to the Exit column alone.
QVariant position_column_value(const Position& p, PositionColumn column, const ExitRule& exit)
{
    switch (column) {
    case PositionColumn::Ticker: return p.ticker;
    case PositionColumn::Strike: return p.strike;
    case PositionColumn::FrontExpiry: return p.front_expiry;
    case PositionColumn::BackExpiry: return p.back_expiry;
    // Both day counts come from one pair, front first, which is computed again for each of the two
    // columns.
    case PositionColumn::FrontDte: return p.current_dtes().first;
    case PositionColumn::BackDte: return p.current_dtes().second;
    case PositionColumn::Contracts: return p.contracts;
    case PositionColumn::FrontCredit: return p.front_credit;
    case PositionColumn::BackPaid: return p.back_paid;
    case PositionColumn::FBid: return opt(p.f_bid);
    case PositionColumn::FAsk: return opt(p.f_ask);
    case PositionColumn::BBid: return opt(p.b_bid);
    case PositionColumn::BAsk: return opt(p.b_ask);
    case PositionColumn::FrontIv: return opt(p.front_iv);
    case PositionColumn::BackIv: return opt(p.back_iv);
    case PositionColumn::FwdIv: return opt(p.fwd_iv);
    // The current factor and the one at opening are separate fields; each can be missing without
    // the other.
    case PositionColumn::CurFf: return opt(p.fwd_factor);
    case PositionColumn::OpenFf: return opt(p.opened_fwd_factor);
    case PositionColumn::CurDebit: return opt(p.cur_debit);
    case PositionColumn::PL: return opt(p.cur_pl);
    case PositionColumn::Delta: return pick_greek(position_greeks(p), &Greeks::delta);
    case PositionColumn::Theta: return pick_greek(position_greeks(p), &Greeks::theta);
    case PositionColumn::Vega: return pick_greek(position_greeks(p), &Greeks::vega);
    case PositionColumn::Exit: {
        // A position without an exit day gives an invalid QDate, which must become an invalid
        // QVariant and not an empty text.
        const QDate day = position_exit_date(p, exit);
        return day.isValid() ? QVariant(day.toString(Qt::ISODate)) : QVariant();
    }
    case PositionColumn::Count: break;
    }
    return {};
}

} // namespace kestrive
