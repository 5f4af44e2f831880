/*
 * Turns the open option legs of broker accounts into calendars that can be tracked as positions,
 * with a reason for each leg it turns away. A leg is first parsed and checked alone, then grouped
 * with legs of the same account, underlying, type and strike; a group yields a calendar only as a
 * matching short and long pair. No state outlives a call. A caller can compare a calendar with the
 * positions it already has before converting it into a new one.
 */
#include "core/account_import.h"

#include <QMap>
#include <QStringBuilder>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype OCC_ROOT_MAX = 6;
constexpr qsizetype OCC_TAIL = 15; // YYMMDD, C/P, 8 strike digits

bool all_digits(QStringView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

QString quantity_text(double quantity)
{
    return QString::number(quantity, 'g', 10);
}

} // namespace

std::optional<OccSymbol> parse_occ_symbol(QStringView text, QString* why)
{
    const auto fail = [why](const QString& reason) -> std::optional<OccSymbol> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // The tail has a fixed width, so the total length bounds the root: 16 to 21 characters leave
    // one to six for it, padding included.
    if (text.size() <= OCC_TAIL || text.size() > OCC_ROOT_MAX + OCC_TAIL)
        return fail(u"not an option symbol"_s);
    const QStringView tail = text.right(OCC_TAIL);
    const QString root = text.left(text.size() - OCC_TAIL).trimmed().toString();
    if (root.isEmpty() || !std::all_of(root.begin(), root.end(), [](QChar c) {
            return (c >= u'A' && c <= u'Z') || c.isDigit() || c == u'.' || c == u'/';
        }))
        return fail(u"bad root"_s);
    if (!all_digits(tail.left(6)))
        return fail(u"bad expiration"_s);
    // Two-digit years are taken as 20xx: "270115" gives 15 January 2027, while "270230" is refused
    // as no real date.
    const QDate expiration(2000 + tail.left(2).toInt(), tail.mid(2, 2).toInt(), tail.mid(4, 2).toInt());
    if (!expiration.isValid())
        return fail(u"bad expiration"_s);
    const QChar kind = tail[6];
    if (kind != u'C' && kind != u'P')
        return fail(u"neither call nor put"_s);
    if (!all_digits(tail.right(8)))
        return fail(u"bad strike"_s);
    // "00600000" becomes 600.0 and "00002500" becomes 2.5; eight zeros fail the test below.
    const double strike = tail.right(8).toDouble() / 1000.0;
    if (strike <= 0)
        return fail(u"bad strike"_s);
    return OccSymbol{root, expiration, kind == u'C' ? OptionType::Call : OptionType::Put, strike};
}

Position ImportCalendar::to_position(const QDate& today) const
{
    // Each call draws a new id, so converting one calendar twice gives two distinct positions.
    Position p;
    p.id = new_position_id();
    p.ticker = ticker;
    p.strike = strike;
    p.front_expiry = front_expiry;
    p.back_expiry = back_expiry;
    p.front_credit = front_credit;
    p.back_paid = back_paid;
    p.structure = structure;
    p.contracts = contracts;
    p.notes = u"Imported from account "_s % account_number;
    p.opened_on = today.toString(Qt::ISODate);
    return p;
}

bool ImportCalendar::same_calendar(const Position& p) const
{
    // Account, contracts and fills are not compared, so equal calendars in two accounts both match
    // one tracked position. The strike tolerance absorbs rounding and is far below the thousandth
    // that can separate two strikes.
    return p.ticker.compare(ticker, Qt::CaseInsensitive) == 0 && p.structure == structure
        && std::abs(p.strike - strike) < 1e-6 && p.front_expiry == front_expiry && p.back_expiry == back_expiry;
}

