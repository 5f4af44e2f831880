#pragma once
// Open option legs read from the broker's accounts, grouped into the calendars
// Kestrive can track. Pure: legs in, calendars and refused legs out.

#include "core/data_models.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace kestrive {

enum class OptionType { Call, Put };

// An OCC option symbol: root padded to six characters, YYMMDD, C or P, and the
// strike in thousandths over eight digits ("SPY   270115C00600000").
struct OccSymbol {
    QString root;
    QDate expiration;
    OptionType type = OptionType::Call;
    double strike = 0.0;
};

// The symbol's parts, or nothing with `why` saying what is wrong.
std::optional<OccSymbol> parse_occ_symbol(QStringView text, QString* why = nullptr);

// One open option position of one account, as the broker reports it.
struct AccountLeg {
    QString account_number;
    QString symbol; // OCC
    QString underlying;
    double quantity = 0.0; // contracts, never negative: the direction says the side
    bool is_short = false;
    double average_open_price = 0.0; // per share, as filled
    double multiplier = 100.0;
};

// A short nearer and a long later expiration of one underlying, type and strike.
struct ImportCalendar {
    QString account_number;
    QString ticker;
    double strike = 0.0;
    QString front_expiry; // YYYY-MM-DD
    QString back_expiry;
    int contracts = 0;
    double front_credit = 0.0; // the short leg's average open price
    double back_paid = 0.0; // the long leg's
    QString front_symbol;
    QString back_symbol;
    // A call or a put calendar.
    Structure structure = Structure::Call;

    // A new position with these fills, opened today.
    Position to_position(const QDate& today) const;
    // Whether `p` has this ticker, structure, strike and both expirations.
    bool same_calendar(const Position& p) const;
};

struct RefusedLeg {
    QString account_number;
    QString symbol;
    QString reason;
};

struct AccountImport {
    std::vector<ImportCalendar> calendars;
    std::vector<RefusedLeg> refused;
};

// Groups legs by account, underlying, option type and strike. A group of one
// short leg and one long leg of a later expiration, of equal whole quantities,
// becomes a call calendar; everything else is refused with its reason. Put
// calendars are refused: a position is priced and streamed as calls.
AccountImport group_calendars(const std::vector<AccountLeg>& legs);

// Whether any of `tracked` is the same calendar.
bool already_tracked(const ImportCalendar& calendar, const QList<Position>& tracked);

} // namespace kestrive
