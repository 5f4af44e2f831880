/*
 * Turns a symbol's option chain into the expirations, strikes and streamer symbols of a
 * two-expiration spread. A scan picks a front and back expiration for each DTE pair and keeps the
 * strikes both share, and once quotes are known place_atm_legs fills in the price, strike and
 * symbols. For a known position, resolve_legs_in_chain looks up exact expirations and strikes, and
 * chain_choices lists what that lookup could find. Failures travel differently: selection returns
 * a ChainInfo with a skip reason, leg resolution throws std::runtime_error, and chain choices
 * carry an error text.
 */
#include "scan/chain_selection.h"

#include "broker/tastytrade_api.h"
#include "core/dates.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

QString from_std(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// A double as the shortest text that reads back to it, with ".0" on whole
// numbers (the way the broker's own messages write a strike).
QString number_text(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // 450 becomes "450.0", while 452.5, exponent forms, infinities and NaN are left as Qt writes
    // them.
    if (std::isfinite(value) && !text.contains(u'.') && !text.contains(u'e'))
        text += u".0"_s;
    return text;
}

QString streamer_symbol(const StrikeEntry& entry)
{
    return from_std(entry.call_streamer_symbol);
}

} // namespace

// With now at 10 January 09:30, an expiration on 19 January is 9 calendar days off but counts as
// 8; at exactly midnight it counts as 9. An expiration dated today is 0 only at midnight and -1
// for the rest of the day, so callers must expect negative values.
int chain_dte(const QDate& date, const QDateTime& now)
{
    // Naive local arithmetic: midnight of `date` minus now, floored to whole days.
    const qint64 days = now.date().daysTo(date);
    const bool past_midnight = now.time().msecsSinceStartOfDay() > 0;
    return int(days - (past_midnight ? 1 : 0));
}

// Returns the index of the DTE nearest the target, or -1 when none qualifies. A positive flex
// demands a DTE above zero and within that distance; a flex of 0 or less accepts anything, expired
// dates included. Ties go to the earlier entry: for {8, 28, 36}, target 32 and flex 5, both 28 and
// 36 are 4 away and index 1 wins.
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

ChainInfo rejected_chain(const QString& symbol, const QString& reason)
{
    ChainInfo info;
    info.ticker = symbol;
    info.skip_reason = reason;
    return info;
}

