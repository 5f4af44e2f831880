/*
 * Turns loosely typed input, such as broker strikes, metric dates and saved JSON entries, into
 * plain data structs, and answers small questions about them. Unreadable market data becomes NaN
 * or an empty optional, while a position entry with an unusable required key throws an error
 * naming that key. Positions are loaded by from_dict and saved by to_dict, which must agree on key
 * names and change together. Live figures are not saved; they are cleared or carried from one copy
 * to another by two methods that list the fields one by one.
 */
#include "core/data_models.h"

#include "core/dates.h"

#include <QUuid>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestrive {

using json = nlohmann::ordered_json;
using namespace Qt::StringLiterals;

double strike_value(const StrikePrice& strike)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (const auto* d = std::get_if<double>(&strike))
        return *d;
    if (const auto* s = std::get_if<std::string>(&strike)) {
        const char* first = s->data();
        const char* last = first + s->size();
        while (first < last && *first == ' ')
            ++first;
        while (last > first && last[-1] == ' ')
            --last;
        // from_chars accepts a leading minus but no plus, so the plus is stepped over here.
        if (first < last && *first == '+')
            ++first;
        double v = nan;
        const auto [ptr, ec] = std::from_chars(first, last, v);
        // The parse must reach the end, otherwise "450x" would pass as 450. Blank text ends here
        // too, as from_chars reports an error for an empty range.
        if (ec != std::errc() || ptr != last || first == last)
            return nan;
        return v;
    }
    return nan;
}

// ---------------------------------------------------------------------------

double Quote::mid() const
{
    // One side alone is not averaged with a zero: bid 0 and ask 1.20 give 0.0, not 0.60.
    return (bid > 0.0 && ask > 0.0) ? (bid + ask) / 2.0 : 0.0;
}

double Quote::price() const
{
    return last > 0.0 ? last : mid();
}

bool Quote::has(std::string_view field) const
{
    // Follows the provided flags, not the values, so a bid quoted at zero still counts.
    if (field == "bid")
        return provided.bid;
    if (field == "ask")
        return provided.ask;
    if (field == "last")
        return provided.last;
    return false;
}

void Quote::merge(const Quote& other)
{
    Provided apply = other.provided;
    // A quote without flags cannot tell a real zero from a missing value, so only its positive
    // fields count. With its flag set, a bid of 0 replaces an earlier 1.10; without flags the 1.10
    // stays.
    if (apply.empty()) {
        apply.bid = other.bid > 0.0;
        apply.ask = other.ask > 0.0;
        apply.last = other.last > 0.0;
    }
    if (apply.bid) {
        bid = other.bid;
        provided.bid = true;
    }
    if (apply.ask) {
        ask = other.ask;
        provided.ask = true;
    }
    if (apply.last) {
        last = other.last;
        provided.last = true;
    }
    if (other.open_interest)
        open_interest = other.open_interest;
}

// ---------------------------------------------------------------------------

namespace {

std::optional<QDate> current_date(const std::optional<QString>& text, const QDate& today)
{
    if (!text)
        return std::nullopt;
    auto d = parse_iso_date(*text);
    // Today itself still counts as upcoming. Unreadable text ends like a past date, as no date.
    if (d && *d >= today)
        return d;
    return std::nullopt;
}

} // namespace

TickerInfo TickerInfo::from_metric(const MarketMetric& metric, const QDate& today)
{
    TickerInfo info;
    info.earnings = current_date(metric.earnings_expected_report_date, today);
    info.market_cap = metric.market_cap;
    info.ex_div = current_date(metric.dividend_next_date, today);
    // The fallback also applies when the next date is present but past or unreadable, since
    // current_date has already dropped it.
    if (!info.ex_div)
        info.ex_div = current_date(metric.dividend_ex_date, today);
    return info;
}

bool MarketCalendar::is_holiday(const QDate& day) const
{
    return std::find(holidays.begin(), holidays.end(), day) != holidays.end();
}

bool MarketCalendar::is_half_day(const QDate& day) const
{
    return std::find(half_days.begin(), half_days.end(), day) != half_days.end();
}

// ---------------------------------------------------------------------------

namespace {

[[noreturn]] void bad_key(const char* key, const std::string& why)
{
    throw PositionFormatError(std::string("position field '") + key + "' " + why);
}

// The pointer refers into d, so it is valid only while d lives unchanged. An explicit null is
// returned as a value, and callers decide what it means.
const json* find_key(const json& d, const char* key)
{
    const auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
}

const json& required(const json& d, const char* key)
{
    const json* v = find_key(d, key);
    if (!v)
        bad_key(key, "is missing");
    if (v->is_null())
        bad_key(key, "is null");
    return *v;
}

QString to_text(const json& v, const char* key)
{
    if (!v.is_string())
        bad_key(key, "is not text");
    return QString::fromStdString(v.get_ref<const std::string&>());
}

double to_number(const json& v, const char* key)
{
    if (!v.is_number())
        bad_key(key, "is not a number");
    return v.get<double>();
}

// Absent and null both leave out as it was, so the member's default stands; a value of the wrong
// type still throws. The two optional readers below work the same way.
void read_text(const json& d, const char* key, QString& out)
{
    if (const json* v = find_key(d, key); v && !v->is_null())
        out = to_text(*v, key);
}

void read_opt_text(const json& d, const char* key, std::optional<QString>& out)
{
    if (const json* v = find_key(d, key); v && !v->is_null())
        out = to_text(*v, key);
}

void read_opt_number(const json& d, const char* key, std::optional<double>& out)
{
    if (const json* v = find_key(d, key); v && !v->is_null())
        out = to_number(*v, key);
}

json text_or_null(const std::optional<QString>& v)
{
    return v ? json(v->toStdString()) : json(nullptr);
}

json number_or_null(const std::optional<double>& v)
{
    return v ? json(*v) : json(nullptr);
}

} // namespace

