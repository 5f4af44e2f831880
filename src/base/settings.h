#pragma once
// The settings map: its keys, their defaults, and the one reader that turns a
// stored value into what a caller uses. The JSON map stays the stored form
// (config.h loads and saves it), so keys this program does not know survive a
// save. Nothing here throws: a strict read that fails is a SettingRead holding
// the text to show; the lenient reads for display and editing fall back.
//
//   const SettingsReader read(settings);
//   const SettingRead<int> front = read.whole(setting::FRONT_DTE);
//   if (!front) report(front.error());   // "setting 'front_dte' is missing"
//
// Any thread; a reader only looks at the map it was given, which must outlive it.

#include "base/calendar_kind.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <variant>

namespace kestrive {

// Every key the program reads. The first sixteen are the defaults, in the
// order settings.json is written; the rest are optional and absent by default.
namespace setting {
inline constexpr const char* CSV_PATH = "csv_path";
inline constexpr const char* FRONT_DTE = "front_dte";
inline constexpr const char* BACK_DTE = "back_dte";
inline constexpr const char* FRONT_DTE_FLEX = "front_dte_flex";
inline constexpr const char* BACK_DTE_FLEX = "back_dte_flex";
inline constexpr const char* IV_METHOD = "iv_method";
inline constexpr const char* MIN_PRICE = "min_price";
inline constexpr const char* MIN_MARKET_CAP_B = "min_market_cap_b";
inline constexpr const char* FILTER_FRONT_EARNINGS = "filter_front_earnings";
inline constexpr const char* FILTER_BACK_EARNINGS = "filter_back_earnings";
inline constexpr const char* FILTER_FRONT_DIVIDEND = "filter_front_dividend";
inline constexpr const char* FILTER_BACK_DIVIDEND = "filter_back_dividend";
inline constexpr const char* FILTER_UNKNOWN_EARNINGS = "filter_unknown_earnings";
inline constexpr const char* TICKER_INFO_TTL_DAYS = "ticker_info_ttl_days";
inline constexpr const char* CHAIN_CACHE_TTL_DAYS = "chain_cache_ttl_days";
inline constexpr const char* CHAIN_FETCH_WORKERS = "chain_fetch_workers";
// The broker's REST base URL.
inline constexpr const char* API_BASE_URL = "api_base_url";
// The forward factor, as a fraction, above which a scan row raises an alert.
inline constexpr const char* FF_ALERT_THRESHOLD = "ff_alert_threshold";
// How many days live samples of the history are kept in full; older ones fold
// into one figure per row and day.
inline constexpr const char* HISTORY_RETENTION_DAYS = "history_retention_days";
// The results and positions tables' column order and hidden columns, by header.
inline constexpr const char* RESULTS_COLUMNS = "results_columns";
inline constexpr const char* POSITIONS_COLUMNS = "positions_columns";
// Whether a raised alert also sounds the system beep.
inline constexpr const char* ALERT_SOUND = "alert_sound";
// The trader's risk budget: dollars in the account (0 turns sizing off) and
// the percentage of it one trade may risk.
inline constexpr const char* ACCOUNT_SIZE = "account_size";
inline constexpr const char* RISK_PER_TRADE_PCT = "risk_per_trade_pct";
// Trading days before the front expiration on which a calendar is closed.
inline constexpr const char* EXIT_DAYS_BEFORE_FRONT = "exit_days_before_front";
// Post-filters on the quoted rows: the lowest forward factor as a fraction
// (absent or null: off), the widest leg bid/ask in percent of its mid and the
// lowest leg open interest (0: off).
inline constexpr const char* MIN_FWD_FACTOR = "min_fwd_factor";
inline constexpr const char* MAX_LEG_SPREAD_PCT = "max_leg_spread_pct";
inline constexpr const char* MIN_OPEN_INTEREST = "min_open_interest";
// The calendar scanned ("call", "put" or "double"; absent: "call") and the
// expiration pairs beyond the first, as [front, back] target days (absent: none).
inline constexpr const char* STRUCTURE = "structure";
inline constexpr const char* EXTRA_DTE_PAIRS = "extra_dte_pairs";
} // namespace setting

// The defaults of the keys above (csv_path's is DEFAULT_CSV_PATH()).
namespace setting_default {
inline constexpr int FRONT_DTE = 21;
inline constexpr int BACK_DTE = 45;
inline constexpr int FRONT_DTE_FLEX = 0;
inline constexpr int BACK_DTE_FLEX = 0;
inline constexpr const char* IV_METHOD = "Midpoint";
inline constexpr double MIN_PRICE = 10.0;
inline constexpr const char* MIN_MARKET_CAP_B = "";
inline constexpr bool FILTER_FRONT_EARNINGS = true;
inline constexpr bool FILTER_BACK_EARNINGS = true;
inline constexpr bool FILTER_FRONT_DIVIDEND = false;
inline constexpr bool FILTER_BACK_DIVIDEND = false;
inline constexpr bool FILTER_UNKNOWN_EARNINGS = false;
inline constexpr int TICKER_INFO_TTL_DAYS = 7;
inline constexpr int CHAIN_CACHE_TTL_DAYS = 7;
inline constexpr int CHAIN_FETCH_WORKERS = 35;
inline constexpr int HISTORY_RETENTION_DAYS = 30;
inline constexpr double ACCOUNT_SIZE = 0.0;
inline constexpr double RISK_PER_TRADE_PCT = 2.0;
inline constexpr int EXIT_DAYS_BEFORE_FRONT = 1;
inline constexpr double MAX_LEG_SPREAD_PCT = 0.0;
inline constexpr int MIN_OPEN_INTEREST = 0;
} // namespace setting_default

// More chain workers than this only queue behind the broker's pacing.
inline constexpr int CHAIN_FETCH_WORKERS_MAX = 50;

// The sixteen keys with their defaults, in their fixed order.
nlohmann::ordered_json DEFAULT_SETTINGS();

inline const QStringList IV_METHODS{
    QStringLiteral("Midpoint"),
    QStringLiteral("Bid Front / Ask Back"),
    QStringLiteral("Provided Data"),
};

// Why a setting could not be read: the text to show, as is.
struct SettingError {
    QString message;
};

// A value read from the settings, or the reason it could not be.
template <typename T>
class SettingRead {
public:
    SettingRead(T value) : m_outcome(std::in_place_index<0>, std::move(value)) {}
    SettingRead(SettingError error) : m_outcome(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_outcome.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const T& value() const { return std::get<0>(m_outcome); }
    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }
    // Empty when ok().
    QString error() const { return ok() ? QString() : std::get<1>(m_outcome).message; }

private:
    std::variant<T, SettingError> m_outcome;
};

class SettingsReader {
public:
    // A map that is not a JSON object reads as an empty one.
    explicit SettingsReader(const nlohmann::ordered_json& settings) : m_settings(settings) {}

