/*
 * Builds the application's main window and ties the session, settings, models, live feeds and
 * pages together. The constructor goes from settings to models, stream and live controllers, and
 * only then to the widgets, because each stage hands its objects to the next. Pages ask for
 * windows, workers and alerts through signals that end in methods here. Shutdown stops the timers,
 * waits a limited time for workers, then takes down the feeds, the stream and the session in that
 * order. A worker that outlasts the wait is handled by release_when_idle or, failing that, by the
 * destructor.
 */
#include "ui/main_window.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/credentials.h"
#include "base/settings.h"
#include "base/thread_affinity.h"
#include "history/history_writer.h"
#include "scan/workers.h"
#include "session/api_session.h"
#include "session/session_workers.h"
#include "stream/live.h"
#include "stream/quote_stream.h"
#include "ui/charts.h"
#include "ui/desktop_notifier.h"
#include "ui/dialogs.h"
#include "ui/login.h"
#include "ui/models.h"
#include "ui/positions_live.h"
#include "ui/results_live.h"
#include "ui/theme.h"
#include "ui/trade_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <memory>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// The desktop's session bus, or none: without an address libdbus would try to
// start a bus of its own, which is no place for a notification to go.
QDBusConnection session_bus_if_any()
{
    // A variable that is set but empty counts as missing too. Constructing a QDBusConnection from
    // a name only looks that name up and opens no bus.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return QDBusConnection(u"kestrive-no-session-bus"_s);
    return QDBusConnection::sessionBus();
}

// Blocks the calling thread for at most WORKER_WAIT_MS and drops the result, so the worker may
// still be running afterwards; workers_running() tells. Empty slots arrive as null and are
// skipped.
void wait_for(QThread* worker)
{
    if (worker && worker->isRunning())
        worker->wait(WORKER_WAIT_MS);
}

} // namespace

MainWindow::MainWindow(ApiSession* session, QWidget* parent, DateTimeClock clock)
    : QMainWindow(parent), m_session(session), m_clock(std::move(clock))
{
    setWindowTitle(window_title(u"Kestrive"_s));
    resize(1580, 920);
    setMinimumSize(1100, 700);

    // Settings are loaded first: the chain lifetime, the history retention and the live
    // controllers below all take values from them.
    m_settings = load_settings();
    m_session->set_chain_ttl(double(chain_ttl_seconds(m_settings)));

    m_results_model = new ScanResultsModel(this);
    // The window's clock, when a test walks one, also times the live samples.
    HistoryWriter::Options history_options;
    history_options.retention_days = history_retention_days(m_settings);
    m_history = std::make_unique<HistoryWriter>(HistoryStore::default_path(), m_clock, history_options);
    m_positions_model = new PositionsModel(this);
    // The session is asked for its token source at each call instead of once here, so the stream
    // keeps no source of its own from this point. The session must outlive the stream.
    m_quote_stream =
        new QuoteStream([session]() -> std::shared_ptr<QuoteTokenSource> { return session->peek(); }, this);
    m_results_live = new ResultsLive(m_results_model, m_quote_stream, m_history.get(), m_settings, this);
    // The callback reads the IV method from the results side whenever it is called, so
    // m_results_live has to be created before this object.
    m_positions_live = new PositionsLive(
        m_positions_model, m_quote_stream, m_session, m_settings, [live = m_results_live] { return live->iv_method(); },
        this);
    // Loaded before the widgets are built and before the check further down that starts the
    // positions feed only when there are rows.
    m_positions_live->load_positions();

    build_ui();

    // Logged after build_ui() because the Logs page shows only what is announced once it is
    // connected; earlier records would be missing from the view.
    log().info(u"Kestrive started"_s);
    log().info(u"Log file: "_s + LOG_PATH());
    if (!KEYRING_AVAILABLE())
        log().warning(u"No OS credential store available — credentials will not be saved between runs"_s);
    m_scanner->restore_last_scan();

    // The feed starts once, POSITIONS_LIVE_DELAY_MS after the event loop can serve the timer, and
    // only if positions were loaded. With an empty table the timer stays idle.
    m_positions_live_start.setSingleShot(true);
    m_positions_live_start.setInterval(POSITIONS_LIVE_DELAY_MS);
    connect(&m_positions_live_start, &QTimer::timeout, m_positions_live, &PositionsLive::kick_positions_live);
    if (!m_positions_model->rows().empty())
        m_positions_live_start.start();

    // 86400000 ms is 24 hours. The repeating timer first fires after a whole day, so a separate
    // single-shot timer makes the first fetch shortly after start.
    m_calendar_timer.setInterval(CALENDAR_REFRESH_MS);
    connect(&m_calendar_timer, &QTimer::timeout, this, &MainWindow::fetch_market_calendar);
    m_calendar_timer.start();
    m_first_calendar_fetch.setSingleShot(true);
    m_first_calendar_fetch.setInterval(CALENDAR_FIRST_FETCH_MS);
    connect(&m_first_calendar_fetch, &QTimer::timeout, this, &MainWindow::fetch_market_calendar);
    m_first_calendar_fetch.start();
}

