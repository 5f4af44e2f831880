// The body of a 200 answer to GET /market-time/equities/holidays.

#include "fuzz_support.h"

#include "broker/market_data.h"
#include "core/market_clock.h"

#include <QDateTime>

#include <stdexcept>

using namespace kestrive;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const MarketCalendar calendar = parse_market_holidays(fuzz::bytes(data, size));
        // The market light judges each listed day, half days at their early close.
        for (const QDate& day : calendar.holidays)
            (void)market_status(QDateTime(day, QTime(10, 0)), calendar);
        for (const QDate& day : calendar.half_days)
            (void)market_status(QDateTime(day, QTime(12, 59)), calendar);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
