#include "scan/scanner.h"

#include "base/applog.h"
#include "base/qtpool.h"
#include "broker/market_data.h"
#include "broker/tastytrade_api.h"
#include "core/pricing.h"
#include "stream/dxlink_fetch.h"
#include "stream/quote_stream.h"

#include <QElapsedTimer>
#include <QSet>

#include <algorithm>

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

} // namespace

void NullReporter::status(const QString& text)
{
    log().info(text);
}

// ---------------------------------------------------------------- phases

QStringList target_tickers(const QStringList& raw)
{
    QStringList tickers;
    QSet<QString> seen;
    for (const QString& r : raw) {
        const QString t = r.trimmed().toUpper();
        if (t.isEmpty() || seen.contains(t))
            continue;
        seen.insert(t);
        tickers << t;
    }
    return tickers;
}

QStringList prefilter(const QStringList& tickers, const std::map<QString, TickerInfo>& info, const ScanSettings& cfg,
                      const QDate& today, PrefilterCounts& counts)
{
    const QDate front_cut = today.addDays(cfg.front_dte - PREFILTER_BUFFER_DAYS);
    const QDate back_cut = today.addDays(cfg.back_dte - PREFILTER_BUFFER_DAYS);
    QStringList survivors;
    for (const QString& t : tickers) {
        const auto it = info.find(t);
        const TickerInfo ti = it == info.end() ? TickerInfo{} : it->second;
        if (cfg.min_market_cap && (!ti.market_cap || *ti.market_cap < *cfg.min_market_cap)) {
            ++counts.market_cap;
            continue;
        }
        if (cfg.unknown_earnings && !ti.earnings) {
            ++counts.no_earnings_date;
            continue;
        }
        if (ti.earnings
            && ((cfg.front_earnings && *ti.earnings <= front_cut) || (cfg.back_earnings && *ti.earnings <= back_cut))) {
            ++counts.earnings;
            continue;
        }
        if (ti.ex_div
            && ((cfg.front_dividend && *ti.ex_div <= front_cut) || (cfg.back_dividend && *ti.ex_div <= back_cut))) {
            ++counts.dividend;
            continue;
        }
        survivors << t;
    }
    return survivors;
}

ChainSweep sweep_chains(std::vector<ChainInfo> fetched)
{
    ChainSweep sweep;
    QSet<QString> accepted;
    for (ChainInfo& ci : fetched) {
        if (ci.ok()) {
            if (accepted.contains(ci.ticker))
                continue;
            accepted.insert(ci.ticker);
            sweep.chains.push_back(std::move(ci));
        } else {
            sweep.skips[ci.skip_reason->section(u':', 0, 0)] += 1;
        }
    }
    return sweep;
}

size_t drop_events_before_expiry(std::vector<ChainInfo>& chains, bool front, bool back,
                                 std::optional<QDate> ChainInfo::*event)
{
    if (!front && !back)
        return 0;
    return std::erase_if(chains, [&](const ChainInfo& c) {
        const std::optional<QDate>& d = c.*event;
        return d
            && ((front && c.front_exp_date && *d <= *c.front_exp_date)
                || (back && c.back_exp_date && *d <= *c.back_exp_date));
    });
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
    if (chain.front_exp_date)
        r.front_expiry = chain.front_exp_date->toString(Qt::ISODate);
    if (chain.back_exp_date)
        r.back_expiry = chain.back_exp_date->toString(Qt::ISODate);
    return r;
}

