// The simulator's synthetic market: determinism and the variety the scan tests rely on.
#include "market_model.h"

#include <gtest/gtest.h>

#include <QSet>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace kestrive::sim;
using json = nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

// Pinned rather than read from the clock, so day counts, near-term expirations and the split of
// earnings into past and future come out the same on every run. Several bounds below were worked
// out from this date; moving it means checking them again.
const QDate TODAY(2026, 3, 2); // a Monday

// Sets only the seed and the date; everything else in MarketConfig keeps its default, so two
// configs made here differ in nothing but the seed.
MarketConfig config(quint64 seed)
{
    MarketConfig c;
    c.seed = seed;
    c.today = TODAY;
    return c;
}

// Works on its own copy and recurses through objects and arrays, so the two keys disappear at
// every depth while the caller's json stays as it was. Erasing a key that is absent does nothing,
// and scalars come back unchanged.
json without_timestamps(json j)
{
    if (j.is_object()) {
        j.erase("updated-at");
        j.erase("dividend-updated-at");
        for (auto& [k, v] : j.items())
            v = without_timestamps(v);
    } else if (j.is_array()) {
        for (auto& v : j)
            v = without_timestamps(v);
    }
    return j;
}

// Variance per year implied for the stretch between two expirations: total variance to b minus
// total variance to a, over the time between. With 0.50 at 30 days and 0.30 at 60 days it is
// (0.09*60 - 0.25*30) / 30 = -0.07, an inverted term structure. b must expire later than a, or the
// divisor is zero or negative.
double fwd_variance(const SimExpiration& a, const SimExpiration& b)
{
    const double t1 = a.dte / 365.0, t2 = b.dte / 365.0;
    return (b.atm_iv * b.atm_iv * t2 - a.atm_iv * a.atm_iv * t1) / (t2 - t1);
}

} // namespace

// Models a and b share a seed and must agree exactly; c has another seed and must differ for more
// than half of the sampled symbols.
TEST(SimMarket, SameSeedSameMarketOtherSeedOtherMarket)
{
    const MarketModel a(config(7)), b(config(7)), c(config(8));
    ASSERT_EQ(a.tickers(), b.tickers());
    int differing = 0;
    // Ask in a different order: chains must not depend on the order of first use.
    int compared = 0;
    // Samples every ninth ticker from the end of the list. The index is signed, so stepping below
    // zero ends the loop instead of wrapping around.
    for (qsizetype i = a.tickers().size() - 1; i >= 0; i -= 9, ++compared) {
        const QString s = a.tickers()[i];
        // Compared as dumped text, so the order of keys and the formatting of numbers have to
        // match as well as the values.
        const std::string chain = a.nested_chain(s).dump();
        ASSERT_EQ(chain, b.nested_chain(s).dump()) << s.toStdString();
        ASSERT_EQ(without_timestamps(a.market_metric(s)), without_timestamps(b.market_metric(s))) << s.toStdString();
        // The symbols come from a's list. One that c did not know would yield a null chain, as the
        // NOPE check further down shows, and would count as differing.
        if (chain != c.nested_chain(s).dump())
            ++differing;
    }
    EXPECT_GT(differing, compared / 2);

    const SimTicker* t = a.ticker(QStringLiteral("AAPL"));
    ASSERT_TRUE(t && !t->expirations.empty());
    const QString sym = t->expirations.front().strikes.front().call_streamer;
    const auto qa = a.quote(sym), qb = b.quote(sym);
    ASSERT_TRUE(qa && qb);
    // Exact equality on doubles is intended: the same seed has to reproduce the same arithmetic,
    // not merely a close price.
    EXPECT_EQ(qa->ask, qb->ask);
    EXPECT_EQ(a.quote(QStringLiteral("AAPL"))->bid, b.quote(QStringLiteral("AAPL"))->bid);
}