AccountImport group_calendars(const std::vector<AccountLeg>& legs)
{
    struct Parsed {
        // Borrowed from the caller's vector, which must stay unchanged while the groups are in
        // use.
        const AccountLeg* leg;
        OccSymbol occ;
    };
    using Key = std::tuple<QString, QString, int, qint64>; // account, underlying, type, strike in thousandths
    QMap<Key, std::vector<Parsed>> groups;
    AccountImport out;
    const auto refuse = [&out](const AccountLeg& leg, const QString& reason) {
        out.refused.push_back({leg.account_number, leg.symbol, reason});
    };
    for (const AccountLeg& leg : legs) {
        QString why;
        std::optional<OccSymbol> occ = parse_occ_symbol(leg.symbol, &why);
        if (!occ) {
            refuse(leg, u"unreadable option symbol ("_s % why % u')');
            continue;
        }
        if (leg.multiplier != 100.0) {
            refuse(leg, u"multiplier "_s % quantity_text(leg.multiplier) % u" (only 100 is tracked)"_s);
            continue;
        }
        // Written as a negation so that NaN is refused too. The upper bound also stops infinity
        // and keeps the later cast to int in range.
        if (!(leg.quantity >= 1.0) || leg.quantity != std::floor(leg.quantity) || leg.quantity > 1e6) {
            refuse(leg, u"quantity "_s % quantity_text(leg.quantity) % u" is not a whole number of contracts"_s);
            continue;
        }
        // The reported underlying wins over the symbol's root, so legs with different roots can
        // still meet in one group.
        const QString underlying = leg.underlying.isEmpty() ? occ->root : leg.underlying.toUpper();
        // Whole thousandths make the strike an exact key: 602.5 becomes 602500.
        const Key key{leg.account_number, underlying, int(occ->type), std::llround(occ->strike * 1000.0)};
        groups[key].push_back({&leg, *occ});
    }
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        const std::vector<Parsed>& group = it.value();
        const auto refuse_all = [&](const QString& reason) {
            for (const Parsed& p : group)
                refuse(*p.leg, reason);
        };
        if (group.size() == 1) {
            refuse_all(u"lone leg"_s);
            continue;
        }
        // With three or more legs the pairing would be ambiguous, so none is matched, even if two
        // of them would fit.
        if (group.size() > 2) {
            refuse_all(u"more than two legs at this strike"_s);
            continue;
        }
        // From here a is the nearer expiration and b the later one. On a tie a is the first leg,
        // and the next test refuses both.
        const Parsed& a = group[0].occ.expiration <= group[1].occ.expiration ? group[0] : group[1];
        const Parsed& b = &a == &group[0] ? group[1] : group[0];
        if (a.occ.expiration == b.occ.expiration) {
            refuse_all(u"two legs of one expiration"_s);
            continue;
        }
        if (a.leg->is_short == b.leg->is_short) {
            refuse_all(a.leg->is_short ? u"both legs short"_s : u"both legs long"_s);
            continue;
        }
        if (!a.leg->is_short) {
            refuse_all(u"reversed (long front, short back)"_s);
            continue;
        }
        if (a.leg->quantity != b.leg->quantity) {
            refuse_all(u"unequal quantities (short "_s % quantity_text(a.leg->quantity) % u", long "_s
                       % quantity_text(b.leg->quantity) % u')');
            continue;
        }
        ImportCalendar c;
        c.structure = a.occ.type == OptionType::Put ? Structure::Put : Structure::Call;
        c.account_number = a.leg->account_number;
        c.ticker = std::get<1>(it.key());
        c.strike = a.occ.strike;
        c.front_expiry = a.occ.expiration.toString(Qt::ISODate);
        c.back_expiry = b.occ.expiration.toString(Qt::ISODate);
        c.contracts = int(a.leg->quantity);
        c.front_credit = a.leg->average_open_price;
        c.back_paid = b.leg->average_open_price;
        c.front_symbol = a.leg->symbol;
        c.back_symbol = b.leg->symbol;
        out.calendars.push_back(std::move(c));
    }
    // Refusals arrive from both passes, single-leg failures first; sorting brings each account's
    // together, and equal symbols keep the order in which they were refused.
    std::stable_sort(out.refused.begin(), out.refused.end(), [](const RefusedLeg& x, const RefusedLeg& y) {
        return std::tie(x.account_number, x.symbol) < std::tie(y.account_number, y.symbol);
    });
    return out;
}

bool already_tracked(const ImportCalendar& calendar, const QList<Position>& tracked)
{
    return std::any_of(tracked.begin(), tracked.end(), [&](const Position& p) { return calendar.same_calendar(p); });
}

} // namespace kestrive
