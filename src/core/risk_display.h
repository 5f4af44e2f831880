#pragma once
// A calendar's risk as the trader reads it where a trade is decided and held:
// the greeks of typed fills and of held positions, the size line, the exit
// date and the book's totals. Pure; any thread.

#include "core/data_models.h"
#include "core/risk.h"

#include <QDate>
#include <QString>

#include <optional>
#include <vector>

namespace kestrive {

// When a calendar is closed: the market's holidays (none known: weekends
// only) and how many trading days before the front expiration.
struct ExitRule {
    std::optional<MarketCalendar> calendar;
    int days_before = 1;

    bool operator==(const ExitRule&) const = default;
};

// What the risk lines read besides the setup: the trader's budget, when a
// calendar is closed, and New York's date today (invalid: the clock's).
struct RiskRules {
    SizingRule sizing;
    ExitRule exit;
    QDate today;
};

// New York's date at `moment`.
QDate ny_date(const QDateTime& moment);

// "Thu 2026-12-17"; empty for an invalid date.
QString day_text(const QDate& day);
// "Exit by Thu 2026-12-17", with "(today)" or "(passed)" against `today`.
QString exit_text(const QDate& exit, const QDate& today);

// Per contract (x 100 shares) of the calendar bought at these fills, each leg
// at the IV solve_fills finds at the row's price; none when they solve nothing.
std::optional<Greeks> fill_greeks(const ScanResult& row, double front_credit, double back_paid);

// "Delta 0.12 · Theta $1.23/day · Vega $4.56", with " · Gamma 0.01" when
// asked; every figure "—" when the greeks are missing.
QString greeks_text(const std::optional<Greeks>& greeks, bool with_gamma = false);

// The size line for a debit per share (none: the fills are not typed yet).
QString size_text(const SizingRule& rule, std::optional<double> debit);

// The front expiration of a row; a row from before expirations were kept
// counts its DTE from `today`.
QDate row_front_expiry(const ScanResult& row, const QDate& today);

// A held position's greeks over all its contracts, at the live IVs and
// underlying price and the DTEs as of `today`; none while any is missing.
std::optional<Greeks> position_greeks(const Position& position, std::optional<QDate> today = std::nullopt);
// Invalid when the front expiration is not a date.
QDate position_exit_date(const Position& position, const ExitRule& rule);
// From the exit date up to and including the front expiration.
bool exit_due(const Position& position, const ExitRule& rule, const QDate& today);

// The book's greeks: the sum over the positions whose greeks are known.
struct BookGreeks {
    Greeks total;
    int known = 0;
    int missing = 0;
};
BookGreeks book_greeks(const std::vector<Position>& positions, std::optional<QDate> today = std::nullopt);
// "Δ 12.34 · Θ $5.67/day · V $89.01"; dashes while no position's greeks are
// known, and empty without positions.
QString book_greeks_text(const BookGreeks& book);

} // namespace kestrive
