// The body of a 200 answer to GET /api-quote-tokens, and what the DXLink
// clients read from the record it gives (token, URL, expiry).

#include "fuzz_support.h"

#include "broker/tastytrade_api.h"
#include "stream/dxlink.h"
#include "stream/dxlink_socket.h"

#include <stdexcept>

using namespace kestrive;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QuoteTokenRecord record;
    try {
        record = parse_quote_token_answer(fuzz::bytes(data, size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    // The record is logged and shown, so it must always dump.
    (void)record.dump();
    (void)record_keys(record);
    const auto expires = record.find("expires-at");
    (void)TastytradeAPI::token_expiry(expires == record.end() ? nlohmann::ordered_json() : *expires, 1.8e9);
    const DXLinkEndpoint endpoint = dxlink_endpoint(record);
    if (endpoint.problem == DXLinkEndpoint::Problem::None) {
        (void)dxlink_url_allowed(endpoint.url);
        (void)auth_message(endpoint.token);
    }
    return 0;
}
