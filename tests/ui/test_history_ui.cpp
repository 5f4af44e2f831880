// Forward-factor history in the main window, offscreen, against a history
// seeded through the store's own write API: the results table's "FF trend"
// sparklines and the setup window's history chart, checked pixel by pixel.
#include "ui/main_window.h"
#include "ui/results_live.h"

#include "base/config.h"
#include "history/history_store.h"
#include "history/history_writer.h"
#include "session/api_session.h"
#include "ui/charts.h"
#include "ui/delegates.h"
#include "ui/models.h"
#include "ui/scanner_page.h"
#include "ui/theme.h"

#include "gui_fixture.h"
#include "log_capture.h"
#include "scan_result_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

#include "ui/qcustomplot_compat.h"

#include <cmath>
#include <memory>

using namespace kestrive;
using namespace Qt::StringLiterals;
using test::screenshot_path;
using json = nlohmann::ordered_json;

namespace {

// Checks what the window paints and keeps against figures written to the history file beforehand.
// The fixture's seed() fills the file and counts what it wrote, and the tests that need it call it
// before window(). History requests are answered later, so settle() comes before the model or a
// chart is read. Pixel checks work out where a point should lie and look there in a grabbed image
// through close_colour and colour_near. The lock test opens its own database connections instead
// of seeding, and the axis tests feed a chart directly, with no main window.
bool close_colour(const QColor& a, const QColor& b, int tolerance)
{
    // The tolerance holds for each channel on its own and alpha is ignored: with 40, a red of 200
    // matches 160 to 240, but one channel off by 41 fails the whole colour.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether any pixel within `radius` of `at` is close to `colour`.
bool colour_near(const QImage& shot, QPoint at, const QColor& colour, int radius, int tolerance)
{
    // Scans a square, not a circle: radius 1 covers 9 pixels. The point must lie at least the
    // radius inside the image, because pixelColor() has no valid colour to give beyond the edge.
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (close_colour(shot.pixelColor(at + QPoint(dx, dy)), colour, tolerance))
                return true;
    return false;
}

// Only the ticker and the factor vary. Strike, expiries and symbols are fixed, so two rows of one
// ticker describe the same pair and share one history, while rows of different tickers never do.
ScanResult row(const QString& ticker, double ff)
{
    return test::scan_result(ticker)
        .price(150.0)
        .strike(150.0)
        .dtes(30, 60)
        .front(3.0, 3.2)
        .back(4.4, 4.6)
        .ivs(0.35, 0.30, 0.24)
        .fwd_factor(ff)
        .debit(1.4)
        .symbols(u"."_s + ticker + u"300118C150"_s, u"."_s + ticker + u"300215C150"_s);
}

// Starts each test with zero counts, which seed() raises as it writes, so the chart can be
// compared with what was really stored rather than with a number repeated in the test.
class HistoryUiTest : public test::WindowTest {
protected:
    // Ten weekdays of scans of AAPL's pair, one figure a day rising and falling,
    // and three live samples an hour ago; nothing for MSFT.
    void seed()
    {
        // Three hours back leaves room for the live samples, which are stamped later than the
        // newest scan but must still lie in the past.
        QDateTime now = QDateTime::currentDateTime().addSecs(-3 * 3600);
        // The store's clock reads this variable by reference, so assigning to it is what dates the
        // next record. The store is local and is gone before the test asks for its window.
        HistoryStore store(HistoryStore::default_path(), [&now] { return now; });
        ASSERT_TRUE(store.ok());
        const QDateTime today = now;
        int weekdays = 0;
        // Walks backwards from today, so the newest scan is written first. Weekend days advance
        // only the day offset, so ten weekdays are stored whatever day the test runs on.
        for (int back = 0; weekdays < 10; ++back) {
            now = today.addDays(-back);
            if (now.date().dayOfWeek() > 5)
                continue;
            // The modulo term makes the line zigzag while the last term pulls it down with age:
            // indexes 0 to 4 give 0.20, 0.23, 0.26, 0.19 and 0.22. A flat series would let a
            // misplaced point pass the pixel checks.
            const double ff = 0.20 + 0.02 * ((weekdays * 7) % 5) - 0.01 * weekdays;
            ASSERT_TRUE(store.record_scan({row(u"AAPL"_s, ff)}, ScanKind::Full, DEFAULT_SETTINGS()));
            ++m_scans;
            ++weekdays;
        }
        // Moves the clock to one hour after the base time. Each sample then adds 300 seconds
        // before it is offered, so the three are stamped 65, 70 and 75 minutes after the base
        // time.
        now = today.addSecs(3600);
        for (double ff : {0.31, 0.33, 0.29}) {
            now = now.addSecs(300);
            // The return value must be 1 for each offer: a sample that was turned down would leave
            // the live count wrong for the chart test.
            ASSERT_EQ(store.offer_live_samples({row(u"AAPL"_s, ff)}), 1);
            ++m_live;
        }
    }

    // Everything the window asked of the history is done and answered.
    static void settle(MainWindow& w)
    {
        // The order matters: events are processed after the sync, so that answers waiting for this
        // thread reach the model and the charts before the test looks at them.
        w.history()->sync();
        QCoreApplication::processEvents();
    }

    // Reads the expected figures through a separate store on the same file, so they do not depend
    // on anything the window holds in memory.
    static std::vector<double> stored_trend(const QString& ticker)
    {
        HistoryStore::Options read_only;
        read_only.read_only = true;
        HistoryStore reader(HistoryStore::default_path(), {}, read_only);
        return reader.daily_trend(ticker, TREND_DAYS);
    }

    // A fixed size set before the window shows gives the table layout, and so the pixel checks,
    // the same starting point on each run.
    void before_show(MainWindow& w) override { w.resize(1500, 700); }

    int m_scans = 0;
    int m_live = 0;
};

} // namespace

// Follows one scan from its finish through the stored trends to the painted cells. The proxy
// decides the order of the view, so cells are matched to expectations by ticker and not by the
// order the rows were handed in.
TEST_F(HistoryUiTest, TrendColumnDrawsEachTickersLastTradingDaysFromOneReadPerScan)
{
    ASSERT_NO_FATAL_FAILURE(seed());
    MainWindow& w = window();
    ASSERT_NE(w.history(), nullptr);
    ScanResultsModel& model = *w.results_model();
    EXPECT_TRUE(model.trends().isEmpty());
    // Start-up work has to finish before the counter is read, or its reads would be counted
    // against the scan below.
    w.history()->sync();
    const quint64 reads = w.history()->reads();

    // A completed scan records itself and then reads the sparklines of all its tickers at once.
    w.scanner_page()->on_scan_finished({row(u"AAPL"_s, 0.27), row(u"MSFT"_s, 0.12), row(u"AAPL"_s, 0.05)});
    ASSERT_EQ(model.rowCount(), 3);
    settle(w);
    // Reading per ticker would raise the counter by 2 here, and reading per row by 3.
    EXPECT_EQ(w.history()->reads(), reads + 1) << "one query for every ticker in the table";
    const std::vector<double> expected = stored_trend(u"AAPL"_s);
    ASSERT_GE(expected.size(), 9u) << "ten seeded weekdays and today's scan, within the last ten weekdays";
    EXPECT_LE(expected.size(), std::size_t(TREND_DAYS));
    // Both AAPL rows belong to one pair and one scan, so either figure may stand as the day's last
    // one.
    EXPECT_TRUE(expected.back() == 0.27 || expected.back() == 0.05) << "today's last figure is the scan just finished";
    // Three rows give two entries, because the AAPL rows share a key.
    EXPECT_EQ(model.trends().size(), 2);
    // Rows of no pair stand for the first one.
    const auto trend_of = [&model](const QString& ticker) {
        // The factor of 0 does not matter, since the key is the same for rows of one pair whatever
        // their figure.
        return model.trends().value(model.row_key(row(ticker, 0)));
    };
    EXPECT_EQ(trend_of(u"AAPL"_s), QList<double>(expected.begin(), expected.end()));
    EXPECT_EQ(trend_of(u"MSFT"_s), QList<double>{0.12}) << "its first day: the scan just recorded";

    // A row whose ticker has no history at all (never scanned, nothing recorded).
    std::vector<ScanResult> rows = model.rows();
    // This row goes straight into the model and not through a finished scan, so nothing is
    // recorded for it. The trends then have to be asked for explicitly.
    rows.push_back(row(u"NOHIST"_s, -0.10));
    model.set_rows(rows);
    w.scanner_page()->refresh_trends();
    settle(w);
    EXPECT_TRUE(trend_of(u"NOHIST"_s).isEmpty());

    // The column is a view column: the CSV is the exported columns only.
    const QByteArray csv = w.scanner_page()->results_csv(false);
    EXPECT_FALSE(csv.contains("FF trend"));
    EXPECT_TRUE(csv.startsWith("Ticker,")) << csv.left(80).toStdString();

    ScannerUi& ui = *w.scanner_page()->ui();
    QTableView* table = ui.table;
    // The results area is a stack, so a grab means something only while the table is its current
    // page.
    ASSERT_EQ(ui.results_stack->currentWidget(), table);
    const int trend = int(ScanColumn::FfTrend);
    // The trend column may lie outside the visible part. Scroll first and let the events run, so
    // that the cell rectangles and the grabbed picture agree.
    table->scrollTo(ui.proxy->index(0, trend));
    QApplication::processEvents();
    const QImage shot = table->grab().toImage();
    ASSERT_TRUE(shot.save(screenshot_path(u"results_ff_trend.png"_s)));

    // The grab covers the whole table with its headers, while visualRect() counts from the
    // viewport, so each cell is shifted by the viewport's offset. Widget coordinates are used
    // directly as image pixels, which needs a device pixel ratio of 1.
    const QPoint origin = table->viewport()->mapTo(table, QPoint(0, 0));
    int drawn = 0, empty = 0;
    for (int r = 0; r < ui.proxy->rowCount(); ++r) {
        const QModelIndex index = ui.proxy->index(r, trend);
        const QRect cell = table->visualRect(index).translated(origin);
        // A cell outside the picture would make the colour checks below meaningless, so this ends
        // the test.
        ASSERT_TRUE(shot.rect().contains(cell.center())) << "row " << r;
        // Stripes follow the view row, not the model row: rows 0 and 2 are plain, rows 1 and 3
        // alternate.
        const QColor stripe = qcolor(r % 2 ? T::SURFACE_ALT : T::SURFACE);
        const QString ticker = ui.proxy->index(r, int(ScanColumn::Ticker)).data().toString();
        SCOPED_TRACE(ticker.toStdString() + " in view row " + std::to_string(r));
        if (ticker == u"NOHIST"_s) {
            // No history: nothing but the row's stripe across the cell.
            for (int x = cell.left() + 2; x < cell.right() - 2; ++x)
                EXPECT_TRUE(close_colour(shot.pixelColor(x, cell.center().y()), stripe, 2)) << "x " << x;
            ++empty;
            continue;
        }
        // The points are computed from the data the cell itself serves, so what is tested is that
        // the painted pixels fall where the sparkline helpers place them.
        const QPolygonF points =
            sparkline_points(index.data(TREND_ROLE).value<QList<double>>(), sparkline_rect(QRectF(cell)));
        // A ticker with a single day yields one point, so MSFT is a lone dot without a line.
        ASSERT_EQ(points.size(), ticker == u"MSFT"_s ? 1 : qsizetype(expected.size()));
        EXPECT_LE(sparkline_rect(QRectF(cell)).width(), SPARKLINE_MAX_WIDTH);
        // The latest day's dot is solid accent; the line passes every day's point.
        EXPECT_TRUE(close_colour(shot.pixelColor(points.back().toPoint()), qcolor(T::ACCENT), 40));
        // The line is thin and blended with the background, hence the one-pixel search and the
        // wider tolerance than for the solid last dot.
        for (const QPointF& p : points)
            EXPECT_TRUE(colour_near(shot, p.toPoint(), qcolor(T::ACCENT), 1, 90)) << p.x() << "," << p.y();
        // Well above the line's box the cell is bare.
        EXPECT_TRUE(close_colour(shot.pixelColor(cell.center().x(), cell.top() + 2), stripe, 2));
        ++drawn;
    }
    // Two AAPL rows and MSFT make three, and NOHIST is the empty one. Without these counts a view
    // with missing rows would pass the loop unnoticed.
    EXPECT_EQ(drawn, 3);
    EXPECT_EQ(empty, 1);
}

// Rows are set on the model without a finished scan, so nothing new is recorded: AAPL's chart
// holds exactly the seeded data and MSFT has none.
TEST_F(HistoryUiTest, SetupWindowChartsScansAndLiveSamplesOfItsPairOrSaysThereIsNone)
{
    ASSERT_NO_FATAL_FAILURE(seed());
    MainWindow& w = window();
    ScanResultsModel& model = *w.results_model();
    model.set_rows({row(u"AAPL"_s, 0.27), row(u"MSFT"_s, 0.12)});
    ScannerUi& ui = *w.scanner_page()->ui();
    // Finds the ticker in the view's current order, opens its setup and waits for the history's
    // answer. The newest window is the last in the list, which matters for the second call, when
    // the first window is still open.
    const auto open = [&](const QString& ticker) {
        for (int r = 0; r < ui.proxy->rowCount(); ++r) {
            if (ui.proxy->index(r, int(ScanColumn::Ticker)).data().toString() == ticker)
                w.scanner_page()->open_setup_detail(ui.proxy->index(r, int(ScanColumn::Ticker)));
        }
        settle(w);
        EXPECT_FALSE(w.chart_windows().empty());
        return qobject_cast<SetupDetailWindow*>(w.chart_windows().back().data());
    };

    SetupDetailWindow* aapl = open(u"AAPL"_s);
    ASSERT_NE(aapl, nullptr);
    FfHistoryChart* chart = aapl->history_chart();
    ASSERT_NE(chart, nullptr);
    EXPECT_FALSE(chart->is_empty());
    // Chart and empty message share a stack, so the current page tells which of them the user
    // sees.
    EXPECT_EQ(chart->stack()->currentWidget(), chart->plot());
    EXPECT_EQ(chart->scan_graph()->dataCount(), m_scans);
    EXPECT_EQ(chart->live_graph()->dataCount(), m_live);
    // Scans are a line through dots, live samples separate rings of another colour, both named in the legend.
    EXPECT_EQ(chart->scan_graph()->lineStyle(), QCPGraph::lsLine);
    EXPECT_EQ(chart->scan_graph()->scatterStyle().shape(), QCPScatterStyle::ssDisc);
    EXPECT_EQ(chart->live_graph()->lineStyle(), QCPGraph::lsNone);
    EXPECT_EQ(chart->live_graph()->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    ASSERT_EQ(chart->plot()->legend->itemCount(), 2);
    EXPECT_TRUE(chart->plot()->legend->hasItemWithPlottable(chart->scan_graph()));
    EXPECT_TRUE(chart->plot()->legend->hasItemWithPlottable(chart->live_graph()));
    EXPECT_EQ(chart->scan_graph()->name(), u"Scans"_s);
    EXPECT_EQ(chart->live_graph()->name(), u"Live samples"_s);
    // The cast gives null for any other kind of ticker, which would label the axis with bare
    // numbers.
    EXPECT_FALSE(chart->plot()->xAxis->ticker().dynamicCast<QCPAxisTickerDateTime>().isNull());
    EXPECT_EQ(chart->plot()->yAxis->label(), u"Fwd factor (%)"_s);
    // The latest live sample sits at its time and its figure in percent.
    const auto last_live = chart->live_graph()->data()->at(m_live - 1);
    // Plot data is sorted by time, so the last index is the latest sample. It was seeded as 0.29
    // and is plotted as 29.0 percent.
    EXPECT_NEAR(last_live->value, 29.0, 1e-9);

    aapl->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(aapl));
    EXPECT_EQ(aapl->size(), QSize(1020, 720));
    // Draws at once, so that the axis ranges behind coordToPixel() are the ones in the picture
    // taken next.
    chart->plot()->replot();
    const QImage shot = aapl->grab().toImage();
    ASSERT_TRUE(shot.save(screenshot_path(u"setup_ff_history.png"_s)));
    QCustomPlot* plot = chart->plot();
    // Turns a data point into window coordinates: the axes give a position inside the plot, and
    // mapTo() adds the plot's offset within the window that was grabbed.
    const auto pixel = [&](double key, double value) {
        return plot->mapTo(aapl,
                           QPoint(int(std::lround(plot->xAxis->coordToPixel(key))),
                                  int(std::lround(plot->yAxis->coordToPixel(value)))));
    };
    for (auto it = chart->scan_graph()->data()->constBegin(); it != chart->scan_graph()->data()->constEnd(); ++it)
        EXPECT_TRUE(close_colour(shot.pixelColor(pixel(it->key, it->value)), qcolor(T::ACCENT), 40))
            << "scan dot at " << it->key;
    for (auto it = chart->live_graph()->data()->constBegin(); it != chart->live_graph()->data()->constEnd(); ++it) {
        const QPoint c = pixel(it->key, it->value);
        bool ring = false;
        // A ring is hollow, so its centre proves nothing; look 3 pixels out in four directions.
        // One hit is enough, because samples five minutes apart on an axis spanning well over a
        // week sit in nearly the same column and can cover parts of each other.
        for (const QPoint d : {QPoint(3, 0), QPoint(-3, 0), QPoint(0, 3), QPoint(0, -3)})
            ring = ring || colour_near(shot, c + d, qcolor(T::WARNING), 1, 60);
        EXPECT_TRUE(ring) << "live ring at " << it->key;
    }

    SetupDetailWindow* msft = open(u"MSFT"_s);
    ASSERT_NE(msft, nullptr);
    EXPECT_TRUE(msft->history_chart()->is_empty());
    EXPECT_EQ(msft->history_chart()->empty_label()->text(),
              u"No forward-factor history for this setup yet.\nEvery scan and the live stream add to it."_s);
    msft->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(msft));
    // isVisible() is true only when the parents are shown as well, so these checks need the window
    // on screen first.
    EXPECT_TRUE(msft->history_chart()->empty_label()->isVisible());
    EXPECT_FALSE(msft->history_chart()->plot()->isVisible());
    ASSERT_TRUE(msft->grab().toImage().save(screenshot_path(u"setup_ff_history_empty.png"_s)));
}

