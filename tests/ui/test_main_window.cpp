/*
 * Drives a real main window through its life: construction from stored settings and positions,
 * navigation, the market light and its calendar, sign-out, the filters dialog and shutdown with
 * workers still running. State files and settings are written before the window is made, because
 * its constructor reads them. Modal dialogs are answered by a callback armed before the call that
 * opens them. Results that arrive through the event loop are polled with wait_until(), while
 * effects promised on return are checked straight after the call. The session, simulator and home
 * directory belong to the fixture and are shared by window and test body.
 */
#include "base/credentials.h"
#include "ui/main_window.h"

#include "base/config.h"
#include "core/market_clock.h"
#include "session/api_session.h"
#include "stream/live.h"
#include "stream/quote_stream.h"
#include "ui/delegates.h"
#include "ui/dialogs.h"
#include "ui/login.h"
#include "ui/models.h"
#include "ui/theme.h"

#include "gui_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

#include <atomic>
#include <memory>

using namespace kestrive;
using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// Arms the answer to a message box, so it has to run before the call that opens the box. The box
// must offer the given button, since button() returns null for one it lacks. The ASSERT inside the
// lambda leaves the lambda alone; the test body carries on after it.
void answer_box(QMessageBox::StandardButton answer)
{
    test::when_modal([answer](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        box->button(answer)->click();
    });
}

// A worker that sleeps in short steps until it is cancelled (or never
// listens), then lingers `after_cancel_ms`.
class SleepyWorker : public QThread {
public:
    // A parent, when given, deletes the worker with itself. Destroying a QThread that is still
    // running aborts the process, so a parent window has to outlive run().
    explicit SleepyWorker(int total_ms, bool listens = true, int after_cancel_ms = 100, QObject* parent = nullptr)
        : QThread(parent), m_total_ms(total_ms), m_listens(listens), m_after_cancel_ms(after_cancel_ms)
    {
    }
    // Raises a flag and returns at once; run() sees it at its next 10 ms step. The flag is atomic
    // because the two sides are different threads.
    void cancel() { m_cancelled = true; }
    bool was_cancelled() const { return m_cancelled; }
    // Written last in run(), after the linger as well, so true means that the work is over and not
    // merely that cancelling was asked for.
    std::atomic<bool> done{false};

protected:
    // With (20000, true, 300) and a cancel right after the start, the loop notices within about 10
    // ms, lingers 300 ms and ends after roughly 0.3 s instead of 20 s. With listens false the flag
    // is ignored and the full total_ms passes.
    void run() override
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < m_total_ms) {
            if (m_listens && m_cancelled) {
                // The linger separates a caller that waits from one that merely cancels: the
                // latter would return while done is still false.
                QThread::msleep(m_after_cancel_ms);
                break;
            }
            QThread::msleep(10);
        }
        done = true;
    }

private:
    int m_total_ms;
    bool m_listens;
    int m_after_cancel_ms;
    std::atomic<bool> m_cancelled{false};
};

// Builds a wall-clock time in the exchange's zone, so the expected market state doesn't depend on
// the zone of the machine running the test.
QDateTime ny(int y, int m, int d, int hh, int mm, int ss)
{
    return QDateTime(QDate(y, m, d), QTime(hh, mm, ss), NY);
}

class MainWindowTest : public test::WindowTest {
protected:
    // The probe result is set through a free function and so isn't tied to the fixture's lifetime,
    // which is why TearDown calls it again without an argument. It comes after the base SetUp and
    // before any window exists, because the window reports a lacking store while it is being
    // built.
    void SetUp() override
    {
        test::WindowTest::SetUp();
        reprobe_keyring_for_tests(true);
    }
    void TearDown() override
    {
        test::WindowTest::TearDown();
        reprobe_keyring_for_tests();
    }

    // The window gets a bare pointer to the fixture's session. Held as a local in the test body,
    // it is destroyed before the fixture and therefore before that session.
    std::unique_ptr<MainWindow> make_window(DateTimeClock clock = {})
    {
        return std::make_unique<MainWindow>(m_session.get(), nullptr, std::move(clock));
    }