namespace {

// One pair's pick among expirations already read.
ChainInfo select_pair(const QString& symbol, const std::vector<ChainExpiration>& exps, const std::vector<QDate>& dates,
                      const std::vector<int>& dtes, int front_dte, int back_dte, int front_flex, int back_flex)
{
    const int f = pick_expiration(dtes, front_dte, front_flex);
    if (f < 0)
        return rejected_chain(symbol, u"no_front_in_flex:%1±%2"_s.arg(front_dte).arg(front_flex));
    const int b = pick_expiration(dtes, back_dte, back_flex);
    if (b < 0)
        return rejected_chain(symbol, u"no_back_in_flex:%1±%2"_s.arg(back_dte).arg(back_flex));
    // Matters when flex is not positive, since pick_expiration then lets expired dates through.
    // The maximum can be taken because a valid f means the list is not empty.
    if (dtes[size_t(f)] <= 0)
        return rejected_chain(symbol, u"all_expired:max_dte=%1"_s.arg(*std::max_element(dtes.begin(), dtes.end())));
    // Compares positions in the list, so it means "later" only while the chain lists its
    // expirations in ascending date order. It also rejects a pair whose two targets landed on the
    // same expiration: for DTEs {8, 36}, targets 30 and 32 without flex both pick 36.
    if (b <= f)
        return rejected_chain(symbol, u"back_not_after_front:f=%1,b=%2"_s.arg(dtes[size_t(f)]).arg(dtes[size_t(b)]));

    const ChainExpiration& front = exps[size_t(f)];
    const ChainExpiration& back = exps[size_t(b)];
    // std::set_intersection needs both inputs sorted by the same ordering, which the sets provide;
    // they also collapse repeated strikes.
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
        return rejected_chain(symbol, u"no_common_strikes"_s);

    ChainInfo info;
    info.ticker = symbol;
    info.front_dte = dtes[size_t(f)];
    info.back_dte = dtes[size_t(b)];
    info.front_exp_date = dates[size_t(f)];
    info.back_exp_date = dates[size_t(b)];
    // The strikes are copied in the chain's order, not the set's. The comparable test has to come
    // before contains: a NaN is neither less nor greater than any double, so the set would treat
    // it as equivalent to one it holds and report a match.
    for (const StrikeEntry& s : front.strikes)
        if (comparable(s.strike_price) && common.contains(s.strike_price))
            info.front_strikes.push_back(s);
    for (const StrikeEntry& s : back.strikes)
        if (comparable(s.strike_price) && common.contains(s.strike_price))
            info.back_strikes.push_back(s);
    return info;
}

// Every pair's pick, in order, nothing dropped; a failure rejects them all.
std::vector<ChainInfo> select_each_pair(const QString& symbol, const CompactChain& chain,
                                        const std::vector<DtePair>& pairs, int front_flex, int back_flex,
                                        const QDateTime& now)
{
    // The same rejection is repeated once per pair, so the result lines up with `pairs` by index
    // on every path. without_repeats and select_chain depend on that.
    const auto all = [&pairs, &symbol](const QString& reason) {
        return std::vector<ChainInfo>(pairs.size(), rejected_chain(symbol, reason));
    };
    try {
        if (chain.empty())
            return all(u"no_chain_data"_s);
        // Only the first entry of the chain is read; resolve_legs_in_chain and chain_choices do
        // the same, so all three see the same expirations.
        const std::vector<ChainExpiration>& exps = chain.front().expirations;
        if (exps.size() < 2)
            return all(u"too_few_expirations:%1"_s.arg(exps.size()));
        std::vector<QDate> dates;
        std::vector<int> dtes;
        for (const ChainExpiration& e : exps) {
            const std::optional<QDate> d =
                e.expiration_date ? parse_iso_date(from_std(*e.expiration_date)) : std::nullopt;
            // One unreadable date rejects every pair, not just the expiration that carries it. The
            // throw is caught below and becomes an "exception:" reason.
            if (!d)
                throw std::runtime_error("unreadable expiration-date "
                                         + (e.expiration_date ? "'" + *e.expiration_date + "'" : std::string("null")));
            dates.push_back(*d);
            dtes.push_back(chain_dte(*d, now));
        }
        std::vector<ChainInfo> out;
        out.reserve(pairs.size());
        for (const DtePair& p : pairs)
            out.push_back(select_pair(symbol, exps, dates, dtes, p.front, p.back, front_flex, back_flex));
        return out;
    } catch (const std::exception& e) {
        return all(u"exception:"_s + error_text(e));
    }
}

// Drops the accepted pairs whose expirations an earlier accepted pair already chose.
std::vector<PairChain> without_repeats(const std::vector<DtePair>& pairs, std::vector<ChainInfo> chosen)
{
    std::vector<PairChain> out;
    for (size_t i = 0; i < pairs.size() && i < chosen.size(); ++i) {
        ChainInfo& c = chosen[i];
        const bool repeat = c.ok() && std::any_of(out.begin(), out.end(), [&c](const PairChain& earlier) {
                                return earlier.chain.ok() && earlier.chain.front_exp_date == c.front_exp_date
                                    && earlier.chain.back_exp_date == c.back_exp_date;
                            });
        if (!repeat)
            out.push_back(PairChain{pairs[i], std::move(c), std::nullopt, std::nullopt, {}});
    }
    return out;
}

} // namespace

ChainInfo select_chain(const QString& symbol, const CompactChain& chain, int front_dte, int back_dte, int front_flex,
                       int back_flex, const QDateTime& now)
{
    // One pair in gives exactly one result out, rejected or not, so front() always has an element.
    return select_each_pair(symbol, chain, {DtePair{front_dte, back_dte}}, front_flex, back_flex, now).front();
}

std::vector<PairChain> select_pair_chains(const QString& symbol, const CompactChain& chain,
                                          const std::vector<DtePair>& pairs, int front_flex, int back_flex,
                                          const QDateTime& now)
{
    return without_repeats(pairs, select_each_pair(symbol, chain, pairs, front_flex, back_flex, now));
}

