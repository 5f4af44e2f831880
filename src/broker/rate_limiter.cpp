/*
 * Spaces request starts along a time line shared by all callers and adapts the spacing to the
 * server's answers. acquire() books a slot under the mutex and sleeps after releasing it; the
 * caller then reports the outcome through throttled() or succeeded(), which affect later bookings.
 * A slot already handed out keeps its time.
 */
#include "broker/rate_limiter.h"

#include "base/applog.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrive {

using namespace Qt::StringLiterals;

RateLimiter::RateLimiter(double start, double minimum, double maximum, SecondsClock clock, SleepFunction sleep)
    : m_rate(std::clamp(start, minimum, maximum)), m_min(minimum), m_max(maximum),
      m_last_cut(-std::numeric_limits<double>::infinity()), m_clock(std::move(clock)), m_sleep(std::move(sleep))
{
}

void RateLimiter::acquire()
{
    double wait = 0.0;
    {
        QMutexLocker lock(&m_mutex);
        const double now = m_clock();
        // At 10 requests a second, three callers arriving at 100.0 on an idle limiter get 100.0,
        // 100.1 and 100.2. Including now means that idle time never builds up into a burst.
        const double slot = std::max({now, m_next_slot, m_paused_until});
        m_next_slot = slot + 1.0 / m_rate;
        wait = slot - now;
    }
    if (wait > 0)
        m_sleep(wait);
}

void RateLimiter::throttled(std::optional<double> retry_after)
{
    QMutexLocker lock(&m_mutex);
    const double now = m_clock();
    ++m_throttles;
    // Requests in flight together may all be refused, and one cut per window takes 12 to 8.4 once
    // instead of compounding it.
    if (now - m_last_cut >= RATE_CUT_WINDOW) {
        m_rate = std::max(m_min, m_rate * RATE_CUT);
        m_last_cut = now;
        log().debug(u"Chain rate limit hit — pacing down to %1 req/s"_s.arg(m_rate, 0, 'f', 1));
    }
    // NaN fails the comparison and takes the default; huge or infinite waits are capped.
    const double pause =
        (retry_after && *retry_after > 0) ? std::min(*retry_after, RATE_PAUSE_MAX_SECS) : RATE_PAUSE_SECS;
    m_paused_until = std::max(m_paused_until, now + pause);
    m_successes = 0;
}

void RateLimiter::succeeded()
{
    QMutexLocker lock(&m_mutex);
    ++m_successes;
    // Ten successes with no throttle between them lift 8.4 to 9.4.
    if (m_successes >= RATE_PROBE_AFTER && m_rate < m_max) {
        m_successes = 0;
        m_rate = std::min(m_max, m_rate + RATE_STEP_UP);
    }
}

nlohmann::ordered_json RateLimiter::stats() const
{
    QMutexLocker lock(&m_mutex);
    nlohmann::ordered_json out;
    out["rate"] = std::round(m_rate * 10.0) / 10.0;
    out["throttles"] = m_throttles;
    return out;
}

double RateLimiter::rate() const
{
    QMutexLocker lock(&m_mutex);
    return m_rate;
}

int RateLimiter::throttles() const
{
    QMutexLocker lock(&m_mutex);
    return m_throttles;
}

double RateLimiter::paused_until() const
{
    QMutexLocker lock(&m_mutex);
    return m_paused_until;
}

} // namespace kestrive