MainWindow::~MainWindow()
{
    // Runs again even if closeEvent() already did it, which covers a window that is deleted
    // without being closed.
    shutdown();
    // Last resort for an owner that did not go through release_when_idle:
    // destroying a running thread aborts the process.
    for (QThread* worker : findChildren<QThread*>(Qt::FindDirectChildrenOnly)) {
        if (worker->isRunning()) {
            // Without a parent the thread is not deleted along with the window's children; it
            // deletes itself once it has finished. Only direct children are searched, so a worker
            // has to be parented to the window to be found here.
            worker->setParent(nullptr);
            connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        }
    }
}

void MainWindow::build_ui()
{
    auto* central = new QWidget;
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    m_status_bar = new MarketStatusBar(central, m_clock);
    root->addWidget(m_status_bar);
    m_banner = new AlertBanner;
    root->addWidget(m_banner);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    m_rail = new NavRail;
    connect(m_rail, &NavRail::selected, this, &MainWindow::switch_view);
    body->addWidget(m_rail);
    m_stack = new QStackedWidget;
    body->addWidget(m_stack, 1);
    root->addLayout(body, 1);

    m_scanner =
        new ScannerPage(m_results_model, m_results_live, m_quote_stream, m_session, m_history.get(), m_settings);
    m_positions = new PositionsPage(m_positions_model, m_positions_live);
    keep_column_layout(m_scanner->ui()->table, m_settings, setting::RESULTS_COLUMNS);
    keep_column_layout(m_positions->widgets().table, m_settings, setting::POSITIONS_COLUMNS);
    // The restored layout may show or hide "Min OI", and with it the legs' open interest.
    m_scanner->sync_open_interest();
    m_settings_page = new SettingsPage(m_session, m_settings);
    m_logs = new LogsPage;
    m_alerts = new AlertsPage;
    // The order of insertion is the page's index and has to match the View enum, SCANNER = 0 up to
    // ALERTS = 4, since switch_view() passes those values straight to the stack.
    for (QWidget* page : std::initializer_list<QWidget*>{m_scanner, m_positions, m_settings_page, m_logs, m_alerts})
        m_stack->addWidget(page);
    m_rail->set_current(SCANNER);
    setCentralWidget(central);

    connect(m_scanner, &ScannerPage::filtersRequested, this, &MainWindow::open_filters);
    connect(m_scanner, &ScannerPage::chartRequested, this, &MainWindow::open_chart);
    connect(m_scanner, &ScannerPage::setupDetailRequested, this, &MainWindow::open_setup_detail);
    connect(m_scanner, &ScannerPage::scanStarted, this, [this](ScanWorker* worker) {
        // Parenting the worker to the window is what lets the destructor find it if it is still
        // running.
        worker->setParent(this);
        // The cancel function can outlive the worker, so it holds a QPointer and does nothing once
        // the worker is gone.
        set_scan_worker(worker, [w = QPointer<ScanWorker>(worker)] {
            if (w)
                w->cancel();
        });
    });
    connect(m_positions, &PositionsPage::chartRequested, this, &MainWindow::open_chart);
    connect(m_scanner, &ScannerPage::addPositionRequested, m_positions, &PositionsPage::add_prefilled);
    connect(m_positions_live, &PositionsLive::resolveStarted, this, [this](PositionResolveWorker* worker) {
        worker->setParent(this);
        set_resolve_worker(worker);
    });
    connect(m_results_live, &ResultsLive::alertRaised, this, &MainWindow::notify_alert);
    connect(m_positions_live, &PositionsLive::alertRaised, this, &MainWindow::notify_alert);
    connect(m_settings_page, &SettingsPage::riskSettingsSaved, this, &MainWindow::apply_risk_rules);
    // The panel is given a function, not a value, so it gets rules worked out from the settings
    // and calendar of the moment it asks.
    m_scanner->ui()->trade_panel->set_risk_rules([this] { return risk_rules(); });
    m_positions_live->set_clock(m_clock);
    // The model, unlike the trade panel, keeps the rule it is handed; apply_risk_rules() has to
    // hand it over again after a change.
    m_positions_model->set_exit_rule(risk_rules().exit);
    connect(m_positions_live, &PositionsLive::exitDayRaised, this, &MainWindow::announce);
    // After the window's owner has had its say on where notes go.
    QTimer::singleShot(0, m_positions_live, &PositionsLive::check_exit_days);
    connect(m_settings_page, &SettingsPage::signOutClicked, this, &MainWindow::sign_out);
    connect(m_settings_page, &SettingsPage::filtersRequested, this, &MainWindow::open_filters);
    connect(m_alerts, &AlertsPage::unseenChanged, this, [this](int count) { m_rail->set_badge(ALERTS, count); });
    connect(m_banner, &AlertBanner::viewRequested, this, [this] { switch_view(ALERTS); });
    // Needs m_banner, because the new notifier's banner requests are connected to it.
    use_notification_bus(session_bus_if_any());
    install_shortcuts();
}

