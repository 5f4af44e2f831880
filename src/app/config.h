#pragma once

#include <QDate>
#include <QString>

#include <optional>

namespace kestrive {

// A whole-text YYYY-MM-DD date (month and day of one or two digits); no date
// for anything else, impossible dates included.
std::optional<QDate> parse_iso_date(const QString& text);

} // namespace kestrive
