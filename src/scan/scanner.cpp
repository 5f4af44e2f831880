#include "scan/scanner.h"
#include "core/dates.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/qtpool.h"
#include "broker/market_data.h"
#include "broker/tastytrade_api.h"
#include "core/pricing.h"
#include "stream/dxlink_fetch.h"
#include "stream/quote_stream.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QSet>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include <sys/stat.h>

namespace kestrive {

using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

QString from_std(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

ordered_json date_json(const std::optional<QDate>& date)
{
    return date ? ordered_json(date->toString(Qt::ISODate).toStdString()) : ordered_json(nullptr);
}

// A double as the shortest text that reads back to it, with ".0" on whole
// numbers (the way the broker's own messages write a strike).
QString number_text(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !text.contains(u'.') && !text.contains(u'e'))
        text += u".0"_s;
    return text;
}

QString streamer_symbol(const StrikeEntry& entry)
{
    return from_std(entry.call_streamer_symbol);
}

// ------------------------------------------------------------ settings conversions

[[noreturn]] void bad_setting(const char* key, const ordered_json& value)
{
    throw std::runtime_error("setting '" + std::string(key) + "' has an unusable value: " + value.dump());
}

const ordered_json* find_setting(const ordered_json& settings, const char* key)
{
    if (!settings.is_object())
        return nullptr;
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
}

std::optional<qint64> as_whole(const ordered_json& v)
{
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer())
        return qint64(std::clamp<std::int64_t>(v.get<std::int64_t>(), -1'000'000'000, 1'000'000'000));
    if (v.is_number_unsigned())
        return qint64(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1'000'000'000));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d))
            return std::nullopt;
        return qint64(std::clamp(std::trunc(d), -1e9, 1e9));
    }
    if (v.is_string()) {
        const QString text = from_std(v.get<std::string>()).trimmed();
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        if (ok)
            return std::clamp<qint64>(n, -1'000'000'000, 1'000'000'000);
    }
    return std::nullopt;
}

bool is_empty_setting(const ordered_json& v)
{
    return v.is_null() || (v.is_string() && from_std(v.get<std::string>()).trimmed().isEmpty());
}

int required_int(const ordered_json& settings, const char* key)
{
    const ordered_json* v = find_setting(settings, key);
    if (!v)
        throw std::runtime_error("setting '" + std::string(key) + "' is missing");
    const auto n = as_whole(*v);
    if (!n)
        bad_setting(key, *v);
    return int(*n);
}

int optional_int(const ordered_json& settings, const char* key, int fallback)
{
    const ordered_json* v = find_setting(settings, key);
    if (!v || is_empty_setting(*v))
        return fallback;
    const auto n = as_whole(*v);
    if (!n)
        bad_setting(key, *v);
    return int(*n);
}

double required_number(const ordered_json& settings, const char* key)
{
    const ordered_json* v = find_setting(settings, key);
    if (!v)
        throw std::runtime_error("setting '" + std::string(key) + "' is missing");
    if (v->is_number())
        return v->get<double>();
    if (v->is_string()) {
        bool ok = false;
        const double d = from_std(v->get<std::string>()).trimmed().toDouble(&ok);
        if (ok)
            return d;
    }
    bad_setting(key, *v);
}

bool flag(const ordered_json& settings, const char* key, std::optional<bool> fallback)
{
    const ordered_json* v = find_setting(settings, key);
    if (!v || v->is_null()) {
        if (fallback)
            return *fallback;
        throw std::runtime_error("setting '" + std::string(key) + "' is missing");
    }
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_number())
        return v->get<double>() != 0.0;
    bad_setting(key, *v);
}

QString required_text(const ordered_json& settings, const char* key)
{
    const ordered_json* v = find_setting(settings, key);
    if (!v)
        throw std::runtime_error("setting '" + std::string(key) + "' is missing");
    if (!v->is_string())
        bad_setting(key, *v);
    return from_std(v->get<std::string>());
}

struct ScanSettings {
    int front_dte = 0;
    int back_dte = 0;
    int front_flex = 0;
    int back_flex = 0;
    QString iv_method;
    double min_price = 0;
    int ticker_ttl_days = 7;
    qint64 chain_ttl = 7 * 86400;
    int workers = CHAIN_WORKERS_DEFAULT;
    bool front_earnings = false;
    bool back_earnings = false;
    bool front_dividend = false;
    bool back_dividend = false;
    bool unknown_earnings = false;
    std::optional<double> min_market_cap;
    QString csv_path;
};

