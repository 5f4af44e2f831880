// A watchlist CSV as the scan and the ticker search read it.

#include "fuzz_support.h"

#include "scan/scanner.h"

#include <cstdlib>

using namespace kestrive;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::state_dir() + QStringLiteral("/watchlist.csv");
    fuzz::write_file(path, data, size);
    const auto [tickers, found] = load_watchlist(path);
    if (!found)
        std::abort();
    for (const QString& ticker : tickers)
        if (ticker.contains(u',') || ticker != ticker.trimmed())
            std::abort(); // a ticker is one trimmed first column
    return 0;
}
