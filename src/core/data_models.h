#pragma once

#include "base/calendar_kind.h"

#include <QDate>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrive {

// ---------------------------------------------------------------------------
// Compact option chain, shared by the broker client, the chain cache, chain
// selection and ChainInfo. Kept in std::string: it sits on the scan's hot path.

// The broker's strike value in its own JSON type: null, number or text.
using StrikePrice = std::variant<std::monostate, double, std::string>;

struct StrikeEntry {
    StrikePrice strike_price;
    std::string call_streamer_symbol;
    std::string put_streamer_symbol;
    bool operator==(const StrikeEntry&) const = default;
};

struct ChainExpiration {
    std::optional<std::string> expiration_date;
    std::vector<StrikeEntry> strikes;
    bool operator==(const ChainExpiration&) const = default;
};

struct ChainRoot {
    std::vector<ChainExpiration> expirations;
    bool operator==(const ChainRoot&) const = default;
};

using CompactChain = std::vector<ChainRoot>;

// A number as is, numeric text parsed; NaN for null or unreadable text.
double strike_value(const StrikePrice& strike);

// ---------------------------------------------------------------------------

struct Quote {
    // Which fields a real quote has carried; all false means "not known".
    struct Provided {
        bool bid = false;
        bool ask = false;
        bool last = false;
        bool empty() const { return !bid && !ask && !last; }
        bool operator==(const Provided&) const = default;
    };

    double bid = 0.0;
    double ask = 0.0;
    double last = 0.0;
    Provided provided;
    // Contracts open, from the feed's Summary events (options only); none until reported.
    std::optional<qint64> open_interest;

    double mid() const;
    // The price of an underlying: last trade when there is one, else mid; 0.0 = none.
    double price() const;
    // Whether "bid", "ask" or "last" has really been quoted; any other name is false.
    bool has(std::string_view field) const;
    // Applies `other` in place: its provided fields (or, when it knows none,
    // its positive ones) overwrite ours, zeros included; its open interest
    // when it carries one.
    void merge(const Quote& other);

    bool operator==(const Quote&) const = default;
};

// One market-metrics record as the broker reports it, already decoded from
// its JSON (decimal numbers as doubles, dates as the text sent).
struct MarketMetric {
    QString symbol;
    std::optional<QString> earnings_expected_report_date;
    std::optional<double> market_cap;
    std::optional<QString> dividend_next_date;
    std::optional<QString> dividend_ex_date;
};

struct TickerInfo {
    std::optional<QDate> earnings;
    std::optional<double> market_cap;
    std::optional<QDate> ex_div;

    // Dates before `today` are dropped: the broker also reports past dividends.
    static TickerInfo from_metric(const MarketMetric& metric, const QDate& today);

    bool operator==(const TickerInfo&) const = default;
};

struct MarketCalendar {
    std::vector<QDate> holidays;
    std::vector<QDate> half_days;

    bool is_holiday(const QDate& day) const;
    bool is_half_day(const QDate& day) const;

    bool operator==(const MarketCalendar&) const = default;
};

struct ChainInfo {
    QString ticker;
    std::optional<QString> skip_reason;
    int front_dte = 0;
    int back_dte = 0;
    std::optional<QDate> front_exp_date;
    std::optional<QDate> back_exp_date;
    std::vector<StrikeEntry> front_strikes;
    std::vector<StrikeEntry> back_strikes;
    std::optional<QDate> earnings_date;
    std::optional<QDate> ex_div_date;
    std::optional<double> market_cap;
    double current_price = 0.0;
    double strike = 0.0;
    QString front_sym;
    QString back_sym;

    bool ok() const { return !skip_reason.has_value(); }

    bool operator==(const ChainInfo&) const = default;
};

// One calendar of a double: its strike, its two legs (calls or puts) and
// what they quote.
struct CalendarSide {
    double strike = 0.0;
    bool put = false;
    QString front_sym;
    QString back_sym;
    double f_bid = 0.0;
    double f_ask = 0.0;
    double b_bid = 0.0;
    double b_ask = 0.0;
    double front_iv = 0.0;
    double back_iv = 0.0;
    double debit = 0.0; // per share, by the scan's IV method
    bool operator==(const CalendarSide&) const = default;
};

