/*
 * Keeps an open position's figures current and re-prices scan rows. The update_position_metrics
 * overloads fold new quotes into the position and then, like refresh_position_metrics, hand over
 * to compute_from_held, which solves the volatilities, works out debit and P/L, and last offers
 * the result to snapshot_open_metrics. The position itself carries the state between calls, so a
 * figure that cannot be computed this time keeps its earlier value.
 */
#include "core/positions.h"

#include "core/dates.h"
#include "core/pricing.h"
#include "core/structures.h"

#include <QLocale>

#include <algorithm>
#include <stdexcept>

namespace kestrive {

namespace {

// Unlike the open date, which may be missing, an expiry must parse; the exception carries the text
// that did not.
QDate expiry_date(const QString& text)
{
    const auto d = parse_iso_date(text);
    if (!d)
        throw std::runtime_error("invalid expiry date '" + text.toStdString() + "'");
    return *d;
}

// A double falls to the call side, because its signal comes from its call calendar.
OptionRight signal_right(const Position& p)
{
    return p.structure == Structure::Put ? OptionRight::Put : OptionRight::Call;
}

bool positive(const std::optional<double>& v)
{
    return v && *v > 0.0;
}

// Back mid less front mid, per share: a front of 1.00/1.20 and a back of 2.00/2.20 give 2.10 -
// 1.10 = 1.00.
double mid_debit(double f_bid, double f_ask, double b_bid, double b_ask)
{
    return (b_bid + b_ask) / 2.0 - (f_bid + f_ask) / 2.0;
}

// Steps after the quotes are folded in: everything from the held price and legs.
void compute_from_held(Position& p, double price, QStringView method, std::optional<QDate> today)
{
    // The leg quotes are dereferenced without further tests below, so this check has to come
    // first.
    if (!p.has_full_legs())
        return;

    const auto [front_dte, back_dte] = p.current_dtes(today);
    // When nothing solves, the earlier volatilities and forward factor stay, and the debit and P/L
    // are still worked out.
    if (const auto ivs = solve_calendar(price, p.strike, front_dte, back_dte, *p.f_bid, *p.f_ask, *p.b_bid, *p.b_ask,
                                        method, signal_right(p))) {
        p.front_iv = ivs->front_iv;
        p.back_iv = ivs->back_iv;
        p.fwd_iv = ivs->fwd_iv;
        p.fwd_factor = ivs->fwd_factor;
    }

    std::optional<double> debit = mid_debit(*p.f_bid, *p.f_ask, *p.b_bid, *p.b_ask);
    if (p.structure == Structure::Double) {
        // Half a double priced is no debit: the P/L waits for the put legs.
        if (positive(p.pf_bid) && positive(p.pf_ask) && positive(p.pb_bid) && positive(p.pb_ask))
            *debit += mid_debit(*p.pf_bid, *p.pf_ask, *p.pb_bid, *p.pb_ask);
        else
            debit.reset();
    }
    if (debit) {
        p.cur_debit = *debit;
        // A contract count of 0 is reckoned as one, so the P/L is not wiped out: a debit of 1.30
        // against an entry of 1.00 gives 0.30 times PER_CONTRACT.
        const int contracts = p.contracts == 0 ? 1 : p.contracts;
        p.cur_pl = (*debit - p.entry_debit()) * PER_CONTRACT * contracts;
    }

    // Comes after the solve, because the snapshot is skipped while fwd_factor is absent.
    snapshot_open_metrics(p, price, front_dte, back_dte);
}

// A field the feed has not carried keeps the last known value, so a
// half-filled quote does not knock the P/L back to "no price".
void take_quote(const Quote& q, std::optional<double>& bid, std::optional<double>& ask)
{
    if (q.has("bid"))
        bid = q.bid;
    if (q.has("ask"))
        ask = q.ask;
}

} // namespace

bool update_position_metrics(Position& p, const PositionQuotes& quotes, QStringView iv_method,
                             std::optional<QDate> today)
{
    const double price = quotes.underlying.price();
    // Written as a negation so that a NaN price is refused too, before anything in the position
    // changes.
    if (!(price > 0.0))
        return false;
    p.underlying_price = price;
    take_quote(quotes.front, p.f_bid, p.f_ask);
    take_quote(quotes.back, p.b_bid, p.b_ask);
    // The put quotes are folded in for a double only; a put calendar keeps its quotes in the front
    // and back fields.
    if (p.structure == Structure::Double) {
        take_quote(quotes.put_front, p.pf_bid, p.pf_ask);
        take_quote(quotes.put_back, p.pb_bid, p.pb_ask);
    }
    compute_from_held(p, price, iv_method, today);
    return true;
}

bool update_position_metrics(Position& p, const Quote& underlying, const Quote& front, const Quote& back,
                             std::string_view iv_method, std::optional<QDate> today)
{
    const QString method = QString::fromUtf8(iv_method.data(), qsizetype(iv_method.size()));
    return update_position_metrics(p, PositionQuotes{underlying, front, back, {}, {}}, method, today);
}

bool update_position_metrics(Position& p, const Quote& underlying, const Quote& front, const Quote& back,
                             QStringView iv_method, std::optional<QDate> today)
{
    return update_position_metrics(p, PositionQuotes{underlying, front, back, {}, {}}, iv_method, today);
}

bool refresh_position_metrics(Position& p, QStringView iv_method, std::optional<QDate> today)
{
    // No quotes come in here, so the price held from an earlier update has to stand in.
    if (!p.underlying_price || !(*p.underlying_price > 0.0))
        return false;
    compute_from_held(p, *p.underlying_price, iv_method, today);
    return true;
}

void snapshot_open_metrics(Position& p, double price, int cur_front_dte, int cur_back_dte)
{
    // An existing snapshot is never overwritten. A failed solve below writes nothing, so the next
    // update tries again.
    if (p.opened_fwd_factor || !p.fwd_factor)
        return;

    const auto opened = p.opened_on ? parse_iso_date(*p.opened_on) : std::nullopt;
    int front_days = 0;
    int back_days = 0;
    if (opened) {
        // The floors keep both times positive and the back later than the front, as forward_iv
        // needs: opened on the front's expiry day, 0 days becomes 1 and the back counts at least
        // 2.
        front_days = static_cast<int>(std::max<qint64>(opened->daysTo(expiry_date(p.front_expiry)), 1));
        back_days = static_cast<int>(std::max<qint64>(opened->daysTo(expiry_date(p.back_expiry)), front_days + 1));
    } else {
        front_days = std::max(cur_front_dte, 1);
        back_days = std::max(cur_back_dte, cur_front_dte + 1);
    }
    // Put fills need turning into call prices before the solver can take them, which solve_fills
    // does.
    if (p.structure == Structure::Put) {
        const auto ivs =
            solve_fills(price, p.strike, front_days, back_days, p.front_credit, p.back_paid, OptionRight::Put);
        if (!ivs)
            return;
        p.opened_underlying_price = price;
        p.opened_front_iv = ivs->front_iv;
        p.opened_back_iv = ivs->back_iv;
        p.opened_fwd_iv = ivs->fwd_iv;
        p.opened_fwd_factor = ivs->fwd_factor;
        return;
    }
    const double t1 = front_days / DAYS_PER_YEAR;
    const double t2 = back_days / DAYS_PER_YEAR;

    const double front_iv = calc_implied_vol(p.front_credit, price, p.strike, t1, RISK_FREE_RATE);
    const double back_iv = calc_implied_vol(p.back_paid, price, p.strike, t2, RISK_FREE_RATE);
    // calc_implied_vol answers a price it cannot fit with a tiny floor value rather than an error,
    // so results this low count as unsolved.
    if (front_iv <= 0.01 || back_iv <= 0.01)
        return;
    const auto fwd = forward_iv(front_iv, back_iv, t1, t2);
    if (!fwd)
        return;

    p.opened_underlying_price = price;
    p.opened_front_iv = front_iv;
    p.opened_back_iv = back_iv;
    p.opened_fwd_iv = *fwd;
    // The front volatility's excess over the forward one: 0.40 against 0.32 gives 0.08 / 0.32 =
    // 0.25.
    p.opened_fwd_factor = (front_iv - *fwd) / *fwd;
}

QString position_strike_text(const Position& p)
{
    // The fewest digits that read back as the same number, so 100 shows as 100 and 97.5 as 97.5.
    const auto shortest = [](double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); };
    switch (p.structure) {
    case Structure::Call: break;
    case Structure::Put: return shortest(p.strike) + u'P';
    case Structure::Double: return shortest(p.strike) + u"C/" + shortest(p.put_strike) + u'P';
    }
    return fmt_money(p.strike);
}