Position Position::from_dict(const json& d)
{
    if (!d.is_object())
        throw PositionFormatError("position entry is not an object");

    Position p;
    // A missing, null or mistyped value for any of these seven keys throws. The expiries are only
    // checked to be text here; current_dtes copes with ones that are no date.
    p.id = to_text(required(d, "id"), "id");
    p.ticker = to_text(required(d, "ticker"), "ticker");
    p.strike = to_number(required(d, "strike"), "strike");
    p.front_expiry = to_text(required(d, "front_expiry"), "front_expiry");
    p.back_expiry = to_text(required(d, "back_expiry"), "back_expiry");
    p.front_credit = to_number(required(d, "front_credit"), "front_credit");
    p.back_paid = to_number(required(d, "back_paid"), "back_paid");

    if (const json* v = find_key(d, "contracts"); v && !v->is_null()) {
        const double c = to_number(*v, "contracts");
        // The range is tested on the double, since casting a value that int cannot hold is
        // undefined behaviour. The cast drops fractions, so 2.9 becomes 2.
        if (!std::isfinite(c) || c < std::numeric_limits<int>::min() || c > std::numeric_limits<int>::max())
            bad_key("contracts", "is out of range");
        p.contracts = static_cast<int>(c);
    }
    read_text(d, "notes", p.notes);
    read_opt_text(d, "opened_on", p.opened_on);
    read_opt_number(d, "opened_underlying_price", p.opened_underlying_price);
    read_opt_number(d, "opened_front_iv", p.opened_front_iv);
    read_opt_number(d, "opened_back_iv", p.opened_back_iv);
    read_opt_number(d, "opened_fwd_iv", p.opened_fwd_iv);
    read_opt_number(d, "opened_fwd_factor", p.opened_fwd_factor);
    // A later addition: a value this build cannot use loses the alert, never the position.
    if (const json* v = find_key(d, "ff_alert_below"); v && v->is_number() && std::isfinite(v->get<double>()))
        p.ff_alert_below = v->get<double>();
    if (const json* v = find_key(d, "exit_notified_on"); v && parse_iso_date(*v))
        p.exit_notified_on = QString::fromStdString(v->get<std::string>());

    if (const json* v = find_key(d, "structure"); v && !v->is_null()) {
        // A value that is not text leaves s empty and throws, like an unknown key. An absent or
        // null key keeps the default call calendar, which matches to_dict leaving the key out for
        // calls.
        const std::optional<Structure> s =
            v->is_string() ? structure_from_key(QString::fromStdString(v->get<std::string>())) : std::nullopt;
        if (!s)
            bad_key("structure", "is not \"call\", \"put\" or \"double\"");
        p.structure = *s;
    }
    // Must follow the reading of structure, which decides whether the put keys are required. For
    // other structures they are ignored, even if present.
    if (p.structure == Structure::Double) {
        p.put_strike = to_number(required(d, "put_strike"), "put_strike");
        p.put_front_credit = to_number(required(d, "put_front_credit"), "put_front_credit");
        p.put_back_paid = to_number(required(d, "put_back_paid"), "put_back_paid");
    }

    // to_dict writes none of the keys from here on, but an entry that has them still fills the
    // fields, and a wrong type throws.
    read_text(d, "front_sym", p.front_sym);
    read_text(d, "back_sym", p.back_sym);
    read_opt_text(d, "resolve_error", p.resolve_error);
    read_opt_number(d, "underlying_price", p.underlying_price);
    read_opt_number(d, "f_bid", p.f_bid);
    read_opt_number(d, "f_ask", p.f_ask);
    read_opt_number(d, "b_bid", p.b_bid);
    read_opt_number(d, "b_ask", p.b_ask);
    read_opt_number(d, "front_iv", p.front_iv);
    read_opt_number(d, "back_iv", p.back_iv);
    read_opt_number(d, "fwd_iv", p.fwd_iv);
    read_opt_number(d, "fwd_factor", p.fwd_factor);
    read_opt_number(d, "cur_debit", p.cur_debit);
    read_opt_number(d, "cur_pl", p.cur_pl);
    return p;
}

