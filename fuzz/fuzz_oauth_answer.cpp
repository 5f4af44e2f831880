// The body of a 200 answer to POST /oauth/token.

#include "fuzz_support.h"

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
    try {
        const OAuthAnswer answer = parse_oauth_answer(fuzz::bytes(data, size));
        if (answer.access_token.empty() || answer.lifetime < ACCESS_TOKEN_LIFETIME_MIN
            || answer.lifetime > ACCESS_TOKEN_LIFETIME_MAX)
            std::abort(); // an answer taken must carry a usable token and lifetime
        (void)access_token_refresh_after(answer.lifetime);
    } catch (const OAuthError&) {
    }
    return 0;
}