// Answers come back in order; one overtaken by a later request is not shown.
TEST_F(HistoryUiTest, AnOvertakenTrendAnswerIsDropped)
{
    ASSERT_NO_FATAL_FAILURE(seed());
    MainWindow& w = window();
    ScanResultsModel& model = *w.results_model();
    model.set_rows({row(u"AAPL"_s, 0.27)});
    // The spy starts after the rows are set, so it does not count signals from setting them.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    w.scanner_page()->refresh_trends();
    // No events run between the two calls, so the second request is made before the first can be
    // answered.
    w.scanner_page()->refresh_trends();
    settle(w);
    int trend_updates = 0;
    // The third argument of dataChanged lists the roles. Counting only updates with the trend role
    // keeps other repaints of the rows out of the result.
    for (const QList<QVariant>& args : changed)
        trend_updates += args.value(2).value<QList<int>>().contains(TREND_ROLE) ? 1 : 0;
    EXPECT_EQ(trend_updates, 1);
    EXPECT_EQ(model.trends().value(model.row_key(row(u"AAPL"_s, 0))).size(), qsizetype(stored_trend(u"AAPL"_s).size()));
}

// Another program holding the history's write lock (a VACUUM, a long
// transaction): the scan shows at once and lands once the lock is gone.
TEST_F(HistoryUiTest, ALockedHistoryNeverHoldsUpTheWindow)
{
    MainWindow& w = window();
    // Waits until the window's history is open, so that its file and tables exist before other
    // connections use them.
    w.history()->sync();
    ASSERT_TRUE(w.history()->ok());
    // Counts stored rows over the connection named "reader", independently of the window. That
    // connection must be open before the first call.
    const auto scan_rows = [] {
        QSqlDatabase db = QSqlDatabase::database(u"reader"_s);
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(u"SELECT count(*) FROM scan_rows"_s) && q.next());
        return q.value(0).toInt();
    };
    test::LogCapture logs;
    {
        QSqlDatabase lock = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"lock"_s);
        lock.setDatabaseName(HistoryStore::default_path());
        ASSERT_TRUE(lock.open());
        // Takes SQLite's write lock at once instead of at the first write. Others can still read,
        // which is why the counts below work while the lock is held.
        ASSERT_TRUE(QSqlQuery(lock).exec(u"BEGIN IMMEDIATE"_s));
        QSqlDatabase reader = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"reader"_s);
        reader.setDatabaseName(HistoryStore::default_path());
        ASSERT_TRUE(reader.open());

        w.scanner_page()->on_scan_finished({row(u"AAPL"_s, 0.27), row(u"MSFT"_s, 0.12)});
        EXPECT_EQ(w.results_model()->rowCount(), 2);
        w.results_live()->refresh_result_rows({u"0"_s, u"1"_s});
        EXPECT_EQ(scan_rows(), 0) << "the window handed the scan on and went on";
        // Waiting for the warning proves that the locked file was noticed while the lock was held,
        // so the later success is a recovery and not a first attempt that came after the commit.
        ASSERT_TRUE(test::wait_until([&] { return logs.any_starts_with(u"WARN History store "_s); }))
            << logs.lines().join(u'\n').toStdString();
        EXPECT_EQ(scan_rows(), 0);

        ASSERT_TRUE(QSqlQuery(lock).exec(u"COMMIT"_s));
        settle(w);
        EXPECT_EQ(scan_rows(), 2) << "kept and written once the lock was gone";
        // One warning covers the whole time the file was locked.
        EXPECT_EQ(logs.lines().filter(u"WARN History"_s).size(), 1) << logs.lines().join(u'\n').toStdString();
        EXPECT_TRUE(logs.any_starts_with(u"INFO History writes work again"_s));
        lock.close();
        reader.close();
    }
    // Removed only after the block above has ended: Qt expects no database handle or query to be
    // using a connection when it is removed.
    QSqlDatabase::removeDatabase(u"lock"_s);
    QSqlDatabase::removeDatabase(u"reader"_s);
}

