#pragma once
// The scan driver: turns a ticker list into ranked calendar candidates, phase
// by phase (watchlist, ticker reference data, pre-filter, option chains,
// post-filter, underlying quotes, strikes, option quotes, metrics). Headless;
// everything it uses comes in as arguments. The phases that decide without
// I/O are plain functions below; run_scan adds the fetching, logging and status.

#include "base/settings.h"
#include "core/data_models.h"
#include "scan/chain_selection.h"
#include "scan/scan_aborted.h"
#include "scan/ticker_info.h"
#include "scan/watchlist.h"
#include "stream/dxlink.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <vector>

namespace kestrive {

class MarketDataSession;
class QuoteStream;
class TastytradeAPI;

inline constexpr int CHAIN_WORKERS_DEFAULT = setting_default::CHAIN_FETCH_WORKERS;
inline constexpr int CHAIN_WORKERS_MAX = CHAIN_FETCH_WORKERS_MAX;
inline constexpr int PREFILTER_BUFFER_DAYS = 7;
inline constexpr double EQUITY_QUOTE_TIMEOUT = 25.0;
inline constexpr double OPTION_QUOTE_TIMEOUT = 30.0;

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

// ---------------------------------------------------------------- phases

// A targeted search's tickers: trimmed, upper case, blanks and repeats
// dropped, in their order.
QStringList target_tickers(const QStringList& raw);

struct PrefilterCounts {
    int market_cap = 0;
    int earnings = 0;
    int dividend = 0;
    int no_earnings_date = 0;
};

// The tickers whose reference data passes the settings' filters, in order. An
// earnings or ex-dividend date on or before a checked leg's target DTE less
// PREFILTER_BUFFER_DAYS from `today` excludes (the nearest target over all the
// expiration pairs, so no pair loses a ticker it could still price); so does a market cap below the
// floor (or none), and no earnings date when filter_unknown_earnings is on.
QStringList prefilter(const QStringList& tickers, const std::map<QString, TickerInfo>& info, const ScanSettings& cfg,
                      const QDate& today, PrefilterCounts& counts);

struct ChainSweep {
    std::vector<ChainInfo> chains; // the usable ones, the first per ticker, in order
    std::map<QString, int> skips; // the rejections by category (the reason up to ':')
};
ChainSweep sweep_chains(std::vector<ChainInfo> fetched);

struct PairSweep {
    std::vector<PairChain> chains; // the usable ones, the first per ticker and pair, in order
    std::map<QString, int> skips; // the rejected pairs by category
};
PairSweep sweep_pair_chains(std::vector<PairChain> fetched);

// Drops the chains whose `event` falls on or before a checked leg's expiration;
// how many went.
size_t drop_events_before_expiry(std::vector<ChainInfo>& chains, bool front, bool back,
                                 std::optional<QDate> ChainInfo::*event);
size_t drop_events_before_expiry(std::vector<PairChain>& chains, bool front, bool back,
                                 std::optional<QDate> ChainInfo::*event);

// One row for a chain with both legs, or nothing when it cannot be priced.
std::optional<ScanResult> calculate_calendar_metrics(const ChainInfo& chain, const QuoteMap& quotes,
                                                     const QString& iv_method);

// The rows of the chains that can be priced and whose underlying costs at
// least `min_price` (none: any), highest forward factor first, ties in order.
QList<ScanResult> ranked_rows(const std::vector<ChainInfo>& chains, const QuoteMap& quotes, const QString& iv_method,
                              std::optional<double> min_price);

// Why a row asked for as a double is a single at-the-money call calendar.
inline constexpr QStringView DOUBLE_NO_STRIKES_NOTE = u"No 35-delta strikes: at-the-money call calendar";
inline constexpr QStringView DOUBLE_SAME_STRIKE_NOTE = u"35-delta strikes coincide: at-the-money call calendar";
inline constexpr QStringView DOUBLE_NOT_PRICED_NOTE = u"35-delta legs not priced: at-the-money call calendar";

// For every chain whose at-the-money call calendar solves from `quotes`, a
// double's 35-delta call and put strikes among its common strikes (at the
// front at-the-money IV) and their four legs, or the note why it stays a call
// calendar. The side legs to quote, each once.
QStringList place_double_sides(std::vector<PairChain>& chains, const QuoteMap& quotes, const QString& iv_method);

// One calendar of a double priced from its legs' quotes: each leg's IV from its
// own price (front at the bid and back at the ask under "Bid Front / Ask Back",
// else both at the mid), the debit at the mids. None when a leg has no bid or
// an IV cannot be solved.
std::optional<CalendarSide> price_calendar_side(CalendarSide side, const QuoteMap& quotes, double price, int front_dte,
                                                int back_dte, const QString& iv_method);

// A pair's row as `structure` wants it: the at-the-money call or put
// calendar, or for a double the call calendar's figures as the signal with
// both sides priced and their debits summed (a call row with a note when the
// sides cannot be had). Nothing when the at-the-money calendar cannot be priced.
std::optional<ScanResult> calculate_pair_metrics(const PairChain& chain, const QuoteMap& quotes,
                                                 const QString& iv_method, Structure structure);

// ranked_rows over every pair's chain.
QList<ScanResult> ranked_rows(const std::vector<PairChain>& chains, const QuoteMap& quotes, const QString& iv_method,
                              std::optional<double> min_price, Structure structure);

// The post-filters on priced rows, in the order they are tested.
enum class RowFilter { FwdFactor, LegSpread, OpenInterest };

struct RowRejection {
    RowFilter filter;
    QString reason; // "leg spread 34.5% above 25%"
};

// Why the settings' forward-factor, leg-spread and open-interest floors drop
// `row` (the first that does), or nothing when it stays. A spread unknown for
// want of a bid, or an open interest not yet reported, drops the row while
// its filter is on.
std::optional<RowRejection> post_filter_rejection(const ScanResult& row, const ScanSettings& cfg);

struct PostFilterCounts {
    int fwd_factor = 0;
    int leg_spread = 0;
    int open_interest = 0;
    int total() const { return fwd_factor + leg_spread + open_interest; }
};

// `rows` less those post_filter_rejection drops, order kept; each one dropped
// is logged ("Filtered out AAPL: leg spread 34.5% above 25%", with the pair,
// "AAPL 30/60", when the settings scan several) and counted.
QList<ScanResult> apply_row_filters(const QList<ScanResult>& rows, const ScanSettings& cfg, PostFilterCounts& counts);

// ---------------------------------------------------------------- driver

// The whole scan. Throws ScanAborted with the message for the user, and
// std::runtime_error with read_scan_settings' text for settings it cannot use;
// any other exception is a crash. Blocks: worker threads only. `ready_wait_ms`
// bounds each phase's wait for the stream to open before it falls back to a
// one-shot fetch (tests shorten it). The legs' open interest is asked for when
// `open_interest_shown` (the table shows it) or min_open_interest filters on it.
QList<ScanResult> run_scan(TastytradeAPI& api, MarketDataSession& market_data, const nlohmann::ordered_json& settings,
                           ScanReporter* reporter = nullptr, const std::optional<QStringList>& tickers = std::nullopt,
                           QuoteStream* stream = nullptr, int ready_wait_ms = 20000, bool open_interest_shown = false);

} // namespace kestrive
