#pragma once
// The scan pipeline: watchlist and ticker reference data, chain selection and
// leg resolution, and the driver that turns a ticker list into ranked
// calendar candidates. Headless; everything it uses comes in as arguments.

#include "core/data_models.h"
#include "stream/dxlink.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kestrive {

class MarketDataSession;
class QuoteStream;
class TastytradeAPI;

inline const QStringList FALLBACK_TICKERS{
    QStringLiteral("SPY"),  QStringLiteral("QQQ"), QStringLiteral("AAPL"), QStringLiteral("TSLA"),
    QStringLiteral("NVDA"), QStringLiteral("IWM"), QStringLiteral("AMD"),
};

inline constexpr int CHAIN_WORKERS_DEFAULT = 35;
inline constexpr int CHAIN_WORKERS_MAX = 50;
inline constexpr int PREFILTER_BUFFER_DAYS = 7;
inline constexpr double EQUITY_QUOTE_TIMEOUT = 25.0;
inline constexpr double OPTION_QUOTE_TIMEOUT = 30.0;
inline constexpr qint64 DEFAULT_CHAIN_TTL_SECS = 604800;

// A scan stopped early; the message is the scan's final status line.
class ScanAborted : public std::runtime_error {
public:
    explicit ScanAborted(const QString& message) : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

// How a scan shows its status and progress and learns that it should stop.
// Callable from any thread (phase 1 calls it from the reference-data loop).
class ScanReporter {
public:
    virtual ~ScanReporter() = default;
    virtual void status(const QString& text) = 0;
    virtual void progress(int percent) = 0;
    virtual void indeterminate(bool busy) = 0;
    virtual bool cancelled() = 0;
};

// The reporter of a scan given none: status lines go to the log.
class NullReporter : public ScanReporter {
public:
    void status(const QString& text) override;
    void progress(int) override {}
    void indeterminate(bool) override {}
    bool cancelled() override { return false; }
};

// ---------------------------------------------------------------- reference phase

// A watchlist is a few thousand short lines; a file past this is not one (a
// dump or a binary picked by mistake), and only its head is read.
inline constexpr qint64 WATCHLIST_MAX_BYTES = 4 * 1024 * 1024;

// A watchlist path where something exists but cannot be read (a directory, no
// permission): the scan stops rather than quietly scanning the fallback list.
class WatchlistError : public ScanAborted {
public:
    using ScanAborted::ScanAborted;
};

// (tickers, found); the fallback list with false when nothing exists at path.
// Throws WatchlistError when something is there but cannot be read.
std::pair<QStringList, bool> load_watchlist(const QString& path);

// A ticker-cache entry still good at `fetch_time` (seconds since the epoch) for
// `lifetime` seconds, and whose earnings and ex-dividend dates have not passed.
std::optional<TickerInfo> cached_ticker_info(const nlohmann::ordered_json& entry, double fetch_time, double lifetime,
                                             const QDate& today);

// Symbol -> reference data, through the ticker cache. Worker threads only.
// `not_fetched` receives the symbols whose request failed: absent from the
// result and from the cache, so the next call asks for them again.
std::map<QString, TickerInfo> fetch_ticker_info(MarketDataSession& session, const QStringList& symbols,
                                                const std::function<void(int, int)>& progress_cb = {}, int ttl_days = 7,
                                                bool force_refresh = false, const std::function<bool()>& cancelled = {},
                                                const std::function<void(const QStringList&)>& on_refreshed = {},
                                                QStringList* not_fetched = nullptr);

// ---------------------------------------------------------------- chain selection

// Whole days from `now` to the local midnight that starts `date`.
int chain_dte(const QDate& date, const QDateTime& now);

// Chain selection over a chain already fetched; never throws.
ChainInfo select_chain(const QString& symbol, const CompactChain& chain, int front_dte, int back_dte,
                       int front_flex = 0, int back_flex = 0, const QDateTime& now = QDateTime::currentDateTime());

// Fetches the chain (cache lifetime in seconds; 0 bypasses the cache) and
// selects from it. Never throws: a failure is the rejection "exception:…"
// (a cancelled fetch "exception:request cancelled").
ChainInfo get_chain_info(const QString& symbol, TastytradeAPI& api, int front_dte, int back_dte, int front_flex = 0,
                         int back_flex = 0, double cache_ttl_secs = 0, const std::function<bool()>& cancelled = {});

struct PositionLegs {
    QString front_streamer_symbol;
    QString back_streamer_symbol;
    int front_dte = 0;
    int back_dte = 0;
};

// Leg resolution over a chain already fetched; throws std::runtime_error with
// the message to show.
PositionLegs resolve_legs_in_chain(const CompactChain& chain, const QString& ticker, double strike,
                                   const QString& front_expiry, const QString& back_expiry,
                                   const QDate& today = QDate::currentDate());

// Fetches the chain (DEFAULT_CHAIN_TTL_SECS when no lifetime is given) and resolves the legs.
PositionLegs resolve_position_legs(TastytradeAPI& api, const QString& ticker, double strike,
                                   const QString& front_expiry, const QString& back_expiry,
                                   std::optional<qint64> cache_ttl_secs = std::nullopt);

// ---------------------------------------------------------------- driver

// One row for a chain with both legs, or nothing when it cannot be priced.
std::optional<ScanResult> calculate_calendar_metrics(const ChainInfo& chain, const QuoteMap& quotes,
                                                     const QString& iv_method);

// The whole scan. Throws ScanAborted with the message for the user; any other
// exception is a crash. Blocks: worker threads only. `ready_wait_ms` bounds
// each phase's wait for the stream to open before it falls back to a one-shot
// fetch (tests shorten it).
QList<ScanResult> run_scan(TastytradeAPI& api, MarketDataSession& market_data, const nlohmann::ordered_json& settings,
                           ScanReporter* reporter = nullptr, const std::optional<QStringList>& tickers = std::nullopt,
                           QuoteStream* stream = nullptr, int ready_wait_ms = 20000);

} // namespace kestrive
