/*
 * Checks the table models behind the scan results and the positions list: cell text, the roles
 * used for sorting and painting, change signals, fading flashes and the risk figures derived from
 * a row. Rows from small builders go in through set_rows() or add() and are read back by role,
 * often through a sorting proxy as a view would. Live updates write a row, announce it with one
 * signal and start flashes, which tick_flashes() then ages. Tests of the fade hand the model a
 * clock they move themselves. Model testers abort the run when signals and contents disagree.
 */
#include "ui/models.h"

#include "scan/results_export.h"
#include "scan_result_builder.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QSortFilterProxyModel>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// The common base row. Its mids are 1.25 and 2.05, which gives the debit of 0.80. Open interest is
// left unset, so tests that need it add it. Many expected strings below are computed from these
// numbers and change with them.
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

// Expiries are counted from today, so the row shows 10 and 40 days on whatever date the test runs.
// The front bid can be given as missing; the other three quotes are fixed and are repeated by the
// leg-flash test as its unchanged values.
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
    // Milliseconds, the unit of the fade: adding 450 brings a flash to its half-way point.
    qint64 now = 1'000'000;
    // The returned function points back to this object, so the clock is declared before the model
    // that uses it and must stay in place while the model lives.
    MonotonicClock fn()
    {
        return [this] { return now; };
    }
};

// Empty means that the model returned no value for FLASH_ROLE, that is, the cell isn't flashing.
// Tests that read progress or direction directly rely on a flash being there.
std::optional<FlashState> flash_at(const QAbstractItemModel& m, int row, int col)
{
    const QVariant v = m.data(m.index(row, col), FLASH_ROLE);
    if (!v.isValid())
        return std::nullopt;
    return v.value<FlashState>();
}

// Watches the model and its proxy for signals that don't match their contents; Fatal aborts the
// process at the first mismatch. The caller has to keep the result in a variable, because the
// checks stop when the testers are destroyed.
std::vector<std::unique_ptr<QAbstractItemModelTester>> testers(QAbstractItemModel* model, QSortFilterProxyModel* proxy)
{
    std::vector<std::unique_ptr<QAbstractItemModelTester>> t;
    t.push_back(
        std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Fatal));
    t.push_back(
        std::make_unique<QAbstractItemModelTester>(proxy, QAbstractItemModelTester::FailureReportingMode::Fatal));
    return t;
}

// Model indexes take plain ints and a scoped enum doesn't convert by itself, so the columns the
// tests use are cast once here.
constexpr int TICKER = int(ScanColumn::Ticker), PRICE = int(ScanColumn::Price), MKT_CAP = int(ScanColumn::MktCap),
              STRIKE = int(ScanColumn::Strike), F_DTE = int(ScanColumn::FrontDte), F_BID = int(ScanColumn::FBid),
              F_ASK = int(ScanColumn::FAsk), B_BID = int(ScanColumn::BBid), B_ASK = int(ScanColumn::BAsk),
              FRONT_IV = int(ScanColumn::FrontIv), BACK_IV = int(ScanColumn::BackIv),
              FWD_FACTOR = int(ScanColumn::FwdFactor), F_SPREAD = int(ScanColumn::FSpread),
              TREND = int(ScanColumn::FfTrend), DELTA = int(ScanColumn::Delta), THETA = int(ScanColumn::Theta),
              VEGA = int(ScanColumn::Vega), MAX_SPREAD = int(ScanColumn::MaxSpreadPct), MIN_OI = int(ScanColumn::MinOi),
              SIZE = int(ScanColumn::Size), EVENTS = int(ScanColumn::Events);
// The positions table has its own column order, so its constants carry a prefix and can't be mixed
// up with those above.
constexpr int P_TICKER = int(PositionColumn::Ticker), P_F_DTE = int(PositionColumn::FrontDte),
              P_B_DTE = int(PositionColumn::BackDte), P_F_BID = int(PositionColumn::FBid),
              P_FRONT_IV = int(PositionColumn::FrontIv), P_CUR_FF = int(PositionColumn::CurFf),
              P_OPEN_FF = int(PositionColumn::OpenFf), P_PL = int(PositionColumn::PL);

} // namespace

TEST(ScanResultsModel, ColumnsHeadersAndVerticalNumbers)
{
    ScanResultsModel m;
    // The order of this list is the order of the column indexes, so a column inserted or moved in
    // the model must be moved here too.
    const QStringList headers = {u"Ticker"_s,     u"Price"_s,  u"Mkt Cap"_s,  u"Strike"_s,       u"F-Exp"_s,
                                 u"B-Exp"_s,      u"F-DTE"_s,  u"B-DTE"_s,    u"F-Bid"_s,        u"F-Ask"_s,
                                 u"B-Bid"_s,      u"B-Ask"_s,  u"Front IV"_s, u"Back IV"_s,      u"Fwd IV"_s,
                                 u"Fwd Factor"_s, u"Debit"_s,  u"F-Spread"_s, u"B-Spread"_s,     u"Earnings"_s,
                                 u"Delta"_s,      u"Theta"_s,  u"Vega"_s,     u"Max Spread %"_s, u"Min OI"_s,
                                 u"Size"_s,       u"Events"_s, u"Pair"_s,     u"Structure"_s,    u"FF trend"_s};
    ASSERT_EQ(m.columnCount(), headers.size());
    for (int c = 0; c < headers.size(); ++c)
        EXPECT_EQ(m.headerData(c, Qt::Horizontal).toString(), headers[c]);
    EXPECT_FALSE(m.headerData(TICKER, Qt::Horizontal, Qt::ToolTipRole).isValid());
    m.set_rows({scan_row(u"AAPL"_s, 100), scan_row(u"MSFT"_s, 300)});
    // Row numbers are shown from 1, while model rows count from 0.
    EXPECT_EQ(m.headerData(0, Qt::Vertical).toInt(), 1);
    EXPECT_EQ(m.headerData(1, Qt::Vertical).toInt(), 2);
    EXPECT_EQ(m.column(FWD_FACTOR).width, 98);
    EXPECT_TRUE(m.column(FWD_FACTOR).is_signed);
    // Flashing is limited to the underlying price and the four leg quotes; figures derived from
    // them change without a flash. The columns come in ascending order.
    std::vector<int> flash_cols;
    for (const auto& [c, col] : m.flash_columns())
        flash_cols.push_back(c);
    EXPECT_EQ(flash_cols, (std::vector<int>{PRICE, F_BID, F_ASK, B_BID, B_ASK}));
}