    // The stored value; null when the key is absent.
    const nlohmann::ordered_json* find(const char* key) const;

    // ---- strict reads: the scan's rules. Failures read "setting 'key' is
    // missing" or "setting 'key' has an unusable value: <the JSON>".

    // A whole number from a number (truncated), numeric text or a boolean,
    // limited to ±1e9. whole(key) requires the key; with a fallback an absent
    // key gives it; whole_or_blank also takes null and blank text as absent.
    SettingRead<int> whole(const char* key) const;
    SettingRead<int> whole(const char* key, int fallback) const;
    SettingRead<int> whole_or_blank(const char* key, int fallback) const;
    // A number or numeric text (non-finite ones included).
    SettingRead<double> number(const char* key) const;
    // A boolean or a number (non-zero is on). Absent or null: the fallback,
    // or "missing" without one.
    SettingRead<bool> flag(const char* key, std::optional<bool> fallback = std::nullopt) const;
    // Text only.
    SettingRead<QString> text(const char* key) const;

    // ---- lenient reads for display and editing: never fail.

    // A number or numeric text; anything else (absent, null, NaN) is the
    // fallback. Clamped to [lo, hi].
    double number_in(const char* key, double fallback, double lo, double hi) const;
    // The same, truncated to a whole number (clamped first, so it cannot overflow).
    int whole_in(const char* key, int fallback, int lo, int hi) const;
    // A boolean, a number (non-zero is on) or text (non-empty is on); absent,
    // null or anything else is the fallback.
    bool is_on(const char* key, bool fallback) const;
    // A finite number; none otherwise.
    std::optional<double> finite_number(const char* key) const;
    // Text as stored; anything else is the fallback.
    QString text_or(const char* key, const QString& fallback = {}) const;
    // Text as stored, any other value as its JSON; empty when absent or null.
    QString text_or_json(const char* key) const;
    // As the user would write it: text as stored, whole numbers without a
    // fraction, other values as their JSON; `missing` when absent or null.
    QString shown(const char* key, const QString& missing) const;
    // A number as the user would write it (whole ones without a fraction);
    // the fallback when the value is not a number.
    QString number_shown(const char* key, double fallback) const;
    // A number with two decimals; otherwise as shown(), "0.00" when absent.
    QString money_shown(const char* key) const;

private:
    const nlohmann::ordered_json& m_settings;
};

// What a scan reads from the settings, converted once.
struct ScanSettings {
    int front_dte = 0;
    int back_dte = 0;
    int front_flex = 0;
    int back_flex = 0;
    QString iv_method;
    double min_price = 0;
    int ticker_ttl_days = setting_default::TICKER_INFO_TTL_DAYS;
    qint64 chain_ttl = qint64(setting_default::CHAIN_CACHE_TTL_DAYS) * 86400;
    int workers = setting_default::CHAIN_FETCH_WORKERS;
    bool front_earnings = false;
    bool back_earnings = false;
    bool front_dividend = false;
    bool back_dividend = false;
    bool unknown_earnings = false;
    // Dollars; none when min_market_cap_b is blank or not a number.
    std::optional<double> min_market_cap;
    QString csv_path;
    // The liquidity and forward-factor post-filters: min_fwd_factor is off
    // when none (any number, a negative one included, is a floor), the
    // other two when 0.
    std::optional<double> min_fwd_factor; // a fraction
    double max_leg_spread_pct = 0; // percent of a leg's mid
    qint64 min_open_interest = 0; // contracts, on each leg
    Structure structure = Structure::Call;
    // Beyond the first pair (front_dte/back_dte), none repeated.
    std::vector<DtePair> extra_pairs;

