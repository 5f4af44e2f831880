// The body of a 200 answer to GET /market-metrics, as far as the ticker
// reference data the scan keeps.

#include "fuzz_support.h"

#include "broker/market_data.h"

#include <QDate>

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
        const QDate today(2026, 6, 15);
        for (const MarketMetric& metric : parse_market_metrics(fuzz::bytes(data, size)))
            (void)TickerInfo::from_metric(metric, today);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
