#include "ui/models.h"

#include "scan/results_export.h"
#include "scan_result_builder.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QSortFilterProxyModel>

#include <cmath>
#include <limits>
#include <memory>
#include <set>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

ScanResult scan_row(const QString& ticker, double price, std::optional<double> cap = 2.5e12)
{
    return test::scan_result(ticker)
        .price(price)
        .market_cap(cap)
        .strike(100.0)
        .dtes(30, 60)
        .front(1.20, 1.30)
        .back(2.00, 2.10)
        .ivs(0.30, 0.25, 0.20)
        .fwd_factor(0.5)
        .debit(0.80);
}

Position position(const QString& id, std::optional<double> f_bid = 1.20)
{
    Position p;
    p.id = id;
    p.ticker = u"AAPL"_s;
    p.strike = 150.0;
    p.front_expiry = QDate::currentDate().addDays(10).toString(Qt::ISODate);
    p.back_expiry = QDate::currentDate().addDays(40).toString(Qt::ISODate);
    p.front_credit = 2.0;
    p.back_paid = 3.0;
    p.f_bid = f_bid;
    p.f_ask = 1.30;
    p.b_bid = 2.00;
    p.b_ask = 2.10;
    return p;
}

// A clock the test moves by hand.
struct FakeClock {
    qint64 now = 1'000'000;
    MonotonicClock fn()
    {
        return [this] { return now; };
    }
};

std::optional<FlashState> flash_at(const QAbstractItemModel& m, int row, int col)
{
    const QVariant v = m.data(m.index(row, col), FLASH_ROLE);
    if (!v.isValid())
        return std::nullopt;
    return v.value<FlashState>();
}

std::vector<std::unique_ptr<QAbstractItemModelTester>> testers(QAbstractItemModel* model, QSortFilterProxyModel* proxy)
{
    std::vector<std::unique_ptr<QAbstractItemModelTester>> t;
    t.push_back(
        std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Fatal));
    t.push_back(
        std::make_unique<QAbstractItemModelTester>(proxy, QAbstractItemModelTester::FailureReportingMode::Fatal));
    return t;
}

constexpr int TICKER = int(ScanColumn::Ticker), PRICE = int(ScanColumn::Price), MKT_CAP = int(ScanColumn::MktCap),
              STRIKE = int(ScanColumn::Strike), F_DTE = int(ScanColumn::FrontDte), F_BID = int(ScanColumn::FBid),
              F_ASK = int(ScanColumn::FAsk), B_BID = int(ScanColumn::BBid), B_ASK = int(ScanColumn::BAsk),
              FRONT_IV = int(ScanColumn::FrontIv), BACK_IV = int(ScanColumn::BackIv),
              FWD_FACTOR = int(ScanColumn::FwdFactor), F_SPREAD = int(ScanColumn::FSpread),
              TREND = int(ScanColumn::FfTrend);
constexpr int P_TICKER = int(PositionColumn::Ticker), P_F_DTE = int(PositionColumn::FrontDte),
              P_B_DTE = int(PositionColumn::BackDte), P_F_BID = int(PositionColumn::FBid),
              P_FRONT_IV = int(PositionColumn::FrontIv), P_CUR_FF = int(PositionColumn::CurFf),
              P_OPEN_FF = int(PositionColumn::OpenFf), P_PL = int(PositionColumn::PL);

} // namespace

TEST(ScanResultsModel, ColumnsHeadersAndVerticalNumbers)
{
    ScanResultsModel m;
    const QStringList headers = {u"Ticker"_s,   u"Price"_s,    u"Mkt Cap"_s, u"Strike"_s,     u"F-Exp"_s, u"B-Exp"_s,
                                 u"F-DTE"_s,    u"B-DTE"_s,    u"F-Bid"_s,   u"F-Ask"_s,      u"B-Bid"_s, u"B-Ask"_s,
                                 u"Front IV"_s, u"Back IV"_s,  u"Fwd IV"_s,  u"Fwd Factor"_s, u"Debit"_s, u"F-Spread"_s,
                                 u"B-Spread"_s, u"Earnings"_s, u"FF trend"_s};
    ASSERT_EQ(m.columnCount(), headers.size());
    for (int c = 0; c < headers.size(); ++c)
        EXPECT_EQ(m.headerData(c, Qt::Horizontal).toString(), headers[c]);
    EXPECT_FALSE(m.headerData(TICKER, Qt::Horizontal, Qt::ToolTipRole).isValid());
    m.set_rows({scan_row(u"AAPL"_s, 100), scan_row(u"MSFT"_s, 300)});
    EXPECT_EQ(m.headerData(0, Qt::Vertical).toInt(), 1);
    EXPECT_EQ(m.headerData(1, Qt::Vertical).toInt(), 2);
    EXPECT_EQ(m.column(FWD_FACTOR).width, 98);
    EXPECT_TRUE(m.column(FWD_FACTOR).is_signed);
    std::vector<int> flash_cols;
    for (const auto& [c, col] : m.flash_columns())
        flash_cols.push_back(c);
    EXPECT_EQ(flash_cols, (std::vector<int>{PRICE, F_BID, F_ASK, B_BID, B_ASK}));
}

