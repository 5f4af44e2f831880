#pragma once
// Scan rows as text: the results table's columns, the CSV both the table's
// "Export CSV…" and kestrive-scan write, the JSON form and an aligned table.

#include "core/data_models.h"
#include "core/table_columns.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace kestrive {

// The CSV's header: the table's exported columns, then the two leg symbols,
// then a double's two calendars (strike, IVs, debit, leg symbols; call then
// put) and the structure note, empty on the rows they do not apply to.
QStringList scan_csv_header();

// Exported value of a column: the table's raw value, earnings as an ISO date;
// an invalid QVariant for a missing value (unknown market cap, earnings "N/A",
// greeks without IVs, Size with sizing off). Size follows `sizing`.
QVariant scan_result_value(const ScanResult& row, ScanColumn column, const SizingRule& sizing = {});
// The cell text as the results table shows it.
QString scan_result_text(const ScanResult& row, ScanColumn column, const SizingRule& sizing = {});
// The text of a risk or liquidity column's raw value (Delta to Events): delta
// to two places, theta and vega as money, the spread to one place with "%",
// open interest grouped, size whole; "—" when missing or when no event applies.
QString risk_cell_text(ScanColumn column, const QVariant& value);

// Header line, then one line per row: plain values, numbers rounded to their
// export decimals (core/export_text.h), dates as YYYY-MM-DD, empty for a
// missing value; text cells guarded against formulas and quoted per RFC 4180.
QByteArray results_csv(const QList<ScanResult>& rows, const SizingRule& sizing = {});
// Writes results_csv(rows) to path atomically; false with *error on failure.
bool write_results_csv(const QString& path, const QList<ScanResult>& rows, QString* error = nullptr,
                       const SizingRule& sizing = {});

// An array of objects with the ScanResult field names, numbers rounded as in
// the CSV, then the derived delta, theta, vega (per contract), max_spread_pct,
// min_oi and size (null when missing), events (a list of flags, empty when
// none), pair ("30/60", null on a row from before pairs), structure ("call",
// "put", "double"), structure_note (null when none) and a double's call_side
// and put_side (objects with the CalendarSide field names, else null).
QByteArray results_json(const QList<ScanResult>& rows, const SizingRule& sizing = {});
// The table's cells, columns padded to their widest text, control characters shown as '?'.
QString results_table(const QList<ScanResult>& rows, const SizingRule& sizing = {});

} // namespace kestrive
