/*
 * Fetches option chains and the quote token over authenticated REST, with cached results in front
 * of both. A chain request tries the cache, makes sure of the access token, then loops: it books a
 * slot with the shared pacer, sends, and reports a 200 or a 429 back to the pacer. Quote-token
 * calls hold one mutex across the request, so concurrent callers wait and can share the record
 * that the first one fetched. Chains reach the disk through save_chains(), which the defaulted
 * destructor does not call.
 */
#include "broker/tastytrade_api.h"

#include "base/applog.h"
#include "base/json_read.h"
#include "broker/answer_json.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QTimeZone>

#include <rapidjson/document.h>

#include <cmath>
#include <random>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// A Retry-After in seconds; the HTTP-date form and anything else is none.
std::optional<double> parse_retry_after(const std::string& text)
{
    const QString trimmed = QString::fromStdString(text).trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Length of one backoff sleep when the caller gave a cancel check: a wait of 0.6 s is slept as
// 0.25, 0.25 and 0.1.
constexpr double BACKOFF_STEP_SECONDS = 0.25;

} // namespace

// Members initialise in declaration order, and this list depends on it: m_base_url reads the
// options before m_options takes them by move, the cache and the token copy their clock from
// m_options, and m_token keeps a reference to m_http.
TastytradeAPI::TastytradeAPI(const QString& client_secret, const QString& refresh_token, double chain_ttl_seconds,
                             TastytradeOptions options)
    : m_http(HTTP_POOL_SIZE), m_base_url(options.base_url.isEmpty() ? api_base_url() : options.base_url),
      m_options(std::move(options)), m_chains(CHAIN_CACHE_MAX, m_options.wall_clock), m_rate(),
      m_token(m_http, m_base_url, client_secret, refresh_token, m_options.wall_clock)
{
    while (m_base_url.endsWith(u'/'))
        m_base_url.chop(1);
    load_chains(chain_ttl_seconds);
    refresh_access_token();
}

TastytradeAPI::~TastytradeAPI() = default;

void TastytradeAPI::refresh_access_token()
{
    m_token.refresh();
}

void TastytradeAPI::ensure_access_token()
{
    m_token.ensure();
}

CompactChain TastytradeAPI::get_option_chain(const QString& symbol, int retries, double timeout, double cache_ttl,
                                             const CancelCheck& cancelled)
{
    if (std::optional<CompactChain> hit = m_chains.get(symbol, cache_ttl))
        return std::move(*hit);
    ensure_access_token();
    RateLimiter& pacer = m_rate;
    const QString url = m_base_url + u"/option-chains/"_s + percent_encode(symbol) + u"/nested"_s;
    const auto check_cancelled = [&] {
        if (cancelled && cancelled()) {
            log().debug(u"Chain %1: cancelled"_s.arg(symbol));
            throw HttpCancelled();
        }
    };
    for (int attempt = 0; attempt < retries; ++attempt) {
        const bool last = attempt == retries - 1;
        check_cancelled();
        pacer.acquire();
        // The wait in acquire() cannot be interrupted, so a cancel that arrived during it is
        // caught here, before a request goes out.
        check_cancelled();
        try {
            const HttpResponse response = m_http.get(url, timeout, true, cancelled);
            if (response.status == 200) {
                CompactChain chain = compact_chain(response.body);
                m_chains.put(symbol, chain);
                pacer.succeeded();
                return chain;
            }
            if (response.status == 429) {
                pacer.throttled(parse_retry_after(response.header("retry-after")));
                log().debug(u"Chain %1: rate limited (attempt %2)"_s.arg(symbol).arg(attempt + 1));
                // No backoff is needed: throttled() has moved the shared pause forward, so the
                // next acquire() does the waiting. On the last attempt this ends the loop and the
                // result is an empty chain.
                continue;
            }
            log().debug(u"Chain %1: HTTP %2 (attempt %3) — %4"_s.arg(symbol)
                            .arg(response.status)
                            .arg(attempt + 1)
                            .arg(describe_error_answer(response, {m_http.bearer_token()})));
            // A status such as 404 is unlikely to change on a repeat, so the loop ends at once; a
            // 5xx falls through to the backoff.
            if (response.status < 500)
                break;
        } catch (const HttpCancelled&) {
            // Cancellation has its own handler so that it leaves the loop instead of counting as a
            // failed attempt to be retried.
            log().debug(u"Chain %1: cancelled"_s.arg(symbol));
            throw;
        } catch (const std::exception& e) {
            log().debug(
                u"Chain %1 error (attempt %2): %3"_s.arg(symbol).arg(attempt + 1).arg(QString::fromUtf8(e.what())));
        }
        if (last)
            break;
        if (!cancelled) {
            m_options.sleep(retry_backoff_seconds(attempt));
            continue;
        }
        // In short steps, so that a cancel is seen within a quarter of a second.
        for (double left = retry_backoff_seconds(attempt); left > 0 && !cancelled(); left -= BACKOFF_STEP_SECONDS)
            m_options.sleep(std::min(left, BACKOFF_STEP_SECONDS));
    }
    // A cancel that came during the last attempt is thrown here, so the caller does not take it
    // for a symbol without a chain.
    check_cancelled();
    return {};
}