// Does not pass on a failed download: the failure becomes a rejection for every pair, so the
// caller handles it like any other skipped symbol.
std::vector<PairChain> get_pair_chains(const QString& symbol, TastytradeAPI& api, const std::vector<DtePair>& pairs,
                                       int front_flex, int back_flex, double cache_ttl_secs,
                                       const std::function<bool()>& cancelled)
{
    QString failure;
    try {
        const CompactChain chain = api.get_option_chain(symbol, 5, 30.0, cache_ttl_secs, cancelled);
        // The moment is taken after the chain has arrived and in local time, because chain_dte
        // works on the local date and time of day as they stand.
        return select_pair_chains(symbol, chain, pairs, front_flex, back_flex, QDateTime::currentDateTime());
    } catch (const std::exception& e) {
        failure = u"exception:"_s + error_text(e);
    } catch (...) {
        failure = u"exception:unknown error"_s;
    }
    return without_repeats(pairs, std::vector<ChainInfo>(pairs.size(), rejected_chain(symbol, failure)));
}

ChainInfo get_chain_info(const QString& symbol, TastytradeAPI& api, int front_dte, int back_dte, int front_flex,
                         int back_flex, double cache_ttl_secs, const std::function<bool()>& cancelled)
{
    // front() is valid because the repeat filter compares only with earlier pairs and so never
    // drops the first one.
    return get_pair_chains(symbol, api, {DtePair{front_dte, back_dte}}, front_flex, back_flex, cache_ttl_secs,
                           cancelled)
        .front()
        .chain;
}

// ---------------------------------------------------------------- strike nearest the money

std::optional<AtmStrikes> atm_strikes(const ChainInfo& chain, double price)
{
    const StrikeEntry* best = nullptr;
    double best_distance = std::numeric_limits<double>::infinity();
    for (const StrikeEntry& s : chain.front_strikes) {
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
        return std::nullopt;
    // Exact StrikePrice equality is enough here, because select_pair matched the two lists by the
    // same values.
    const auto back = std::find_if(chain.back_strikes.begin(), chain.back_strikes.end(),
                                   [best](const StrikeEntry& s) { return s.strike_price == best->strike_price; });
    if (back == chain.back_strikes.end())
        return std::nullopt;
    return AtmStrikes{best, &*back};
}

namespace {

// Sets the chain's price and its legs at the strike nearest the money; false
// when it has no positive price or no such strike.
bool place_atm_leg(ChainInfo& c, const QuoteMap& quotes, bool put)
{
    const double price = quotes.value(c.ticker).price();
    // Written as a negated comparison so that a NaN price is refused together with zero and
    // negative ones.
    if (!(price > 0))
        return false;
    // Stored before the strike search, so a chain without a usable strike still keeps its price
    // while its legs stay as they were.
    c.current_price = price;
    const std::optional<AtmStrikes> atm = atm_strikes(c, price);
    if (!atm)
        return false;
    c.front_sym = put ? from_std(atm->front->put_streamer_symbol) : streamer_symbol(*atm->front);
    c.back_sym = put ? from_std(atm->back->put_streamer_symbol) : streamer_symbol(*atm->back);
    c.strike = strike_value(atm->front->strike_price);
    return true;
}

void add_legs(QStringList& options, const ChainInfo& c)
{
    // A strike may lack a streamer symbol; the chain then still counts as placed, but the blank
    // must not end up in the list of options.
    if (!c.front_sym.isEmpty())
        options << c.front_sym;
    if (!c.back_sym.isEmpty())
        options << c.back_sym;
}

} // namespace

QStringList place_atm_legs(std::vector<ChainInfo>& chains, const QuoteMap& quotes)
{
    QStringList options;
    for (ChainInfo& c : chains)
        if (place_atm_leg(c, quotes, false))
            add_legs(options, c);
    return options;
}

// Structure::Put places put symbols; any other structure, Double included, gets the call symbols
// here.
QStringList place_atm_legs(std::vector<PairChain>& chains, const QuoteMap& quotes, Structure structure)
{
    QStringList options;
    for (PairChain& pc : chains)
        if (place_atm_leg(pc.chain, quotes, structure == Structure::Put))
            add_legs(options, pc.chain);
    // Two pairs may share an expiration, and so a leg.
    options.removeDuplicates();
    return options;
}

// ---------------------------------------------------------------- leg resolution

namespace {

QString leg_symbol(const StrikeEntry& entry, OptionRight right)
{
    return from_std(right == OptionRight::Put ? entry.put_streamer_symbol : entry.call_streamer_symbol);
}

} // namespace

// Finds both legs by exact expiration text and by strike, and throws std::runtime_error naming the
// ticker as soon as something is missing, so a returned PositionLegs has both of its symbols.
// Nothing is approximated: a nearby strike or date is never used instead.
PositionLegs resolve_legs_in_chain(const CompactChain& chain, const QString& ticker, double strike,
                                   const QString& front_expiry, const QString& back_expiry, const QDate& today,
                                   OptionRight right)
{
    if (chain.empty())
        throw std::runtime_error(QString(u"No option chain returned for "_s + ticker).toStdString());
    const bool put = right == OptionRight::Put;
    const std::vector<ChainExpiration>& exps = chain.front().expirations;
    // Both lookups return references into `chain` and take the first match. Dates are compared as
    // text, so the expiry must be spelled exactly as in the chain.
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
            // The small tolerance absorbs rounding in a stored strike: 450.0000005 finds 450,
            // while 450.5 does not. Strikes without a finite value are passed over.
            if (std::isfinite(v) && std::fabs(v - strike) <= 1e-6)
                return s;
        }
        throw std::runtime_error(u"%1: no %2 strike %3 on %4"_s
                                     .arg(ticker, label, number_text(strike), from_std(e.expiration_date.value_or("")))
                                     .toStdString());
    };
    const StrikeEntry& f = find_strike(front, put ? u"front put"_s : u"front"_s);
    const StrikeEntry& b = find_strike(back, put ? u"back put"_s : u"back"_s);
    PositionLegs legs;
    legs.front_streamer_symbol = leg_symbol(f, right);
    legs.back_streamer_symbol = leg_symbol(b, right);
    if (legs.front_streamer_symbol.isEmpty() || legs.back_streamer_symbol.isEmpty())
        throw std::runtime_error(QString(ticker
                                         + (put ? u": missing put-streamer-symbol on chain entry"_s
                                                : u": missing call-streamer-symbol on chain entry"_s))
                                     .toStdString());
    // Counts plain calendar days from `today`, without the time-of-day step in chain_dte: from 10
    // to 19 January is 9 here at any hour. Expirations in the past give 0, and so does a date that
    // cannot be parsed.
    const auto days = [&today](const QString& expiry) {
        const std::optional<QDate> d = parse_iso_date(expiry);
        return d ? int(std::max<qint64>(today.daysTo(*d), 0)) : 0;
    };
    legs.front_dte = days(front_expiry);
    legs.back_dte = days(back_expiry);
    return legs;
}