ScanSettings read_settings(const ordered_json& s)
{
    ScanSettings out;
    out.front_dte = required_int(s, "front_dte");
    out.back_dte = required_int(s, "back_dte");
    out.front_flex = optional_int(s, "front_dte_flex", 0);
    out.back_flex = optional_int(s, "back_dte_flex", 0);
    out.iv_method = required_text(s, "iv_method");
    out.min_price = required_number(s, "min_price");
    {
        const ordered_json* v = find_setting(s, "ticker_info_ttl_days");
        if (v) {
            const auto n = as_whole(*v);
            if (!n)
                bad_setting("ticker_info_ttl_days", *v);
            out.ticker_ttl_days = int(*n);
        }
    }
    out.chain_ttl = chain_ttl_seconds(s);
    {
        const ordered_json* v = find_setting(s, "chain_fetch_workers");
        const auto n = v ? as_whole(*v) : std::nullopt;
        out.workers = int(std::clamp<qint64>(n.value_or(CHAIN_WORKERS_DEFAULT), 1, CHAIN_WORKERS_MAX));
    }
    out.front_earnings = flag(s, "filter_front_earnings", std::nullopt);
    out.back_earnings = flag(s, "filter_back_earnings", std::nullopt);
    out.front_dividend = flag(s, "filter_front_dividend", std::nullopt);
    out.back_dividend = flag(s, "filter_back_dividend", std::nullopt);
    out.unknown_earnings = flag(s, "filter_unknown_earnings", false);
    if (const ordered_json* v = find_setting(s, "min_market_cap_b"); v && v->is_string()) {
        const QString text = from_std(v->get<std::string>()).trimmed();
        bool ok = false;
        const double billions = text.toDouble(&ok);
        if (!text.isEmpty() && ok && std::isfinite(billions))
            out.min_market_cap = billions * 1e9;
    }
    if (const ordered_json* v = find_setting(s, "csv_path"); v && v->is_string())
        out.csv_path = from_std(v->get<std::string>());
    else
        out.csv_path = DEFAULT_CSV_PATH();
    return out;
}

} // namespace

void NullReporter::status(const QString& text)
{
    log().info(text);
}

// ---------------------------------------------------------------- watchlist

std::pair<QStringList, bool> load_watchlist(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            log().warning(u"CSV not found: "_s + path);
            return {FALLBACK_TICKERS, false};
        }
        const QString message = u"cannot read watchlist %1: %2"_s.arg(path, file.errorString());
        log().warning(message);
        throw WatchlistError(message);
    }
    QByteArray bytes = file.read(WATCHLIST_MAX_BYTES + 1);
    if (bytes.size() > WATCHLIST_MAX_BYTES) {
        // Whole lines only: a symbol cut at the limit would be a wrong one.
        bytes.truncate(bytes.lastIndexOf('\n', WATCHLIST_MAX_BYTES - 1) + 1);
        log().warning(u"Watchlist %1 is larger than %2 MB — reading only its first %3 lines"_s.arg(path)
                          .arg(WATCHLIST_MAX_BYTES >> 20)
                          .arg(bytes.count('\n')));
    }
    QStringList tickers;
    QTextStream in(bytes);
    QString line;
    while (in.readLineInto(&line)) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u"ticker"_s, Qt::CaseInsensitive))
            continue;
        tickers << trimmed.section(u',', 0, 0).trimmed().toUpper();
    }
    log().info(u"Loaded %1 tickers from %2"_s.arg(tickers.size()).arg(path));
    return {tickers, true};
}

// ---------------------------------------------------------------- ticker info

std::optional<TickerInfo> cached_ticker_info(const ordered_json& entry, double fetch_time, double lifetime,
                                             const QDate& today)
{
    if (!entry.is_object() || entry.empty() || lifetime <= 0)
        return std::nullopt;
    const auto at = entry.find("fetched_at");
    const double fetched_at = at != entry.end() && at->is_number() ? at->get<double>() : 0.0;
    if (!(fetched_at > fetch_time - lifetime))
        return std::nullopt;
    TickerInfo info;
    if (const auto v = entry.find("earnings"); v != entry.end())
        info.earnings = parse_iso_date(*v);
    if (const auto v = entry.find("ex_div"); v != entry.end())
        info.ex_div = parse_iso_date(*v);
    if (const auto cap = entry.find("market_cap"); cap != entry.end() && cap->is_number())
        info.market_cap = cap->get<double>();
    if ((info.earnings && *info.earnings < today) || (info.ex_div && *info.ex_div < today))
        return std::nullopt;
    return info;
}

