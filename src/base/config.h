#pragma once

#include "base/applog.h"
#include "base/settings.h"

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

// Replaces path with data only once the data is complete on disk (a crash
// mid-write leaves the previous file); creates the directory first. The
// temporary file has a name of its own beside path, so concurrent writers
// never share one; a failed write leaves none behind. The file is private (0600).
bool write_file_atomically(const QString& path, const QByteArray& data, QString* error);

// The state files are read by the bounded reader of app/json_read.h (NaN and
// Infinity accepted) and written back in the same forms.

// settings.json: the defaults of base/settings.h overlaid with the file;
// extra keys survive. Never throws.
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