TEST(ScanResultsModel, CsvHeaderIsTheTableHeadersThenTheLegSymbols)
{
    const ScanResultsModel m;
    // Built from the model's own headers, so table and file can't drift apart unnoticed. The loop
    // stops at the exported columns and thereby leaves the trend column out.
    QStringList want;
    for (int c = 0; c < SCAN_EXPORT_COLUMN_COUNT; ++c)
        want << m.headerData(c, Qt::Horizontal).toString();
    want << u"Front Symbol"_s << u"Back Symbol"_s;
    // A double calendar's sides follow the leg symbols.
    const QStringList header = scan_csv_header();
    // Compares only the beginning, as more columns follow the symbols.
    EXPECT_EQ(header.mid(0, want.size()), want);
    // With no results the output is still a header line ending in a newline, not an empty text.
    EXPECT_EQ(QString::fromUtf8(results_csv({})), header.join(u',') + u'\n');
    EXPECT_EQ(results_table({}), scan_column_headers(SCAN_EXPORT_COLUMN_COUNT).join(u"  "_s) + u'\n');
}

TEST(ScanResultsModel, DisplayAndRoles)
{
    ScanResultsModel m;
    // The row combines a missing market cap, a zero IV and a negative factor, the three cases
    // where display, numeric and sort values part ways.
    ScanResult r = scan_row(u"AAPL"_s, 101.5, std::nullopt);
    r.front_iv = 0.0;
    r.fwd_factor = -0.05;
    m.set_rows({r});
    const auto cell = [&m](int col, int role = Qt::DisplayRole) { return m.data(m.index(0, col), role); };
    EXPECT_EQ(cell(TICKER).toString(), u"AAPL"_s);
    EXPECT_EQ(cell(PRICE).toString(), u"$101.50"_s);
    // Shown as an em dash, the common text for a figure that is unknown.
    EXPECT_EQ(cell(MKT_CAP).toString(), QString(QChar(0x2014)));
    EXPECT_EQ(cell(F_DTE).toString(), u"30"_s);
    EXPECT_EQ(cell(FRONT_IV).toString(), u"0.00%"_s) << "results show a zero IV as 0.00%";
    EXPECT_EQ(cell(BACK_IV).toString(), u"25.00%"_s);
    EXPECT_EQ(cell(FWD_FACTOR).toString(), u"-5.00%"_s);
    // Derived from the front quotes: 1.30 - 1.20.
    EXPECT_EQ(cell(F_SPREAD).toString(), u"$0.10"_s);

    EXPECT_TRUE(cell(FWD_FACTOR, SIGNED_ROLE).toBool());
    EXPECT_FALSE(cell(PRICE, SIGNED_ROLE).toBool());
    // NUMERIC_ROLE gives the raw fraction behind "-5.00%". For text cells and unknown figures it
    // is invalid rather than 0, so a reader can tell missing from zero.
    EXPECT_DOUBLE_EQ(cell(FWD_FACTOR, NUMERIC_ROLE).toDouble(), -0.05);
    EXPECT_FALSE(cell(TICKER, NUMERIC_ROLE).isValid());
    EXPECT_FALSE(cell(MKT_CAP, NUMERIC_ROLE).isValid());
    // Minus infinity keeps an unknown value comparable with real ones and places it below them
    // all.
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
    // Row 5 doesn't exist in a one-row model; data() answers with an invalid value.
    EXPECT_FALSE(m.data(m.index(0, TICKER).siblingAtRow(5)).isValid());

    EXPECT_EQ(pct_text(QVariant(0.0)), u"0.00%"_s);
    // 0.00125 is 0.125 %, half-way between 0.12 and 0.13; rounding half up would print 0.13.
    EXPECT_EQ(pct_text(QVariant(0.00125)), u"0.12%"_s) << "an exact tie rounds to even, as fixed-point formatting does";
    EXPECT_EQ(pct_text(QVariant()), QString(QChar(0x2014)));
    EXPECT_EQ(pct_text(QVariant(u"x"_s)), QString(QChar(0x2014)));
}

