#include "core/dates.h"

#include <QRegularExpression>

namespace kestrive {

std::optional<QDate> parse_iso_date(const QString& text)
{
    // Anchored at the very end: "$" alone would also match before a final line feed.
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})")));
    if (text.isEmpty())
        return std::nullopt;
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!d.isValid())
        return std::nullopt;
    return d;
}

std::optional<QDate> parse_iso_date(const nlohmann::ordered_json& value)
{
    if (!value.is_string())
        return std::nullopt;
    return parse_iso_date(QString::fromStdString(value.get<std::string>()));
}

} // namespace kestrive
