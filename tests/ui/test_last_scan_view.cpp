// The last completed scan's rows come back, captioned and streaming, after a
// sign-out and after a restart; a scan that fails or is cancelled keeps them.
#include "ui/main_window.h"

#include "base/config.h"
#include "history/history_store.h"
#include "history/history_writer.h"
#include "scan/last_scan.h"
#include "session/api_session.h"
#include "stream/live.h"
#include "ui/models.h"

#include "gui_fixture.h"
#include "log_capture.h"
#include "sim_expected.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <chrono>

using namespace kestrive;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Scans started with the Run button cover these six tickers; ZZZZ, searched for further down, is
// not among them.
const QStringList WATCHLIST{u"SPY"_s, u"QQQ"_s, u"AAPL"_s, u"MSFT"_s, u"KO"_s, u"JPM"_s};

// Each test may go through several windows. signed_in_window() replaces both session and window,
// so a reference taken from ui(), model() or window() before that call must not be used after it;
// only copied rows, captions and bytes can be compared across windows.
class LastScanViewTest : public test::WindowTest {
protected:
    void SetUp() override
    {
        test::WindowTest::SetUp();
        use_watchlist(WATCHLIST);
        sign_in();
        capture_boxes();
    }

    // A window as the session loop makes one after a sign-in: a new session, signed in, the same state directory.
    MainWindow& signed_in_window()
    {
        // The window holds a raw pointer to the session, so it has to be closed before the next
        // line destroys that session.
        close_window();
        m_session = std::make_unique<ApiSession>();
        sign_in();
        m_session->ensure(); // signed in, as the sign-in window leaves it
        // The clock reads m_now on each call, so the time stands still for the window unless a
        // test changes m_now.
        m_window = std::make_unique<MainWindow>(m_session.get(), nullptr, [this] { return m_now; });
        m_window->show();
        return *m_window;
    }

    // Both accessors go through window() on each call, so they follow to whichever window was made
    // last.
    ScannerUi& ui() { return *window().scanner_page()->ui(); }
    ScanResultsModel& model() { return *window().results_model(); }

    // Waits for the worker pointer to become null. That is also so before a scan starts, so call
    // this after the click that starts one. It returns true for a failed or cancelled scan too;
    // callers tell those apart by the status text. After 120 s it gives up.
    bool scan_done()
    {
        return test::wait_until([&] { return window().scan_worker() == nullptr; }, 120s);
    }

    // Waits for a pending save, then reads the whole file. A file that can't be opened gives an
    // empty array, so callers first assert that the bytes are not empty; otherwise two missing
    // files would compare as equal.
    QByteArray saved_bytes()
    {
        window().scanner_page()->wait_for_last_scan_saved();
        QFile f(LAST_SCAN_PATH());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // A fixed clock: the history takes no live sample while the test runs.
    QDateTime m_now = QDateTime::currentDateTime();
};

} // namespace

