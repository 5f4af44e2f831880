#pragma once
// What a scan looks for and a position holds: the calendar's structure and
// the expiration pairs, by their target days. Here rather than with the model
// because the settings read them.

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace kestrive {

// The at-the-money call calendar (the default), the put calendar at that
// strike, or a double calendar: a call and a put calendar about 35 delta
// either side of the money.
enum class Structure { Call, Put, Double };

// The settings' and files' word: "call", "put", "double".
QString structure_key(Structure s);
// None for any other text.
std::optional<Structure> structure_from_key(QStringView key);
// The table's word: "Call", "Put", "Double".
QString structure_label(Structure s);

// The largest target a pair may name, as the DTE settings allow.
inline constexpr int DTE_PAIR_MAX_DAYS = 3650;
// Extra pairs beyond the first; each costs a row per ticker and its quotes.
inline constexpr int EXTRA_DTE_PAIRS_MAX = 8;

// An expiration pair's target days, shown "30/60".
struct DtePair {
    int front = 0;
    int back = 0;
    QString label() const;
    bool operator==(const DtePair&) const = default;
};

// Why `pair` cannot join `listed` (the pairs already scanned, the first
// included), or none: the back must come after the front, both days lie in
// 1..DTE_PAIR_MAX_DAYS, and no pair is listed twice.
std::optional<QString> dte_pair_problem(const DtePair& pair, const std::vector<DtePair>& listed);

// "30/60" or " 30 / 60 " as a pair; none for anything else.
std::optional<DtePair> parse_dte_pair(QStringView text);

} // namespace kestrive