TEST(ScanResultsModel, CsvHeaderIsTheTableHeadersThenTheLegSymbols)
{
    const ScanResultsModel m;
    QStringList want;
    for (int c = 0; c < SCAN_EXPORT_COLUMN_COUNT; ++c)
        want << m.headerData(c, Qt::Horizontal).toString();
    want << u"Front Symbol"_s << u"Back Symbol"_s;
    EXPECT_EQ(QString::fromUtf8(results_csv({})), want.join(u',') + u'\n');
    EXPECT_EQ(results_table({}), scan_column_headers(SCAN_EXPORT_COLUMN_COUNT).join(u"  "_s) + u'\n');
}

TEST(ScanResultsModel, DisplayAndRoles)
{
    ScanResultsModel m;
    ScanResult r = scan_row(u"AAPL"_s, 101.5, std::nullopt);
    r.front_iv = 0.0;
    r.fwd_factor = -0.05;
    m.set_rows({r});
    const auto cell = [&m](int col, int role = Qt::DisplayRole) { return m.data(m.index(0, col), role); };
    EXPECT_EQ(cell(TICKER).toString(), u"AAPL"_s);
    EXPECT_EQ(cell(PRICE).toString(), u"$101.50"_s);
    EXPECT_EQ(cell(MKT_CAP).toString(), QString(QChar(0x2014)));
    EXPECT_EQ(cell(F_DTE).toString(), u"30"_s);
    EXPECT_EQ(cell(FRONT_IV).toString(), u"0.00%"_s) << "results show a zero IV as 0.00%";
    EXPECT_EQ(cell(BACK_IV).toString(), u"25.00%"_s);
    EXPECT_EQ(cell(FWD_FACTOR).toString(), u"-5.00%"_s);
    EXPECT_EQ(cell(F_SPREAD).toString(), u"$0.10"_s);

    EXPECT_TRUE(cell(FWD_FACTOR, SIGNED_ROLE).toBool());
    EXPECT_FALSE(cell(PRICE, SIGNED_ROLE).toBool());
    EXPECT_DOUBLE_EQ(cell(FWD_FACTOR, NUMERIC_ROLE).toDouble(), -0.05);
    EXPECT_FALSE(cell(TICKER, NUMERIC_ROLE).isValid());
    EXPECT_FALSE(cell(MKT_CAP, NUMERIC_ROLE).isValid());
    EXPECT_EQ(cell(MKT_CAP, SORT_ROLE).toDouble(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(cell(F_DTE, SORT_ROLE).typeId(), QMetaType::Double);
    EXPECT_EQ(cell(TICKER, SORT_ROLE).toString(), u"AAPL"_s);
    EXPECT_EQ(qvariant_cast<Qt::Alignment>(cell(STRIKE, Qt::TextAlignmentRole)), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(qvariant_cast<Qt::Alignment>(cell(TICKER, Qt::TextAlignmentRole)), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_EQ(qvariant_cast<Qt::Alignment>(m.headerData(STRIKE, Qt::Horizontal, Qt::TextAlignmentRole)),
              Qt::AlignRight | Qt::AlignVCenter)
        << "a label sits over its figures";
    EXPECT_FALSE(cell(PRICE, FLASH_ROLE).isValid());
    EXPECT_FALSE(cell(PRICE, Qt::ToolTipRole).isValid());
    EXPECT_FALSE(m.data(m.index(0, TICKER).siblingAtRow(5)).isValid());

    EXPECT_EQ(pct_text(QVariant(0.0)), u"0.00%"_s);
    EXPECT_EQ(pct_text(QVariant(0.00125)), u"0.12%"_s) << "an exact tie rounds to even, as fixed-point formatting does";
    EXPECT_EQ(pct_text(QVariant()), QString(QChar(0x2014)));
    EXPECT_EQ(pct_text(QVariant(u"x"_s)), QString(QChar(0x2014)));
}

TEST(ScanResultsModel, SortsUnknownMarketCapBelowEveryNumber)
{
    ScanResultsModel m;
    m.set_rows({scan_row(u"BIG"_s, 10, 3e12), scan_row(u"NONE"_s, 10, std::nullopt), scan_row(u"SMALL"_s, 10, 1e9)});
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    proxy.setSortRole(SORT_ROLE);
    auto t = testers(&m, &proxy);

    const auto tickers = [&proxy] {
        QStringList out;
        for (int r = 0; r < proxy.rowCount(); ++r)
            out << proxy.data(proxy.index(r, TICKER)).toString();
        return out;
    };
    proxy.sort(MKT_CAP, Qt::AscendingOrder);
    EXPECT_EQ(tickers(), (QStringList{u"NONE"_s, u"SMALL"_s, u"BIG"_s}));
    proxy.sort(MKT_CAP, Qt::DescendingOrder);
    EXPECT_EQ(tickers(), (QStringList{u"BIG"_s, u"SMALL"_s, u"NONE"_s}));
    // Roles pass through the proxy unchanged.
    EXPECT_TRUE(proxy.data(proxy.index(0, FWD_FACTOR), SIGNED_ROLE).toBool());
}

TEST(ScanResultsModel, TrendColumnComesLastAndCarriesTheTickersSparkline)
{
    ScanResultsModel m;
    m.set_rows({scan_row(u"AAPL"_s, 100), scan_row(u"MSFT"_s, 300), scan_row(u"AAPL"_s, 101)});
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    proxy.setSortRole(SORT_ROLE);
    auto t = testers(&m, &proxy);
    const int trend = TREND;
    ASSERT_EQ(trend, SCAN_EXPORT_COLUMN_COUNT) << "after every exported column, so their indexes stay";
    ASSERT_EQ(trend, m.columnCount() - 1);
    EXPECT_EQ(m.column(trend).width, 84);
    EXPECT_EQ(m.data(m.index(0, trend)).toString(), QString());
    EXPECT_FALSE(m.data(m.index(0, trend), NUMERIC_ROLE).isValid());
    EXPECT_FALSE(m.data(m.index(0, trend), TREND_ROLE).isValid()) << "no history: an empty cell";

    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    m.set_trends({{u"AAPL"_s, {0.1, 0.2, 0.15}}, {u"MSFT"_s, {}}});
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex(), m.index(0, trend));
    EXPECT_EQ(changed[0][1].toModelIndex(), m.index(2, trend));
    EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>{TREND_ROLE});

    EXPECT_EQ(m.data(m.index(2, trend), TREND_ROLE).value<QList<double>>(), (QList<double>{0.1, 0.2, 0.15}));
    EXPECT_FALSE(m.data(m.index(1, trend), TREND_ROLE).isValid());
    EXPECT_FALSE(m.data(m.index(0, FWD_FACTOR), TREND_ROLE).isValid()) << "only the trend column";
    // Through the proxy, sorted on the trend column: nothing moves, nothing breaks.
    proxy.sort(trend, Qt::DescendingOrder);
    EXPECT_EQ(proxy.rowCount(), 3);
}

TEST(FlashTableModel, AlertBadgeFollowsTheRowKeyOnTheTickerCellOnly)
{
    ScanResultsModel m;
    ScanResult a = scan_row(u"AAPL"_s, 100);
    a.front_sym = u".AAPL1"_s;
    ScanResult b = a;
    b.back_sym = u".AAPL2"_s; // same ticker, other setup
    m.set_rows({a, b});
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    auto t = testers(&m, &proxy);

    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    m.set_alerted(ScanResultsModel::row_alert_key(b), true);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex(), m.index(1, TICKER));
    EXPECT_EQ(changed[0][1].toModelIndex(), m.index(1, TICKER));
    EXPECT_TRUE(m.data(m.index(1, TICKER), ALERT_ROLE).toBool());
    EXPECT_EQ(m.data(m.index(1, TICKER), Qt::ToolTipRole).toString(), u"Forward factor alert"_s);
    EXPECT_FALSE(m.data(m.index(1, PRICE), ALERT_ROLE).toBool());
    EXPECT_FALSE(m.data(m.index(0, TICKER), ALERT_ROLE).toBool());
    EXPECT_TRUE(m.is_alerted(1));

    m.set_alerted(ScanResultsModel::row_alert_key(b), true); // no change, no signal
    EXPECT_EQ(changed.size(), 1);
    m.clear_alerted();
    EXPECT_EQ(changed.size(), 2);
    EXPECT_FALSE(m.is_alerted(1));

    PositionsModel pm;
    pm.add(position(u"p1"_s));
    pm.set_alerted(u"p1"_s, true);
    EXPECT_TRUE(pm.data(pm.index(0, P_TICKER), ALERT_ROLE).toBool());
    pm.remove(0);
    EXPECT_FALSE(pm.is_alerted(0));
}

TEST(ScanResultsModel, LiveUpdateSignalsOneRowThenFlashOnlyCells)
{
    FakeClock clock;
    ScanResultsModel m;
    m.set_clock(clock.fn());
    m.set_rows({scan_row(u"AAPL"_s, 100), scan_row(u"MSFT"_s, 300), scan_row(u"NVDA"_s, 120)});
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    proxy.setSortRole(SORT_ROLE);
    proxy.sort(PRICE, Qt::DescendingOrder);
    auto t = testers(&m, &proxy);

    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
    QSignalSpy layout(&m, &QAbstractItemModel::layoutChanged);

    CalendarIVs ivs{0.31, 0.26, 0.21, 0.476, 0.75};
    ASSERT_TRUE(m.apply_live_update(1, 301.0, 1.25, 1.30, 1.90, 2.10, ivs));
    ASSERT_EQ(changed.size(), 1);
    const auto first = changed.takeFirst();
    EXPECT_EQ(first[0].toModelIndex(), m.index(1, TICKER));
    EXPECT_EQ(first[1].toModelIndex(), m.index(1, m.columnCount() - 1));
    EXPECT_TRUE(first[2].value<QList<int>>().isEmpty());

    const ScanResult& r = m.rows()[1];
    EXPECT_DOUBLE_EQ(r.price, 301.0);
    EXPECT_DOUBLE_EQ(r.b_bid, 1.90);
    EXPECT_DOUBLE_EQ(r.fwd_factor, 0.476);
    EXPECT_DOUBLE_EQ(r.debit, 0.75);
    EXPECT_TRUE(m.flash_timer_running());

    clock.now += FLASH_TICK_MS;
    m.tick_flashes();
    // One FLASH_ROLE-only signal per flashing cell: price up, F-Bid up, B-Bid down.
    ASSERT_EQ(changed.size(), 3);
    std::set<int> cols;
    for (const auto& args : changed) {
        const QModelIndex a = args[0].toModelIndex();
        EXPECT_EQ(a, args[1].toModelIndex());
        EXPECT_EQ(a.row(), 1);
        EXPECT_EQ(args[2].value<QList<int>>(), QList<int>{FLASH_ROLE});
        cols.insert(a.column());
    }
    EXPECT_EQ(cols, (std::set<int>{PRICE, F_BID, B_BID}));
    EXPECT_TRUE(flash_at(m, 1, PRICE)->up);
    EXPECT_FALSE(flash_at(m, 1, B_BID)->up);
    EXPECT_EQ(reset.size(), 0);
    EXPECT_EQ(layout.size(), 0);

    // No solution: quotes still land, the metrics stay as they were.
    ASSERT_TRUE(m.apply_live_update(1, 302.0, 1.25, 1.30, 1.90, 2.10, std::nullopt));
    EXPECT_DOUBLE_EQ(m.rows()[1].price, 302.0);
    EXPECT_DOUBLE_EQ(m.rows()[1].fwd_factor, 0.476);

    EXPECT_FALSE(m.apply_live_update(3, 1, 1, 1, 1, 1, ivs));
    EXPECT_FALSE(m.apply_live_update(-1, 1, 1, 1, 1, 1, ivs));
    EXPECT_EQ(m.index_of_ticker(u"NVDA"_s), 2);
    EXPECT_EQ(m.index_of_ticker(u"TSLA"_s), std::nullopt);
}

struct FlashCase {
    const char* name;
    int column;
    double old_value;
    double new_value;
    std::optional<bool> flash_up; // none: no flash
};

class ResultsFlashRule : public ::testing::TestWithParam<FlashCase> {};

TEST_P(ResultsFlashRule, Applies)
{
    const FlashCase& c = GetParam();
    FakeClock clock;
    ScanResultsModel m;
    m.set_clock(clock.fn());
    ScanResult r = scan_row(u"AAPL"_s, 100);
    double* field = c.column == PRICE ? &r.price : &r.f_bid;
    *field = c.old_value;
    m.set_rows({r});
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);

    const ScanResult& cur = m.rows()[0];
    ASSERT_TRUE(m.apply_live_update(0, c.column == PRICE ? c.new_value : cur.price,
                                    c.column == F_BID ? c.new_value : cur.f_bid, cur.f_ask, cur.b_bid, cur.b_ask,
                                    std::nullopt));
    EXPECT_DOUBLE_EQ(c.column == PRICE ? m.rows()[0].price : m.rows()[0].f_bid, c.new_value) << "always written";
    const auto f = flash_at(m, 0, c.column);
    ASSERT_EQ(f.has_value(), c.flash_up.has_value());
    if (f) {
        EXPECT_EQ(f->up, *c.flash_up);
    }
    EXPECT_EQ(m.flash_timer_running(), c.flash_up.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultsFlashRule,
                         ::testing::Values(FlashCase{"PriceFromZero", PRICE, 0.0, 101.2, std::nullopt},
                                           FlashCase{"BelowTolerance", F_BID, 1.20, 1.20 + 5e-10, std::nullopt},
                                           FlashCase{"Rise", F_BID, 1.20, 1.25, true},
                                           FlashCase{"Fall", F_BID, 1.20, 1.15, false},
                                           FlashCase{"ToZeroFlashesDown", F_BID, 1.20, 0.0, false},
                                           FlashCase{"PriceRise", PRICE, 100.0, 100.5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LegCase {
    const char* name;
    std::optional<double> old_value;
    std::optional<double> new_value;
    std::optional<bool> flash_up;
};

class PositionLegFlashRule : public ::testing::TestWithParam<LegCase> {};

TEST_P(PositionLegFlashRule, Applies)
{
    const LegCase& c = GetParam();
    FakeClock clock;
    PositionsModel m;
    m.set_clock(clock.fn());
    m.add(position(u"a1"_s, c.old_value));
    LegValues legs{c.new_value, 1.30, 2.00, 2.10}; // the others unchanged
    m.begin_leg_flash(0, legs);
    const auto f = flash_at(m, 0, P_F_BID);
    ASSERT_EQ(f.has_value(), c.flash_up.has_value());
    if (f) {
        EXPECT_EQ(f->up, *c.flash_up);
    }
    for (int col : {10, 11, 12})
        EXPECT_FALSE(flash_at(m, 0, col)) << col;
    EXPECT_EQ(m.rows()[0].f_bid, c.old_value) << "begin_leg_flash never writes";
}

INSTANTIATE_TEST_SUITE_P(Cases, PositionLegFlashRule,
                         ::testing::Values(LegCase{"ToZeroNeverFlashes", 1.20, 0.0, std::nullopt},
                                           LegCase{"ToMissingNeverFlashes", 1.20, std::nullopt, std::nullopt},
                                           LegCase{"FromMissing", std::nullopt, 1.20, std::nullopt},
                                           LegCase{"FromZero", 0.0, 1.20, std::nullopt},
                                           LegCase{"BelowTolerance", 1.20, 1.20 + 5e-10, std::nullopt},
                                           LegCase{"Rise", 1.20, 1.25, true}, LegCase{"Fall", 1.20, 1.10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlashTableModel, FadeRestartAndExpiry)
{
    FakeClock clock;
    ScanResultsModel m;
    m.set_clock(clock.fn());
    m.set_rows({scan_row(u"AAPL"_s, 100)});
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);

    m.flash_cells(0, {{F_BID, true}});
    EXPECT_NEAR(flash_at(m, 0, F_BID)->progress, 1.0, 1e-9);
    clock.now += 450;
    EXPECT_NEAR(flash_at(m, 0, F_BID)->progress, 0.5, 1e-9);

    // A second change 500 ms in restarts the fade with its own direction.
    clock.now += 50;
    m.flash_cells(0, {{F_BID, false}});
    EXPECT_NEAR(flash_at(m, 0, F_BID)->progress, 1.0, 1e-9);
    EXPECT_FALSE(flash_at(m, 0, F_BID)->up);
    clock.now += 899;
    m.tick_flashes();
    ASSERT_TRUE(flash_at(m, 0, F_BID));
    EXPECT_TRUE(m.flash_timer_running());

    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    clock.now += 1; // 900 ms after the second change
    m.tick_flashes();
    EXPECT_FALSE(flash_at(m, 0, F_BID));
    EXPECT_FALSE(m.flash_timer_running()) << "the tick that finds nothing left stops the timer";
    ASSERT_EQ(changed.size(), 1) << "the expired cell repaints once more";
    EXPECT_EQ(changed[0][0].toModelIndex(), m.index(0, F_BID));

    m.flash_cells(0, {});
    EXPECT_FALSE(m.flash_timer_running()) << "an empty change set does nothing";
}

TEST(FlashTableModel, RealTimerAgesFlashesAway)
{
    ScanResultsModel m;
    m.set_rows({scan_row(u"AAPL"_s, 100)});
    m.flash_cells(0, {{PRICE, true}});
    EXPECT_TRUE(m.flash_timer_running());
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    EXPECT_TRUE(changed.wait(5000));
    // Generous: the fade itself is 0.9 s.
    for (int i = 0; i < 100 && m.flash_timer_running(); ++i)
        changed.wait(100);
    EXPECT_FALSE(m.flash_timer_running());
    EXPECT_FALSE(flash_at(m, 0, PRICE));
}

TEST(FlashTableModel, ClearFlashesAndSetRows)
{
    FakeClock clock;
    ScanResultsModel m;
    m.set_clock(clock.fn());
    m.set_rows({scan_row(u"AAPL"_s, 100), scan_row(u"MSFT"_s, 200)});
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);

    m.flash_cells(0, {{PRICE, true}, {F_BID, false}});
    m.flash_cells(1, {{B_ASK, true}});
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    m.clear_flashes();
    EXPECT_FALSE(m.flash_timer_running());
    ASSERT_EQ(changed.size(), 3);
    for (const auto& args : changed)
        EXPECT_EQ(args[2].value<QList<int>>(), QList<int>{FLASH_ROLE});
    EXPECT_FALSE(flash_at(m, 1, B_ASK));

    m.flash_cells(1, {{B_ASK, true}});
    m.set_rows({scan_row(u"NVDA"_s, 100)});
    EXPECT_FALSE(flash_at(m, 0, B_ASK));
    m.tick_flashes();
    EXPECT_FALSE(m.flash_timer_running());
}

TEST(PositionsModel, ColumnsDtesIvAndTotals)
{
    PositionsModel m;
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    proxy.setSortRole(SORT_ROLE);
    auto t = testers(&m, &proxy);

    ASSERT_EQ(m.columnCount(), 20);
    EXPECT_EQ(m.headerData(P_CUR_FF, Qt::Horizontal).toString(), u"Cur FF"_s);
    EXPECT_EQ(m.headerData(P_PL, Qt::Horizontal).toString(), u"P/L $"_s);
    EXPECT_TRUE(m.column(P_OPEN_FF).is_signed);
    EXPECT_TRUE(m.column(P_PL).is_signed);

    EXPECT_DOUBLE_EQ(m.total_pl(), 0.0);
    Position a = position(u"a1"_s);
    a.front_iv = 0.0;
    m.add(a);
    Position b = position(u"b2"_s);
    b.front_iv = 0.2569;
    b.cur_pl = -75.0;
    m.add(b);
    Position c = position(u"c3"_s);
    c.cur_pl = 120.5;
    m.add(c);
    EXPECT_DOUBLE_EQ(m.total_pl(), 45.5);

    const auto cell = [&m](int row, int col, int role = Qt::DisplayRole) { return m.data(m.index(row, col), role); };
    EXPECT_EQ(cell(0, P_FRONT_IV).toString(), QString(QChar(0x2014))) << "positions show a zero IV as missing";
    EXPECT_EQ(cell(1, P_FRONT_IV).toString(), u"25.69%"_s);
    EXPECT_EQ(cell(0, P_F_DTE).toString(), u"10"_s);
    EXPECT_EQ(cell(0, P_B_DTE).toString(), u"40"_s);
    EXPECT_EQ(cell(1, P_PL).toString(), u"-$75.00"_s);
    EXPECT_EQ(cell(0, P_PL, SORT_ROLE).toDouble(), -std::numeric_limits<double>::infinity());
    EXPECT_FALSE(cell(0, P_PL, NUMERIC_ROLE).isValid());
    EXPECT_EQ(cell(0, P_PL).toString(), QString(QChar(0x2014)));
    EXPECT_EQ(m.headerData(0, Qt::Vertical).toInt(), 1);

    EXPECT_EQ(m.index_of_id(u"c3"_s), 2);
    EXPECT_EQ(m.index_of_id(u"zz"_s), std::nullopt);
    EXPECT_EQ(m.position_at(1)->id, u"b2"_s);
    EXPECT_EQ(m.position_at(3), std::nullopt);
    EXPECT_EQ(m.row_at(-1), nullptr);

    // rows() is the model's own list: edits show once the row is announced.
    m.rows()[0].ticker = u"MSFT"_s;
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    m.emit_row_changed(0);
    m.emit_row_changed(7);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(cell(0, P_TICKER).toString(), u"MSFT"_s);

    proxy.sort(P_PL, Qt::DescendingOrder);
    EXPECT_EQ(proxy.data(proxy.index(2, P_TICKER)).toString(), u"MSFT"_s) << "no P/L sorts last descending";
}

TEST(PositionsModel, AnUnresolvedRowSaysWhyOnEveryCell)
{
    PositionsModel m;
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    proxy.setSortRole(SORT_ROLE);
    auto t = testers(&m, &proxy);
    m.add(position(u"ok"_s));
    m.add(position(u"bad"_s));

    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    m.rows()[1].resolve_error = u"AAPL: no front strike 0.5 on 2026-03-20"_s;
    m.emit_row_changed(1);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex(), m.index(1, 0));
    EXPECT_EQ(changed[0][1].toModelIndex(), m.index(1, m.columnCount() - 1));

    const QString why = u"Legs not resolved: AAPL: no front strike 0.5 on 2026-03-20"_s;
    for (int c = 0; c < m.columnCount(); ++c) {
        EXPECT_EQ(m.data(m.index(1, c), Qt::ToolTipRole).toString(), why) << c;
        EXPECT_FALSE(m.data(m.index(0, c), Qt::ToolTipRole).isValid()) << c;
    }
    EXPECT_EQ(m.data(m.index(1, P_TICKER)).toString(), u"\u26A0 AAPL"_s);
    EXPECT_EQ(m.data(m.index(0, P_TICKER)).toString(), u"AAPL"_s);
    EXPECT_EQ(m.data(m.index(1, P_TICKER), SORT_ROLE).toString(), u"AAPL"_s) << "sorts by its ticker";

    // Resolved on a reconnect: the mark and the reason go.
    m.rows()[1].resolve_error.reset();
    m.emit_row_changed(1);
    EXPECT_EQ(m.data(m.index(1, P_TICKER)).toString(), u"AAPL"_s);
    EXPECT_FALSE(m.data(m.index(1, int(PositionColumn::Strike)), Qt::ToolTipRole).isValid());
}

TEST(PositionsModel, AddAndRemoveKeepFlashesOnTheirRows)
{
    FakeClock clock;
    PositionsModel m;
    m.set_clock(clock.fn());
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    auto t = testers(&m, &proxy);
    for (const char* id : {"a", "b", "c", "d"})
        m.add(position(QString::fromLatin1(id)));

    QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
    EXPECT_EQ(m.remove(5), std::nullopt);
    EXPECT_EQ(m.rowCount(), 4);
    EXPECT_EQ(removed.size(), 0);

    m.flash_cells(1, {{P_F_BID, true}});
    m.flash_cells(3, {{P_F_BID, false}});
    const auto gone = m.remove(1);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->id, u"b"_s);
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(m.rowCount(), 3);
    EXPECT_FALSE(flash_at(m, 1, P_F_BID)) << "the removed row's flash goes with it";
    ASSERT_TRUE(flash_at(m, 2, P_F_BID)) << "later rows keep theirs";
    EXPECT_FALSE(flash_at(m, 2, P_F_BID)->up);
    m.tick_flashes(); // must not name a row that no longer exists (the tester would abort)

    m.begin_leg_flash(9, LegValues{2.0, 2.0, 2.0, 2.0}); // out of range: nothing
}
