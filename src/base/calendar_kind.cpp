/*
 * Translates a calendar structure between its enum value, its stored key and its table label, and
 * parses and checks pairs of target days. Parsing judges only the form of the text, so a parsed
 * pair still has to pass dte_pair_problem before it joins a list.
 */
#include "base/calendar_kind.h"

#include <QList>

#include <algorithm>

namespace kestrive {

using namespace Qt::StringLiterals;

QString structure_key(Structure s)
{
    switch (s) {
    case Structure::Put: return u"put"_s;
    case Structure::Double: return u"double"_s;
    // Leaves the switch for the final return, which also gives a value outside the enum a defined
    // result.
    case Structure::Call: break;
    }
    return u"call"_s;
}

std::optional<Structure> structure_from_key(QStringView key)
{
    // Matching against structure_key keeps both directions in step; the comparison is
    // case-sensitive.
    for (const Structure s : {Structure::Call, Structure::Put, Structure::Double})
        if (key == structure_key(s))
            return s;
    return std::nullopt;
}

QString structure_label(Structure s)
{
    switch (s) {
    case Structure::Put: return u"Put"_s;
    case Structure::Double: return u"Double"_s;
    case Structure::Call: break;
    }
    return u"Call"_s;
}

QString DtePair::label() const
{
    return QString::number(front) + u'/' + QString::number(back);
}

std::optional<QString> dte_pair_problem(const DtePair& pair, const std::vector<DtePair>& listed)
{
    // Both ends are allowed. The range is tested before the order, so 0/0 is reported as out of
    // range.
    const auto in_range = [](int days) { return days >= 1 && days <= DTE_PAIR_MAX_DAYS; };
    if (!in_range(pair.front) || !in_range(pair.back))
        return u"Days must be from 1 to %1 (%2)."_s.arg(DTE_PAIR_MAX_DAYS).arg(pair.label());
    if (pair.back <= pair.front)
        return u"The back DTE must be after the front DTE (%1)."_s.arg(pair.label());
    if (std::find(listed.begin(), listed.end(), pair) != listed.end())
        return u"The pair %1 is already listed."_s.arg(pair.label());
    return std::nullopt;
}

std::optional<DtePair> parse_dte_pair(QStringView text)
{
    const auto parts = text.split(u'/');
    if (parts.size() != 2)
        return std::nullopt;
    bool ok_front = false;
    bool ok_back = false;
    const int front = parts[0].trimmed().toInt(&ok_front);
    const int back = parts[1].trimmed().toInt(&ok_back);
    if (!ok_front || !ok_back)
        return std::nullopt;
    // "60/30" gets this far and is returned as it stands.
    return DtePair{front, back};
}

} // namespace kestrive
