// Both tables' columns: the ticker frozen at the left, the header menu that
// shows, hides and moves columns, the layout kept in the settings, what fits
// at 1280 px, and the status lines that shorten at a word.

#include "base/config.h"
#include "base/settings.h"
#include "gui_fixture.h"
#include "scan_result_builder.h"
#include "test_support.h"
#include "ui/charts.h"
#include "ui/main_window.h"
#include "ui/models.h"
#include "ui/positions_page.h"
#include "ui/scanner_page.h"
#include "ui/window_frame.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kestrive {
namespace {

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// Qt's model and view calls take plain int columns, so the enum value is converted once here.
constexpr int TICKER = int(ScanColumn::Ticker);

// Price, strike, expiries and quotes are the same for each row, so rows differ in ticker and
// forward factor alone and a sort on either has a known result.
ScanResult row(const QString& ticker, double ff)
{
    return test::scan_result(ticker).price(100).strike(100).dtes(30, 60).front(3.0, 3.2).back(3.6, 3.8).fwd_factor(ff);
}

// Tickers are zero-padded so that text order equals number order, and the forward factor rises
// with the index. With n = 60, sorting by ticker ascending starts at T000, while sorting by
// forward factor descending starts at T059 with 0.59.
std::vector<ScanResult> rows(int n)
{
    std::vector<ScanResult> out;
    for (int i = 0; i < n; ++i)
        out.push_back(row(u"T%1"_s.arg(i, 3, 10, QLatin1Char('0')), 0.01 * i));
    return out;
}

// The text must match exactly. A missing entry is recorded as a test failure that names it, which
// is easier to trace than the null that is then returned.
QAction* find_action(QMenu& menu, const QString& text)
{
    for (QAction* a : menu.actions()) {
        if (a->text() == text)
            return a;
    }
    ADD_FAILURE() << "no menu entry " << text.toStdString();
    return nullptr;
}

// A value that is not an array counts as listing nothing, so a layout of the wrong shape gives
// false instead of an error.
bool lists(const json& names, const char* name)
{
    return names.is_array() && std::find(names.begin(), names.end(), json(name)) != names.end();
}

// Walks the visual positions and maps each one to its logical column, so the list reflects moved
// columns as well as hidden ones. The model is asked by logical column, because moving a header
// section does not change the model.
QStringList shown_headers(const FrozenTableView* table)
{
    QStringList out;
    const QHeaderView* header = table->horizontalHeader();
    for (int v = 0; v < header->count(); ++v) {
        const int c = header->logicalIndex(v);
        if (!header->isSectionHidden(c))
            out << table->model()->headerData(c, Qt::Horizontal).toString();
    }
    return out;
}

// A results table on its own, as the Scanner page makes it.
class TableTest : public test::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        m_model = std::make_unique<ScanResultsModel>();
        m_proxy = std::make_unique<QSortFilterProxyModel>();
        m_proxy->setSourceModel(m_model.get());
        // Sorting compares the values under SORT_ROLE, not the displayed text.
        m_proxy->setSortRole(SORT_ROLE);
        // The proxy re-sorts by itself when the source reports changed data. The live-update step
        // in the first test depends on this.
        m_proxy->setDynamicSortFilter(true);
        m_table.reset(make_table(m_proxy.get(), m_model.get()));
        // 700 px is too narrow for the columns, so there is a horizontal range to scroll through;
        // the scrolling test asserts this before it goes on.
        m_table->resize(700, 400);
        m_table->show();
        // Taken before a test touches the table, so it is the fresh layout that resets and
        // fallbacks are compared with.
        m_defaults = shown_headers(m_table.get());
    }

    // Members are destroyed in reverse order: the table goes first, then the proxy, then the
    // source model. Keep this order, or a view or proxy would outlive the model it points to.
    std::unique_ptr<ScanResultsModel> m_model;
    std::unique_ptr<QSortFilterProxyModel> m_proxy;
    std::unique_ptr<FrozenTableView> m_table;
    QStringList m_defaults;
};

