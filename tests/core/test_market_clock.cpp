/*
 * Checks how market_status turns a New York wall-clock time and an optional calendar into a state
 * and a tooltip, and how format_nyc and nyc_now present time in that zone. The status rules run as
 * a table of times around the open and the close, with and without the calendar. Formatting starts
 * from UTC instants, so the offset is pinned on both sides of each daylight-saving change.
 */
#include "core/market_clock.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

const QDate WEEKDAY(2024, 7, 10); // Wednesday
const QDate HALF_DAY(2024, 7, 3); // Wednesday
const QDate HOLIDAY(2024, 7, 4); // Thursday
const QDate SATURDAY(2024, 7, 6);

// Listing Saturday as a holiday lets SaturdayBeatsHoliday show that the weekend rule wins when
// both apply.
MarketCalendar calendar()
{
    return MarketCalendar{{HOLIDAY, SATURDAY}, {HALF_DAY}};
}

QDateTime ny(const QDate& d, const QTime& t)
{
    return QDateTime(d, t, NY);
}

struct ClockCase {
    const char* name;
    QDate day;
    QTime time;
    bool with_calendar;
    QString state;
    QString tooltip;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in ClockCase's namespace;
// a failure then prints the case name instead of raw bytes.
void PrintTo(const ClockCase& c, std::ostream* os)
{
    *os << c.name;
}

class MarketStatusRules : public ::testing::TestWithParam<ClockCase> {};

TEST_P(MarketStatusRules, StateAndTooltip)
{
    const auto& c = GetParam();
    // Without a calendar, market_status knows neither holidays nor half days: July 4 at 11:00 and
    // July 3 at 14:00 then both read as regular hours.
    const auto cal = c.with_calendar ? std::optional<MarketCalendar>(calendar()) : std::nullopt;
    const MarketStatus s = market_status(ny(c.day, c.time), cal);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.tooltip, c.tooltip);
}

const QString WEEKEND = u"Market Closed (Weekend)"_s;
const QString HOLIDAY_TIP = u"Market Closed (Market Holiday)"_s;
const QString PRE = u"Market Closed (Pre-market \u2014 opens 09:30 ET)"_s;
const QString AFTER = u"Market Closed (After hours \u2014 closed 16:00 ET)"_s;
const QString AFTER_HALF = u"Market Closed (After hours \u2014 closed 13:00 ET)"_s;
const QString REGULAR = u"Market Open (Regular Hours)"_s;
const QString HALF = u"Market Open (Half Day \u2014 closes 13:00 ET)"_s;

