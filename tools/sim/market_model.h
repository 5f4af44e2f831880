#pragma once

#include <QDate>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace kestrive::sim {

// Shape of a ticker's at-the-money implied-volatility term structure.
enum class TermShape {
    Contango, // volatility rises with time to expiry (the usual case)
    FrontRich, // front expirations priced above the back: a high forward factor
    Inverted, // front variance exceeds back variance: negative forward variance
};

struct SimStrike {
    double strike = 0;
    QString strike_text; // "150.0", "152.5": how the broker writes it
    QString call, put; // OCC symbols, "AAPL  240119C00150000"
    QString call_streamer, put_streamer; // ".AAPL240119C150"
};

struct SimExpiration {
    QDate date;
    int dte = 0;
    bool monthly = false; // third-Friday ("Regular") expiration
    double atm_iv = 0;
    std::vector<SimStrike> strikes;
};

struct SimTicker {
    QString symbol;
    double start_price = 0;
    std::optional<double> market_cap;
    std::optional<QDate> earnings; // expected report date (may be past)
    std::optional<QDate> dividend_ex; // last or next ex-date
    std::optional<QDate> dividend_next; // next ex-date when known
    double base_iv = 0.3;
    TermShape shape = TermShape::Contango;
    double spread_pct = 0.03; // half-spread as a share of the option's value
    // A little-traded name: its options carry a small open interest and a wide market.
    bool thin = false;
    bool nonstandard_root = false; // a second, adjusted chain root after the standard one
    double strike_step = 1;
    std::vector<SimExpiration> expirations; // filled on first use
};

// One quote as the feed reports it; NaN marks a value the market has none of.
struct SimQuote {
    double bid = std::numeric_limits<double>::quiet_NaN();
    double ask = std::numeric_limits<double>::quiet_NaN();
    double bid_size = std::numeric_limits<double>::quiet_NaN();
    double ask_size = std::numeric_limits<double>::quiet_NaN();
    double last = std::numeric_limits<double>::quiet_NaN(); // Trade price
    double theo = std::numeric_limits<double>::quiet_NaN(); // model value (options)
    double iv = std::numeric_limits<double>::quiet_NaN(); // model volatility (options)
    double delta = std::numeric_limits<double>::quiet_NaN();
    bool option = false;
};

struct MarketConfig {
    quint64 seed = 1;
    QString watchlist_path; // empty: the built-in ticker list
    QDate today; // invalid: QDate::currentDate()
};

// What an option streamer symbol resolves to.
struct OptionRef {
    int ticker = -1;
    int expiration = -1;
    int strike = -1;
    bool call = true;
};

// A seeded synthetic market: same seed, same watchlist and same day give the
// same tickers, chains and quotes. Chains are generated per ticker from a
// generator seeded by (seed, ticker), so they do not depend on the order in
// which they are asked for. Prices move only through tick(). Thread-safe.
class MarketModel {
public:
    explicit MarketModel(const MarketConfig& config);

    const MarketConfig& config() const { return m_config; }
    QDate today() const { return m_today; }
    const QStringList& tickers() const { return m_symbols; }
    bool has_ticker(const QString& symbol) const { return m_index.contains(symbol); }

    // Reference data and chain of one ticker (built on first use); nullptr when unknown.
    const SimTicker* ticker(const QString& symbol) const;

    // Current underlying price.
    double spot(const QString& symbol) const;
    void set_spot(const QString& symbol, double price);

    // Resolves a streamer symbol (equity ticker or option) to a quote at the
    // current prices; nothing for a symbol the market does not list.
    std::optional<SimQuote> quote(const QString& streamer_symbol) const;
    // The same for an option already resolved with find_option (no symbol parsing).
    SimQuote quote(const OptionRef& ref) const;
    std::optional<OptionRef> find_option(const QString& streamer_symbol) const;
    // An illiquid option has no bid ("NaN") and no trade.
    bool is_illiquid(const QString& streamer_symbol) const;
    // Contracts open in an option, as its Summary events report it: fixed per
    // symbol and seed, largest near the money, in the monthlies and in the
    // names the whole market trades; a handful in an illiquid contract or a thin name.
    qint64 open_interest(const OptionRef& ref) const;

    // Model implied volatility of a strike of an expiration of a ticker.
    double implied_vol(const SimTicker& t, const SimExpiration& e, double strike, double spot) const;

    // Random walk of the underlying prices; returns how many moved.
    int tick();
    // Increases on every tick (and set_spot), so streams know when to re-quote.
    quint64 version() const;

    // Broker-shaped answers (the `data` object, or null for an unknown symbol).
    nlohmann::ordered_json nested_chain(const QString& symbol) const;
    nlohmann::ordered_json market_metric(const QString& symbol) const; // one item
    nlohmann::ordered_json holidays() const;
    // The demo customer's accounts (`data` of GET /customers/me/accounts) and
    // the open positions of one (`data` of GET /accounts/{n}/positions; null for
    // an unknown account). The book is built once from the chains: in
    // "5WT00001" two SPY call calendars at different strikes, an AAPL put
    // calendar and 100 SPY shares; in "5WT00002" a lone QQQ call and an MSFT
    // call pair of unequal quantities (short 3, long 2).
    nlohmann::ordered_json customer_accounts() const;
    nlohmann::ordered_json account_positions(const QString& account_number) const;

    // US equity market holidays / half days of a year (NYSE rules).
    static QList<QDate> market_holidays(int year);
    static QList<QDate> market_half_days(int year);

    // Formatting used in the chain and the streamer symbols.
    static QString strike_text(double strike); // "150.0", "152.5"
    static QString streamer_strike_text(double strike); // "150", "152.5"

private:
    void load_watchlist();
    std::unique_ptr<SimTicker> make_head(const QString& symbol) const;
    void build_chain(SimTicker& t) const;
    const SimTicker* ticker_locked(int index) const;
    bool illiquid(const SimTicker& t, const OptionRef& ref) const;
    SimQuote option_quote(const SimTicker& t, const OptionRef& ref, double spot) const;
    quint64 symbol_hash(const QString& text) const;

    MarketConfig m_config;
    QDate m_today;
    QStringList m_symbols;
    QHash<QString, int> m_index;
    QSet<QDate> m_holidays;

    mutable QMutex m_mutex; // guards everything below
    std::vector<std::unique_ptr<SimTicker>> m_tickers; // heads built eagerly, chains lazily
    mutable std::vector<bool> m_chain_built;
    std::vector<double> m_spots;
    std::mt19937_64 m_tick_rng;
    quint64 m_version = 0;

    mutable QMutex m_book_mutex; // guards m_book, built on first use
    mutable nlohmann::ordered_json m_book; // account number -> items
};

} // namespace kestrive::sim
