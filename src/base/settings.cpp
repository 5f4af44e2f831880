/*
 * Turns the stored JSON map into values callers can use, in two manners that share one lookup:
 * strict reads report a missing or unusable key as a SettingError, lenient reads fall back or
 * clamp. SettingsReader does the lookup and conversion, leaning on the file-local helpers for
 * whole numbers, blank text and number formatting. The scan path combines the strict reads into
 * one ScanSettings and gives back only the first failure, so the order of its reads decides which
 * message the user sees. The summary line and the optional-key functions use the lenient side.
 * Nothing is cached: a later call looks at the map afresh.
 */
#include "base/settings.h"

#include "base/config.h"

#include <QStringBuilder>

#include <algorithm>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

// The length is passed explicitly, so the conversion does not stop at a NUL inside the text.
QString from_std(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

SettingError missing(const char* key)
{
    return {u"setting '"_s % QString::fromUtf8(key) % u"' is missing"_s};
}

// The value is quoted as JSON, so text shows with its quotation marks: "abc" can be told from a
// bare number or null in the message.
SettingError unusable(const char* key, const ordered_json& value)
{
    return {u"setting '"_s % QString::fromUtf8(key) % u"' has an unusable value: "_s % from_std(value.dump())};
}

// Below the largest 32-bit int (2147483647), which is what lets whole_of narrow a result without a
// range check.
constexpr qint64 WHOLE_LIMIT = 1'000'000'000;

// The JSON types are tried in turn and the result is limited to ±WHOLE_LIMIT. Numbers are
// truncated toward zero (2.7 gives 2, -2.7 gives -2), but text must be a plain integer: "2.5"
// gives none, as do null, arrays and objects.
std::optional<qint64> as_whole(const ordered_json& v)
{
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    // Unsigned first: nlohmann counts an unsigned number as an integer too.
    if (v.is_number_unsigned())
        return qint64(std::min<std::uint64_t>(v.get<std::uint64_t>(), WHOLE_LIMIT));
    // Unsigned values have already returned, so reading as a signed 64-bit number cannot wrap a
    // huge value into a negative one.
    if (v.is_number_integer())
        return qint64(std::clamp<std::int64_t>(v.get<std::int64_t>(), -WHOLE_LIMIT, WHOLE_LIMIT));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // NaN and infinity have no whole value; a NaN would also pass through the clamp below
        // unchanged.
        if (!std::isfinite(d))
            return std::nullopt;
        // Clamped while still a double, because casting a double outside qint64's range is
        // undefined behaviour.
        return qint64(std::clamp(std::trunc(d), -1e9, 1e9));
    }
    if (v.is_string()) {
        bool ok = false;
        // Text too large for 64 bits fails here and counts as unreadable, while a number of that
        // size is limited to 1e9.
        const qint64 n = from_std(v.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return std::clamp<qint64>(n, -WHOLE_LIMIT, WHOLE_LIMIT);
    }
    return std::nullopt;
}

// Null and text of nothing but whitespace are blank; 0 and false are real values and are not.
bool is_blank(const ordered_json& v)
{
    return v.is_null() || (v.is_string() && from_std(v.get<std::string>()).trimmed().isEmpty());
}

// Callers deal with an absent key before this, so the only failure left to report is a value of
// the wrong kind. The cast is in range because as_whole limits its result.
SettingRead<int> whole_of(const char* key, const ordered_json& v)
{
    if (const std::optional<qint64> n = as_whole(v))
        return int(*n);
    return unusable(key, v);
}

// Whole numbers without a fraction, the rest as QString::number writes them.
QString number_text(double v)
{
    // The finite test and the 1e15 bound keep the cast to qint64 in range. 45.0 gives "45", while
    // 2.5 and very large values take the general format below.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
        return QString::number(qint64(v));
    return QString::number(v);
}

} // namespace

// ---------------------------------------------------------------- defaults