LegRequest LegRequest::of(const Position& p)
{
    return LegRequest{p.ticker, p.structure, p.strike, p.put_strike, p.front_expiry, p.back_expiry};
}

// Put and call requests use the main symbol fields with request.strike. A Double puts its calls
// there and its puts, at put_strike, in the put_ fields; the day counts come from the call lookup
// and hold for both, as the expirations are the same. If either lookup throws, nothing is
// returned.
PositionLegs resolve_legs_in_chain(const CompactChain& chain, const LegRequest& request, const QDate& today)
{
    const OptionRight right = request.structure == Structure::Put ? OptionRight::Put : OptionRight::Call;
    PositionLegs legs = resolve_legs_in_chain(chain, request.ticker, request.strike, request.front_expiry,
                                              request.back_expiry, today, right);
    if (request.structure == Structure::Double) {
        const PositionLegs puts = resolve_legs_in_chain(chain, request.ticker, request.put_strike, request.front_expiry,
                                                        request.back_expiry, today, OptionRight::Put);
        legs.put_front_streamer_symbol = puts.front_streamer_symbol;
        legs.put_back_streamer_symbol = puts.back_streamer_symbol;
    }
    return legs;
}

PositionLegs resolve_position_legs(TastytradeAPI& api, const QString& ticker, double strike,
                                   const QString& front_expiry, const QString& back_expiry,
                                   std::optional<qint64> cache_ttl_secs)
{
    // The put strike of 0.0 is only a filler, since put_strike is read for a Double alone.
    return resolve_position_legs(api, LegRequest{ticker, Structure::Call, strike, 0.0, front_expiry, back_expiry},
                                 cache_ttl_secs);
}

