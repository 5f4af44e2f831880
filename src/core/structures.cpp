/*
 * Derives put figures from call figures through put-call parity and picks the strikes of a double
 * calendar by delta. double_calendar_strikes prices each common strike as a call and as a put,
 * then lets pick_delta_strike choose one of each; side_greeks sends one side to the put or the
 * call calendar. A failure travels up as an empty optional, and nothing here keeps state between
 * calls.
 */
#include "core/structures.h"

#include <cmath>
#include <limits>

namespace kestrive {

namespace {

bool positive(double x)
{
    return std::isfinite(x) && x > 0.0;
}

} // namespace

std::optional<double> pick_delta_strike(const std::vector<double>& strikes,
                                        const std::vector<std::optional<double>>& deltas, double target, double S)
{
    std::optional<double> best;
    double best_gap = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < strikes.size() && i < deltas.size(); ++i) {
        if (!deltas[i] || !std::isfinite(strikes[i]))
            continue;
        const double k = strikes[i];
        const double gap = std::abs(*deltas[i] - target);
        // Example of a tie: with S = 100, strikes 95 and 110 at equal gaps, 110 lies 10 away
        // against 5 and replaces 95. A NaN delta fails both comparisons and is passed over.
        if (gap < best_gap || (gap == best_gap && best && std::abs(k - S) > std::abs(*best - S))) {
            best = k;
            best_gap = gap;
        }
    }
    return best;
}

std::optional<Greeks> put_greeks(double S, double K, double T, double sigma, double r)
{
    const std::optional<Greeks> call = call_greeks(S, K, T, sigma, r);
    if (!call)
        return std::nullopt;
    // The early return above keeps this divisor over zero.
    const double w = sigma * std::sqrt(T);
    const double d1 = (std::log(S / K) + (r + 0.5 * sigma * sigma) * T) / w;
    // Start from the call's set, since vega is the same for a put and a call; the lines below
    // replace delta and theta.
    Greeks g = *call;
    // -N(-d1) rather than N(d1) - 1: deep in the money the difference cancels to noise.
    g.delta = -norm_cdf(-d1);
    // Parity: the put's theta is the call's plus the carry of the strike.
    g.theta = call->theta + r * K * std::exp(-r * T) / DAYS_PER_YEAR;
    return g;
}

std::optional<Greeks> put_calendar_greeks(double S, double K, int front_dte, int back_dte,
                                          std::optional<double> front_iv, std::optional<double> back_iv, double r)
{
    if (!front_iv || !back_iv)
        return std::nullopt;
    const auto front = put_greeks(S, K, front_dte / DAYS_PER_YEAR, *front_iv, r);
    const auto back = put_greeks(S, K, back_dte / DAYS_PER_YEAR, *back_iv, r);
    if (!front || !back)
        return std::nullopt;
    return *back - *front;
}

std::optional<Greeks> side_greeks(const CalendarSide& side, double S, int front_dte, int back_dte)
{
    if (side.put)
        return put_calendar_greeks(S, side.strike, front_dte, back_dte, usable_iv(side.front_iv),
                                   usable_iv(side.back_iv));
    return calendar_greeks(S, side.strike, front_dte, back_dte, usable_iv(side.front_iv), usable_iv(side.back_iv));
}

double calc_implied_vol_put(double target, double S, double K, double T, double r)
{
    if (!positive(T))
        return calc_implied_vol(target, S, K, T, r);
    // A call is worth the put plus S minus the discounted strike: with S = 100, K = 105 and r = 0,
    // a put at 7 becomes a call at 7 + 100 - 105 = 2.
    return calc_implied_vol(target + S - K * std::exp(-r * T), S, K, T, r);
}

std::optional<DoubleStrikes> double_calendar_strikes(const std::vector<double>& common, double S, int front_dte,
                                                     double front_iv, double r)
{
    const double T = front_dte / DAYS_PER_YEAR;
    std::vector<std::optional<double>> call_deltas;
    std::vector<std::optional<double>> put_deltas;
    // Push one entry per strike, empty or not: pick_delta_strike matches deltas to strikes by
    // index.
    for (const double k : common) {
        const std::optional<Greeks> g = call_greeks(S, k, T, front_iv, r);
        call_deltas.push_back(g ? std::optional<double>(g->delta) : std::nullopt);
        const std::optional<Greeks> p = put_greeks(S, k, T, front_iv, r);
        put_deltas.push_back(p ? std::optional<double>(p->delta) : std::nullopt);
    }
    const std::optional<double> call = pick_delta_strike(common, call_deltas, DOUBLE_CALENDAR_DELTA, S);
    const std::optional<double> put = pick_delta_strike(common, put_deltas, -DOUBLE_CALENDAR_DELTA, S);
    if (!call || !put || *call == *put)
        return std::nullopt;
    return DoubleStrikes{*call, *put};
}

} // namespace kestrive