void MainWindow::use_notification_bus(const QDBusConnection& bus)
{
    // Deleting the previous notifier also drops its connection to the banner. On the first call
    // the pointer is null and the delete does nothing.
    delete m_notifier;
    m_notifier = new DesktopNotifier(bus, this);
    connect(m_notifier, &DesktopNotifier::bannerRequested, m_banner, &AlertBanner::show_alert);
}

void MainWindow::install_shortcuts()
{
    // The window's own keys, wherever its focus is; a page's keys live on the page.
    const auto add = [this](const QKeySequence& keys, auto slot) {
        connect(new QShortcut(keys, this), &QShortcut::activated, this, slot);
    };
    // Clicking the page's own button leaves it to the page whether that means run or cancel.
    const auto run_or_cancel = [this] {
        switch_view(SCANNER);
        m_scanner->ui()->run->click(); // nothing while a cancel is pending (the button is disabled)
    };
    add(QKeySequence(Qt::CTRL | Qt::Key_R), run_or_cancel);
    add(QKeySequence(Qt::Key_F5), run_or_cancel);
    add(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        switch_view(SCANNER);
        QLineEdit* search = m_scanner->ui()->search;
        search->setFocus(Qt::ShortcutFocusReason);
        search->selectAll();
    });
    const int pages[] = {SCANNER, POSITIONS, SETTINGS, LOGS, ALERTS};
    for (int i = 0; i < int(std::size(pages)); ++i) {
        // Key codes for digits are consecutive: i = 0 gives Ctrl+1 for the scanner and i = 4 gives
        // Ctrl+5 for the alerts. The scheme ends at nine pages.
        const QKeySequence keys(Qt::CTRL | Qt::Key(Qt::Key_1 + i));
        // The page number is copied into the lambda because the local array is gone by the time
        // the shortcut fires.
        add(keys, [this, page = pages[i]] { switch_view(page); });
        if (QAbstractButton* entry = m_rail->button(pages[i]))
            entry->setToolTip(entry->toolTip() + u" ("_s + keys.toString(QKeySequence::NativeText) + u')');
    }
}

