/*
 * Works out the scan rows a simulated market should produce, so that tests can compare them with
 * the product's own. Each requested pair of day counts is mapped to two listed expirations, then
 * to the shared strike nearest the spot price, and its quotes go through the independent
 * calculations to fill a row. For a double, that row is the starting point, and it is upgraded
 * only if both extra sides can be priced. A pair that cannot be priced leaves no row, so the
 * result may be shorter than the list of pairs.
 */
#pragma once
// What a scan row must be, read independently from the simulator's own chain
// and quotes (targets 21/45 DTE, no flex, midpoint), for the net and e2e tests.

#include "core/data_models.h"
#include "market_model.h"

#include "independent_ff.h"
#include "scan_result_builder.h"

#include <QDate>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace kestrive::test {

using namespace Qt::StringLiterals;

// A finite, positive last trade wins over the midpoint. With no usable last, bid 99 and ask 101
// give 100; if either side is not finite as well, the result is 0.
inline double quote_price(const sim::SimQuote& q)
{
    if (std::isfinite(q.last) && q.last > 0)
        return q.last;
    if (std::isfinite(q.bid) && std::isfinite(q.ask))
        return (q.bid + q.ask) / 2;
    return 0;
}

// Turns a NaN or infinite quote side into 0, so the later arithmetic and the bid tests see a plain
// number.
inline double or_zero(double v)
{
    return std::isfinite(v) ? v : 0.0;
}

