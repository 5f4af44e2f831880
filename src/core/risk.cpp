/*
 * Turns scan rows and bare quotes into risk figures: greeks, quoted width, contract count, exit
 * day and event flags. Greeks are built upward: call_greeks prices one leg per share,
 * calendar_greeks subtracts the front leg from the back one, and row_greeks picks the structure
 * and scales to contracts. An input that cannot be priced travels up as an empty optional, so half
 * a spread is not passed off as a whole one. The functions share no mutable state and can be
 * called in any order.
 */
#include "core/risk.h"

#include "core/dates.h"
#include "core/structures.h"

#include <algorithm>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

bool positive(double x)
{
    // NaN fails the finite test too, so one negated call rejects every number that cannot be a
    // price, time or volatility.
    return std::isfinite(x) && x > 0.0;
}

// Guards the floor against a quotient such as 1.9999999999 from decimal inputs.
constexpr double FLOOR_SLACK = 1e-9;
// Far enough back for any setting; an exit is never searched for beyond it.
constexpr int MAX_EXIT_DAYS_BEFORE = 60;

} // namespace

Greeks Greeks::operator-(const Greeks& o) const
{
    return {delta - o.delta, gamma - o.gamma, theta - o.theta, vega - o.vega};
}

Greeks Greeks::operator+(const Greeks& o) const
{
    return {delta + o.delta, gamma + o.gamma, theta + o.theta, vega + o.vega};
}

Greeks Greeks::operator*(double f) const
{
    return {delta * f, gamma * f, theta * f, vega * f};
}

std::optional<Greeks> call_greeks(double S, double K, double T, double sigma, double r)
{
    // S and K go through a logarithm and w is a divisor, so all four must be above zero; r may be
    // zero or negative.
    if (!positive(S) || !positive(K) || !positive(T) || !positive(sigma) || !std::isfinite(r))
        return std::nullopt;
    const double sqrt_t = std::sqrt(T);
    const double w = sigma * sqrt_t;
    // With S = K = 100, T = 0.25, sigma = 0.4 and r = 0.04, w is 0.2, d1 is 0.03 / 0.2 = 0.15 and
    // d2 is -0.05.
    const double d1 = (std::log(S / K) + (r + 0.5 * sigma * sigma) * T) / w;
    const double d2 = d1 - w;
    const double pdf = norm_pdf(d1);
    Greeks g;
    g.delta = norm_cdf(d1);
    g.gamma = pdf / (S * w);
    // Dividing by 100 restates vega from a change of 1.00 in sigma to one volatility point; theta
    // is likewise cut from a year to a calendar day.
    g.vega = S * pdf * sqrt_t / 100.0;
    g.theta = (-S * pdf * sigma / (2.0 * sqrt_t) - r * K * std::exp(-r * T) * norm_cdf(d2)) / DAYS_PER_YEAR;
    return g;
}

std::optional<double> usable_iv(double iv)
{
    return positive(iv) ? std::optional<double>(iv) : std::nullopt;
}

std::optional<Greeks> calendar_greeks(double S, double K, int front_dte, int back_dte, std::optional<double> front_iv,
                                      std::optional<double> back_iv, double r)
{
    if (!front_iv || !back_iv)
        return std::nullopt;
    // A leg with 0 DTE has T = 0, which call_greeks refuses, so the spread has no greeks on the
    // front's expiration day.
    const auto front = call_greeks(S, K, front_dte / DAYS_PER_YEAR, *front_iv, r);
    const auto back = call_greeks(S, K, back_dte / DAYS_PER_YEAR, *back_iv, r);
    if (!front || !back)
        return std::nullopt;
    return *back - *front;
}

// A double needs both sides to be priced as one; without them it falls through to the last branch
// and is priced as a call calendar at the row's own strike.
std::optional<Greeks> row_greeks(const ScanResult& row, double contracts)
{
    std::optional<Greeks> g;
    if (row.structure == Structure::Double && row.call_side && row.put_side) {
        const auto c = side_greeks(*row.call_side, row.price, row.front_dte, row.back_dte);
        const auto p = side_greeks(*row.put_side, row.price, row.front_dte, row.back_dte);
        if (c && p)
            g = *c + *p;
    } else if (row.structure == Structure::Put) {
        g = put_calendar_greeks(row.price, row.strike, row.front_dte, row.back_dte, usable_iv(row.front_iv),
                                usable_iv(row.back_iv));
    } else {
        g = calendar_greeks(row.price, row.strike, row.front_dte, row.back_dte, usable_iv(row.front_iv),
                            usable_iv(row.back_iv));
    }
    if (!g)
        return std::nullopt;
    return *g * (PER_CONTRACT * contracts);
}

std::optional<double> leg_spread_pct(double bid, double ask)
{
    if (!positive(bid) || !std::isfinite(ask) || ask < bid)
        return std::nullopt;
    // A 1.90 bid and 2.10 ask give 0.20 / 2.00 x 100 = 10 percent; a locked quote gives 0.
    return (ask - bid) / ((bid + ask) / 2.0) * 100.0;
}

