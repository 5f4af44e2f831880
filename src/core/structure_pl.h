#pragma once
// What a row trades and what it earns: the one calendar of a call or put row,
// or the two of a double, priced at typed fills, and their P/L curves summed
// over a grid of underlying prices. Pure; any thread.

#include "core/data_models.h"
#include "core/pricing.h"
#include "core/risk.h"

#include <optional>
#include <vector>

namespace kestrive {

// A double with both its calendars; a double that lacks one trades as the
// at-the-money call calendar its row holds.
bool trades_double(const ScanResult& row);

// The calendars a row trades, the call first: its own legs for a call or put
// row, both sides for a double.
std::vector<CalendarSide> traded_calendars(const ScanResult& row);

inline OptionRight side_right(const CalendarSide& side)
{
    return side.put ? OptionRight::Put : OptionRight::Call;
}

// One calendar's typed prices, per share.
struct CalendarFill {
    double front_credit = 0.0;
    double back_paid = 0.0;
    bool operator==(const CalendarFill&) const = default;
};

// A calendar as a chart draws it: strike, right, fills and the IVs they imply
// (<= 0: unknown).
struct PricedCalendar {
    double strike = 0.0;
    OptionRight right = OptionRight::Call;
    double front_credit = 0.0;
    double back_paid = 0.0;
    double front_iv = 0.0;
    double back_iv = 0.0;
    double fwd_iv = 0.0;
    bool operator==(const PricedCalendar&) const = default;
};

// Per contract (x 100 shares) of every calendar bought at its fill, each leg
// at the IV its price implies; none when a fill is not positive or any side
// solves nothing.
std::optional<Greeks> structure_fill_greeks(const ScanResult& row, const std::vector<CalendarFill>& fills);

// Each calendar's IVs at its typed fill, side by side (the shorter list
// decides); none for a calendar whose fill solves nothing.
std::vector<std::optional<CalendarIVs>> solve_side_fills(const ScanResult& row, const std::vector<CalendarSide>& sides,
                                                         const std::vector<CalendarFill>& fills);

// The debit of all the fills, per share.
double fills_debit(const std::vector<CalendarFill>& fills);

// Dollar P/L of one contract of each calendar at the front expiration, summed
// per price: every back leg alive for `t_remaining` years at back_ivs[i].
std::vector<double> combined_pl_curve(const std::vector<double>& S, const std::vector<PricedCalendar>& calendars,
                                      double t_remaining, const std::vector<double>& back_ivs);

// The same now: every leg by Black-Scholes at its calendar's own IVs.
std::vector<double> combined_pl_today_curve(const std::vector<double>& S, const std::vector<PricedCalendar>& calendars,
                                            double t_front, double t_back);

} // namespace kestrive
