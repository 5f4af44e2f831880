#pragma once
// A ticker's stored history as text: what `kestrive-scan history` prints.

#include "history/history_store.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace kestrive {

// The CSV's header; the table shows the same columns but the ticker and the bid/ask ones.
QStringList history_csv_header();
// Header line, then one line per point: time as UTC ISO 8601 ("2026-12-15T15:00:00Z"),
// kind "scan" or "live", numbers rounded to their export decimals, empty for a
// missing value; text guarded and quoted as in the scan's CSV.
QByteArray history_csv(const std::vector<HistoryPoint>& points);
// An array of objects with the HistoryPoint field names ("kind" for live), numbers
// rounded as in the CSV, NaN as null.
QByteArray history_json(const std::vector<HistoryPoint>& points);
// Aligned columns: New York time with its zone ("2026-12-15 10:00:00 EST", headed "Time (ET)"), kind, expirations,
// money and percentages as the results table shows them; control characters in stored text shown as '?'.
QString history_table(const std::vector<HistoryPoint>& points);

} // namespace kestrive