// Scans once, signs out, then builds two more windows on the same state directory and holds each
// against the saved file and against copies taken from the first window.
TEST_F(LastScanViewTest, RowsComeBackCaptionedAndStreamingAfterSignOutAndRestart)
{
    signed_in_window();
    EXPECT_TRUE(ui().last_scan->isHidden()) << "no scan yet, no caption";
    QTest::mouseClick(ui().run, Qt::LeftButton);
    ASSERT_TRUE(scan_done());
    // A copy, because the model goes away with its window while these rows are needed in both
    // passes of the loop.
    const std::vector<ScanResult> scanned = model().rows();
    // Two rows at least, so that the first, whose price is moved later, and the last, looked up in
    // the history, are different ones.
    ASSERT_GT(scanned.size(), 1u);
    const QString caption = ui().last_scan->text();
    EXPECT_TRUE(ui().last_scan->isVisible());
    // The row count goes into the pattern, so with 5 rows the caption has to end in "5 setups".
    // The time is checked for its shape only.
    EXPECT_TRUE(
        QRegularExpression(u"^Scanned \\d\\d:\\d\\d ET · %1 setups$"_s.arg(scanned.size())).match(caption).hasMatch())
        << caption.toStdString();
    // This call also waits for the save, so load_last_scan() reads a finished file.
    ASSERT_FALSE(saved_bytes().isEmpty());
    const std::optional<LastScan> saved = load_last_scan();
    ASSERT_TRUE(saved);
    // The saved time and the row count are enough to rebuild the same caption.
    EXPECT_EQ(last_scan_caption(saved->scanned_at, int(scanned.size()), QDateTime::currentDateTimeUtc()), caption);

    // Sign out as the Settings page does; the session loop then signs in again on a new window.
    test::when_modal([](QWidget* modal) { qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click(); });
    // The click on Yes is arranged before this call, since it has to come while the modal box is
    // open.
    window().sign_out();
    ASSERT_TRUE(window().is_shut_down());
    EXPECT_TRUE(QFile::exists(LAST_SCAN_PATH())) << "signing out keeps the last scan";

    // Both passes run the same steps. The first follows a sign-out; the second replaces a window
    // that was merely closed.
    for (const char* how : {"sign-in", "restart"}) {
        SCOPED_TRACE(how);
        // Starts before the window is built, so that the restore message is caught, and anew in
        // each pass, so that an earlier message can't satisfy the check.
        test::LogCapture logs;
        MainWindow& w = signed_in_window();
        EXPECT_EQ(model().rows(), std::vector<ScanResult>(saved->rows.begin(), saved->rows.end()));
        // Stops the test here on a mismatch, as the loop below indexes both lists by the same
        // count.
        ASSERT_EQ(model().rows().size(), scanned.size());
        for (std::size_t i = 0; i < scanned.size(); ++i) {
            EXPECT_EQ(model().rows()[i].ticker, scanned[i].ticker);
            EXPECT_EQ(model().rows()[i].front_sym, scanned[i].front_sym);
            EXPECT_EQ(model().rows()[i].back_expiry, scanned[i].back_expiry);
        }
        EXPECT_EQ(ui().results_stack->currentWidget(), ui().table);
        EXPECT_EQ(ui().filter_badge->text(), u"All rows (%1)"_s.arg(scanned.size()));
        EXPECT_EQ(ui().last_scan->text(), caption);
        EXPECT_TRUE(ui().last_scan->isVisible());
        EXPECT_TRUE(logs.has(u"Restored %1 row(s) of the last scan"_s.arg(scanned.size())));

        // Streaming, as after a scan: a moved underlying re-prices its row.
        EXPECT_TRUE(w.results_feed()->is_active());
        ASSERT_TRUE(test::wait_until([&] { return ui().live_state == LIVE_ON; }, 30s))
            << ui().live_badge->text().toStdString();
        EXPECT_TRUE(ui().live_badge->text().startsWith(u"Live: "_s)) << ui().live_badge->text().toStdString();
        const QString ticker = scanned.front().ticker;
        const int row = *model().index_of_ticker(ticker);
        const double before = model().row_at(row)->price;
        // A rise of 3 % on the current quote, say from 100 to 103. Starting from the current quote
        // makes the second pass move the price again instead of setting the same value twice.
        m_sim.market().set_spot(ticker, test::quote_price(*m_sim.market().quote(ticker)) * 1.03);
        ASSERT_TRUE(test::wait_until([&] { return model().row_at(row)->price != before; }, 30s));

        // The history holds the scan once: restoring is no new scan (the live rows are sampled as ever).
        w.history()->sync();
        HistoryStore::Options read_only;
        // The window still has its own history open, so this second store on the same path only
        // reads.
        read_only.read_only = true;
        HistoryStore reader(
            HistoryStore::default_path(), [this] { return m_now; }, read_only);
        const std::vector<FfPoint> points = reader.series(scanned.back());
        // Live samples are left out of the count. Had each restore been recorded as a scan, the
        // first pass would find 2 points here and the second 3.
        EXPECT_EQ(std::count_if(points.begin(), points.end(), [](const FfPoint& p) { return !p.live; }), 1);
    }
    window().resize(1580, 920);
    QApplication::processEvents();
    EXPECT_TRUE(window().grab().save(test::screenshot_path(u"last_scan_restored.png"_s)));
}

TEST_F(LastScanViewTest, AFailedOrCancelledScanKeepsTheSavedRows)
{
    nlohmann::ordered_json s = load_settings();
    // Saved before the window is made, so that its scans start with a single worker.
    s["chain_fetch_workers"] = 1; // a cancel lands while the chains are still coming
    save_settings(s);
    signed_in_window();
    QTest::mouseClick(ui().run, Qt::LeftButton);
    ASSERT_TRUE(scan_done());
    const QByteArray kept = saved_bytes();
    ASSERT_FALSE(kept.isEmpty());
    const std::vector<ScanResult> rows = model().rows();
    const QString caption = ui().last_scan->text();

    ui().search->setText(u"ZZZZ"_s);
    QTest::mouseClick(ui().search_button, Qt::LeftButton);
    ASSERT_TRUE(scan_done());
    EXPECT_EQ(ui().status->text(), u"ZZZZ: no usable option chain for 21/45 DTE (no_chain_data:1)."_s);
    // Compares the bytes, so even a rewrite with the same rows but another time would show.
    EXPECT_EQ(saved_bytes(), kept) << "a failed search";
    EXPECT_EQ(ui().last_scan->text(), caption) << "the table still holds that scan";
    EXPECT_TRUE(ui().last_scan->isVisible());

    // With one worker and at least one request for each chain, six tickers take 6 × 150 = 900 ms
    // or more, which leaves time for the second click.
    m_sim.set_rest_latency_ms(150);
    QTest::mouseClick(ui().run, Qt::LeftButton);
    EXPECT_TRUE(ui().last_scan->isHidden()) << "a full scan empties the table it captioned";
    // The same button cancels while a scan is running, so the first scan must not have ended by
    // now.
    QTest::mouseClick(ui().run, Qt::LeftButton); // Cancel
    ASSERT_TRUE(scan_done());
    EXPECT_EQ(ui().status->text(), u"Scan cancelled."_s);
    EXPECT_EQ(saved_bytes(), kept) << "a cancelled scan";
    m_sim.set_rest_latency_ms(0);

    // A new window has no rows of its own, so what it shows must come from the file that outlived
    // both scans.
    signed_in_window();
    EXPECT_EQ(model().rows().size(), rows.size());
    EXPECT_EQ(ui().last_scan->text(), caption);
}
