#pragma once
// Chain selection: the front and back expirations nearest the target DTEs,
// the strikes they share, and the strike nearest the money; and leg resolution
// for a position. The selection itself is pure; the fetching forms take the API.

#include "core/data_models.h"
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

// What a ticker's chain offers a position: the expirations of its first root
// (the one legs resolve in), and each one's listed strikes, ascending.
struct ChainChoices {
    QString ticker;
    QStringList expirations;
    std::map<QString, std::vector<double>> strikes;
    // Why no chain is known; empty when there is one.
    QString error;

    bool known() const { return error.isEmpty(); }
    // The strikes listed on both expirations; none where either is not listed.
    std::vector<double> common_strikes(const QString& front_expiry, const QString& back_expiry) const;
    bool has_strike(const QString& expiry, double strike) const;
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

} // namespace kestrive
