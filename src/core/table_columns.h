#pragma once
// The results and positions tables' columns by name: one list of headers that
// the table models, the scan's CSV and the command line's table all read, and
// each column's raw value. Presentation (cell text, widths, flashes) stays in ui.

#include "core/data_models.h"
#include "core/risk.h"
#include "core/risk_display.h"

#include <QString>
#include <QStringList>
#include <QVariant>

namespace kestrive {

// The results table's columns, in display order.
enum class ScanColumn {
    Ticker,
    Price,
    MktCap,
    Strike,
    FrontExpiry,
    BackExpiry,
    FrontDte,
    BackDte,
    FBid,
    FAsk,
    BBid,
    BAsk,
    FrontIv,
    BackIv,
    FwdIv,
    FwdFactor,
    Debit,
    FSpread,
    BSpread,
    Earnings,
    // Risk and liquidity, derived from the row (Size also from the sizing rule).
    Delta,
    Theta,
    Vega,
    MaxSpreadPct,
    MinOi,
    Size,
    Events,
    // The row's expiration pair by target days ("30/60") and its structure.
    Pair,
    Structure,
    // Shown only (painted from stored history): after every exported column.
    FfTrend,
    Count,
};
inline constexpr int SCAN_COLUMN_COUNT = int(ScanColumn::Count);
// The columns the scan's CSV and the command line's table carry: all before FfTrend.
inline constexpr int SCAN_EXPORT_COLUMN_COUNT = int(ScanColumn::FfTrend);

QString scan_column_header(ScanColumn column);
// Headers of the first `count` columns, in order.
QStringList scan_column_headers(int count = SCAN_COLUMN_COUNT);
// The cell's raw value as the table holds it: an invalid QVariant for a value
// that is absent (unknown market cap, greeks without IVs, the trend column);
// earnings as stored. Size follows `sizing` (off by default).
QVariant scan_column_value(const ScanResult& row, ScanColumn column, const SizingRule& sizing = {});

// The positions table's columns, in display order.
enum class PositionColumn {
    Ticker,
    Strike,
    FrontExpiry,
    BackExpiry,
    FrontDte,
    BackDte,
    Contracts,
    FrontCredit,
    BackPaid,
    FBid,
    FAsk,
    BBid,
    BAsk,
    FrontIv,
    BackIv,
    FwdIv,
    CurFf,
    OpenFf,
    CurDebit,
    PL,
    // The day to close it; then over all its contracts, from the live IVs.
    Exit,
    Delta,
    Theta,
    Vega,
    Count,
};
inline constexpr int POSITION_COLUMN_COUNT = int(PositionColumn::Count);

QString position_column_header(PositionColumn column);
QStringList position_column_headers();
// Invalid for a quote or metric not known yet. Days to expiry are read against
// today's date each call, so they move on at midnight. Exit is the date
// (YYYY-MM-DD) `exit` gives.
QVariant position_column_value(const Position& row, PositionColumn column, const ExitRule& exit = {});

} // namespace kestrive
