/*
 * Formats New York time and classifies a moment as market open or closed, with the reason as a
 * tooltip. The checks in market_status run from whole-day reasons to the time of day, and the
 * first that fits decides.
 */
#include "core/market_clock.h"

namespace kestrive {

using namespace Qt::StringLiterals;

const QTimeZone NY("America/New_York");

namespace {

QString hhmm(const QTime& t)
{
    return t.toString(u"HH:mm"_s);
}

} // namespace

QDateTime nyc_now()
{
    return QDateTime::currentDateTimeUtc().toTimeZone(NY);
}

QString format_nyc(const QDateTime& moment)
{
    // A moment already in New York time is used as it is; others are converted first.
    const QDateTime ny = moment.timeSpec() == Qt::TimeZone && moment.timeZone() == NY ? moment : moment.toTimeZone(NY);
    return ny.toString(u"yyyy-MM-dd HH:mm:ss"_s) + u' ' + ny.timeZoneAbbreviation();
}

MarketStatus market_status(const QDateTime& moment, const std::optional<MarketCalendar>& calendar)
{
    const QDate day = moment.date();
    const QTime time = moment.time();

    // Tested before the calendar, so a holiday on a Saturday reads as a weekend.
    if (day.dayOfWeek() >= Qt::Saturday)
        return {CLOSED, u"Market Closed (Weekend)"_s};
    if (calendar && calendar->is_holiday(day))
        return {CLOSED, u"Market Closed (Market Holiday)"_s};
    if (time < RTH_OPEN)
        return {CLOSED, u"Market Closed (Pre-market \u2014 opens "_s + hhmm(RTH_OPEN) + u" ET)"_s};

    const bool half_day = calendar && calendar->is_half_day(day);
    const QTime close = half_day ? HALF_DAY_CLOSE : RTH_CLOSE;
    // The close is exclusive: 15:59:59 is open and 16:00 is closed, or 13:00 on a half day.
    if (time >= close)
        return {CLOSED, u"Market Closed (After hours \u2014 closed "_s + hhmm(close) + u" ET)"_s};
    if (half_day)
        return {OPEN, u"Market Open (Half Day \u2014 closes "_s + hhmm(HALF_DAY_CLOSE) + u" ET)"_s};
    return {OPEN, u"Market Open (Regular Hours)"_s};
}

} // namespace kestrive
