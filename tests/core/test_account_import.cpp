/*
 * Checks how option legs held in an account are paired into calendar spreads, how OCC option
 * symbols are read, and how a pair becomes a tracked Position. The grouping cases write each leg
 * as a short text, which leg() turns into an AccountLeg for group_calendars(). Its result is
 * turned back into lines of text, so a case can state the paired calendars and the refused legs in
 * full. The last tests take a grouped calendar on to to_position() and already_tracked(), which
 * decides whether the user already has it.
 */
#include "core/account_import.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// "ACCOUNT|OCC symbol|S or L|quantity|average open price[|multiplier]"
AccountLeg leg(const char* spec)
{
    // The first five fields are read without a check, so each spec must have at least four bars.
    // Spaces inside the symbol survive the split, and the fixed columns depend on them.
    const QStringList f = QString::fromUtf8(spec).split(u'|');
    AccountLeg l;
    l.account_number = f[0];
    l.symbol = f[1];
    // The root takes up the first six columns, padded with spaces, so "SPY   270115C00600000"
    // gives "SPY". This works only for padded symbols, which all the specs here use.
    l.underlying = f[1].left(6).trimmed();
    // Anything but a capital S makes the leg long.
    l.is_short = f[2] == u"S"_s;
    l.quantity = f[3].toDouble();
    l.average_open_price = f[4].toDouble();
    // Without a sixth field the multiplier keeps the default of AccountLeg, which the grouping
    // accepts as a standard contract.
    if (f.size() > 5)
        l.multiplier = f[5].toDouble();
    return l;
}

QStringList calendars_text(const AccountImport& out)
{
    QStringList lines;
    for (const ImportCalendar& c : out.calendars)
        lines << u"%1 %2 %3%4 %5/%6 x%7 %8/%9"_s.arg(c.account_number, c.ticker)
                     .arg(c.strike)
                     .arg(c.structure == Structure::Put ? u"P"_s : QString())
                     .arg(c.front_expiry, c.back_expiry)
                     .arg(c.contracts)
                     .arg(c.front_credit)
                     .arg(c.back_paid);
    return lines;
}

// Keeps the order of the refused list, so the cases fix that order as well as the reasons.
QStringList refused_text(const AccountImport& out)
{
    QStringList lines;
    for (const RefusedLeg& r : out.refused)
        lines << r.account_number + u' ' + r.symbol + u": "_s + r.reason;
    return lines;
}

