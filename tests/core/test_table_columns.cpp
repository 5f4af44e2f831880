/*
 * Pins down the headers and cell values of the scan and positions tables, read through their
 * column enums. Headers are checked for count, uniqueness and position, and values on rows with
 * few fields set. The parameterized part starts from a row with its inputs complete, lets one case
 * change it, and asks whether the cell still holds a value.
 */
#include "core/table_columns.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QSet>

#include <cmath>
#include <functional>

using namespace kestrive;
using namespace Qt::StringLiterals;

TEST(TableColumns, EveryColumnHasItsOwnHeader)
{
    const QStringList scan = scan_column_headers();
    const QStringList positions = position_column_headers();
    ASSERT_EQ(scan.size(), SCAN_COLUMN_COUNT);
    ASSERT_EQ(positions.size(), POSITION_COLUMN_COUNT);
    // A set drops duplicates, so equal sizes mean that no header repeats.
    EXPECT_EQ(QSet<QString>(scan.begin(), scan.end()).size(), scan.size());
    EXPECT_EQ(QSet<QString>(positions.begin(), positions.end()).size(), positions.size());
    EXPECT_FALSE(scan.contains(QString()));
    EXPECT_FALSE(positions.contains(QString()));
    // The count cuts the list from the front, so a column kept out of the export must come after
    // the exported ones.
    EXPECT_EQ(scan_column_headers(SCAN_EXPORT_COLUMN_COUNT).last(), u"Structure"_s)
        << "the trend column is not exported";
}

TEST(TableColumns, ExpirationsSitAsInThePositionsTable)
{
    const QStringList around{u"Strike"_s, u"F-Exp"_s, u"B-Exp"_s, u"F-DTE"_s, u"B-DTE"_s};
    // The enum value serves as the column index; a column inserted in one place but not the other
    // breaks this match.
    EXPECT_EQ(scan_column_headers().mid(int(ScanColumn::Strike), around.size()), around);
    EXPECT_EQ(position_column_headers().mid(int(PositionColumn::Strike), around.size()), around);

    ScanResult r;
    r.front_expiry = u"2027-01-15"_s;
    EXPECT_EQ(scan_column_value(r, ScanColumn::FrontExpiry), QVariant(u"2027-01-15"_s));
    // QVariant(QString()) is a valid variant with an empty text, unlike the invalid QVariant()
    // expected for a missing number.
    EXPECT_EQ(scan_column_value(r, ScanColumn::BackExpiry), QVariant(QString())) << "a row from before they were kept";
}

TEST(TableColumns, ValuesAbsentOrDerived)
{
    ScanResult r;
    r.f_bid = 1.25;
    r.f_ask = 1.5;
    r.earnings = u"N/A"_s;
    struct Case {
        ScanColumn column;
        QVariant want;
    };
    // 1.5 - 1.25 is exact in binary, so the spread can be compared without a tolerance.
    const Case scan_cases[] = {
        {ScanColumn::MktCap, QVariant()},
        {ScanColumn::FSpread, 0.25},
        {ScanColumn::Earnings, u"N/A"_s},
        {ScanColumn::FfTrend, QVariant()},
    };
    for (const Case& c : scan_cases)
        EXPECT_EQ(scan_column_value(r, c.column), c.want) << scan_column_header(c.column).toStdString();

    Position p;
    // Built from the current date, so the expected 3 and 31 days don't go stale.
    p.front_expiry = QDate::currentDate().addDays(3).toString(Qt::ISODate);
    p.back_expiry = QDate::currentDate().addDays(31).toString(Qt::ISODate);
    p.cur_pl = -75.0;
    EXPECT_EQ(position_column_value(p, PositionColumn::FBid), QVariant()) << "no quote yet";
    EXPECT_EQ(position_column_value(p, PositionColumn::PL), QVariant(-75.0));
    EXPECT_EQ(position_column_value(p, PositionColumn::FrontDte), QVariant(3)) << "counted from today";
    EXPECT_EQ(position_column_value(p, PositionColumn::BackDte), QVariant(31));
}

// A risk or liquidity figure that cannot be worked out is absent, never 0.
struct RiskValueCase {
    const char* name;
    ScanColumn column;
    // Runs after the row is filled, so a case states just what it takes away or spoils.
    std::function<void(ScanResult&)> change;
    bool present;
};

class RiskValueTest : public ::testing::TestWithParam<RiskValueCase> {};

TEST_P(RiskValueTest, PresentOnlyWithItsInputs)
{
    ScanResult r;
    r.price = 100.0;
    r.strike = 100.0;
    r.front_dte = 30;
    r.back_dte = 60;
    r.front_iv = 0.30;
    r.back_iv = 0.25;
    r.f_bid = 2.0;
    r.f_ask = 2.2;
    r.b_bid = 3.0;
    r.b_ask = 3.2;
    r.debit = 1.0;
    r.front_oi = 1200;
    r.back_oi = 800;
    GetParam().change(r);
    // Risk is 2 % of 10,000, or 200; a debit of 1.0 costs 100 a contract, which leaves room for
    // two.
    const QVariant v = scan_column_value(r, GetParam().column, SizingRule{10'000.0, 2.0});
    EXPECT_EQ(v.isValid(), GetParam().present) << v.toString().toStdString();
}

// A zero IV and a NaN one must both count as missing. SpreadCrossed puts the front ask at 1.9,
// under the bid of 2.0.
INSTANTIATE_TEST_SUITE_P(
    Columns, RiskValueTest,
    ::testing::Values(
        RiskValueCase{"DeltaWithIvs", ScanColumn::Delta, [](ScanResult&) {}, true},
        RiskValueCase{"ThetaWithoutFrontIv", ScanColumn::Theta, [](ScanResult& r) { r.front_iv = 0; }, false},
        RiskValueCase{"VegaWithoutBackIv", ScanColumn::Vega, [](ScanResult& r) { r.back_iv = std::nan(""); }, false},
        RiskValueCase{"SpreadWithoutBid", ScanColumn::MaxSpreadPct, [](ScanResult& r) { r.b_bid = 0; }, false},
        RiskValueCase{"SpreadCrossed", ScanColumn::MaxSpreadPct, [](ScanResult& r) { r.f_ask = 1.9; }, false},
        RiskValueCase{"MinOiBothLegs", ScanColumn::MinOi, [](ScanResult&) {}, true},
        RiskValueCase{"MinOiOneLeg", ScanColumn::MinOi, [](ScanResult& r) { r.back_oi.reset(); }, false},
        RiskValueCase{"SizeWithDebit", ScanColumn::Size, [](ScanResult&) {}, true},
        RiskValueCase{"SizeWithoutDebit", ScanColumn::Size, [](ScanResult& r) { r.debit = 0; }, false}),
    [](const ::testing::TestParamInfo<RiskValueCase>& info) { return std::string(info.param.name); });
