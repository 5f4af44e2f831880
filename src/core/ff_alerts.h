#pragma once

#include "base/calendar_kind.h"

#include <QDateTime>
#include <QHash>
#include <QString>

namespace kestrive {

// A scan row's identity across scans, for its alert and its history: the
// ticker and the pair's target days, "AAPL 30/60". A row saved before pairs
// ({0, 0}) is `first_pair`'s; with neither known it is the ticker alone.
QString ticker_pair_key(const QString& ticker, const DtePair& pair, const DtePair& first_pair);

// How far a figure must come back past its threshold before the alert can fire again.
inline constexpr double FF_ALERT_HYSTERESIS = 0.02;

// Which way a figure must cross its threshold to raise an alert.
enum class AlertSide { Above, Below };

// Edge-triggered forward-factor alerts with hysteresis, keyed by row. Reaching
// the threshold counts as crossing it; the alert then stays raised (one
// notification) until the figure has gone back past the threshold by
// FF_ALERT_HYSTERESIS. The first figure seen for a key only sets its state: a
// row that is already past its threshold when it appears is raised without a
// notification, so a fresh table of rows above the line is not a storm.
// Non-finite figures are ignored.
class FfAlertTracker {
public:
    explicit FfAlertTracker(AlertSide side) : m_side(side) {}

    // Feeds one figure; true when it raises an alert that should be announced.
    bool update(const QString& key, double threshold, double figure);
    // Whether the key's alert is raised (the row shows its badge).
    bool raised(const QString& key) const { return m_raised.value(key, false); }
    // Forgets a key (its alert was switched off or the row went away).
    void forget(const QString& key) { m_raised.remove(key); }
    void clear() { m_raised.clear(); }
    bool knows(const QString& key) const { return m_raised.contains(key); }

    AlertSide side() const { return m_side; }

private:
    AlertSide m_side;
    // Known keys only: false = armed, true = raised.
    QHash<QString, bool> m_raised;
};

// One announced crossing: what crossed, the level it crossed and the figure that did.
struct FfAlertEvent {
    AlertSide side = AlertSide::Above; // Above: a scan row; Below: a position
    QString ticker;
    QString setup; // the strike and the two expirations, e.g. "$100.00 30/60 DTE"
    double level = 0.0;
    double value = 0.0;
    QDateTime time; // when it was raised (stamped by the window)

    // The notification's text: "AAPL $100.00 30/60 DTE: forward factor rose to +35.00% (alert above +30.00%)".
    QString text() const;
};

} // namespace kestrive
