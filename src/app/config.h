#pragma once

#include "app/applog.h"

#include <nlohmann/json.hpp>

#include <QDate>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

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

// chain_cache_ttl_days as whole days (negative as 0) times 86400.
qint64 chain_ttl_seconds(const nlohmann::ordered_json& settings);

// Replaces path with data only once the data is complete on disk (a crash
// mid-write leaves the previous file); creates the directory first.
bool write_file_atomically(const QString& path, const QByteArray& data, QString* error);

// Defaults overlaid with settings.json; extra keys survive. Never throws.
nlohmann::ordered_json load_settings();
void save_settings(const nlohmann::ordered_json& settings);

// The raw records of positions.json (always an array).
nlohmann::ordered_json load_positions_raw();
void save_positions_raw(const nlohmann::ordered_json& records);
// Marks positions.json as holding data the program could not take in, so
// the next save first copies it to positions.json.bak. Set by a failed load;
// the caller that skips unusable entries sets it too.
void mark_positions_backup_needed();
bool positions_backup_needed();

// ticker_info.json: an object keyed by symbol (an empty object when absent or unreadable).
nlohmann::ordered_json load_ticker_cache();
void save_ticker_cache(const nlohmann::ordered_json& cache);
void clear_ticker_cache();
// One line with ", " and ": " separators, non-ASCII as \u escapes.
std::string dump_one_line(const nlohmann::ordered_json& value);

// Credentials: the OS credential store under KEYRING_SERVICE, with the legacy
// credentials.json read (never written) as a fallback.
inline const QString KEYRING_SERVICE = QStringLiteral("morrowfen-tastytrade");
// Whether a usable credential store exists; probed once, with a bounded wait,
// on first use (GUI thread; needs the application object).
bool KEYRING_AVAILABLE();
// (client secret, refresh token); empty texts where nothing is stored.
std::pair<QString, QString> load_credentials();
void save_credentials(const QString& client_secret, const QString& refresh_token);
void clear_credentials();

// Test hooks: probe the store again (or force the answer), and use another
// service name so tests never touch a real user's entries.
void reprobe_keyring_for_tests(std::optional<bool> forced = std::nullopt);
void set_keyring_service_for_tests(const QString& service);

// A whole-text YYYY-MM-DD date (month and day of one or two digits); no date
// for anything else, impossible dates included.
std::optional<QDate> parse_iso_date(const QString& text);
// The same for a JSON value: anything but a string gives no date.
std::optional<QDate> parse_iso_date(const nlohmann::ordered_json& value);

} // namespace kestrive
