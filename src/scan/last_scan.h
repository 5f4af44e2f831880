#pragma once
// last_scan.json: the table as the last completed scan (or the targeted search
// merged into it) left it, so a sign-out or a restart shows those rows again.
// Any thread may save or load; nothing here throws. An unreadable file is
// logged and gives no rows; it is replaced by the next completed scan.

#include "core/data_models.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace kestrive {

inline constexpr int LAST_SCAN_VERSION = 1;
// A few hundred rows take some hundred kilobytes; anything far past that is not ours.
inline constexpr qint64 LAST_SCAN_MAX_BYTES = 16 * 1024 * 1024;

struct LastScan {
    QDateTime scanned_at; // UTC
    QList<ScanResult> rows;

    bool operator==(const LastScan&) const = default;
};

// A row with every field under its ScanResult name, numbers at full precision
// (the exports round; the state file must give back exactly what it was given).
nlohmann::ordered_json scan_result_to_json(const ScanResult& row);
// Throws ScanRowFormatError naming the first missing or mistyped field; only
// market_cap, front_oi, back_oi and the sides may be null, and ex_div, front_oi,
// back_oi, pair, structure, structure_note and the sides may be absent (files
// from before they were kept: the pair {0, 0}, a call calendar).
ScanResult scan_result_from_json(const nlohmann::ordered_json& row);
class ScanRowFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// CONFIG_DIR()/last_scan.json
QString LAST_SCAN_PATH();

// The file's bytes: {"version", "scanned_at" (ISO 8601, UTC), "rows"}, numbers at full precision.
QByteArray last_scan_bytes(const LastScan& scan);
// The scan a parsed file holds; none, with the reason in *error, when the file
// as a whole is unusable (not an object, another version, no valid time, rows
// not an array). A row that cannot be read is left out and named in *skipped.
std::optional<LastScan> parse_last_scan(const nlohmann::ordered_json& file, QString* error,
                                        QStringList* skipped = nullptr);

// Replaces the file atomically; false (and a warning) when it could not.
bool save_last_scan(const LastScan& scan);
// None when there is no file, or (with a warning) when it cannot be used.
std::optional<LastScan> load_last_scan();

// "Scanned 09:31 ET · 126 setups", New York time; the scan's date goes in
// front ("Scanned Dec 14 09:31 ET · …") when it was not `now`'s New York day.
QString last_scan_caption(const QDateTime& scanned_at, int rows, const QDateTime& now);

} // namespace kestrive
