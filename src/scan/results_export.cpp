/*
 * Turns scan rows into three text forms: CSV, JSON and a space-aligned table. The CSV and the
 * table walk the same leading columns by casting an index to ScanColumn, while the JSON names its
 * fields one by one. Raw values come from scan_result_value or scan_column_value, and
 * export_decimals then decides how a column is rounded and whether it counts as text. The CSV
 * appends leg symbols, the two sides of a double and a note after those columns, so its header and
 * row code must change together. A missing value stays an invalid QVariant until the last step,
 * where it becomes an empty cell, a null or a dash.
 */
#include "scan/results_export.h"
#include "core/dates.h"

#include "base/config.h"
#include "core/export_text.h"
#include "core/pricing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// As the results table shows a volatility (the formatters' rounding).
QString pct(double value)
{
    // The value is a fraction, so 0.3215 is shown as "32.15%".
    return fmt_fixed(value * 100.0, 2) + u'%';
}

// A spread in percent of the mid: a hundredth of a point is past any quote's precision.
constexpr int SPREAD_PCT_DECIMALS = 2;

// Decimals an exported column keeps; -1 for a text column.
int export_decimals(ScanColumn column)
{
    // The -1 has two readers: csv_cell takes it as "quote as text" and results_table as "align
    // left". A column added to the enum without a case here falls to the default and is exported
    // as money, so a new text column needs its own case.
    switch (column) {
    case ScanColumn::Ticker:
    case ScanColumn::FrontExpiry:
    case ScanColumn::BackExpiry:
    case ScanColumn::Earnings:
    case ScanColumn::Pair:
    case ScanColumn::Structure: return -1;
    case ScanColumn::MktCap: return EXPORT_WHOLE_DECIMALS;
    case ScanColumn::FrontDte:
    case ScanColumn::BackDte: return 0;
    case ScanColumn::FrontIv:
    case ScanColumn::BackIv:
    case ScanColumn::FwdIv:
    case ScanColumn::FwdFactor: return EXPORT_RATIO_DECIMALS;
    case ScanColumn::Events: return -1;
    case ScanColumn::MaxSpreadPct: return SPREAD_PCT_DECIMALS;
    case ScanColumn::MinOi:
    case ScanColumn::Size: return 0;
    default: return EXPORT_MONEY_DECIMALS;
    }
}

QString csv_cell(const QVariant& value, ScanColumn column)
{
    // The validity test must come first: an invalid QVariant converts to 0.0, and a missing figure
    // would be exported as a real zero.
    if (!value.isValid())
        return {};
    const int decimals = export_decimals(column);
    return decimals < 0 ? csv_text(value.toString()) : csv_number(value.toDouble(), decimals);
}

nlohmann::ordered_json json_number(double value, int decimals)
{
    return nlohmann::ordered_json(export_rounded(value, decimals));
}

bool is_number_variant(const QVariant& v)
{
    // An invalid QVariant has none of these types, so missing values fail here and become null or
    // a dash. A string holding digits fails too.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double: return true;
    default: return false;
    }
}