std::optional<double> max_spread_pct(double f_bid, double f_ask, double b_bid, double b_ask)
{
    const auto f = leg_spread_pct(f_bid, f_ask);
    const auto b = leg_spread_pct(b_bid, b_ask);
    if (!f || !b)
        return std::nullopt;
    return std::max(*f, *b);
}

std::optional<double> max_spread_pct(const ScanResult& row)
{
    // A double trades its two sides, not the at-the-money legs that give its signal.
    if (row.structure == Structure::Double && row.call_side && row.put_side) {
        const auto c =
            max_spread_pct(row.call_side->f_bid, row.call_side->f_ask, row.call_side->b_bid, row.call_side->b_ask);
        const auto p =
            max_spread_pct(row.put_side->f_bid, row.put_side->f_ask, row.put_side->b_bid, row.put_side->b_ask);
        // One side without a usable quote blanks the pair, since the other side's width alone
        // could understate the cost of trading.
        if (!c || !p)
            return std::nullopt;
        return std::max(*c, *p);
    }
    return max_spread_pct(row.f_bid, row.f_ask, row.b_bid, row.b_ask);
}

std::optional<qint64> min_open_interest(std::optional<qint64> front, std::optional<qint64> back)
{
    if (!front || !back)
        return std::nullopt;
    return std::min(*front, *back);
}

std::optional<int> suggested_contracts(const SizingRule& rule, double debit)
{
    // enabled() already turns NaN away, because comparisons with it are false, but lets infinity
    // through, hence the finite checks.
    if (!rule.enabled() || !std::isfinite(rule.account_size) || !std::isfinite(rule.risk_per_trade_pct)
        || !positive(debit))
        return std::nullopt;
    const double budget = rule.account_size * rule.risk_per_trade_pct / 100.0;
    // An account of 10,000 at 2 percent has a budget of 200: a debit of 1.50 gives 1.33 and so 1
    // contract, a debit of 2.50 gives 0.8 and so 0. Zero is a real answer, distinct from none.
    const double n = std::floor(budget / (debit * PER_CONTRACT) + FLOOR_SLACK);
    // The clamp must come before the cast: a tiny debit can give a quotient beyond int, and
    // converting that is undefined.
    return int(std::clamp(n, 0.0, 1e9));
}

double max_loss(double debit, int contracts)
{
    return debit * PER_CONTRACT * contracts;
}

bool is_trading_day(const QDate& day, const std::optional<MarketCalendar>& calendar)
{
    // dayOfWeek() is 0 for an invalid date and would pass the weekend test, so validity is checked
    // first.
    return day.isValid() && day.dayOfWeek() < Qt::Saturday && !(calendar && calendar->is_holiday(day));
}

QDate exit_date(const QDate& front_expiry, const std::optional<MarketCalendar>& calendar, int days_before)
{
    if (!front_expiry.isValid())
        return {};
    // A negative setting becomes 0, the expiration itself.
    days_before = std::clamp(days_before, 0, MAX_EXIT_DAYS_BEFORE);
    QDate day = front_expiry;
    if (days_before == 0) {
        while (!is_trading_day(day, calendar))
            day = day.addDays(-1);
        return day;
    }
    // The step back comes before the test, so the expiration never counts. With 2 days and a
    // Monday expiration, Sunday and Saturday leave the count alone, Friday makes it 1 and Thursday
    // 0, if neither is a holiday.
    for (int left = days_before; left > 0;) {
        day = day.addDays(-1);
        if (is_trading_day(day, calendar))
            --left;
    }
    return day;
}

RowEvents row_events(std::optional<QDate> earnings, std::optional<QDate> ex_div, std::optional<QDate> front_expiry,
                     std::optional<QDate> back_expiry)
{
    // Flags and details are appended in pairs, so the same index in both lists is the same event.
    RowEvents out;
    const auto iso = [](const QDate& d) { return d.toString(Qt::ISODate); };
    // The two earnings flags exclude each other, and each expiration day belongs to the period it
    // ends: earnings on the front expiration give ER<F, a day later ER in window, and after the
    // back expiration nothing.
    if (earnings && front_expiry && *earnings <= *front_expiry) {
        out.flags << u"ER<F"_s;
        out.details << u"Earnings %1, on or before the front expiration %2"_s.arg(iso(*earnings), iso(*front_expiry));
    } else if (earnings && front_expiry && back_expiry && *earnings <= *back_expiry) {
        out.flags << u"ER in window"_s;
        out.details << u"Earnings %1, between the front expiration %2 and the back expiration %3: "
                       u"the event inflates the back IV"_s.arg(iso(*earnings), iso(*front_expiry), iso(*back_expiry));
    }
    // Tested apart from earnings, so a row can carry both kinds of flag.
    if (ex_div && front_expiry && *ex_div <= *front_expiry) {
        out.flags << u"XD<F"_s;
        out.details << u"Ex-dividend %1, on or before the front expiration %2: the short call may be assigned early"_s
                           .arg(iso(*ex_div), iso(*front_expiry));
    }
    return out;
}

RowEvents row_events(const ScanResult& row)
{
    return row_events(parse_iso_date(row.earnings), parse_iso_date(row.ex_div), parse_iso_date(row.front_expiry),
                      parse_iso_date(row.back_expiry));
}

} // namespace kestrive
