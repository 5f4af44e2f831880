/*
 * Prices options with Black-Scholes, inverts prices into volatilities and draws calendar P/L
 * curves, with the text formatting of the figures at the end. Quotes go through solve_snapshot and
 * fills through solve_fills; both meet in solve_legs, which converts puts to call prices, solves
 * each leg with calc_implied_vol and joins the two in forward_iv. Failure travels as an empty
 * optional, except from calc_implied_vol, which returns a floor value its callers must test for.
 * Nothing here keeps state between calls.
 */
#include "core/pricing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace kestrive {

namespace {

constexpr double SQRT1_2 = 0.70710678118654752440;
constexpr double INV_SQRT_2PI = 0.39894228040143267794;
// Has to stay below IV_MIN_USABLE: the solver returns this floor when it finds no volatility, and
// solve_legs recognises the failure by its being too small to use.
constexpr double IV_FLOOR = 0.001;
constexpr double IV_MIN_USABLE = 0.01;
constexpr double PRICE_TOL = 1e-5;
// The Newton step divides by vega, so below this the step would grow out of all proportion.
constexpr double VEGA_MIN = 1e-4;
constexpr int MAX_STEPS = 100;

const QString EM_DASH = QString(QChar(0x2014));

// NaN falls to the floor as well.
inline double floored(double sigma)
{
    return sigma > IV_FLOOR ? sigma : IV_FLOOR;
}

// A put price as the call price of the same strike and time (put-call parity),
// so both kinds share the call solver's floor and convergence rule.
double as_call_price(double px, double S, double K, double T, OptionRight right)
{
    // With the strike discounted to 99, a put at 6 on a price of 95 becomes a call at 6 + 95 - 99
    // = 2.
    return right == OptionRight::Put ? px + S - K * std::exp(-RISK_FREE_RATE * T) : px;
}

std::optional<CalendarIVs> solve_legs(double price, double strike, int front_dte, int back_dte, double front_px,
                                      double back_px, double debit, OptionRight right = OptionRight::Call)
{
    const double t1 = front_dte / DAYS_PER_YEAR;
    const double t2 = back_dte / DAYS_PER_YEAR;
    // Expired fronts and backs that do not outlast the front stop here, before any division by
    // time.
    if (!(t1 > 0.0) || !(t2 > t1))
        return std::nullopt;
    const double front_iv =
        calc_implied_vol(as_call_price(front_px, price, strike, t1, right), price, strike, t1, RISK_FREE_RATE);
    const double back_iv =
        calc_implied_vol(as_call_price(back_px, price, strike, t2, right), price, strike, t2, RISK_FREE_RATE);
    if (front_iv <= IV_MIN_USABLE || back_iv <= IV_MIN_USABLE)
        return std::nullopt;
    const auto fwd = forward_iv(front_iv, back_iv, t1, t2);
    if (!fwd)
        return std::nullopt;
    // The fourth value is the forward factor, the front volatility over the forward one less 1.
    // The debit is passed through from the caller and plays no part in the solve.
    return CalendarIVs{front_iv, back_iv, *fwd, (front_iv - *fwd) / *fwd, debit};
}

std::optional<CalendarIVs> solve_snapshot(double price, double strike, int front_dte, int back_dte, double f_bid,
                                          double f_ask, double b_bid, double b_ask, bool bid_ask,
                                          OptionRight right = OptionRight::Call)
{
    // Both bids must be positive, whichever prices the method uses; the negated tests turn NaN
    // away as well.
    if (!(price > 0.0) || !(strike > 0.0) || !(f_bid > 0.0) || !(b_bid > 0.0))
        return std::nullopt;
    const double f_mid = (f_bid + f_ask) / 2.0;
    const double b_mid = (b_bid + b_ask) / 2.0;
    // The bid/ask method takes the price at which the front sells and the back is bought. With a
    // front of 1.00/1.20 and a back of 2.00/2.40 it solves from 1.00 and 2.40, while the mid
    // method uses 1.10 and 2.20; the debit is 1.10 under both.
    const double front_px = bid_ask ? f_bid : f_mid;
    const double back_px = bid_ask ? b_ask : b_mid;
    return solve_legs(price, strike, front_dte, back_dte, front_px, back_px, b_mid - f_mid, right);
}

inline bool is_number(std::optional<double> v)
{
    return v && std::isfinite(*v);
}

} // namespace

