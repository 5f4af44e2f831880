#pragma once

#include "base/clocks.h"

#include <QMutex>

#include <nlohmann/json.hpp>

#include <optional>

namespace kestrive {

inline constexpr double CHAIN_RATE_START = 12.0;
inline constexpr double CHAIN_RATE_MIN = 1.0;
inline constexpr double CHAIN_RATE_MAX = 50.0;
inline constexpr int RATE_PROBE_AFTER = 10;
inline constexpr double RATE_STEP_UP = 1.0;
inline constexpr double RATE_CUT = 0.7;
inline constexpr double RATE_CUT_WINDOW = 1.0;
inline constexpr double RATE_PAUSE_SECS = 1.0;
// Longest pause a server's Retry-After may impose: beyond it a broken header
// would stall every worker of a scan instead of slowing them down.
inline constexpr double RATE_PAUSE_MAX_SECS = 60.0;

// Adaptive pacer for option-chain requests: every request start is a slot on
// one shared time line, spaced 1/rate apart; a 429 cuts the rate (at most once
// per window) and pauses everybody; runs of successes probe the rate back up.
class RateLimiter {
public:
    explicit RateLimiter(double start = CHAIN_RATE_START, double minimum = CHAIN_RATE_MIN,
                         double maximum = CHAIN_RATE_MAX, SecondsClock clock = monotonic_now,
                         SleepFunction sleep = sleep_seconds);

    // Blocks until the caller's slot; the lock is never held while sleeping.
    void acquire();
    void throttled(std::optional<double> retry_after = std::nullopt);
    void succeeded();
    // {"rate": pace rounded to 0.1, "throttles": count}
    nlohmann::ordered_json stats() const;

    double rate() const;
    int throttles() const;
    double paused_until() const;

private:
    mutable QMutex m_mutex;
    double m_rate;
    double m_min;
    double m_max;
    double m_next_slot = 0.0;
    double m_paused_until = 0.0;
    double m_last_cut;
    int m_successes = 0;
    int m_throttles = 0;
    SecondsClock m_clock;
    SleepFunction m_sleep;
};

} // namespace kestrive