std::optional<QuoteTokenRecord> TastytradeAPI::get_quote_token(bool force_refresh)
{
    QMutexLocker lock(&m_quote_mutex);
    const double now = m_options.wall_clock();
    if (!force_refresh && m_quote_record && now < m_quote_expiry)
        return m_quote_record;
    // This stands outside the try: a failed OAuth refresh is thrown to the caller and leaves the
    // cached record alone, while a failed quote-token request is logged and returns nothing.
    ensure_access_token();
    const QString url = m_base_url + u"/api-quote-tokens"_s;
    log().info(u"GET %1"_s.arg(url));
    try {
        const HttpResponse response = m_http.get(url, 12.0);
        log().info(u"Quote token %1"_s.arg(response.status));
        if (response.status == 200) {
            QuoteTokenRecord record = parse_quote_token_answer(response.body);
            QStringList keys;
            for (const auto& [key, value] : record.items())
                keys << QString::fromStdString(key);
            log().info(u"Token data keys: [%1]"_s.arg(keys.join(u", "_s)));
            const auto expires = record.find("expires-at");
            m_quote_expiry =
                token_expiry(expires == record.end() ? nlohmann::ordered_json() : *expires, m_options.wall_clock());
            m_quote_record = std::move(record);
            return m_quote_record;
        }
        log().error(u"Quote token request failed: %1 %2"_s.arg(response.status)
                        .arg(describe_error_answer(response, {m_http.bearer_token()})));
    } catch (const std::exception& e) {
        log().error(u"get_quote_token exception: %1"_s.arg(QString::fromUtf8(e.what())));
    }
    // A failed request also drops a record that was still within its deadline, as can happen with
    // force_refresh, so the next call asks the broker again.
    m_quote_record.reset();
    m_quote_expiry = 0.0;
    return std::nullopt;
}

QuoteTokenRecord parse_quote_token_answer(const QByteArray& body)
{
    // The reader refuses text that is not UTF-8 and nesting past its cap, so
    // the record can always be shown and walked.
    rapidjson::Document doc;
    return to_ordered_json(answer_data(body, doc), NonFinite::AsNull);
}

double TastytradeAPI::token_expiry(const nlohmann::ordered_json& value, double now)
{
    if (value.is_string() && !value.get<std::string>().empty()) {
        const QString raw = QString::fromStdString(value.get<std::string>());
        QString text = raw;
        text.replace(u"Z"_s, u"+00:00"_s);
        QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
        // A time without an offset is parsed as local time. Its date and clock reading are
        // relabelled as UTC, not converted, so the machine's time zone does not shift the
        // deadline.
        if (when.isValid() && when.timeSpec() == Qt::LocalTime)
            when = QDateTime(when.date(), when.time(), QTimeZone::utc());
        if (when.isValid()) {
            const double deadline = double(when.toMSecsSinceEpoch()) / 1000.0 - QUOTE_TOKEN_MARGIN;
            if (deadline > now)
                return deadline;
            log().debug(u"Quote token expires-at='%1' is already past — using the fallback TTL"_s.arg(raw));
        } else {
            log().debug(u"Unparseable quote-token expires-at='%1'"_s.arg(raw));
        }
    }
    // With no usable expiry and now at 1000, the deadline is 1840: the 900 s fallback less the 60
    // s margin.
    return now + QUOTE_TOKEN_TTL_FALLBACK - QUOTE_TOKEN_MARGIN;
}

void TastytradeAPI::load_chains(double ttl_seconds)
{
    if (ttl_seconds <= 0)
        return;
    const auto [loaded, skipped] = m_chains.import_entries(load_chain_cache(), ttl_seconds);
    if (loaded != 0 || skipped != 0)
        log().info(u"Chain cache: loaded %1 chains from disk (%2 MB), %3 expired"_s.arg(loaded)
                       .arg(m_chains.stats()["mb"].get<double>(), 0, 'f', 1)
                       .arg(skipped));
}

void TastytradeAPI::save_chains()
{
    // Being static, the mutex also makes separate clients in one process take turns, which matters
    // because the load and save functions take no argument that would tell their files apart.
    static QMutex save_mutex; // one save at a time: the second finds the cache clean
    QMutexLocker lock(&save_mutex);
    std::optional<ChainCacheEntries> snapshot = m_chains.export_entries();
    if (!snapshot)
        return;
    // Writing the snapshot alone would lose chains that only the file holds. The file's entries
    // are the base and memory wins for a shared symbol: A and B on disk with B and C in memory
    // saves A, B and C, with B from memory.
    if (!m_chains.loaded_from_disk()) {
        ChainCacheEntries merged = load_chain_cache();
        if (!merged.empty()) {
            log().debug(u"Chain cache: merging %1 in-memory chain(s) over %2 on disk (cache was never seeded)"_s
                            .arg(snapshot->size())
                            .arg(merged.size()));
            for (auto& [symbol, entry] : *snapshot)
                merged[symbol] = std::move(entry);
            snapshot = std::move(merged);
        }
    }
    save_chain_cache(*snapshot);
}

} // namespace kestrive