LegIVs double_put_leg_ivs(const Position& p, std::optional<QDate> today)
{
    if (p.structure != Structure::Double || !p.underlying_price)
        return {};
    const auto [front_dte, back_dte] = p.current_dtes(today);
    // The legs are solved apart from each other, so one may have a volatility while the other has
    // none.
    const auto leg_iv = [&](const std::optional<double>& bid, const std::optional<double>& ask,
                            int dte) -> std::optional<double> {
        if (!bid || !ask || dte <= 0)
            return std::nullopt;
        // The solver's floor means no volatility fits; the scan treats it the same way.
        const double iv =
            calc_implied_vol_put((*bid + *ask) / 2.0, *p.underlying_price, p.put_strike, dte / DAYS_PER_YEAR);
        return iv > 0.01 ? std::optional<double>(iv) : std::nullopt;
    };
    return {leg_iv(p.pf_bid, p.pf_ask, front_dte), leg_iv(p.pb_bid, p.pb_ask, back_dte)};
}

RepricedRow reprice_result_row(const ScanResult& row, const Quote& underlying, const Quote& front, const Quote& back,
                               QStringView iv_method)
{
    RepricedRow out;
    const double live_price = underlying.price();
    // A missing or NaN live price fails the comparison and leaves the row's price in place.
    out.price = live_price > 0.0 ? live_price : row.price;
    out.f_bid = front.has("bid") ? front.bid : row.f_bid;
    out.f_ask = front.has("ask") ? front.ask : row.f_ask;
    out.b_bid = back.has("bid") ? back.bid : row.b_bid;
    out.b_ask = back.has("ask") ? back.ask : row.b_ask;
    // This overload of solve_calendar takes the legs as calls. The row itself is left unchanged,
    // and ivs is empty when the new figures do not solve.
    out.ivs = solve_calendar(out.price, row.strike, row.front_dte, row.back_dte, out.f_bid, out.f_ask, out.b_bid,
                             out.b_ask, iv_method);
    return out;
}

} // namespace kestrive
