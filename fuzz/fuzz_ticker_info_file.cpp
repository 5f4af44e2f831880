// ticker_info.json as the scan's reference phase reads it (every entry judged
// for reuse), and the cache's own one-line writer: the next read must give
// the same cache.

#include "fuzz_support.h"

#include "base/config.h"
#include "scan/scanner.h"

#include <QDate>

#include <cstdlib>

using namespace kestrive;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::state_dir() + QStringLiteral("/ticker_info.json");
    fuzz::write_file(path, data, size);
    const nlohmann::ordered_json cache = load_ticker_cache();
    if (!cache.is_object())
        std::abort();
    const QDate today(2026, 6, 15);
    for (const auto& [symbol, entry] : cache.items())
        (void)cached_ticker_info(entry, 1.8e9, 7 * 86400.0, today);
    save_ticker_cache(cache);
    if (load_ticker_cache().dump() != cache.dump())
        std::abort(); // the writer's text does not read back as itself
    return 0;
}
