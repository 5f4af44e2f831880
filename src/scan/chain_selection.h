#pragma once
// Chain selection: the front and back expirations nearest the target DTEs,
// the strikes they share, and the strike nearest the money; and leg resolution
// for a position. The selection itself is pure; the fetching forms take the API.

#include "base/calendar_kind.h"
#include "core/data_models.h"
#include "core/pricing.h"
#include "stream/dxlink.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace kestrive {

class TastytradeAPI;

inline constexpr qint64 DEFAULT_CHAIN_TTL_SECS = 604800;

// Whole days from `now` to the local midnight that starts `date`.
int chain_dte(const QDate& date, const QDateTime& now);

// Index of the DTE nearest `target` (the first of equals), or -1. With a flex
// above 0 only unexpired ones within `flex` days count.
int pick_expiration(const std::vector<int>& dtes, int target, int flex);

// A chain turned away for `reason` ("category:detail").
ChainInfo rejected_chain(const QString& symbol, const QString& reason);

// Chain selection over a chain already fetched; never throws.
ChainInfo select_chain(const QString& symbol, const CompactChain& chain, int front_dte, int back_dte,
                       int front_flex = 0, int back_flex = 0, const QDateTime& now = QDateTime::currentDateTime());

// One expiration pair's choice from a ticker's chain, and what the scan
// places on it later.
struct PairChain {
    DtePair pair;
    ChainInfo chain; // accepted, or rejected with its reason
    // A double's two calendars once their strikes are chosen: strike, kind and
    // leg symbols (the quotes and figures come with the row).
    std::optional<CalendarSide> call_side;
    std::optional<CalendarSide> put_side;
    // Why a double stays an at-the-money call calendar; empty otherwise.
    QString structure_note;

    bool operator==(const PairChain&) const = default;
};

// Each of `pairs` chosen from the one chain by select_chain's rules and
// flexes, in order (the first pair exactly as select_chain gives it). A pair
// whose chosen front and back expirations are an earlier accepted pair's is
// left out, since it would price the same calendar again. Never throws.
std::vector<PairChain> select_pair_chains(const QString& symbol, const CompactChain& chain,
                                          const std::vector<DtePair>& pairs, int front_flex = 0, int back_flex = 0,
                                          const QDateTime& now = QDateTime::currentDateTime());

// Fetches the chain once and selects every pair from it; a failure rejects
// every pair with "exception:…", as get_chain_info does.
std::vector<PairChain> get_pair_chains(const QString& symbol, TastytradeAPI& api, const std::vector<DtePair>& pairs,
                                       int front_flex = 0, int back_flex = 0, double cache_ttl_secs = 0,
                                       const std::function<bool()>& cancelled = {});

// Fetches the chain (cache lifetime in seconds; 0 bypasses the cache) and
// selects from it. Never throws: a failure is the rejection "exception:…"
// (a cancelled fetch "exception:request cancelled").
ChainInfo get_chain_info(const QString& symbol, TastytradeAPI& api, int front_dte, int back_dte, int front_flex = 0,
                         int back_flex = 0, double cache_ttl_secs = 0, const std::function<bool()>& cancelled = {});

// The front strike nearest `price` (the first of equals, non-finite strikes
// skipped) and the back entry at the same strike.
struct AtmStrikes {
    const StrikeEntry* front = nullptr;
    const StrikeEntry* back = nullptr;
};
// None when the front has no usable strike or the back lacks the nearest one.
std::optional<AtmStrikes> atm_strikes(const ChainInfo& chain, double price);

// Prices each chain from `quotes` (underlying symbol -> quote) and sets its
// legs at the strike nearest the money; a chain without a positive price or
// such a strike keeps no legs. The option symbols to quote, front then back
// per chain.
QStringList place_atm_legs(std::vector<ChainInfo>& chains, const QuoteMap& quotes);
// The same for every pair's chain, with the put legs at that strike for a put
// calendar (a double keeps the call legs: its signal). Each symbol once.
QStringList place_atm_legs(std::vector<PairChain>& chains, const QuoteMap& quotes, Structure structure);

struct PositionLegs {
    // The calendar's legs: calls, or puts for a put calendar.
    QString front_streamer_symbol;
    QString back_streamer_symbol;
    // A double's put calendar; empty otherwise.
    QString put_front_streamer_symbol;
    QString put_back_streamer_symbol;
    int front_dte = 0;
    int back_dte = 0;
};

// Leg resolution over a chain already fetched, the calls' symbols or the
// puts'; throws std::runtime_error with the message to show.
PositionLegs resolve_legs_in_chain(const CompactChain& chain, const QString& ticker, double strike,
                                   const QString& front_expiry, const QString& back_expiry,
                                   const QDate& today = QDate::currentDate(), OptionRight right = OptionRight::Call);

// What leg resolution needs of a position: the options it holds.
struct LegRequest {
    QString ticker;
    Structure structure = Structure::Call;
    double strike = 0.0;
    // A double's put calendar strike.
    double put_strike = 0.0;
    QString front_expiry;
    QString back_expiry;

    static LegRequest of(const Position& p);
};

// A position's legs by its structure: a call or a put calendar's two, a
// double's four (its call calendar first, then its put calendar). Throws as above.
PositionLegs resolve_legs_in_chain(const CompactChain& chain, const LegRequest& request,
                                   const QDate& today = QDate::currentDate());

// What a ticker's chain offers a position: the expirations of its first root
// (the one legs resolve in), and each one's listed strikes, ascending.
struct ChainChoices {
    QString ticker;
    QStringList expirations;
    std::map<QString, std::vector<double>> strikes;
    // Why no chain is known; empty when there is one.
    QString error;
    // The strikes each expiration lists a put at, likewise.
    std::map<QString, std::vector<double>> put_strikes;

    bool known() const { return error.isEmpty(); }
    // The strikes listed on both expirations; none where either is not listed.
    std::vector<double> common_strikes(const QString& front_expiry, const QString& back_expiry,
                                       OptionRight right = OptionRight::Call) const;
    bool has_strike(const QString& expiry, double strike, OptionRight right = OptionRight::Call) const;
};

// The choices in a chain already fetched; an empty chain is the error "No option chain returned for <ticker>".
ChainChoices chain_choices(const CompactChain& chain, const QString& ticker);

// Fetches the chain (as resolve_position_legs does) and lists its choices; never
// throws: a failure, a cancelled fetch included, is the choices' error.
ChainChoices fetch_chain_choices(TastytradeAPI& api, const QString& ticker,
                                 std::optional<qint64> cache_ttl_secs = std::nullopt,
                                 const std::function<bool()>& cancelled = {});

// Fetches the chain (DEFAULT_CHAIN_TTL_SECS when no lifetime is given) and resolves the legs.
PositionLegs resolve_position_legs(TastytradeAPI& api, const QString& ticker, double strike,
                                   const QString& front_expiry, const QString& back_expiry,
                                   std::optional<qint64> cache_ttl_secs = std::nullopt);
PositionLegs resolve_position_legs(TastytradeAPI& api, const LegRequest& request,
                                   std::optional<qint64> cache_ttl_secs = std::nullopt);

} // namespace kestrive