std::map<QString, TickerInfo> fetch_ticker_info(MarketDataSession& session, const QStringList& symbols_in,
                                                const std::function<void(int, int)>& progress_cb, int ttl_days,
                                                bool force_refresh, const std::function<bool()>& cancelled,
                                                const std::function<void(const QStringList&)>& on_refreshed,
                                                QStringList* not_fetched)
{
    // A symbol listed twice is one request and one entry.
    QStringList symbols = symbols_in;
    symbols.removeDuplicates();
    ordered_json cache = force_refresh ? ordered_json::object() : load_ticker_cache();
    const QDate today = QDate::currentDate();
    const double fetch_time = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const double lifetime = double(std::max(ttl_days, 0)) * 86400.0;
    const int total = int(symbols.size());

    std::map<QString, TickerInfo> result;
    QStringList to_fetch;
    int cached = 0;
    for (const QString& symbol : symbols) {
        const std::string key = symbol.toStdString();
        const auto it = cache.find(key);
        const std::optional<TickerInfo> info =
            it != cache.end() ? cached_ticker_info(*it, fetch_time, lifetime, today) : std::nullopt;
        if (info) {
            result[symbol] = *info;
            ++cached;
        } else {
            to_fetch << symbol;
        }
    }

    if (to_fetch.isEmpty()) {
        log().info(u"Ticker info: all %1 from cache — no disk write needed"_s.arg(total));
        if (progress_cb)
            progress_cb(total, total);
        return result;
    }
    log().info(u"Ticker info: %1 from cache, %2 to fetch"_s.arg(cached).arg(to_fetch.size()));

    std::function<void(int, int)> forward;
    if (progress_cb)
        forward = [progress_cb, cached, total](int done, int) { progress_cb(cached + done, total); };
    const qsizetype asked = to_fetch.size();
    QStringList failed;
    const std::map<QString, TickerInfo> fetched = session.fetch_ticker_info(to_fetch, forward, cancelled, &failed);
    const QSet<QString> failed_set(failed.begin(), failed.end());
    if (!failed.isEmpty()) {
        // An all-null entry would switch the earnings filters off for these for a whole lifetime.
        log().warning(u"Ticker info: %1/%2 symbols not fetched (market-metrics failed) — not cached, asked again "
                      "next scan"_s.arg(failed.size())
                          .arg(asked));
        to_fetch.removeIf([&failed_set](const QString& s) { return failed_set.contains(s); });
    }
    if (not_fetched)
        *not_fetched = failed;

    const bool was_cancelled = cancelled && cancelled();
    if (on_refreshed && !was_cancelled)
        on_refreshed(to_fetch);

    int unknown = 0;
    int written = 0;
    for (const QString& symbol : to_fetch) {
        const auto it = fetched.find(symbol);
        TickerInfo info;
        if (it != fetched.end()) {
            info = it->second;
        } else if (was_cancelled) {
            continue;
        } else {
            ++unknown;
        }
        result[symbol] = info;
        ordered_json entry = ordered_json::object();
        entry["earnings"] = date_json(info.earnings);
        entry["market_cap"] = info.market_cap ? ordered_json(*info.market_cap) : ordered_json(nullptr);
        entry["ex_div"] = date_json(info.ex_div);
        entry["fetched_at"] = fetch_time;
        cache[symbol.toStdString()] = std::move(entry);
        ++written;
    }
    if (unknown > 0)
        log().info(u"Ticker info: %1/%2 symbols unknown to /market-metrics"_s.arg(unknown).arg(asked));
    if (written > 0)
        save_ticker_cache(cache);
    else
        log().info(u"Ticker info: nothing new recorded — cache left untouched"_s);
    return result;
}

// ---------------------------------------------------------------- chain selection

int chain_dte(const QDate& date, const QDateTime& now)
{
    // Naive local arithmetic: midnight of `date` minus now, floored to whole days.
    const qint64 days = now.date().daysTo(date);
    const bool past_midnight = now.time().msecsSinceStartOfDay() > 0;
    return int(days - (past_midnight ? 1 : 0));
}

