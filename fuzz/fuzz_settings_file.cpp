// settings.json as the program reads it at start, what it derives from it
// (chain lifetime, broker URL), and the save that writes it back: the next
// start must read the same settings.

#include "fuzz_support.h"

#include "base/config.h"
#include "broker/oauth.h"

#include <cstdlib>

using namespace kestrive;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString path = fuzz::state_dir() + QStringLiteral("/settings.json");
    fuzz::write_file(path, data, size);
    const nlohmann::ordered_json settings = load_settings();
    if (chain_ttl_seconds(settings) < 0)
        std::abort();
    (void)api_base_url(settings);
    save_settings(settings);
    if (load_settings().dump() != settings.dump())
        std::abort(); // saving changed what the next start reads
    return 0;
}