    // The file is closed, and so flushed, when f leaves scope, so a window made next reads the
    // whole content. A failed open ends this helper but not the calling test.
    void write_state_file(const QString& name, const QByteArray& bytes)
    {
        QDir().mkpath(m_home.state_dir());
        QFile f(m_home.state_dir() + u"/"_s + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

// The %1 is filled by a plain byte replace, which lets one template yield several positions that
// differ in id alone.
const char* POSITION = R"({"id": "%1", "ticker": "AAPL", "strike": 150, "front_expiry": "2030-01-18",
                           "back_expiry": "2030-02-15", "front_credit": 2.5, "back_paid": 3.75})";

} // namespace

TEST_F(MainWindowTest, BuildsTheFrameAndLoadsTheUsablePositions)
{
    // Four entries, two of them usable: 42 is no object and {"id": "x"} lacks the other fields.
    // Hence two rows and two skip warnings below, with "bbb" moving up to row 1.
    const QByteArray positions = "[" + QByteArray(POSITION).replace("%1", "aaa") + ", 42, {\"id\": \"x\"}, "
        + QByteArray(POSITION).replace("%1", "bbb") + "]";
    write_state_file(u"positions.json"_s, positions);
    json settings = load_settings();
    settings["iv_method"] = "Provided Data";
    settings["chain_cache_ttl_days"] = 3;
    save_settings(settings);

    // Capturing starts before the window is made, since the skip warnings and the start messages
    // are logged during construction.
    test::LogCapture logs;
    auto w = make_window();
    EXPECT_EQ(w->windowTitle(), u"Kestrive"_s);
    EXPECT_EQ(w->size(), QSize(1580, 920));
    EXPECT_EQ(w->minimumSize(), QSize(1100, 700));
    EXPECT_EQ(w->live_iv_method(), u"Provided Data"_s);
    // The setting is in days and the session counts seconds: 3 days become 259200.
    EXPECT_EQ(m_session->chain_ttl(), 3 * 86400);

    ASSERT_EQ(w->positions_model()->rowCount(), 2);
    EXPECT_EQ(w->positions_model()->rows()[1].id, u"bbb"_s);
    EXPECT_EQ(logs.count(u"WARN Skipping stored position"_s), 2);
    // The model now holds two of the file's four entries, so writing it back over the file would
    // lose the other two; the flag is up after such a load.
    EXPECT_TRUE(positions_backup_needed());
    EXPECT_EQ(w->results_model()->rowCount(), 0);
    EXPECT_EQ(w->results_feed()->name(), u"results"_s);
    EXPECT_EQ(w->positions_feed()->name(), u"positions"_s);

    EXPECT_TRUE(logs.has(u"INFO Kestrive started"_s));
    EXPECT_TRUE(logs.has(u"INFO Log file: "_s + LOG_PATH()));

    // The position in this array is the page's index in the stack and its button's index on the
    // rail, so reordering pages means reordering this list.
    const std::pair<QString, QString> pages[] = {
        {u"Scanner"_s, u"Rank calendar spreads across the watchlist by forward factor"_s},
        {u"Positions"_s, u"Open calendar spreads with live P/L"_s},
        {u"Settings"_s, u"Session, scan parameters and cached data"_s},
        {u"Logs"_s, u"Every scan phase and DXLink frame · "_s + LOG_PATH()},
        {u"Alerts"_s, u"Forward-factor alerts raised since Kestrive started, newest first"_s},
    };
    ASSERT_EQ(w->stack()->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(w->view_header(i)->title->text(), pages[i].first);
        EXPECT_EQ(w->view_header(i)->subtitle->text(), pages[i].second);
        EXPECT_EQ(w->view_header(i)->parentWidget(), w->stack()->widget(i));
    }
    EXPECT_EQ(w->stack()->currentIndex(), 0);
    EXPECT_TRUE(w->rail()->button(0)->isChecked());
    EXPECT_EQ(w->calendar_timer().interval(), CALENDAR_REFRESH_MS);
    EXPECT_TRUE(w->calendar_timer().isActive());
}