double CalendarIVs::max_risk() const
{
    // A calendar opened for a credit has a negative debit, which counts as no risk rather than a
    // negative one.
    return std::max(debit, 0.0) * PER_CONTRACT;
}

double norm_cdf(double x)
{
    // erfc keeps the lower tail accurate where 1 + erf(x) cancels.
    return 0.5 * std::erfc(-x * SQRT1_2);
}

double norm_pdf(double x)
{
    return INV_SQRT_2PI * std::exp(-0.5 * x * x);
}

double bs_price(double S, double K, double T, double r, double v, std::string_view option_type)
{
    // Without time or volatility the result is 0, not the intrinsic value that the vector forms
    // give.
    if (!(T > 0.0) || !(v > 0.0))
        return 0.0;
    const double w = v * std::sqrt(T);
    const double d1 = (std::log(S / K) + (r + 0.5 * v * v) * T) / w;
    const double d2 = d1 - w;
    const double kd = K * std::exp(-r * T);
    // Only "c" selects a call; any other text is priced as a put.
    if (option_type == "c")
        return S * norm_cdf(d1) - kd * norm_cdf(d2);
    return kd * norm_cdf(-d2) - S * norm_cdf(-d1);
}

std::vector<double> bs_call_vec(const std::vector<double>& S, double K, double T, double r, double sigma)
{
    std::vector<double> out(S.size());
    // No time or volatility left means intrinsic value. The P/L curves rely on this when a leg is
    // at its expiry.
    if (!(T > 0.0) || !(sigma > 0.0)) {
        for (std::size_t i = 0; i < S.size(); ++i)
            out[i] = std::max(S[i] - K, 0.0);
        return out;
    }
    // What does not depend on the underlying price is worked out once, leaving a logarithm and two
    // norm_cdf calls for each point.
    const double w = sigma * std::sqrt(T);
    const double drift = (r + 0.5 * sigma * sigma) * T;
    const double kd = K * std::exp(-r * T);
    const double inv_w = 1.0 / w;
    for (std::size_t i = 0; i < S.size(); ++i) {
        const double d1 = (std::log(S[i] / K) + drift) * inv_w;
        out[i] = S[i] * norm_cdf(d1) - kd * norm_cdf(d1 - w);
    }
    return out;
}

std::vector<double> bs_put_vec(const std::vector<double>& S, double K, double T, double r, double sigma)
{
    std::vector<double> out = bs_call_vec(S, K, T, r, sigma);
    // At or past expiry the call is its intrinsic value, and so then is the put.
    const double kd = (T > 0.0 && sigma > 0.0) ? K * std::exp(-r * T) : K;
    // Put-call parity, checked at expiry with a strike of 100: a price of 90 gives 0 - 90 + 100 =
    // 10, and 110 gives 10 - 110 + 100 = 0. The clamp removes small negatives left by rounding far
    // above the strike.
    for (std::size_t i = 0; i < S.size(); ++i)
        out[i] = std::max(out[i] - S[i] + kd, 0.0);
    return out;
}

