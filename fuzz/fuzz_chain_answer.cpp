// The body of a 200 answer to GET /option-chains/{symbol}/nested, compacted
// as the chain client does, then through the cache's own path: compact JSON,
// level-1 zlib, bounded inflate and back, which must give the same chain.

#include "chain_compare.h"
#include "fuzz_support.h"

#include "broker/chain_cache.h"

#include <cstdlib>

using namespace kestrive;

namespace {

void round_trip(const CompactChain& chain)
{
    const std::string json = chain_to_json(chain);
    const std::optional<std::string> inflated = inflate_bounded(deflate_level1(json));
    if (!inflated || *inflated != json)
        std::abort(); // the cache could not give back what it stored
    if (!fuzz::same_chain(chain_from_json(*inflated), chain))
        std::abort(); // the compact form does not read back as itself
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body = fuzz::bytes(data, size);
    try {
        round_trip(compact_chain(body));
    } catch (const ChainFormatError&) {
    }
    try {
        round_trip(compact_chain_items(body));
    } catch (const ChainFormatError&) {
    }
    return 0;
}