TEST_F(TableTest, TickerStaysInViewAndInStepWhenScrolledRight)
{
    FrozenTableView& t = *m_table;
    m_model->set_rows(rows(60));
    t.sortByColumn(int(ScanColumn::FwdFactor), Qt::DescendingOrder);
    QApplication::processEvents();
    QTableView* frozen = t.frozen_view();
    // Sharing the model, selection model and delegate is what keeps the two views in step: a
    // selection or re-sort seen by one is seen by the other without copying.
    ASSERT_EQ(frozen->model(), t.model());
    ASSERT_EQ(frozen->selectionModel(), t.selectionModel());
    ASSERT_EQ(frozen->itemDelegate(), t.itemDelegate());

    // Both bars go to their ends, so the checks below cover the sideways overlay and the vertical
    // sync at once.
    t.horizontalScrollBar()->setValue(t.horizontalScrollBar()->maximum());
    t.verticalScrollBar()->setValue(t.verticalScrollBar()->maximum());
    QApplication::processEvents();
    ASSERT_GT(t.horizontalScrollBar()->value(), 0);
    EXPECT_TRUE(t.grab().save(test::screenshot_path(u"columns_frozen_scrolled.png"_s)));
    EXPECT_LT(t.visualRect(t.model()->index(0, TICKER)).right(), 0) << "the table's own ticker cell scrolled away";
    EXPECT_EQ(frozen->geometry().left(), t.viewport()->geometry().left());
    EXPECT_EQ(frozen->width(), t.columnWidth(TICKER));
    EXPECT_EQ(frozen->verticalScrollBar()->value(), t.verticalScrollBar()->value());

    // Each frozen row shows the ticker of the table's row at the same height.
    for (const int y : {5, t.viewport()->height() / 2, t.viewport()->height() - 5}) {
        // The table's own ticker section has scrolled away, yet its indexAt() must still answer
        // with the ticker column at x = 5, because the frozen column is what the user sees there.
        // The frozen view must give the same index at the same point.
        const QModelIndex at = t.indexAt(QPoint(5, y));
        ASSERT_TRUE(at.isValid()) << y;
        EXPECT_EQ(at.column(), TICKER);
        EXPECT_EQ(at.row(), t.rowAt(y));
        EXPECT_EQ(frozen->indexAt(QPoint(5, y)), at);
    }

    // A click on the frozen cell, delivered where the pointer's hit lands, selects its
    // row, and a right-click there asks for the table's menu at that row.
    const int y = t.rowViewportPosition(t.rowAt(20)) + 10;
    const QPoint spot = t.viewport()->mapTo(&t, QPoint(5, y));
    // childAt() finds the widget that would really receive the pointer. Naming the frozen viewport
    // directly would hide a mistake in the stacking of the two views.
    QWidget* hit = t.childAt(spot);
    ASSERT_NE(hit, nullptr);
    QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(&t, spot));
    const QModelIndexList picked = t.selectionModel()->selectedRows();
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked.first().row(), t.rowAt(y));
    // Under this policy the widget emits customContextMenuRequested instead of handling the event
    // itself, so the spy can catch the point.
    t.setContextMenuPolicy(Qt::CustomContextMenu);
    QSignalSpy menu(&t, &QWidget::customContextMenuRequested);
    QContextMenuEvent right(QContextMenuEvent::Mouse, hit->mapFrom(&t, spot), hit->mapToGlobal(hit->mapFrom(&t, spot)));
    QApplication::sendEvent(hit, &right);
    ASSERT_EQ(menu.size(), 1);
    // The signal's point is read in the table's viewport coordinates, which is what indexAt()
    // expects. A point left in the frozen view's own coordinates could name another row.
    EXPECT_EQ(t.indexAt(menu.first().first().toPoint()).row(), t.rowAt(y)) << "the menu's point is the row's";
    // Making a ticker cell current could scroll the table back to its own ticker column, so the
    // bar must still be at its end after both clicks.
    EXPECT_EQ(t.horizontalScrollBar()->value(), t.horizontalScrollBar()->maximum()) << "no jump back left";

    // The ticker is remembered as text because the row number changes with each sort that follows.
    const QString picked_ticker = picked.first().siblingAtColumn(TICKER).data().toString();
    // Multiplying by QPoint(1, 0) puts the section's offset in x and leaves y at 0; adding (10,
    // 10) then lands inside the header cell. An offset of 0 gives (10, 10).
    const QPoint frozen_head =
        frozen->horizontalHeader()->sectionViewportPosition(TICKER) * QPoint(1, 0) + QPoint(10, 10);
    QTest::mouseClick(frozen->horizontalHeader()->viewport(), Qt::LeftButton, {}, frozen_head);
    // A click on the frozen header has to sort the table itself, and both headers must show the
    // same indicator. The sort calls further down check the other direction, from table to frozen
    // header.
    EXPECT_EQ(t.horizontalHeader()->sortIndicatorSection(), TICKER);
    EXPECT_EQ(frozen->horizontalHeader()->sortIndicatorSection(), TICKER);
    EXPECT_TRUE(frozen->horizontalHeader()->isSortIndicatorShown()) << "its arrow shows";
    EXPECT_EQ(t.model()->index(0, TICKER).data().toString(), u"T000"_s);
    t.sortByColumn(int(ScanColumn::Price), Qt::DescendingOrder);
    EXPECT_EQ(frozen->horizontalHeader()->sortIndicatorSection(), int(ScanColumn::Price));
    EXPECT_EQ(frozen->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    t.sortByColumn(int(ScanColumn::FwdFactor), Qt::DescendingOrder);

    // A live update re-sorts: the selection follows its row on both views.
    const std::optional<int> source = m_model->index_of_ticker(picked_ticker);
    ASSERT_TRUE(source);
    ScanResult& r = m_model->rows()[*source];
    // The other rows reach at most 0.59, so 9.0 brings this row to the top of the descending sort.
    r.fwd_factor = 9.0;
    // The field was written straight into the row, which the proxy cannot notice. This call
    // announces the change and so sets off the re-sort.
    m_model->emit_row_changed(*source);
    QApplication::processEvents();
    EXPECT_EQ(t.model()->index(0, TICKER).data().toString(), picked_ticker);
    ASSERT_EQ(t.selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(t.selectionModel()->selectedRows().first().row(), 0);

    // A new scan's rows keep both views' columns as they were.
    const QStringList before = shown_headers(&t);
    m_model->set_rows(rows(5));
    QApplication::processEvents();
    EXPECT_EQ(shown_headers(&t), before);
    EXPECT_FALSE(frozen->isColumnHidden(TICKER));
    EXPECT_TRUE(frozen->isColumnHidden(int(ScanColumn::Price)));
    EXPECT_EQ(frozen->model()->rowCount(), 5);

    // Keyboard moves to the left stop short of the frozen column.
    t.setFocus();
    // Starts far to the right, so that the Left key has to cross several columns and scroll before
    // it comes near the frozen one.
    t.setCurrentIndex(t.model()->index(0, int(ScanColumn::Earnings)));
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(&t, Qt::Key_Left);
        const QModelIndex current = t.currentIndex();
        // The ticker itself lives in the frozen column and is exempt. Other current cells must
        // start at or beyond its width, or they would lie hidden beneath it.
        if (current.column() != TICKER) {
            EXPECT_GE(t.visualRect(current).left(), frozen->width()) << "column " << current.column();
        }
    }
}

