// One blob of the chain cache: inflated with its bound, then read as compact
// chain JSON. The input is taken both as the blob and as the JSON inside one.

#include "chain_compare.h"
#include "fuzz_support.h"

#include "broker/chain_cache.h"

#include <cstdlib>

using namespace kestrive;

namespace {

void read_compact(const std::string& json)
{
    try {
        const CompactChain chain = chain_from_json(json);
        // Whatever reads must write and read back as the same chain.
        if (!fuzz::same_chain(chain_from_json(chain_to_json(chain)), chain))
            std::abort();
    } catch (const ChainFormatError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray blob = fuzz::bytes(data, size);
    if (const std::optional<std::string> json = inflate_bounded(blob, 1 << 20))
        read_compact(*json);
    read_compact(blob.toStdString());
    return 0;
}
