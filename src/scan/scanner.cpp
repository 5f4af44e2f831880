/*
 * Runs a whole scan, from a list of tickers to calendar-spread rows ranked by forward factor.
 * run_scan drives the phases in order: reference data, option chains, underlying quotes, option
 * quotes and metrics, with filters in between that drop tickers as early as the known data allows.
 * The chains are passed along in one vector that each phase narrows or fills in, so a phase relies
 * on what the earlier ones stored there. A phase that leaves nothing to work on, or a cancelled
 * scan, ends the run by throwing ScanAborted. Quotes come from the persistent stream when it is
 * ready, otherwise from a one-shot fetch.
 */
#include "scan/scanner.h"

#include "base/applog.h"
#include "base/qtpool.h"
#include "broker/market_data.h"
#include "broker/tastytrade_api.h"
#include "core/pricing.h"
#include "core/risk.h"
#include "core/structures.h"
#include "stream/dxlink_fetch.h"
#include "stream/quote_stream.h"

#include <QElapsedTimer>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

// The length is passed explicitly, so the text is not cut at an embedded null byte.
QString from_std(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

// run_scan uses this reporter when its caller gives none, so status lines still reach the log.
void NullReporter::status(const QString& text)
{
    log().info(text);
}

// ---------------------------------------------------------------- phases

QStringList target_tickers(const QStringList& raw)
{
    // The set finds repeats while the list keeps the order of entry: " spy", "QQQ", "SPY" and ""
    // give SPY, QQQ.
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
    // The cuts come from the shortest front and back among all pairs, because one ticker serves
    // every pair. With 30/60 and an extra 21/45 the front cut counts from 21 days and the back cut
    // from 45, so an event that rules out only the longer pair does not cost the ticker its
    // shorter one.
    int nearest_front = cfg.front_dte;
    int nearest_back = cfg.back_dte;
    for (const DtePair& p : cfg.extra_pairs) {
        nearest_front = std::min(nearest_front, p.front);
        nearest_back = std::min(nearest_back, p.back);
    }
    // The expirations are not known yet, so the buffer moves the cut earlier than the target date.
    // Events between the cut and the real expiration are left to drop_events_before_expiry.
    const QDate front_cut = today.addDays(nearest_front - PREFILTER_BUFFER_DAYS);
    const QDate back_cut = today.addDays(nearest_back - PREFILTER_BUFFER_DAYS);
    QStringList survivors;
    for (const QString& t : tickers) {
        const auto it = info.find(t);
        // A ticker without reference data is treated as having no known cap or dates. It passes
        // unless a minimum cap is set or undated earnings are excluded.
        const TickerInfo ti = it == info.end() ? TickerInfo{} : it->second;
        // An unknown market cap counts as too small once a minimum is set. A ticker is counted
        // under the first test it fails, so the four counts add up to the number dropped.
        if (cfg.min_market_cap && (!ti.market_cap || *ti.market_cap < *cfg.min_market_cap)) {
            ++counts.market_cap;
            continue;
        }
        if (cfg.unknown_earnings && !ti.earnings) {
            ++counts.no_earnings_date;
            continue;
        }
        // A date on the cut itself is dropped as well. Front and back have separate switches, and
        // one match is enough.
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
            // A repeated ticker is passed over without being counted as a skip, and the first
            // usable chain is the one kept.
            if (accepted.contains(ci.ticker))
                continue;
            accepted.insert(ci.ticker);
            sweep.chains.push_back(std::move(ci));
        } else {
            // Only the part before the first colon is counted, so "exception:timeout" and
            // "exception:refused" both add to "exception". The dereference relies on a chain that
            // is not ok() carrying a skip reason.
            sweep.skips[ci.skip_reason->section(u':', 0, 0)] += 1;
        }
    }
    return sweep;
}

PairSweep sweep_pair_chains(std::vector<PairChain> fetched)
{
    PairSweep sweep;
    QSet<QString> accepted;
    for (PairChain& pc : fetched) {
        if (pc.chain.ok()) {
            // The key includes the pair, so "SPY 21/45" and "SPY 30/60" are both kept while a
            // second "SPY 30/60" is dropped.
            const QString key = pc.chain.ticker + u' ' + pc.pair.label();
            if (accepted.contains(key))
                continue;
            accepted.insert(key);
            sweep.chains.push_back(std::move(pc));
        } else {
            sweep.skips[pc.chain.skip_reason->section(u':', 0, 0)] += 1;
        }
    }
    return sweep;
}

namespace {

// The member pointer lets one test serve both earnings_date and ex_div_date. An unknown event or a
// missing expiration never matches, so such a chain stays. An event on the expiration day itself
// does match.
bool event_before_expiry(const ChainInfo& c, bool front, bool back, std::optional<QDate> ChainInfo::*event)
{
    const std::optional<QDate>& d = c.*event;
    return d
        && ((front && c.front_exp_date && *d <= *c.front_exp_date)
            || (back && c.back_exp_date && *d <= *c.back_exp_date));
}

} // namespace

size_t drop_events_before_expiry(std::vector<ChainInfo>& chains, bool front, bool back,
                                 std::optional<QDate> ChainInfo::*event)
{
    if (!front && !back)
        return 0;
    return std::erase_if(chains, [&](const ChainInfo& c) { return event_before_expiry(c, front, back, event); });
}