// The history chart's time axis is New York's, whatever the machine's zone,
// in winter and in summer time alike.
struct EtAxisCase {
    const char* name;
    QDate day;
    int first_hour; // the lowest and highest New York hour a tick may show
    int last_hour;
};

// Needs neither a history nor a main window, since the points are handed straight to the chart.
class HistoryChartAxis : public ::testing::TestWithParam<EtAxisCase> {};

// The UTC hours 14 to 17 are 9 to 12 in New York in winter (UTC-5) and 10 to 13 in summer (UTC-4).
// The lowest allowed hour is one less, for a tick just before the first point. Labels in UTC would
// start at 14 and fail in both seasons.
TEST_P(HistoryChartAxis, ShowsNewYorkTimeAndSaysSo)
{
    const EtAxisCase& c = GetParam();
    FfHistoryChart chart;
    chart.resize(900, 360);
    std::vector<FfPoint> points;
    // 14:00 to 17:00 UTC.
    for (int h = 14; h <= 17; ++h)
        points.push_back({QDateTime(c.day, QTime(h, 0), Qt::UTC), 0.1 * (h - 13), false});
    chart.set_points(points);

    QCPAxis* x = chart.plot()->xAxis;
    EXPECT_EQ(x->label(), u"Time (ET)"_s);
    const QVector<QString> labels = x->tickVectorLabels();
    // Without labels the loop below would check nothing and pass.
    ASSERT_FALSE(labels.isEmpty());
    const QString day = chart.plot()->locale().toString(c.day, u"MMM d"_s);
    for (const QString& label : labels) {
        ASSERT_TRUE(label.startsWith(day + u' ')) << label.toStdString();
        // Drops the month and day, then keeps what precedes the colon: "Dec 15 09:30" becomes
        // "09:30" and then 9.
        const int hour = label.section(u' ', 2).section(u':', 0, 0).toInt();
        EXPECT_GE(hour, c.first_hour) << label.toStdString();
        EXPECT_LE(hour, c.last_hour) << label.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Seasons, HistoryChartAxis,
                         ::testing::Values(EtAxisCase{"Winter", QDate(2026, 12, 15), 8, 12},
                                           EtAxisCase{"Summer", QDate(2026, 7, 1), 9, 13}),
                         [](const auto& info) { return std::string(info.param.name); });