TEST_F(MainWindowTest, WithoutACredentialStoreTheStartWarns)
{
    // Overrides the value from SetUp and has to precede make_window(), because the warning is
    // logged while the window starts.
    reprobe_keyring_for_tests(false);
    test::LogCapture logs;
    auto w = make_window();
    EXPECT_TRUE(logs.any_starts_with(u"WARN No OS credential store available"_s));
}

TEST_F(MainWindowTest, RailNavigatesAndCollapsesToGlyphs)
{
    auto w = make_window();
    // isVisible() is false for every child of a hidden window, so without show() the wordmark
    // check further down would pass for nothing.
    w->show();
    NavRail* rail = w->rail();
    QSignalSpy selected(rail, &NavRail::selected);

    rail->button(2)->click();
    EXPECT_EQ(selected.count(), 1);
    EXPECT_EQ(w->stack()->currentIndex(), 2);
    EXPECT_TRUE(rail->button(2)->isChecked());
    EXPECT_FALSE(rail->button(0)->isChecked());
    // Checks the programmatic route: the button changes as with a click, but no signal goes out,
    // so a caller that moves the rail to match a page doesn't trigger navigation again.
    rail->set_current(3);
    EXPECT_TRUE(rail->button(3)->isChecked());
    EXPECT_EQ(selected.count(), 1); // set_current never emits

    EXPECT_EQ(rail->width(), RAIL_EXPANDED);
    // Labels switch to tooltips at once while the width is animated. The text checks therefore
    // follow the click directly and only the width is waited for. Button 1, for example, loses its
    // text and gets the tooltip "Positions (Ctrl+2)".
    rail->collapse_button()->click();
    EXPECT_FALSE(rail->is_expanded());
    const QString labels[] = {u"Scanner"_s, u"Positions"_s, u"Settings"_s, u"Logs"_s};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rail->button(i)->text(), QString());
        EXPECT_EQ(rail->button(i)->toolTip(), labels[i] + u" (Ctrl+"_s + QString::number(i + 1) + u')');
    }
    EXPECT_EQ(rail->collapse_button()->text(), QString());
    EXPECT_FALSE(rail->wordmark()->isVisible());
    ASSERT_TRUE(test::wait_until([&] { return rail->width() == RAIL_COLLAPSED; }));

    // Expanding, then collapsing again mid-flight, starts from where the rail is.
    rail->toggle();
    EXPECT_EQ(rail->button(1)->text(), u"  Positions"_s);
    // Held half-way by hand: a loaded machine could otherwise finish the flight before the reversal.
    rail->animation()->pause();
    rail->animation()->setCurrentTime(RAIL_ANIMATION_MS / 2);
    ASSERT_TRUE(test::wait_until([&] { return rail->width() > RAIL_COLLAPSED + 10; }));
    const int mid = rail->width();
    rail->toggle();
    // The reversed flight has to begin at the current width. Had the start value stayed at
    // RAIL_EXPANDED, the rail would jump open before closing.
    auto* anim = qobject_cast<QPropertyAnimation*>(rail->animation()->animationAt(0));
    ASSERT_NE(anim, nullptr);
    EXPECT_GE(anim->startValue().toInt(), mid);
    EXPECT_LT(anim->startValue().toInt(), RAIL_EXPANDED);
    EXPECT_EQ(anim->endValue().toInt(), RAIL_COLLAPSED);
    EXPECT_EQ(anim->duration(), RAIL_ANIMATION_MS);
    ASSERT_TRUE(test::wait_until([&] { return rail->width() == RAIL_COLLAPSED; }));
}

