#pragma once

#include "base/applog.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <optional>

namespace kestrive {

// Path of a data file shipped with the program (installed share directory,
// the build tree's data directory, beside the executable, or the source tree).
QString resource_path(const QString& name);
// resource_path("full.csv")
QString DEFAULT_CSV_PATH();

// The sixteen settings keys with their defaults, in their fixed order.
nlohmann::ordered_json DEFAULT_SETTINGS();

inline const QStringList IV_METHODS{
    QStringLiteral("Midpoint"),
    QStringLiteral("Bid Front / Ask Back"),
    QStringLiteral("Provided Data"),
};

// The optional settings key (not one of the sixteen) holding the forward
// factor, as a fraction, above which a scan row raises an alert.
inline constexpr const char* FF_ALERT_THRESHOLD_KEY = "ff_alert_threshold";
// That threshold; none (alerts off) when the key is absent, null or not a finite number.
std::optional<double> ff_alert_threshold(const nlohmann::ordered_json& settings);

// The optional settings key (not one of the sixteen) holding how many days
// live samples of the history are kept in full; older ones fold into one
// figure per row and day.
inline constexpr const char* HISTORY_RETENTION_DAYS_KEY = "history_retention_days";
inline constexpr int HISTORY_RETENTION_DAYS_DEFAULT = 30;
// Whole days from 1 to 36500; the default when absent or anything else.
int history_retention_days(const nlohmann::ordered_json& settings);

// chain_cache_ttl_days as whole days (negative as 0) times 86400.
qint64 chain_ttl_seconds(const nlohmann::ordered_json& settings);

// Replaces path with data only once the data is complete on disk (a crash
// mid-write leaves the previous file); creates the directory first. The
// temporary file has a name of its own beside path, so concurrent writers
// never share one; a failed write leaves none behind. The file is private (0600).
bool write_file_atomically(const QString& path, const QByteArray& data, QString* error);

// The state files are read by the bounded reader of app/json_read.h (NaN and
// Infinity accepted) and written back in the same forms.

// Defaults overlaid with settings.json; extra keys survive. Never throws.
nlohmann::ordered_json load_settings();
void save_settings(const nlohmann::ordered_json& settings);

// The raw records of positions.json (always an array).
nlohmann::ordered_json load_positions_raw();
void save_positions_raw(const nlohmann::ordered_json& records);
// Marks positions.json as holding data the program could not take in, so
// the next save first copies it to positions.json.bak (the backups before it
// move on to .bak.1, .bak.2, ...). Set by a failed load; the caller that skips
// unusable entries or repairs them sets it too.
void mark_positions_backup_needed();
bool positions_backup_needed();
// positions.json.bak and the older copies kept behind it.
inline constexpr int POSITIONS_BACKUPS = 5;

// positions.json as the window that holds the positions saves it: the file is
// written only when its bytes change (live refreshes come several times a
// second), a run of failed saves is warned about once and its end logged.
class PositionsSaver {
public:
    // True when the file holds `records` afterwards.
    bool save(const nlohmann::ordered_json& records);
    // Why the last save failed; empty when it worked.
    const QString& error() const { return m_error; }

private:
    std::optional<QByteArray> m_written;
    QString m_error;
};

// ticker_info.json: an object keyed by symbol (an empty object when absent or unreadable).
nlohmann::ordered_json load_ticker_cache();
void save_ticker_cache(const nlohmann::ordered_json& cache);
void clear_ticker_cache();
// One line with ", " and ": " separators, non-ASCII as \u escapes, non-finite
// numbers as NaN, Infinity and -Infinity.
std::string dump_one_line(const nlohmann::ordered_json& value);

} // namespace kestrive
