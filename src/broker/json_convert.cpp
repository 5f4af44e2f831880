/*
 * Copies a parsed RapidJSON value, depth first, into an ordered nlohmann value that owns its
 * strings and containers.
 */
#include "broker/json_convert.h"

#include <cmath>

namespace kestrive {

nlohmann::ordered_json to_ordered_json(const rapidjson::Value& value)
{
    switch (value.GetType()) {
    case rapidjson::kNullType: return nullptr;
    case rapidjson::kFalseType: return false;
    case rapidjson::kTrueType: return true;
    case rapidjson::kStringType: return std::string(value.GetString(), value.GetStringLength());
    case rapidjson::kNumberType:
        // Signed is tried first, as small positive numbers fit both; 9223372036854775808 fits only
        // unsigned, and 1.5 falls through to double.
        if (value.IsInt64())
            return value.GetInt64();
        if (value.IsUint64())
            return value.GetUint64();
        if (!std::isfinite(value.GetDouble()))
            return nullptr;
        return value.GetDouble();
    case rapidjson::kArrayType: {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& item : value.GetArray())
            out.push_back(to_ordered_json(item));
        return out;
    }
    case rapidjson::kObjectType: {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        // A repeated name keeps its first position but takes the last value: {"a":1,"b":2,"a":3}
        // gives a=3, b=2.
        for (const auto& member : value.GetObject())
            out[std::string(member.name.GetString(), member.name.GetStringLength())] = to_ordered_json(member.value);
        return out;
    }
    }
    return nullptr;
}

} // namespace kestrive
