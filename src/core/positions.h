#pragma once

#include "core/data_models.h"
#include "core/pricing.h"

#include <QDate>
#include <QString>

#include <optional>
#include <string_view>

namespace kestrive {

// The latest quotes of a position's legs; a leg it does not hold or has not
// resolved passes an empty Quote. The put legs are a double's put calendar.
struct PositionQuotes {
    Quote underlying;
    Quote front;
    Quote back;
    Quote put_front;
    Quote put_back;
};

// Refreshes a position's live figures from its latest quotes; once the
// calendar first solves, also takes the open-time snapshot. A put calendar
// solves from its put quotes; a double's signal (IVs, forward factor) is its
// call calendar's, its debit and P/L both calendars'. `today` defaults to the
// local date. False (nothing written) when the underlying has no usable
// price. Throws std::runtime_error when the snapshot, counting from the open
// date, meets an unreadable expiry; values written before that stay.
bool update_position_metrics(Position& p, const PositionQuotes& quotes, QStringView iv_method,
                             std::optional<QDate> today = {});
// The three-quote forms: a call or put calendar.
bool update_position_metrics(Position& p, const Quote& underlying, const Quote& front, const Quote& back,
                             std::string_view iv_method, std::optional<QDate> today = {});
bool update_position_metrics(Position& p, const Quote& underlying, const Quote& front, const Quote& back,
                             QStringView iv_method, std::optional<QDate> today = {});

// Recomputes the volatilities, forward factor, debit and P/L from the price and
// leg quotes the position already holds (after an edit of its fills or
// contract count), and takes the open-time snapshot when it is due. False
// (nothing written) without a held underlying price. Throws as above.
bool refresh_position_metrics(Position& p, QStringView iv_method, std::optional<QDate> today = {});

// The strike as the positions table and its notices name it: "$100.00" for a
// call calendar, "100P" for a put one, "105C/95P" for a double.
QString position_strike_text(const Position& p);

// A double's put legs' IVs, each solved from its held mid at the held
// underlying price and today's DTEs; none for a leg not quoted yet or whose
// price fits no volatility.
struct LegIVs {
    std::optional<double> front;
    std::optional<double> back;
};
LegIVs double_put_leg_ivs(const Position& p, std::optional<QDate> today = {});

// A scan row's figures re-priced from its latest quotes.
struct RepricedRow {
    double price = 0.0;
    double f_bid = 0.0;
    double f_ask = 0.0;
    double b_bid = 0.0;
    double b_ask = 0.0;
    std::optional<CalendarIVs> ivs;
};

// A leg's bid or ask that its quote has carried replaces the row's, a real 0
// included; the underlying's price replaces the row's only when positive. A
// leg without a symbol passes an empty Quote and keeps the row's figures.
RepricedRow reprice_result_row(const ScanResult& row, const Quote& underlying, const Quote& front, const Quote& back,
                               QStringView iv_method);

// The forward factor implied by the user's own fills, at today's price; taken
// only while opened_fwd_factor is absent and fwd_factor is present. A put
// calendar's from its put fills; a double's from its call calendar, the signal.
void snapshot_open_metrics(Position& p, double price, int cur_front_dte, int cur_back_dte);

} // namespace kestrive