// Chains are dropped pair by pair, not ticker by ticker. With the front test on, an event 25 days
// away removes a 30-day front and leaves the same ticker's 21-day front in place. The result
// counts chains.
size_t drop_events_before_expiry(std::vector<PairChain>& chains, bool front, bool back,
                                 std::optional<QDate> ChainInfo::*event)
{
    if (!front && !back)
        return 0;
    return std::erase_if(chains,
                         [&](const PairChain& pc) { return event_before_expiry(pc.chain, front, back, event); });
}

// ---------------------------------------------------------------- metrics

namespace {

// Shared by the plain calendar and the pair metrics. `right` must match the kind of option behind
// front_sym and back_sym, since the solver prices both legs as that kind.
std::optional<ScanResult> calendar_metrics(const ChainInfo& chain, const QuoteMap& quotes, const QString& iv_method,
                                           OptionRight right)
{
    // Written as !(x > 0) so that a NaN strike is refused along with zero and negative ones.
    if (chain.front_sym.isEmpty() || chain.back_sym.isEmpty() || !(chain.strike > 0))
        return std::nullopt;
    // value() gives a default Quote for a symbol without one, so a missing leg reaches the solver
    // with default prices instead of failing here.
    const Quote f = quotes.value(chain.front_sym);
    const Quote b = quotes.value(chain.back_sym);
    const std::optional<CalendarIVs> ivs =
        solve_calendar(chain.current_price, chain.strike, chain.front_dte, chain.back_dte, f.bid, f.ask, b.bid, b.ask,
                       QStringView(iv_method), right);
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
    // The row stores text. "N/A" is no ISO date, which is how the exports tell that the date is
    // missing.
    r.earnings = chain.earnings_date ? chain.earnings_date->toString(Qt::ISODate) : u"N/A"_s;
    r.front_sym = chain.front_sym;
    r.back_sym = chain.back_sym;
    if (chain.front_exp_date)
        r.front_expiry = chain.front_exp_date->toString(Qt::ISODate);
    if (chain.back_exp_date)
        r.back_expiry = chain.back_exp_date->toString(Qt::ISODate);
    if (chain.ex_div_date)
        r.ex_div = chain.ex_div_date->toString(Qt::ISODate);
    r.front_oi = f.open_interest;
    r.back_oi = b.open_interest;
    return r;
}

// The smaller of two open interests; none until both are reported.
std::optional<qint64> smaller(std::optional<qint64> a, std::optional<qint64> b)
{
    return a && b ? std::optional<qint64>(std::min(*a, *b)) : std::nullopt;
}

// The strike values a chain's two expirations share, in chain order.
std::vector<double> common_strike_values(const ChainInfo& c)
{
    std::vector<double> values;
    for (const StrikeEntry& s : c.front_strikes) {
        const double v = strike_value(s.strike_price);
        // Values that are not finite or not above zero are left out, so the strike picker gets
        // usable numbers only.
        if (std::isfinite(v) && v > 0)
            values.push_back(v);
    }
    return values;
}

// A double's calendar at `strike`: the front entry at that value and the back
// one at the same broker price, with their call or put symbols; none when
// either is missing or lacks a symbol.
std::optional<CalendarSide> side_at(const ChainInfo& c, double strike, bool put)
{
    // Comparing doubles for equality works because `strike` was picked from values that
    // strike_value produced from this same list.
    const auto front = std::find_if(c.front_strikes.begin(), c.front_strikes.end(),
                                    [strike](const StrikeEntry& s) { return strike_value(s.strike_price) == strike; });
    if (front == c.front_strikes.end())
        return std::nullopt;
    // The back leg is matched on the broker's own strike_price instead of the converted number, so
    // both legs carry the identical listed strike.
    const auto back = std::find_if(c.back_strikes.begin(), c.back_strikes.end(),
                                   [&front](const StrikeEntry& s) { return s.strike_price == front->strike_price; });
    if (back == c.back_strikes.end())
        return std::nullopt;
    CalendarSide side;
    side.strike = strike;
    side.put = put;
    side.front_sym = from_std(put ? front->put_streamer_symbol : front->call_streamer_symbol);
    side.back_sym = from_std(put ? back->put_streamer_symbol : back->call_streamer_symbol);
    // A leg without a streamer symbol can never be quoted, so the whole side is given up.
    if (side.front_sym.isEmpty() || side.back_sym.isEmpty())
        return std::nullopt;
    return side;
}

// As the calendar solver: an IV at or below 1 % means a price at or under intrinsic value.
constexpr double SIDE_IV_MIN = 0.01;

} // namespace

std::optional<ScanResult> calculate_calendar_metrics(const ChainInfo& chain, const QuoteMap& quotes,
                                                     const QString& iv_method)
{
    return calendar_metrics(chain, quotes, iv_method, OptionRight::Call);
}

QList<ScanResult> ranked_rows(const std::vector<ChainInfo>& chains, const QuoteMap& quotes, const QString& iv_method,
                              std::optional<double> min_price)
{
    QList<ScanResult> rows;
    for (const ChainInfo& c : chains) {
        // A price equal to the minimum is kept. The test comes before the metrics, so no
        // volatility is solved for a row that would be dropped.
        if (min_price && c.current_price < *min_price)
            continue;
        if (std::optional<ScanResult> r = calculate_calendar_metrics(c, quotes, iv_method))
            rows << *r;
    }
    // Highest forward factor first. The sort is stable, so equal factors keep the order of the
    // chains.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
    return rows;
}

// Chooses the call and put strikes of each double, stores the sides in the chain and returns the
// symbols still to be quoted. The at-the-money legs must be priced already, because their front IV
// feeds the choice. A chain that gets no sides remains in the vector, and calculate_pair_metrics
// then falls back to a single calendar for it.
QStringList place_double_sides(std::vector<PairChain>& chains, const QuoteMap& quotes, const QString& iv_method)
{
    QStringList legs;
    for (PairChain& pc : chains) {
        const ChainInfo& c = pc.chain;
        // The same solver the final row uses, so the strikes rest on the same front IV that the
        // row will show if the quotes stay as they are.
        const std::optional<ScanResult> atm = calculate_calendar_metrics(c, quotes, iv_method);
        if (!atm)
            continue;
        const std::vector<double> common = common_strike_values(c);
        const std::optional<DoubleStrikes> strikes =
            double_calendar_strikes(common, c.current_price, c.front_dte, atm->front_iv);
        if (!strikes) {
            // With a price, a front DTE and a usable IV every listed strike has
            // a delta: no pick means one strike served both sides.
            pc.structure_note = (common.empty() ? DOUBLE_NO_STRIKES_NOTE : DOUBLE_SAME_STRIKE_NOTE).toString();
            continue;
        }
        std::optional<CalendarSide> call = side_at(c, strikes->call_strike, false);
        std::optional<CalendarSide> put = side_at(c, strikes->put_strike, true);
        // Both sides or neither: one side alone is not a double, so its legs are not subscribed.
        if (!call || !put) {
            pc.structure_note = DOUBLE_NOT_PRICED_NOTE.toString();
            continue;
        }
        // The symbols must be copied before the two moves below, which leave call and put without
        // usable contents.
        legs << call->front_sym << call->back_sym << put->front_sym << put->back_sym;
        pc.call_side = std::move(call);
        pc.put_side = std::move(put);
    }
    // Two pairs of one ticker can share an expiration, as 30/60 and 30/90 may share the front, and
    // then name the same contract twice.
    legs.removeDuplicates();
    return legs;
}

// Takes the side by value and returns the copy filled with quotes, IVs and debit, so the chain's
// stored side keeps only its strike and symbols.
std::optional<CalendarSide> price_calendar_side(CalendarSide side, const QuoteMap& quotes, double price, int front_dte,
                                                int back_dte, const QString& iv_method)
{
    const Quote f = quotes.value(side.front_sym);
    const Quote b = quotes.value(side.back_sym);
    // Both legs need a bid, and the back must expire after the front. This also keeps both year
    // fractions below above zero.
    if (!(price > 0) || !(side.strike > 0) || !(f.bid > 0) || !(b.bid > 0) || front_dte <= 0 || back_dte <= front_dte)
        return std::nullopt;
    const bool bid_ask = iv_method == QLatin1StringView(IV_BID_ASK.data(), qsizetype(IV_BID_ASK.size()));
    const double f_mid = (f.bid + f.ask) / 2.0;
    const double b_mid = (b.bid + b.ask) / 2.0;
    const double t1 = front_dte / DAYS_PER_YEAR;
    const double t2 = back_dte / DAYS_PER_YEAR;
    const auto iv = [&side, price](double px, double t) {
        return side.put ? calc_implied_vol_put(px, price, side.strike, t) : calc_implied_vol(px, price, side.strike, t);
    };
    // In bid/ask mode the front is priced at its bid and the back at its ask, the prices for
    // selling one and buying the other; otherwise both use the mid. With a front of 1.00/1.20 and
    // a back of 2.00/2.30 that is 1.00 and 2.30, or 1.10 and 2.15.
    side.front_iv = iv(bid_ask ? f.bid : f_mid, t1);
    side.back_iv = iv(bid_ask ? b.ask : b_mid, t2);
    if (side.front_iv <= SIDE_IV_MIN || side.back_iv <= SIDE_IV_MIN)
        return std::nullopt;
    side.f_bid = f.bid;
    side.f_ask = f.ask;
    side.b_bid = b.bid;
    side.b_ask = b.ask;
    // The debit uses the mids in either mode: 2.15 less 1.10 is 1.05 for the quotes above,
    // whatever prices the IVs were solved from.
    side.debit = b_mid - f_mid;
    return side;
}

// Builds the row of one ticker and pair. The at-the-money calendar gives the signal for each
// structure, and a double adds its two sides on top. A double that cannot be priced is not lost:
// it comes back as a call calendar with a note saying why.
std::optional<ScanResult> calculate_pair_metrics(const PairChain& pc, const QuoteMap& quotes, const QString& iv_method,
                                                 Structure structure)
{
    std::optional<ScanResult> r = calendar_metrics(pc.chain, quotes, iv_method,
                                                   structure == Structure::Put ? OptionRight::Put : OptionRight::Call);
    if (!r)
        return std::nullopt;
    r->pair = pc.pair;
    // A double starts out as Call and is raised to Double further down, after both sides are
    // priced. An early return therefore leaves a row that truthfully describes a single call
    // calendar.
    r->structure = structure == Structure::Put ? Structure::Put : Structure::Call;
    if (structure != Structure::Double)
        return r;
    if (!pc.call_side || !pc.put_side) {
        // place_double_sides may have left no note, and the row still needs a reason for not being
        // a double.
        r->structure_note = pc.structure_note.isEmpty() ? DOUBLE_NO_STRIKES_NOTE.toString() : pc.structure_note;
        return r;
    }
    // Priced with the row's own underlying price and days, so the sides and the at-the-money
    // signal rest on the same inputs.
    const std::optional<CalendarSide> call =
        price_calendar_side(*pc.call_side, quotes, r->price, r->front_dte, r->back_dte, iv_method);
    const std::optional<CalendarSide> put =
        price_calendar_side(*pc.put_side, quotes, r->price, r->front_dte, r->back_dte, iv_method);
    if (!call || !put) {
        r->structure_note = DOUBLE_NOT_PRICED_NOTE.toString();
        return r;
    }
    r->structure = Structure::Double;
    // Two calendars are bought, so the debits add: 1.05 for the calls and 0.95 for the puts make
    // 2.00. Strike, IVs and forward factor stay those of the at-the-money calendar, which the
    // ranking uses.
    r->debit = call->debit + put->debit;
    // The legs traded are the four of the sides, not the at-the-money signal's.
    r->front_oi = smaller(quotes.value(call->front_sym).open_interest, quotes.value(put->front_sym).open_interest);
    // If either side's back leg has no reported open interest the result is none, not the other
    // leg's figure.
    r->back_oi = smaller(quotes.value(call->back_sym).open_interest, quotes.value(put->back_sym).open_interest);
    r->call_side = call;
    r->put_side = put;
    return r;
}