// An empty list is an expectation too: no calendar was made, or no leg was refused.
struct GroupCase {
    const char* name;
    std::vector<const char*> legs;
    QStringList calendars;
    QStringList refused;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of GroupCase. It
// makes a failure show the case name instead of the bytes of the struct.
void PrintTo(const GroupCase& c, std::ostream* os)
{
    *os << c.name;
}

class GroupCalendars : public ::testing::TestWithParam<GroupCase> {};

// Comparing both lists in full means that a leg can't vanish unnoticed: it has to be part of a
// calendar or be refused with a reason.
TEST_P(GroupCalendars, PairsAShortFrontWithAnEqualLongBack)
{
    std::vector<AccountLeg> legs;
    for (const char* spec : GetParam().legs)
        legs.push_back(leg(spec));
    const AccountImport out = group_calendars(legs);
    EXPECT_EQ(calendars_text(out), GetParam().calendars);
    EXPECT_EQ(refused_text(out), GetParam().refused);
}

// Legs meet only when account, underlying, strike and call or put agree. When a group is refused,
// each of its legs gets its own line with the same reason. In ThreeLegs the short 2 equals the
// long 1 + 1, yet the group is refused, since quantities are not summed over expirations. In the
// last two cases a leg is turned away for its own quantity, multiplier or symbol before pairing;
// month 13 makes one symbol unreadable, which leaves its partner a lone leg.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupCalendars,
    ::testing::Values(
        GroupCase{"Calendar",
                  {"A1|SPY   270115C00600000|S|2|5.1", "A1|SPY   270219C00600000|L|2|7.25"},
                  {u"A1 SPY 600 2027-01-15/2027-02-19 x2 5.1/7.25"_s},
                  {}},
        GroupCase{"LegOrderDoesNotMatter",
                  {"A1|SPY   270219C00600000|L|1|7.25", "A1|SPY   270115C00600000|S|1|5.1"},
                  {u"A1 SPY 600 2027-01-15/2027-02-19 x1 5.1/7.25"_s},
                  {}},
        GroupCase{"ReversedRefused",
                  {"A1|SPY   270115C00600000|L|1|5.1", "A1|SPY   270219C00600000|S|1|7.25"},
                  {},
                  {u"A1 SPY   270115C00600000: reversed (long front, short back)"_s,
                   u"A1 SPY   270219C00600000: reversed (long front, short back)"_s}},
        GroupCase{"UnequalQuantities",
                  {"A1|MSFT  270115C00400000|S|3|4", "A1|MSFT  270219C00400000|L|2|6"},
                  {},
                  {u"A1 MSFT  270115C00400000: unequal quantities (short 3, long 2)"_s,
                   u"A1 MSFT  270219C00400000: unequal quantities (short 3, long 2)"_s}},
        GroupCase{"PutCalendar",
                  {"A1|AAPL  270115P00200000|S|1|3", "A1|AAPL  270219P00200000|L|1|4"},
                  {u"A1 AAPL 200P 2027-01-15/2027-02-19 x1 3/4"_s},
                  {}},
        GroupCase{"LoneLeg", {"A2|QQQ   270219C00500000|L|1|9"}, {}, {u"A2 QQQ   270219C00500000: lone leg"_s}},
        GroupCase{"TwoStrikesTwoCalendars",
                  {"A1|SPY   270115C00600000|S|2|5.1", "A1|SPY   270115C00610000|S|1|3",
                   "A1|SPY   270219C00610000|L|1|4.5", "A1|SPY   270219C00600000|L|2|7.25"},
                  {u"A1 SPY 600 2027-01-15/2027-02-19 x2 5.1/7.25"_s, u"A1 SPY 610 2027-01-15/2027-02-19 x1 3/4.5"_s},
                  {}},
        GroupCase{"CallAndPutAtOneStrikeAreNotPaired",
                  {"A1|SPY   270115C00600000|S|1|5", "A1|SPY   270219P00600000|L|1|7"},
                  {},
                  {u"A1 SPY   270115C00600000: lone leg"_s, u"A1 SPY   270219P00600000: lone leg"_s}},
        GroupCase{"AccountsAreNotMixed",
                  {"A1|SPY   270115C00600000|S|1|5", "A2|SPY   270219C00600000|L|1|7"},
                  {},
                  {u"A1 SPY   270115C00600000: lone leg"_s, u"A2 SPY   270219C00600000: lone leg"_s}},
        GroupCase{"SameSide",
                  {"A1|SPY   270115C00600000|L|1|5", "A1|SPY   270219C00600000|L|1|7"},
                  {},
                  {u"A1 SPY   270115C00600000: both legs long"_s, u"A1 SPY   270219C00600000: both legs long"_s}},
        GroupCase{
            "ThreeLegs",
            {"A1|SPY   270115C00600000|S|2|5", "A1|SPY   270219C00600000|L|1|7", "A1|SPY   270319C00600000|L|1|8"},
            {},
            {u"A1 SPY   270115C00600000: more than two legs at this strike"_s,
             u"A1 SPY   270219C00600000: more than two legs at this strike"_s,
             u"A1 SPY   270319C00600000: more than two legs at this strike"_s}},
        GroupCase{"FractionalQuantityAndOddMultiplier",
                  {"A1|SPY   270115C00600000|S|1.5|5", "A1|SPY1  270219C00600000|L|1|7|50"},
                  {},
                  {u"A1 SPY   270115C00600000: quantity 1.5 is not a whole number of contracts"_s,
                   u"A1 SPY1  270219C00600000: multiplier 50 (only 100 is tracked)"_s}},
        GroupCase{"UnreadableSymbol",
                  {"A1|SPY   271315C00600000|S|1|5", "A1|SPY   270219C00600000|L|1|7"},
                  {},
                  {u"A1 SPY   270219C00600000: lone leg"_s,
                   u"A1 SPY   271315C00600000: unreadable option symbol (bad expiration)"_s}}),
    [](const auto& info) { return std::string(info.param.name); });

// A row with an empty root expects a refusal, and then only `why` is compared; the date, type and
// strike of such a row are fillers.
struct OccCase {
    const char* name;
    const char* text;
    QString root; // empty: refused with `why`
    QDate expiration;
    OptionType type = OptionType::Call;
    double strike = 0;
    QString why;
};

void PrintTo(const OccCase& c, std::ostream* os)
{
    *os << c.name;
}

class OccSymbolParse : public ::testing::TestWithParam<OccCase> {};

TEST_P(OccSymbolParse, ReadsTheFixedFieldsOrSaysWhyNot)
{
    const OccCase& c = GetParam();
    QString why;
    const std::optional<OccSymbol> occ = parse_occ_symbol(QString::fromUtf8(c.text), &why);
    if (c.root.isEmpty()) {
        EXPECT_FALSE(occ);
        EXPECT_EQ(why, c.why);
        return;
    }
    // This has to be an ASSERT: the lines below read through the optional, which is undefined when
    // it is empty.
    ASSERT_TRUE(occ) << why.toStdString();
    EXPECT_EQ(occ->root, c.root);
    EXPECT_EQ(occ->expiration, c.expiration);
    EXPECT_EQ(occ->type, c.type);
    EXPECT_DOUBLE_EQ(occ->strike, c.strike);
}

