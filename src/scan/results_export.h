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

// The CSV's header: the table's exported columns, then the two leg symbols.
QStringList scan_csv_header();

// Exported value of a column: the table's raw value, earnings as an ISO date;
// an invalid QVariant for a missing value (unknown market cap, earnings "N/A").
QVariant scan_result_value(const ScanResult& row, ScanColumn column);
// The cell text as the results table shows it.
QString scan_result_text(const ScanResult& row, ScanColumn column);

// Header line, then one line per row: plain values, numbers rounded to their
// export decimals (core/export_text.h), dates as YYYY-MM-DD, empty for a
// missing value; text cells guarded against formulas and quoted per RFC 4180.
QByteArray results_csv(const QList<ScanResult>& rows);
// Writes results_csv(rows) to path atomically; false with *error on failure.
bool write_results_csv(const QString& path, const QList<ScanResult>& rows, QString* error = nullptr);

// An array of objects with the ScanResult field names, numbers rounded as in the CSV.
QByteArray results_json(const QList<ScanResult>& rows);
// The table's cells, columns padded to their widest text, control characters shown as '?'.
QString results_table(const QList<ScanResult>& rows);

} // namespace kestrive