ordered_json DEFAULT_SETTINGS()
{
    namespace d = setting_default;
    // An ordered_json object keeps insertion order, so the order of these assignments is the order
    // in which the keys are written. Moving a line changes the layout of the saved file.
    ordered_json s = ordered_json::object();
    s[setting::CSV_PATH] = DEFAULT_CSV_PATH().toStdString();
    s[setting::FRONT_DTE] = d::FRONT_DTE;
    s[setting::BACK_DTE] = d::BACK_DTE;
    s[setting::FRONT_DTE_FLEX] = d::FRONT_DTE_FLEX;
    s[setting::BACK_DTE_FLEX] = d::BACK_DTE_FLEX;
    s[setting::IV_METHOD] = d::IV_METHOD;
    s[setting::MIN_PRICE] = d::MIN_PRICE;
    s[setting::MIN_MARKET_CAP_B] = d::MIN_MARKET_CAP_B;
    s[setting::FILTER_FRONT_EARNINGS] = d::FILTER_FRONT_EARNINGS;
    s[setting::FILTER_BACK_EARNINGS] = d::FILTER_BACK_EARNINGS;
    s[setting::FILTER_FRONT_DIVIDEND] = d::FILTER_FRONT_DIVIDEND;
    s[setting::FILTER_BACK_DIVIDEND] = d::FILTER_BACK_DIVIDEND;
    s[setting::FILTER_UNKNOWN_EARNINGS] = d::FILTER_UNKNOWN_EARNINGS;
    s[setting::TICKER_INFO_TTL_DAYS] = d::TICKER_INFO_TTL_DAYS;
    s[setting::CHAIN_CACHE_TTL_DAYS] = d::CHAIN_CACHE_TTL_DAYS;
    s[setting::CHAIN_FETCH_WORKERS] = d::CHAIN_FETCH_WORKERS;
    return s;
}

// ---------------------------------------------------------------- reader

const ordered_json* SettingsReader::find(const char* key) const
{
    if (!m_settings.is_object())
        return nullptr;
    // The pointer returned refers into the caller's map and holds only while that map is alive and
    // unchanged. A stored null comes back as a pointer to a JSON null, not as a null pointer, so
    // callers test for the two separately.
    const auto it = m_settings.find(key);
    return it == m_settings.end() ? nullptr : &*it;
}

SettingRead<int> SettingsReader::whole(const char* key) const
{
    const ordered_json* v = find(key);
    if (!v)
        return missing(key);
    return whole_of(key, *v);
}

// Only an absent key takes the fallback. A stored null or blank text goes on to whole_of and is
// reported as unusable.
SettingRead<int> SettingsReader::whole(const char* key, int fallback) const
{
    const ordered_json* v = find(key);
    return v ? whole_of(key, *v) : SettingRead<int>(fallback);
}

SettingRead<int> SettingsReader::whole_or_blank(const char* key, int fallback) const
{
    const ordered_json* v = find(key);
    // The blank test comes first so that a field the user cleared counts as unset; without it,
    // whole_of would reject "" as unusable.
    return v && !is_blank(*v) ? whole_of(key, *v) : SettingRead<int>(fallback);
}

SettingRead<double> SettingsReader::number(const char* key) const
{
    const ordered_json* v = find(key);
    if (!v)
        return missing(key);
    if (v->is_number())
        return v->get<double>();
    if (v->is_string()) {
        bool ok = false;
        const double d = from_std(v->get<std::string>()).trimmed().toDouble(&ok);
        if (ok)
            return d;
    }
    return unusable(key, *v);
}

// Stricter than is_on: text is refused, so a stored "true" is an unusable value here. Null counts
// as absent, unlike in whole and number.
SettingRead<bool> SettingsReader::flag(const char* key, std::optional<bool> fallback) const
{
    const ordered_json* v = find(key);
    if (!v || v->is_null()) {
        if (fallback)
            return *fallback;
        return missing(key);
    }
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_number())
        return v->get<double>() != 0.0;
    return unusable(key, *v);
}

SettingRead<QString> SettingsReader::text(const char* key) const
{
    const ordered_json* v = find(key);
    if (!v)
        return missing(key);
    if (!v->is_string())
        return unusable(key, *v);
    return from_std(v->get<std::string>());
}

