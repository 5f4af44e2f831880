/*
 * Makes a synthetic stock and option market out of a seed and answers price, chain, metric,
 * calendar and account queries from it. The constructor reads the symbols and draws each ticker's
 * basic figures; an option chain is built on first use under m_mutex and then stays fixed. Only
 * the spot prices move, through tick() and set_spot(), which also raise the version number.
 * Strikes, liquidity and open interest hang on the start price, while quotes use the current spot.
 * Lookups turn a symbol into an OptionRef of positions in the ticker, expiration and strike lists,
 * so those lists must not be reordered once built.
 */
#include "market_model.h"

#include "base/config.h"
#include "core/pricing.h"

#include <QFile>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <map>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace kestrive::sim {

namespace {

constexpr double RATE = 0.04; // same risk-free rate the client prices with
// Share of the ordinary names whose options hardly trade.
constexpr quint64 THIN_PERCENT = 12;
// Half-spread of a thin name's options, as a share of their value.
constexpr double THIN_HALF_SPREAD = 0.18;

// Portable draws: std distributions differ between standard libraries, and the
// market must be the same wherever the same seed is used.
double u01(std::mt19937_64& rng)
{
    // Keeps the top 53 bits, as many as a double's mantissa holds, and scales them by 2^-53. The
    // result can be 0 but never reaches 1, which uniform_int relies on to stay within its upper
    // end.
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// Box-Muller transform: two uniform draws give one standard normal value. The sine partner is not
// kept, so each call uses up exactly two draws.
double normal(std::mt19937_64& rng)
{
    // A draw of exactly 0 would make the logarithm infinite.
    const double u1 = std::max(u01(rng), 1e-300);
    const double u2 = u01(rng);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// Both ends can come up. For 6 to 9 the draw is scaled to 0..3.99 and cut to 0, 1, 2 or 3 before 6
// is added.
int uniform_int(std::mt19937_64& rng, int lo, int hi)
{
    return lo + static_cast<int>(u01(rng) * (hi - lo + 1));
}

// FNV-1a, fed one UTF-16 unit at a time instead of one byte. It uses only wrapping 64-bit
// arithmetic, so a symbol hashes alike on each platform and run.
quint64 fnv1a(const QString& text)
{
    quint64 h = 1469598103934665603ULL;
    for (QChar c : text) {
        h ^= c.unicode();
        h *= 1099511628211ULL;
    }
    return h;
}

// Scrambles two numbers into one in the manner of SplitMix64. Most callers pass a small stream
// number as b: 1 for the ticker head, 2 for its chain, 3 for metrics, 4 for thinness and 5 for
// open interest. A new use needs a number of its own, or its draws will follow those of an
// existing one.
quint64 mix(quint64 a, quint64 b)
{
    quint64 z = a + 0x9E3779B97F4A7C15ULL * (b + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Nearest multiple of the step, which must not be zero: 231.7 with a step of 5 is 46.34 steps,
// rounded to 46, so 230.
double round_to(double value, double step)
{
    return std::round(value / step) * step;
}

double cents(double value)
{
    return std::round(value * 100.0) / 100.0;
}

// Finds the first Friday and adds two weeks, so the day of the month lies between 15 and 21.
// Holidays are not considered here; build_chain shifts the date afterwards.
QDate third_friday(int year, int month)
{
    QDate d(year, month, 1);
    while (d.dayOfWeek() != Qt::Friday)
        d = d.addDays(1);
    return d.addDays(14);
}

// n counts from 1. Nothing checks that the result is still in the month; the callers ask for the
// fourth weekday at most, which each month has.
QDate nth_weekday(int year, int month, int weekday, int n)
{
    QDate d(year, month, 1);
    while (d.dayOfWeek() != weekday)
        d = d.addDays(1);
    return d.addDays(7 * (n - 1));
}

QDate last_weekday(int year, int month, int weekday)
{
    QDate d = QDate(year, month, 1).addMonths(1).addDays(-1);
    while (d.dayOfWeek() != weekday)
        d = d.addDays(-1);
    return d;
}

// The market calendar needs this for Good Friday, two days earlier. For 2025 the steps give h =
// 23, l = 6 and m = 0, so h + l + 114 = 143, which is month 4 and day 20: April 20.
QDate easter(int year)
{
    // Anonymous Gregorian algorithm.
    const int a = year % 19, b = year / 100, c = year % 100, d = b / 4, e = b % 4;
    const int f = (b + 8) / 25, g = (b - f + 1) / 3, h = (19 * a + b - d - g + 15) % 30;
    const int i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
    const int m = (a + 11 * h + 22 * l) / 451;
    const int month = (h + l - 7 * m + 114) / 31, day = ((h + l - 7 * m + 114) % 31) + 1;
    return QDate(year, month, day);
}

// A fixed-date holiday on a weekend is observed on the nearest weekday.
QDate observed(QDate d)
{
    if (d.dayOfWeek() == Qt::Saturday)
        return d.addDays(-1);
    if (d.dayOfWeek() == Qt::Sunday)
        return d.addDays(1);
    return d;
}

// Root padded to six characters, date, side, then the strike in thousandths as eight digits. A SPY
// call at 602.5 for 2026-01-16 becomes "SPY   260116C00602500".
QString occ_symbol(const QString& root, QDate exp, bool call, double strike)
{
    QString padded = root.leftJustified(6, QLatin1Char(' '));
    // Rounded, not cut, because a strike held as a double may sit a hair below its decimal value
    // and would otherwise lose a thousandth.
    const auto milli = static_cast<qint64>(std::llround(strike * 1000.0));
    return padded + exp.toString(u"yyMMdd"_s) + (call ? u"C"_s : u"P"_s)
        + QString::number(milli).rightJustified(8, QLatin1Char('0'));
}

// The feed's spelling has a leading dot, no padding and the shortest strike text, as in
// ".SPY260116C602.5". find_option compares such texts letter by letter, so a change here must fit
// its pattern too.
QString streamer_symbol(const QString& root, QDate exp, bool call, double strike)
{
    return u"."_s + root + exp.toString(u"yyMMdd"_s) + (call ? u"C"_s : u"P"_s)
        + MarketModel::streamer_strike_text(strike);
}

std::string iso_date(QDate d)
{
    return d.toString(Qt::ISODate).toStdString();
}

// The metrics carry most figures as text with a fixed number of decimals, so this returns a
// string, not a JSON number.
std::string num_text(double v, int decimals)
{
    return QString::number(v, 'f', decimals).toStdString();
}

const QStringList& fallback_tickers()
{
    static const QStringList list = {u"SPY"_s,  u"QQQ"_s,   u"IWM"_s,  u"AAPL"_s, u"MSFT"_s, u"NVDA"_s, u"AMZN"_s,
                                     u"META"_s, u"GOOGL"_s, u"TSLA"_s, u"AMD"_s,  u"NFLX"_s, u"JPM"_s,  u"XOM"_s,
                                     u"KO"_s,   u"PFE"_s,   u"DIS"_s,  u"BA"_s,   u"INTC"_s, u"F"_s};
    return list;
}

// How a ticker's options are listed. The index funds the whole market trades
// list expirations several times a week; the familiar single names list every
// Friday; the rest show the variety a scan meets (gaps, few or no expirations).
enum class Listing { IndexFund, Liquid, Ordinary };

// Goes by the symbol alone, whatever the seed. The answer steers expirations, strike step,
// thinness and open interest, so moving a name between the sets changes all four.
Listing listing_of(const QString& symbol)
{
    static const QSet<QString> index_funds = {u"SPY"_s, u"QQQ"_s, u"IWM"_s};
    static const QSet<QString> liquid = {u"AAPL"_s,  u"MSFT"_s, u"NVDA"_s, u"TSLA"_s, u"AMZN"_s, u"META"_s,
                                         u"GOOGL"_s, u"GOOG"_s, u"AMD"_s,  u"NFLX"_s, u"AVGO"_s, u"DIA"_s,
                                         u"GLD"_s,   u"SLV"_s,  u"TLT"_s,  u"XLF"_s,  u"XLE"_s,  u"SMH"_s,
                                         u"COIN"_s,  u"PLTR"_s, u"JPM"_s,  u"BAC"_s,  u"MSTR"_s};
    if (index_funds.contains(symbol))
        return Listing::IndexFund;
    return liquid.contains(symbol) ? Listing::Liquid : Listing::Ordinary;
}

} // namespace

// The holidays must be known before a chain is built, and the symbols before the heads are drawn.
// Ticks have a generator of their own, so moving prices does not disturb the figures drawn per
// symbol.
MarketModel::MarketModel(const MarketConfig& config)
    : m_config(config), m_today(config.today.isValid() ? config.today : QDate::currentDate()),
      m_tick_rng(mix(config.seed, 0x7469636bULL))
{
    // Chains reach at most into the second year after today, through LEAPS and the 24-month search
    // for monthlies, so three further years cover each date that may need shifting.
    for (int y = m_today.year(); y <= m_today.year() + 3; ++y) {
        const QList<QDate> days = market_holidays(y);
        for (const QDate& d : days)
            m_holidays.insert(d);
    }
    load_watchlist();
    m_tickers.reserve(m_symbols.size());
    // m_symbols, m_tickers, m_spots and m_chain_built share one index, the one m_index stores.
    // They must grow in the same order.
    for (const QString& s : std::as_const(m_symbols)) {
        m_tickers.push_back(make_head(s));
        m_spots.push_back(m_tickers.back()->start_price);
    }
    // Only the heads exist now. Chains are the costly part of a long watchlist, and ticker_locked
    // builds each one when it is first asked for.
    m_chain_built.assign(m_tickers.size(), false);
}

// Takes the first column of each line. A file that cannot be opened and a file without a usable
// symbol end the same way, with the built-in list and no error.
void MarketModel::load_watchlist()
{
    const QString path = m_config.watchlist_path.isEmpty() ? DEFAULT_CSV_PATH() : m_config.watchlist_path;
    QFile file(path);
    QStringList symbols;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        // Allows one to ten characters, starting with a capital letter, with digits, dots, slashes
        // and dashes after it.
        static const QRegularExpression tickerRe(u"^[A-Z][A-Z0-9./-]{0,9}$"_s);
        while (!in.atEnd()) {
            QString cell = in.readLine().section(QLatin1Char(','), 0, 0).trimmed();
            cell.remove(QLatin1Char('"'));
            if (!tickerRe.match(cell).hasMatch()) // header ("Ticker") and blanks
                continue;
            symbols << cell;
        }
    }
    if (symbols.isEmpty())
        symbols = fallback_tickers();
    for (const QString& s : std::as_const(symbols)) {
        // A repeated symbol keeps its first position: SPY, QQQ, SPY gives SPY index 0 and QQQ
        // index 1.
        if (m_index.contains(s))
            continue;
        m_index.insert(s, static_cast<int>(m_symbols.size()));
        m_symbols << s;
    }
}

// Ties each derived figure to both seed and text. Because it depends on nothing else, the order in
// which symbols are asked for does not matter.
quint64 MarketModel::symbol_hash(const QString& text) const
{
    return mix(m_config.seed, fnv1a(text));
}

// The draws come from one generator in a fixed sequence, so adding or removing one in the middle
// changes each later figure of the ticker for the same seed. New figures are better drawn from a
// separate stream, as the thin flag is.
std::unique_ptr<SimTicker> MarketModel::make_head(const QString& symbol) const
{
    std::mt19937_64 rng(mix(symbol_hash(symbol), 1));
    auto t = std::make_unique<SimTicker>();
    t->symbol = symbol;
    // Log-uniform between $4 and $900, rounded to cents; names every trader
    // knows start near a familiar level instead.
    t->start_price = cents(std::exp(std::log(4.0) + u01(rng) * (std::log(900.0) - std::log(4.0))));
    static const QHash<QString, double> anchors = {
        {u"SPY"_s, 600},  {u"QQQ"_s, 520},  {u"IWM"_s, 220},  {u"DIA"_s, 430},   {u"AAPL"_s, 230}, {u"MSFT"_s, 430},
        {u"NVDA"_s, 140}, {u"AMZN"_s, 200}, {u"META"_s, 580}, {u"GOOGL"_s, 170}, {u"GOOG"_s, 172}, {u"TSLA"_s, 340},
        {u"AMD"_s, 150},  {u"NFLX"_s, 850}, {u"JPM"_s, 240},  {u"XOM"_s, 115},   {u"KO"_s, 63},    {u"PFE"_s, 26},
        {u"DIS"_s, 110},  {u"BA"_s, 170},   {u"INTC"_s, 22},  {u"F"_s, 10},      {u"GLD"_s, 240},  {u"SLV"_s, 28},
        {u"TLT"_s, 92},   {u"XLF"_s, 48},   {u"XLE"_s, 90},   {u"SMH"_s, 240},   {u"COIN"_s, 260}, {u"PLTR"_s, 70}};
    const auto anchor = anchors.constFind(symbol);
    // Places a known name within ten percent of its anchor: SPY at 600 starts between 540 and 660.
    // These names use one draw more than the others.
    if (anchor != anchors.constEnd())
        t->start_price = cents(*anchor * (0.9 + 0.2 * u01(rng)));
    // About one ticker in ten keeps no market cap, and market_metric then leaves that member out.
    // The others get 50 million to 20 billion shares at the start price, rounded to whole millions
    // of dollars.
    if (u01(rng) >= 0.1) {
        const double shares = std::exp(std::log(5e7) + u01(rng) * (std::log(2e10) - std::log(5e7)));
        t->market_cap = std::round(t->start_price * shares / 1e6) * 1e6;
    }
    // One draw picks the case: 15 percent have no earnings date, 15 percent a past one and 70
    // percent one in the next 100 days.
    const double e = u01(rng);
    if (e < 0.15) {
        // unknown earnings date
    } else if (e < 0.3) {
        t->earnings = m_today.addDays(-uniform_int(rng, 1, 40)); // already reported
    } else {
        t->earnings = m_today.addDays(uniform_int(rng, 1, 100));
    }
    // 35 percent pay nothing, 25 percent have just a past ex-date and 40 percent have a past and a
    // coming one. A next date thus implies that dividend_ex is set as well.
    const double d = u01(rng);
    if (d < 0.35) {
        // pays no dividend
    } else if (d < 0.6) {
        t->dividend_ex = m_today.addDays(-uniform_int(rng, 1, 80)); // only a past ex-date
    } else {
        t->dividend_ex = m_today.addDays(-uniform_int(rng, 10, 80));
        t->dividend_next = m_today.addDays(uniform_int(rng, 1, 90));
    }
    // Lies between 0.15 and 0.80. Multiplying two uniform draws pushes most names towards the low
    // end, with an average near 0.33.
    t->base_iv = 0.15 + 0.6 * u01(rng) * u01(rng) + 0.05 * u01(rng);
    // Splits the tickers 70, 20 and 10 percent over the three term structures, which build_chain
    // turns into volatilities.
    const double s = u01(rng);
    t->shape = s < 0.7 ? TermShape::Contango : (s < 0.9 ? TermShape::FrontRich : TermShape::Inverted);
    // Between 1 and 6 percent of the option's value, applied by option_quote to each side of the
    // theoretical price.
    t->spread_pct = 0.01 + 0.05 * u01(rng);
    t->nonstandard_root = u01(rng) < 0.05;
    // Drawn apart from the generator above, so every other figure of the ticker stays as it was.
    t->thin = listing_of(symbol) == Listing::Ordinary && !anchors.contains(symbol)
        && mix(symbol_hash(symbol), 4) % 100 < THIN_PERCENT;
    const double p = t->start_price;
    // Steps widen with the price: a start at 140 gets 2.5 or 5, one at 230 gets 5. Some branches
    // draw and others do not, which does no harm because these are the last draws of the head.
    if (listing_of(symbol) == Listing::IndexFund)
        t->strike_step = 1;
    else if (p < 5)
        t->strike_step = 0.5;
    else if (p < 25)
        t->strike_step = 1;
    else if (p < 60)
        t->strike_step = u01(rng) < 0.5 ? 1 : 2.5;
    else if (p < 200)
        t->strike_step = u01(rng) < 0.5 ? 2.5 : 5;
    else if (p < 500)
        t->strike_step = 5;
    else
        t->strike_step = 10;
    return t;
}

// Appends to t.expirations, so it must run once per ticker; ticker_locked sees to that while
// holding m_mutex. It works in three steps: collect dates, lay out strikes for each, and write the
// symbol texts last.
void MarketModel::build_chain(SimTicker& t) const
{
    // Seeded from the symbol, not from a shared generator, so a chain looks the same whether it is
    // built first or last.
    std::mt19937_64 rng(mix(symbol_hash(t.symbol), 2));
    // Steps back a day at a time over holidays and weekends. April 18, 2025 is both the third
    // Friday and Good Friday, so that monthly moves to Thursday, April 17.
    const auto adjust = [this](QDate d) {
        // An expiration on an exchange holiday moves to the trading day before.
        while (m_holidays.contains(d) || d.dayOfWeek() > Qt::Friday)
            d = d.addDays(-1);
        return d;
    };

    // The map also puts the dates in ascending order. market_metric takes the first expiration as
    // the nearest, and pick_calendar walks forward, so both depend on it.
    std::map<QDate, bool> dates; // date -> monthly; a date listed twice is monthly if either says so
    const auto add = [&](QDate raw, bool monthly) {
        // Shifted before the comparison with today: an expiration that a holiday moves back onto
        // today is dropped, which keeps the days to expiration at 1 or more.
        const QDate d = adjust(raw);
        if (d > m_today)
            dates[d] = dates[d] || monthly;
    };
    // Chooses by the shifted date but returns the unshifted one, since add() does the shifting.
    const auto next_monthly = [&]() {
        const QDate m = third_friday(m_today.year(), m_today.month());
        const QDate next = m_today.addMonths(1);
        return adjust(m) > m_today ? m : third_friday(next.year(), next.month());
    };
    // Counts the months really added, so skipped ones do not use up the quota, and the limit of 24
    // ends the search. The first three are always listed. A skip share of 0.0 still spends the
    // draws but never skips.
    const auto add_monthlies = [&](int months, double skip_after_third) {
        QDate cursor(m_today.year(), m_today.month(), 1);
        int added = 0;
        for (int i = 0; added < months && i < 24; ++i, cursor = cursor.addMonths(1)) {
            const QDate m = adjust(third_friday(cursor.year(), cursor.month()));
            if (m <= m_today)
                continue;
            if (added > 2 && u01(rng) < skip_after_third)
                continue; // far months are not all listed
            add(m, true);
            ++added;
        }
    };
    // LEAPS here are the January monthlies of the coming years. Those already added as ordinary
    // monthlies merge in the map.
    const auto add_leaps = [&](int years) {
        for (int y = m_today.year() + 1; y <= m_today.year() + years; ++y)
            add(third_friday(y, 1), true);
    };
    // Starts tomorrow, so when today is a Friday the series begins a week later.
    QDate firstFriday = m_today.addDays(1);
    while (firstFriday.dayOfWeek() != Qt::Friday)
        firstFriday = firstFriday.addDays(1);
    const auto is_third_friday = [](QDate f) { return f == third_friday(f.year(), f.month()); };

    const Listing listing = listing_of(t.symbol);
    if (listing == Listing::IndexFund) {
        // Monday, Wednesday and Friday expirations for three weeks, then every
        // Friday for three months, a year of monthlies and two years of LEAPS.
        for (QDate d = m_today.addDays(1); d <= m_today.addDays(21); d = d.addDays(1)) {
            // The monthly mark is decided on the planned date, before any holiday shift, so a
            // third Friday moved to Thursday still counts as monthly.
            if (d.dayOfWeek() == Qt::Monday || d.dayOfWeek() == Qt::Wednesday || d.dayOfWeek() == Qt::Friday)
                add(d, d.dayOfWeek() == Qt::Friday && is_third_friday(d));
        }
        for (QDate f = firstFriday; f <= m_today.addDays(91); f = f.addDays(7))
            add(f, is_third_friday(f));
        add_monthlies(12, 0.0);
        add_leaps(2);
        add(third_friday(m_today.year() + 1, 6), true);
        add(third_friday(m_today.year() + 1, 12), true);
    } else if (listing == Listing::Liquid) {
        // Every Friday for six to nine weeks, then monthlies and LEAPS.
        const int weeks = uniform_int(rng, 6, 9);
        for (int w = 0; w < weeks; ++w) {
            const QDate f = firstFriday.addDays(7 * w);
            add(f, is_third_friday(f));
        }
        add_monthlies(uniform_int(rng, 8, 12), 0.0);
        add_leaps(2);
    } else {
        // One draw sorts the ordinary names: 1 percent have no options, 4 percent a single
        // monthly, 55 percent weeklies with monthlies, and 40 percent monthlies alone. Callers
        // must therefore cope with an empty expiration list.
        const double kind = u01(rng);
        if (kind < 0.01) {
            // no listed options at all
        } else if (kind < 0.05) {
            // a single monthly expiration
            add(next_monthly(), true);
        } else {
            const bool weeklies = kind < 0.6;
            const int weeks = weeklies ? uniform_int(rng, 5, 8) : 0;
            for (int w = 0; w < weeks; ++w) {
                const QDate f = firstFriday.addDays(7 * w);
                if (is_third_friday(f))
                    continue; // the monthly comes below
                // Week 0 is exempt, so the nearest Friday is not lost to a gap.
                if (w > 0 && u01(rng) < 0.12)
                    continue; // a gap in the weekly series
                add(f, false);
            }
            add_monthlies(uniform_int(rng, 3, 9), 0.25);
            if (u01(rng) < 0.4)
                add_leaps(2);
        }
    }

    // Strikes are laid around the start price, not the moving spot, so the chain keeps its shape
    // while prices change.
    const double S = t.start_price;
    const double step = t.strike_step;
    const double center = round_to(S, step);
    for (const auto& [date, monthly] : dates) {
        SimExpiration e;
        e.date = date;
        e.dte = static_cast<int>(m_today.daysTo(date));
        e.monthly = monthly;
        // Time in years, with one day as the least, because later formulas take its root and
        // divide by it.
        const double T = std::max(e.dte, 1) / 365.0;
        // Contango rises from about 0.82 to 1.07 times the base volatility, reached at nine
        // months. FrontRich starts near 1.55 times and fades towards the base within months.
        // Inverted is near 2.2 times for the shortest dates, 1.6 times at 30 days and close to the
        // base after that.
        switch (t.shape) {
        case TermShape::Contango: e.atm_iv = t.base_iv * (0.82 + 0.25 * std::min(1.0, std::sqrt(T / 0.75))); break;
        case TermShape::FrontRich: e.atm_iv = t.base_iv * (1.0 + 0.55 * std::exp(-T / 0.08)); break;
        case TermShape::Inverted:
            // A cliff around 30 days: front variance above back variance.
            e.atm_iv = t.base_iv * (1.0 + 1.2 / (1.0 + std::exp((e.dte - 30.0) / 2.0)));
            break;
        }
        // About 2.2 standard deviations to each side, but at least 12 and at most 80 percent of
        // the price. With S = 200, volatility 0.3 and T = 0.25 it is 0.33 * 200 = 66, which a step
        // of 5 turns into 13 strikes on each side, 135 to 265.
        const double halfWidth = std::min(0.8 * S, S * std::max(0.12, 2.2 * t.base_iv * std::sqrt(T)));
        // Wide enough that a fine-stepped index fund still lists its 35-delta
        // strikes well inside the chain, as the broker's do.
        int n = std::clamp(static_cast<int>(halfWidth / step), 3, monthly ? 80 : 60);
        std::vector<double> ks;
        for (int i = -n; i <= n; ++i) {
            const double k = center + i * step;
            // Later code takes the logarithm of strike over price, which needs a strike above
            // zero.
            if (k > 0.01)
                ks.push_back(std::round(k * 100.0) / 100.0);
        }
        // Leaves room for the one extra strike that may be added below.
        e.strikes.reserve(ks.size() + 1);
        for (double k : ks) {
            SimStrike s;
            s.strike = k;
            e.strikes.push_back(s);
        }
        t.expirations.push_back(std::move(e));
    }
    // A strike listed in one expiration only (an off-grid strike).
    if (!t.expirations.empty() && u01(rng) < 0.35) {
        // Chooses one expiration at random; the others keep to the regular grid.
        auto& e = t.expirations[static_cast<size_t>(uniform_int(rng, 0, static_cast<int>(t.expirations.size()) - 1))];
        // Half a step above the centre can never meet a grid strike: centre 230 with step 5 gives
        // 232.5.
        const double k = std::round((center + step / 2.0) * 100.0) / 100.0;
        SimStrike s;
        s.strike = k;
        e.strikes.push_back(s);
        // Strikes have to stay in ascending order for the chain listing. Sorting now, before any
        // OptionRef can exist, is harmless; later it would make stored positions point at other
        // strikes.
        std::sort(e.strikes.begin(), e.strikes.end(),
                  [](const SimStrike& a, const SimStrike& b) { return a.strike < b.strike; });
    }
    // Done after the extra strike is in place, so that it gets its symbols too. The texts are
    // stored because find_option compares them often.
    for (auto& e : t.expirations) {
        for (auto& s : e.strikes) {
            s.strike_text = strike_text(s.strike);
            s.call = occ_symbol(t.symbol, e.date, true, s.strike);
            s.put = occ_symbol(t.symbol, e.date, false, s.strike);
            s.call_streamer = streamer_symbol(t.symbol, e.date, true, s.strike);
            s.put_streamer = streamer_symbol(t.symbol, e.date, false, s.strike);
        }
    }
}

// The caller must hold m_mutex. The pointer stays good after unlocking, because the ticker lives
// on the heap for the model's lifetime and its chain is not altered once built. The index is not
// checked.
const SimTicker* MarketModel::ticker_locked(int index) const
{
    const auto i = static_cast<size_t>(index);
    if (!m_chain_built[i]) {
        build_chain(*m_tickers[i]);
        m_chain_built[i] = true;
    }
    return m_tickers[i].get();
}

// Null for an unknown symbol. The index map is read without the lock because it is filled during
// construction and only read afterwards.
const SimTicker* MarketModel::ticker(const QString& symbol) const
{
    const auto it = m_index.constFind(symbol);
    if (it == m_index.constEnd())
        return nullptr;
    QMutexLocker lock(&m_mutex);
    return ticker_locked(*it);
}

// Unknown symbols give NaN, not zero, so a missing price cannot pass for a real one.
double MarketModel::spot(const QString& symbol) const
{
    const auto it = m_index.constFind(symbol);
    if (it == m_index.constEnd())
        return std::numeric_limits<double>::quiet_NaN();
    QMutexLocker lock(&m_mutex);
    return m_spots[static_cast<size_t>(*it)];
}

// Takes the price as given, with no rounding and without the floor that tick() applies. The
// version rises even when the price is the same; unknown symbols are ignored.
void MarketModel::set_spot(const QString& symbol, double price)
{
    const auto it = m_index.constFind(symbol);
    if (it == m_index.constEnd())
        return;
    QMutexLocker lock(&m_mutex);
    m_spots[static_cast<size_t>(*it)] = price;
    ++m_version;
}

// Rises with each tick() and each accepted set_spot(), so a reader that remembers the last value
// can tell when re-quoting may be needed.
quint64 MarketModel::version() const
{
    QMutexLocker lock(&m_mutex);
    return m_version;
}

// Moves about a third of the tickers one random step and returns how many prices really changed.
// The version rises even if that is zero. The draws run through the tickers in list order, so the
// same seed gives the same path only with the same watchlist.
int MarketModel::tick()
{
    QMutexLocker lock(&m_mutex);
    int moved = 0;
    for (size_t i = 0; i < m_spots.size(); ++i) {
        if (u01(m_tick_rng) >= 0.35)
            continue;
        // Scaled by the ticker's volatility: a base of 0.4 gives a standard deviation of 0.0006,
        // or about 12 cents on a 200 dollar stock.
        const double step = m_tickers[i]->base_iv * 0.0015 * normal(m_tick_rng);
        // Exponential steps keep the price positive, and the floor stops it at 50 cents. On a
        // cheap stock a small step may round back to the same cent and then does not count as a
        // move.
        const double next = std::max(0.5, cents(m_spots[i] * std::exp(step)));
        if (next != m_spots[i]) {
            m_spots[i] = next;
            ++moved;
        }
    }
    ++m_version;
    return moved;
}

// Turns a streamer symbol into positions in the stored lists. It fails on a malformed text, an
// unknown root, an impossible date or a contract that is not listed. The returned positions stay
// valid because chains do not change after they are built.
std::optional<OptionRef> MarketModel::find_option(const QString& streamer_symbol) const
{
    // The root is whatever precedes the six date digits and the side: it may
    // itself end in digits, as the adjusted roots the chains list do.
    static const QRegularExpression re(u"^\\.([A-Z][A-Z0-9]*)(\\d{6})([CP])(\\d+(?:\\.\\d+)?)$"_s);
    const auto m = re.match(streamer_symbol);
    if (!m.hasMatch())
        return std::nullopt;
    const QString root = m.captured(1);
    auto it = m_index.constFind(root);
    bool adjusted = false;
    // The exact root is tried first, so a ticker whose own name ends in 1 wins over the adjusted
    // reading of a shorter name.
    if (it == m_index.constEnd() && root.endsWith(QLatin1Char('1'))) {
        // nested_chain lists a second, adjusted root "<ticker>1" for some tickers.
        it = m_index.constFind(root.chopped(1));
        adjusted = true;
    }
    if (it == m_index.constEnd())
        return std::nullopt;
    // The symbol has two year digits; 20 is put in front, so "260116" is read as 2026-01-16.
    const QDate date = QDate::fromString(u"20"_s + m.captured(2), u"yyyyMMdd"_s);
    if (!date.isValid())
        return std::nullopt;
    const bool call = m.captured(3) == u"C"_s;
    // Held during the search, since ticker_locked may have to build the chain first.
    QMutexLocker lock(&m_mutex);
    const SimTicker* t = ticker_locked(*it);
    // The trailing 1 is accepted just for tickers whose chain also lists an adjusted root.
    if (adjusted && !t->nonstandard_root)
        return std::nullopt;
    for (size_t e = 0; e < t->expirations.size(); ++e) {
        if (t->expirations[e].date != date)
            continue;
        const auto& strikes = t->expirations[e].strikes;
        for (size_t k = 0; k < strikes.size(); ++k) {
            // An adjusted contract is quoted like the standard one of its strike.
            const QString& listed = call ? strikes[k].call_streamer : strikes[k].put_streamer;
            // SimStrike stores standard symbols only, so the adjusted one is put together for the
            // comparison. Since texts are compared, a strike written "600.0" does not match the
            // listed "600".
            const bool same = adjusted ? streamer_symbol == sim::streamer_symbol(root, date, call, strikes[k].strike)
                                       : listed == streamer_symbol;
            if (same)
                return OptionRef{*it, static_cast<int>(e), static_cast<int>(k), call};
        }
    }
    return std::nullopt;
}

bool MarketModel::is_illiquid(const QString& streamer_symbol) const
{
    const auto ref = find_option(streamer_symbol);
    // No lock is needed for the ticker here: find_option has already built its chain, and nothing
    // changes it later.
    return ref && illiquid(*m_tickers[static_cast<size_t>(ref->ticker)], *ref);
}

// Judged from the start price and the seed, not the current spot, so a contract does not gain or
// lose its bid as prices move.
bool MarketModel::illiquid(const SimTicker& t, const OptionRef& ref) const
{
    const auto& e = t.expirations[static_cast<size_t>(ref.expiration)];
    const auto& s = e.strikes[static_cast<size_t>(ref.strike)];
    const double T = std::max(e.dte, 1) / 365.0;
    const double moneyness = std::log(s.strike / t.start_price);
    // Far wings, out of the money for their side, never get a bid; a few
    // contracts anywhere are simply not quoted.
    const double wing = 1.6 * t.base_iv * std::sqrt(T) + 0.12;
    // The wing limit is a log distance that grows with volatility and time. At volatility 0.3 and
    // T = 0.25 it is 0.24 + 0.12 = 0.36, so calls above about 1.43 times the start price have no
    // bid.
    const bool otm = ref.call ? moneyness > 0 : moneyness < 0;
    if (otm && std::abs(moneyness) > wing)
        return true;
    // Picks about 3 percent of the remaining contracts by hash. The call and the put of a strike
    // have different symbols and are picked independently.
    return (symbol_hash(ref.call ? s.call_streamer : s.put_streamer) % 1000) < 30;
}

// Derived from the hash and the start price, so repeated calls agree. The reference must come from
// find_option, as its positions are not checked.
qint64 MarketModel::open_interest(const OptionRef& ref) const
{
    const SimTicker* t;
    {
        // Needed just to get the chain built; the finished ticker is then read without the lock.
        QMutexLocker lock(&m_mutex);
        t = ticker_locked(ref.ticker);
    }
    const auto& e = t->expirations[static_cast<size_t>(ref.expiration)];
    const auto& s = e.strikes[static_cast<size_t>(ref.strike)];
    const quint64 h = mix(symbol_hash(ref.call ? s.call_streamer : s.put_streamer), 5);
    // Contracts without a bid still get a few open ones, 0 to 7.
    if (illiquid(*t, ref))
        return static_cast<qint64>(h % 8);
    double base = 1500;
    switch (listing_of(t->symbol)) {
    case Listing::IndexFund: base = 40000; break;
    case Listing::Liquid: base = 12000; break;
    case Listing::Ordinary: base = t->thin ? 40 : 1500; break;
    }
    const double T = std::max(e.dte, 1) / 365.0;
    // Standard deviations from the money: interest gathers at the strikes traded most.
    const double z = std::log(s.strike / t->start_price) / (t->base_iv * std::sqrt(T));
    // A bell curve around the money, larger for monthlies and smaller beyond 120 days. An
    // at-the-money monthly of a liquid name within 120 days comes to 12000 * 1.6 = 19200 before
    // the random factor.
    double oi = base * std::exp(-0.5 * z * z) * (e.monthly ? 1.6 : 1.0) * (e.dte > 120 ? 0.6 : 1.0);
    // Spreads the result by a fixed factor per contract between 0.6 and 1.4, so neighbouring
    // strikes do not lie on a smooth curve.
    oi *= 0.6 + 0.8 * static_cast<double>(h >> 11) * 0x1.0p-53;
    return static_cast<qint64>(std::llround(oi));
}

// A smile around the at-the-money value, with lower strikes dearer. A strike 10 percent below spot
// has m = -0.105 and gets about 1.035 times atm_iv. It is measured from the current spot, so the
// smile travels with the price. The clamp keeps the pricing input between 5 and 400 percent.
double MarketModel::implied_vol(const SimTicker& t, const SimExpiration& e, double strike, double spot) const
{
    Q_UNUSED(t);
    const double m = std::log(strike / spot);
    return std::clamp(e.atm_iv * (1.0 - 0.25 * m + 0.8 * m * m), 0.05, 4.0);
}

// Prices with Black-Scholes and then builds bid and ask around the result. Needs no lock, since
// the caller passes the spot in and the chain is fixed.
SimQuote MarketModel::option_quote(const SimTicker& t, const OptionRef& ref, double spot) const
{
    const auto& e = t.expirations[static_cast<size_t>(ref.expiration)];
    const auto& s = e.strikes[static_cast<size_t>(ref.strike)];
    const double T = std::max<double>(e.dte, 0.5) / 365.0;
    const double iv = implied_vol(t, e, s.strike, spot);
    const char* type = ref.call ? "c" : "p";
    const double theo = kestrive::bs_price(spot, s.strike, T, RATE, iv, type);
    SimQuote q;
    q.option = true;
    q.theo = theo;
    q.iv = iv;
    // Delta is a central difference: price the option a little above and below spot and divide by
    // the distance. The volatility is held fixed, so the smile's own shift is left out. The bump
    // is a hundredth of a percent of spot, but at least one cent.
    const double h = std::max(0.01, spot * 1e-4);
    q.delta = (kestrive::bs_price(spot + h, s.strike, T, RATE, iv, type)
               - kestrive::bs_price(spot - h, s.strike, T, RATE, iv, type))
        / (2 * h);
    // One cent below 3 dollars and five cents from there on, the same split nested_chain announces
    // as tick sizes. The two must be changed together.
    const double tickSize = theo < 3.0 ? 0.01 : 0.05;
    // At least one tick to each side, so that cheap options keep a visible spread.
    const double half = std::max(tickSize, theo * (t.thin ? THIN_HALF_SPREAD : t.spread_pct));
    const QString& sym = ref.call ? s.call_streamer : s.put_streamer;
    const quint64 h2 = symbol_hash(sym);
    // The ask rounds up and the bid down to a tick, so rounding never narrows the spread. At a
    // value of 4.20 with 3 percent, half is 0.126: 4.326 becomes 4.35 and 4.074 becomes 4.05. The
    // 1e-9 stops a price already on a tick from slipping to the next one.
    q.ask = cents(std::max(tickSize, std::ceil((theo + half) / tickSize - 1e-9) * tickSize));
    // Sizes come from different bits of the symbol's hash, 1 to 250 contracts, and so stay the
    // same from quote to quote.
    q.ask_size = static_cast<double>(1 + (h2 >> 8) % 250);
    // A contract without a market keeps its ask, while bid, bid size and last stay at SimQuote's
    // initial values.
    if (!illiquid(t, ref)) {
        q.bid = cents(std::max(0.0, std::floor((theo - half) / tickSize + 1e-9) * tickSize));
        q.bid_size = static_cast<double>(1 + (h2 >> 20) % 250);
        q.last = cents(std::max(0.01, theo));
    }
    return q;
}

// A leading dot marks an option; anything else is looked up as a stock. Nothing is returned for a
// symbol the market does not have.
std::optional<SimQuote> MarketModel::quote(const QString& streamer_symbol) const
{
    if (streamer_symbol.startsWith(QLatin1Char('.'))) {
        const auto ref = find_option(streamer_symbol);
        if (!ref)
            return std::nullopt;
        return quote(*ref);
    }
    const auto it = m_index.constFind(streamer_symbol);
    if (it == m_index.constEnd())
        return std::nullopt;
    // spot() takes m_mutex itself, so no lock is held around this call.
    const double S = spot(streamer_symbol);
    const quint64 h = symbol_hash(streamer_symbol);
    // Two hundredths of a percent to each side, at least one cent: a stock at 600 is quoted 599.88
    // to 600.12.
    const double half = std::max(0.01, cents(S * 0.0002));
    SimQuote q;
    q.bid = cents(S - half);
    q.ask = cents(S + half);
    // Round lots, 100 to 2000 shares, fixed per symbol by its hash.
    q.bid_size = static_cast<double>(100 * (1 + h % 20));
    q.ask_size = static_cast<double>(100 * (1 + (h >> 16) % 20));
    q.last = S;
    return q;
}

// The fast path for a contract already resolved: no symbol parsing. Spot and ticker are fetched
// under one lock, and the slower pricing runs after it is released.
SimQuote MarketModel::quote(const OptionRef& ref) const
{
    double S;
    const SimTicker* t;
    {
        QMutexLocker lock(&m_mutex);
        S = m_spots[static_cast<size_t>(ref.ticker)];
        t = ticker_locked(ref.ticker);
    }
    return option_quote(*t, ref, S);
}

// The chain's strike text has one decimal, or two where needed: 600 gives "600.0", 602.5 gives
// "602.5" and 103.75 gives "103.75".
QString MarketModel::strike_text(double strike)
{
    const double tenths = strike * 10.0;
    if (std::abs(tenths - std::round(tenths)) < 1e-9)
        return QString::number(strike, 'f', 1);
    return QString::number(strike, 'f', 2);
}

// The shortest form, used inside streamer symbols: 600 gives "600", and 602.5 is first written
// "602.50" and then loses its zero. Whole strikes leave early, so trimming cannot eat the zeros of
// "600".
QString MarketModel::streamer_strike_text(double strike)
{
    if (std::abs(strike - std::round(strike)) < 1e-9)
        return QString::number(static_cast<qint64>(std::llround(strike)));
    QString text = QString::number(strike, 'f', 2);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    return text;
}

// An unknown symbol gives a null JSON value, while a known ticker without options gives an object
// with an empty items list, so a caller can tell the two apart.
json MarketModel::nested_chain(const QString& symbol) const
{
    const SimTicker* t = ticker(symbol);
    if (!t)
        return json();
    const auto root = [&](const QString& rootSymbol, bool standard) {
        json item = json::object();
        item["underlying-symbol"] = symbol.toStdString();
        item["root-symbol"] = rootSymbol.toStdString();
        item["option-chain-type"] = standard ? "Standard" : "Non-standard";
        item["shares-per-contract"] = 100;
        json ticks = json::array();
        ticks.push_back({{"threshold", "3.0"}, {"value", "0.01"}});
        ticks.push_back({{"value", "0.05"}});
        item["tick-sizes"] = ticks;
        json deliverable = json::object();
        // Taken from the hash, so the same root keeps its id across requests and restarts with one
        // seed.
        deliverable["id"] = static_cast<std::int64_t>(symbol_hash(rootSymbol) % 1000000);
        deliverable["root-symbol"] = rootSymbol.toStdString();
        deliverable["deliverable-type"] = "Shares";
        deliverable["description"] = standard ? QString(u"100 shares of "_s + symbol).toStdString()
                                              : QString(u"50 shares of "_s + symbol + u" plus cash"_s).toStdString();
        deliverable["amount"] = standard ? "100.0" : "50.0";
        deliverable["symbol"] = symbol.toStdString();
        deliverable["instrument-type"] = "Equity";
        deliverable["percent"] = "100";
        item["deliverables"] = json::array({deliverable});
        json exps = json::array();
        size_t count = 0;
        for (const auto& e : t->expirations) {
            // The adjusted root lists the first two monthlies alone. The counter advances just for
            // monthlies, because the weekly test cuts the condition short.
            if (!standard && (!e.monthly || ++count > 2))
                continue;
            json ex = json::object();
            ex["expiration-type"] = e.monthly ? "Regular" : "Weekly";
            ex["expiration-date"] = iso_date(e.date);
            ex["days-to-expiration"] = e.dte;
            ex["settlement-type"] = "PM";
            json strikes = json::array();
            for (const auto& s : e.strikes) {
                json k = json::object();
                k["strike-price"] = s.strike_text.toStdString();
                // Adjusted symbols are made here with the same helper find_option uses, so that
                // the feed recognises each one this chain hands out.
                if (standard) {
                    k["call"] = s.call.toStdString();
                    k["call-streamer-symbol"] = s.call_streamer.toStdString();
                    k["put"] = s.put.toStdString();
                    k["put-streamer-symbol"] = s.put_streamer.toStdString();
                } else {
                    k["call"] = occ_symbol(rootSymbol, e.date, true, s.strike).toStdString();
                    k["call-streamer-symbol"] = streamer_symbol(rootSymbol, e.date, true, s.strike).toStdString();
                    k["put"] = occ_symbol(rootSymbol, e.date, false, s.strike).toStdString();
                    k["put-streamer-symbol"] = streamer_symbol(rootSymbol, e.date, false, s.strike).toStdString();
                }
                strikes.push_back(std::move(k));
            }
            ex["strikes"] = std::move(strikes);
            exps.push_back(std::move(ex));
        }
        item["expirations"] = std::move(exps);
        return item;
    };
    json items = json::array();
    if (!t->expirations.empty()) {
        items.push_back(root(symbol, true));
        if (t->nonstandard_root)
            items.push_back(root(symbol + u"1"_s, false));
    }
    json data = json::object();
    data["items"] = std::move(items);
    return data;
}

// Its generator starts afresh on each call, so the drawn ratios repeat from one request to the
// next; what differs is the time stamp and the amounts scaled by the current spot. A draw added in
// the middle changes the members after it. Unknown symbols give null.
json MarketModel::market_metric(const QString& symbol) const
{
    const SimTicker* t = ticker(symbol);
    if (!t)
        return json();
    std::mt19937_64 rng(mix(symbol_hash(symbol), 3));
    const double S = spot(symbol);
    json m = json::object();
    m["symbol"] = symbol.toStdString();
    // Uses the nearest expiration's volatility, or the base value for a ticker without options,
    // where there is no first element to read.
    const double ivx = t->expirations.empty() ? t->base_iv : t->expirations.front().atm_iv;
    m["implied-volatility-index"] = num_text(ivx, 6);
    m["implied-volatility-index-5-day-change"] = num_text((u01(rng) - 0.5) * 0.04, 6);
    m["implied-volatility-rank"] = num_text(u01(rng), 6);
    m["implied-volatility-percentile"] = num_text(u01(rng), 6);
    m["liquidity-rating"] = uniform_int(rng, 0, 5);
    m["updated-at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    json ivs = json::array();
    for (const auto& e : t->expirations) {
        json x = json::object();
        x["expiration-date"] = iso_date(e.date);
        x["settlement-type"] = "PM";
        x["option-chain-type"] = "Standard";
        x["implied-volatility"] = num_text(e.atm_iv, 6);
        ivs.push_back(std::move(x));
    }
    m["option-expiration-implied-volatilities"] = std::move(ivs);
    m["beta"] = num_text(0.5 + u01(rng) * 1.5, 6);
    m["corr-spy-3month"] = num_text(u01(rng), 2);
    if (t->market_cap)
        m["market-cap"] = QString::number(*t->market_cap, 'f', 0).toStdString();
    m["price-earnings-ratio"] = num_text(5 + u01(rng) * 60, 2);
    m["earnings-per-share"] = num_text(S / (5 + u01(rng) * 60), 2);
    // The dividend members appear together or not at all. The next date is added only when one was
    // drawn, and the pay date is set 14 days after the ex-date.
    if (t->dividend_ex) {
        m["dividend-rate-per-share"] = num_text(S * 0.01 * (0.5 + u01(rng) * 3), 2);
        m["dividend-yield"] = num_text(0.005 + u01(rng) * 0.03, 4);
        m["dividend-ex-date"] = iso_date(*t->dividend_ex);
        if (t->dividend_next)
            m["dividend-next-date"] = iso_date(*t->dividend_next);
        m["dividend-pay-date"] = iso_date(t->dividend_ex->addDays(14));
        m["dividend-updated-at"] = m["updated-at"];
    }
    if (t->earnings) {
        json e = json::object();
        e["visible"] = true;
        e["expected-report-date"] = iso_date(*t->earnings);
        e["estimated"] = u01(rng) < 0.5;
        e["time-of-day"] = u01(rng) < 0.5 ? "BMO" : "AMC";
        e["late-flag"] = 0;
        // Set 30 days before the report date, not at a true calendar quarter end.
        e["quarter-end-date"] = iso_date(t->earnings->addDays(-30));
        e["consensus-estimate"] = num_text(u01(rng) * 4, 2);
        e["updated-at"] = m["updated-at"];
        m["earnings"] = std::move(e);
    }
    m["listed-market"] = u01(rng) < 0.5 ? "XNAS" : "XNYS";
    m["lendability"] = "Easy To Borrow";
    m["borrow-rate"] = "0.0";
    return m;
}

// Covers this year and the next, fewer years than the set the chains use for shifting expirations.
json MarketModel::holidays() const
{
    json hol = json::array();
    json half = json::array();
    for (int y = m_today.year(); y <= m_today.year() + 1; ++y) {
        const QList<QDate> h = market_holidays(y);
        for (const QDate& d : h)
            hol.push_back(iso_date(d));
        const QList<QDate> hd = market_half_days(y);
        for (const QDate& d : hd)
            half.push_back(iso_date(d));
    }
    json data = json::object();
    data["market-holidays"] = std::move(hol);
    data["market-half-days"] = std::move(half);
    return data;
}

// Used for the broker's calendar and for shifting expirations, so a day added here also moves any
// option that would expire on it.
QList<QDate> MarketModel::market_holidays(int year)
{
    QList<QDate> days;
    const QDate newYear = QDate(year, 1, 1);
    // Does not go through observed(), which would move a Saturday New Year to December 31 of the
    // year before.
    if (newYear.dayOfWeek() == Qt::Sunday)
        days << newYear.addDays(1);
    else if (newYear.dayOfWeek() != Qt::Saturday) // a Saturday New Year is not observed on Friday
        days << newYear;
    days << nth_weekday(year, 1, Qt::Monday, 3) // Martin Luther King Jr. Day
         << nth_weekday(year, 2, Qt::Monday, 3) // Washington's Birthday
         << easter(year).addDays(-2) // Good Friday
         << last_weekday(year, 5, Qt::Monday); // Memorial Day
    if (year >= 2022)
        days << observed(QDate(year, 6, 19)); // Juneteenth
    days << observed(QDate(year, 7, 4)) << nth_weekday(year, 9, Qt::Monday, 1) // Labor Day
         << nth_weekday(year, 11, Qt::Thursday, 4) // Thanksgiving
         << observed(QDate(year, 12, 25));
    // Callers get the days in ascending order, whatever order they were added in.
    std::sort(days.begin(), days.end());
    return days;
}

QList<QDate> MarketModel::market_half_days(int year)
{
    QList<QDate> days;
    const QDate july3(year, 7, 3);
    // Also leaves out a weekend July 3, since Saturday and Sunday count as 6 and 7.
    if (july3.dayOfWeek() <= Qt::Thursday) // Friday July 3 is the observed holiday itself
        days << july3;
    // Counted from the fourth Thursday, not as the fourth Friday. In 2024 November began on a
    // Friday: Thanksgiving was the 28th and the half day the 29th, while the fourth Friday was the
    // 22nd.
    days << nth_weekday(year, 11, Qt::Thursday, 4).addDays(1);
    const QDate eve(year, 12, 24);
    // A Friday December 24 is a full holiday, because Christmas then falls on Saturday and is
    // observed the day before.
    if (eve.dayOfWeek() <= Qt::Thursday)
        days << eve;
    std::sort(days.begin(), days.end());
    return days;
}

namespace {

// An open option leg as the broker lists it.
json position_item(const QString& account, const QString& underlying, const QString& occ, QDate expiration,
                   int quantity, bool is_short, double average)
{
    json p = json::object();
    p["account-number"] = account.toStdString();
    p["symbol"] = occ.toStdString();
    p["instrument-type"] = "Equity Option";
    p["underlying-symbol"] = underlying.toStdString();
    // The quantity is unsigned text; whether the leg is short is told by the direction member and
    // by the cost effect.
    p["quantity"] = std::to_string(quantity);
    p["quantity-direction"] = is_short ? "Short" : "Long";
    p["close-price"] = QString::number(average, 'f', 2).toStdString();
    p["average-open-price"] = QString::number(average, 'f', 2).toStdString();
    p["multiplier"] = 100;
    p["cost-effect"] = is_short ? "Credit" : "Debit";
    p["is-suppressed"] = false;
    p["is-frozen"] = false;
    p["restricted-quantity"] = "0";
    p["expires-at"] = (iso_date(expiration) + "T20:15:00.000+00:00");
    p["realized-day-gain"] = "0.0";
    p["realized-today"] = "0.0";
    p["created-at"] = "2026-01-05T15:30:00.000+00:00";
    p["updated-at"] = "2026-01-05T15:30:00.000+00:00";
    return p;
}

// The pointers lead into the ticker's own chain and own nothing. They hold as long as the model
// does, because a finished chain is not resized.
struct BookCalendar {
    const SimExpiration* front = nullptr;
    const SimExpiration* back = nullptr;
    const SimStrike* front_strike = nullptr;
    const SimStrike* back_strike = nullptr;
};

// Two expirations at least two weeks and four weeks apart, and the strike `offset`
// steps from the money listed in both; nothing when the chain has no such pair.
std::optional<BookCalendar> pick_calendar(const SimTicker& t, int offset)
{
    BookCalendar c;
    // Relies on ascending dates. With a front at 17 days, the back is the first expiration at 45
    // days or later.
    for (const auto& e : t.expirations) {
        if (!c.front && e.dte >= 14)
            c.front = &e;
        else if (c.front && e.dte >= c.front->dte + 28) {
            c.back = &e;
            break;
        }
    }
    if (!c.front || !c.back || c.front->strikes.empty())
        return std::nullopt;
    const auto& strikes = c.front->strikes;
    // Finds the strike closest to the start price; on a tie the lower one stays. The offset then
    // counts listed strikes, not dollars.
    size_t atm = 0;
    for (size_t i = 1; i < strikes.size(); ++i) {
        if (std::abs(strikes[i].strike - t.start_price) < std::abs(strikes[atm].strike - t.start_price))
            atm = i;
    }
    // Computed as a signed number, so that a negative offset past the first strike is caught by
    // the range check and does not wrap round.
    const auto at = static_cast<qint64>(atm) + offset;
    if (at < 0 || at >= static_cast<qint64>(strikes.size()))
        return std::nullopt;
    c.front_strike = &strikes[static_cast<size_t>(at)];
    for (const auto& s : c.back->strikes) {
        // Comparing doubles for equality works here, because both expirations get their grid
        // strikes from the same calculation and rounding. An off-grid strike listed in the front
        // alone finds no partner and ends in an empty result.
        if (s.strike == c.front_strike->strike)
            c.back_strike = &s;
    }
    if (!c.back_strike)
        return std::nullopt;
    return c;
}

} // namespace

// The two account numbers are also the keys of the book in account_positions, so they have to be
// changed in both places.
json MarketModel::customer_accounts() const
{
    const auto item = [](const char* number, const char* nickname, const char* type) {
        json account = json::object();
        account["account-number"] = number;
        account["nickname"] = nickname;
        account["account-type-name"] = type;
        account["margin-or-cash"] = "Margin";
        account["is-closed"] = false;
        account["is-foreign"] = false;
        account["day-trader-status"] = false;
        account["opened-at"] = "2024-03-01T14:00:00.000+00:00";
        return json{{"account", std::move(account)}, {"authority-level", "owner"}};
    };
    return json{
        {"items",
         json::array({item("5WT00001", "Individual", "Individual"), item("5WT00002", "Roth IRA", "Roth IRA")})}};
}

// The book is made on the first request and kept, so the open prices stay at that moment's values
// while the market moves on. An unknown account gives null.
json MarketModel::account_positions(const QString& account_number) const
{
    // Stays locked while ticker() and quote() take m_mutex inside. Code that needs both must take
    // them in this order, or two threads could block each other.
    QMutexLocker lock(&m_book_mutex);
    if (m_book.is_null()) {
        m_book = json{{"5WT00001", json::array()}, {"5WT00002", json::array()}};
        // The open price is the model value, with 1.0 standing in when there is no quote and five
        // cents as the least.
        const auto price = [this](const QString& streamer) {
            const auto q = quote(streamer);
            const double mid = q && std::isfinite(q->theo) ? q->theo : 1.0;
            return std::max(0.05, std::round(mid * 100.0) / 100.0);
        };
        // Short the front and buy the back, `front_qty` and `back_qty` contracts.
        const auto pair = [&](const char* account, const QString& symbol, int offset, bool call, int front_qty,
                              int back_qty) {
            // A symbol missing from the watchlist, or a chain without a fitting pair, adds no
            // legs, so a small watchlist leads to a smaller book.
            const SimTicker* t = ticker(symbol);
            const std::optional<BookCalendar> c = t ? pick_calendar(*t, offset) : std::nullopt;
            if (!c)
                return;
            const SimStrike& f = *c->front_strike;
            const SimStrike& b = *c->back_strike;
            auto& items = m_book[account];
            items.push_back(position_item(QString::fromLatin1(account), symbol, call ? f.call : f.put, c->front->date,
                                          front_qty, true, price(call ? f.call_streamer : f.put_streamer)));
            // A back quantity of zero would leave the short front leg on its own.
            if (back_qty > 0)
                items.push_back(position_item(QString::fromLatin1(account), symbol, call ? b.call : b.put,
                                              c->back->date, back_qty, false,
                                              price(call ? b.call_streamer : b.put_streamer)));
        };
        // The second SPY pair sits five strikes above the money, and the AAPL pair uses puts.
        pair("5WT00001", u"SPY"_s, 0, true, 2, 2);
        pair("5WT00001", u"SPY"_s, 5, true, 1, 1);
        pair("5WT00001", u"AAPL"_s, 0, false, 1, 1);
        // Added whether or not SPY is in the watchlist, because the position needs no chain or
        // quote.
        json shares = json::object();
        shares["account-number"] = "5WT00001";
        shares["symbol"] = "SPY";
        shares["instrument-type"] = "Equity";
        shares["underlying-symbol"] = "SPY";
        shares["quantity"] = "100";
        shares["quantity-direction"] = "Long";
        shares["average-open-price"] = "500.0";
        shares["multiplier"] = 1;
        m_book["5WT00001"].push_back(std::move(shares));
        // Holds just the long back leg, as a position without its short front.
        if (const SimTicker* qqq = ticker(u"QQQ"_s)) {
            if (const auto c = pick_calendar(*qqq, 0))
                m_book["5WT00002"].push_back(position_item(u"5WT00002"_s, u"QQQ"_s, c->back_strike->call, c->back->date,
                                                           1, false, price(c->back_strike->call_streamer)));
        }
        // Three short against two long, so the legs do not match up one to one.
        pair("5WT00002", u"MSFT"_s, 0, true, 3, 2);
    }
    const auto it = m_book.find(account_number.toStdString());
    if (it == m_book.end())
        return json();
    return json{{"items", *it}};
}

} // namespace kestrive::sim
