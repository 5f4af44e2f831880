/*
 * Writes calendar risk as short lines of text and gathers the greeks of held positions. Greeks for
 * typed fills come from solving the fills for IVs first, while held positions use the IVs and
 * underlying price they carry. position_greeks handles one position, book_greeks sums them and
 * book_greeks_text prints the sum. Missing input ends as an empty optional, an invalid date, a
 * dash or a prompt, not as a zero figure.
 */
#include "core/risk_display.h"

#include "core/dates.h"
#include "core/market_clock.h"
#include "core/positions.h"
#include "core/pricing.h"
#include "core/structures.h"

#include <QLocale>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

const QString SEP = u" · "_s;
const QString DASH = QString(QChar(0x2014));

} // namespace

QDate ny_date(const QDateTime& moment)
{
    // The zone is converted before the date is taken: 01:00 UTC on the 2nd is still the 1st in New
    // York.
    return moment.toTimeZone(NY).date();
}

QString day_text(const QDate& day)
{
    if (!day.isValid())
        return {};
    // Fixed English day names: the rest of the window is English too.
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(day, u"ddd"_s) + u' ' + day.toString(Qt::ISODate);
}

QString exit_text(const QDate& exit, const QDate& today)
{
    if (!exit.isValid())
        return {};
    QString text = u"Exit by "_s + day_text(exit);
    // Without a valid today no suffix is added. For an exit on the 17th, the 16th adds nothing,
    // the 17th "(today)" and the 18th "(passed)".
    if (today.isValid() && exit == today)
        text += u" (today)"_s;
    else if (today.isValid() && exit < today)
        text += u" (passed)"_s;
    return text;
}

// Works on a call calendar at row.strike whatever the row's structure, since solve_fills is left
// at its default right; structure_fill_greeks covers puts and doubles.
std::optional<Greeks> fill_greeks(const ScanResult& row, double front_credit, double back_paid)
{
    const std::optional<CalendarIVs> ivs =
        solve_fills(row.price, row.strike, row.front_dte, row.back_dte, front_credit, back_paid);
    if (!ivs)
        return std::nullopt;
    const std::optional<Greeks> g = calendar_greeks(row.price, row.strike, row.front_dte, row.back_dte,
                                                    usable_iv(ivs->front_iv), usable_iv(ivs->back_iv));
    if (!g)
        return std::nullopt;
    return *g * double(PER_CONTRACT);
}

QString greeks_text(const std::optional<Greeks>& g, bool with_gamma)
{
    // The labels stay when the greeks are missing, so the line keeps its shape and only the
    // figures turn to dashes.
    QString text = u"Delta "_s + (g ? fmt_grouped(g->delta, 2) : DASH) + SEP + u"Theta "_s
        + (g ? fmt_money_grouped(g->theta) + u"/day"_s : DASH) + SEP + u"Vega "_s
        + (g ? fmt_money_grouped(g->vega) : DASH);
    if (with_gamma)
        text += SEP + u"Gamma "_s + (g ? fmt_grouped(g->gamma, 2) : DASH);
    return text;
}

QString size_text(const SizingRule& rule, std::optional<double> debit)
{
    // Settings are checked before the fills, so the first thing to put right is the one named. The
    // negated comparisons send NaN into the same branch as zero.
    if (!(rule.account_size > 0.0))
        return u"Size: set an account size in Settings"_s;
    if (!(rule.risk_per_trade_pct > 0.0))
        return u"Size: set a risk per trade in Settings"_s;
    if (!debit)
        return u"Size: enter both leg prices"_s;
    if (!(*debit > 0.0))
        return u"Size: no debit — the front credit covers the back leg"_s;
    const std::optional<int> n = suggested_contracts(rule, *debit);
    if (!n)
        return u"Size: no debit — the front credit covers the back leg"_s;
    // With a budget of 200 and a debit of 2.50, one contract risks $250.00; both amounts are shown
    // to explain the zero.
    if (*n == 0) {
        const double budget = rule.account_size * rule.risk_per_trade_pct / 100.0;
        return u"Size: 0 contracts · one contract risks "_s + fmt_money_grouped(max_loss(*debit, 1)) + u", above the "_s
            + fmt_money_grouped(budget) + u" budget"_s;
    }
    // The loss is that of the rounded-down count, not the budget: 200 at a debit of 0.75 gives 2
    // contracts and a max loss of $150.00.
    return u"Size: "_s + fmt_grouped(*n, 0) + (*n == 1 ? u" contract"_s : u" contracts"_s) + u" · max loss "_s
        + fmt_money_grouped(max_loss(*debit, *n));
}

