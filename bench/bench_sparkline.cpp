// The results table's full repaint, 300 rows, with and without the "FF trend"
// sparkline column, in the same run: the column must add under 10 %.
#include "ui/delegates.h"
#include "ui/models.h"
#include "ui/theme.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QSortFilterProxyModel>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

constexpr int ROWS = 300;
// Used both as the rows' section size and for the view's height, 300 x 28 = 8400 pixels of rows,
// so that all of them are visible.
constexpr int ROW_HEIGHT = 28;

// The member order matters: destruction runs backwards, so the view goes before the proxy it
// shows, and the proxy before its model.
struct Table {
    ScanResultsModel model;
    QSortFilterProxyModel proxy;
    QTableView view;
    QImage image;

    Table()
    {
        // A fixed seed gives the same factors and trends, and so the same sort order and
        // sparklines, in each run.
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> ff(-0.2, 0.8);
        std::vector<ScanResult> rows;
        QHash<QString, QList<double>> trends;
        for (int i = 0; i < ROWS; ++i) {
            ScanResult r;
            r.ticker = u"T%1"_s.arg(i);
            r.price = 100 + i;
            r.market_cap = 1e9 * (i + 1);
            r.strike = 100 + i;
            r.front_dte = 21;
            r.back_dte = 45;
            r.f_bid = 1.2, r.f_ask = 1.3, r.b_bid = 2.0, r.b_ask = 2.1;
            r.front_iv = 0.4, r.back_iv = 0.35, r.fwd_iv = 0.3;
            r.fwd_factor = ff(rng);
            r.debit = 0.8;
            r.earnings = u"2030-01-01"_s;
            rows.push_back(r);
            QList<double> days;
            for (int d = 0; d < TREND_DAYS; ++d)
                days << ff(rng);
            trends.insert(r.ticker, days);
        }
        model.set_rows(std::move(rows));
        model.set_trends(std::move(trends));
        proxy.setSourceModel(&model);
        proxy.setSortRole(SORT_ROLE);
        // The view takes ownership of the header. It does not own a delegate, so that one is given
        // the view as its parent to be deleted with it.
        view.setHorizontalHeader(new SortHeaderView);
        view.setItemDelegate(new SignedFlashDelegate(&view));
        view.setModel(&proxy);
        view.setShowGrid(false);
        view.setSortingEnabled(true);
        view.sortByColumn(int(ScanColumn::FwdFactor), Qt::DescendingOrder);
        view.verticalHeader()->hide();
        view.verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
        view.horizontalHeader()->setStretchLastSection(true);
        const QFontMetrics fm(view.horizontalHeader()->font());
        int width = 0;
        for (int c = 0; c < model.columnCount(); ++c) {
            // The larger of the column's own width and its header text plus 34 pixels: a 60-pixel
            // column with a 40-pixel header becomes 74 wide.
            const int w = std::max(model.column(c).width, fm.horizontalAdvance(model.column(c).header) + 34);
            view.setColumnWidth(c, w);
            width += w;
        }
        // Every row on screen: the repaint covers the whole table.
        view.resize(width + 4, HEADER_HEIGHT + ROWS * ROW_HEIGHT + 4);
        view.show();
        // Lets the pending show and layout events run now instead of during the first timed
        // repaint.
        QApplication::processEvents();
        image = QImage(view.size(), QImage::Format_ARGB32_Premultiplied);
    }

    // Both cases use the same table and differ only in whether this column is hidden.
    void show_trend(bool on) { view.setColumnHidden(int(ScanColumn::FfTrend), !on); }
    // Draws the viewport alone, without the headers, into an image allocated once, so neither
    // header painting nor allocation is timed.
    void repaint() { view.viewport()->render(&image); }
};

// Built in main, after the application, and gone before it: widgets must not outlive QApplication.
std::unique_ptr<Table> g_table;

// Valid only between the make_unique and the reset in main.
Table& table()
{
    return *g_table;
}

void BM_Repaint300Rows(benchmark::State& state)
{
    Table& t = table();
    // Set before the loop, so switching the column is not timed. Argument 0 hides it, 1 shows it.
    t.show_trend(state.range(0) != 0);
    for (auto _ : state)
        t.repaint();
    state.SetLabel(state.range(0) ? "with FF trend" : "without FF trend");
}
BENCHMARK(BM_Repaint300Rows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// CPU time used by the calling thread, in milliseconds: 2 s and 500,000 ns give 2000.5. Time spent
// waiting does not count.
double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Interleaved pairs on this thread's CPU time, so other work on a shared
// machine neither lands on one side nor counts.
void print_ratio()
{
    Table& t = table();
    // An odd number, so after sorting the median is one element, index 30, with 30 values on
    // either side.
    constexpr int PAIRS = 61;
    std::vector<double> without, with;
    for (int i = 0; i < PAIRS; ++i) {
        for (bool on : {false, true}) {
            t.show_trend(on);
            // Read after the column is switched, so the cost of hiding or showing it is left out.
            const double start = thread_cpu_ms();
            t.repaint();
            (on ? with : without).push_back(thread_cpu_ms() - start);
        }
    }
    std::sort(without.begin(), without.end());
    std::sort(with.begin(), with.end());
    const double a = without[PAIRS / 2];
    const double b = with[PAIRS / 2];
    // With medians of 10.0 ms and 10.8 ms this prints a ratio of 1.080 and +8.0 %. The target is
    // only printed; missing it does not change the exit code.
    std::printf("300-row repaint, thread CPU, median of %d interleaved pairs: without %.2f ms, with FF trend %.2f ms, "
                "ratio %.3f (+%.1f %%; target < 10 %%)\n",
                PAIRS, a, b, b / a, (b / a - 1.0) * 100.0);
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks its platform plugin when it is constructed. With
    // offscreen no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Applied before the table is built, because the table's constructor measures header text to
    // set the column widths.
    apply_theme(app);
    g_table = std::make_unique<Table>();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Needs the table, so it runs before the reset below.
    print_ratio();
    std::fflush(stdout);
    g_table.reset();
    return 0;
}
