#pragma once
// A forward-factor calculation written apart from the product's pricing code
// (bisection instead of Newton), so tests can check scan rows against it.

#include <cmath>
#include <optional>

namespace kestrive::test {

struct IndependentCalendar {
    double front_iv = 0;
    double back_iv = 0;
    double fwd_iv = 0;
    double fwd_factor = 0;
    double debit = 0;
};

inline double independent_call(double s, double k, double t, double r, double v)
{
    const double sd = v * std::sqrt(t);
    const double d1 = (std::log(s / k) + (r + 0.5 * v * v) * t) / sd;
    const auto cdf = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    return s * cdf(d1) - k * std::exp(-r * t) * cdf(d1 - sd);
}

// The European put, straight from the Black-Scholes formula.
inline double independent_put(double s, double k, double t, double r, double v)
{
    const double sd = v * std::sqrt(t);
    const double d1 = (std::log(s / k) + (r + 0.5 * v * v) * t) / sd;
    const auto cdf = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    return k * std::exp(-r * t) * cdf(-(d1 - sd)) - s * cdf(-d1);
}

// Volatility at which the call (or the put) is worth `price`, by bisection on [1e-4, 5].
inline std::optional<double> independent_iv(double price, double s, double k, double t, double r = 0.04,
                                            bool put = false)
{
    const auto value = [&](double v) { return put ? independent_put(s, k, t, r, v) : independent_call(s, k, t, r, v); };
    double lo = 1e-4;
    double hi = 5.0;
    if (!(price > 0) || value(lo) > price || value(hi) < price)
        return std::nullopt;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (value(mid) < price ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// The call's delta, N(d1), or the put's, N(d1) - 1.
inline double independent_delta(double s, double k, double t, double v, bool put, double r = 0.04)
{
    const double d1 = (std::log(s / k) + (r + 0.5 * v * v) * t) / (v * std::sqrt(t));
    return 0.5 * std::erfc(-d1 / std::sqrt(2.0)) - (put ? 1.0 : 0.0);
}

// Mid prices, DTE / 365 years, 4 % rate, both legs calls (or puts); nothing
// when a leg has no bid or the forward variance is not positive.
inline std::optional<IndependentCalendar> independent_calendar(double spot, double strike, int front_dte, int back_dte,
                                                               double f_bid, double f_ask, double b_bid, double b_ask,
                                                               bool put = false)
{
    if (!(spot > 0) || !(strike > 0) || !(f_bid > 0) || !(b_bid > 0) || front_dte <= 0 || back_dte <= front_dte)
        return std::nullopt;
    const double t1 = front_dte / 365.0;
    const double t2 = back_dte / 365.0;
    const auto f = independent_iv((f_bid + f_ask) / 2, spot, strike, t1, 0.04, put);
    const auto b = independent_iv((b_bid + b_ask) / 2, spot, strike, t2, 0.04, put);
    if (!f || !b || *f <= 0.01 || *b <= 0.01)
        return std::nullopt;
    const double var = (t2 * *b * *b - t1 * *f * *f) / (t2 - t1);
    if (!(var > 0))
        return std::nullopt;
    IndependentCalendar c;
    c.front_iv = *f;
    c.back_iv = *b;
    c.fwd_iv = std::sqrt(var);
    c.fwd_factor = (*f - c.fwd_iv) / c.fwd_iv;
    c.debit = (b_bid + b_ask) / 2 - (f_bid + f_ask) / 2;
    return c;
}

} // namespace kestrive::test
