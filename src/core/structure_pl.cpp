/*
 * Treats every structure as a list of calendars, so fills, greeks and P/L curves work alike for a
 * single calendar and for a double's two. traded_calendars sets the order, and fills and solved
 * IVs are matched to it by index. Greeks come from solving each fill for its IVs and pricing the
 * side at them; the curves add the calendars' P/L point by point.
 */
#include "core/structure_pl.h"

#include "core/structures.h"

#include <algorithm>

namespace kestrive {

bool trades_double(const ScanResult& row)
{
    return row.structure == Structure::Double && row.call_side && row.put_side;
}

std::vector<CalendarSide> traded_calendars(const ScanResult& row)
{
    // The call side comes first, so a double's fills must be given in the order call, put.
    if (trades_double(row))
        return {*row.call_side, *row.put_side};
    CalendarSide own;
    own.strike = row.strike;
    own.put = row.structure == Structure::Put;
    own.front_sym = row.front_sym;
    own.back_sym = row.back_sym;
    own.f_bid = row.f_bid;
    own.f_ask = row.f_ask;
    own.b_bid = row.b_bid;
    own.b_ask = row.b_ask;
    own.front_iv = row.front_iv;
    own.back_iv = row.back_iv;
    own.debit = row.debit;
    return {own};
}

std::optional<Greeks> structure_fill_greeks(const ScanResult& row, const std::vector<CalendarFill>& fills)
{
    const std::vector<CalendarSide> sides = traded_calendars(row);
    if (fills.size() != sides.size())
        return std::nullopt;
    // The negated comparisons refuse NaN along with zero and negative prices.
    for (const CalendarFill& fill : fills) {
        if (!(fill.front_credit > 0.0) || !(fill.back_paid > 0.0))
            return std::nullopt;
    }
    // The size check above makes this as long as sides, which keeps solved[i] in range.
    const std::vector<std::optional<CalendarIVs>> solved = solve_side_fills(row, sides, fills);
    Greeks total;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const std::optional<CalendarIVs>& ivs = solved[i];
        if (!ivs)
            return std::nullopt;
        // A copy takes the solved IVs, so the row keeps those of the scan.
        CalendarSide at_fill = sides[i];
        at_fill.front_iv = ivs->front_iv;
        at_fill.back_iv = ivs->back_iv;
        const std::optional<Greeks> g = side_greeks(at_fill, row.price, row.front_dte, row.back_dte);
        if (!g)
            return std::nullopt;
        total = total + *g;
    }
    return total * double(PER_CONTRACT);
}

std::vector<std::optional<CalendarIVs>> solve_side_fills(const ScanResult& row, const std::vector<CalendarSide>& sides,
                                                         const std::vector<CalendarFill>& fills)
{
    std::vector<std::optional<CalendarIVs>> solved;
    // A fill that solves nothing still takes its slot as an empty optional, so later indexes keep
    // matching their sides.
    for (std::size_t i = 0; i < sides.size() && i < fills.size(); ++i)
        solved.push_back(solve_fills(row.price, sides[i].strike, row.front_dte, row.back_dte, fills[i].front_credit,
                                     fills[i].back_paid, side_right(sides[i])));
    return solved;
}

double fills_debit(const std::vector<CalendarFill>& fills)
{
    double debit = 0.0;
    // Per share, negative for a net credit: 3.00 - 1.80 and 2.50 - 1.60 add up to 2.10.
    for (const CalendarFill& f : fills)
        debit += f.back_paid - f.front_credit;
    return debit;
}

std::vector<double> combined_pl_curve(const std::vector<double>& S, const std::vector<PricedCalendar>& calendars,
                                      double t_remaining, const std::vector<double>& back_ivs)
{
    std::vector<double> total(S.size(), 0.0);
    // The back IV comes from back_ivs, not from the calendar's own field; a calendar without an
    // entry there is left out of the sum.
    for (std::size_t c = 0; c < calendars.size() && c < back_ivs.size(); ++c) {
        const PricedCalendar& cal = calendars[c];
        const std::vector<double> pl =
            pl_curve(S, cal.strike, t_remaining, back_ivs[c], cal.back_paid, cal.front_credit, cal.right);
        std::transform(total.begin(), total.end(), pl.begin(), total.begin(), std::plus<>());
    }
    return total;
}

std::vector<double> combined_pl_today_curve(const std::vector<double>& S, const std::vector<PricedCalendar>& calendars,
                                            double t_front, double t_back)
{
    std::vector<double> total(S.size(), 0.0);
    for (const PricedCalendar& cal : calendars) {
        const std::vector<double> pl = pl_today_curve(S, cal.strike, t_front, t_back, cal.front_iv, cal.back_iv,
                                                      cal.back_paid, cal.front_credit, cal.right);
        // Reads as many values from pl as S has points, so the curve must match the grid's length.
        std::transform(total.begin(), total.end(), pl.begin(), total.begin(), std::plus<>());
    }
    return total;
}

} // namespace kestrive