// Newton's method on the call price, starting from a volatility of 0.5. It has no error result:
// input that cannot be solved gives IV_FLOOR, and callers compare the answer with a usable
// minimum.
double calc_implied_vol(double target, double S, double K, double T, double r)
{
    if (!(target > 0.0) || !(S > 0.0) || !(K > 0.0) || !(T > 0.0))
        return IV_FLOOR;

    // Per-solve constants; each step then costs one d1, two erfc and one exp.
    const double sqrt_t = std::sqrt(T);
    const double ln_sk = std::log(S / K);
    const double kd = K * std::exp(-r * T);
    const double rt = r * T;
    const double half_t = 0.5 * T;
    const double s_vega = S * INV_SQRT_2PI * sqrt_t;

    double sigma = 0.5;
    for (int step = 0; step < MAX_STEPS; ++step) {
        const double w = sigma * sqrt_t;
        // d1 divides by this product, so a zero ends the search.
        if (w == 0.0)
            break;
        const double d1 = (ln_sk + rt + sigma * sigma * half_t) / w;
        // A step may overshoot below zero. The model price then counts as 0, so the difference is
        // the whole positive target and the next step goes upward.
        const double model =
            sigma > 0.0 ? 0.5 * (S * std::erfc(-d1 * SQRT1_2) - kd * std::erfc(-(d1 - w) * SQRT1_2)) : 0.0;
        const double diff = target - model;
        if (std::fabs(diff) < PRICE_TOL)
            return floored(sigma);
        const double vega = s_vega * std::exp(-0.5 * d1 * d1);
        // The price hardly reacts to volatility here, so the search ends with the sigma it has
        // reached, raised to the floor if need be.
        if (vega < VEGA_MIN)
            break;
        // With price and strike 100, one year, no interest and a target of 15.85, the first pass
        // finds a model price of 19.74 and a vega of 38.67, which moves sigma from 0.5 to about
        // 0.40.
        sigma += diff / vega;
    }
    return floored(sigma);
}

std::optional<double> forward_iv(double front_iv, double back_iv, double t1, double t2)
{
    if (!(t2 > t1))
        return std::nullopt;
    // Variance times time adds up, so the back's total less the front's is what lies between the
    // expiries. At 30 and 60 days, 0.40 and 0.36 leave a variance of 2 × 0.1296 - 0.16 = 0.0992, a
    // forward volatility of about 0.315.
    const double var_diff = t2 * back_iv * back_iv - t1 * front_iv * front_iv;
    // A front too high for the back leaves negative variance, which has no root: 0.60 and 0.40 at
    // the same days give 0.32 - 0.36 = -0.04.
    if (!(var_diff >= 0.0))
        return std::nullopt;
    const double fwd = std::sqrt(var_diff / (t2 - t1));
    if (!(fwd > 0.0))
        return std::nullopt;
    return fwd;
}

std::optional<CalendarIVs> solve_calendar(double price, double strike, int front_dte, int back_dte, double f_bid,
                                          double f_ask, double b_bid, double b_ask, std::string_view iv_method)
{
    // Only the exact IV_BID_ASK name selects that method; any other text means mids.
    return solve_snapshot(price, strike, front_dte, back_dte, f_bid, f_ask, b_bid, b_ask, iv_method == IV_BID_ASK);
}

std::optional<CalendarIVs> solve_calendar(double price, double strike, int front_dte, int back_dte, double f_bid,
                                          double f_ask, double b_bid, double b_ask, QStringView iv_method)
{
    const bool bid_ask = iv_method == QLatin1StringView(IV_BID_ASK.data(), qsizetype(IV_BID_ASK.size()));
    return solve_snapshot(price, strike, front_dte, back_dte, f_bid, f_ask, b_bid, b_ask, bid_ask);
}

std::optional<CalendarIVs> solve_calendar(double price, double strike, int front_dte, int back_dte, double f_bid,
                                          double f_ask, double b_bid, double b_ask, QStringView iv_method,
                                          OptionRight right)
{
    // Compares in place, without building a QString from the constant. The right decides whether
    // the leg prices are converted from puts before solving.
    const bool bid_ask = iv_method == QLatin1StringView(IV_BID_ASK.data(), qsizetype(IV_BID_ASK.size()));
    return solve_snapshot(price, strike, front_dte, back_dte, f_bid, f_ask, b_bid, b_ask, bid_ask, right);
}