// Walks the whole watchlist once and tallies each kind of case, then requires every tally to be
// above zero. The comparisons add 0 or 1, so each tally is a plain count.
TEST(SimMarket, WatchlistHasTheVarietyAScanMeets)
{
    const MarketModel m(config(1));
    ASSERT_GT(m.tickers().size(), 300);
    int fewExpirations = 0, gaps = 0, inverted = 0, frontRich = 0, contango = 0, oneExpirationStrike = 0;
    int unknownCap = 0, pastEarnings = 0, futureEarnings = 0, unknownEarnings = 0, illiquid = 0, fractional = 0;
    for (const QString& s : m.tickers()) {
        const SimTicker* t = m.ticker(s);
        ASSERT_TRUE(t);
        unknownCap += !t->market_cap;
        unknownEarnings += !t->earnings;
        // The date is read only after the check that one is present. Earnings falling on TODAY
        // itself count as neither past nor future.
        pastEarnings += t->earnings && *t->earnings < TODAY;
        futureEarnings += t->earnings && *t->earnings > TODAY;
        fewExpirations += t->expirations.size() < 2;
        QHash<QString, int> strikeCount;
        for (size_t i = 0; i < t->expirations.size(); ++i) {
            const auto& e = t->expirations[i];
            EXPECT_GT(e.dte, 0);
            // Qt numbers the days from Monday as 1 to Sunday as 7, so this rejects weekends.
            EXPECT_LE(e.date.dayOfWeek(), Qt::Friday);
            EXPECT_FALSE(MarketModel::market_holidays(e.date.year()).contains(e.date));
            // A gap is a step of more than a week between neighbouring expirations, looked for
            // only within 60 days. Testing i > 0 first keeps the i - 1 lookup inside the list.
            if (i > 0 && e.dte < 60 && t->expirations[i - 1].date.daysTo(e.date) > 7)
                ++gaps;
            if (i > 0) {
                const double fv = fwd_variance(t->expirations[i - 1], e);
                inverted += fv < 0;
            }
            for (const auto& k : e.strikes) {
                // Keyed by the strike's text rather than its double, so equal strikes in different
                // expirations land on the same entry.
                strikeCount[k.strike_text] += 1;
                // A fractional strike counts only if its streamer symbol holds exactly two dots:
                // the leading one and the decimal point, as in a symbol that starts with a dot and
                // ends in 452.5.
                if (k.strike != std::round(k.strike))
                    fractional += k.call_streamer.contains(QLatin1Char('.'), Qt::CaseSensitive)
                        && k.call_streamer.count(QLatin1Char('.')) == 2;
            }
        }
        // Finds strikes listed in just one expiration. Tickers with a single expiration are left
        // out, since all their strikes would qualify trivially.
        for (auto it = strikeCount.cbegin(); it != strikeCount.cend(); ++it)
            oneExpirationStrike += t->expirations.size() > 1 && it.value() == 1;
        frontRich += t->shape == TermShape::FrontRich;
        contango += t->shape == TermShape::Contango;
        if (!t->expirations.empty()) {
            for (const auto& k : t->expirations.front().strikes)
                illiquid += m.is_illiquid(k.call_streamer);
        }
    }
    EXPECT_GT(fewExpirations, 0);
    EXPECT_GT(gaps, 0);
    EXPECT_GT(inverted, 0) << "some term structures must have a negative forward variance";
    EXPECT_GT(frontRich, 0);
    EXPECT_GT(contango, m.tickers().size() / 2);
    EXPECT_GT(oneExpirationStrike, 0);
    EXPECT_GT(unknownCap, 0);
    EXPECT_GT(unknownEarnings, 0);
    EXPECT_GT(pastEarnings, 0);
    EXPECT_GT(futureEarnings, 0);
    EXPECT_GT(illiquid, 0);
    EXPECT_GT(fractional, 0);
}

namespace {

// The ticker is dereferenced without a check, so the symbol has to be one the model knows.
QList<QDate> expiration_dates(const MarketModel& m, const QString& symbol)
{
    QList<QDate> dates;
    for (const auto& e : m.ticker(symbol)->expirations)
        dates << e.date;
    return dates;
}

// The flex is inclusive on both sides: a dte of 21 with a flex of 1 accepts 20 to 22 days. A
// ticker with no expirations gives false.
bool lists_near(const SimTicker& t, int dte, int flex)
{
    return std::any_of(t.expirations.begin(), t.expirations.end(),
                       [&](const SimExpiration& e) { return std::abs(e.dte - dte) <= flex; });
}

} // namespace

