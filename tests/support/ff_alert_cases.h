/*
 * Supplies a table of figure sequences, each with a side and a threshold, the indexes at which a
 * notification is due and whether the alert is still raised after the last figure. A test feeds
 * the figures in order to one alert and compares both results. PrintTo lets GoogleTest show a case
 * by its name.
 */
#pragma once
// Crossing sequences and the notifications they must raise, shared by the
// tracker's own test and the windows' live-refresh tests.

#include "core/ff_alerts.h"

#include <limits>
#include <ostream>
#include <vector>

namespace kestrive::test {

struct FfAlertCase {
    const char* name;
    AlertSide side;
    double threshold;
    std::vector<double> figures;
    std::vector<int> notify_at; // indexes into figures
    bool raised_at_end;
};

inline void PrintTo(const FfAlertCase& c, std::ostream* os)
{
    *os << c.name;
}

// The first real figure sets the state without notifying. Rearming takes a retreat of 0.02: above
// 0.30, a fall to 0.28 rearms but 0.2801 does not; below 0.10, a rise to 0.12 does but 0.1199 does
// not. NaN changes nothing.
inline std::vector<FfAlertCase> ff_alert_cases()
{
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    const AlertSide up = AlertSide::Above;
    const AlertSide down = AlertSide::Below;
    return {
        {"rises_through", up, 0.30, {0.20, 0.25, 0.31, 0.40}, {2}, true},
        {"jitter_around_threshold", up, 0.30, {0.25, 0.31, 0.29, 0.305, 0.285, 0.31, 0.30, 0.2801}, {1}, true},
        {"back_by_hysteresis_then_up", up, 0.30, {0.25, 0.31, 0.28, 0.31}, {1, 3}, true},
        {"falls_back_and_stays", up, 0.30, {0.25, 0.35, 0.10}, {1}, false},
        {"reaches_threshold_exactly", up, 0.30, {0.29, 0.30}, {1}, true},
        {"repeated_cycles", up, 0.30, {0.0, 0.5, 0.0, 0.5, 0.0, 0.5}, {1, 3, 5}, true},
        {"already_above_when_seen", up, 0.30, {0.35, 0.36, 0.25, 0.31}, {3}, true},
        {"nan_figures_ignored", up, 0.30, {0.25, NaN, 0.31, NaN, 0.25, NaN, 0.30}, {2, 6}, true},
        {"nan_before_first_figure", up, 0.30, {NaN, 0.31, 0.25}, {}, false},
        {"negative_threshold", up, -0.05, {-0.20, -0.04, -0.06, -0.08, -0.01}, {1, 4}, true},
        {"below_falls_through", down, 0.10, {0.15, 0.12, 0.10, 0.11, 0.115, 0.09, 0.12, 0.05}, {2, 7}, true},
        {"below_jitter", down, 0.10, {0.20, 0.09, 0.11, 0.095, 0.1199, 0.08}, {1}, true},
        {"below_recovers", down, 0.10, {0.20, 0.05, 0.30}, {1}, false},
    };
}

} // namespace kestrive::test