// The last 15 characters are fixed: six for the date as YYMMDD, one for C or P, eight for the
// strike in thousandths. So 00152500 is 152.5, and "F270115C00012000" works without padding
// because the root is whatever stands before them. A strike of "-0600000" also fills eight columns
// and a plain number parser would take it, so the sign has to be refused explicitly. February 30
// has the right form but is no date.
INSTANTIATE_TEST_SUITE_P(
    Cases, OccSymbolParse,
    ::testing::Values(
        OccCase{"Call", "SPY   270115C00600000", u"SPY"_s, QDate(2027, 1, 15), OptionType::Call, 600.0},
        OccCase{"PutHalfStrike", "AAPL  261218P00152500", u"AAPL"_s, QDate(2026, 12, 18), OptionType::Put, 152.5},
        OccCase{"SixLetterRoot", "SPXW  270115C05000000", u"SPXW"_s, QDate(2027, 1, 15), OptionType::Call, 5000.0},
        OccCase{"Unpadded", "F270115C00012000", u"F"_s, QDate(2027, 1, 15), OptionType::Call, 12.0},
        OccCase{"Empty", "", {}, {}, {}, 0, u"not an option symbol"_s},
        OccCase{"Equity", "SPY", {}, {}, {}, 0, u"not an option symbol"_s},
        OccCase{"TooLong", "ABCDEFG 270115C00600000", {}, {}, {}, 0, u"not an option symbol"_s},
        OccCase{"NoRoot", "      270115C00600000", {}, {}, {}, 0, u"bad root"_s},
        OccCase{"LowerCaseRoot", "spy   270115C00600000", {}, {}, {}, 0, u"bad root"_s},
        OccCase{"NoSuchDay", "SPY   270230C00600000", {}, {}, {}, 0, u"bad expiration"_s},
        OccCase{"LettersInDate", "SPY   27O115C00600000", {}, {}, {}, 0, u"bad expiration"_s},
        OccCase{"NeitherCallNorPut", "SPY   270115X00600000", {}, {}, {}, 0, u"neither call nor put"_s},
        OccCase{"SignedStrike", "SPY   270115C-0600000", {}, {}, {}, 0, u"bad strike"_s},
        OccCase{"ZeroStrike", "SPY   270115C00000000", {}, {}, {}, 0, u"bad strike"_s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImportCalendar, BecomesANewPositionAndMatchesOneAlreadyTracked)
{
    std::vector<AccountLeg> legs{leg("5WT1|SPY   270115C00600000|S|2|5.1"), leg("5WT1|SPY   270219C00600000|L|2|7.25")};
    const ImportCalendar c = group_calendars(legs).calendars.at(0);
    // The day passed in becomes opened_on, which keeps the result independent of the clock.
    const Position p = c.to_position(QDate(2026, 12, 15));
    // The id is newly made for the position, so only its length can be compared with that of
    // another new id.
    EXPECT_EQ(p.id.size(), new_position_id().size());
    EXPECT_EQ(p.ticker, u"SPY"_s);
    EXPECT_EQ(p.strike, 600.0);
    EXPECT_EQ(p.front_expiry, u"2027-01-15"_s);
    EXPECT_EQ(p.back_expiry, u"2027-02-19"_s);
    EXPECT_EQ(p.front_credit, 5.1);
    EXPECT_EQ(p.back_paid, 7.25);
    EXPECT_EQ(p.contracts, 2);
    EXPECT_EQ(p.opened_on, u"2026-12-15"_s);
    EXPECT_EQ(p.notes, u"Imported from account 5WT1"_s);
    EXPECT_EQ(p.structure, Structure::Call);

    Position other = p;
    // Tickers are matched without regard to case.
    other.ticker = u"spy"_s;
    EXPECT_TRUE(already_tracked(c, {other}));
    // Ticker, strike, both expirations and structure together identify a calendar, so changing one
    // of them is enough to make it a different position. The plus turns each lambda into a plain
    // function pointer; without it the five would have five different types and the braced list
    // would not compile.
    for (auto change :
         {+[](Position& q) { q.strike = 605; }, +[](Position& q) { q.front_expiry = u"2027-01-22"_s; },
          +[](Position& q) { q.back_expiry = u"2027-03-19"_s; }, +[](Position& q) { q.ticker = u"QQQ"_s; },
          +[](Position& q) { q.structure = Structure::Put; }}) {
        Position q = p;
        change(q);
        EXPECT_FALSE(already_tracked(c, {q}));
    }
}

// The P in the symbols has to carry through grouping into the structure of the position, and
// 00200000 into a strike of 200.
TEST(ImportCalendar, APutCalendarBecomesAPutPosition)
{
    std::vector<AccountLeg> legs{leg("5WT1|AAPL  270115P00200000|S|1|3"), leg("5WT1|AAPL  270219P00200000|L|1|4")};
    const ImportCalendar c = group_calendars(legs).calendars.at(0);
    const Position p = c.to_position(QDate(2026, 12, 15));
    EXPECT_EQ(p.structure, Structure::Put);
    EXPECT_EQ(p.strike, 200.0);
    EXPECT_TRUE(already_tracked(c, {p}));
    Position call = p;
    call.structure = Structure::Call;
    EXPECT_FALSE(already_tracked(c, {call})) << "a call calendar at the strike is another position";
}

} // namespace