// Checks the listing twice, first on the model's own structures and then on the JSON chain built
// for SPY, so the weekly and monthly split has to survive the conversion.
TEST(SimMarket, IndexFundsListSeveralExpirationsAWeek)
{
    for (quint64 seed : {1, 2, 3}) {
        const MarketModel m(config(seed));
        for (const char* name : {"SPY", "QQQ", "IWM"}) {
            const QString symbol = QString::fromLatin1(name);
            SCOPED_TRACE(symbol.toStdString() + " seed " + std::to_string(seed));
            const SimTicker* t = m.ticker(symbol);
            ASSERT_TRUE(t);
            EXPECT_GE(t->expirations.size(), 30u);
            int near_term = 0, weekly = 0, monthly = 0;
            QSet<int> weekdays;
            for (const auto& e : t->expirations) {
                // From Monday 2 March, the Mondays, Wednesdays and Fridays up to 21 days out make
                // nine dates, so the minimum of eight below leaves room for one to be absent.
                if (e.dte <= 21) {
                    ++near_term;
                    weekdays.insert(e.date.dayOfWeek());
                }
                weekly += !e.monthly;
                monthly += e.monthly;
            }
            EXPECT_GE(near_term, 8) << "Monday, Wednesday and Friday for three weeks";
            // Set equality works both ways: all three weekdays must occur and no Tuesday or
            // Thursday may.
            EXPECT_EQ(weekdays, (QSet<int>{Qt::Monday, Qt::Wednesday, Qt::Friday}));
            EXPECT_GE(weekly, 15);
            EXPECT_GE(monthly, 12);
            EXPECT_TRUE(lists_near(*t, 21, 1) && lists_near(*t, 45, 2)) << "the default scan finds its expirations";
            EXPECT_GT(t->expirations.back().dte, 365);
        }
        // The broker tells the series apart by their type.
        const json exps = m.nested_chain(QStringLiteral("SPY"))["items"][0]["expirations"];
        int weekly = 0, regular = 0;
        for (const auto& e : exps) {
            weekly += e["expiration-type"] == "Weekly";
            regular += e["expiration-type"] == "Regular";
        }
        EXPECT_GE(weekly, 15);
        EXPECT_GE(regular, 12);
    }
}

