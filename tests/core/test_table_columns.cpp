#include "core/table_columns.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QSet>

using namespace kestrive;
using namespace Qt::StringLiterals;

TEST(TableColumns, EveryColumnHasItsOwnHeader)
{
    const QStringList scan = scan_column_headers();
    const QStringList positions = position_column_headers();
    ASSERT_EQ(scan.size(), SCAN_COLUMN_COUNT);
    ASSERT_EQ(positions.size(), POSITION_COLUMN_COUNT);
    EXPECT_EQ(QSet<QString>(scan.begin(), scan.end()).size(), scan.size());
    EXPECT_EQ(QSet<QString>(positions.begin(), positions.end()).size(), positions.size());
    EXPECT_FALSE(scan.contains(QString()));
    EXPECT_FALSE(positions.contains(QString()));
    EXPECT_EQ(scan_column_headers(SCAN_EXPORT_COLUMN_COUNT).last(), u"Earnings"_s)
        << "the trend column is not exported";
}

TEST(TableColumns, ExpirationsSitAsInThePositionsTable)
{
    const QStringList around{u"Strike"_s, u"F-Exp"_s, u"B-Exp"_s, u"F-DTE"_s, u"B-DTE"_s};
    EXPECT_EQ(scan_column_headers().mid(int(ScanColumn::Strike), around.size()), around);
    EXPECT_EQ(position_column_headers().mid(int(PositionColumn::Strike), around.size()), around);

    ScanResult r;
    r.front_expiry = u"2027-01-15"_s;
    EXPECT_EQ(scan_column_value(r, ScanColumn::FrontExpiry), QVariant(u"2027-01-15"_s));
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
    const Case scan_cases[] = {
        {ScanColumn::MktCap, QVariant()},
        {ScanColumn::FSpread, 0.25},
        {ScanColumn::Earnings, u"N/A"_s},
        {ScanColumn::FfTrend, QVariant()},
    };
    for (const Case& c : scan_cases)
        EXPECT_EQ(scan_column_value(r, c.column), c.want) << scan_column_header(c.column).toStdString();

    Position p;
    p.front_expiry = QDate::currentDate().addDays(3).toString(Qt::ISODate);
    p.back_expiry = QDate::currentDate().addDays(31).toString(Qt::ISODate);
    p.cur_pl = -75.0;
    EXPECT_EQ(position_column_value(p, PositionColumn::FBid), QVariant()) << "no quote yet";
    EXPECT_EQ(position_column_value(p, PositionColumn::PL), QVariant(-75.0));
    EXPECT_EQ(position_column_value(p, PositionColumn::FrontDte), QVariant(3)) << "counted from today";
    EXPECT_EQ(position_column_value(p, PositionColumn::BackDte), QVariant(31));
}
