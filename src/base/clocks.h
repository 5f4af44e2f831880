#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <thread>

namespace kestrive {

// Time sources as plain functions so that time-dependent logic can be driven
// by a test clock; every layer takes its clock as one of these.
using SecondsClock = std::function<double()>;
using SleepFunction = std::function<void(double seconds)>;
// Milliseconds on a monotonic clock (flash fading, stale-feed timing).
using MonotonicClock = std::function<qint64()>;
// A moment in time (the New York clock, the history store's days).
using DateTimeClock = std::function<QDateTime()>;

inline double wall_clock_now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline double monotonic_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline void sleep_seconds(double seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace kestrive