// Whole counts stay integers in JSON: a reader expects 12, not 12.0.
nlohmann::ordered_json json_count(const QVariant& value)
{
    return is_number_variant(value) ? nlohmann::ordered_json(value.toLongLong()) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json json_value(const QVariant& value, ScanColumn column)
{
    // Callers pass numeric columns here. A text column would hand the -1 of export_decimals on as
    // a rounding precision.
    if (!is_number_variant(value))
        return nullptr;
    return json_number(value.toDouble(), export_decimals(column));
}

// An ISO date, or null where the row holds none.
nlohmann::ordered_json json_date(const QString& text)
{
    // Text that is not a date, such as the "N/A" a scan writes for unknown earnings, gives null.
    const std::optional<QDate> d = parse_iso_date(text);
    return d ? nlohmann::ordered_json(d->toString(Qt::ISODate).toStdString()) : nlohmann::ordered_json(nullptr);
}

// A double's calendar: its strike, legs and figures, per share.
nlohmann::ordered_json json_side(const std::optional<CalendarSide>& side)
{
    if (!side)
        return nullptr;
    nlohmann::ordered_json o;
    o["strike"] = json_number(side->strike, EXPORT_MONEY_DECIMALS);
    o["put"] = side->put;
    o["front_sym"] = side->front_sym.toStdString();
    o["back_sym"] = side->back_sym.toStdString();
    o["f_bid"] = json_number(side->f_bid, EXPORT_MONEY_DECIMALS);
    o["f_ask"] = json_number(side->f_ask, EXPORT_MONEY_DECIMALS);
    o["b_bid"] = json_number(side->b_bid, EXPORT_MONEY_DECIMALS);
    o["b_ask"] = json_number(side->b_ask, EXPORT_MONEY_DECIMALS);
    o["front_iv"] = json_number(side->front_iv, EXPORT_RATIO_DECIMALS);
    o["back_iv"] = json_number(side->back_iv, EXPORT_RATIO_DECIMALS);
    o["debit"] = json_number(side->debit, EXPORT_MONEY_DECIMALS);
    return o;
}

// A double's side in the CSV: strike, IVs, debit, then its two leg symbols;
// empty cells on every other row.
void csv_side(QStringList& fields, const std::optional<CalendarSide>& side)
{
    if (!side) {
        // Six blanks stand for the six fields written below. With any other number the put side
        // and the structure note would slide under the wrong headers.
        for (int i = 0; i < 6; ++i)
            fields << QString();
        return;
    }
    // The order must match the field list in scan_csv_header: strike, front IV, back IV, debit,
    // front symbol, back symbol.
    fields << csv_number(side->strike, EXPORT_MONEY_DECIMALS) << csv_number(side->front_iv, EXPORT_RATIO_DECIMALS)
           << csv_number(side->back_iv, EXPORT_RATIO_DECIMALS) << csv_number(side->debit, EXPORT_MONEY_DECIMALS)
           << csv_text(side->front_sym) << csv_text(side->back_sym);
}

} // namespace

QStringList scan_csv_header()
{
    QStringList header =
        scan_column_headers(SCAN_EXPORT_COLUMN_COUNT) + QStringList{u"Front Symbol"_s, u"Back Symbol"_s};
    // Two sides of six fields give twelve headers, from "Call Strike" to "Put Back Symbol".
    // results_csv writes the call side first as well.
    for (const QString& side : {u"Call"_s, u"Put"_s})
        for (const QString& field :
             {u"Strike"_s, u"Front IV"_s, u"Back IV"_s, u"Debit"_s, u"Front Symbol"_s, u"Back Symbol"_s})
            header << side + u' ' + field;
    header << u"Structure Note"_s;
    return header;
}

QVariant scan_result_value(const ScanResult& r, ScanColumn column, const SizingRule& sizing)
{
    switch (column) {
    case ScanColumn::FrontExpiry:
    case ScanColumn::BackExpiry:
    case ScanColumn::Earnings: {
        // The date is parsed and written again, so the export holds either a valid ISO date or
        // nothing. "N/A" does not parse and comes back as an invalid QVariant.
        const std::optional<QDate> d = parse_iso_date(scan_column_value(r, column).toString());
        return d ? QVariant(d->toString(Qt::ISODate)) : QVariant();
    }
    default: return scan_column_value(r, column, sizing);
    }
}

QString risk_cell_text(ScanColumn column, const QVariant& value)
{
    const QString dash(QChar(0x2014));
    // Events holds text, so it must be handled before the number test below, which would turn each
    // flag into a dash.
    if (column == ScanColumn::Events) {
        const QString text = value.toString();
        return text.isEmpty() ? dash : text;
    }
    // NaN and infinity are shown as missing too, so no "nan" reaches a cell.
    if (!is_number_variant(value) || !std::isfinite(value.toDouble()))
        return dash;
    const double v = value.toDouble();
    switch (column) {
    case ScanColumn::Delta: return fmt_grouped(v, 2);
    case ScanColumn::Theta:
    case ScanColumn::Vega: return fmt_money_grouped(v, 2);
    case ScanColumn::MaxSpreadPct: return fmt_grouped(v, 1) + u'%';
    default: return fmt_grouped(v, 0);
    }
}