std::optional<CalendarIVs> solve_fills(double price, double strike, int front_dte, int back_dte, double front_credit,
                                       double back_paid, OptionRight right)
{
    if (!(price > 0.0) || !(strike > 0.0) || !(front_credit > 0.0) || !(back_paid > 0.0))
        return std::nullopt;
    // Fills are single prices, so there is no bid or ask to choose between, and the debit is what
    // was actually paid net.
    return solve_legs(price, strike, front_dte, back_dte, front_credit, back_paid, back_paid - front_credit, right);
}

// P/L at the front's expiry, per contract: the back still has t_remaining to run, while the front
// is worth its intrinsic value. At the strike, a back worth 2.50 after paying 2.20 and receiving
// 1.00 makes 2.50 - 0 - 1.20 = 1.30 a share.
std::vector<double> pl_curve(const std::vector<double>& S, double strike, double t_remaining, double back_iv,
                             double back_paid, double front_credit, double r)
{
    std::vector<double> pl = bs_call_vec(S, strike, t_remaining, r, back_iv);
    const double entry = front_credit - back_paid;
    for (std::size_t i = 0; i < S.size(); ++i)
        pl[i] = PER_CONTRACT * (pl[i] - std::max(S[i] - strike, 0.0) + entry);
    return pl;
}

std::vector<double> pl_curve(const std::vector<double>& S, double strike, double t_remaining, double back_iv,
                             double back_paid, double front_credit, OptionRight right, double r)
{
    if (right == OptionRight::Call)
        return pl_curve(S, strike, t_remaining, back_iv, back_paid, front_credit, r);
    // Same reckoning as the call form, with both legs as puts: the front costs what the price lies
    // below the strike.
    std::vector<double> pl = bs_put_vec(S, strike, t_remaining, r, back_iv);
    const double entry = front_credit - back_paid;
    for (std::size_t i = 0; i < S.size(); ++i)
        pl[i] = PER_CONTRACT * (pl[i] - std::max(strike - S[i], 0.0) + entry);
    return pl;
}

// P/L before the front expires, with each leg priced at its own remaining time and volatility.
// When t_front reaches 0 the front falls to its intrinsic value, and the curve meets the one
// pl_curve draws for the same back time.
std::vector<double> pl_today_curve(const std::vector<double>& S, double strike, double t_front, double t_back,
                                   double front_iv, double back_iv, double back_paid, double front_credit,
                                   OptionRight right, double r)
{
    if (right == OptionRight::Call)
        return pl_today_curve(S, strike, t_front, t_back, front_iv, back_iv, back_paid, front_credit, r);
    std::vector<double> pl = bs_put_vec(S, strike, t_back, r, back_iv);
    const std::vector<double> front = bs_put_vec(S, strike, t_front, r, front_iv);
    const double entry = front_credit - back_paid;
    for (std::size_t i = 0; i < S.size(); ++i)
        pl[i] = PER_CONTRACT * (pl[i] - front[i] + entry);
    return pl;
}

std::vector<double> pl_today_curve(const std::vector<double>& S, double strike, double t_front, double t_back,
                                   double front_iv, double back_iv, double back_paid, double front_credit, double r)
{
    std::vector<double> pl = bs_call_vec(S, strike, t_back, r, back_iv);
    const std::vector<double> front = bs_call_vec(S, strike, t_front, r, front_iv);
    // Negative for a calendar bought at a debit, so it lowers the whole curve by the net cost.
    const double entry = front_credit - back_paid;
    for (std::size_t i = 0; i < S.size(); ++i)
        pl[i] = PER_CONTRACT * (pl[i] - front[i] + entry);
    return pl;
}

