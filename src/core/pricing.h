#pragma once

#include <QString>

#include <optional>
#include <string_view>
#include <vector>

namespace kestrive {

inline constexpr double RISK_FREE_RATE = 0.04;
inline constexpr int PER_CONTRACT = 100;
inline constexpr double DAYS_PER_YEAR = 365.0;
// The one IV method that prices legs at the touch instead of at the mid;
// every other method name prices at the mid.
inline constexpr std::string_view IV_BID_ASK = "Bid Front / Ask Back";

// Which option both legs of a calendar are.
enum class OptionRight { Call, Put };

struct CalendarIVs {
    double front_iv = 0.0;
    double back_iv = 0.0;
    double fwd_iv = 0.0;
    double fwd_factor = 0.0;
    double debit = 0.0; // per share

    // Dollars at risk in one contract; 0 for a calendar opened at a credit.
    double max_risk() const;
};

double norm_cdf(double x);
double norm_pdf(double x);

// Black-Scholes price without dividends; "c" is the call, any other type the
// put. 0.0 (not intrinsic) when T <= 0 or v <= 0.
double bs_price(double S, double K, double T, double r, double v, std::string_view option_type = "c");

// Call price over a grid of underlying prices; intrinsic value when T <= 0 or sigma <= 0.
std::vector<double> bs_call_vec(const std::vector<double>& S, double K, double T, double r, double sigma);
// Put values by parity on the call values; intrinsic at or past expiry.
std::vector<double> bs_put_vec(const std::vector<double>& S, double K, double T, double r, double sigma);

// Newton's method on the call price from sigma = 0.5, unbracketed; never below
// 0.001, which is also what an unpriceable input gives.
double calc_implied_vol(double target, double S, double K, double T, double r = RISK_FREE_RATE);

// Volatility implied between t1 and t2; absent when the total variance falls.
std::optional<double> forward_iv(double front_iv, double back_iv, double t1, double t2);

// Calendar from a market snapshot; the debit is the mid debit under every method.
std::optional<CalendarIVs> solve_calendar(double price, double strike, int front_dte, int back_dte, double f_bid,
                                          double f_ask, double b_bid, double b_ask, std::string_view iv_method);
std::optional<CalendarIVs> solve_calendar(double price, double strike, int front_dte, int back_dte, double f_bid,
                                          double f_ask, double b_bid, double b_ask, QStringView iv_method);

// The same for a put calendar: IVs from put prices (through put-call parity
// onto the call solver), the debit from the puts' mids.
std::optional<CalendarIVs> solve_calendar(double price, double strike, int front_dte, int back_dte, double f_bid,
                                          double f_ask, double b_bid, double b_ask, QStringView iv_method,
                                          OptionRight right);

// Calendar from two fill prices.
std::optional<CalendarIVs> solve_fills(double price, double strike, int front_dte, int back_dte, double front_credit,
                                       double back_paid, OptionRight right = OptionRight::Call);

// Dollar P/L of one contract at the front expiration over a grid of
// underlying prices: the back call still alive for t_remaining years, the
// front call at its intrinsic value.
std::vector<double> pl_curve(const std::vector<double>& S, double strike, double t_remaining, double back_iv,
                             double back_paid, double front_credit, double r = RISK_FREE_RATE);
// The same for a put calendar or a call one.
std::vector<double> pl_curve(const std::vector<double>& S, double strike, double t_remaining, double back_iv,
                             double back_paid, double front_credit, OptionRight right, double r = RISK_FREE_RATE);

// Dollar P/L of one contract now, over a grid of underlying prices: both
// calls valued by Black-Scholes at their own IVs, the front with t_front years
// left and the back with t_back (a leg at or past expiry at its intrinsic value).
std::vector<double> pl_today_curve(const std::vector<double>& S, double strike, double t_front, double t_back,
                                   double front_iv, double back_iv, double back_paid, double front_credit,
                                   double r = RISK_FREE_RATE);
std::vector<double> pl_today_curve(const std::vector<double>& S, double strike, double t_front, double t_back,
                                   double front_iv, double back_iv, double back_paid, double front_credit,
                                   OptionRight right, double r = RISK_FREE_RATE);

// Zero crossings of a P/L curve over ascending prices, by linear interpolation.
std::vector<double> breakevens(const std::vector<double>& S, const std::vector<double>& pl);

// Standard fixed-point text of a finite number: no grouping, exact ties to even.
QString fmt_fixed(double value, int decimals);

// A finite number with comma thousands separators and no locale: -1,234.50.
// A value that rounds to zero carries no sign.
QString fmt_grouped(double value, int decimals);
// Money with thousands separators, the sign before the dollar: -$1,234.50; "—" when not finite.
QString fmt_money_grouped(double value, int decimals = 2);

QString fmt_market_cap(std::optional<double> value);
QString fmt_money(std::optional<double> value);
QString fmt_iv(std::optional<double> value);
QString fmt_pct_signed(std::optional<double> value);

} // namespace kestrive
