#pragma once
// Cells of what the app and kestrive-scan export (CSV, JSON, terminal tables).

#include <QString>
#include <QStringList>

namespace kestrive {

// Decimals an exported number keeps: a double's binary noise never reaches a file.
inline constexpr int EXPORT_MONEY_DECIMALS = 4;
inline constexpr int EXPORT_RATIO_DECIMALS = 6; // volatilities and the forward factor
inline constexpr int EXPORT_WHOLE_DECIMALS = 0; // market capitalisation

// Text as one CSV cell: a first character that a spreadsheet would run as a
// formula (=, +, -, @, tab, carriage return) gets a ' before it; then RFC 4180
// quoting. Tickers and symbols come from outside and may hold anything.
QString csv_text(const QString& text);
// A number as one CSV cell: rounded to `decimals` places (ties to even, as the
// formatters do), without trailing zeros; empty when not finite.
QString csv_number(double value, int decimals);
// The double nearest to `value` rounded to `decimals` places, for JSON; not
// finite values pass through.
double export_rounded(double value, int decimals);
// Text safe to print on a terminal: control characters become '?'.
QString terminal_text(const QString& text);

} // namespace kestrive