TEST_F(TableTest, HeaderMenuHidesShowsMovesAndResets)
{
    FrozenTableView& t = *m_table;
    int changes = 0;
    QObject::connect(&t, &FrozenTableView::columnsChanged, [&] { ++changes; });

    QMenu menu;
    // The second argument is the logical column that the menu's move entries act on.
    t.fill_column_menu(&menu, TICKER);
    EXPECT_FALSE(find_action(menu, u"Ticker"_s)->isEnabled()) << "the ticker cannot be hidden";
    EXPECT_FALSE(find_action(menu, u"Move left"_s)->isEnabled());
    EXPECT_FALSE(find_action(menu, u"Move right"_s)->isEnabled()) << "nor moved";
    find_action(menu, u"Strike"_s)->trigger();
    EXPECT_TRUE(t.isColumnHidden(int(ScanColumn::Strike)));
    QStringList want = m_defaults;
    want.removeOne(u"Strike"_s);
    EXPECT_EQ(shown_headers(&t), want);

    // A new menu is filled after the change, so that its check marks can reflect the column just
    // hidden.
    QMenu price_menu;
    t.fill_column_menu(&price_menu, int(ScanColumn::Price));
    EXPECT_TRUE(find_action(price_menu, u"Ticker"_s)->isChecked());
    EXPECT_FALSE(find_action(price_menu, u"Strike"_s)->isChecked());
    EXPECT_FALSE(find_action(price_menu, u"Move left"_s)->isEnabled()) << "only the ticker is left of it";
    find_action(price_menu, u"Move right"_s)->trigger();
    want.swapItemsAt(1, 2); // past the next shown column, over hidden ones
    EXPECT_EQ(shown_headers(&t), want);

    // Dragging a column before the ticker puts the ticker back first.
    QHeaderView* header = t.horizontalHeader();
    // moveSection() takes visual positions, hence the lookup for the source, and moves the section
    // as a user's drag would.
    header->moveSection(header->visualIndex(int(ScanColumn::FwdFactor)), 0);
    EXPECT_EQ(header->visualIndex(TICKER), 0);
    // With the ticker back at position 0, the dragged column ends up directly behind it.
    EXPECT_EQ(header->visualIndex(int(ScanColumn::FwdFactor)), 1);

    // The layout stores header texts, not column numbers, which is what lets a stored layout
    // outlive columns being added.
    const json layout = t.column_layout();
    EXPECT_EQ(layout["order"][0], "Ticker");
    EXPECT_EQ(layout["order"][1], "Fwd Factor");
    EXPECT_TRUE(lists(layout["hidden"], "Strike"));
    EXPECT_FALSE(lists(layout["hidden"], "Ticker"));

    QMenu reset_menu;
    // With -1 the menu belongs to no particular column; the reset entry has to be there all the
    // same.
    t.fill_column_menu(&reset_menu, -1);
    find_action(reset_menu, u"Reset columns"_s)->trigger();
    EXPECT_EQ(shown_headers(&t), m_defaults);
    // In the default layout this column's visual position equals its logical one.
    EXPECT_EQ(header->visualIndex(int(ScanColumn::FwdFactor)), int(ScanColumn::FwdFactor));
    // One signal for each user step: hiding Strike, moving Price, dragging Fwd Factor and
    // resetting. Putting the ticker back after the drag adds none, and the reset counts once
    // although it changes several columns.
    EXPECT_EQ(changes, 4);
}

