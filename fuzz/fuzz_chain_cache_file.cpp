// chain_cache.bin: the file codec, then the cache seeded from it as at sign-in
// (every entry looked up, so each blob is inflated and read), then saved and
// read back, which must give the same entries.

#include "fuzz_support.h"

#include "broker/chain_cache.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

using namespace kestrive;

namespace {

constexpr double NOW = 1.8e9;
constexpr double TTL = 1e12; // every entry is fresh

bool same_entries(const ChainCacheEntries& a, const ChainCacheEntries& b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        const bool both_nan = std::isnan(i->second.fetched_at) && std::isnan(j->second.fetched_at);
        if (i->first != j->first || i->second.blob != j->second.blob
            || (!both_nan && i->second.fetched_at != j->second.fetched_at))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ChainCacheParse parsed;
    try {
        parsed = parse_chain_cache(fuzz::bytes(data, size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    // What the next start reads must be what this one wrote.
    try {
        const ChainCacheParse again = parse_chain_cache(serialize_chain_cache(parsed.entries));
        if (again.bad_magic || again.truncated_after || !same_entries(again.entries, parsed.entries))
            std::abort();
    } catch (const std::runtime_error&) {
        std::abort();
    }

    ChainCache cache(CHAIN_CACHE_MAX, [] { return NOW; });
    cache.import_entries(parsed.entries, TTL);
    for (const auto& [symbol, entry] : parsed.entries)
        (void)cache.get(symbol, TTL);
    (void)cache.stats();
    return 0;
}