double SettingsReader::number_in(const char* key, double fallback, double lo, double hi) const
{
    double v = fallback;
    // An absent key, text that does not parse or a value of another type leaves v at the fallback,
    // which is then clamped like a stored value.
    if (const ordered_json* value = find(key)) {
        if (value->is_number()) {
            v = value->get<double>();
        } else if (value->is_string()) {
            bool ok = false;
            const double parsed = from_std(value->get<std::string>()).trimmed().toDouble(&ok);
            if (ok)
                v = parsed;
        }
    }
    // Must come before the clamp: NaN compares false with both bounds, so it would pass through
    // and reach the integer cast in whole_in. Infinity needs no such step, as the clamp brings it
    // to lo or hi.
    if (std::isnan(v))
        v = fallback;
    return std::clamp(v, lo, hi);
}

int SettingsReader::whole_in(const char* key, int fallback, int lo, int hi) const
{
    // Clamping comes before truncation: with bounds 0 and 30, a stored 45 gives 30 and 2.9 gives
    // 2.
    return int(number_in(key, fallback, lo, hi));
}

bool SettingsReader::is_on(const char* key, bool fallback) const
{
    const ordered_json* v = find(key);
    if (!v || v->is_null())
        return fallback;
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_number())
        return v->get<double>() != 0.0;
    // Text is judged by length alone, so "false" and "0" both count as on.
    if (v->is_string())
        return !v->get<std::string>().empty();
    return fallback;
}

std::optional<double> SettingsReader::finite_number(const char* key) const
{
    const ordered_json* v = find(key);
    // Numeric text is not parsed here: a stored "5" gives none, where number would give 5.
    if (!v || !v->is_number())
        return std::nullopt;
    const double d = v->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

QString SettingsReader::text_or(const char* key, const QString& fallback) const
{
    const ordered_json* v = find(key);
    return v && v->is_string() ? from_std(v->get<std::string>()) : fallback;
}

QString SettingsReader::text_or_json(const char* key) const
{
    const ordered_json* v = find(key);
    if (!v || v->is_null())
        return {};
    // Text is taken out directly because dump would add quotation marks and escapes.
    return from_std(v->is_string() ? v->get<std::string>() : v->dump());
}

QString SettingsReader::shown(const char* key, const QString& missing) const
{
    const ordered_json* v = find(key);
    if (!v || v->is_null())
        return missing;
    if (v->is_string())
        return from_std(v->get<std::string>());
    if (v->is_number())
        return number_text(v->get<double>());
    return from_std(v->dump());
}

QString SettingsReader::number_shown(const char* key, double fallback) const
{
    const ordered_json* v = find(key);
    return number_text(v && v->is_number() ? v->get<double>() : fallback);
}

QString SettingsReader::money_shown(const char* key) const
{
    const ordered_json* v = find(key);
    // Only a JSON number gets two decimals: 10 shows as "10.00", while the text "10" goes through
    // shown and stays "10".
    if (v && v->is_number())
        return QString::number(v->get<double>(), 'f', 2);
    return shown(key, u"0.00"_s);
}

// ---------------------------------------------------------------- the scan's settings

std::vector<DtePair> ScanSettings::pairs() const
{
    // The base pair comes first whatever the extras hold, so the list has at least one entry.
    std::vector<DtePair> all{DtePair{front_dte, back_dte}};
    all.insert(all.end(), extra_pairs.begin(), extra_pairs.end());
    return all;
}

// One bad entry rejects the whole list; the pairs read before it are not returned. Absent or null
// is an empty list rather than an error.
SettingRead<std::vector<DtePair>> read_extra_dte_pairs(const ordered_json& settings)
{
    const SettingsReader read(settings);
    const ordered_json* v = read.find(setting::EXTRA_DTE_PAIRS);
    std::vector<DtePair> pairs;
    if (!v || v->is_null())
        return pairs;
    const auto bad = [](const QString& why) { return SettingError{u"setting 'extra_dte_pairs' "_s + why}; };
    if (!v->is_array())
        return bad(u"must be a list of [front, back] day pairs"_s);
    // Counts the stored entries before repeats are dropped, so duplicates use up the allowance.
    if (v->size() > size_t(EXTRA_DTE_PAIRS_MAX))
        return bad(u"holds more than %1 pairs"_s.arg(EXTRA_DTE_PAIRS_MAX));
    for (const ordered_json& entry : *v) {
        if (!entry.is_array() || entry.size() != 2)
            return bad(u"must be a list of [front, back] day pairs"_s);
        // Booleans are turned away first because as_whole would read true as one day. Numeric text
        // is accepted, and 30.7 becomes 30.
        const auto days = [](const ordered_json& d) { return d.is_boolean() ? std::nullopt : as_whole(d); };
        const std::optional<qint64> front = days(entry[0]);
        const std::optional<qint64> back = days(entry[1]);
        // The upper bound also keeps the narrowing to int below in range.
        if (!front || !back || *front < 1 || *back < 1 || *front > DTE_PAIR_MAX_DAYS || *back > DTE_PAIR_MAX_DAYS)
            return bad(u"days must be whole numbers from 1 to %1"_s.arg(DTE_PAIR_MAX_DAYS));
        const DtePair pair{int(*front), int(*back)};
        // Equal days are refused too: both [60, 30] and [30, 30] end here.
        if (pair.back <= pair.front)
            return bad(u"pair %1 has its back DTE not after its front DTE"_s.arg(pair.label()));
        // Compared after conversion, so [30, 60] and [30.5, 60] count as one pair. The earlier one
        // stays and the stored order is kept.
        if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end())
            pairs.push_back(pair);
    }
    return pairs;
}

