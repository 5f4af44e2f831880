/*
 * Decides when a forward factor's move past a threshold is worth announcing, and words the notice.
 * Each key holds one raised flag that update reads and flips; callers build the keys with
 * ticker_pair_key, so a row must yield the same key on every scan to keep its state.
 */
#include "core/ff_alerts.h"

#include "core/pricing.h"

#include <cmath>

namespace kestrive {

namespace {

// Absorbs the rounding of a threshold minus the hysteresis (0.30 - 0.02 is 0.27999…).
constexpr double EPSILON = 1e-9;

} // namespace

QString ticker_pair_key(const QString& ticker, const DtePair& pair, const DtePair& first_pair)
{
    const DtePair& shown = pair.front > 0 ? pair : first_pair;
    if (shown.front <= 0)
        return ticker;
    return ticker % u' ' % shown.label();
}

bool FfAlertTracker::update(const QString& key, double threshold, double figure)
{
    if (!std::isfinite(figure) || !std::isfinite(threshold))
        return false;
    const bool above = m_side == AlertSide::Above;
    const bool past = above ? figure >= threshold - EPSILON : figure <= threshold + EPSILON;
    // Between the two tests the state holds: above 0.30, a figure of 0.30 raises, 0.29 changes
    // nothing and 0.28 re-arms.
    const bool rearm = above ? figure <= threshold - FF_ALERT_HYSTERESIS + EPSILON
                             : figure >= threshold + FF_ALERT_HYSTERESIS - EPSILON;

    auto it = m_raised.find(key);
    if (it == m_raised.end()) {
        m_raised.insert(key, past);
        return false;
    }
    if (*it) {
        // Re-arming is silent; a later crossing is what returns true.
        if (rearm)
            *it = false;
        return false;
    }
    if (past) {
        *it = true;
        return true;
    }
    return false;
}

QString FfAlertEvent::text() const
{
    using namespace Qt::StringLiterals;
    const bool above = side == AlertSide::Above;
    return ticker % u' ' % setup % (above ? u": forward factor rose to "_s : u": forward factor fell to "_s)
        % fmt_pct_signed(value) % (above ? u" (alert above "_s : u" (alert below "_s) % fmt_pct_signed(level) % u')';
}

} // namespace kestrive
