#include "core/positions.h"

#include "core/dates.h"
#include "core/pricing.h"

#include <algorithm>
#include <stdexcept>

namespace kestrive {

namespace {

QDate expiry_date(const QString& text)
{
    const auto d = parse_iso_date(text);
    if (!d)
        throw std::runtime_error("invalid expiry date '" + text.toStdString() + "'");
    return *d;
}

// Steps after the quotes are folded in: everything from the held price and legs.
template <typename Method>
void compute_from_held(Position& p, double price, const Method& method, std::optional<QDate> today)
{
    if (!p.has_full_legs())
        return;

    const auto [front_dte, back_dte] = p.current_dtes(today);
    if (const auto ivs =
            solve_calendar(price, p.strike, front_dte, back_dte, *p.f_bid, *p.f_ask, *p.b_bid, *p.b_ask, method)) {
        p.front_iv = ivs->front_iv;
        p.back_iv = ivs->back_iv;
        p.fwd_iv = ivs->fwd_iv;
        p.fwd_factor = ivs->fwd_factor;
    }

    const double debit = (*p.b_bid + *p.b_ask) / 2.0 - (*p.f_bid + *p.f_ask) / 2.0;
    p.cur_debit = debit;
    const int contracts = p.contracts == 0 ? 1 : p.contracts;
    p.cur_pl = (debit - p.entry_debit()) * PER_CONTRACT * contracts;

    snapshot_open_metrics(p, price, front_dte, back_dte);
}

template <typename Method>
bool update_impl(Position& p, const Quote& underlying, const Quote& front, const Quote& back, const Method& method,
                 std::optional<QDate> today)
{
    const double price = underlying.price();
    if (!(price > 0.0))
        return false;
    p.underlying_price = price;

    // A field the feed has not carried keeps the last known value, so a
    // half-filled quote does not knock the P/L back to "no price".
    if (front.has("bid"))
        p.f_bid = front.bid;
    if (front.has("ask"))
        p.f_ask = front.ask;
    if (back.has("bid"))
        p.b_bid = back.bid;
    if (back.has("ask"))
        p.b_ask = back.ask;
    compute_from_held(p, price, method, today);
    return true;
}

} // namespace

bool update_position_metrics(Position& p, const Quote& underlying, const Quote& front, const Quote& back,
                             std::string_view iv_method, std::optional<QDate> today)
{
    return update_impl(p, underlying, front, back, iv_method, today);
}

bool update_position_metrics(Position& p, const Quote& underlying, const Quote& front, const Quote& back,
                             QStringView iv_method, std::optional<QDate> today)
{
    return update_impl(p, underlying, front, back, iv_method, today);
}

bool refresh_position_metrics(Position& p, QStringView iv_method, std::optional<QDate> today)
{
    if (!p.underlying_price || !(*p.underlying_price > 0.0))
        return false;
    compute_from_held(p, *p.underlying_price, iv_method, today);
    return true;
}

void snapshot_open_metrics(Position& p, double price, int cur_front_dte, int cur_back_dte)
{
    if (p.opened_fwd_factor || !p.fwd_factor)
        return;

    const auto opened = p.opened_on ? parse_iso_date(*p.opened_on) : std::nullopt;
    int front_days = 0;
    int back_days = 0;
    if (opened) {
        front_days = static_cast<int>(std::max<qint64>(opened->daysTo(expiry_date(p.front_expiry)), 1));
        back_days = static_cast<int>(std::max<qint64>(opened->daysTo(expiry_date(p.back_expiry)), front_days + 1));
    } else {
        front_days = std::max(cur_front_dte, 1);
        back_days = std::max(cur_back_dte, cur_front_dte + 1);
    }
    const double t1 = front_days / DAYS_PER_YEAR;
    const double t2 = back_days / DAYS_PER_YEAR;

    const double front_iv = calc_implied_vol(p.front_credit, price, p.strike, t1, RISK_FREE_RATE);
    const double back_iv = calc_implied_vol(p.back_paid, price, p.strike, t2, RISK_FREE_RATE);
    if (front_iv <= 0.01 || back_iv <= 0.01)
        return;
    const auto fwd = forward_iv(front_iv, back_iv, t1, t2);
    if (!fwd)
        return;

    p.opened_underlying_price = price;
    p.opened_front_iv = front_iv;
    p.opened_back_iv = back_iv;
    p.opened_fwd_iv = *fwd;
    p.opened_fwd_factor = (front_iv - *fwd) / *fwd;
}

RepricedRow reprice_result_row(const ScanResult& row, const Quote& underlying, const Quote& front, const Quote& back,
                               QStringView iv_method)
{
    RepricedRow out;
    const double live_price = underlying.price();
    out.price = live_price > 0.0 ? live_price : row.price;
    out.f_bid = front.has("bid") ? front.bid : row.f_bid;
    out.f_ask = front.has("ask") ? front.ask : row.f_ask;
    out.b_bid = back.has("bid") ? back.bid : row.b_bid;
    out.b_ask = back.has("ask") ? back.ask : row.b_ask;
    out.ivs = solve_calendar(out.price, row.strike, row.front_dte, row.back_dte, out.f_bid, out.f_ask, out.b_bid,
                             out.b_ask, iv_method);
    return out;
}

} // namespace kestrive