namespace {

// Index of the pick, or -1.
int pick_expiration(const std::vector<int>& dtes, int target, int flex)
{
    int best = -1;
    int best_distance = std::numeric_limits<int>::max();
    for (int i = 0; i < int(dtes.size()); ++i) {
        const int distance = std::abs(dtes[size_t(i)] - target);
        if (flex > 0 && (dtes[size_t(i)] <= 0 || distance > flex))
            continue;
        if (distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

ChainInfo rejected(const QString& symbol, const QString& reason)
{
    ChainInfo info;
    info.ticker = symbol;
    info.skip_reason = reason;
    return info;
}

} // namespace

ChainInfo select_chain(const QString& symbol, const CompactChain& chain, int front_dte, int back_dte, int front_flex,
                       int back_flex, const QDateTime& now)
{
    try {
        if (chain.empty())
            return rejected(symbol, u"no_chain_data"_s);
        const std::vector<ChainExpiration>& exps = chain.front().expirations;
        if (exps.size() < 2)
            return rejected(symbol, u"too_few_expirations:%1"_s.arg(exps.size()));
        std::vector<QDate> dates;
        std::vector<int> dtes;
        for (const ChainExpiration& e : exps) {
            const std::optional<QDate> d =
                e.expiration_date ? parse_iso_date(from_std(*e.expiration_date)) : std::nullopt;
            if (!d)
                throw std::runtime_error("unreadable expiration-date "
                                         + (e.expiration_date ? "'" + *e.expiration_date + "'" : std::string("null")));
            dates.push_back(*d);
            dtes.push_back(chain_dte(*d, now));
        }
        const int f = pick_expiration(dtes, front_dte, front_flex);
        if (f < 0)
            return rejected(symbol, u"no_front_in_flex:%1±%2"_s.arg(front_dte).arg(front_flex));
        const int b = pick_expiration(dtes, back_dte, back_flex);
        if (b < 0)
            return rejected(symbol, u"no_back_in_flex:%1±%2"_s.arg(back_dte).arg(back_flex));
        if (dtes[size_t(f)] <= 0)
            return rejected(symbol, u"all_expired:max_dte=%1"_s.arg(*std::max_element(dtes.begin(), dtes.end())));
        if (b <= f)
            return rejected(symbol, u"back_not_after_front:f=%1,b=%2"_s.arg(dtes[size_t(f)]).arg(dtes[size_t(b)]));

        const ChainExpiration& front = exps[size_t(f)];
        const ChainExpiration& back = exps[size_t(b)];
        std::set<StrikePrice> front_set;
        std::set<StrikePrice> back_set;
        // A NaN strike equals nothing, itself included, and would break the ordering.
        const auto comparable = [](const StrikePrice& p) {
            return !std::holds_alternative<double>(p) || !std::isnan(std::get<double>(p));
        };
        for (const StrikeEntry& s : front.strikes)
            if (comparable(s.strike_price))
                front_set.insert(s.strike_price);
        for (const StrikeEntry& s : back.strikes)
            if (comparable(s.strike_price))
                back_set.insert(s.strike_price);
        std::set<StrikePrice> common;
        std::set_intersection(front_set.begin(), front_set.end(), back_set.begin(), back_set.end(),
                              std::inserter(common, common.end()));
        if (common.empty())
            return rejected(symbol, u"no_common_strikes"_s);

        ChainInfo info;
        info.ticker = symbol;
        info.front_dte = dtes[size_t(f)];
        info.back_dte = dtes[size_t(b)];
        info.front_exp_date = dates[size_t(f)];
        info.back_exp_date = dates[size_t(b)];
        for (const StrikeEntry& s : front.strikes)
            if (comparable(s.strike_price) && common.contains(s.strike_price))
                info.front_strikes.push_back(s);
        for (const StrikeEntry& s : back.strikes)
            if (comparable(s.strike_price) && common.contains(s.strike_price))
                info.back_strikes.push_back(s);
        return info;
    } catch (const std::exception& e) {
        return rejected(symbol, u"exception:"_s + error_text(e));
    }
}

ChainInfo get_chain_info(const QString& symbol, TastytradeAPI& api, int front_dte, int back_dte, int front_flex,
                         int back_flex, double cache_ttl_secs, const std::function<bool()>& cancelled)
{
    try {
        const CompactChain chain = api.get_option_chain(symbol, 5, 30.0, cache_ttl_secs, cancelled);
        return select_chain(symbol, chain, front_dte, back_dte, front_flex, back_flex, QDateTime::currentDateTime());
    } catch (const std::exception& e) {
        return rejected(symbol, u"exception:"_s + error_text(e));
    } catch (...) {
        return rejected(symbol, u"exception:unknown error"_s);
    }
}

// ---------------------------------------------------------------- leg resolution

PositionLegs resolve_legs_in_chain(const CompactChain& chain, const QString& ticker, double strike,
                                   const QString& front_expiry, const QString& back_expiry, const QDate& today)
{
    if (chain.empty())
        throw std::runtime_error(QString(u"No option chain returned for "_s + ticker).toStdString());
    const std::vector<ChainExpiration>& exps = chain.front().expirations;
    const auto find_exp = [&](const QString& expiry, const QString& label) -> const ChainExpiration& {
        const std::string key = expiry.toStdString();
        for (const ChainExpiration& e : exps)
            if (e.expiration_date && *e.expiration_date == key)
                return e;
        throw std::runtime_error(u"%1: no %2 expiration %3 in chain"_s.arg(ticker, label, expiry).toStdString());
    };
    const ChainExpiration& front = find_exp(front_expiry, u"front"_s);
    const ChainExpiration& back = find_exp(back_expiry, u"back"_s);
    const auto find_strike = [&](const ChainExpiration& e, const QString& label) -> const StrikeEntry& {
        for (const StrikeEntry& s : e.strikes) {
            const double v = strike_value(s.strike_price);
            if (std::isfinite(v) && std::fabs(v - strike) <= 1e-6)
                return s;
        }
        throw std::runtime_error(u"%1: no %2 strike %3 on %4"_s
                                     .arg(ticker, label, number_text(strike), from_std(e.expiration_date.value_or("")))
                                     .toStdString());
    };
    const StrikeEntry& f = find_strike(front, u"front"_s);
    const StrikeEntry& b = find_strike(back, u"back"_s);
    PositionLegs legs;
    legs.front_streamer_symbol = streamer_symbol(f);
    legs.back_streamer_symbol = streamer_symbol(b);
    if (legs.front_streamer_symbol.isEmpty() || legs.back_streamer_symbol.isEmpty())
        throw std::runtime_error(QString(ticker + u": missing call-streamer-symbol on chain entry"_s).toStdString());
    const auto days = [&today](const QString& expiry) {
        const std::optional<QDate> d = parse_iso_date(expiry);
        return d ? int(std::max<qint64>(today.daysTo(*d), 0)) : 0;
    };
    legs.front_dte = days(front_expiry);
    legs.back_dte = days(back_expiry);
    return legs;
}

PositionLegs resolve_position_legs(TastytradeAPI& api, const QString& ticker, double strike,
                                   const QString& front_expiry, const QString& back_expiry,
                                   std::optional<qint64> cache_ttl_secs)
{
    const double ttl = double(std::max<qint64>(cache_ttl_secs.value_or(DEFAULT_CHAIN_TTL_SECS), 0));
    const CompactChain chain = api.get_option_chain(ticker, 5, 30.0, ttl);
    return resolve_legs_in_chain(chain, ticker, strike, front_expiry, back_expiry, QDate::currentDate());
}

// ---------------------------------------------------------------- metrics

std::optional<ScanResult> calculate_calendar_metrics(const ChainInfo& chain, const QuoteMap& quotes,
                                                     const QString& iv_method)
{
    if (chain.front_sym.isEmpty() || chain.back_sym.isEmpty() || !(chain.strike > 0))
        return std::nullopt;
    const Quote f = quotes.value(chain.front_sym);
    const Quote b = quotes.value(chain.back_sym);
    const std::optional<CalendarIVs> ivs =
        solve_calendar(chain.current_price, chain.strike, chain.front_dte, chain.back_dte, f.bid, f.ask, b.bid, b.ask,
                       QStringView(iv_method));
    if (!ivs)
        return std::nullopt;
    ScanResult r;
    r.ticker = chain.ticker;
    r.price = chain.current_price;
    r.market_cap = chain.market_cap;
    r.strike = chain.strike;
    r.front_dte = chain.front_dte;
    r.back_dte = chain.back_dte;
    r.f_bid = f.bid;
    r.f_ask = f.ask;
    r.b_bid = b.bid;
    r.b_ask = b.ask;
    r.front_iv = ivs->front_iv;
    r.back_iv = ivs->back_iv;
    r.fwd_iv = ivs->fwd_iv;
    r.fwd_factor = ivs->fwd_factor;
    r.debit = ivs->debit;
    r.earnings = chain.earnings_date ? chain.earnings_date->toString(Qt::ISODate) : u"N/A"_s;
    r.front_sym = chain.front_sym;
    r.back_sym = chain.back_sym;
    return r;
}

// ---------------------------------------------------------------- driver

namespace {

struct QuoteStep {
    QuoteMap quotes;
    FetchDiagnosticsList diags;
};

QuoteStep quote_step(QuoteStream* stream, TastytradeAPI& api, const QStringList& subscribe,
                     const QStringList& trade_symbols, const QStringList& wait_symbols,
                     const QuoteStore::Predicate& priced, double limit, const QString& label, int ready_wait_ms,
                     ScanReporter& reporter)
{
    if (stream)
        stream->ensure_started();
    if (!stream || !stream->wait_ready(ready_wait_ms)) {
        log().warning(label + u": persistent quote stream unavailable — falling back to a one-shot DXLink fetch"_s);
        // A cancelled scan (shutdown and sign-out cancel it too) must not go on
        // talking to the broker with a grant that is being dropped.
        auto [quotes, diags] =
            fetch_quotes_with_retry(api, wait_symbols, QUOTE_BATCH_SIZE, limit, QUOTE_FETCH_RETRIES,
                                    QUOTE_RETRY_PAUSE_SECS, [&reporter] { return reporter.cancelled(); });
        QuoteMap wanted;
        for (const QString& s : wait_symbols)
            if (const auto it = quotes.constFind(s); it != quotes.constEnd())
                wanted.insert(s, *it);
        return {wanted, std::move(diags)};
    }
    stream->set_consumer(SCAN_CONSUMER, subscribe, trade_symbols);
    QElapsedTimer timer;
    timer.start();
    const int got = stream->store().wait_for(wait_symbols, priced, limit);
    log().info(u"%1: %2/%3 priced in %4s (coverage target %5%, quiet period %6s, timeout %7s)"_s.arg(label)
                   .arg(got)
                   .arg(QSet<QString>(wait_symbols.begin(), wait_symbols.end()).size())
                   .arg(QString::number(double(timer.elapsed()) / 1000.0, 'f', 1))
                   .arg(qRound(QUOTE_COVERAGE * 100))
                   .arg(QString::number(QUOTE_QUIET_SECS))
                   .arg(QString::number(limit)));
    return {stream->store().snapshot(wait_symbols), {}};
}

QString join_counts(const std::map<QString, int>& counts)
{
    QStringList parts;
    for (const auto& [category, n] : counts)
        parts << u"%1:%2"_s.arg(category).arg(n);
    return parts.isEmpty() ? u"unknown"_s : parts.join(u", "_s);
}

QString counts_dict(const std::map<QString, int>& counts)
{
    QStringList parts;
    for (const auto& [category, n] : counts)
        parts << u"'%1': %2"_s.arg(category).arg(n);
    return u"{"_s + parts.join(u", "_s) + u"}"_s;
}

void check_cancel(ScanReporter& reporter)
{
    if (reporter.cancelled())
        throw ScanAborted(u"Scan cancelled."_s);
}

} // namespace

QList<ScanResult> run_scan(TastytradeAPI& api, MarketDataSession& market_data, const ordered_json& settings,
                           ScanReporter* reporter_in, const std::optional<QStringList>& tickers_in, QuoteStream* stream,
                           int ready_wait_ms)
{
    NullReporter null_reporter;
    ScanReporter& reporter = reporter_in ? *reporter_in : null_reporter;
    const ScanSettings cfg = read_settings(settings);
    const bool targeted = tickers_in.has_value();

    // ---- preparation
    QStringList tickers;
    if (targeted) {
        QSet<QString> seen;
        for (const QString& raw : *tickers_in) {
            const QString t = raw.trimmed().toUpper();
            if (t.isEmpty() || seen.contains(t))
                continue;
            seen.insert(t);
            tickers << t;
        }
        if (tickers.isEmpty())
            throw ScanAborted(u"No ticker to search for."_s);
        log().info(u"Targeted scan: "_s + tickers.join(u", "_s));
    } else {
        auto [list, found] = load_watchlist(cfg.csv_path);
        if (!found)
            reporter.status(u"'%1' not found — using fallback list."_s.arg(cfg.csv_path));
        // A ticker listed twice is scanned once: every repeat would fetch and
        // price the same chain again for a row that is dropped anyway.
        tickers = std::move(list);
        if (const qsizetype repeats = tickers.removeDuplicates())
            log().info(u"Watchlist: %1 repeated ticker(s) ignored"_s.arg(repeats));
    }
    const int total = int(tickers.size());

    // ---- phase 1: ticker reference data
    reporter.status(u"Phase 1/4: Ticker info (%1 tickers, cache TTL=%2d)…"_s.arg(total).arg(cfg.ticker_ttl_days));
    reporter.progress(0);
    log().info(u"Phase 1: ticker info fetch (%1 tickers, ttl=%2d)"_s.arg(total).arg(cfg.ticker_ttl_days));
    std::map<QString, TickerInfo> info;
    QStringList not_fetched;
    try {
        info = fetch_ticker_info(
            market_data, tickers,
            [&reporter](int done, int of) {
                reporter.progress(of > 0 ? int(double(done) / double(of) * 20.0) : 20);
                reporter.status(u"Phase 1/4: Ticker info %1/%2…"_s.arg(done).arg(of));
            },
            cfg.ticker_ttl_days, false, [&reporter] { return reporter.cancelled(); },
            [&api](const QStringList& symbols) {
                const int dropped = api.chains().invalidate(symbols);
                if (dropped > 0)
                    log().info(
                        u"Chain cache: dropped %1 entries whose fundamentals were just refreshed"_s.arg(dropped));
            },
            &not_fetched);
    } catch (const std::exception& e) {
        log().error(u"Ticker info fetch failed: "_s + error_text(e));
        throw ScanAborted(u"Could not fetch ticker info from Tastytrade: "_s + error_text(e));
    }
    check_cancel(reporter);
    if (!not_fetched.isEmpty())
        reporter.status(u"Ticker info: %1 of %2 tickers not fetched (market-metrics failed) — scanned without their "
                        "earnings and dividend dates"_s.arg(not_fetched.size())
                            .arg(total));

    const auto info_of = [&info](const QString& t) {
        const auto it = info.find(t);
        return it == info.end() ? TickerInfo{} : it->second;
    };

    // ---- pre-filter
    QStringList survivors;
    if (targeted) {
        survivors = tickers;
    } else {
        const QDate today = QDate::currentDate();
        const QDate front_cut = today.addDays(cfg.front_dte - PREFILTER_BUFFER_DAYS);
        const QDate back_cut = today.addDays(cfg.back_dte - PREFILTER_BUFFER_DAYS);
        int by_cap = 0, by_earnings = 0, by_dividend = 0, by_no_earnings = 0;
        for (const QString& t : tickers) {
            const TickerInfo ti = info_of(t);
            if (cfg.min_market_cap && (!ti.market_cap || *ti.market_cap < *cfg.min_market_cap)) {
                ++by_cap;
                continue;
            }
            if (cfg.unknown_earnings && !ti.earnings) {
                ++by_no_earnings;
                continue;
            }
            if (ti.earnings
                && ((cfg.front_earnings && *ti.earnings <= front_cut)
                    || (cfg.back_earnings && *ti.earnings <= back_cut))) {
                ++by_earnings;
                continue;
            }
            if (ti.ex_div
                && ((cfg.front_dividend && *ti.ex_div <= front_cut) || (cfg.back_dividend && *ti.ex_div <= back_cut))) {
                ++by_dividend;
                continue;
            }
            survivors << t;
        }
        const int dropped = total - int(survivors.size());
        if (dropped > 0) {
            log().info(u"Pre-filter dropped: market_cap=%1 earnings=%2 dividend=%3 no_earnings_date=%4; %5/%6 remain"_s
                           .arg(by_cap)
                           .arg(by_earnings)
                           .arg(by_dividend)
                           .arg(by_no_earnings)
                           .arg(survivors.size())
                           .arg(total));
            reporter.status(
                u"Pre-filter dropped %1; %2 remain — fetching chains…"_s.arg(dropped).arg(survivors.size()));
        }
        if (survivors.isEmpty())
            throw ScanAborted(u"All tickers excluded by pre-filter."_s);
    }

    // ---- phase 2: option chains
    const int n_survivors = int(survivors.size());
    reporter.status(u"Phase 2/4: Fetching option chains (%1 tickers)…"_s.arg(n_survivors));
    reporter.progress(20);
    log().info(u"Phase 2: chain fetch for %1 survivors  front_dte=%2±%3  back_dte=%4±%5  workers=%6"_s.arg(n_survivors)
                   .arg(cfg.front_dte)
                   .arg(cfg.front_flex)
                   .arg(cfg.back_dte)
                   .arg(cfg.back_flex)
                   .arg(cfg.workers));
    const double chain_ttl = double(cfg.chain_ttl);
    auto fetched = parallel_map(
        [&](const QString& t) {
            return get_chain_info(t, api, cfg.front_dte, cfg.back_dte, cfg.front_flex, cfg.back_flex, chain_ttl,
                                  [&reporter] { return reporter.cancelled(); });
        },
        survivors, cfg.workers,
        [&reporter](int done, int of) {
            if (done % 10 == 0 || done == of)
                reporter.progress(20 + int(double(done) / double(of) * 30.0));
        },
        [&reporter] { return reporter.cancelled(); });

    std::vector<ChainInfo> chains; // in acceptance order, one per ticker
    QSet<QString> accepted;
    std::map<QString, int> skips;
    for (auto& [ticker, result] : fetched) {
        ChainInfo ci = result.has_value() ? result.value() : rejected(ticker, u"exception:"_s + result.error_message());
        if (ci.ok()) {
            if (accepted.contains(ci.ticker))
                continue;
            accepted.insert(ci.ticker);
            chains.push_back(std::move(ci));
        } else {
            skips[ci.skip_reason->section(u':', 0, 0)] += 1;
        }
    }
    check_cancel(reporter);
    log().info(u"Phase 2 done: %1 valid, skips=%2"_s.arg(chains.size()).arg(counts_dict(skips)));
    log().info(u"Chain cache: "_s + from_std(api.chains().stats().dump()));
    log().info(u"Chain pacing: "_s + from_std(api.rate().stats().dump()));
    {
        const ordered_json stats = api.chains().stats();
        const auto ev = stats.find("evictions");
        const qint64 evictions = ev != stats.end() && ev->is_number() ? ev->get<qint64>() : 0;
        if (evictions > 0) {
            const auto mx = stats.find("max");
            const qint64 max = mx != stats.end() && mx->is_number() ? mx->get<qint64>() : CHAIN_CACHE_MAX;
            log().warning(
                u"Chain cache evicted %1 entries — the %2-entry cap is smaller than this sweep (%3 survivors), "
                "so the next scan will refetch the difference. Narrow the pre-filter or raise "
                "api.CHAIN_CACHE_MAX."_s.arg(evictions)
                    .arg(max)
                    .arg(n_survivors));
        }
    }
    if (chains.empty()) {
        const QString reasons = join_counts(skips);
        if (targeted)
            throw ScanAborted(u"%1: no usable option chain for %2/%3 DTE (%4)."_s.arg(tickers.join(u", "_s))
                                  .arg(cfg.front_dte)
                                  .arg(cfg.back_dte)
                                  .arg(reasons));
        throw ScanAborted(u"No valid option chains found. Reasons: "_s + reasons);
    }
    for (ChainInfo& c : chains) {
        const TickerInfo ti = info_of(c.ticker);
        c.earnings_date = ti.earnings;
        c.market_cap = ti.market_cap;
        c.ex_div_date = ti.ex_div;
    }

    // ---- post-filter
    if (!targeted) {
        const auto post = [&chains](bool front, bool back, auto event_of, const QString& label) {
            if (!front && !back)
                return;
            const size_t before = chains.size();
            std::erase_if(chains, [&](const ChainInfo& c) {
                const std::optional<QDate> d = event_of(c);
                return d
                    && ((front && c.front_exp_date && *d <= *c.front_exp_date)
                        || (back && c.back_exp_date && *d <= *c.back_exp_date));
            });
            const size_t removed = before - chains.size();
            if (removed > 0)
                log().info(u"%1 post-filter removed %2; %3 remain"_s.arg(label).arg(removed).arg(chains.size()));
        };
        post(
            cfg.front_earnings, cfg.back_earnings, [](const ChainInfo& c) { return c.earnings_date; }, u"Earnings"_s);
        post(
            cfg.front_dividend, cfg.back_dividend, [](const ChainInfo& c) { return c.ex_div_date; }, u"Dividend"_s);
        if (chains.empty())
            throw ScanAborted(u"All tickers filtered out."_s);
    }

    // ---- phase 3a: underlying quotes
    QStringList equities;
    for (const ChainInfo& c : chains)
        equities << c.ticker;
    reporter.status(u"Phase 3/4: Equity quotes (%1 symbols)…"_s.arg(equities.size()));
    reporter.indeterminate(true);
    log().info(u"Phase 3a: %1 equity symbols"_s.arg(equities.size()));
    const QuoteStep eq = quote_step(
        stream, api, equities, equities, equities, [](const Quote& q) { return q.price() > 0; }, EQUITY_QUOTE_TIMEOUT,
        u"Phase 3a equity quotes"_s, ready_wait_ms, reporter);
    reporter.indeterminate(false);
    check_cancel(reporter);
    int eq_priced = 0;
    for (const QString& s : equities)
        eq_priced += eq.quotes.value(s).price() > 0 ? 1 : 0;
    log().info(u"Equity quotes: %1/%2 priced"_s.arg(eq_priced).arg(equities.size()));
    reporter.status(u"Equity quotes: %1/%2 priced — finding ATM strikes…"_s.arg(eq_priced).arg(equities.size()));

    // ---- strike nearest the money
    QStringList options;
    for (ChainInfo& c : chains) {
        const double price = eq.quotes.value(c.ticker).price();
        if (!(price > 0))
            continue;
        c.current_price = price;
        const StrikeEntry* best = nullptr;
        double best_distance = std::numeric_limits<double>::infinity();
        for (const StrikeEntry& s : c.front_strikes) {
            const double v = strike_value(s.strike_price);
            if (!std::isfinite(v))
                continue;
            const double distance = std::fabs(v - price);
            if (distance < best_distance) {
                best = &s;
                best_distance = distance;
            }
        }
        if (!best)
            continue;
        const auto back = std::find_if(c.back_strikes.begin(), c.back_strikes.end(),
                                       [best](const StrikeEntry& s) { return s.strike_price == best->strike_price; });
        if (back == c.back_strikes.end())
            continue;
        c.front_sym = streamer_symbol(*best);
        c.back_sym = streamer_symbol(*back);
        c.strike = strike_value(best->strike_price);
        if (!c.front_sym.isEmpty())
            options << c.front_sym;
        if (!c.back_sym.isEmpty())
            options << c.back_sym;
    }
    if (options.isEmpty()) {
        const QString reason = eq.diags.empty() ? u"no quotes arrived on the live stream"_s : describe_diags(eq.diags);
        throw ScanAborted(u"No equity prices from DXLink (%1). See Debug Log."_s.arg(reason));
    }

    // ---- phase 3b: option quotes
    reporter.status(u"Phase 3/4: Option quotes (%1 contracts)…"_s.arg(options.size()));
    reporter.indeterminate(true);
    log().info(u"Phase 3b: %1 option symbols"_s.arg(options.size()));
    const QuoteStep opt = quote_step(
        stream, api, equities + options, equities, options, [](const Quote& q) { return q.bid > 0; },
        OPTION_QUOTE_TIMEOUT, u"Phase 3b option quotes"_s, ready_wait_ms, reporter);
    reporter.indeterminate(false);
    check_cancel(reporter);
    int opt_priced = 0;
    for (const QString& s : options)
        opt_priced += opt.quotes.value(s).bid > 0 ? 1 : 0;
    log().info(u"Option quotes: %1/%2 priced"_s.arg(opt_priced).arg(options.size()));

    // ---- phase 4: metrics
    reporter.status(u"Phase 4/4: Calculating calendar spread metrics…"_s);
    reporter.progress(85);
    log().info(u"Phase 4: calculating metrics"_s);
    QList<ScanResult> rows;
    for (const ChainInfo& c : chains) {
        if (!targeted && c.current_price < cfg.min_price)
            continue;
        if (std::optional<ScanResult> r = calculate_calendar_metrics(c, opt.quotes, cfg.iv_method))
            rows << *r;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
    log().info(u"Scan complete: %1 setups found"_s.arg(rows.size()));
    return rows;
}

} // namespace kestrive
