#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace kestrive {

// The `data` object of the broker's quote-token answer, kept whole: the socket
// clients look the token and the DXLink URL up in it by several key names.
using QuoteTokenRecord = nlohmann::ordered_json;

// What the DXLink clients need of the REST client. TastytradeAPI implements it;
// the streaming layer depends on this alone so that it can be driven by any
// authenticated client (tests use the real one against the local simulator).
class QuoteTokenSource {
public:
    virtual ~QuoteTokenSource() = default;
    // The cached record, refreshed when stale or when force_refresh is set;
    // nothing when the broker would not give one.
    virtual std::optional<QuoteTokenRecord> get_quote_token(bool force_refresh = false) = 0;
};

} // namespace kestrive