// An index outside the View values gives null, so callers have to check.
ViewHeader* MainWindow::view_header(int index) const
{
    switch (index) {
    case SCANNER: return m_scanner->header();
    case POSITIONS: return m_positions->header();
    case SETTINGS: return m_settings_page->header();
    case LOGS: return m_logs->header();
    case ALERTS: return m_alerts->header();
    default: return nullptr;
    }
}

LiveFeedController* MainWindow::results_feed() const
{
    return m_results_live->feed();
}

LiveFeedController* MainWindow::positions_feed() const
{
    return m_positions_live->feed();
}

const QString& MainWindow::live_iv_method() const
{
    return m_results_live->iv_method();
}

const FfAlertTracker& MainWindow::result_alerts() const
{
    return m_results_live->result_alerts();
}

const FfAlertTracker& MainWindow::position_alerts() const
{
    return m_positions_live->position_alerts();
}

// The rail, the shortcuts and the banner all change pages through here, which keeps the stack, the
// rail's marked entry and the alerts page's viewing flag in step. An index outside the stack
// changes nothing.
void MainWindow::switch_view(int index)
{
    if (index < 0 || index >= m_stack->count())
        return;
    m_stack->setCurrentIndex(index);
    m_rail->set_current(index);
    m_alerts->set_viewing(index == ALERTS);
}