// The risk and liquidity columns take part in the menu like the others; a
// layout stored before they existed shows them as a fresh table would.
TEST_F(TableTest, RiskColumnsJoinTheHeaderMenuAndOlderLayouts)
{
    FrozenTableView& t = *m_table;
    QMenu menu;
    t.fill_column_menu(&menu, int(ScanColumn::Theta));
    EXPECT_FALSE(find_action(menu, u"Delta"_s)->isChecked()) << "hidden at first";
    for (const QString& name : {u"Theta"_s, u"Vega"_s, u"Max Spread %"_s, u"Min OI"_s, u"Size"_s, u"Events"_s})
        EXPECT_TRUE(find_action(menu, name)->isChecked()) << name.toStdString();
    // Delta is shown first so that the restore below has something to undo: the stored layout does
    // not mention Delta, so it must return to its default of hidden, not stay as it was.
    find_action(menu, u"Delta"_s)->trigger();
    EXPECT_FALSE(t.isColumnHidden(int(ScanColumn::Delta)));

    t.restore_column_layout(json::parse(
        R"({"order":["Ticker","Price","Mkt Cap","Strike","F-Exp","B-Exp","F-DTE","B-DTE","F-Bid","F-Ask","B-Bid",
            "B-Ask","Front IV","Back IV","Fwd IV","Fwd Factor","Debit","F-Spread","B-Spread","Earnings","FF trend"],
            "hidden":["Debit"]})"));
    const QStringList shown = shown_headers(&t);
    EXPECT_FALSE(shown.contains(u"Debit"_s));
    EXPECT_FALSE(shown.contains(u"Delta"_s));
    // The stored order puts FF trend right after Earnings. Columns it does not name are slotted in
    // between, behind their usual neighbour, instead of being appended at the end.
    EXPECT_EQ(shown.mid(shown.indexOf(u"Earnings"_s)),
              (QStringList{u"Earnings"_s, u"Theta"_s, u"Vega"_s, u"Max Spread %"_s, u"Min OI"_s, u"Size"_s, u"Events"_s,
                           u"Pair"_s, u"Structure"_s, u"FF trend"_s}));
}