QString scan_result_text(const ScanResult& r, ScanColumn column, const SizingRule& sizing)
{
    // Dates and the ticker are returned as the row holds them, so unknown earnings still read
    // "N/A" here although scan_result_value reports them as missing. The sizing rule is passed on
    // for the risk group alone, which includes Size.
    switch (column) {
    case ScanColumn::Ticker: return r.ticker;
    case ScanColumn::FrontExpiry: return r.front_expiry;
    case ScanColumn::BackExpiry: return r.back_expiry;
    case ScanColumn::MktCap: return fmt_market_cap(r.market_cap);
    case ScanColumn::FrontDte: return QString::number(r.front_dte);
    case ScanColumn::BackDte: return QString::number(r.back_dte);
    case ScanColumn::FrontIv: return pct(r.front_iv);
    case ScanColumn::BackIv: return pct(r.back_iv);
    case ScanColumn::FwdIv: return pct(r.fwd_iv);
    case ScanColumn::FwdFactor: return fmt_pct_signed(r.fwd_factor);
    case ScanColumn::Earnings: return r.earnings;
    case ScanColumn::Pair:
    case ScanColumn::Structure: return scan_result_value(r, column).toString();
    case ScanColumn::Delta:
    case ScanColumn::Theta:
    case ScanColumn::Vega:
    case ScanColumn::MaxSpreadPct:
    case ScanColumn::MinOi:
    case ScanColumn::Size:
    case ScanColumn::Events: return risk_cell_text(column, scan_result_value(r, column, sizing));
    default: break;
    }
    // What is left are money columns. An invalid value gives an empty cell rather than a formatted
    // zero.
    const QVariant v = scan_result_value(r, column);
    return v.isValid() ? fmt_money(v.toDouble()) : QString();
}

QByteArray results_csv(const QList<ScanResult>& rows, const SizingRule& sizing)
{
    QStringList lines;
    QStringList header;
    for (const QString& h : scan_csv_header())
        header << csv_text(h);
    lines << header.join(u',');
    for (const ScanResult& r : rows) {
        QStringList fields;
        // The cast relies on the exported columns being the first SCAN_EXPORT_COLUMN_COUNT values
        // of ScanColumn, in header order.
        for (int c = 0; c < SCAN_EXPORT_COLUMN_COUNT; ++c)
            fields << csv_cell(scan_result_value(r, ScanColumn(c), sizing), ScanColumn(c));
        fields << csv_text(r.front_sym) << csv_text(r.back_sym);
        csv_side(fields, r.call_side);
        csv_side(fields, r.put_side);
        fields << csv_text(r.structure_note);
        lines << fields.join(u',');
    }
    // The last line is ended too, so an export without rows is the header and one newline.
    return (lines.join(u'\n') + u'\n').toUtf8();
}

bool write_results_csv(const QString& path, const QList<ScanResult>& rows, QString* error, const SizingRule& sizing)
{
    return write_file_atomically(path, results_csv(rows, sizing), error);
}