std::vector<double> breakevens(const std::vector<double>& S, const std::vector<double>& pl)
{
    std::vector<double> out;
    // Curves of unequal length are read up to the shorter one.
    const std::size_t n = std::min(S.size(), pl.size());
    for (std::size_t i = 1; i < n; ++i) {
        const double p0 = pl[i - 1];
        const double p1 = pl[i];
        if (p0 == 0.0) {
            out.push_back(S[i - 1]);
        } else if ((p0 < 0.0) != (p1 < 0.0)) {
            // Straight-line crossing between neighbouring points: -20 at 95 and 30 at 100 cross at
            // 95 + 20 × 5 / 50 = 97. The signs differ here, so the divisor is not zero.
            out.push_back(S[i - 1] - p0 * (S[i] - S[i - 1]) / (p1 - p0));
        }
    }
    return out;
}

QString fmt_fixed(double value, int decimals)
{
    // Exact binary value, correctly rounded (an exact tie goes to even), and no
    // locale: Qt's own conversion rounds ties away from zero.
    char buf[512];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // Text that does not fit the buffer goes to Qt's conversion instead.
    if (ec != std::errc())
        return QString::number(value, 'f', decimals);
    return QString::fromLatin1(buf, end - buf);
}

QString fmt_grouped(double value, int decimals)
{
    QString digits = fmt_fixed(std::fabs(value), decimals);
    const qsizetype point = digits.indexOf(u'.');
    // Works from the right, so an inserted comma does not shift the places still to come:
    // 1234567.89 gets one at 4 and then at 1, giving 1,234,567.89.
    for (qsizetype at = (point < 0 ? digits.size() : point) - 3; at > 0; at -= 3)
        digits.insert(at, u',');
    // Looks at the rounded digits rather than the value, so -0.001 at two decimals shows 0.00
    // without a minus.
    const bool zero =
        std::all_of(digits.cbegin(), digits.cend(), [](QChar c) { return c == u'0' || c == u'.' || c == u','; });
    if (value < 0.0 && !zero)
        digits.prepend(u'-');
    return digits;
}

QString fmt_money_grouped(double value, int decimals)
{
    if (!std::isfinite(value))
        return EM_DASH;
    const QString text = fmt_grouped(value, decimals);
    // Moves the sign ahead of the dollar: -1,234.50 becomes -$1,234.50.
    if (text.startsWith(u'-'))
        return QStringLiteral("-$") + text.mid(1);
    return u'$' + text;
}

QString fmt_market_cap(std::optional<double> value)
{
    if (!is_number(value) || *value <= 0.0)
        return EM_DASH;
    const double cap = *value;
    // The largest unit that fits is used: 2.5e12 shows as $2.50T and 7.5e8 as $750M.
    if (cap >= 1e12)
        return u'$' + fmt_fixed(cap / 1e12, 2) + u'T';
    if (cap >= 1e9)
        return u'$' + fmt_fixed(cap / 1e9, 2) + u'B';
    if (cap >= 1e6)
        return u'$' + fmt_fixed(cap / 1e6, 0) + u'M';
    return u'$' + fmt_fixed(cap, 0);
}

QString fmt_money(std::optional<double> value)
{
    if (!is_number(value))
        return EM_DASH;
    if (*value < 0.0)
        return QStringLiteral("-$") + fmt_fixed(-*value, 2);
    // A negative zero is not below 0 and arrives here, where fabs drops its sign.
    return u'$' + fmt_fixed(std::fabs(*value), 2);
}

QString fmt_iv(std::optional<double> value)
{
    // Zero or less is no volatility and shows as a dash; 0.2534 shows as 25.34%.
    if (!is_number(value) || *value <= 0.0)
        return EM_DASH;
    return fmt_fixed(*value * 100.0, 2) + u'%';
}

QString fmt_pct_signed(std::optional<double> value)
{
    if (!is_number(value))
        return EM_DASH;
    const double pct = *value * 100.0;
    // The sign is written by hand and the digits come from the absolute value, so zero carries a
    // plus: 0.35 gives +35.00%.
    return (pct < 0.0 ? u'-' : u'+') + fmt_fixed(std::fabs(pct), 2) + u'%';
}

} // namespace kestrive