// The rows an independent reading of the simulator gives for `symbol` on each
// of `pairs` (no flex, midpoint) as `structure` builds them: a pair whose
// nearest expirations an earlier pair already took is not repeated; a put
// calendar prices the puts at the strike nearest the money; a double keeps the
// at-the-money call calendar's figures and adds the calls and puts whose front
// deltas (at the front at-the-money IV) lie nearest +0.35 and -0.35.
inline std::vector<ScanResult> expected_rows(const sim::MarketModel& market, const QString& symbol,
                                             const std::vector<DtePair>& pairs, Structure structure)
{
    std::vector<ScanResult> rows;
    const sim::SimTicker* t = market.ticker(symbol);
    // A calendar needs a front and a back expiration, so an unknown symbol or one with fewer than
    // two expirations has no rows.
    if (!t || t->expirations.size() < 2)
        return rows;
    const QDate today = QDate::currentDate();
    std::vector<int> dtes;
    // One day less than the calendar distance: an expiration 22 days from today counts as 21. The
    // list runs parallel to t->expirations, so an index into one is valid in the other.
    for (const sim::SimExpiration& e : t->expirations)
        dtes.push_back(int(today.daysTo(e.date)) - 1);
    // Returns an index, not a day count. The strict comparison keeps the earlier entry on a tie:
    // for target 21, day counts 18 and 24 are both 3 away and the one listed first is chosen.
    const auto nearest = [&dtes](int target) {
        size_t best = 0;
        for (size_t i = 1; i < dtes.size(); ++i)
            if (std::abs(dtes[i] - target) < std::abs(dtes[best] - target))
                best = i;
        return best;
    };
    const double spot = quote_price(*market.quote(symbol));
    const bool put = structure == Structure::Put;
    std::vector<std::pair<size_t, size_t>> taken;
    for (const DtePair& pair : pairs) {
        const size_t f = nearest(pair.front);
        const size_t b = nearest(pair.back);
        // The front must have at least one day left and the back must come later in the list. Both
        // targets can land on the same expiration when few are listed, and then b equals f and the
        // pair is dropped.
        if (dtes[f] <= 0 || b <= f || std::find(taken.begin(), taken.end(), std::pair(f, b)) != taken.end())
            continue;
        // Recorded before pricing, so a later pair that maps to the same two expirations is
        // skipped even if this one yields no row.
        taken.emplace_back(f, b);
        const sim::SimExpiration& front = t->expirations[f];
        const sim::SimExpiration& back = t->expirations[b];
        // Holds front and back entries for strikes listed in both expirations, in the front's
        // order. The pointers refer into the market's own ticker data, which must stay unchanged
        // while they are in use.
        std::vector<std::pair<const sim::SimStrike*, const sim::SimStrike*>> common;
        for (const sim::SimStrike& s : front.strikes) {
            const auto match = std::find_if(back.strikes.begin(), back.strikes.end(),
                                            [&s](const sim::SimStrike& o) { return o.strike_text == s.strike_text; });
            if (match != back.strikes.end())
                common.emplace_back(&s, &*match);
        }
        if (common.empty())
            continue;
        // Starts from the first shared strike and moves only to a strictly nearer one, so with
        // spot 100 and strikes 95 and 105 the one listed first stays.
        auto atm = common.front();
        for (const auto& c : common)
            if (std::fabs(c.first->strike - spot) < std::fabs(atm.first->strike - spot))
                atm = c;
        const QString fsym = put ? atm.first->put_streamer : atm.first->call_streamer;
        const QString bsym = put ? atm.second->put_streamer : atm.second->call_streamer;
        const sim::SimQuote fq = *market.quote(fsym);
        const sim::SimQuote bq = *market.quote(bsym);
        const auto calc = independent_calendar(spot, atm.first->strike, dtes[f], dtes[b], or_zero(fq.bid),
                                               or_zero(fq.ask), or_zero(bq.bid), or_zero(bq.ask), put);
        if (!calc)
            continue;
        ScanResult row = scan_result(symbol)
                             .price(spot)
                             .strike(atm.first->strike)
                             .dtes(dtes[f], dtes[b])
                             .front(fq.bid, fq.ask)
                             .back(bq.bid, bq.ask)
                             .ivs(calc->front_iv, calc->back_iv, calc->fwd_iv)
                             .fwd_factor(calc->fwd_factor)
                             .debit(calc->debit)
                             .earnings({})
                             .symbols(fsym, bsym)
                             .expiries(front.date.toString(Qt::ISODate), back.date.toString(Qt::ISODate))
                             .build();
        // The pair as requested, while the row's DTEs are those of the expirations found: a 21/45
        // request may carry 18 and 46.
        row.pair = pair;
        // A double starts out labelled as a call and changes only once both of its sides are
        // priced, so each fallback below leaves a complete call row.
        row.structure = put ? Structure::Put : Structure::Call;
        if (structure == Structure::Double) {
            const double t1 = dtes[f] / 365.0;
            // Finds the shared strike whose front delta is nearest the target, or nothing if no
            // gap compares below the starting limit, as when the deltas are NaN.
            const auto pick =
                [&](bool put_side) -> std::optional<std::pair<const sim::SimStrike*, const sim::SimStrike*>> {
                std::optional<std::pair<const sim::SimStrike*, const sim::SimStrike*>> best;
                double best_gap = 1e9;
                const double target = put_side ? -0.35 : 0.35;
                for (const auto& c : common) {
                    // Put deltas are negative, hence the signed target: a put at -0.30 is 0.05
                    // away from -0.35.
                    const double gap =
                        std::fabs(independent_delta(spot, c.first->strike, t1, calc->front_iv, put_side) - target);
                    // On equal gaps the strike further from spot wins, so here the order of the
                    // list decides only when the distances match too.
                    if (gap < best_gap
                        || (gap == best_gap
                            && std::fabs(c.first->strike - spot) > std::fabs(best->first->strike - spot))) {
                        best = c;
                        best_gap = gap;
                    }
                }
                return best;
            };
            const auto call_pick = pick(false);
            const auto put_pick = pick(true);
            // One strike for both sides would not be two separate calendars, so the at-the-money
            // row is kept with a note saying why.
            if (!call_pick || !put_pick || call_pick->first->strike == put_pick->first->strike) {
                row.structure_note = u"35-delta strikes coincide: at-the-money call calendar"_s;
                rows.push_back(row);
                continue;
            }
            // Prices one calendar of the double from its own quotes and solves its own
            // volatilities, instead of reusing the at-the-money ones. Gives nothing if a bid is
            // missing or a volatility is not found or is at most 0.01.
            const auto side = [&](const std::pair<const sim::SimStrike*, const sim::SimStrike*>& legs,
                                  bool put_side) -> std::optional<CalendarSide> {
                CalendarSide c;
                c.strike = legs.first->strike;
                c.put = put_side;
                c.front_sym = put_side ? legs.first->put_streamer : legs.first->call_streamer;
                c.back_sym = put_side ? legs.second->put_streamer : legs.second->call_streamer;
                const sim::SimQuote sf = *market.quote(c.front_sym);
                const sim::SimQuote sb = *market.quote(c.back_sym);
                c.f_bid = or_zero(sf.bid);
                c.f_ask = or_zero(sf.ask);
                c.b_bid = or_zero(sb.bid);
                c.b_ask = or_zero(sb.ask);
                if (!(c.f_bid > 0) || !(c.b_bid > 0))
                    return std::nullopt;
                const auto fiv = independent_iv((c.f_bid + c.f_ask) / 2, spot, c.strike, t1, 0.04, put_side);
                const auto biv =
                    independent_iv((c.b_bid + c.b_ask) / 2, spot, c.strike, dtes[b] / 365.0, 0.04, put_side);
                if (!fiv || !biv || *fiv <= 0.01 || *biv <= 0.01)
                    return std::nullopt;
                c.front_iv = *fiv;
                c.back_iv = *biv;
                // Back midpoint less front midpoint: a back of 3.0/3.4 and a front of 2.0/2.2 cost
                // 3.2 - 2.1 = 1.1.
                c.debit = (c.b_bid + c.b_ask) / 2 - (c.f_bid + c.f_ask) / 2;
                return c;
            };
            const auto call_side = side(*call_pick, false);
            const auto put_side = side(*put_pick, true);
            // Both sides are needed; if one fails, the other is discarded too and the row stays a
            // call.
            if (!call_side || !put_side) {
                row.structure_note = u"35-delta legs not priced: at-the-money call calendar"_s;
            } else {
                row.structure = Structure::Double;
                row.call_side = call_side;
                row.put_side = put_side;
                // Replaces the at-the-money debit with the cost of both calendars: sides of 1.1
                // and 0.9 give 2.0. The row's volatilities and forward factor are left as they
                // were.
                row.debit = call_side->debit + put_side->debit;
            }
        }
        rows.push_back(row);
    }
    return rows;
}

// The row an independent reading of the simulator's own chain and quotes
// gives for `symbol` (targets 21/45, no flex, midpoint, the call calendar),
// or nothing.
inline std::optional<ScanResult> expected_row(const sim::MarketModel& market, const QString& symbol)
{
    // A single pair can give at most one row, so the front of the list is the whole answer.
    const std::vector<ScanResult> rows = expected_rows(market, symbol, {DtePair{21, 45}}, Structure::Call);
    return rows.empty() ? std::nullopt : std::optional<ScanResult>(rows.front());
}

// The first of `candidates` whose calendar the simulator prices today: it
// leaves a few contracts without a bid, chosen by symbol and so by date.
inline QString priced_ticker(const sim::MarketModel& market, const QStringList& candidates)
{
    // Runs the full calculation for each candidate in order and stops at the first that gives a
    // row. An empty string means none did.
    for (const QString& symbol : candidates)
        if (expected_row(market, symbol))
            return symbol;
    return {};
}

} // namespace kestrive::test
