#include "history/history_export.h"

#include "core/pricing.h"

#include <QLocale>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

QString raw(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', QLocale::FloatingPointShortest) : QString();
}

QString utc_text(const QDateTime& time)
{
    return time.toUTC().toString(u"yyyy-MM-ddTHH:mm:ssZ"_s);
}

QString kind(const HistoryPoint& p)
{
    return p.live ? u"live"_s : u"scan"_s;
}

nlohmann::ordered_json number(double value)
{
    return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

QString pct(double value)
{
    return std::isfinite(value) ? QString::number(value * 100.0, 'f', 2) + u'%' : u"—"_s;
}

QString money(double value)
{
    return std::isfinite(value) ? fmt_money(value) : u"—"_s;
}

} // namespace

QStringList history_csv_header()
{
    return {u"Time"_s,    u"Kind"_s,   u"Ticker"_s,     u"Front Exp"_s, u"Back Exp"_s, u"Strike"_s,
            u"Price"_s,   u"F-Bid"_s,  u"F-Ask"_s,      u"B-Bid"_s,     u"B-Ask"_s,    u"Front IV"_s,
            u"Back IV"_s, u"Fwd IV"_s, u"Fwd Factor"_s, u"Debit"_s};
}

QByteArray history_csv(const std::vector<HistoryPoint>& points)
{
    QStringList lines{history_csv_header().join(u',')};
    for (const HistoryPoint& p : points) {
        // Tickers and dates never hold a comma or a quote: no quoting needed.
        lines << QStringList{utc_text(p.time), kind(p),       p.ticker,          p.front_exp,
                             p.back_exp,       raw(p.strike), raw(p.price),      raw(p.f_bid),
                             raw(p.f_ask),     raw(p.b_bid),  raw(p.b_ask),      raw(p.front_iv),
                             raw(p.back_iv),   raw(p.fwd_iv), raw(p.fwd_factor), raw(p.debit)}
                     .join(u',');
    }
    return (lines.join(u'\n') + u'\n').toUtf8();
}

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
        o["strike"] = number(p.strike);
        o["price"] = number(p.price);
        o["f_bid"] = number(p.f_bid);
        o["f_ask"] = number(p.f_ask);
        o["b_bid"] = number(p.b_bid);
        o["b_ask"] = number(p.b_ask);
        o["front_iv"] = number(p.front_iv);
        o["back_iv"] = number(p.back_iv);
        o["fwd_iv"] = number(p.fwd_iv);
        o["fwd_factor"] = number(p.fwd_factor);
        o["debit"] = number(p.debit);
        out.push_back(std::move(o));
    }
    return QByteArray::fromStdString(out.dump(2)) + '\n';
}

QString history_table(const std::vector<HistoryPoint>& points)
{
    const QStringList header{u"Time"_s,     u"Kind"_s,    u"Front Exp"_s, u"Back Exp"_s,   u"Strike"_s, u"Price"_s,
                             u"Front IV"_s, u"Back IV"_s, u"Fwd IV"_s,    u"Fwd Factor"_s, u"Debit"_s};
    std::vector<QStringList> cells{header};
    for (const HistoryPoint& p : points) {
        cells.push_back({p.time.toLocalTime().toString(u"yyyy-MM-dd HH:mm:ss"_s), kind(p), p.front_exp, p.back_exp,
                         money(p.strike), money(p.price), pct(p.front_iv), pct(p.back_iv), pct(p.fwd_iv),
                         std::isfinite(p.fwd_factor) ? fmt_pct_signed(p.fwd_factor) : u"—"_s, money(p.debit)});
    }
    const qsizetype cols = header.size();
    std::vector<qsizetype> widths(std::size_t(cols), 0);
    for (const QStringList& line : cells)
        for (qsizetype c = 0; c < cols; ++c)
            widths[std::size_t(c)] = std::max(widths[std::size_t(c)], line[c].size());
    QString out;
    for (const QStringList& line : cells) {
        QStringList padded;
        for (qsizetype c = 0; c < cols; ++c)
            padded << (c < 4 ? line[c].leftJustified(widths[std::size_t(c)])
                             : line[c].rightJustified(widths[std::size_t(c)]));
        out += padded.join(u"  "_s).trimmed() + u'\n';
    }
    return out;
}

} // namespace kestrive