TEST(SimMarket, FamiliarNamesListEveryFridayAndMonthlies)
{
    for (quint64 seed : {1, 2, 3}) {
        const MarketModel m(config(seed));
        for (const char* name : {"AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "META", "GOOGL"}) {
            const QString symbol = QString::fromLatin1(name);
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
            const SimTicker* t = m.ticker(symbol);
            ASSERT_TRUE(t);
            int monthly = 0, six_weeks = 0;
            for (size_t i = 0; i < t->expirations.size(); ++i) {
                const auto& e = t->expirations[i];
                monthly += e.monthly;
                if (e.dte <= 42) { // no week without an expiration (Good Friday's moves to Thursday)
                    ++six_weeks;
                    // The first expiration is measured from TODAY, later ones from their
                    // predecessor. Eight days rather than seven, because a Good Friday week
                    // expiring on Thursday 2 April is followed by Friday 10 April.
                    EXPECT_LE((i == 0 ? TODAY : t->expirations[i - 1].date).daysTo(e.date), 8);
                }
            }
            // The weekly expirations within 42 days are 6, 13, 20 and 27 March, then 2 and 10
            // April: exactly six.
            EXPECT_GE(six_weeks, 6);
            EXPECT_GE(monthly, 8);
            // The flex of 3 is as tight as Fridays allow: 20 March is 18 days out and 27 March is
            // 25, so the nearest to 21 is off by 3.
            EXPECT_TRUE(lists_near(*t, 21, 3) && lists_near(*t, 45, 3));
        }
    }
}

// Model again repeats seed 1 as a control. If it disagreed with a, a difference between a and b
// would say nothing about the seed.
TEST(SimMarket, SeedChangesTheShapeOfOrdinaryChains)
{
    const MarketModel a(config(1)), b(config(2)), again(config(1));
    // These names are kept out of the sample, so the majority asked for below is a majority of the
    // remaining tickers only.
    const QSet<QString> familiar = {u"SPY"_s,  u"QQQ"_s,  u"IWM"_s,   u"AAPL"_s, u"MSFT"_s, u"NVDA"_s, u"TSLA"_s,
                                    u"AMZN"_s, u"META"_s, u"GOOGL"_s, u"GOOG"_s, u"AMD"_s,  u"NFLX"_s, u"AVGO"_s,
                                    u"DIA"_s,  u"GLD"_s,  u"SLV"_s,   u"TLT"_s,  u"XLF"_s,  u"XLE"_s,  u"SMH"_s,
                                    u"COIN"_s, u"PLTR"_s, u"JPM"_s,   u"BAC"_s,  u"MSTR"_s};
    int ordinary = 0, reshaped = 0;
    for (const QString& s : a.tickers()) {
        if (familiar.contains(s))
            continue;
        ++ordinary;
        const QList<QDate> dates = expiration_dates(a, s);
        ASSERT_EQ(dates, expiration_dates(again, s)) << s.toStdString();
        // One added, dropped or shifted date is enough to count as reshaped.
        reshaped += dates != expiration_dates(b, s);
    }
    ASSERT_GT(ordinary, 300);
    EXPECT_GT(reshaped, ordinary / 2) << "another seed lists other expirations";
}

// Every listed call must have a quote whose ask is finite and no lower than the theoretical value;
// what is expected of the bid depends on whether the contract is illiquid.
TEST(SimMarket, QuotesComeFromTheModelWithASpreadAndNoBidWhenIlliquid)
{
    const MarketModel m(config(1));
    int checkedLiquid = 0, checkedIlliquid = 0;
    for (const QString& s : m.tickers()) {
        const SimTicker* t = m.ticker(s);
        for (const auto& e : t->expirations) {
            for (const auto& k : e.strikes) {
                const auto q = m.quote(k.call_streamer);
                ASSERT_TRUE(q) << k.call_streamer.toStdString();
                EXPECT_TRUE(std::isfinite(q->ask));
                EXPECT_GE(q->ask, q->theo);
                if (m.is_illiquid(k.call_streamer)) {
                    // An absent bid is NaN, not zero. Comparisons with NaN are false, so the bid
                    // checks for liquid contracts would fail here and need their own branch.
                    EXPECT_TRUE(std::isnan(q->bid));
                    ++checkedIlliquid;
                } else {
                    EXPECT_LE(q->bid, q->theo);
                    EXPECT_LT(q->bid, q->ask);
                    ++checkedLiquid;
                }
            }
        }
        // Stops early once both kinds are well covered. The test sits between tickers, so a ticker
        // that was started is checked in full.
        if (checkedLiquid > 2000 && checkedIlliquid > 50)
            break;
    }
    EXPECT_GT(checkedIlliquid, 0);
    const auto eq = m.quote(QStringLiteral("SPY"));
    ASSERT_TRUE(eq);
    EXPECT_LT(eq->bid, eq->ask);
    EXPECT_FALSE(m.quote(QStringLiteral("NOPE")));
    // Shaped like an option symbol but not listed: the lookup has to refuse it just as it refuses
    // an unknown ticker.
    EXPECT_FALSE(m.quote(QStringLiteral(".AAPL990101C100")));
}

TEST(SimMarket, OpenInterestIsFixedPerSymbolAndGathersWhereTheMarketTrades)
{
    const MarketModel m(config(1));
    const MarketModel again(config(1));
    // The strike nearest the money of the expiration nearest 30 days, and the farthest strike above it.
    const auto legs = [](const MarketModel& market, const QString& symbol) {
        // Needs a ticker with at least one expiration, which is why the loops below skip empty
        // ones before calling this.
        const SimTicker* t = market.ticker(symbol);
        const SimExpiration* e = &t->expirations.front();
        for (const auto& x : t->expirations)
            if (std::abs(x.dte - 30) < std::abs(e->dte - 30))
                e = &x;
        // Ties go to the first strike in the list, so repeated calls pick the same contract.
        const auto atm = std::min_element(e->strikes.begin(), e->strikes.end(), [&](const auto& a, const auto& b) {
            return std::abs(a.strike - t->start_price) < std::abs(b.strike - t->start_price);
        });
        return std::pair(atm->call_streamer, e->strikes.back().call_streamer);
    };
    const auto oi = [](const MarketModel& market, const QString& option) {
        return market.open_interest(*market.find_option(option));
    };
    int thin = 0;
    std::vector<qint64> others; // at the money, thin names and index funds aside
    qint64 busiest_thin = 0;
    const QStringList tickers = m.tickers();
    // Asked for in the opposite order of the other model: a figure depends on its symbol alone.
    for (auto it = tickers.crbegin(); it != tickers.crend(); ++it) {
        const SimTicker* t = m.ticker(*it);
        if (t->expirations.empty())
            continue;
        const auto [atm, wing] = legs(m, *it);
        // An illiquid contract has next to nothing open even at the money, so the comparison with
        // the wing would mean little there.
        if (!m.is_illiquid(atm)) {
            EXPECT_GT(oi(m, atm), oi(m, wing)) << atm.toStdString();
        }
        if (t->thin) {
            ++thin;
            busiest_thin = std::max(busiest_thin, oi(m, atm));
            const auto q = m.quote(atm);
            // False for a NaN bid too, so a thin name without a bid skips the spread check. The
            // spread is taken relative to the mid: 1.00 bid and 1.40 ask give 0.40 / 1.20 = 0.33,
            // which passes.
            if (q->bid > 0) {
                EXPECT_GT((q->ask - q->bid) / ((q->ask + q->bid) / 2), 0.25) << "a thin name's market is wide";
            }
        } else if (*it != u"SPY"_s && *it != u"QQQ"_s && *it != u"IWM"_s && !m.is_illiquid(atm)) {
            others.push_back(oi(m, atm));
        }
        if (m.is_illiquid(wing)) {
            EXPECT_LT(oi(m, wing), 10) << "a contract nobody bids has next to nothing open";
        }
    }
    for (const QString& s : tickers) {
        if (m.ticker(s)->expirations.empty())
            continue;
        const auto [atm, wing] = legs(again, s);
        EXPECT_EQ(oi(m, atm), oi(again, atm)) << atm.toStdString();
        EXPECT_EQ(oi(m, wing), oi(again, wing)) << wing.toStdString();
    }
    EXPECT_GT(thin, 0);
    EXPECT_LT(thin, int(others.size()) / 4) << "thin names are a few";
    EXPECT_LT(busiest_thin, 100);
    ASSERT_FALSE(others.empty());
    std::sort(others.begin(), others.end());
    // Indexing is covered by the assertion that the list is not empty. With an even count this
    // takes the upper of the two middle values.
    const qint64 median = others[others.size() / 2];
    EXPECT_GT(median, 500);
    const auto [spy_atm, spy_wing] = legs(m, u"SPY"_s);
    EXPECT_GT(oi(m, spy_atm), 10 * median) << "the index funds carry the most";
    EXPECT_FALSE(m.ticker(u"AAPL"_s)->thin);
}

// Reading a price twice must not change it; only tick() may. At least one of the five ticks has to
// report movement, and the version must have grown by the end.
TEST(SimMarket, PricesMoveOnlyOnTicks)
{
    MarketModel m(config(3));
    const double before = m.spot(QStringLiteral("SPY"));
    const quint64 v = m.version();
    EXPECT_EQ(m.spot(QStringLiteral("SPY")), before);
    int moved = 0;
    for (int i = 0; i < 5; ++i)
        moved += m.tick();
    EXPECT_GT(moved, 0);
    EXPECT_GT(m.version(), v);
}

// The two strike formats differ for whole numbers: the chain text keeps one decimal, 150.0, while
// the streamer text drops it, 150. Fractional strikes read the same in both.
TEST(SimMarket, SymbolTextsFollowTheBroker)
{
    EXPECT_EQ(MarketModel::strike_text(150), QStringLiteral("150.0"));
    EXPECT_EQ(MarketModel::strike_text(152.5), QStringLiteral("152.5"));
    EXPECT_EQ(MarketModel::streamer_strike_text(150), QStringLiteral("150"));
    EXPECT_EQ(MarketModel::streamer_strike_text(452.5), QStringLiteral("452.5"));
    const MarketModel m(config(1));
    const json chain = m.nested_chain(QStringLiteral("SPY"));
    ASSERT_FALSE(chain.is_null());
    const json& k = chain["items"][0]["expirations"][0]["strikes"][0];
    const std::string call = k["call"];
    // The underlying is padded with spaces to six characters, so SPY is followed by three.
    EXPECT_EQ(call.substr(0, 6), "SPY   ");
    // A search from the back limited to position 0 can match only at the start, which makes this a
    // prefix test.
    EXPECT_EQ(k["call-streamer-symbol"].get<std::string>().rfind(".SPY", 0), 0u);
    EXPECT_TRUE(k["strike-price"].is_string());
    EXPECT_TRUE(m.nested_chain(QStringLiteral("NOPE")).is_null());
}

// In 2026 the fourth of July is a Saturday, so the closure is expected on Friday the 3rd. Only the
// presence of dates is checked; an extra holiday would not fail here.
TEST(SimMarket, HolidaysFollowExchangeRules)
{
    const QList<QDate> h2026 = MarketModel::market_holidays(2026);
    for (const QDate& d :
         {QDate(2026, 1, 1), QDate(2026, 4, 3), QDate(2026, 7, 3), QDate(2026, 11, 26), QDate(2026, 12, 25)})
        EXPECT_TRUE(h2026.contains(d)) << d.toString(Qt::ISODate).toStdString();
    EXPECT_TRUE(MarketModel::market_half_days(2026).contains(QDate(2026, 11, 27)));
    EXPECT_TRUE(MarketModel::market_half_days(2026).contains(QDate(2026, 12, 24)));
}

// A double calendar wants a 35-delta call and a 35-delta put around the money
// on every pair a trader scans: the chains list strikes on both sides of those
// (so neither pick sits on the edge of what is listed), and the smile is
// skewed, so the put wing trades at a higher volatility than the call wing.
TEST(SimMarket, ThirtyFiveDeltaStrikesHaveRoomAndTheSmileIsSkewed)
{
    const MarketModel m(config(1));
    const std::vector<std::pair<int, int>> pairs{{21, 45}, {30, 60}, {60, 90}};
    int checked = 0;
    for (const QString& symbol : {u"SPY"_s, u"QQQ"_s, u"AAPL"_s, u"MSFT"_s, u"KO"_s, u"JPM"_s}) {
        const SimTicker* t = m.ticker(symbol);
        ASSERT_TRUE(t);
        const double spot = m.spot(symbol);
        // Returns an index rather than the expiration so that two picks can be compared for order.
        // Ties keep the earlier one, and the list must not be empty.
        const auto nearest = [t](int target) {
            size_t best = 0;
            for (size_t i = 1; i < t->expirations.size(); ++i)
                if (std::abs(t->expirations[i].dte - target) < std::abs(t->expirations[best].dte - target))
                    best = i;
            return best;
        };
        for (const auto& [front_target, back_target] : pairs) {
            SCOPED_TRACE(symbol.toStdString() + " " + std::to_string(front_target));
            const SimExpiration& front = t->expirations[nearest(front_target)];
            // Both targets must resolve to different expirations, the front one first; otherwise
            // the pair could not form a calendar.
            ASSERT_LT(nearest(front_target), nearest(back_target));
            // The model's own deltas at the front expiration, over its strikes.
            size_t call = 0, put = 0;
            double call_gap = 1e9, put_gap = 1e9;
            for (size_t i = 0; i < front.strikes.size(); ++i) {
                const auto c = m.quote(front.strikes[i].call_streamer);
                const auto p = m.quote(front.strikes[i].put_streamer);
                ASSERT_TRUE(c && p);
                if (std::abs(c->delta - 0.35) < call_gap) {
                    call_gap = std::abs(c->delta - 0.35);
                    call = i;
                }
                // Put deltas are negative, so the target is -0.35 and the distance is found by
                // adding: a delta of -0.30 gives a gap of 0.05.
                if (std::abs(p->delta + 0.35) < put_gap) {
                    put_gap = std::abs(p->delta + 0.35);
                    put = i;
                }
            }
            // Coarse strikes on a quiet name leave a gap; a pick on the edge of the list would be wider.
            EXPECT_LT(call_gap, 0.2);
            EXPECT_LT(put_gap, 0.2);
            EXPECT_GT(front.strikes[call].strike, spot);
            EXPECT_LT(front.strikes[put].strike, spot);
            EXPECT_GT(put, 0u) << "a strike below the put pick";
            // Written as call + 1 rather than size() - 1, which would wrap around for an empty
            // unsigned size.
            EXPECT_LT(call + 1, front.strikes.size()) << "a strike above the call pick";
            EXPECT_GT(m.quote(front.strikes[put].put_streamer)->iv, m.quote(front.strikes[call].call_streamer)->iv)
                << "the put wing is dearer";
            ++checked;
        }
    }
    // Six symbols times three pairs, so no combination was skipped.
    EXPECT_EQ(checked, 18);
}
