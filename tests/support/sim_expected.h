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

inline double quote_price(const sim::SimQuote& q)
{
    if (std::isfinite(q.last) && q.last > 0)
        return q.last;
    if (std::isfinite(q.bid) && std::isfinite(q.ask))
        return (q.bid + q.ask) / 2;
    return 0;
}

inline double or_zero(double v)
{
    return std::isfinite(v) ? v : 0.0;
}

// The row an independent reading of the simulator's own chain and quotes
// gives for `symbol` (targets 21/45, no flex, midpoint), or nothing.
inline std::optional<ScanResult> expected_row(const sim::MarketModel& market, const QString& symbol)
{
    const sim::SimTicker* t = market.ticker(symbol);
    if (!t || t->expirations.size() < 2)
        return std::nullopt;
    const QDate today = QDate::currentDate();
    std::vector<int> dtes;
    for (const sim::SimExpiration& e : t->expirations)
        dtes.push_back(int(today.daysTo(e.date)) - 1); // whole days to that midnight, after midnight now
    const auto nearest = [&dtes](int target) {
        size_t best = 0;
        for (size_t i = 1; i < dtes.size(); ++i)
            if (std::abs(dtes[i] - target) < std::abs(dtes[best] - target))
                best = i;
        return best;
    };
    const size_t f = nearest(21);
    const size_t b = nearest(45);
    if (dtes[f] <= 0 || b <= f)
        return std::nullopt;
    const sim::SimExpiration& front = t->expirations[f];
    const sim::SimExpiration& back = t->expirations[b];
    const double spot = quote_price(*market.quote(symbol));
    const sim::SimStrike* fs = nullptr;
    const sim::SimStrike* bs = nullptr;
    for (const sim::SimStrike& s : front.strikes) {
        const auto match = std::find_if(back.strikes.begin(), back.strikes.end(),
                                        [&s](const sim::SimStrike& o) { return o.strike_text == s.strike_text; });
        if (match == back.strikes.end())
            continue;
        if (!fs || std::fabs(s.strike - spot) < std::fabs(fs->strike - spot)) {
            fs = &s;
            bs = &*match;
        }
    }
    if (!fs)
        return std::nullopt;
    const sim::SimQuote fq = *market.quote(fs->call_streamer);
    const sim::SimQuote bq = *market.quote(bs->call_streamer);
    const auto calc = test::independent_calendar(spot, fs->strike, dtes[f], dtes[b], or_zero(fq.bid), or_zero(fq.ask),
                                                 or_zero(bq.bid), or_zero(bq.ask));
    if (!calc)
        return std::nullopt;
    return scan_result(symbol)
        .price(spot)
        .strike(fs->strike)
        .dtes(dtes[f], dtes[b])
        .front(fq.bid, fq.ask)
        .back(bq.bid, bq.ask)
        .ivs(calc->front_iv, calc->back_iv, calc->fwd_iv)
        .fwd_factor(calc->fwd_factor)
        .debit(calc->debit)
        .earnings({})
        .symbols(fs->call_streamer, bs->call_streamer)
        .expiries(front.date.toString(Qt::ISODate), back.date.toString(Qt::ISODate))
        .build();
}

// The first of `candidates` whose calendar the simulator prices today: it
// leaves a few contracts without a bid, chosen by symbol and so by date.
inline QString priced_ticker(const sim::MarketModel& market, const QStringList& candidates)
{
    for (const QString& symbol : candidates)
        if (expected_row(market, symbol))
            return symbol;
    return {};
}

} // namespace kestrive::test