ordered_json extra_dte_pairs_json(const std::vector<DtePair>& pairs)
{
    ordered_json out = ordered_json::array();
    for (const DtePair& p : pairs)
        out.push_back(ordered_json::array({p.front, p.back}));
    return out;
}

// Reads go on after a failure, but only the first one is kept and returned in place of the
// settings. Moving a take call therefore changes which message appears when several values are
// bad.
SettingRead<ScanSettings> read_scan_settings(const ordered_json& settings)
{
    const SettingsReader read(settings);
    ScanSettings out;
    std::optional<SettingError> first;
    // Takes the value, or keeps the first failure for the caller.
    const auto take = [&first](auto& field, const auto& result) {
        if (result)
            field = result.value();
        else if (!first)
            first = SettingError{result.error()};
    };
    take(out.front_dte, read.whole(setting::FRONT_DTE));
    take(out.back_dte, read.whole(setting::BACK_DTE));
    take(out.front_flex, read.whole_or_blank(setting::FRONT_DTE_FLEX, 0));
    take(out.back_flex, read.whole_or_blank(setting::BACK_DTE_FLEX, 0));
    take(out.iv_method, read.text(setting::IV_METHOD));
    take(out.min_price, read.number(setting::MIN_PRICE));
    take(out.ticker_ttl_days, read.whole(setting::TICKER_INFO_TTL_DAYS, setting_default::TICKER_INFO_TTL_DAYS));
    // Not passed through take, because this conversion has no failure to report: odd values become
    // a default or a limit.
    out.chain_ttl = chain_ttl_seconds(settings);
    // An unusable worker count does not stop the scan: it becomes the default of 35, and the
    // result is then held to the allowed range, so 0 gives 1 and 200 gives 50.
    out.workers = std::clamp(read.whole(setting::CHAIN_FETCH_WORKERS, setting_default::CHAIN_FETCH_WORKERS)
                                 .value_or(setting_default::CHAIN_FETCH_WORKERS),
                             1, CHAIN_FETCH_WORKERS_MAX);
    // These four filters have no fallback, so an absent or null key fails the read, whereas
    // filter_unknown_earnings is simply off.
    take(out.front_earnings, read.flag(setting::FILTER_FRONT_EARNINGS));
    take(out.back_earnings, read.flag(setting::FILTER_BACK_EARNINGS));
    take(out.front_dividend, read.flag(setting::FILTER_FRONT_DIVIDEND));
    take(out.back_dividend, read.flag(setting::FILTER_BACK_DIVIDEND));
    take(out.unknown_earnings, read.flag(setting::FILTER_UNKNOWN_EARNINGS, false));
    // The post-filters: absent, null or blank is off; any other value must be a number.
    const auto optional_number = [&](const char* key) -> std::optional<double> {
        const ordered_json* v = read.find(key);
        if (!v || is_blank(*v))
            return std::nullopt;
        const SettingRead<double> n = read.number(key);
        if (!n) {
            if (!first)
                first = SettingError{n.error()};
            return std::nullopt;
        }
        // A non-finite value turns the filter off instead of failing, so the arithmetic below
        // works on finite numbers.
        return std::isfinite(n.value()) ? std::optional<double>(n.value()) : std::nullopt;
    };
    out.min_fwd_factor = optional_number(setting::MIN_FWD_FACTOR);
    out.max_leg_spread_pct = std::max(0.0, optional_number(setting::MAX_LEG_SPREAD_PCT).value_or(0.0));
    // Truncated and limited before the cast to qint64: 250.9 gives 250 and a negative count gives
    // 0, which is off.
    out.min_open_interest =
        qint64(std::clamp(std::trunc(optional_number(setting::MIN_OPEN_INTEREST).value_or(0.0)), 0.0, 1e12));
    if (const ordered_json* v = read.find(setting::STRUCTURE); v && !v->is_null()) {
        const std::optional<Structure> structure =
            v->is_string() ? structure_from_key(from_std(v->get<std::string>())) : std::nullopt;
        if (structure)
            out.structure = *structure;
        else if (!first)
            first = SettingError{u"setting 'structure' must be \"call\", \"put\" or \"double\""_s};
    }
    // Read only when nothing has failed so far, since the base pair compared below is meaningful
    // only once both day settings have been read.
    if (!first) {
        const SettingRead<std::vector<DtePair>> extra = read_extra_dte_pairs(settings);
        take(out.extra_pairs, extra);
        // A repeat of the first pair adds nothing.
        const DtePair base{out.front_dte, out.back_dte};
        std::erase(out.extra_pairs, base);
    }
    // Past this point nothing can fail: the market cap and the CSV path fall back quietly.
    if (first)
        return *first;
    // Only text counts: the dialog stores billions as the user typed them.
    const QString cap = read.text_or(setting::MIN_MARKET_CAP_B).trimmed();
    bool ok = false;
    // The setting is in billions and the field in dollars: "1.5" becomes 1500000000.
    const double billions = cap.toDouble(&ok);
    if (!cap.isEmpty() && ok && std::isfinite(billions))
        out.min_market_cap = billions * 1e9;
    const ordered_json* csv = read.find(setting::CSV_PATH);
    out.csv_path = csv && csv->is_string() ? from_std(csv->get<std::string>()) : DEFAULT_CSV_PATH();
    return out;
}