    // The first pair, then the extra ones.
    std::vector<DtePair> pairs() const;
};

// extra_dte_pairs: the pairs as stored (an exact repeat of an earlier pair,
// the first included, dropped), or why the value cannot be used.
SettingRead<std::vector<DtePair>> read_extra_dte_pairs(const nlohmann::ordered_json& settings);
// The pairs in the stored form, [[30, 60], [60, 90]].
nlohmann::ordered_json extra_dte_pairs_json(const std::vector<DtePair>& pairs);

// The scan's settings, or the first one that cannot be read (front_dte,
// back_dte, the flexes, iv_method, min_price, ticker_info_ttl_days, then the
// filters, then min_fwd_factor, max_leg_spread_pct and min_open_interest,
// then structure and extra_dte_pairs).
// Absent: the flexes are 0, the ticker lifetime 7 days, filter_unknown_earnings
// off, the workers 35 (always 1 to 50), csv_path the shipped watchlist, the
// three post-filters off (so are null, blank text and a non-finite value, and
// a negative leg spread or open interest; a negative min_fwd_factor is a floor).
SettingRead<ScanSettings> read_scan_settings(const nlohmann::ordered_json& settings);

// The settings page's one-line summary of the scan settings.
QString settings_summary(const nlohmann::ordered_json& settings);

// ff_alert_threshold; none (alerts off) when absent, null or not a finite number.
std::optional<double> ff_alert_threshold(const nlohmann::ordered_json& settings);

// alert_sound; off when absent.
bool alert_sound(const nlohmann::ordered_json& settings);

// history_retention_days as whole days from 1 to 36500; the default otherwise.
int history_retention_days(const nlohmann::ordered_json& settings);

// account_size in dollars, 0 (sizing off) when absent, negative or not a finite number.
double account_size(const nlohmann::ordered_json& settings);
// risk_per_trade_pct from 0 to 100; the default when absent or not a finite number.
double risk_per_trade_pct(const nlohmann::ordered_json& settings);
// exit_days_before_front as whole trading days from 0 to 30; the default otherwise.
int exit_days_before_front(const nlohmann::ordered_json& settings);

// chain_cache_ttl_days as whole days (negative as 0) times 86400.
qint64 chain_ttl_seconds(const nlohmann::ordered_json& settings);

// Older names of the optional keys.
inline constexpr const char* FF_ALERT_THRESHOLD_KEY = setting::FF_ALERT_THRESHOLD;
inline constexpr const char* HISTORY_RETENTION_DAYS_KEY = setting::HISTORY_RETENTION_DAYS;
inline constexpr int HISTORY_RETENTION_DAYS_DEFAULT = setting_default::HISTORY_RETENTION_DAYS;

} // namespace kestrive
