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

// Volatility at which the call is worth `price`, by bisection on [1e-4, 5].
inline std::optional<double> independent_iv(double price, double s, double k, double t, double r = 0.04)
{
    double lo = 1e-4;
    double hi = 5.0;
    if (!(price > 0) || independent_call(s, k, t, r, lo) > price || independent_call(s, k, t, r, hi) < price)
        return std::nullopt;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (independent_call(s, k, t, r, mid) < price ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// Mid prices, DTE / 365 years, 4 % rate; nothing when a leg has no bid or
// the forward variance is not positive.
inline std::optional<IndependentCalendar> independent_calendar(double spot, double strike, int front_dte, int back_dte,
                                                               double f_bid, double f_ask, double b_bid, double b_ask)
{
    if (!(spot > 0) || !(strike > 0) || !(f_bid > 0) || !(b_bid > 0) || front_dte <= 0 || back_dte <= front_dte)
        return std::nullopt;
    const double t1 = front_dte / 365.0;
    const double t2 = back_dte / 365.0;
    const auto f = independent_iv((f_bid + f_ask) / 2, spot, strike, t1);
    const auto b = independent_iv((b_bid + b_ask) / 2, spot, strike, t2);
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
