#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kestrive {

// Time sources as plain functions so that time-dependent logic can be driven
// by a test clock. Both in seconds.
using SecondsClock = std::function<double()>;
using SleepFunction = std::function<void(double seconds)>;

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