struct StoredLayout {
    // Becomes the suffix of the test's name, so it may hold only letters and digits.
    const char* name;
    // Must be valid JSON, since the test parses it before the table sees it; the cases vary the
    // shape and content, not the syntax.
    const char* stored;
    // The shown headers' start, when the stored layout is (partly) usable.
    QStringList shown_first;
};

// TableTest is already a gtest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second fixture base.
class StoredLayoutTest : public TableTest, public ::testing::WithParamInterface<StoredLayout> {};

// Whatever is stored, every column is there once, the ticker shown and first.
TEST_P(StoredLayoutTest, FallsBackWhereUnusable)
{
    FrozenTableView& t = *m_table;
    t.restore_column_layout(json::parse(GetParam().stored));
    QHeaderView* header = t.horizontalHeader();
    EXPECT_EQ(header->visualIndex(TICKER), 0);
    EXPECT_FALSE(t.isColumnHidden(TICKER));
    const QStringList shown = shown_headers(&t);
    ASSERT_GE(shown.size(), GetParam().shown_first.size());
    EXPECT_EQ(shown.mid(0, GetParam().shown_first.size()), GetParam().shown_first);
    // An empty list means that nothing in the stored layout was usable, and then the complete
    // default layout is required. The prefix check above passes trivially in that case.
    if (GetParam().shown_first.isEmpty()) {
        EXPECT_EQ(shown, m_defaults);
    }
    const json back = t.column_layout();
    // The written order names hidden columns too, so its length must equal the full column count
    // whatever was restored.
    EXPECT_EQ(back["order"].size(), std::size_t(SCAN_COLUMN_COUNT));
}