// The pair form of the ranking: a ticker can appear once per pair, and the pairs compete in one
// list by forward factor.
QList<ScanResult> ranked_rows(const std::vector<PairChain>& chains, const QuoteMap& quotes, const QString& iv_method,
                              std::optional<double> min_price, Structure structure)
{
    QList<ScanResult> rows;
    for (const PairChain& pc : chains) {
        if (min_price && pc.chain.current_price < *min_price)
            continue;
        if (std::optional<ScanResult> r = calculate_pair_metrics(pc, quotes, iv_method, structure))
            rows << *r;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
    return rows;
}

// ---------------------------------------------------------------- post-filters

namespace {

// A limit as the user typed it: "25", "12.5".
QString limit_text(double value)
{
    // Ten significant digits hide the noise of the multiplication: 0.07 * 100 is 7.000000000000001
    // in a double and prints as "7".
    return QString::number(value, 'g', 10);
}

} // namespace

// Returns the first limit the row fails, with a reason for the log, or none when it passes.
// Equality passes each test. A limit that is switched off is not evaluated, so missing spread or
// open interest matters only when the user set a limit on it.
std::optional<RowRejection> post_filter_rejection(const ScanResult& row, const ScanSettings& cfg)
{
    // Factor and limit are both fractions, shown times 100: 0.1834 against 0.2 reads "forward
    // factor 18.34% below 20%".
    if (cfg.min_fwd_factor && row.fwd_factor < *cfg.min_fwd_factor)
        return RowRejection{RowFilter::FwdFactor,
                            u"forward factor %1% below %2%"_s.arg(QString::number(row.fwd_factor * 100.0, 'f', 2))
                                .arg(limit_text(*cfg.min_fwd_factor * 100.0))};
    if (cfg.max_leg_spread_pct > 0) {
        const std::optional<double> spread = max_spread_pct(row);
        // An unknown spread is rejected, since it cannot be shown to meet the limit. Open interest
        // below follows the same rule.
        if (!spread)
            return RowRejection{
                RowFilter::LegSpread,
                u"leg spread unknown (a leg has no bid), limit %1%"_s.arg(limit_text(cfg.max_leg_spread_pct))};
        if (*spread > cfg.max_leg_spread_pct)
            return RowRejection{RowFilter::LegSpread,
                                u"leg spread %1% above %2%"_s.arg(QString::number(*spread, 'f', 1))
                                    .arg(limit_text(cfg.max_leg_spread_pct))};
    }
    if (cfg.min_open_interest > 0) {
        const std::optional<qint64> oi = min_open_interest(row.front_oi, row.back_oi);
        if (!oi)
            return RowRejection{RowFilter::OpenInterest,
                                u"open interest not reported, minimum %1"_s.arg(cfg.min_open_interest)};
        if (*oi < cfg.min_open_interest)
            return RowRejection{RowFilter::OpenInterest,
                                u"open interest %1 below %2"_s.arg(*oi).arg(cfg.min_open_interest)};
    }
    return std::nullopt;
}

QList<ScanResult> apply_row_filters(const QList<ScanResult>& rows, const ScanSettings& cfg, PostFilterCounts& counts)
{
    QList<ScanResult> kept;
    kept.reserve(rows.size());
    // The pair is added to the log line only when several are scanned, as the ticker alone would
    // not tell which row was dropped.
    const bool several_pairs = !cfg.extra_pairs.empty();
    for (const ScanResult& row : rows) {
        const std::optional<RowRejection> rejected = post_filter_rejection(row, cfg);
        if (!rejected) {
            kept << row;
            continue;
        }
        const QString name = several_pairs && row.pair.front > 0 ? row.ticker + u' ' + row.pair.label() : row.ticker;
        log().info(u"Filtered out %1: %2"_s.arg(name, rejected->reason));
        // A rejection names one filter, so each dropped row raises one count and the total matches
        // the number dropped.
        switch (rejected->filter) {
        case RowFilter::FwdFactor: ++counts.fwd_factor; break;
        case RowFilter::LegSpread: ++counts.leg_spread; break;
        case RowFilter::OpenInterest: ++counts.open_interest; break;
        }
    }
    return kept;
}

// ---------------------------------------------------------------- driver

namespace {

// The diagnostics come from the one-shot fetch. On the live stream the list is empty, which
// underlying_quotes_and_strikes uses to word its error.
struct QuoteStep {
    QuoteMap quotes;
    FetchDiagnosticsList diags;
};

// Gets quotes for `wait_symbols`, from the live stream if it becomes ready in time and otherwise
// by a one-shot fetch. `subscribe` may be wider than `wait_symbols`: it names everything the scan
// wants streaming, while only the waited-for symbols are timed and returned. Running out of time
// is not an error here; callers must cope with symbols that have no price.
QuoteStep quote_step(QuoteStream* stream, TastytradeAPI& api, const QStringList& subscribe,
                     const QStringList& trade_symbols, const QStringList& wait_symbols,
                     const QuoteStore::Predicate& priced, double limit, const QString& label, int ready_wait_ms,
                     ScanReporter& reporter, const QStringList& summary_symbols = {})
{
    if (stream)
        stream->ensure_started();
    // The null test must stay first, because wait_ready is called through the pointer. Both cases
    // share the fallback.
    if (!stream || !stream->wait_ready(ready_wait_ms)) {
        log().warning(label + u": persistent quote stream unavailable — falling back to a one-shot DXLink fetch"_s);
        // A cancelled scan (shutdown and sign-out cancel it too) must not go on
        // talking to the broker with a grant that is being dropped.
        auto [quotes, diags] = fetch_quotes_with_retry(
            api, wait_symbols, QUOTE_BATCH_SIZE, limit, QUOTE_FETCH_RETRIES, QUOTE_RETRY_PAUSE_SECS,
            [&reporter] { return reporter.cancelled(); },
            QSet<QString>(summary_symbols.cbegin(), summary_symbols.cend()));
        // The result is cut down to the requested symbols, and one without a quote is left out
        // instead of being added as an empty entry.
        QuoteMap wanted;
        for (const QString& s : wait_symbols)
            if (const auto it = quotes.constFind(s); it != quotes.constEnd())
                wanted.insert(s, *it);
        return {wanted, std::move(diags)};
    }
    // Later phases pass the symbols of the earlier ones again with their own, so the scan's
    // subscription grows from phase to phase.
    stream->set_consumer(SCAN_CONSUMER, subscribe, trade_symbols, summary_symbols);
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
    // The snapshot is taken after the wait whether or not each symbol was priced, so it can hold
    // incomplete quotes.
    return {stream->store().snapshot(wait_symbols), {}};
}

// For messages to the user, as in "exception:2, no_chain:5", in the map's key order. With no
// counts it says "unknown" so the sentence around it still reads.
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

// Called after each long fetch. A cancelled fetch can return early with partial data, and without
// this check the next phase would take that for a real result, such as "no chains found".
void check_cancel(ScanReporter& reporter)
{
    if (reporter.cancelled())
        throw ScanAborted(u"Scan cancelled."_s);
}

// What every phase of one scan works with.
struct Scan {
    // Holds references and a plain pointer, and owns none of them. They must outlive the scan,
    // which holds because run_scan creates this on its own stack and passes it down by reference.
    TastytradeAPI& api;
    MarketDataSession& market_data;
    ScanReporter& reporter;
    const ScanSettings& cfg;
    QuoteStream* stream;
    int ready_wait_ms;
    // The user asked for these tickers by name, so a targeted scan skips the pre-filter, both
    // post-filters and the minimum price.
    bool targeted;
    bool open_interest; // the legs' Summary events are wanted
};

// The tickers to scan: the targets, or the watchlist with repeats dropped.
QStringList prepare_tickers(const Scan& scan, const std::optional<QStringList>& targets)
{
    // An empty target list is still a targeted scan and ends with a message. It does not fall
    // through to the watchlist.
    if (targets) {
        const QStringList tickers = target_tickers(*targets);
        if (tickers.isEmpty())
            throw ScanAborted(u"No ticker to search for."_s);
        log().info(u"Targeted scan: "_s + tickers.join(u", "_s));
        return tickers;
    }
    auto [tickers, found] = load_watchlist(scan.cfg.csv_path);
    // A missing watchlist is reported but does not stop the scan, which goes on with the list
    // load_watchlist returned.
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
                // This phase fills the first 20 points of the progress bar: 50 of 200 tickers give
                // 5. A total of zero goes straight to 20 instead of dividing by it.
                reporter.progress(of > 0 ? int(double(done) / double(of) * 20.0) : 20);
                reporter.status(u"Phase 1/4: Ticker info %1/%2…"_s.arg(done).arg(of));
            },
            scan.cfg.ticker_ttl_days, false, [&reporter] { return reporter.cancelled(); },
            [&api = scan.api](const QStringList& symbols) {
                // Cached chains of tickers with fresh fundamentals are dropped, so phase 2 fetches
                // those again.
                const int dropped = api.chains().invalidate(symbols);
                if (dropped > 0)
                    log().info(
                        u"Chain cache: dropped %1 entries whose fundamentals were just refreshed"_s.arg(dropped));
            },
            &not_fetched);
    } catch (const std::exception& e) {
        log().error(u"Ticker info fetch failed: "_s + error_text(e));
        // Turned into ScanAborted so the message can serve as the scan's final status line, like
        // the other ways a scan stops early.
        throw ScanAborted(u"Could not fetch ticker info from Tastytrade: "_s + error_text(e));
    }
    // Checked before the warning below, so tickers skipped by a cancellation are not reported as
    // failed requests.
    check_cancel(reporter);
    // Not fatal: these tickers go on without dates. The pre-filter still drops them if a minimum
    // cap or known earnings are required.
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
    // Stops here so that phase 2 is not started with nothing to fetch.
    if (survivors.isEmpty())
        throw ScanAborted(u"All tickers excluded by pre-filter."_s);
    return survivors;
}