struct ScanResult {
    QString ticker;
    double price = 0.0;
    std::optional<double> market_cap;
    double strike = 0.0;
    int front_dte = 0;
    int back_dte = 0;
    double f_bid = 0.0;
    double f_ask = 0.0;
    double b_bid = 0.0;
    double b_ask = 0.0;
    double front_iv = 0.0;
    double back_iv = 0.0;
    double fwd_iv = 0.0;
    double fwd_factor = 0.0;
    double debit = 0.0;
    QString earnings; // YYYY-MM-DD or "N/A"
    QString front_sym;
    QString back_sym;
    // The chosen expirations as YYYY-MM-DD; empty where a row predates them.
    QString front_expiry;
    QString back_expiry;
    // The next ex-dividend date as YYYY-MM-DD; empty when none is known.
    QString ex_div;
    // Open interest per leg, from the feed's Summary events; none until reported.
    std::optional<qint64> front_oi;
    std::optional<qint64> back_oi;
    // The pair's target days; {0, 0} on a row saved before pairs, which is the first pair.
    DtePair pair;
    // A put row's legs are the at-the-money puts and its IVs come from put
    // prices. A double keeps the at-the-money call legs and figures as its
    // signal; `debit` is then the sum of its sides' debits.
    Structure structure = Structure::Call;
    // Why a row asked for as a double is a single at-the-money call calendar;
    // empty otherwise.
    QString structure_note;
    // A double's two calendars; none on other rows.
    std::optional<CalendarSide> call_side;
    std::optional<CalendarSide> put_side;

    // No guard: a crossed quote gives a negative spread.
    double f_spread() const { return f_ask - f_bid; }
    double b_spread() const { return b_ask - b_bid; }

    bool operator==(const ScanResult&) const = default;
};

// A positions-file object that cannot become a Position (missing or mistyped
// required key); the message names the key.
class PositionFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Position {
    // Persisted, in file order.
    QString id;
    QString ticker;
    double strike = 0.0;
    QString front_expiry; // YYYY-MM-DD
    QString back_expiry; // YYYY-MM-DD
    double front_credit = 0.0;
    double back_paid = 0.0;
    int contracts = 1;
    QString notes;
    std::optional<QString> opened_on;
    std::optional<double> opened_underlying_price;
    std::optional<double> opened_front_iv;
    std::optional<double> opened_back_iv;
    std::optional<double> opened_fwd_iv;
    std::optional<double> opened_fwd_factor;
    // Optional key "ff_alert_below", written only when set: alert when the
    // forward factor falls to this level.
    std::optional<double> ff_alert_below;
    // Optional key "exit_notified_on" (YYYY-MM-DD), written only when set: the
    // day the trader was told to close it, so the notice is given once.
    std::optional<QString> exit_notified_on;
    // Optional key "structure" ("put" or "double"), written only when not a
    // call calendar. A put calendar's strike and fills are those above; a
    // double's are its call calendar's, with its put calendar in the keys
    // "put_strike", "put_front_credit" and "put_back_paid" (written only then).
    Structure structure = Structure::Call;
    double put_strike = 0.0;
    double put_front_credit = 0.0;
    double put_back_paid = 0.0;

    // Live only; never written.
    QString front_sym;
    QString back_sym;
    std::optional<QString> resolve_error;
    std::optional<double> underlying_price;
    std::optional<double> f_bid;
    std::optional<double> f_ask;
    std::optional<double> b_bid;
    std::optional<double> b_ask;
    std::optional<double> front_iv;
    std::optional<double> back_iv;
    std::optional<double> fwd_iv;
    std::optional<double> fwd_factor;
    std::optional<double> cur_debit;
    std::optional<double> cur_pl;
    // A double's put legs.
    QString put_front_sym;
    QString put_back_sym;
    std::optional<double> pf_bid;
    std::optional<double> pf_ask;
    std::optional<double> pb_bid;
    std::optional<double> pb_ask;

    // Throws PositionFormatError when a required key is missing or unusable.
    static Position from_dict(const nlohmann::ordered_json& d);
    // The 15 persisted keys in file order, absent values as null; then
    // ff_alert_below and exit_notified_on when set, so older files keep their form.
    nlohmann::ordered_json to_dict() const;

    void clear_live_state();
    // Takes `source`'s live figures and open-time snapshot, the fields an edit
    // of the persisted ones keeps.
    void take_live_state(const Position& source);
    // Days from `today` (local date by default) to each expiry, floored at 0;
    // (0, 0) when either expiry is not a valid date.
    std::pair<int, int> current_dtes(std::optional<QDate> today = {}) const;
    // Both calendars' for a double.
    double entry_debit() const
    {
        return back_paid - front_credit + (structure == Structure::Double ? put_back_paid - put_front_credit : 0.0);
    }
    bool has_full_legs() const;
    double chart_price() const;

    bool operator==(const Position&) const = default;
};

// A new position's id: the first 12 hexadecimal digits, lower case, of a random version-4 UUID.
QString new_position_id();

} // namespace kestrive