TEST_F(MainWindowTest, MarketLightChangesWithItsTooltipsInOneTick)
{
    // Monday 2030-01-07, a regular session.
    QDateTime now = ny(2030, 1, 7, 15, 59, 59);
    // The clock lambda holds now by reference, so assigning to now moves the bar's time and tick()
    // can be called by hand instead of waiting for the one-second timer. now is declared first
    // because the bar must not outlive it.
    MarketStatusBar bar(nullptr, [&now] { return now; });
    const auto tips = [&bar] {
        return QStringList{bar.dot()->toolTip(), bar.state_label()->toolTip(), bar.clock_label()->toolTip(),
                           bar.toolTip()};
    };
    EXPECT_EQ(bar.state_label()->text(), u"OPEN"_s);
    EXPECT_EQ(bar.state_label()->property("tone").toString(), u"open"_s);
    EXPECT_EQ(bar.dot()->colour(), qcolor(T::MARKET_OPEN));
    EXPECT_EQ(bar.timer().interval(), 1000);

    // One second later the session ends: 15:59:59 is still open, 16:00:00 is already closed.
    now = ny(2030, 1, 7, 16, 0, 0);
    bar.tick();
    // The expected text comes from market_status() itself, so the check is that all four tooltips
    // agree with it, not how it is worded.
    const QString closed_tip = market_status(now).tooltip;
    EXPECT_EQ(bar.state_label()->text(), u"CLOSED"_s);
    EXPECT_EQ(bar.state_label()->property("tone").toString(), u"closed"_s);
    EXPECT_EQ(bar.dot()->colour(), qcolor(T::MARKET_CLOSED));
    EXPECT_EQ(tips(), QStringList(4, closed_tip));
    EXPECT_EQ(bar.clock_label()->text(), format_nyc(now));

    // Further ticks in the same state only move the clock.
    bar.dot()->setToolTip(u"untouched"_s);
    now = now.addSecs(1);
    bar.tick();
    EXPECT_EQ(bar.clock_label()->text(), format_nyc(now));
    EXPECT_EQ(bar.dot()->toolTip(), u"untouched"_s);

    // A calendar arriving refreshes the light at once: the day is a holiday.
    now = ny(2030, 1, 7, 11, 0, 0);
    bar.tick();
    EXPECT_EQ(bar.state_label()->text(), u"OPEN"_s);
    MarketCalendar calendar;
    calendar.holidays.push_back(QDate(2030, 1, 7));
    // No tick() follows: the same instant turns from OPEN to CLOSED by the holiday alone.
    bar.set_calendar(calendar);
    EXPECT_EQ(bar.state_label()->text(), u"CLOSED"_s);
    EXPECT_EQ(tips(), QStringList(4, market_status(now, calendar).tooltip));
}

TEST_F(MainWindowTest, MarketCalendarFetchRunsOnceAtATime)
{
    m_session->set_credentials(secret(), refresh());
    // Keeps the first request in flight long enough for the second fetch to meet a running worker.
    // With an instant reply the first could be over by then and the single-request count would
    // prove nothing.
    m_sim.set_rest_latency_ms(400);
    test::LogCapture logs;
    auto w = make_window();
    // The first fetch starts 300 ms after construction, by itself.
    ASSERT_TRUE(test::wait_until([&] { return w->calendar_worker() != nullptr; }));
    MarketCalendarWorker* first = w->calendar_worker();
    w->fetch_market_calendar();
    EXPECT_EQ(w->calendar_worker(), first);
    ASSERT_TRUE(test::wait_until([&] { return w->status_bar()->calendar().has_value(); }));
    EXPECT_EQ(m_sim.counters().holidays_requests, 1);
}

TEST_F(MainWindowTest, NoCalendarKeepsTheLocalLight)
{
    test::LogCapture logs; // the session holds no grant: the worker cannot sign in
    auto w = make_window();
    // The log line is the sign that the attempt has ended. Checking for a missing calendar earlier
    // would succeed simply because nothing had been tried yet.
    ASSERT_TRUE(test::wait_until([&] {
        return logs.has(u"DEBU Market calendar unavailable — status light using local hours and weekends only"_s);
    }));
    EXPECT_FALSE(w->status_bar()->calendar().has_value());
}

TEST_F(MainWindowTest, ShutdownTwiceIsHarmless)
{
    m_session->set_credentials(secret(), refresh());
    // Gives shutdown() something to undo: with the session and the stream in use beforehand, the
    // null peek() and the missing client afterwards show a real teardown.
    m_session->ensure();
    auto w = make_window();
    w->quote_stream()->ensure_started();
    w->shutdown();
    EXPECT_TRUE(w->is_shut_down());
    EXPECT_FALSE(w->results_feed()->is_active());
    EXPECT_FALSE(w->quote_stream()->has_client());
    EXPECT_EQ(m_session->peek(), nullptr);
    EXPECT_FALSE(w->calendar_timer().isActive());
    w->shutdown();
    EXPECT_EQ(m_session->peek(), nullptr);
    // Nothing fetches on the reset session afterwards.
    QTest::qWait(CALENDAR_FIRST_FETCH_MS + 200);
    EXPECT_EQ(w->calendar_worker(), nullptr);
}