TEST(ScanResultsModel, SortsUnknownMarketCapBelowEveryNumber)
{
    ScanResultsModel m;
    // The unknown row is put in the middle, so neither sort direction can give the expected order
    // by leaving the rows as they were.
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
    // AAPL appears twice on purpose: one history has to reach both of its rows, with MSFT in
    // between.
    m.set_rows({scan_row(u"AAPL"_s, 100), scan_row(u"MSFT"_s, 300), scan_row(u"AAPL"_s, 101)});
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    proxy.setSortRole(SORT_ROLE);
    auto t = testers(&m, &proxy);
    const int trend = TREND;
    // Columns count from 0, so an index equal to the number of exported columns is the first place
    // after them: 30 headers, 29 exported, trend at 29.
    ASSERT_EQ(trend, SCAN_EXPORT_COLUMN_COUNT) << "after every exported column, so their indexes stay";
    ASSERT_EQ(trend, m.columnCount() - 1);
    EXPECT_EQ(m.column(trend).width, 84);
    EXPECT_EQ(m.data(m.index(0, trend)).toString(), QString());
    EXPECT_FALSE(m.data(m.index(0, trend), NUMERIC_ROLE).isValid());
    EXPECT_FALSE(m.data(m.index(0, trend), TREND_ROLE).isValid()) << "no history: an empty cell";

    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    // One signal spans rows 0 to 2 of the trend column and names TREND_ROLE alone, so text and
    // sort values needn't be read again. An empty list counts as no history, which keeps MSFT's
    // cell blank.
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
    // Both rows share the ticker, so a badge keyed on the ticker alone would mark the two of them.
    // The key also includes the expiry pair.
    a.pair = {30, 60};
    ScanResult b = a;
    b.pair = {45, 90}; // same ticker, other pair
    m.set_rows({a, b});
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    auto t = testers(&m, &proxy);

    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    // The signal covers exactly one cell, the ticker of row 1, because the badge and its tooltip
    // are shown nowhere else.
    m.set_alerted(m.row_alert_key(b), true);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex(), m.index(1, TICKER));
    EXPECT_EQ(changed[0][1].toModelIndex(), m.index(1, TICKER));
    EXPECT_TRUE(m.data(m.index(1, TICKER), ALERT_ROLE).toBool());
    EXPECT_EQ(m.data(m.index(1, TICKER), Qt::ToolTipRole).toString(), u"Forward factor alert"_s);
    EXPECT_FALSE(m.data(m.index(1, PRICE), ALERT_ROLE).toBool());
    EXPECT_FALSE(m.data(m.index(0, TICKER), ALERT_ROLE).toBool());
    EXPECT_TRUE(m.is_alerted(1));

    m.set_alerted(m.row_alert_key(b), true); // no change, no signal
    EXPECT_EQ(changed.size(), 1);
    m.clear_alerted();
    // Clearing announces the cell that lost its badge, which brings the count from one to two.
    EXPECT_EQ(changed.size(), 2);
    EXPECT_FALSE(m.is_alerted(1));

    PositionsModel pm;
    pm.add(position(u"p1"_s));
    // In the positions table the key is the position's id. The mark isn't reported once the row is
    // gone, even though the same row number is asked for.
    pm.set_alerted(u"p1"_s, true);
    EXPECT_TRUE(pm.data(pm.index(0, P_TICKER), ALERT_ROLE).toBool());
    pm.remove(0);
    EXPECT_FALSE(pm.is_alerted(0));
}

TEST(ScanResultsModel, LiveUpdateSignalsOneRowThenFlashOnlyCells)
{
    FakeClock clock;
    ScanResultsModel m;
    // The clock is set before any update, since a flash is timed from the moment it starts.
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

    // The values are front, back and forward IV, forward factor and debit. They are consistent:
    // (0.31 - 0.21) / 0.21 is about 0.476.
    CalendarIVs ivs{0.31, 0.26, 0.21, 0.476, 0.75};
    // Against the stored row the price rises from 300 to 301, the front bid rises from 1.20 to
    // 1.25 and the back bid falls from 2.00 to 1.90. Both asks stay, so three cells should flash.
    ASSERT_TRUE(m.apply_live_update(1, 301.0, 1.25, 1.30, 1.90, 2.10, ivs));
    ASSERT_EQ(changed.size(), 1);
    // Taking the signal out empties the spy, so the next count covers the tick alone.
    const auto first = changed.takeFirst();
    EXPECT_EQ(first[0].toModelIndex(), m.index(1, TICKER));
    EXPECT_EQ(first[1].toModelIndex(), m.index(1, m.columnCount() - 1));
    // An empty role list means that every role may have changed, so views and proxies read the
    // whole row again.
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
    // Neither the update nor the tick may reset or re-lay the source model; a reset would cost
    // views their selection and scroll position.
    EXPECT_EQ(reset.size(), 0);
    EXPECT_EQ(layout.size(), 0);

    // No solution: quotes still land, the metrics stay as they were.
    ASSERT_TRUE(m.apply_live_update(1, 302.0, 1.25, 1.30, 1.90, 2.10, std::nullopt));
    EXPECT_DOUBLE_EQ(m.rows()[1].price, 302.0);
    EXPECT_DOUBLE_EQ(m.rows()[1].fwd_factor, 0.476);

    // Three rows end at index 2, so 3 and -1 are both refused with false and nothing is written.
    EXPECT_FALSE(m.apply_live_update(3, 1, 1, 1, 1, 1, ivs));
    EXPECT_FALSE(m.apply_live_update(-1, 1, 1, 1, 1, 1, ivs));
    EXPECT_EQ(m.index_of_ticker(u"NVDA"_s), 2);
    EXPECT_EQ(m.index_of_ticker(u"TSLA"_s), std::nullopt);
}

// One change of a single field. The optional has three outcomes: none for no flash, true for a
// rise, false for a fall.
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
    // Only these two columns are supported: any column other than PRICE edits the front bid, so a
    // case for another field needs a change here too.
    double* field = c.column == PRICE ? &r.price : &r.f_bid;
    *field = c.old_value;
    m.set_rows({r});
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);

    // Feeds the row's current values back for the other quotes, so the tested field is the only
    // difference.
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
    // The timer runs only when a cell really flashes; a change that is too small or comes from
    // zero must not start it.
    EXPECT_EQ(m.flash_timer_running(), c.flash_up.has_value());
}