QDate row_front_expiry(const ScanResult& row, const QDate& today)
{
    if (const std::optional<QDate> day = parse_iso_date(row.front_expiry))
        return *day;
    return today.isValid() ? today.addDays(row.front_dte) : QDate();
}

std::optional<Greeks> position_greeks(const Position& p, std::optional<QDate> today)
{
    if (!p.underlying_price || !p.front_iv || !p.back_iv)
        return std::nullopt;
    const double S = *p.underlying_price;
    const auto [front_dte, back_dte] = p.current_dtes(today);
    // A double takes the second branch here, which prices only its call calendar; the put calendar
    // is added below.
    std::optional<Greeks> g = p.structure == Structure::Put
        ? put_calendar_greeks(S, p.strike, front_dte, back_dte, usable_iv(*p.front_iv), usable_iv(*p.back_iv))
        : calendar_greeks(S, p.strike, front_dte, back_dte, usable_iv(*p.front_iv), usable_iv(*p.back_iv));
    if (g && p.structure == Structure::Double) {
        // The held IVs are the call calendar's; the put legs' come from their mids.
        const LegIVs put_ivs = double_put_leg_ivs(p, today);
        const std::optional<Greeks> puts =
            put_calendar_greeks(S, p.put_strike, front_dte, back_dte, put_ivs.front, put_ivs.back);
        // When the put legs cannot be priced the call half is dropped as well, so a double is
        // counted whole or as missing.
        g = puts ? std::optional<Greeks>(*g + *puts) : std::nullopt;
    }
    if (!g)
        return std::nullopt;
    return *g * (double(PER_CONTRACT) * p.contracts);
}

QDate position_exit_date(const Position& p, const ExitRule& rule)
{
    const std::optional<QDate> front = parse_iso_date(p.front_expiry);
    return front ? exit_date(*front, rule.calendar, rule.days_before) : QDate();
}

bool exit_due(const Position& p, const ExitRule& rule, const QDate& today)
{
    const QDate exit = position_exit_date(p, rule);
    const std::optional<QDate> front = parse_iso_date(p.front_expiry);
    // Both ends are inclusive: with an exit on Thursday and a front expiration on Friday, it is
    // due on those two days and no longer on Saturday. The test of front guards the dereference
    // after it.
    return exit.isValid() && today.isValid() && front && today >= exit && today <= *front;
}

BookGreeks book_greeks(const std::vector<Position>& positions, std::optional<QDate> today)
{
    BookGreeks book;
    for (const Position& p : positions) {
        if (const std::optional<Greeks> g = position_greeks(p, today)) {
            book.total = book.total + *g;
            ++book.known;
        } else {
            // Counted rather than added as zero, so known plus missing equals the number of
            // positions.
            ++book.missing;
        }
    }
    return book;
}

QString book_greeks_text(const BookGreeks& book)
{
    // Nothing known is not a flat book.
    if (book.known == 0)
        return book.missing == 0 ? QString() : u"Δ "_s + DASH + SEP + u"Θ "_s + DASH + SEP + u"V "_s + DASH;
    // A total that leaves positions out reads the same here as a full one; book.missing tells them
    // apart.
    const Greeks& g = book.total;
    return u"Δ "_s + fmt_grouped(g.delta, 2) + SEP + u"Θ "_s + fmt_money_grouped(g.theta) + u"/day"_s + SEP + u"V "_s
        + fmt_money_grouped(g.vega);
}

} // namespace kestrive