// Uses lenient reads so that a broken map still gives a line. The untouched defaults read: Front
// 21±0 DTE, Back 45±0 DTE, Midpoint, min $10.00, cache TTL 7d, with dots between the parts.
QString settings_summary(const ordered_json& settings)
{
    namespace d = setting_default;
    const SettingsReader read(settings);
    const QString dot = u"  ·  "_s;
    // Only what differs from the one at-the-money call calendar per ticker is named.
    QString scanned;
    // A list that cannot be read is left out of the summary without a message; the scan's own read
    // is where its error is reported.
    const SettingRead<std::vector<DtePair>> extra = read_extra_dte_pairs(settings);
    if (extra && !extra.value().empty()) {
        QStringList labels;
        for (const DtePair& pair : extra.value())
            labels << pair.label();
        scanned += dot % u"also "_s % labels.join(u", "_s) % u" DTE"_s;
    }
    const std::optional<Structure> structure = structure_from_key(read.text_or(setting::STRUCTURE));
    if (structure == Structure::Put)
        scanned += dot % u"put calendars"_s;
    else if (structure == Structure::Double)
        scanned += dot % u"double calendars"_s;
    return u"Front "_s % read.shown(setting::FRONT_DTE, QString::number(d::FRONT_DTE)) % u"±"_s
        % read.shown(setting::FRONT_DTE_FLEX, QString::number(d::FRONT_DTE_FLEX)) % u" DTE"_s % dot % u"Back "_s
        % read.shown(setting::BACK_DTE, QString::number(d::BACK_DTE)) % u"±"_s
        % read.shown(setting::BACK_DTE_FLEX, QString::number(d::BACK_DTE_FLEX)) % u" DTE"_s % dot
        % read.shown(setting::IV_METHOD, QString::fromLatin1(d::IV_METHOD)) % dot % u"min $"_s
        % read.money_shown(setting::MIN_PRICE) % dot % u"cache TTL "_s
        % read.shown(setting::TICKER_INFO_TTL_DAYS, QString::number(d::TICKER_INFO_TTL_DAYS)) % u"d"_s % scanned;
}

