/*
 * Turns values into text or rounded numbers for files and terminals. Both number functions round
 * through fmt_fixed, so a figure comes out the same in CSV and JSON; the text functions edit
 * copies and leave the caller's string unchanged.
 */
#include "core/export_text.h"

#include "core/pricing.h"

#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

QString csv_text(const QString& text)
{
    QString cell = text;
    if (!cell.isEmpty()) {
        const QChar first = cell.front();
        if (first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t' || first == u'\r')
            cell.prepend(u'\'');
    }
    // Tested after the apostrophe is added, so the quotes enclose it: =1,2 becomes "'=1,2".
    if (!cell.contains(u',') && !cell.contains(u'"') && !cell.contains(u'\n') && !cell.contains(u'\r'))
        return cell;
    cell.replace(u"\""_s, u"\"\""_s);
    return u'"' + cell + u'"';
}

QString csv_number(double value, int decimals)
{
    if (!std::isfinite(value))
        return {};
    QString text = fmt_fixed(value, decimals);
    // Zeros are stripped only behind a decimal point: 3.0000 becomes 3, while 100 at no decimals
    // stays 100.
    if (text.contains(u'.')) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(u'.'))
            text.chop(1);
    }
    return text == u"-0"_s ? u"0"_s : text;
}

double export_rounded(double value, int decimals)
{
    if (!std::isfinite(value))
        return value;
    // A tiny negative rounds to -0, which JSON would carry as "-0.0".
    const double rounded = fmt_fixed(value, decimals).toDouble();
    return rounded == 0.0 ? 0.0 : rounded;
}

QString terminal_text(const QString& text)
{
    QString out = text;
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control)
            c = u'?';
    return out;
}

} // namespace kestrive