TEST_F(MainWindowTest, ClosingDuringAScanCancelsItAndWaits)
{
    auto w = make_window();
    w->show();
    // At 20 s the worker can't finish by itself within the limit below, so an early end must come
    // from the cancel callback handed to the window.
    auto* worker = new SleepyWorker(20000, true, 300, w.get());
    w->set_scan_worker(worker, [worker] { worker->cancel(); });
    worker->start();
    QElapsedTimer t;
    t.start();
    w->close();
    EXPECT_TRUE(worker->was_cancelled());
    // Read right after close() returns, without polling: closing has to block until the worker is
    // through its 300 ms linger.
    EXPECT_TRUE(worker->done); // the scan had ended before the feeds and the stream stopped
    EXPECT_LT(t.elapsed(), WORKER_WAIT_MS);
    EXPECT_TRUE(w->is_shut_down());
    // The pointer is cleared through the event loop rather than inside close(), hence the polling.
    ASSERT_TRUE(test::wait_until([&] { return w->scan_worker() == nullptr; }));
}

TEST_F(MainWindowTest, AWorkerOutlastingItsWaitIsKeptAliveUntilItEnds)
{
    auto* session = new ApiSession;
    // Plain pointers, because release_when_idle() takes over the deletion. QPointer turns null
    // when its object is destroyed, which makes that moment observable.
    QPointer<MainWindow> w = new MainWindow(session);
    // Neither worker listens: the resolver cannot be cancelled, this scan ignores it.
    QPointer<SleepyWorker> scan = new SleepyWorker(WORKER_WAIT_MS + 800, false, 0, w);
    QPointer<SleepyWorker> resolve = new SleepyWorker(300, false, 0, w);
    w->set_scan_worker(scan, [s = scan] { s->cancel(); });
    w->set_resolve_worker(resolve);
    scan->start();
    resolve->start();
    w->shutdown();
    EXPECT_TRUE(scan->isRunning());
    EXPECT_TRUE(resolve->done);
    EXPECT_TRUE(w->workers_running());

    // The window is the parent of a running thread, so deleting it now would abort the process. It
    // is hidden at once and destroyed after the scan ends, taking the scan object with it.
    release_when_idle(w, session);
    EXPECT_FALSE(w.isNull());
    EXPECT_FALSE(w->isVisible());
    ASSERT_TRUE(test::wait_until([&] { return w.isNull(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(scan.isNull());
}

TEST_F(MainWindowTest, ReleasingAnIdleWindowDeletesItAtOnce)
{
    auto* session = new ApiSession;
    QPointer<MainWindow> w = new MainWindow(session);
    w->shutdown();
    // With no worker running the deletion happens inside the call, so a caller must not touch the
    // window afterwards.
    release_when_idle(w, session);
    EXPECT_TRUE(w.isNull());
}

TEST_F(MainWindowTest, SignOutAsksFirst)
{
    auto w = make_window();
    w->show();
    QSignalSpy signed_out(w.get(), &MainWindow::signOutRequested);

    answer_box(QMessageBox::No);
    w->sign_out();
    EXPECT_EQ(signed_out.count(), 0);
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->is_shut_down());

    bool open_at_signal = false;
    // Samples the window at the moment of emission. Listeners are told while it is still visible
    // and running; closing and shutdown follow once they have returned.
    QObject::connect(w.get(), &MainWindow::signOutRequested, w.get(),
                     [&] { open_at_signal = w->isVisible() && !w->is_shut_down(); });
    test::when_modal([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), u"Sign out"_s);
        EXPECT_EQ(box->text(), u"Sign out and return to the login screen?\n\nLive streams will be disconnected."_s);
        box->button(QMessageBox::Yes)->click();
    });
    w->sign_out();
    EXPECT_EQ(signed_out.count(), 1);
    EXPECT_TRUE(open_at_signal);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->is_shut_down());
}