// The session includes its opening second and excludes its closing one: 09:30:00 and 15:59:59 are
// open, 16:00:00 is closed. A half day moves the close to 13:00 and leaves the pre-market text
// alone. A holiday shows its own tooltip even before 09:30.
INSTANTIATE_TEST_SUITE_P(
    Rules, MarketStatusRules,
    ::testing::Values(ClockCase{"SaturdayBeatsHoliday", SATURDAY, QTime(10, 0), true, CLOSED, WEEKEND},
                      ClockCase{"SundayNoCalendar", QDate(2024, 7, 7), QTime(12, 0), false, CLOSED, WEEKEND},
                      ClockCase{"JustBeforeOpen", WEEKDAY, QTime(9, 29, 59), true, CLOSED, PRE},
                      ClockCase{"AtOpen", WEEKDAY, QTime(9, 30, 0), true, OPEN, REGULAR},
                      ClockCase{"JustBeforeClose", WEEKDAY, QTime(15, 59, 59), true, OPEN, REGULAR},
                      ClockCase{"AtClose", WEEKDAY, QTime(16, 0, 0), true, CLOSED, AFTER},
                      ClockCase{"Midnight", WEEKDAY, QTime(0, 0), false, CLOSED, PRE},
                      ClockCase{"HalfDayBeforeClose", HALF_DAY, QTime(12, 59, 59), true, OPEN, HALF},
                      ClockCase{"HalfDayAtClose", HALF_DAY, QTime(13, 0, 0), true, CLOSED, AFTER_HALF},
                      ClockCase{"HalfDayPreMarket", HALF_DAY, QTime(8, 0), true, CLOSED, PRE},
                      ClockCase{"HalfDayUnknownWithoutCalendar", HALF_DAY, QTime(14, 0), false, OPEN, REGULAR},
                      ClockCase{"HolidayBeatsHours", HOLIDAY, QTime(11, 0), true, CLOSED, HOLIDAY_TIP},
                      ClockCase{"HolidayPreMarket", HOLIDAY, QTime(7, 0), true, CLOSED, HOLIDAY_TIP},
                      ClockCase{"HolidayUnknownWithoutCalendar", HOLIDAY, QTime(11, 0), false, OPEN, REGULAR}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
    const char* name;
    QDateTime utc;
    QString expected;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class FormatNyc : public ::testing::TestWithParam<FormatCase> {};

// Both calls name the same instant, once already in New York time and once in UTC, so the caller's
// zone must not alter the text.
TEST_P(FormatNyc, WallClockAndAbbreviation)
{
    EXPECT_EQ(format_nyc(GetParam().utc.toTimeZone(NY)), GetParam().expected);
    EXPECT_EQ(format_nyc(GetParam().utc), GetParam().expected); // other zones are shown in New York time
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// Winter is UTC-5, so 19:05:09 becomes 14:05:09 EST; summer is UTC-4, so 18:05:09 gives the same
// clock time in EDT. FallAfter is one second later than FallBefore yet reads almost an hour
// earlier, and the abbreviation alone tells the repeated hour apart.
INSTANTIATE_TEST_SUITE_P(
    Zones, FormatNyc,
    ::testing::Values(FormatCase{"Winter", utc(2024, 1, 15, 19, 5, 9), u"2024-01-15 14:05:09 EST"_s},
                      FormatCase{"Summer", utc(2024, 7, 15, 18, 5, 9), u"2024-07-15 14:05:09 EDT"_s},
                      // Spring forward: 01:59:59 EST is followed by 03:00:00 EDT.
                      FormatCase{"SpringBefore", utc(2024, 3, 10, 6, 59, 59), u"2024-03-10 01:59:59 EST"_s},
                      FormatCase{"SpringAfter", utc(2024, 3, 10, 7, 0, 0), u"2024-03-10 03:00:00 EDT"_s},
                      // Fall back: the hour from 01:00 runs twice, first EDT then EST.
                      FormatCase{"FallBefore", utc(2024, 11, 3, 5, 59, 59), u"2024-11-03 01:59:59 EDT"_s},
                      FormatCase{"FallAfter", utc(2024, 11, 3, 6, 0, 0), u"2024-11-03 01:00:00 EST"_s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarketClock, DstWeekendsAndTheMondaysAfter)
{
    // Both change days are Sundays: closed on either side of the change.
    for (const QDateTime& t : {utc(2024, 3, 10, 6, 59, 59), utc(2024, 3, 10, 7, 0, 0), utc(2024, 11, 3, 5, 59, 59),
                               utc(2024, 11, 3, 6, 0, 0)})
        EXPECT_EQ(market_status(t.toTimeZone(NY)).tooltip, WEEKEND);

    // The opening bell moves in UTC with the offset: 13:30Z after spring forward, 14:30Z after fall back.
    EXPECT_EQ(market_status(utc(2024, 3, 11, 13, 30, 0).toTimeZone(NY)).state, OPEN);
    EXPECT_EQ(market_status(utc(2024, 3, 11, 13, 29, 59).toTimeZone(NY)).state, CLOSED);
    EXPECT_EQ(market_status(utc(2024, 11, 4, 14, 30, 0).toTimeZone(NY)).state, OPEN);
    // 13:30Z, the opening instant under EDT, is 08:30 EST here and so still pre-market.
    EXPECT_EQ(market_status(utc(2024, 11, 4, 13, 30, 0).toTimeZone(NY)).tooltip, PRE);
}

TEST(MarketClock, NowIsInNewYork)
{
    const QDateTime now = nyc_now();
    EXPECT_EQ(now.timeZone(), NY);
    const QString text = format_nyc();
    // The date of the run decides which abbreviation applies, so either is accepted.
    EXPECT_TRUE(text.endsWith(u" EST"_s) || text.endsWith(u" EDT"_s)) << text.toStdString();
    // 10 characters of date, 8 of time, 3 of zone and 2 spaces make 23.
    EXPECT_EQ(text.size(), 23);
}

} // namespace
