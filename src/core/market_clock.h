#pragma once

#include "core/data_models.h"

#include <QDateTime>
#include <QString>
#include <QTime>
#include <QTimeZone>

#include <optional>

namespace kestrive {

extern const QTimeZone NY;
inline const QTime RTH_OPEN{9, 30};
inline const QTime RTH_CLOSE{16, 0};
inline const QTime HALF_DAY_CLOSE{13, 0};
inline const QString OPEN = QStringLiteral("open");
inline const QString CLOSED = QStringLiteral("closed");

struct MarketStatus {
    QString state; // OPEN or CLOSED
    QString tooltip;
    bool operator==(const MarketStatus&) const = default;
};

// Now, as New York wall-clock time carrying its zone.
QDateTime nyc_now();

// "YYYY-MM-DD HH:MM:SS EST" (or EDT); a moment in another zone is shown in New York time.
QString format_nyc(const QDateTime& moment = nyc_now());

// Judged on the moment's own date and wall-clock time (a New York moment).
// Without a calendar, holidays and half days go unrecognised.
MarketStatus market_status(const QDateTime& moment = nyc_now(),
                           const std::optional<MarketCalendar>& calendar = std::nullopt);

} // namespace kestrive