TEST_F(MainWindowTest, FiltersDialogAppliesTheSettingsAndClearsOnlyTheTickerCache)
{
    write_state_file(u"ticker_info.json"_s, R"({"AAPL": {"market_cap": 1}})");
    write_state_file(u"chain_cache.bin"_s, "chains");
    std::vector<QString> boxes;
    // Records the title of each box raised, so the test can tell that clearing the cache was
    // confirmed to the user.
    set_message_box_hook(
        [&](QWidget*, QMessageBox::Icon, const QString& title, const QString&) { boxes.push_back(title); });
    auto w = make_window();
    test::LogCapture logs;

    // Cancelled: nothing changes, the cleared ticker cache stays cleared.
    test::when_modal([](QWidget* modal) {
        auto* dialog = qobject_cast<FiltersDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        // Clearing takes effect on the click, not on save, so reject() discards the new lifetime
        // but doesn't bring the ticker file back.
        dialog->clear_cache_button()->click();
        dialog->chain_ttl_spin()->setValue(2);
        dialog->reject();
    });
    w->open_filters();
    EXPECT_EQ(boxes, std::vector<QString>{u"Cache cleared"_s});
    EXPECT_FALSE(QFileInfo::exists(m_home.state_dir() + u"/ticker_info.json"_s));
    EXPECT_TRUE(QFileInfo::exists(m_home.state_dir() + u"/chain_cache.bin"_s));
    EXPECT_EQ(w->settings()["chain_cache_ttl_days"], 7);
    EXPECT_FALSE(logs.has(u"Filters updated"_s));

    test::when_modal([](QWidget* modal) {
        auto* dialog = qobject_cast<FiltersDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->chain_ttl_spin()->setValue(2);
        dialog->front_dte_spin()->setValue(9);
        dialog->save_button()->click();
    });
    // Saving has to reach four places: the window's settings, the file on disk, the session (2
    // days become 172800 s) and the log. The chain cache file stays throughout.
    w->open_filters();
    EXPECT_EQ(w->settings()["chain_cache_ttl_days"], 2);
    EXPECT_EQ(w->settings()["front_dte"], 9);
    EXPECT_EQ(load_settings()["front_dte"], 9);
    EXPECT_EQ(m_session->chain_ttl(), 2 * 86400);
    EXPECT_TRUE(logs.has(u"INFO Filters updated: "_s + QString::fromStdString(dump_one_line(w->settings()))));
    EXPECT_TRUE(QFileInfo::exists(m_home.state_dir() + u"/chain_cache.bin"_s));
}

TEST_F(MainWindowTest, TableFactoryConfiguresTheView)
{
    ScanResultsModel model;
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    // The caller owns the returned view. It is declared after the model and proxy, so it is
    // destroyed before them.
    std::unique_ptr<QTableView> view(make_table(&proxy, &model));
    EXPECT_NE(qobject_cast<SignedFlashDelegate*>(view->itemDelegate()), nullptr);
    auto* header = qobject_cast<SortHeaderView*>(view->horizontalHeader());
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(view->isSortingEnabled());
    EXPECT_EQ(header->sortIndicatorSection(), 0);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_TRUE(header->stretchLastSection());
    EXPECT_FALSE(view->verticalHeader()->isVisible());
    EXPECT_EQ(view->verticalHeader()->defaultSectionSize(), 28);
    EXPECT_EQ(view->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(view->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(view->editTriggers(), QAbstractItemView::NoEditTriggers);
    const QFontMetrics metrics(header->font());
    for (int c = 0; c < model.columnCount(); ++c) {
        const ColumnSpec& col = model.column(c);
        // A column that starts hidden has its width once shown.
        EXPECT_EQ(view->isColumnHidden(c), !col.shown_by_default) << col.header.toStdString();
        // columnWidth() reports 0 for a hidden column, so the column is shown before measuring.
        // The wider of two figures wins: with a configured 98, a 60 px label needs 94 and the
        // width stays 98, while a 70 px label needs 104 and gets it.
        view->setColumnHidden(c, false);
        EXPECT_EQ(view->columnWidth(c), std::max(col.width, metrics.horizontalAdvance(col.header) + 34))
            << col.header.toStdString();
    }
}
