#pragma once

#include <QDate>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace kestrive {

// A whole-text YYYY-MM-DD date (month and day of one or two digits); no date
// for anything else, impossible dates included.
std::optional<QDate> parse_iso_date(const QString& text);
// The same for a JSON value: anything but a string gives no date.
std::optional<QDate> parse_iso_date(const nlohmann::ordered_json& value);

} // namespace kestrive