// A rise from 0 is a first quote, not a move, so it doesn't flash. A change of 5e-10 is below the
// tolerance. A fall to 0 does flash here, unlike in the positions table.
INSTANTIATE_TEST_SUITE_P(Cases, ResultsFlashRule,
                         ::testing::Values(FlashCase{"PriceFromZero", PRICE, 0.0, 101.2, std::nullopt},
                                           FlashCase{"BelowTolerance", F_BID, 1.20, 1.20 + 5e-10, std::nullopt},
                                           FlashCase{"Rise", F_BID, 1.20, 1.25, true},
                                           FlashCase{"Fall", F_BID, 1.20, 1.15, false},
                                           FlashCase{"ToZeroFlashesDown", F_BID, 1.20, 0.0, false},
                                           FlashCase{"PriceRise", PRICE, 100.0, 100.5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both values are optional, as a position's leg quote may be missing altogether.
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
    // Compares the new legs with those still stored in the row, so a caller has to start the flash
    // before writing the new values; afterwards there would be no difference left to see.
    m.begin_leg_flash(0, legs);
    const auto f = flash_at(m, 0, P_F_BID);
    ASSERT_EQ(f.has_value(), c.flash_up.has_value());
    if (f) {
        EXPECT_EQ(f->up, *c.flash_up);
    }
    // The other three legs were passed with their stored values, so these columns must stay quiet.
    for (int col : {10, 11, 12})
        EXPECT_FALSE(flash_at(m, 0, col)) << col;
    EXPECT_EQ(m.rows()[0].f_bid, c.old_value) << "begin_leg_flash never writes";
}

// A flash needs a real quote on both sides: a value that is missing or zero, before or after,
// gives none. Falling from 1.20 to 0 is therefore silent here, while the results table flashes it
// downward.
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
    // A new flash starts at full strength and fades in a straight line over 900 ms: after 450 ms,
    // 1 - 450/900 leaves 0.5.
    EXPECT_NEAR(flash_at(m, 0, F_BID)->progress, 1.0, 1e-9);
    clock.now += 450;
    EXPECT_NEAR(flash_at(m, 0, F_BID)->progress, 0.5, 1e-9);

    // A second change 500 ms in restarts the fade with its own direction.
    clock.now += 50;
    m.flash_cells(0, {{F_BID, false}});
    EXPECT_NEAR(flash_at(m, 0, F_BID)->progress, 1.0, 1e-9);
    EXPECT_FALSE(flash_at(m, 0, F_BID)->up);
    // 899 ms after the restart, and 1399 ms after the first flash, the cell is still lit. Had the
    // second change not reset the start time, it would have gone out long before.
    clock.now += 899;
    m.tick_flashes();
    ASSERT_TRUE(flash_at(m, 0, F_BID));
    EXPECT_TRUE(m.flash_timer_running());

    // Attached only now, so that the count below holds nothing but the repaint from the tick that
    // expires the flash.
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
    // No fake clock here: this covers the model's own timer and time source, which the other flash
    // tests step by hand.
    m.flash_cells(0, {{PRICE, true}});
    EXPECT_TRUE(m.flash_timer_running());
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    // Waits for the first repaint from the timer, then for up to 100 more rounds of 100 ms until
    // it stops by itself.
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
    // The two cells of row 0 and the one of row 1 each get their own signal, so three cells
    // repaint without their highlight, and the timer stops at once rather than at the next tick.
    m.clear_flashes();
    EXPECT_FALSE(m.flash_timer_running());
    ASSERT_EQ(changed.size(), 3);
    for (const auto& args : changed)
        EXPECT_EQ(args[2].value<QList<int>>(), QList<int>{FLASH_ROLE});
    EXPECT_FALSE(flash_at(m, 1, B_ASK));

    m.flash_cells(1, {{B_ASK, true}});
    // The flash sits on row 1, and the new list has row 0 only. Replacing the rows must drop it,
    // or the next tick would announce a cell that no longer exists.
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

    ASSERT_EQ(m.columnCount(), 24);
    EXPECT_EQ(m.headerData(P_CUR_FF, Qt::Horizontal).toString(), u"Cur FF"_s);
    EXPECT_EQ(m.headerData(P_PL, Qt::Horizontal).toString(), u"P/L $"_s);
    EXPECT_TRUE(m.column(P_OPEN_FF).is_signed);
    EXPECT_TRUE(m.column(P_PL).is_signed);

    EXPECT_DOUBLE_EQ(m.total_pl(), 0.0);
    Position a = position(u"a1"_s);
    // A zero IV in a position reads as not yet known and shows a dash, whereas the results table
    // prints 0.00%.
    a.front_iv = 0.0;
    m.add(a);
    Position b = position(u"b2"_s);
    b.front_iv = 0.2569;
    b.cur_pl = -75.0;
    m.add(b);
    Position c = position(u"c3"_s);
    c.cur_pl = 120.5;
    m.add(c);
    // Position a has no P/L yet and adds nothing: -75.00 + 120.50 = 45.50. An empty table gives 0.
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
    // A row out of range comes back empty from position_at() and null from row_at(), so callers
    // have to check before using it.
    EXPECT_EQ(m.position_at(3), std::nullopt);
    EXPECT_EQ(m.row_at(-1), nullptr);

    // rows() is the model's own list: edits show once the row is announced.
    m.rows()[0].ticker = u"MSFT"_s;
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    m.emit_row_changed(0);
    // Three rows are present, so row 7 is ignored and the count stays at one.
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
    // The reason is stored in the row itself; its presence alone switches on the mark and the
    // tooltips once the row is announced.
    m.rows()[1].resolve_error = u"AAPL: no front strike 0.5 on 2026-03-20"_s;
    m.emit_row_changed(1);
    // The tooltip appears on every cell, so the signal has to span the full width of the row.
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex(), m.index(1, 0));
    EXPECT_EQ(changed[0][1].toModelIndex(), m.index(1, m.columnCount() - 1));

    const QString why = u"Legs not resolved: AAPL: no front strike 0.5 on 2026-03-20"_s;
    for (int c = 0; c < m.columnCount(); ++c) {
        EXPECT_EQ(m.data(m.index(1, c), Qt::ToolTipRole).toString(), why) << c;
        EXPECT_FALSE(m.data(m.index(0, c), Qt::ToolTipRole).isValid()) << c;
    }
    // The warning sign belongs to the displayed text only. In the sort value it would move the row
    // away from the others of its ticker.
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
    // Four rows end at index 3, so removing 5 returns nothing and must not emit rowsRemoved.
    EXPECT_EQ(m.remove(5), std::nullopt);
    EXPECT_EQ(m.rowCount(), 4);
    EXPECT_EQ(removed.size(), 0);

    // Flashes on rows 1 and 3 tell the two duties apart: the first has to vanish with its row, the
    // second has to move from 3 to 2 when row 1 goes. It is recognised there by its falling
    // direction.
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

// ------------------------------------------------------------ risk and liquidity

namespace {

// One derived figure: change edits the base row, sizing sets the risk budget (an empty one leaves
// sizes off) and want is the exact cell text.
struct RiskTextCase {
    const char* name;
    int column;
    std::function<void(ScanResult&)> change;
    SizingRule sizing;
    QString want;
};

class RiskCellText : public ::testing::TestWithParam<RiskTextCase> {};

} // namespace

// scan_row: S = K = 100, 30/60 DTE at 30 % / 25 %, debit 0.80, legs 1.20/1.30 and 2.00/2.10.
TEST_P(RiskCellText, ShowsItsFigureOrADash)
{
    const RiskTextCase& c = GetParam();
    ScanResult r = scan_row(u"AAPL"_s, 100);
    c.change(r);
    ScanResultsModel m;
    m.set_sizing(c.sizing);
    m.set_rows({r});
    EXPECT_EQ(m.data(m.index(0, c.column)).toString(), c.want);
}

// An account of 10,000 at 2 % gives $200 to risk. One calendar at a 0.80 debit costs $80 for 100
// shares, so 200 / 80 = 2.5 is cut to 2 contracts.
const SizingRule TEN_THOUSAND{10'000.0, 2.0};
// Leaves the base row as it is, for cases that test its own figures.
const auto SAME = [](ScanResult&) {};

// The spread is the worse of the two legs relative to its mid: 0.10 / 1.25 = 8.0 % in front
// against 0.10 / 2.05 = 4.9 % behind. A figure whose input is zero or unknown shows a dash instead
// of a number computed from it. Delta turns negative at 110 because, above the strike, the short
// front call moves more with the price than the long back one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RiskCellText,
    ::testing::Values(RiskTextCase{"DeltaTwoPlaces", DELTA, SAME, {}, u"1.36"_s},
                      RiskTextCase{"DeltaNegative", DELTA, [](ScanResult& r) { r.price = 110; }, {}, u"-2.84"_s},
                      RiskTextCase{"ThetaAsMoney", THETA, SAME, {}, u"$2.35"_s},
                      RiskTextCase{"ThetaNegative",
                                   THETA,
                                   [](ScanResult& r) {
                                       // Theta is normally positive, as the short front leg decays
                                       // faster. A front IV of 10 % against 60 % behind makes the
                                       // long leg lose more per day and flips the sign, which is
                                       // written before the dollar sign.
                                       r.front_iv = 0.10;
                                       r.back_iv = 0.60;
                                   },
                                   {},
                                   u"-$6.02"_s},
                      RiskTextCase{"VegaAsMoney", VEGA, SAME, {}, u"$4.67"_s},
                      RiskTextCase{"GreekWithoutIv", VEGA, [](ScanResult& r) { r.back_iv = 0; }, {}, u"—"_s},
                      RiskTextCase{"SpreadOnePlace", MAX_SPREAD, SAME, {}, u"8.0%"_s},
                      RiskTextCase{"SpreadWithoutBid", MAX_SPREAD, [](ScanResult& r) { r.f_bid = 0; }, {}, u"—"_s},
                      RiskTextCase{"MinOiGrouped",
                                   MIN_OI,
                                   [](ScanResult& r) {
                                       // The smaller of the two legs is shown, grouped in
                                       // thousands. The following case sets one leg only: a
                                       // minimum over a single known leg would mislead, so it
                                       // shows a dash.
                                       r.front_oi = 1'234'567;
                                       r.back_oi = 2'345'678;
                                   },
                                   {},
                                   u"1,234,567"_s},
                      RiskTextCase{"MinOiOneLegUnknown", MIN_OI, [](ScanResult& r) { r.front_oi = 12; }, {}, u"—"_s},
                      RiskTextCase{"SizeWhole", SIZE, SAME, TEN_THOUSAND, u"2"_s},
                      RiskTextCase{"SizeOff", SIZE, SAME, {}, u"—"_s},
                      RiskTextCase{"NoEvents", EVENTS, SAME, {}, u"—"_s},
                      RiskTextCase{"EventFlags",
                                   EVENTS,
                                   [](ScanResult& r) {
                                       // Both dates come before the front expiry of 15 January, so
                                       // both flags read as before the front, earnings first.
                                       r.earnings = u"2027-01-10"_s;
                                       r.ex_div = u"2027-01-05"_s;
                                       r.front_expiry = u"2027-01-15"_s;
                                       r.back_expiry = u"2027-02-12"_s;
                                   },
                                   {},
                                   u"ER<F, XD<F"_s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanResultsModel, RiskColumnsAreSignedAlignedAndExplained)
{
    ScanResultsModel m;
    ScanResult r = scan_row(u"AAPL"_s, 100);
    // Earnings on 25 January fall after the front expiry of 15 January and before the back one of
    // 12 February, so the flag reads "in window" and only the back leg spans the event.
    r.earnings = u"2027-01-25"_s;
    r.front_expiry = u"2027-01-15"_s;
    r.back_expiry = u"2027-02-12"_s;
    m.set_rows({r, scan_row(u"MSFT"_s, 100)});
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_TRUE(m.column(THETA).is_signed);
    EXPECT_TRUE(m.column(VEGA).is_signed);
    EXPECT_FALSE(m.column(MAX_SPREAD).is_signed);
    EXPECT_EQ(m.column(EVENTS).align, Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_EQ(m.column(MIN_OI).align, Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(m.data(m.index(0, EVENTS)).toString(), u"ER in window"_s);
    EXPECT_EQ(m.data(m.index(0, EVENTS), Qt::ToolTipRole).toString(),
              u"Earnings 2027-01-25, between the front expiration 2027-01-15 and the back expiration 2027-02-12: "
              "the event inflates the back IV"_s);
    EXPECT_FALSE(m.data(m.index(1, EVENTS), Qt::ToolTipRole).isValid()) << "no event, no tooltip";
    // The raw value keeps its precision behind the rounded "$2.35" in the cell.
    EXPECT_NEAR(m.data(m.index(0, THETA), NUMERIC_ROLE).toDouble(), 2.346040871, 1e-6);
    // These columns are computed, so each one has to explain itself in its header tooltip; the
    // text for events also serves as the key to the short flags.
    for (const int c : {DELTA, THETA, VEGA, MAX_SPREAD, MIN_OI, SIZE, EVENTS})
        EXPECT_FALSE(m.headerData(c, Qt::Horizontal, Qt::ToolTipRole).toString().isEmpty()) << c;
    EXPECT_TRUE(m.headerData(EVENTS, Qt::Horizontal, Qt::ToolTipRole).toString().contains(u"XD<F: ex-dividend"_s));
}

// Sorted as numbers ("$11.73" after "$2.35"), a row without the figure below every one that has it.
TEST(ScanResultsModel, RiskColumnsSortAsNumbers)
{
    ScanResultsModel m;
    ScanResult big = scan_row(u"BIG"_s, 500);
    // Price and strike are both five times the base with the same times and IVs, so theta scales
    // by five as well: 2.346 × 5 = 11.73.
    big.strike = 500;
    ScanResult blind = scan_row(u"NOIV"_s, 100);
    // Without a front IV there are no greeks, and without open interest no minimum, so this row
    // comes last whenever larger figures are on top.
    blind.front_iv = 0;
    big.front_oi = 25'000;
    big.back_oi = 9'000;
    ScanResult small = scan_row(u"SMALL"_s, 100);
    small.front_oi = 900;
    small.back_oi = 1'100;
    m.set_rows({big, blind, small});
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    proxy.setSortRole(SORT_ROLE);
    auto t = testers(&m, &proxy);
    const auto order = [&] {
        QStringList tickers;
        for (int r = 0; r < proxy.rowCount(); ++r)
            tickers << proxy.index(r, TICKER).data().toString();
        return tickers;
    };
    // As text, "$11.73" would come before "$2.35"; the expected order holds only if the sort value
    // is a number.
    proxy.sort(THETA, Qt::AscendingOrder);
    EXPECT_EQ(order(), (QStringList{u"NOIV"_s, u"SMALL"_s, u"BIG"_s}));
    EXPECT_EQ(proxy.index(2, THETA).data().toString(), u"$11.73"_s);
    // The minimums are 9,000 for BIG and 900 for SMALL; NOIV has none.
    proxy.sort(MIN_OI, Qt::DescendingOrder);
    EXPECT_EQ(order(), (QStringList{u"BIG"_s, u"SMALL"_s, u"NOIV"_s}));
}

// A tick that re-prices a row moves its greeks, spread and size with it, in the one row signal.
TEST(ScanResultsModel, LiveRepriceMovesTheDerivedCells)
{
    ScanResultsModel m;
    // Sizes need a budget, otherwise the size cell would stay a dash and couldn't show the change.
    m.set_sizing(TEN_THOUSAND);
    // MSFT's theta ($2.37) lies between AAPL's before ($2.35) and after ($2.40) the tick.
    m.set_rows({scan_row(u"AAPL"_s, 100),
                test::scan_result(u"MSFT"_s)
                    .price(100)
                    .strike(100)
                    .dtes(30, 60)
                    .front(1.20, 1.30)
                    .back(2.00, 2.10)
                    .ivs(0.305, 0.255, 0.2)
                    .debit(0.80)});
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    proxy.setSortRole(SORT_ROLE);
    // The proxy sorts once here and has to reorder by itself later, on the row signal alone.
    proxy.sort(THETA, Qt::DescendingOrder);
    auto t = testers(&m, &proxy);
    const auto cell = [&](int col) { return m.data(m.index(0, col)).toString(); };
    EXPECT_EQ(cell(DELTA), u"1.36"_s);
    EXPECT_EQ(cell(SIZE), u"2"_s);
    EXPECT_EQ(proxy.index(0, TICKER).data().toString(), u"MSFT"_s);

    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    // The debit drops to 0.60, so the $200 budget buys 200 / 60 = 3 contracts instead of 2.
    const CalendarIVs ivs{0.31, 0.26, 0.21, 0.476, 0.60};
    ASSERT_TRUE(m.apply_live_update(0, 101.0, 1.25, 1.30, 1.90, 2.10, ivs));
    ASSERT_EQ(changed.size(), 1);
    const QModelIndex from = changed[0][0].toModelIndex();
    const QModelIndex to = changed[0][1].toModelIndex();
    for (const int col : {DELTA, THETA, VEGA, MAX_SPREAD, SIZE}) {
        // The derived cells send no signals of their own; they are repainted only because the
        // row's single signal spans their columns.
        EXPECT_TRUE(from.row() == 0 && to.row() == 0 && from.column() <= col && col <= to.column()) << col;
        EXPECT_TRUE(changed[0][2].value<QList<int>>().isEmpty()) << "every role, the display's included";
    }
    EXPECT_EQ(cell(DELTA), u"0.63"_s);
    EXPECT_EQ(cell(THETA), u"$2.40"_s);
    EXPECT_EQ(cell(VEGA), u"$4.64"_s);
    // 0.20 over a mid of 2.00 is now worse than the front leg's 0.05 over 1.275.
    EXPECT_EQ(cell(MAX_SPREAD), u"10.0%"_s) << "the back leg widened to 1.90/2.10";
    EXPECT_EQ(cell(SIZE), u"3"_s) << "$200 of risk at a $0.60 debit";
    EXPECT_EQ(proxy.index(0, TICKER).data().toString(), u"AAPL"_s) << "re-sorted by its new theta";
}

TEST(ScanResultsModel, SizeFollowsTheRiskBudgetWithoutARescan)
{
    ScanResultsModel m;
    m.set_rows({scan_row(u"AAPL"_s, 100), scan_row(u"MSFT"_s, 300)});
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
    EXPECT_EQ(m.data(m.index(0, SIZE)).toString(), u"—"_s) << "off until an account size is set";

    // Changes the size column alone, in one signal from the first row to the last; there is no
    // reset, so sorting and selection survive.
    m.set_sizing(SizingRule{25'000.0, 1.0});
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex(), m.index(0, SIZE));
    EXPECT_EQ(changed[0][1].toModelIndex(), m.index(1, SIZE));
    EXPECT_EQ(m.data(m.index(0, SIZE)).toString(), u"3"_s) << "floor($250 / $80)";
    EXPECT_EQ(m.data(m.index(0, SIZE), SORT_ROLE).toDouble(), 3.0);

    m.set_sizing(SizingRule{25'000.0, 1.0});
    EXPECT_EQ(changed.size(), 1) << "the same budget repaints nothing";
    // An empty rule turns sizing off again and the cells go back to the dash.
    m.set_sizing({});
    EXPECT_EQ(m.data(m.index(1, SIZE)).toString(), u"—"_s);
    EXPECT_EQ(reset.size(), 0);
}

namespace {

// Builds one leg pair of a double calendar. The symbols are made from strike and type, so a 105
// call gives ".QQQF105C" and ".QQQB105C". The quotes are the same for both sides; strike, IVs and
// debit are what tell them apart.
CalendarSide calendar_side(double strike, bool put, double front_iv, double back_iv, double debit)
{
    CalendarSide s;
    s.strike = strike;
    s.put = put;
    s.front_sym = u".QQQF"_s + QString::number(strike) + (put ? u"P"_s : u"C"_s);
    s.back_sym = u".QQQB"_s + QString::number(strike) + (put ? u"P"_s : u"C"_s);
    s.f_bid = 0.90;
    s.f_ask = 1.00;
    s.b_bid = 1.50;
    s.b_ask = 1.60;
    s.front_iv = front_iv;
    s.back_iv = back_iv;
    s.debit = debit;
    return s;
}

// Its signal from the at-the-money call legs; it trades a 105 call and a 95 put calendar.
ScanResult double_row()
{
    // The row's debit is the sum of its sides, 0.60 + 0.55 = 1.15, and replaces the 0.80 of the
    // base row. A change to one side's debit has to be carried over to it.
    ScanResult r = scan_row(u"QQQ"_s, 100);
    r.pair = {30, 60};
    r.structure = Structure::Double;
    r.call_side = calendar_side(105, false, 0.28, 0.24, 0.60);
    r.put_side = calendar_side(95, true, 0.33, 0.27, 0.55);
    r.debit = 1.15;
    return r;
}

} // namespace

TEST(ScanResultsModel, ATickerShowsOneRowPerPairWithItsPairStructureAndTrend)
{
    ScanResultsModel m;
    // Set before the rows, because a row with pair {0, 0} is taken to belong to the first pair: it
    // is found and keyed as 30/60 although its own cell stays blank.
    m.set_first_pair({30, 60});
    const ScanResult before_pairs = scan_row(u"SPY"_s, 100); // pair {0, 0}: the first pair's
    ScanResult later = scan_row(u"SPY"_s, 100);
    later.pair = {60, 90};
    later.structure = Structure::Put;
    m.set_rows({before_pairs, later, double_row()});
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    auto t = testers(&m, &proxy);
    const int pair = int(ScanColumn::Pair);
    const int structure = int(ScanColumn::Structure);
    const auto cell = [&m](int row, int col, int role = Qt::DisplayRole) { return m.data(m.index(row, col), role); };

    ASSERT_EQ(m.rowCount(), 3);
    EXPECT_EQ(cell(0, pair).toString(), QString()) << "saved before pairs: nothing to show";
    EXPECT_EQ(cell(1, pair).toString(), u"60/90"_s);
    EXPECT_EQ(cell(2, pair).toString(), u"30/60"_s);
    EXPECT_EQ(cell(0, structure).toString(), u"Call"_s);
    EXPECT_EQ(cell(1, structure).toString(), u"Put"_s);
    EXPECT_EQ(cell(2, structure).toString(), u"Double"_s);
    EXPECT_TRUE(m.column(pair).shown_by_default && m.column(structure).shown_by_default);

    EXPECT_EQ(m.index_of(u"SPY"_s, {30, 60}), 0);
    EXPECT_EQ(m.index_of(u"SPY"_s, {60, 90}), 1);
    // The ticker is present but not with this pair, so nothing is found: the lookup needs both to
    // match.
    EXPECT_EQ(m.index_of(u"SPY"_s, {45, 90}), std::nullopt);
    EXPECT_EQ(m.row_key(before_pairs), u"SPY 30/60"_s);
    EXPECT_EQ(m.row_key(later), u"SPY 60/90"_s);

    // Each row takes the history under its full key. The entry for the bare ticker is picked up by
    // neither SPY row, and QQQ has no entry at all.
    m.set_trends({{u"SPY 30/60"_s, {0.1, 0.2}}, {u"SPY 60/90"_s, {0.3}}, {u"SPY"_s, {0.9}}});
    EXPECT_EQ(cell(0, TREND, TREND_ROLE).value<QList<double>>(), (QList<double>{0.1, 0.2}));
    EXPECT_EQ(cell(1, TREND, TREND_ROLE).value<QList<double>>(), QList<double>{0.3});
    EXPECT_FALSE(cell(2, TREND, TREND_ROLE).isValid());

    // Another first pair: the row saved before pairs follows it.
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    // Row keys depend on the first pair, so changing it has to be announced. The old row's key
    // becomes "SPY 60/90", the same as that of the row whose pair is stored.
    m.set_first_pair({60, 90});
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(m.row_key(before_pairs), m.row_key(later));
}

TEST(ScanResultsModel, StructureTooltipSaysWhyOrWhichStrikes)
{
    struct Case {
        const char* name;
        ScanResult row;
        QString tip;
    };
    ScanResult fell_back = scan_row(u"IWM"_s, 100);
    // A note on the row takes the place of the strikes: it explains why a double was not built.
    fell_back.structure_note = u"No strike about 35 delta on the put side: an at-the-money call calendar"_s;
    ScanResult fractional = double_row();
    // A fractional strike keeps its decimals while a whole one is printed without them, so 102.5
    // stands beside 95.
    fractional.call_side->strike = 102.5;
    const std::vector<Case> cases{
        {"call", scan_row(u"SPY"_s, 100), QString()},
        {"double", double_row(), u"Call 105 / Put 95 calendars"_s},
        {"fractional strike", fractional, u"Call 102.5 / Put 95 calendars"_s},
        {"double that fell back", fell_back, fell_back.structure_note},
    };
    ScanResultsModel m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.set_rows({c.row});
        const QVariant tip = m.data(m.index(0, int(ScanColumn::Structure)), Qt::ToolTipRole);
        // A plain call row must return no tooltip at all, not an empty one.
        EXPECT_EQ(tip.isValid(), !c.tip.isEmpty());
        EXPECT_EQ(tip.toString(), c.tip);
    }
}

TEST(ScanResultsModel, ADoublesLiveSidesMoveItsDebitAndGreeks)
{
    ScanResultsModel m;
    m.set_rows({double_row()});
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    auto t = testers(&m, &proxy);
    const auto greek = [&m](int col) { return m.data(m.index(0, col), NUMERIC_ROLE).toDouble(); };
    // Taken from a fresh copy of the row, so the model's cells are compared with the same
    // calculation run outside it.
    const std::optional<Greeks> before = row_greeks(double_row());
    ASSERT_TRUE(before);
    EXPECT_DOUBLE_EQ(greek(THETA), before->theta);

    // Mirrors the update by hand. One side changes its front IV and the other its back IV, so
    // greeks that ignored either side would miss the expected figures.
    ScanResult want = double_row();
    CalendarSide call = *want.call_side;
    CalendarSide put = *want.put_side;
    call.f_bid = 0.95;
    call.front_iv = 0.31;
    call.debit = 0.58;
    put.b_ask = 1.70;
    put.back_iv = 0.30;
    put.debit = 0.62;
    want.call_side = call;
    want.put_side = put;
    // The signal's own debit is 0.80; a double must not take it over, as that is the price of the
    // at-the-money calendar and not of the two it trades.
    const CalendarIVs signal{0.30, 0.25, 0.20, 0.5, 0.80};
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    ASSERT_TRUE(m.apply_live_update(0, 100.0, 1.20, 1.30, 2.00, 2.10, signal, std::pair{call, put}));
    EXPECT_EQ(changed.size(), 1) << "one row, no reset";

    const ScanResult& r = *m.row_at(0);
    EXPECT_EQ(r.call_side, call);
    EXPECT_EQ(r.put_side, put);
    // 0.58 + 0.62 gives 1.20, while the forward factor still comes from the signal.
    EXPECT_DOUBLE_EQ(r.debit, 0.58 + 0.62) << "both calendars, not the signal's debit";
    EXPECT_DOUBLE_EQ(r.fwd_factor, 0.5);
    const std::optional<Greeks> after = row_greeks(want);
    ASSERT_TRUE(after);
    EXPECT_NE(after->vega, before->vega);
    EXPECT_DOUBLE_EQ(greek(DELTA), after->delta);
    EXPECT_DOUBLE_EQ(greek(THETA), after->theta);
    EXPECT_DOUBLE_EQ(greek(VEGA), after->vega);

    // A call row given sides keeps its own debit and has none.
    m.set_rows({scan_row(u"SPY"_s, 100)});
    // Sides are stored only for a double. The call row ignores them: its debit stays at 0.80
    // instead of becoming their sum of 1.20.
    ASSERT_TRUE(m.apply_live_update(0, 100.0, 1.20, 1.30, 2.00, 2.10, signal, std::pair{call, put}));
    EXPECT_DOUBLE_EQ(m.row_at(0)->debit, 0.80);
    EXPECT_FALSE(m.row_at(0)->call_side);
}
