/*
 * Answers a symbol list from the ticker cache where it can and from the market data session where
 * it cannot. fetch_ticker_info lets cached_ticker_info judge each cached entry, collects the
 * refused and missing symbols, and asks the session for them in one call. Symbols whose request
 * failed are dropped before anything is recorded, while symbols the reply merely lacks are
 * recorded as empty entries. The cache is loaded near the start and saved at most once, after the
 * whole result has been put together.
 */
#include "scan/ticker_info.h"

#include "base/applog.h"
#include "base/config.h"
#include "broker/market_data.h"
#include "core/dates.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>

namespace kestrive {

using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

// A missing date becomes an explicit null, so a recorded entry has the same keys whether or not
// the date is known.
ordered_json date_json(const std::optional<QDate>& date)
{
    return date ? ordered_json(date->toString(Qt::ISODate).toStdString()) : ordered_json(nullptr);
}

} // namespace

std::optional<TickerInfo> cached_ticker_info(const ordered_json& entry, double fetch_time, double lifetime,
                                             const QDate& today)
{
    // A lifetime of zero means no entry is good enough, however fresh it is.
    if (!entry.is_object() || entry.empty() || lifetime <= 0)
        return std::nullopt;
    const auto at = entry.find("fetched_at");
    // An entry without a numeric timestamp counts as fetched in 1970, which makes it stale for any
    // ordinary lifetime.
    const double fetched_at = at != entry.end() && at->is_number() ? at->get<double>() : 0.0;
    // The limit itself is already too old: with a lifetime of 604800 seconds, an entry of exactly
    // that age is refused and one a second younger passes. The negated comparison also refuses a
    // NaN.
    if (!(fetched_at > fetch_time - lifetime))
        return std::nullopt;
    TickerInfo info;
    if (const auto v = entry.find("earnings"); v != entry.end())
        info.earnings = parse_iso_date(*v);
    if (const auto v = entry.find("ex_div"); v != entry.end())
        info.ex_div = parse_iso_date(*v);
    if (const auto cap = entry.find("market_cap"); cap != entry.end() && cap->is_number())
        info.market_cap = cap->get<double>();
    // A date of today still counts as ahead. One passed date discards the whole entry, market cap
    // included, so that the symbol is asked for again and can get its next date before the
    // lifetime is over.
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
    // Starting from an empty object makes each lookup below miss, which sends the full list to the
    // session.
    ordered_json cache = force_refresh ? ordered_json::object() : load_ticker_cache();
    const QDate today = QDate::currentDate();
    // One clock reading serves both the age test and the fetched_at of new entries, so an entry's
    // age counts from before its request.
    const double fetch_time = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // Seven days give 604800 seconds. A negative ttl_days is raised to 0, which cached_ticker_info
    // refuses outright.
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
    // The session counts only what it was asked for, so its count is shifted by the cache hits:
    // with 30 of 100 symbols cached, its 10 done is reported as 40 of 100.
    if (progress_cb)
        forward = [progress_cb, cached, total](int done, int) { progress_cb(cached + done, total); };
    // Taken before the failed symbols are removed from to_fetch, so the log lines below can still
    // quote the number requested.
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

    // Read once after the request, so the callback and the loop below act on the same answer even
    // if a cancel arrives between them.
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
            // After a cancel, a missing symbol may simply not have been reached. Recording it as
            // empty would hide its data for a whole lifetime.
            continue;
        } else {
            // The request went through without this symbol, so it gets an entry with no values.
            // Having no dates that could pass, that entry holds for the full lifetime and spares a
            // repeated request.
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
    // A cancelled run still saves the symbols that did arrive.
    if (written > 0)
        save_ticker_cache(cache);
    else
        log().info(u"Ticker info: nothing new recorded — cache left untouched"_s);
    return result;
}

} // namespace kestrive
