#pragma once
// Calendars other than the at-the-money call: the put leg's greeks and IV,
// and the strikes of a double calendar about 35 delta either side of the
// money. Pure; any thread.

#include "core/pricing.h"
#include "core/risk.h"

#include <optional>
#include <vector>

namespace kestrive {

// The delta each side of a double calendar aims for: +0.35 call, -0.35 put.
inline constexpr double DOUBLE_CALENDAR_DELTA = 0.35;

// A put's greeks without dividends (delta below zero); none when an input is
// not positive and finite.
std::optional<Greeks> put_greeks(double S, double K, double T, double sigma, double r = RISK_FREE_RATE);

// The IV of a put price, through put-call parity onto the call solver, so
// both kinds share one floor and one convergence rule.
double calc_implied_vol_put(double target, double S, double K, double T, double r = RISK_FREE_RATE);

// A put calendar's greeks (long the back put, short the front), back minus
// front, per share; none as calendar_greeks.
std::optional<Greeks> put_calendar_greeks(double S, double K, int front_dte, int back_dte,
                                          std::optional<double> front_iv, std::optional<double> back_iv,
                                          double r = RISK_FREE_RATE);

// One calendar of a double, per share, each leg at its own IV.
std::optional<Greeks> side_greeks(const CalendarSide& side, double S, int front_dte, int back_dte);

struct DoubleStrikes {
    double call_strike = 0.0;
    double put_strike = 0.0;
    bool operator==(const DoubleStrikes&) const = default;
};

// The strike whose delta lies nearest `target` (deltas[i] belongs to
// strikes[i]; a missing one is passed over); a tie goes to the strike farther
// from `S`. None when no strike has a delta.
std::optional<double> pick_delta_strike(const std::vector<double>& strikes,
                                        const std::vector<std::optional<double>>& deltas, double target, double S);

// Among `common` (strikes listed in both expirations), the call strike whose
// front-expiry call delta is nearest +0.35 and the put strike whose put delta
// is nearest -0.35, every strike at the front at-the-money IV; a tie goes to
// the strike farther from `S`. None when either side has no strike or the two
// coincide: the row stays a single at-the-money call calendar.
std::optional<DoubleStrikes> double_calendar_strikes(const std::vector<double>& common, double S, int front_dte,
                                                     double front_iv, double r = RISK_FREE_RATE);

} // namespace kestrive