json Position::to_dict() const
{
    // ordered_json keeps insertion order, so the order of these assignments is the order in the
    // file.
    json d = json::object();
    d["id"] = id.toStdString();
    d["ticker"] = ticker.toStdString();
    d["strike"] = strike;
    d["front_expiry"] = front_expiry.toStdString();
    d["back_expiry"] = back_expiry.toStdString();
    d["front_credit"] = front_credit;
    d["back_paid"] = back_paid;
    d["contracts"] = contracts;
    d["notes"] = notes.toStdString();
    d["opened_on"] = text_or_null(opened_on);
    d["opened_underlying_price"] = number_or_null(opened_underlying_price);
    d["opened_front_iv"] = number_or_null(opened_front_iv);
    d["opened_back_iv"] = number_or_null(opened_back_iv);
    d["opened_fwd_iv"] = number_or_null(opened_fwd_iv);
    d["opened_fwd_factor"] = number_or_null(opened_fwd_factor);
    if (ff_alert_below)
        d["ff_alert_below"] = *ff_alert_below;
    if (exit_notified_on)
        d["exit_notified_on"] = exit_notified_on->toStdString();
    if (structure != Structure::Call)
        d["structure"] = structure_key(structure).toStdString();
    if (structure == Structure::Double) {
        d["put_strike"] = put_strike;
        d["put_front_credit"] = put_front_credit;
        d["put_back_paid"] = put_back_paid;
    }
    return d;
}

QString new_position_id()
{
    // Id128 gives 32 digits without dashes or braces. The first twelve come before the version
    // digit, so all 48 of their bits are random.
    return QUuid::createUuid().toString(QUuid::Id128).left(12).toLower();
}

// Leaves the persisted fields alone, the opened_ snapshot included. A new live field has to be
// added here and in take_live_state, or a stale value survives the reset.
void Position::clear_live_state()
{
    front_sym.clear();
    back_sym.clear();
    resolve_error.reset();
    underlying_price.reset();
    f_bid.reset();
    f_ask.reset();
    b_bid.reset();
    b_ask.reset();
    front_iv.reset();
    back_iv.reset();
    fwd_iv.reset();
    fwd_factor.reset();
    cur_debit.reset();
    cur_pl.reset();
    put_front_sym.clear();
    put_back_sym.clear();
    pf_bid.reset();
    pf_ask.reset();
    pb_bid.reset();
    pb_ask.reset();
}

void Position::take_live_state(const Position& source)
{
    front_sym = source.front_sym;
    back_sym = source.back_sym;
    resolve_error = source.resolve_error;
    underlying_price = source.underlying_price;
    f_bid = source.f_bid;
    f_ask = source.f_ask;
    b_bid = source.b_bid;
    b_ask = source.b_ask;
    front_iv = source.front_iv;
    back_iv = source.back_iv;
    fwd_iv = source.fwd_iv;
    fwd_factor = source.fwd_factor;
    cur_debit = source.cur_debit;
    cur_pl = source.cur_pl;
    put_front_sym = source.put_front_sym;
    put_back_sym = source.put_back_sym;
    pf_bid = source.pf_bid;
    pf_ask = source.pf_ask;
    pb_bid = source.pb_bid;
    pb_ask = source.pb_ask;
    // These figures are persisted, yet they are copied too, while opened_on and the fills stay
    // this position's own.
    opened_underlying_price = source.opened_underlying_price;
    opened_front_iv = source.opened_front_iv;
    opened_back_iv = source.opened_back_iv;
    opened_fwd_iv = source.opened_fwd_iv;
    opened_fwd_factor = source.opened_fwd_factor;
}

std::pair<int, int> Position::current_dtes(std::optional<QDate> today) const
{
    const QDate day = today.value_or(QDate::currentDate());
    const auto front = parse_iso_date(front_expiry);
    const auto back = parse_iso_date(back_expiry);
    if (!front || !back || !day.isValid())
        return {0, 0};
    // An expiry three days past gives -3 from daysTo and is raised to 0, so a zero can mean
    // expired or expiring today as well as an unreadable date.
    const auto days = [&](const QDate& exp) { return static_cast<int>(std::max<qint64>(day.daysTo(exp), 0)); };
    return {days(*front), days(*back)};
}

bool Position::has_full_legs() const
{
    // Zero counts as no quote, and NaN fails the comparison as well. Only the f_ and b_ quotes are
    // examined, not a double's put legs.
    const auto positive = [](const std::optional<double>& v) { return v && *v > 0.0; };
    return positive(f_bid) && positive(f_ask) && positive(b_bid) && positive(b_ask);
}

double Position::chart_price() const
{
    // A live price of zero counts as none and gives way to the price at opening. NaN differs from
    // zero, so a NaN live price is chosen and then turned into 0.0 at the end.
    double price = 0.0;
    if (underlying_price && *underlying_price != 0.0)
        price = *underlying_price;
    else if (opened_underlying_price && *opened_underlying_price != 0.0)
        price = *opened_underlying_price;
    return std::isnan(price) ? 0.0 : price;
}

} // namespace kestrive