// ---------------------------------------------------------------- optional keys

std::optional<double> ff_alert_threshold(const ordered_json& settings)
{
    return SettingsReader(settings).finite_number(setting::FF_ALERT_THRESHOLD);
}

bool alert_sound(const ordered_json& settings)
{
    return SettingsReader(settings).is_on(setting::ALERT_SOUND, false);
}

int history_retention_days(const ordered_json& settings)
{
    const std::optional<double> v = SettingsReader(settings).finite_number(setting::HISTORY_RETENTION_DAYS);
    // A fraction or an out-of-range value is replaced by the default, not rounded or clamped: 30.5
    // and 0 both give 30. The range test also keeps the cast to int valid.
    return v && *v == std::trunc(*v) && *v >= 1 && *v <= 36500 ? int(*v) : setting_default::HISTORY_RETENTION_DAYS;
}

double account_size(const ordered_json& settings)
{
    const std::optional<double> v = SettingsReader(settings).finite_number(setting::ACCOUNT_SIZE);
    return v && *v > 0 ? *v : setting_default::ACCOUNT_SIZE;
}

double risk_per_trade_pct(const ordered_json& settings)
{
    const std::optional<double> v = SettingsReader(settings).finite_number(setting::RISK_PER_TRADE_PCT);
    // Unlike the retention days, an out-of-range percentage moves to the nearest limit: 150 gives
    // 100 and -5 gives 0.
    return v ? std::clamp(*v, 0.0, 100.0) : setting_default::RISK_PER_TRADE_PCT;
}

int exit_days_before_front(const ordered_json& settings)
{
    return SettingsReader(settings).whole_in(setting::EXIT_DAYS_BEFORE_FRONT, setting_default::EXIT_DAYS_BEFORE_FRONT,
                                             0, 30);
}

qint64 chain_ttl_seconds(const ordered_json& settings)
{
    // Unlike whole(), a non-finite number is no lifetime at all rather than unusable.
    qint64 days = setting_default::CHAIN_CACHE_TTL_DAYS;
    // Null, text that is not a whole number and other types leave the default of 7 days in place,
    // so this always yields a lifetime.
    if (const ordered_json* v = SettingsReader(settings).find(setting::CHAIN_CACHE_TTL_DAYS)) {
        if (v->is_number_unsigned())
            days = qint64(std::min<std::uint64_t>(v->get<std::uint64_t>(), WHOLE_LIMIT));
        else if (v->is_number_integer())
            days = v->get<std::int64_t>();
        else if (v->is_number_float()) {
            const double d = v->get<double>();
            // Zero days makes the lifetime 0 seconds; the clamp again precedes the cast to keep it
            // in range.
            days = std::isfinite(d) ? qint64(std::clamp(std::trunc(d), -1e9, 1e9)) : 0;
        } else if (v->is_boolean())
            days = v->get<bool>() ? 1 : 0;
        else if (v->is_string()) {
            bool ok = false;
            const qint64 parsed = from_std(v->get<std::string>()).trimmed().toLongLong(&ok);
            if (ok)
                days = parsed;
        }
    }
    // Limiting the days first keeps the product in range: at most 1e9 × 86400 = 8.64e13 seconds.
    // The default 7 gives 604800, and -3 gives 0.
    return std::clamp<qint64>(days, 0, WHOLE_LIMIT) * 86400;
}

} // namespace kestrive
