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
    return fmt_fixed(value * 100.0, 2) + u'%';
}

// Decimals an exported column keeps; -1 for a text column.
int export_decimals(ScanColumn column)
{
    switch (column) {
    case ScanColumn::Ticker:
    case ScanColumn::FrontExpiry:
    case ScanColumn::BackExpiry:
    case ScanColumn::Earnings: return -1;
    case ScanColumn::MktCap: return EXPORT_WHOLE_DECIMALS;
    case ScanColumn::FrontDte:
    case ScanColumn::BackDte: return 0;
    case ScanColumn::FrontIv:
    case ScanColumn::BackIv:
    case ScanColumn::FwdIv:
    case ScanColumn::FwdFactor: return EXPORT_RATIO_DECIMALS;
    default: return EXPORT_MONEY_DECIMALS;
    }
}

QString csv_cell(const QVariant& value, ScanColumn column)
{
    if (!value.isValid())
        return {};
    const int decimals = export_decimals(column);
    return decimals < 0 ? csv_text(value.toString()) : csv_number(value.toDouble(), decimals);
}

nlohmann::ordered_json json_number(double value, int decimals)
{
    return nlohmann::ordered_json(export_rounded(value, decimals));
}

// An ISO date, or null where the row holds none.
nlohmann::ordered_json json_date(const QString& text)
{
    const std::optional<QDate> d = parse_iso_date(text);
    return d ? nlohmann::ordered_json(d->toString(Qt::ISODate).toStdString()) : nlohmann::ordered_json(nullptr);
}

} // namespace

QStringList scan_csv_header()
{
    return scan_column_headers(SCAN_EXPORT_COLUMN_COUNT) + QStringList{u"Front Symbol"_s, u"Back Symbol"_s};
}

QVariant scan_result_value(const ScanResult& r, ScanColumn column)
{
    switch (column) {
    case ScanColumn::FrontExpiry:
    case ScanColumn::BackExpiry:
    case ScanColumn::Earnings: {
        const std::optional<QDate> d = parse_iso_date(scan_column_value(r, column).toString());
        return d ? QVariant(d->toString(Qt::ISODate)) : QVariant();
    }
    default: return scan_column_value(r, column);
    }
}

QString scan_result_text(const ScanResult& r, ScanColumn column)
{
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
    default: break;
    }
    const QVariant v = scan_result_value(r, column);
    return v.isValid() ? fmt_money(v.toDouble()) : QString();
}

QByteArray results_csv(const QList<ScanResult>& rows)
{
    QStringList lines;
    QStringList header;
    for (const QString& h : scan_csv_header())
        header << csv_text(h);
    lines << header.join(u',');
    for (const ScanResult& r : rows) {
        QStringList fields;
        for (int c = 0; c < SCAN_EXPORT_COLUMN_COUNT; ++c)
            fields << csv_cell(scan_result_value(r, ScanColumn(c)), ScanColumn(c));
        fields << csv_text(r.front_sym) << csv_text(r.back_sym);
        lines << fields.join(u',');
    }
    return (lines.join(u'\n') + u'\n').toUtf8();
}

bool write_results_csv(const QString& path, const QList<ScanResult>& rows, QString* error)
{
    return write_file_atomically(path, results_csv(rows), error);
}

QByteArray results_json(const QList<ScanResult>& rows)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ScanResult& r : rows) {
        nlohmann::ordered_json o;
        constexpr int money = EXPORT_MONEY_DECIMALS;
        constexpr int ratio = EXPORT_RATIO_DECIMALS;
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
        o["earnings"] = r.earnings.toStdString();
        o["front_sym"] = r.front_sym.toStdString();
        o["back_sym"] = r.back_sym.toStdString();
        out.push_back(std::move(o));
    }
    return QByteArray::fromStdString(out.dump(2) + "\n");
}

QString results_table(const QList<ScanResult>& rows)
{
    const int cols = SCAN_EXPORT_COLUMN_COUNT;
    std::vector<QStringList> cells;
    cells.push_back(scan_column_headers(cols));
    for (const ScanResult& r : rows) {
        QStringList line;
        for (int c = 0; c < cols; ++c)
            line << terminal_text(scan_result_text(r, ScanColumn(c)));
        cells.push_back(line);
    }
    std::vector<qsizetype> widths(size_t(cols), 0);
    for (const QStringList& line : cells)
        for (int c = 0; c < cols; ++c)
            widths[size_t(c)] = std::max(widths[size_t(c)], line[c].size());
    QString out;
    for (const QStringList& line : cells) {
        QStringList padded;
        for (int c = 0; c < cols; ++c)
            padded << (export_decimals(ScanColumn(c)) < 0 ? line[c].leftJustified(widths[size_t(c)])
                                                          : line[c].rightJustified(widths[size_t(c)]));
        out += padded.join(u"  "_s).trimmed() + u'\n';
    }
    return out;
}

} // namespace kestrive