// In Garbled, the unknown name, the number, the null, the object and the repeated Fwd Factor are
// dropped, the ticker is put first and its hiding ignored; Price then follows the ticker as usual.
// In Partial, F-DTE and B-DTE stay behind Strike, their usual place, and so come before Price,
// although the stored order has Price right after Strike.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StoredLayoutTest,
    ::testing::Values(
        StoredLayout{"NotAnObject", "42", {}}, StoredLayout{"Text", R"("Ticker,Price")", {}},
        StoredLayout{"Array", R"(["Price","Ticker"])", {}},
        StoredLayout{"WrongTypes", R"({"order":5,"hidden":"x"})", {}},
        StoredLayout{
            "Garbled",
            R"({"order":["Nope",7,null,"Fwd Factor","Fwd Factor","Ticker",{"a":1}],"hidden":["Ticker","Zzz",3]})",
            {u"Ticker"_s, u"Price"_s}},
        // Columns the stored order does not know keep their usual neighbours.
        StoredLayout{"Partial",
                     R"({"order":["Ticker","Strike","Price"],"hidden":[]})",
                     {u"Ticker"_s, u"Strike"_s, u"F-DTE"_s, u"B-DTE"_s}}),
    [](const ::testing::TestParamInfo<StoredLayout>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ in the window

class ColumnsWindowTest : public test::WindowTest {
protected:
    // Events are processed after the resize so that the layout has settled before a test measures
    // columns or text.
    void at_width(int width)
    {
        window().resize(width, 800);
        QApplication::processEvents();
    }

    // Whether the header section of `column` lies wholly inside the table's viewport.
    static bool in_view(FrozenTableView* table, int column)
    {
        const QHeaderView* header = table->horizontalHeader();
        // A hidden section has size 0, so it is ruled out before its geometry is compared.
        if (header->isSectionHidden(column))
            return false;
        // The position already includes the scroll offset. In a viewport 1000 px wide, an 80 px
        // section at 920 just fits and one at 921 does not.
        const int left = header->sectionViewportPosition(column);
        return left >= 0 && left + header->sectionSize(column) <= table->viewport()->width();
    }
};

TEST_F(ColumnsWindowTest, LayoutIsKeptInTheSettingsAndRestored)
{
    FrozenTableView* results = window().scanner_page()->ui()->table;
    FrozenTableView* positions = window().positions_page()->widgets().table;
    results->set_column_shown(int(ScanColumn::Debit), false);
    // The offset -1 moves the column one place to the left.
    results->move_column(int(ScanColumn::FwdFactor), -1);
    positions->set_column_shown(int(PositionColumn::Contracts), false);
    const QStringList results_shown = shown_headers(results);
    const QStringList positions_shown = shown_headers(positions);

    // The settings are read back with no save step in between, so the column changes themselves
    // must have written them.
    const json stored = load_settings();
    ASSERT_TRUE(stored.contains(setting::RESULTS_COLUMNS));
    EXPECT_EQ(stored[setting::RESULTS_COLUMNS], results->column_layout());
    EXPECT_TRUE(lists(stored[setting::RESULTS_COLUMNS]["hidden"], "Debit"));
    EXPECT_TRUE(lists(stored[setting::POSITIONS_COLUMNS]["hidden"], "Ctr"));

    // The table pointers above belong to the closed window, so the tables are fetched again from
    // window(); the header lists are copies and remain usable.
    close_window();
    EXPECT_EQ(shown_headers(window().scanner_page()->ui()->table), results_shown);
    EXPECT_EQ(shown_headers(window().positions_page()->widgets().table), positions_shown);
}

// At the smallest width a trader would use, each table's key columns show without scrolling.
TEST_F(ColumnsWindowTest, KeyColumnsFitAt1280)
{
    std::vector<ScanResult> scanned;
    // The first element spells out std::pair because the type of the whole list is deduced from
    // it; the bare braces after it could not supply one.
    for (const auto& [ticker, ff] : {std::pair{u"SPY"_s, 0.21}, {u"AAPL"_s, -0.04}, {u"NVDA"_s, 0.33}}) {
        scanned.push_back(test::scan_result(ticker)
                              .price(412.5)
                              .market_cap(2.1e12)
                              .strike(415)
                              .dtes(30, 58)
                              .expiries(u"2027-01-15"_s, u"2027-02-12"_s)
                              .front(3.1, 3.25)
                              .back(4.4, 4.6)
                              .ivs(0.31, 0.27, 0.22)
                              .fwd_factor(ff)
                              .debit(1.35));
    }
    window().results_model()->set_rows(scanned);
    std::vector<Position> held(2);
    for (int i = 0; i < 2; ++i) {
        Position& p = held[i];
        p.id = QString::number(i);
        p.ticker = i ? u"QQQ"_s : u"IWM"_s;
        p.strike = 210;
        p.front_expiry = u"2027-01-15"_s;
        p.back_expiry = u"2027-02-12"_s;
        p.front_credit = 2.1;
        p.back_paid = 3.4;
        p.f_bid = 2.0;
        p.f_ask = 2.1;
        p.b_bid = 3.5;
        p.b_ask = 3.6;
        p.fwd_factor = 0.12;
        // One gain and one loss, so that the column is filled with both signs.
        p.cur_pl = i ? -14.0 : 22.5;
    }
    window().positions_model()->set_rows(held);
    at_width(1280);
    FrozenTableView* results = window().scanner_page()->ui()->table;
    EXPECT_TRUE(in_view(results, TICKER));
    EXPECT_TRUE(in_view(results, int(ScanColumn::FwdFactor)));
    EXPECT_TRUE(window().grab().save(test::screenshot_path(u"columns_results_1280.png"_s)));

    // The Positions table is measured after its view has been switched to, when it has been laid
    // out at the window's real width.
    window().switch_view(1);
    QApplication::processEvents();
    FrozenTableView* positions = window().positions_page()->widgets().table;
    EXPECT_TRUE(in_view(positions, int(PositionColumn::Ticker)));
    EXPECT_TRUE(in_view(positions, int(PositionColumn::PL)));
    EXPECT_TRUE(window().grab().save(test::screenshot_path(u"columns_positions_1280.png"_s)));
}

// Scrolled right at 1280 px the risk columns come into view beside the frozen
// ticker, sized from the settings' risk budget, and follow a change of it.
TEST_F(ColumnsWindowTest, RiskColumnsScrollIntoViewAndSizeFollowsTheBudget)
{
    json stored = load_settings();
    // 2% of 50,000 gives a budget of 1,000 per trade, from which the first expected size below
    // follows.
    stored[setting::ACCOUNT_SIZE] = 50'000;
    stored[setting::RISK_PER_TRADE_PCT] = 2;
    save_settings(stored);

    std::vector<ScanResult> scanned;
    // Against the front expiry of 2027-01-15, KO has both its earnings and its ex-dividend date
    // earlier, NVDA has earnings between the two expiries, and SPY has neither. NVDA also has no
    // open interest.
    const struct {
        QString ticker;
        double price, ff, debit;
        QString earnings, ex_div;
        std::optional<qint64> oi;
    } setups[] = {{u"SPY"_s, 588.2, 0.31, 4.15, u"N/A"_s, {}, 184'220},
                  {u"KO"_s, 71.4, 0.22, 0.62, u"2027-01-12"_s, u"2027-01-08"_s, 12'750},
                  {u"NVDA"_s, 142.6, 0.18, 1.35, u"2027-02-04"_s, {}, std::nullopt}};
    for (const auto& s : setups) {
        ScanResult r = test::scan_result(s.ticker)
                           .price(s.price)
                           .strike(std::round(s.price))
                           .dtes(30, 58)
                           .expiries(u"2027-01-15"_s, u"2027-02-12"_s)
                           .front(s.debit * 2.0, s.debit * 2.1)
                           .back(s.debit * 3.0, s.debit * 3.2)
                           .ivs(0.31, 0.27, 0.22)
                           .fwd_factor(s.ff)
                           .debit(s.debit)
                           .earnings(s.earnings);
        r.ex_div = s.ex_div;
        r.front_oi = s.oi;
        // The back leg gets a third of the front's, so it is the smaller one: 184,220 / 3 is
        // 61,406 in whole numbers, which Min OI must show for SPY. Without a front figure both
        // stay empty.
        r.back_oi = s.oi ? std::optional<qint64>(*s.oi / 3) : std::nullopt;
        scanned.push_back(r);
    }
    window().results_model()->set_rows(scanned);
    at_width(1280);
    FrozenTableView* results = window().scanner_page()->ui()->table;
    EXPECT_TRUE(in_view(results, int(ScanColumn::FwdFactor)));
    results->horizontalScrollBar()->setValue(results->horizontalScrollBar()->maximum());
    QApplication::processEvents();
    for (const ScanColumn c : {ScanColumn::Theta, ScanColumn::Vega, ScanColumn::MaxSpreadPct, ScanColumn::MinOi,
                               ScanColumn::Size, ScanColumn::Events})
        EXPECT_TRUE(in_view(results, int(c))) << scan_column_header(c).toStdString();
    EXPECT_TRUE(window().grab().save(test::screenshot_path(u"results_risk_columns_1280.png"_s)));

    const QAbstractItemModel* shown = results->model();
    // Looks the row up by ticker because the table may be sorted in any order. An unknown ticker
    // gives an empty string, which matches none of the expected texts.
    const auto cell = [&](const QString& ticker, ScanColumn c) {
        for (int r = 0; r < shown->rowCount(); ++r) {
            if (shown->index(r, TICKER).data().toString() == ticker)
                return shown->index(r, int(c)).data().toString();
        }
        return QString();
    };
    // The $62 is KO's debit of 0.62 times 100 shares per contract; 1,000 / 62 is 16.1, rounded
    // down to 16.
    EXPECT_EQ(cell(u"KO"_s, ScanColumn::Size), u"16"_s) << "floor($1,000 / $62)";
    EXPECT_EQ(cell(u"SPY"_s, ScanColumn::MinOi), u"61,406"_s);
    EXPECT_EQ(cell(u"NVDA"_s, ScanColumn::MinOi), u"—"_s);
    EXPECT_EQ(cell(u"KO"_s, ScanColumn::Events), u"ER<F, XD<F"_s);

    QMenu menu;
    results->fill_column_menu(&menu, int(ScanColumn::Theta));
    // The menu is never popped up, so it must be given its size before it can be grabbed.
    menu.adjustSize();
    EXPECT_TRUE(menu.grab().save(test::screenshot_path(u"results_header_menu.png"_s)));

    // The Settings page writes the window's settings; the table follows when it is shown again.
    auto& settings = const_cast<json&>(window().settings());
    // Writing the value tells nobody, so the table catches up only through the switch away and
    // back. With an account of 0 there is no budget to size from, and the cell shows a dash.
    settings[setting::ACCOUNT_SIZE] = 0;
    window().switch_view(MainWindow::SETTINGS);
    window().switch_view(MainWindow::SCANNER);
    QApplication::processEvents();
    EXPECT_EQ(cell(u"KO"_s, ScanColumn::Size), u"—"_s);
    settings[setting::ACCOUNT_SIZE] = 100'000;
    window().switch_view(MainWindow::SETTINGS);
    window().switch_view(MainWindow::SCANNER);
    // 2% of 100,000 is 2,000, and 2,000 / 62 is 32.3, rounded down to 32.
    EXPECT_EQ(cell(u"KO"_s, ScanColumn::Size), u"32"_s);
}

TEST_F(ColumnsWindowTest, StatusLineShortensAtAWordWithTheWholeTextInItsTooltip)
{
    at_width(1280);
    ElidedLabel* status = window().scanner_page()->ui()->status;
    const QString text = u"Scan complete — 126 setup(s) found; 14 ticker(s) skipped for earnings, 3 for dividends, "
                         "2 without a quoted chain and 1 rejected for a negative forward variance in the watchlist "
                         "full.csv which is long enough to run past the action bar of a narrow window"_s;
    status->setText(text);
    QApplication::processEvents();
    const QString shown = status->shown_text();
    ASSERT_NE(shown, text);
    ASSERT_TRUE(shown.endsWith(QChar(0x2026)));
    // The ellipsis is a single character, so removing one leaves the part taken from the text.
    const QString head = shown.chopped(1);
    EXPECT_TRUE(text.startsWith(head));
    // The cut may fall right before a space, or one mark earlier when trailing punctuation was
    // dropped: "found; 14" cut to "found" has the semicolon next and the space after it.
    EXPECT_TRUE(text.at(head.size()).isSpace() || text.at(head.size() + 1).isSpace()) << shown.toStdString();
    EXPECT_EQ(status->text(), text) << "the label keeps the whole text";
    // repaint() paints at once, unlike update(), so the tooltip is checked after the label has
    // been drawn with the new text.
    status->repaint();
    EXPECT_EQ(status->toolTip(), text);

    at_width(1900);
    // The tooltip still holds the long text from above, so this also checks that it is cleared
    // once the text fits.
    status->setText(u"Ready"_s);
    status->repaint();
    EXPECT_EQ(status->shown_text(), u"Ready"_s);
    EXPECT_TRUE(status->toolTip().isEmpty());
}

struct ElideCase {
    const char* name;
    QString text;
    int width_chars; // the width, in advances of "x"
    QString want;
};

class ElideTest : public ::testing::TestWithParam<ElideCase> {};

TEST_P(ElideTest, CutsOnlyBetweenWords)
{
    // In a fixed-pitch font a width given in "x" advances is also a count of characters, which
    // makes the expected cuts countable. The style hint asks for another such font if this family
    // is absent.
    QFont font(u"DejaVu Sans Mono"_s);
    font.setStyleHint(QFont::Monospace);
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(QString(GetParam().width_chars, u'x'));
    EXPECT_EQ(elide_at_word(GetParam().text, metrics, width), GetParam().want);
}

const QString ELLIPSIS(QChar(0x2026));

// With width 16, 15 characters remain beside the ellipsis. "Searching SPY, " is exactly 15, and
// its space and comma are then dropped; "Scan complete —" is 15 as well and loses its dash. A text
// of 13 in a width of 13 needs no ellipsis. A single word that is too long leaves the ellipsis
// alone, and a width of 0 leaves nothing.
INSTANTIATE_TEST_SUITE_P(
    Texts, ElideTest,
    ::testing::Values(ElideCase{"Fits", u"Scan complete"_s, 13, u"Scan complete"_s},
                      ElideCase{"CutAtWord", u"Searching SPY, QQQ, IWM now"_s, 16, u"Searching SPY"_s + ELLIPSIS},
                      ElideCase{"DropsDash", u"Scan complete — 12 setups"_s, 16, u"Scan complete"_s + ELLIPSIS},
                      ElideCase{"OneLongWord", u"Supercalifragilistic"_s, 8, ELLIPSIS},
                      ElideCase{"Nothing", u"Ready"_s, 0, QString()}),
    [](const ::testing::TestParamInfo<ElideCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestrive
