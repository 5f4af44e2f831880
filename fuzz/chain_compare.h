#pragma once
// Chain equality for the round trips of the fuzz targets.

#include "core/data_models.h"

#include <cmath>
#include <string>
#include <variant>

namespace kestrive::fuzz {

// Equal up to the last bits of numeric strikes: the compact form is read back
// with RapidJSON's fast number reading, exact for any real strike but off by
// an ulp or so for ones like 1.9e22. NaN equals NaN.
inline bool same_strike(const StrikePrice& a, const StrikePrice& b)
{
    const auto* x = std::get_if<double>(&a);
    const auto* y = std::get_if<double>(&b);
    if (!x || !y)
        return a == b;
    if (std::isnan(*x) || std::isnan(*y))
        return std::isnan(*x) && std::isnan(*y);
    return *x == *y || std::fabs(*x - *y) <= 1e-12 * std::fabs(*x);
}

inline bool same_chain(const CompactChain& a, const CompactChain& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t r = 0; r < a.size(); ++r) {
        const auto& ea = a[r].expirations;
        const auto& eb = b[r].expirations;
        if (ea.size() != eb.size())
            return false;
        for (std::size_t e = 0; e < ea.size(); ++e) {
            if (ea[e].expiration_date != eb[e].expiration_date || ea[e].strikes.size() != eb[e].strikes.size())
                return false;
            for (std::size_t s = 0; s < ea[e].strikes.size(); ++s)
                if (ea[e].strikes[s].call_streamer_symbol != eb[e].strikes[s].call_streamer_symbol
                    || !same_strike(ea[e].strikes[s].strike_price, eb[e].strikes[s].strike_price))
                    return false;
        }
    }
    return true;
}

} // namespace kestrive::fuzz