PositionLegs resolve_position_legs(TastytradeAPI& api, const LegRequest& request, std::optional<qint64> cache_ttl_secs)
{
    // With no TTL given the default applies, and a negative one is raised to 0 before it reaches
    // the API.
    const double ttl = double(std::max<qint64>(cache_ttl_secs.value_or(DEFAULT_CHAIN_TTL_SECS), 0));
    const CompactChain chain = api.get_option_chain(request.ticker, 5, 30.0, ttl);
    return resolve_legs_in_chain(chain, request, QDate::currentDate());
}

namespace {

// Uses the same tolerance as the strike lookup in resolve_legs_in_chain; the two must stay equal,
// or a strike offered as a choice might not resolve.
bool same_strike(double a, double b)
{
    return std::fabs(a - b) <= 1e-6;
}

} // namespace

// Returns the front expiration's own values, in their stored order, that have a partner on the
// back. An expiration that is not listed gives an empty result, the same as two expirations with
// nothing in common.
std::vector<double> ChainChoices::common_strikes(const QString& front_expiry, const QString& back_expiry,
                                                 OptionRight right) const
{
    const auto& listed = right == OptionRight::Put ? put_strikes : strikes;
    const auto front = listed.find(front_expiry);
    const auto back = listed.find(back_expiry);
    if (front == listed.end() || back == listed.end())
        return {};
    std::vector<double> both;
    for (const double s : front->second) {
        if (std::any_of(back->second.begin(), back->second.end(), [s](double b) { return same_strike(s, b); }))
            both.push_back(s);
    }
    return both;
}

bool ChainChoices::has_strike(const QString& expiry, double strike, OptionRight right) const
{
    const auto& listed = right == OptionRight::Put ? put_strikes : strikes;
    const auto it = listed.find(expiry);
    // An unknown expiration answers false, and the end check must come first because `it` is
    // dereferenced after it.
    return it != listed.end()
        && std::any_of(it->second.begin(), it->second.end(), [strike](double s) { return same_strike(s, strike); });
}

ChainChoices chain_choices(const CompactChain& chain, const QString& ticker)
{
    ChainChoices choices;
    choices.ticker = ticker;
    if (chain.empty()) {
        choices.error = u"No option chain returned for "_s + ticker;
        return choices;
    }
    // Only what resolve_legs_in_chain would find: dated expirations, finite strikes with a streamer symbol.
    for (const ChainExpiration& e : chain.front().expirations) {
        if (!e.expiration_date)
            continue;
        const QString date = from_std(*e.expiration_date);
        // When a date appears twice the first entry wins, which is also the one
        // resolve_legs_in_chain would find.
        if (choices.strikes.count(date))
            continue;
        const auto listed = [&e](OptionRight right) {
            std::vector<double> found;
            for (const StrikeEntry& s : e.strikes) {
                const double v = strike_value(s.strike_price);
                // Calls and puts are listed separately because a strike can have a symbol for one
                // side only; such a strike is offered for that side alone.
                if (std::isfinite(v) && !leg_symbol(s, right).isEmpty())
                    found.push_back(v);
            }
            std::sort(found.begin(), found.end());
            // std::unique only compares neighbours, so the sort has to come first. Strikes within
            // the tolerance of each other collapse into the lowest one.
            found.erase(std::unique(found.begin(), found.end(), same_strike), found.end());
            return found;
        };
        choices.expirations << date;
        // Both maps receive every listed date, even with an empty strike list, so an expiration
        // can be offered although no strike on one side is usable.
        choices.strikes.emplace(date, listed(OptionRight::Call));
        choices.put_strikes.emplace(date, listed(OptionRight::Put));
    }
    return choices;
}

ChainChoices fetch_chain_choices(TastytradeAPI& api, const QString& ticker, std::optional<qint64> cache_ttl_secs,
                                 const std::function<bool()>& cancelled)
{
    // A failed or throwing fetch comes back as choices that hold only the ticker and the error
    // text, the same form chain_choices uses for an empty chain, so callers check one field for
    // both.
    try {
        const double ttl = double(std::max<qint64>(cache_ttl_secs.value_or(DEFAULT_CHAIN_TTL_SECS), 0));
        return chain_choices(api.get_option_chain(ticker, 5, 30.0, ttl, cancelled), ticker);
    } catch (const std::exception& e) {
        ChainChoices failed;
        failed.ticker = ticker;
        failed.error = QString::fromUtf8(e.what());
        return failed;
    }
}

} // namespace kestrive