QByteArray results_json(const QList<ScanResult>& rows, const SizingRule& sizing)
{
    // Created as an array on purpose: a default json value is null, and a scan without rows would
    // then be written as "null" instead of "[]".
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ScanResult& r : rows) {
        nlohmann::ordered_json o;
        constexpr int money = EXPORT_MONEY_DECIMALS;
        constexpr int ratio = EXPORT_RATIO_DECIMALS;
        // ordered_json keeps the order of insertion, so the order of these assignments is the
        // order of keys in the output.
        o["ticker"] = r.ticker.toStdString();
        o["price"] = json_number(r.price, money);
        o["market_cap"] =
            r.market_cap ? json_number(*r.market_cap, EXPORT_WHOLE_DECIMALS) : nlohmann::ordered_json(nullptr);
        o["strike"] = json_number(r.strike, money);
        o["front_expiry"] = json_date(r.front_expiry);
        o["back_expiry"] = json_date(r.back_expiry);
        o["front_dte"] = r.front_dte;
        o["back_dte"] = r.back_dte;
        o["f_bid"] = json_number(r.f_bid, money);
        o["f_ask"] = json_number(r.f_ask, money);
        o["b_bid"] = json_number(r.b_bid, money);
        o["b_ask"] = json_number(r.b_ask, money);
        o["front_iv"] = json_number(r.front_iv, ratio);
        o["back_iv"] = json_number(r.back_iv, ratio);
        o["fwd_iv"] = json_number(r.fwd_iv, ratio);
        o["fwd_factor"] = json_number(r.fwd_factor, ratio);
        o["debit"] = json_number(r.debit, money);
        // Earnings are written as the row's own text, so "N/A" stays a string here, while the
        // expirations and ex_div go through json_date and become null.
        o["earnings"] = r.earnings.toStdString();
        o["front_sym"] = r.front_sym.toStdString();
        o["back_sym"] = r.back_sym.toStdString();
        o["ex_div"] = json_date(r.ex_div);
        o["front_oi"] = r.front_oi ? nlohmann::ordered_json(*r.front_oi) : nlohmann::ordered_json(nullptr);
        o["back_oi"] = r.back_oi ? nlohmann::ordered_json(*r.back_oi) : nlohmann::ordered_json(nullptr);
        // The column travels with its key because json_value takes the decimals from it:
        // max_spread_pct keeps two, the greeks the money decimals.
        for (const auto& [key, column] : {std::pair{"delta", ScanColumn::Delta},
                                          {"theta", ScanColumn::Theta},
                                          {"vega", ScanColumn::Vega},
                                          {"max_spread_pct", ScanColumn::MaxSpreadPct}})
            o[key] = json_value(scan_column_value(r, column), column);
        o["min_oi"] = json_count(scan_column_value(r, ScanColumn::MinOi));
        // Size is the one field here that depends on the sizing rule.
        o["size"] = json_count(scan_column_value(r, ScanColumn::Size, sizing));
        auto events = nlohmann::ordered_json::array();
        for (const QString& flag : row_events(r).flags)
            events.push_back(flag.toStdString());
        o["events"] = std::move(events);
        // A pair front of 0 marks a row without a pair, and its label would mean nothing.
        o["pair"] =
            r.pair.front > 0 ? nlohmann::ordered_json(r.pair.label().toStdString()) : nlohmann::ordered_json(nullptr);
        o["structure"] = structure_key(r.structure).toStdString();
        o["structure_note"] = r.structure_note.isEmpty() ? nlohmann::ordered_json(nullptr)
                                                         : nlohmann::ordered_json(r.structure_note.toStdString());
        o["call_side"] = json_side(r.call_side);
        o["put_side"] = json_side(r.put_side);
        out.push_back(std::move(o));
    }
    return QByteArray::fromStdString(out.dump(2) + "\n");
}

QString results_table(const QList<ScanResult>& rows, const SizingRule& sizing)
{
    const int cols = SCAN_EXPORT_COLUMN_COUNT;
    std::vector<QStringList> cells;
    cells.push_back(scan_column_headers(cols));
    for (const ScanResult& r : rows) {
        QStringList line;
        // Control characters are replaced before the widths are measured, so a stray line break or
        // escape cannot upset the alignment.
        for (int c = 0; c < cols; ++c)
            line << terminal_text(scan_result_text(r, ScanColumn(c), sizing));
        cells.push_back(line);
    }
    std::vector<qsizetype> widths(size_t(cols), 0);
    // The header line is measured with the rows, so a column is at least as wide as its title.
    // Each line must hold exactly `cols` cells, since it is indexed without a check.
    for (const QStringList& line : cells)
        for (int c = 0; c < cols; ++c)
            widths[size_t(c)] = std::max(widths[size_t(c)], line[c].size());
    QString out;
    for (const QStringList& line : cells) {
        QStringList padded;
        // Text is padded on the right and numbers on the left, so digits line up: "5" in a column
        // three wide becomes "  5". The header cell follows its column.
        for (int c = 0; c < cols; ++c)
            padded << (export_decimals(ScanColumn(c)) < 0 ? line[c].leftJustified(widths[size_t(c)])
                                                          : line[c].rightJustified(widths[size_t(c)]));
        out += padded.join(u"  "_s).trimmed() + u'\n';
    }
    return out;
}

} // namespace kestrive