void MainWindow::open_filters()
{
    // The dialog's own cache button clears the ticker cache only; option
    // chains keep their own lifetime.
    FiltersDialog dialog(m_settings, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Read before m_settings is replaced, or the comparison below would set the new threshold
    // against itself. Switching the alert on or off also counts as a change, since an empty
    // optional differs from any value.
    const std::optional<double> old_threshold = ff_alert_threshold(m_settings);
    m_settings = dialog.settings();
    m_session->set_chain_ttl(double(chain_ttl_seconds(m_settings)));
    m_history->set_retention_days(history_retention_days(m_settings));
    // The alert applies to the rows already streaming, from their current figures.
    if (ff_alert_threshold(m_settings) != old_threshold)
        m_results_live->reset_result_alerts();
    m_scanner->sync_open_interest();
    m_settings_page->refresh_settings_summary();
    m_scanner->refresh_sizing();
    log().info(u"Filters updated: "_s + QString::fromStdString(dump_one_line(m_settings)));
}

// Takes the alert by value so that it can stamp the time on its own copy before the alert is
// listed.
void MainWindow::notify_alert(FfAlertEvent alert)
{
    alert.time = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    const QString text = alert.text();
    log().info(u"Alert: "_s + text);
    m_alerts->add_alert(alert);
    if (alert_sound(m_settings))
        QApplication::beep();
    announce(ALERT_TITLE, text);
}

void MainWindow::announce(const QString& title, const QString& text)
{
    // A set notifier replaces the desktop route altogether: m_notifier is not called, so it has no
    // occasion to ask for the banner.
    if (m_alert_notifier) {
        m_alert_notifier(title, text);
        return;
    }
    m_notifier->notify(title, text);
}

// Puts the rules together afresh on each call and stores nothing, so the result is a snapshot that
// a later change of settings, calendar or date does not update.
RiskRules MainWindow::risk_rules() const
{
    RiskRules rules;
    rules.sizing = SizingRule{account_size(m_settings), risk_per_trade_pct(m_settings)};
    rules.exit = ExitRule{m_status_bar ? m_status_bar->calendar() : std::nullopt, exit_days_before_front(m_settings)};
    // The date is New York's, not the local or UTC one: at 02:00 UTC on a Tuesday it is still
    // Monday there.
    rules.today = ny_date(m_clock ? m_clock() : QDateTime::currentDateTimeUtc());
    return rules;
}

void MainWindow::apply_risk_rules()
{
    const RiskRules rules = risk_rules();
    // The model gets the new rule before the exit days are checked, because
    // PositionsModel::refresh_exit_due() judges rows by the rule it holds.
    m_positions_model->set_exit_rule(rules.exit);
    m_positions_live->check_exit_days();
    m_scanner->ui()->trade_panel->refresh_risk();
    for (const QPointer<QWidget>& window : m_chart_windows) {
        // Entries may be null, as destroyed windows stay listed until the next keep_window(). The
        // cast passes over those and the P/L chart windows alike.
        if (auto* setup = qobject_cast<SetupDetailWindow*>(window.data()))
            setup->refresh_risk();
    }
}

void MainWindow::open_chart(const ChartValues& values)
{
    PLChartWindow* window = nullptr;
    try {
        window = new PLChartWindow(values, this);
    } catch (const std::exception& e) {
        // If the constructor threw, window is still null and this does nothing; new has already
        // released the memory.
        delete window;
        const QString what = QString::fromUtf8(e.what());
        log().error(u"Failed to open P/L chart: "_s + what);
        show_message(this, QMessageBox::Critical, u"Chart error"_s, u"Could not open chart: "_s + what);
        return;
    }
    keep_window(window);
    window->show();
}

void MainWindow::open_setup_detail(const ScanResult& record)
{
    SetupDetailWindow* window = nullptr;
    try {
        // The window keeps its own copy and follows the model's row, so a
        // table reload never leaves it on a freed record.
        window = new SetupDetailWindow(record, this);
        window->set_risk_rules([this] { return risk_rules(); });
        window->follow(m_results_model);
        connect(window, &SetupDetailWindow::addPositionRequested, m_positions, &PositionsPage::add_prefilled);
        if (m_history) {
            // The points come through a callback that may run after the window is destroyed, hence
            // the QPointer and the check inside.
            m_history->read_series(record, 90,
                                   [window = QPointer<SetupDetailWindow>(window)](std::vector<FfPoint> points) {
                                       if (window)
                                           window->history_chart()->set_points(points);
                                   });
        }
    } catch (const std::exception& e) {
        // Unlike in open_chart(), the window may already exist here, because the calls after its
        // construction can throw too.
        delete window;
        log().error(u"Failed to open setup detail for "_s + record.ticker + u": "_s + QString::fromUtf8(e.what()));
        show_message(this, QMessageBox::Critical, u"Setup detail"_s,
                     u"Could not open this setup: "_s + QString::fromUtf8(e.what()));
        return;
    }
    keep_window(window);
    window->show();
    window->raise();
}

// Clears out destroyed windows each time one is added, so the list does not grow with dead entries
// over a long session.
void MainWindow::keep_window(QWidget* window)
{
    // Closing only hides the window; the QPointer empties when it is destroyed.
    std::erase_if(m_chart_windows, [](const QPointer<QWidget>& w) { return w.isNull(); });
    m_chart_windows.emplace_back(window);
}

void MainWindow::sign_out()
{
    const auto answer = QMessageBox::question(
        this, u"Sign out"_s, u"Sign out and return to the login screen?\n\nLive streams will be disconnected."_s,
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // Emitted before close(), so a directly connected listener runs while the session is still up;
    // close() then leads through closeEvent() to shutdown().
    Q_EMIT signOutRequested();
    close();
}

void MainWindow::fetch_market_calendar()
{
    // Allows one fetch at a time and none after shutdown, when the session has been reset.
    if (m_shut_down || (m_calendar_worker && m_calendar_worker->isRunning()))
        return;
    auto* worker = new MarketCalendarWorker(m_session, this);
    connect(worker, &MarketCalendarWorker::calendarReady, this, &MainWindow::on_calendar_ready);
    // The worker deletes itself when done, and the QPointer slot then empties without further
    // code.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    m_calendar_worker = worker;
    worker->start();
}

void MainWindow::on_calendar_ready(const std::optional<MarketCalendar>& calendar)
{
    // A failed fetch leaves any calendar received earlier in place; the daily timer brings the
    // next attempt.
    if (!calendar) {
        log().debug(u"Market calendar unavailable — status light using local hours and weekends only"_s);
        return;
    }
    m_status_bar->set_calendar(*calendar);
    // Exit dates skip the market's holidays from now on.
    apply_risk_rules();
}

// Passing null empties the slot and drops the cancel function. The slot does not own the worker.
void MainWindow::set_scan_worker(QThread* worker, std::function<void()> cancel)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    m_scan_worker = worker;
    m_cancel_scan = std::move(cancel);
    if (!worker)
        return;
    connect(worker, &QThread::finished, this, [this, worker] {
        // A finish can be delivered after a newer worker has taken the slot; the comparison keeps
        // it from clearing the newer one and its cancel function.
        if (m_scan_worker == worker) {
            m_scan_worker = nullptr;
            m_cancel_scan = {};
        }
    });
}

// Works like the scan slot but without a cancel function, so shutdown() can only wait for this
// worker.
void MainWindow::set_resolve_worker(QThread* worker)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    m_resolve_worker = worker;
    if (!worker)
        return;
    connect(worker, &QThread::finished, this, [this, worker] {
        if (m_resolve_worker == worker)
            m_resolve_worker = nullptr;
    });
}