void warn_of_cache_evictions(TastytradeAPI& api, int n_survivors)
{
    const ordered_json stats = api.chains().stats();
    // The statistics are loose JSON, so the key and its type are checked before reading. A missing
    // or odd value counts as no evictions and gives no warning.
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

// "21/45" for the first pair alone, "21/45, 30/60" with the extra pairs.
QString pair_labels(const ScanSettings& cfg)
{
    QStringList labels;
    for (const DtePair& p : cfg.pairs())
        labels << p.label();
    return labels.join(u", "_s);
}

// Phase 2: the usable chains, one per ticker and pair, with their reference data attached.
std::vector<PairChain> fetch_chains(const Scan& scan, const QStringList& survivors, const QStringList& tickers,
                                    const std::map<QString, TickerInfo>& info)
{
    // Fetches the chains of all survivors, flattens them to one entry per ticker and pair, sorts
    // out the unusable ones and attaches the reference data. `tickers` is needed only for the
    // error text of a targeted scan.
    ScanReporter& reporter = scan.reporter;
    const ScanSettings& cfg = scan.cfg;
    const std::vector<DtePair> pairs = cfg.pairs();
    const int n_survivors = int(survivors.size());
    reporter.status(u"Phase 2/4: Fetching option chains (%1 tickers)…"_s.arg(n_survivors));
    reporter.progress(20);
    QString extra;
    // Extra pairs and a structure other than Call are added to the log line only when they are in
    // use.
    if (pairs.size() > 1) {
        QStringList labels;
        for (const DtePair& p : cfg.extra_pairs)
            labels << p.label();
        extra += u"  extra_pairs="_s + labels.join(u',');
    }
    if (cfg.structure != Structure::Call)
        extra += u"  structure="_s + structure_key(cfg.structure);
    log().info(u"Phase 2: chain fetch for %1 survivors  front_dte=%2±%3  back_dte=%4±%5  workers=%6"_s.arg(n_survivors)
                   .arg(cfg.front_dte)
                   .arg(cfg.front_flex)
                   .arg(cfg.back_dte)
                   .arg(cfg.back_flex)
                   .arg(cfg.workers)
               + extra);
    const double chain_ttl = double(cfg.chain_ttl);
    // One chain request per ticker serves every pair.
    auto fetched = parallel_map(
        [&](const QString& t) {
            return get_pair_chains(t, scan.api, pairs, cfg.front_flex, cfg.back_flex, chain_ttl,
                                   [&reporter] { return reporter.cancelled(); });
        },
        survivors, cfg.workers,
        [&reporter](int done, int of) {
            // Reported on each tenth ticker and on the last, to spare the reporter. The phase
            // covers 20 to 50 on the bar: 30 of 60 tickers give 35.
            if (done % 10 == 0 || done == of)
                reporter.progress(20 + int(double(done) / double(of) * 30.0));
        },
        [&reporter] { return reporter.cancelled(); });

    std::vector<PairChain> results;
    results.reserve(fetched.size() * pairs.size());
    for (auto& [ticker, result] : fetched) {
        if (result.has_value()) {
            for (PairChain& pc : result.value())
                results.push_back(std::move(pc));
        } else {
            // A ticker whose fetch threw becomes one rejected chain per pair, so the skip counts
            // are in chains, like the valid count: with two pairs, one failure adds 2 to
            // "exception".
            for (const DtePair& p : pairs)
                results.push_back(
                    PairChain{p, rejected_chain(ticker, u"exception:"_s + result.error_message()), {}, {}, {}});
        }
    }
    PairSweep sweep = sweep_pair_chains(std::move(results));
    // Must come before the empty test below, or a cancelled scan could end with "No valid option
    // chains found".
    check_cancel(reporter);
    log().info(u"Phase 2 done: %1 valid, skips=%2"_s.arg(sweep.chains.size()).arg(counts_dict(sweep.skips)));
    log().info(u"Chain cache: "_s + from_std(scan.api.chains().stats().dump()));
    log().info(u"Chain pacing: "_s + from_std(scan.api.rate().stats().dump()));
    warn_of_cache_evictions(scan.api, n_survivors);
    if (sweep.chains.empty()) {
        const QString reasons = join_counts(sweep.skips);
        if (scan.targeted)
            throw ScanAborted(u"%1: no usable option chain for %2 DTE (%3)."_s.arg(tickers.join(u", "_s))
                                  .arg(pair_labels(cfg))
                                  .arg(reasons));
        throw ScanAborted(u"No valid option chains found. Reasons: "_s + reasons);
    }
    // The dates and cap are attached only now, because the chain fetch was not given them.
    // apply_post_filter needs the dates, and the metrics copy all three into the row.
    for (PairChain& pc : sweep.chains) {
        ChainInfo& c = pc.chain;
        const auto it = info.find(c.ticker);
        const TickerInfo ti = it == info.end() ? TickerInfo{} : it->second;
        c.earnings_date = ti.earnings;
        c.market_cap = ti.market_cap;
        c.ex_div_date = ti.ex_div;
    }
    // The move is needed: a member of a local object is not moved on return by itself, and the
    // whole vector would be copied.
    return std::move(sweep.chains);
}

// The post-filter, for a watchlist scan: events before the chosen expirations.
void apply_post_filter(const Scan& scan, std::vector<PairChain>& chains)
{
    if (scan.targeted)
        return;
    // Does by the chosen expirations what the pre-filter could only estimate from target days. The
    // label is for the log.
    const auto post = [&chains](bool front, bool back, std::optional<QDate> ChainInfo::*event, const QString& label) {
        const size_t removed = drop_events_before_expiry(chains, front, back, event);
        if (removed > 0)
            log().info(u"%1 post-filter removed %2; %3 remain"_s.arg(label).arg(removed).arg(chains.size()));
    };
    // Earnings go first, so a chain that fails both tests is logged under earnings.
    post(scan.cfg.front_earnings, scan.cfg.back_earnings, &ChainInfo::earnings_date, u"Earnings"_s);
    post(scan.cfg.front_dividend, scan.cfg.back_dividend, &ChainInfo::ex_div_date, u"Dividend"_s);
    if (chains.empty())
        throw ScanAborted(u"All tickers filtered out."_s);
}

// Phase 3a, then the strikes nearest the money: the option symbols to quote.
QStringList underlying_quotes_and_strikes(const Scan& scan, std::vector<PairChain>& chains, QStringList& equities)
{
    // Fills `equities` for the caller, which passes it on to the later quote phases, and returns
    // the option symbols. The list is appended to, so it must come in empty.
    ScanReporter& reporter = scan.reporter;
    for (const PairChain& pc : chains)
        equities << pc.chain.ticker;
    // Each pair of a ticker is a chain of its own; its underlying is quoted once.
    equities.removeDuplicates();
    reporter.status(u"Phase 3/4: Equity quotes (%1 symbols)…"_s.arg(equities.size()));
    reporter.indeterminate(true);
    log().info(u"Phase 3a: %1 equity symbols"_s.arg(equities.size()));
    const QuoteStep eq = quote_step(
        scan.stream, scan.api, equities, equities, equities, [](const Quote& q) { return q.price() > 0; },
        EQUITY_QUOTE_TIMEOUT, u"Phase 3a equity quotes"_s, scan.ready_wait_ms, reporter);
    // The busy indicator is ended before check_cancel can throw, so a cancelled scan does not
    // leave it running.
    reporter.indeterminate(false);
    check_cancel(reporter);
    int eq_priced = 0;
    for (const QString& s : equities)
        eq_priced += eq.quotes.value(s).price() > 0 ? 1 : 0;
    log().info(u"Equity quotes: %1/%2 priced"_s.arg(eq_priced).arg(equities.size()));
    reporter.status(u"Equity quotes: %1/%2 priced — finding ATM strikes…"_s.arg(eq_priced).arg(equities.size()));

    // The structure passed here must be the one later given to ranked_rows, which prices these
    // legs as puts for Structure::Put and as calls otherwise.
    const QStringList options = place_atm_legs(chains, eq.quotes, scan.cfg.structure);
    if (options.isEmpty()) {
        // The one-shot fetch says what went wrong in its diagnostics. The stream has none, so a
        // fixed reason stands in.
        const QString reason = eq.diags.empty() ? u"no quotes arrived on the live stream"_s : describe_diags(eq.diags);
        throw ScanAborted(u"No equity prices from DXLink (%1). See Debug Log."_s.arg(reason));
    }
    return options;
}

// With open interest wanted a leg is complete once its Summary is in too.
QuoteStore::Predicate option_priced(bool oi)
{
    // The flag is captured by value because the predicate is used after this function has
    // returned.
    return [oi](const Quote& q) { return q.bid > 0 && (!oi || q.open_interest); };
}

// Phase 3b.
QuoteMap option_quotes(const Scan& scan, const QStringList& equities, const QStringList& options)
{
    ScanReporter& reporter = scan.reporter;
    reporter.status(u"Phase 3/4: Option quotes (%1 contracts)…"_s.arg(options.size()));
    reporter.indeterminate(true);
    log().info(u"Phase 3b: %1 option symbols"_s.arg(options.size()));
    const bool oi = scan.open_interest;
    // The underlyings stay subscribed along with the options, but the wait is for the options
    // alone. Summary events are requested only when open interest is wanted.
    const QuoteStep opt = quote_step(scan.stream, scan.api, equities + options, equities, options, option_priced(oi),
                                     OPTION_QUOTE_TIMEOUT, u"Phase 3b option quotes"_s, scan.ready_wait_ms, reporter,
                                     oi ? options : QStringList{});
    reporter.indeterminate(false);
    check_cancel(reporter);
    // These counts are for the log. Contracts without a price do not stop the scan; their rows
    // drop out when the metrics are calculated.
    int opt_priced = 0;
    int with_oi = 0;
    for (const QString& s : options) {
        const Quote q = opt.quotes.value(s);
        opt_priced += q.bid > 0 ? 1 : 0;
        with_oi += q.open_interest ? 1 : 0;
    }
    log().info(u"Option quotes: %1/%2 priced"_s.arg(opt_priced).arg(options.size()));
    if (oi)
        log().info(u"Open interest: %1/%2 reported"_s.arg(with_oi).arg(options.size()));
    return opt.quotes;
}

// Phase 3c, for doubles: the 35-delta strikes need the front at-the-money IV,
// so their legs join the scan's symbols once the at-the-money legs are priced.
void double_side_quotes(const Scan& scan, std::vector<PairChain>& chains, const QStringList& equities,
                        const QStringList& options, QuoteMap& quotes)
{
    // Changes both the chains, which receive their sides, and `quotes`, which receives the new
    // legs. It must therefore run after option_quotes and before the ranking.
    const QStringList sides = place_double_sides(chains, quotes, scan.cfg.iv_method);
    // No double could be placed, so there is nothing to quote. The rows fall back to call
    // calendars with a note.
    if (sides.isEmpty())
        return;
    ScanReporter& reporter = scan.reporter;
    reporter.status(u"Phase 3/4: Double-calendar legs (%1 contracts)…"_s.arg(sides.size()));
    reporter.indeterminate(true);
    log().info(u"Phase 3c: %1 double-calendar leg symbols"_s.arg(sides.size()));
    const bool oi = scan.open_interest;
    // Subscribes the at-the-money legs again beside the sides and keeps their Summary events, but
    // waits for and returns the sides only.
    const QuoteStep step = quote_step(scan.stream, scan.api, equities + options + sides, equities, sides,
                                      option_priced(oi), OPTION_QUOTE_TIMEOUT, u"Phase 3c double-calendar leg quotes"_s,
                                      scan.ready_wait_ms, reporter, oi ? options + sides : QStringList{});
    reporter.indeterminate(false);
    check_cancel(reporter);
    int priced = 0;
    for (const QString& s : sides)
        priced += step.quotes.value(s).bid > 0 ? 1 : 0;
    log().info(u"Double-calendar legs: %1/%2 priced"_s.arg(priced).arg(sides.size()));
    // Merged into the existing map, since the ranking needs the at-the-money legs as well. A
    // symbol present in both takes the newer quote.
    for (auto it = step.quotes.cbegin(); it != step.quotes.cend(); ++it)
        quotes.insert(it.key(), it.value());
}

// The liquidity and forward-factor post-filters, for a watchlist scan.
QList<ScanResult> apply_row_post_filter(const Scan& scan, const QList<ScanResult>& rows)
{
    if (scan.targeted)
        return rows;
    PostFilterCounts by;
    // Runs on ranked rows and keeps their order, so no second sort is needed.
    QList<ScanResult> kept = apply_row_filters(rows, scan.cfg, by);
    if (by.total() > 0) {
        log().info(
            u"Post-filter dropped: fwd_factor=%1 leg_spread=%2 open_interest=%3; %4/%5 remain"_s.arg(by.fwd_factor)
                .arg(by.leg_spread)
                .arg(by.open_interest)
                .arg(kept.size())
                .arg(rows.size()));
        scan.reporter.status(u"Post-filter dropped %1; %2 remain"_s.arg(by.total()).arg(kept.size()));
    }
    return kept;
}

} // namespace