QList<ScanResult> ranked_rows(const std::vector<ChainInfo>& chains, const QuoteMap& quotes, const QString& iv_method,
                              std::optional<double> min_price)
{
    QList<ScanResult> rows;
    for (const ChainInfo& c : chains) {
        if (min_price && c.current_price < *min_price)
            continue;
        if (std::optional<ScanResult> r = calculate_calendar_metrics(c, quotes, iv_method))
            rows << *r;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
    return rows;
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

// What every phase of one scan works with.
struct Scan {
    TastytradeAPI& api;
    MarketDataSession& market_data;
    ScanReporter& reporter;
    const ScanSettings& cfg;
    QuoteStream* stream;
    int ready_wait_ms;
    bool targeted;
};

// The tickers to scan: the targets, or the watchlist with repeats dropped.
QStringList prepare_tickers(const Scan& scan, const std::optional<QStringList>& targets)
{
    if (targets) {
        const QStringList tickers = target_tickers(*targets);
        if (tickers.isEmpty())
            throw ScanAborted(u"No ticker to search for."_s);
        log().info(u"Targeted scan: "_s + tickers.join(u", "_s));
        return tickers;
    }
    auto [tickers, found] = load_watchlist(scan.cfg.csv_path);
    if (!found)
        scan.reporter.status(u"'%1' not found — using fallback list."_s.arg(scan.cfg.csv_path));
    // A ticker listed twice is scanned once: every repeat would fetch and
    // price the same chain again for a row that is dropped anyway.
    if (const qsizetype repeats = tickers.removeDuplicates())
        log().info(u"Watchlist: %1 repeated ticker(s) ignored"_s.arg(repeats));
    return tickers;
}

// Phase 1.
std::map<QString, TickerInfo> fetch_reference_data(const Scan& scan, const QStringList& tickers)
{
    ScanReporter& reporter = scan.reporter;
    const int total = int(tickers.size());
    reporter.status(u"Phase 1/4: Ticker info (%1 tickers, cache TTL=%2d)…"_s.arg(total).arg(scan.cfg.ticker_ttl_days));
    reporter.progress(0);
    log().info(u"Phase 1: ticker info fetch (%1 tickers, ttl=%2d)"_s.arg(total).arg(scan.cfg.ticker_ttl_days));
    std::map<QString, TickerInfo> info;
    QStringList not_fetched;
    try {
        info = fetch_ticker_info(
            scan.market_data, tickers,
            [&reporter](int done, int of) {
                reporter.progress(of > 0 ? int(double(done) / double(of) * 20.0) : 20);
                reporter.status(u"Phase 1/4: Ticker info %1/%2…"_s.arg(done).arg(of));
            },
            scan.cfg.ticker_ttl_days, false, [&reporter] { return reporter.cancelled(); },
            [&api = scan.api](const QStringList& symbols) {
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
    return info;
}

// The pre-filter, for a watchlist scan; a targeted one takes every ticker.
QStringList apply_prefilter(const Scan& scan, const QStringList& tickers, const std::map<QString, TickerInfo>& info)
{
    if (scan.targeted)
        return tickers;
    PrefilterCounts by;
    const QStringList survivors = prefilter(tickers, info, scan.cfg, QDate::currentDate(), by);
    const int total = int(tickers.size());
    const int dropped = total - int(survivors.size());
    if (dropped > 0) {
        log().info(u"Pre-filter dropped: market_cap=%1 earnings=%2 dividend=%3 no_earnings_date=%4; %5/%6 remain"_s
                       .arg(by.market_cap)
                       .arg(by.earnings)
                       .arg(by.dividend)
                       .arg(by.no_earnings_date)
                       .arg(survivors.size())
                       .arg(total));
        scan.reporter.status(
            u"Pre-filter dropped %1; %2 remain — fetching chains…"_s.arg(dropped).arg(survivors.size()));
    }
    if (survivors.isEmpty())
        throw ScanAborted(u"All tickers excluded by pre-filter."_s);
    return survivors;
}

void warn_of_cache_evictions(TastytradeAPI& api, int n_survivors)
{
    const ordered_json stats = api.chains().stats();
    const auto ev = stats.find("evictions");
    const qint64 evictions = ev != stats.end() && ev->is_number() ? ev->get<qint64>() : 0;
    if (evictions > 0) {
        const auto mx = stats.find("max");
        const qint64 max = mx != stats.end() && mx->is_number() ? mx->get<qint64>() : CHAIN_CACHE_MAX;
        log().warning(u"Chain cache evicted %1 entries — the %2-entry cap is smaller than this sweep (%3 survivors), "
                      "so the next scan will refetch the difference. Narrow the pre-filter or raise "
                      "api.CHAIN_CACHE_MAX."_s.arg(evictions)
                          .arg(max)
                          .arg(n_survivors));
    }
}

// Phase 2: the usable chains, with their reference data attached.
std::vector<ChainInfo> fetch_chains(const Scan& scan, const QStringList& survivors, const QStringList& tickers,
                                    const std::map<QString, TickerInfo>& info)
{
    ScanReporter& reporter = scan.reporter;
    const ScanSettings& cfg = scan.cfg;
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
            return get_chain_info(t, scan.api, cfg.front_dte, cfg.back_dte, cfg.front_flex, cfg.back_flex, chain_ttl,
                                  [&reporter] { return reporter.cancelled(); });
        },
        survivors, cfg.workers,
        [&reporter](int done, int of) {
            if (done % 10 == 0 || done == of)
                reporter.progress(20 + int(double(done) / double(of) * 30.0));
        },
        [&reporter] { return reporter.cancelled(); });

    std::vector<ChainInfo> results;
    results.reserve(fetched.size());
    for (auto& [ticker, result] : fetched)
        results.push_back(result.has_value() ? result.value()
                                             : rejected_chain(ticker, u"exception:"_s + result.error_message()));
    ChainSweep sweep = sweep_chains(std::move(results));
    check_cancel(reporter);
    log().info(u"Phase 2 done: %1 valid, skips=%2"_s.arg(sweep.chains.size()).arg(counts_dict(sweep.skips)));
    log().info(u"Chain cache: "_s + from_std(scan.api.chains().stats().dump()));
    log().info(u"Chain pacing: "_s + from_std(scan.api.rate().stats().dump()));
    warn_of_cache_evictions(scan.api, n_survivors);
    if (sweep.chains.empty()) {
        const QString reasons = join_counts(sweep.skips);
        if (scan.targeted)
            throw ScanAborted(u"%1: no usable option chain for %2/%3 DTE (%4)."_s.arg(tickers.join(u", "_s))
                                  .arg(cfg.front_dte)
                                  .arg(cfg.back_dte)
                                  .arg(reasons));
        throw ScanAborted(u"No valid option chains found. Reasons: "_s + reasons);
    }
    for (ChainInfo& c : sweep.chains) {
        const auto it = info.find(c.ticker);
        const TickerInfo ti = it == info.end() ? TickerInfo{} : it->second;
        c.earnings_date = ti.earnings;
        c.market_cap = ti.market_cap;
        c.ex_div_date = ti.ex_div;
    }
    return std::move(sweep.chains);
}

// The post-filter, for a watchlist scan: events before the chosen expirations.
void apply_post_filter(const Scan& scan, std::vector<ChainInfo>& chains)
{
    if (scan.targeted)
        return;
    const auto post = [&chains](bool front, bool back, std::optional<QDate> ChainInfo::*event, const QString& label) {
        const size_t removed = drop_events_before_expiry(chains, front, back, event);
        if (removed > 0)
            log().info(u"%1 post-filter removed %2; %3 remain"_s.arg(label).arg(removed).arg(chains.size()));
    };
    post(scan.cfg.front_earnings, scan.cfg.back_earnings, &ChainInfo::earnings_date, u"Earnings"_s);
    post(scan.cfg.front_dividend, scan.cfg.back_dividend, &ChainInfo::ex_div_date, u"Dividend"_s);
    if (chains.empty())
        throw ScanAborted(u"All tickers filtered out."_s);
}

// Phase 3a, then the strikes nearest the money: the option symbols to quote.
QStringList underlying_quotes_and_strikes(const Scan& scan, std::vector<ChainInfo>& chains, QStringList& equities)
{
    ScanReporter& reporter = scan.reporter;
    for (const ChainInfo& c : chains)
        equities << c.ticker;
    reporter.status(u"Phase 3/4: Equity quotes (%1 symbols)…"_s.arg(equities.size()));
    reporter.indeterminate(true);
    log().info(u"Phase 3a: %1 equity symbols"_s.arg(equities.size()));
    const QuoteStep eq = quote_step(
        scan.stream, scan.api, equities, equities, equities, [](const Quote& q) { return q.price() > 0; },
        EQUITY_QUOTE_TIMEOUT, u"Phase 3a equity quotes"_s, scan.ready_wait_ms, reporter);
    reporter.indeterminate(false);
    check_cancel(reporter);
    int eq_priced = 0;
    for (const QString& s : equities)
        eq_priced += eq.quotes.value(s).price() > 0 ? 1 : 0;
    log().info(u"Equity quotes: %1/%2 priced"_s.arg(eq_priced).arg(equities.size()));
    reporter.status(u"Equity quotes: %1/%2 priced — finding ATM strikes…"_s.arg(eq_priced).arg(equities.size()));

    const QStringList options = place_atm_legs(chains, eq.quotes);
    if (options.isEmpty()) {
        const QString reason = eq.diags.empty() ? u"no quotes arrived on the live stream"_s : describe_diags(eq.diags);
        throw ScanAborted(u"No equity prices from DXLink (%1). See Debug Log."_s.arg(reason));
    }
    return options;
}

// Phase 3b.
QuoteMap option_quotes(const Scan& scan, const QStringList& equities, const QStringList& options)
{
    ScanReporter& reporter = scan.reporter;
    reporter.status(u"Phase 3/4: Option quotes (%1 contracts)…"_s.arg(options.size()));
    reporter.indeterminate(true);
    log().info(u"Phase 3b: %1 option symbols"_s.arg(options.size()));
    const QuoteStep opt = quote_step(
        scan.stream, scan.api, equities + options, equities, options, [](const Quote& q) { return q.bid > 0; },
        OPTION_QUOTE_TIMEOUT, u"Phase 3b option quotes"_s, scan.ready_wait_ms, reporter);
    reporter.indeterminate(false);
    check_cancel(reporter);
    int opt_priced = 0;
    for (const QString& s : options)
        opt_priced += opt.quotes.value(s).bid > 0 ? 1 : 0;
    log().info(u"Option quotes: %1/%2 priced"_s.arg(opt_priced).arg(options.size()));
    return opt.quotes;
}

} // namespace

QList<ScanResult> run_scan(TastytradeAPI& api, MarketDataSession& market_data, const ordered_json& settings,
                           ScanReporter* reporter_in, const std::optional<QStringList>& tickers_in, QuoteStream* stream,
                           int ready_wait_ms)
{
    NullReporter null_reporter;
    ScanReporter& reporter = reporter_in ? *reporter_in : null_reporter;
    const SettingRead<ScanSettings> read = read_scan_settings(settings);
    if (!read)
        throw std::runtime_error(read.error().toStdString());
    const ScanSettings& cfg = read.value();
    const Scan scan{api, market_data, reporter, cfg, stream, ready_wait_ms, tickers_in.has_value()};

    const QStringList tickers = prepare_tickers(scan, tickers_in);
    const std::map<QString, TickerInfo> info = fetch_reference_data(scan, tickers);
    const QStringList survivors = apply_prefilter(scan, tickers, info);
    std::vector<ChainInfo> chains = fetch_chains(scan, survivors, tickers, info);
    apply_post_filter(scan, chains);
    QStringList equities;
    const QStringList options = underlying_quotes_and_strikes(scan, chains, equities);
    const QuoteMap quotes = option_quotes(scan, equities, options);

    reporter.status(u"Phase 4/4: Calculating calendar spread metrics…"_s);
    reporter.progress(85);
    log().info(u"Phase 4: calculating metrics"_s);
    const QList<ScanResult> rows =
        ranked_rows(chains, quotes, cfg.iv_method, scan.targeted ? std::nullopt : std::optional(cfg.min_price));
    log().info(u"Scan complete: %1 setups found"_s.arg(rows.size()));
    return rows;
}

} // namespace kestrive