bool MainWindow::workers_running() const
{
    for (const QThread* w :
         {static_cast<const QThread*>(m_scan_worker.data()), static_cast<const QThread*>(m_resolve_worker.data()),
          static_cast<const QThread*>(m_calendar_worker.data())}) {
        if (w && w->isRunning())
            return true;
    }
    return false;
}

// Each step has to bear repeating, because m_shut_down is set but not tested here: a window that
// is closed and then destroyed goes through all of it twice.
void MainWindow::shutdown()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // Nothing may start a worker or the feed on a session about to be reset.
    m_first_calendar_fetch.stop();
    m_positions_live_start.stop();
    m_calendar_timer.stop();

    if (m_scan_worker && m_scan_worker->isRunning()) {
        // Cancelling comes before the wait, which would otherwise probably use up its whole limit
        // on a long scan. With three workers the waits can add up to 3 x 3000 ms, and the window
        // does not respond meanwhile.
        if (m_cancel_scan)
            m_cancel_scan();
        wait_for(m_scan_worker);
    }
    wait_for(m_resolve_worker);
    wait_for(m_calendar_worker);

    // The users go before what they use: both live controllers first, then the stream, and last
    // the session that the stream takes its tokens from.
    m_results_live->shut_down();
    m_positions_live->shut_down();
    m_quote_stream->stop();
    m_session->reset();
    m_shut_down = true;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    shutdown();
    QMainWindow::closeEvent(event);
}

// ------------------------------------------------------------------ release

void release_when_idle(MainWindow* window, ApiSession* session)
{
    if (!window->workers_running()) {
        // The window goes first because its destructor calls shutdown(), which still resets the
        // session.
        delete window;
        delete session;
        return;
    }
    window->hide();
    // The lambda is copied into each connection, but the copies share one done flag, so the
    // deletions are posted once however many workers finish. A call made while another worker
    // still runs returns early and leaves the work to a later one.
    const auto release = [window = QPointer<MainWindow>(window), session, done = std::make_shared<bool>(false)] {
        if (*done || !window || window->workers_running())
            return;
        *done = true;
        // Deferred deletes posted to one thread are handled in the order posted, so the window is
        // again destroyed before the session.
        window->deleteLater();
        session->deleteLater();
    };
    for (QThread* worker :
         {window->scan_worker(), window->resolve_worker(), static_cast<QThread*>(window->calendar_worker())}) {
        if (worker && worker->isRunning())
            QObject::connect(worker, &QThread::finished, window, release, Qt::QueuedConnection);
    }
    // A worker that ended before its connection was made has no finished to deliver.
    QMetaObject::invokeMethod(window, release, Qt::QueuedConnection);
}

} // namespace kestrive
