/*
 * Turns stored history points into CSV, JSON or an aligned terminal table. HistoryColumn is the
 * common thread: its order fixes the CSV header, and TABLE_COLUMNS picks the table's part of it.
 * The cells of a line are written out by hand, so their order has to match those two lists. Each
 * format has its own helpers for rounding and for missing numbers: the JSON writes null, the table
 * a dash.
 */
#include "history/history_export.h"

#include "core/export_text.h"
#include "core/market_clock.h"
#include "core/pricing.h"
#include "core/table_columns.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

QString money_cell(double value)
{
    return csv_number(value, EXPORT_MONEY_DECIMALS);
}

QString ratio_cell(double value)
{
    return csv_number(value, EXPORT_RATIO_DECIMALS);
}

// Converts to UTC before formatting, because the Z in the pattern is literal text: without the
// conversion a local time would be labelled as UTC.
QString utc_text(const QDateTime& time)
{
    return time.toUTC().toString(u"yyyy-MM-ddTHH:mm:ssZ"_s);
}

QString kind(const HistoryPoint& p)
{
    return p.live ? u"live"_s : u"scan"_s;
}

// JSON has no NaN or infinity, so a value that is not finite becomes null; others are rounded to
// the given decimals first.
nlohmann::ordered_json number(double value, int decimals)
{
    return std::isfinite(value) ? nlohmann::ordered_json(export_rounded(value, decimals))
                                : nlohmann::ordered_json(nullptr);
}

// Takes a ratio, not a percentage: 0.35 is scaled to 35 before the sign is added. A missing value
// becomes a dash.
QString pct(double value)
{
    return std::isfinite(value) ? fmt_fixed(value * 100.0, 2) + u'%' : u"—"_s;
}

QString money(double value)
{
    return std::isfinite(value) ? fmt_money(value) : u"—"_s;
}

// The CSV's columns, in order; the table shows a subset (TABLE_COLUMNS).
enum class HistoryColumn {
    // The order is a contract: history_csv writes its cells in this sequence without consulting
    // the enum, so a column inserted here needs its cell at the same place there.
    Time,
    Kind,
    Ticker,
    FrontExp,
    // The last of the text columns; history_table compares against it to decide how to align, so
    // keep text before it and figures after it.
    BackExp,
    Strike,
    Price,
    FBid,
    FAsk,
    BBid,
    BAsk,
    FrontIv,
    BackIv,
    FwdIv,
    FwdFactor,
    Debit,
    // Not a column: it ends the loop in history_csv_header.
    Count,
};

// The figures a scan row also has carry the results table's header.
QString header(HistoryColumn column)
{
    // Time and Kind have no counterpart in a scan row, and the expirations are spelled out here
    // where the results table has "F-Exp" and "B-Exp".
    switch (column) {
    case HistoryColumn::Time: return u"Time"_s;
    case HistoryColumn::Kind: return u"Kind"_s;
    case HistoryColumn::Ticker: return scan_column_header(ScanColumn::Ticker);
    case HistoryColumn::FrontExp: return u"Front Exp"_s;
    case HistoryColumn::BackExp: return u"Back Exp"_s;
    case HistoryColumn::Strike: return scan_column_header(ScanColumn::Strike);
    case HistoryColumn::Price: return scan_column_header(ScanColumn::Price);
    case HistoryColumn::FBid: return scan_column_header(ScanColumn::FBid);
    case HistoryColumn::FAsk: return scan_column_header(ScanColumn::FAsk);
    case HistoryColumn::BBid: return scan_column_header(ScanColumn::BBid);
    case HistoryColumn::BAsk: return scan_column_header(ScanColumn::BAsk);
    case HistoryColumn::FrontIv: return scan_column_header(ScanColumn::FrontIv);
    case HistoryColumn::BackIv: return scan_column_header(ScanColumn::BackIv);
    case HistoryColumn::FwdIv: return scan_column_header(ScanColumn::FwdIv);
    case HistoryColumn::FwdFactor: return scan_column_header(ScanColumn::FwdFactor);
    case HistoryColumn::Debit: return scan_column_header(ScanColumn::Debit);
    case HistoryColumn::Count: break;
    }
    return {};
}

// The table is one ticker's: no ticker column, and no bid/ask.
constexpr HistoryColumn TABLE_COLUMNS[] = {
    HistoryColumn::Time,   HistoryColumn::Kind,      HistoryColumn::FrontExp, HistoryColumn::BackExp,
    HistoryColumn::Strike, HistoryColumn::Price,     HistoryColumn::FrontIv,  HistoryColumn::BackIv,
    HistoryColumn::FwdIv,  HistoryColumn::FwdFactor, HistoryColumn::Debit,
};

} // namespace

QStringList history_csv_header()
{
    QStringList headers;
    for (int c = 0; c < int(HistoryColumn::Count); ++c)
        headers << header(HistoryColumn(c));
    return headers;
}

// Builds the list of lines first and joins them at the end, so no points still give the header
// line and its line break.
QByteArray history_csv(const std::vector<HistoryPoint>& points)
{
    // This local hides the header() function for the rest of the body, so the titles come from
    // history_csv_header.
    QStringList header;
    for (const QString& h : history_csv_header())
        header << csv_text(h);
    QStringList lines{header.join(u',')};
    for (const HistoryPoint& p : points) {
        // The stored text came from outside once: quoted and guarded like the scan's CSV.
        lines << QStringList{csv_text(utc_text(p.time)), csv_text(kind(p)),    csv_text(p.ticker),
                             csv_text(p.front_exp),      csv_text(p.back_exp), money_cell(p.strike),
                             money_cell(p.price),        money_cell(p.f_bid),  money_cell(p.f_ask),
                             money_cell(p.b_bid),        money_cell(p.b_ask),  ratio_cell(p.front_iv),
                             ratio_cell(p.back_iv),      ratio_cell(p.fwd_iv), ratio_cell(p.fwd_factor),
                             money_cell(p.debit)}
                     .join(u',');
    }
    return (lines.join(u'\n') + u'\n').toUtf8();
}

// Uses the ordered JSON type so that the keys stay in the order they are assigned; the plain type
// would sort them by name. No points give an empty array.
QByteArray history_json(const std::vector<HistoryPoint>& points)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const HistoryPoint& p : points) {
        nlohmann::ordered_json o;
        o["time"] = utc_text(p.time).toStdString();
        o["kind"] = kind(p).toStdString();
        o["ticker"] = p.ticker.toStdString();
        o["front_exp"] = p.front_exp.toStdString();
        o["back_exp"] = p.back_exp.toStdString();
        constexpr int money = EXPORT_MONEY_DECIMALS;
        constexpr int ratio = EXPORT_RATIO_DECIMALS;
        o["strike"] = number(p.strike, money);
        o["price"] = number(p.price, money);
        o["f_bid"] = number(p.f_bid, money);
        o["f_ask"] = number(p.f_ask, money);
        o["b_bid"] = number(p.b_bid, money);
        o["b_ask"] = number(p.b_ask, money);
        o["front_iv"] = number(p.front_iv, ratio);
        o["back_iv"] = number(p.back_iv, ratio);
        o["fwd_iv"] = number(p.fwd_iv, ratio);
        o["fwd_factor"] = number(p.fwd_factor, ratio);
        o["debit"] = number(p.debit, money);
        out.push_back(std::move(o));
    }
    return QByteArray::fromStdString(out.dump(2)) + '\n';
}

// Works in two passes: all cells are formatted first, because a column's width is known only after
// its longest cell has been seen, and then each line is padded and joined.
QString history_table(const std::vector<HistoryPoint>& points)
{
    QStringList header_line;
    // The times are New York's, whatever the machine's zone, and say so.
    for (const HistoryColumn c : TABLE_COLUMNS)
        header_line << (c == HistoryColumn::Time ? u"Time (ET)"_s : header(c));
    std::vector<QStringList> cells{header_line};
    for (const HistoryPoint& p : points) {
        // One cell per entry of TABLE_COLUMNS, in the same order. A shorter line would be read
        // past its end in the width loop below.
        cells.push_back({format_nyc(p.time), kind(p), terminal_text(p.front_exp), terminal_text(p.back_exp),
                         money(p.strike), money(p.price), pct(p.front_iv), pct(p.back_iv), pct(p.fwd_iv),
                         std::isfinite(p.fwd_factor) ? fmt_pct_signed(p.fwd_factor) : u"—"_s, money(p.debit)});
    }
    const qsizetype cols = header_line.size();
    std::vector<qsizetype> widths(std::size_t(cols), 0);
    // The header line is among the cells, so a column is at least as wide as its title: "Kind"
    // keeps that one at 4 even with no points.
    for (const QStringList& line : cells)
        for (qsizetype c = 0; c < cols; ++c)
            widths[std::size_t(c)] = std::max(widths[std::size_t(c)], line[c].size());
    QString out;
    for (const QStringList& line : cells) {
        QStringList padded;
        // Time, kind and expirations align left; the figures after them right.
        for (qsizetype c = 0; c < cols; ++c)
            padded << (TABLE_COLUMNS[c] <= HistoryColumn::BackExp ? line[c].leftJustified(widths[std::size_t(c)])
                                                                  : line[c].rightJustified(widths[std::size_t(c)]));
        // Two blanks separate the columns. The first cell is left-aligned, so trimming does not
        // shift the start of a line.
        out += padded.join(u"  "_s).trimmed() + u'\n';
    }
    return out;
}

} // namespace kestrive
