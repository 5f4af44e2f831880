#pragma once

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

namespace kestrive {

// A network value read by RapidJSON, as the ordered JSON we hold (member
// order kept; NaN and infinities become null, as nlohmann cannot hold them).
nlohmann::ordered_json to_ordered_json(const rapidjson::Value& value);

} // namespace kestrive
