#pragma once
// What a calendar risks and how tradeable it is: Black-Scholes greeks of the
// legs and of the spread, the legs' bid/ask width, a position size from the
// trader's risk budget, the date to close before the front expiration, and
// the events that make a forward factor misleading. Pure; any thread.

#include "core/data_models.h"
#include "core/pricing.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrive {

// Per share: delta in shares, gamma per dollar, theta in dollars per calendar
// day, vega in dollars per volatility point.
struct Greeks {
    double delta = 0.0;
    double gamma = 0.0;
    double theta = 0.0;
    double vega = 0.0;

    Greeks operator-(const Greeks& other) const;
    Greeks operator+(const Greeks& other) const;
    Greeks operator*(double factor) const;
    bool operator==(const Greeks&) const = default;
};

// A call's greeks without dividends; none when an input is not positive and finite.
std::optional<Greeks> call_greeks(double S, double K, double T, double sigma, double r = RISK_FREE_RATE);

// The long calendar (long the back call, short the front), back minus front,
// per share, each leg at its own IV and T = DTE / 365. None when either IV is
// missing or a leg cannot be priced: a missing greek is never shown as 0.
std::optional<Greeks> calendar_greeks(double S, double K, int front_dte, int back_dte, std::optional<double> front_iv,
                                      std::optional<double> back_iv, double r = RISK_FREE_RATE);

// An IV as the scan stores it, none when it is not a usable volatility.
std::optional<double> usable_iv(double iv);

// A scan row's spread greeks for `contracts` contracts (x 100 shares each).
std::optional<Greeks> row_greeks(const ScanResult& row, double contracts = 1.0);

// (ask - bid) / mid x 100; none unless bid > 0 and ask >= bid.
std::optional<double> leg_spread_pct(double bid, double ask);
// The wider of the two legs'; none when either is.
std::optional<double> max_spread_pct(double f_bid, double f_ask, double b_bid, double b_ask);
std::optional<double> max_spread_pct(const ScanResult& row);

// The smaller of the legs' open interest; none until both are known.
std::optional<qint64> min_open_interest(std::optional<qint64> front, std::optional<qint64> back);

// The trader's risk budget. An account size of 0 turns sizing off.
struct SizingRule {
    double account_size = 0.0; // dollars
    double risk_per_trade_pct = 2.0;

    bool enabled() const { return account_size > 0.0 && risk_per_trade_pct > 0.0; }
    bool operator==(const SizingRule&) const = default;
};

// floor(account x pct / 100 / (debit x 100)); none when sizing is off or the
// debit (per share) is not positive.
std::optional<int> suggested_contracts(const SizingRule& rule, double debit);
// A same-strike calendar bought for a debit can lose at most that debit.
double max_loss(double debit, int contracts);

// The last New York trading day `days_before` trading days before the front
// expiration (weekends and, with a calendar, holidays skipped; a half day is
// a trading day). 1 is the last trading day strictly before it; 0 is the
// expiration itself, or the trading day before when it is not one.
QDate exit_date(const QDate& front_expiry, const std::optional<MarketCalendar>& calendar, int days_before = 1);
bool is_trading_day(const QDate& day, const std::optional<MarketCalendar>& calendar);

// Flags for a shown row: earnings on or before the front expiration ("ER<F"),
// earnings between the expirations ("ER in window", inflating the back IV),
// an ex-dividend date on or before the front expiration ("XD<F").
struct RowEvents {
    QStringList flags;
    QStringList details; // one sentence a flag, with its dates, for the tooltip

    bool empty() const { return flags.isEmpty(); }
    QString text() const { return flags.join(u", "); }
    QString tooltip() const { return details.join(u'\n'); }
};
RowEvents row_events(std::optional<QDate> earnings, std::optional<QDate> ex_div, std::optional<QDate> front_expiry,
                     std::optional<QDate> back_expiry);
RowEvents row_events(const ScanResult& row);

} // namespace kestrive