// Runs all phases on the calling thread and returns the ranked rows, possibly none. Null is
// allowed for the reporter, which is then replaced by the log, and for the stream, which means
// one-shot fetches. Tickers given make the scan a targeted one.
QList<ScanResult> run_scan(TastytradeAPI& api, MarketDataSession& market_data, const ordered_json& settings,
                           ScanReporter* reporter_in, const std::optional<QStringList>& tickers_in, QuoteStream* stream,
                           int ready_wait_ms, bool open_interest_shown)
{
    NullReporter null_reporter;
    ScanReporter& reporter = reporter_in ? *reporter_in : null_reporter;
    const SettingRead<ScanSettings> read = read_scan_settings(settings);
    // Bad settings throw a plain runtime_error, not ScanAborted. As ScanAborted derives from it, a
    // caller that treats them differently must catch ScanAborted first.
    if (!read)
        throw std::runtime_error(read.error().toStdString());
    // A reference into `read`, which therefore has to live as long as the scan uses cfg.
    const ScanSettings& cfg = read.value();
    // Filled by position, so these values must stay in the order of the struct's members. Open
    // interest is fetched when it is to be shown or when a minimum must be checked against it.
    const Scan scan{api,
                    market_data,
                    reporter,
                    cfg,
                    stream,
                    ready_wait_ms,
                    tickers_in.has_value(),
                    open_interest_shown || cfg.min_open_interest > 0};

    const QStringList tickers = prepare_tickers(scan, tickers_in);
    const std::map<QString, TickerInfo> info = fetch_reference_data(scan, tickers);
    const QStringList survivors = apply_prefilter(scan, tickers, info);
    std::vector<PairChain> chains = fetch_chains(scan, survivors, tickers, info);
    // The chains are narrowed before any quote is requested, which keeps the subscriptions to
    // tickers that can still give a row.
    apply_post_filter(scan, chains);
    QStringList equities;
    const QStringList options = underlying_quotes_and_strikes(scan, chains, equities);
    QuoteMap quotes = option_quotes(scan, equities, options);
    // Left out for the other structures, whose legs are all priced by now.
    if (cfg.structure == Structure::Double)
        double_side_quotes(scan, chains, equities, options, quotes);

    reporter.status(u"Phase 4/4: Calculating calendar spread metrics…"_s);
    reporter.progress(85);
    log().info(u"Phase 4: calculating metrics"_s);
    // A targeted scan passes no minimum price, so a ticker asked for by name is not dropped for
    // being cheap.
    const QList<ScanResult> rows =
        apply_row_post_filter(scan,
                              ranked_rows(chains, quotes, cfg.iv_method,
                                          scan.targeted ? std::nullopt : std::optional(cfg.min_price), cfg.structure));
    log().info(u"Scan complete: %1 setups found"_s.arg(rows.size()));
    return rows;
}

} // namespace kestrive
