#include "ui/main_window.h"
#include "base/credentials.h"

#include "base/applog.h"
#include "base/config.h"
#include "core/market_clock.h"
#include "history/history_writer.h"
#include "session/api_session.h"
#include "session/session_workers.h"
#include "stream/live.h"
#include "stream/quote_stream.h"
#include "ui/charts.h"
#include "ui/delegates.h"
#include "ui/dialogs.h"
#include "ui/login.h"
#include "ui/models.h"
#include "ui/scanner_view.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QEasingCurve>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QParallelAnimationGroup>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace kestrive {

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// ------------------------------------------------------------------ MarketStatusBar

MarketStatusBar::MarketStatusBar(QWidget* parent, DateTimeClock clock)
    : QWidget(parent), m_now(clock ? std::move(clock) : DateTimeClock([] { return nyc_now(); }))
{
    setObjectName(u"TopBar"_s);
    setAttribute(Qt::WA_StyledBackground, true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(10);
    m_title = new QLabel(window_title(u"Kestrive"_s));
    m_title->setObjectName(u"TopBarTitle"_s);
    row->addWidget(m_title);
    row->addStretch();
    m_clock = new QLabel;
    m_clock->setObjectName(u"TopBarClock"_s);
    row->addWidget(m_clock);
    m_dot = new StatusDot(12, qcolor(T::MARKET_CLOSED));
    row->addWidget(m_dot);
    m_state = new QLabel;
    m_state->setObjectName(u"TopBarState"_s);
    row->addWidget(m_state);

    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &MarketStatusBar::tick);
    m_timer.start();
    tick();
}

void MarketStatusBar::set_calendar(const MarketCalendar& calendar)
{
    m_calendar = calendar;
    m_shown_state.clear();
    tick();
}

void MarketStatusBar::tick()
{
    const QDateTime now = m_now();
    m_clock->setText(format_nyc(now));
    const MarketStatus status = market_status(now, m_calendar);
    if (status.state == m_shown_state)
        return;
    m_shown_state = status.state;
    const bool open = status.state == OPEN;
    m_dot->set_colour(qcolor(open ? T::MARKET_OPEN : T::MARKET_CLOSED));
    m_state->setText(open ? u"OPEN"_s : u"CLOSED"_s);
    m_state->setProperty("tone", open ? u"open"_s : u"closed"_s);
    m_state->style()->unpolish(m_state);
    m_state->style()->polish(m_state);
    for (QWidget* w : {static_cast<QWidget*>(m_dot), static_cast<QWidget*>(m_state), static_cast<QWidget*>(m_clock),
                       static_cast<QWidget*>(this)})
        w->setToolTip(status.tooltip);
}

// ------------------------------------------------------------------ NavRail

NavRail::NavRail(QWidget* parent) : QWidget(parent)
{
    setObjectName(u"Sidebar"_s);
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedWidth(RAIL_EXPANDED);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 14, 10, 14);
    layout->setSpacing(4);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* glyph = new QLabel;
    glyph->setPixmap(make_icon(u"logo"_s, qcolor(T::ACCENT), 22).pixmap(22, 22));
    glyph->setFixedWidth(24);
    header->addWidget(glyph);
    m_wordmark = new QLabel(u"Kestrive"_s);
    m_wordmark->setStyleSheet(u"font-weight: 600; font-size: 13px; color: %1;"_s.arg(T::TEXT));
    header->addWidget(m_wordmark);
    header->addStretch();
    layout->addLayout(header);
    layout->addSpacing(14);

    m_group = new QButtonGroup(this);
    m_group->setExclusive(true);
    const std::pair<QString, QString> views[] = {
        {u"Scanner"_s, u"scanner"_s},
        {u"Positions"_s, u"positions"_s},
        {u"Settings"_s, u"settings"_s},
        {u"Logs"_s, u"logs"_s},
    };
    int id = 0;
    for (const auto& [label, icon] : views) {
        auto* button = new QPushButton(u"  "_s + label);
        button->setObjectName(u"NavButton"_s);
        button->setCheckable(true);
        button->setIcon(make_icon(icon, qcolor(T::TEXT_DIM), 18));
        button->setIconSize(QSize(18, 18));
        button->setMinimumHeight(38);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(label);
        button->setAccessibleName(label);
        m_group->addButton(button, id++);
        layout->addWidget(button);
        m_buttons.emplace_back(button, label);
    }
    connect(m_group, &QButtonGroup::idClicked, this, &NavRail::selected);

    layout->addStretch();
    layout->addWidget(separator());
    layout->addSpacing(6);
    m_collapse = new QPushButton(u"  Collapse"_s);
    m_collapse->setObjectName(u"NavButton"_s);
    m_collapse->setIcon(make_icon(u"menu"_s, qcolor(T::TEXT_MUTED), 18));
    m_collapse->setIconSize(QSize(18, 18));
    m_collapse->setMinimumHeight(34);
    m_collapse->setCursor(Qt::PointingHandCursor);
    m_collapse->setAccessibleName(u"Collapse"_s);
    layout->addWidget(m_collapse);
    connect(m_collapse, &QPushButton::clicked, this, &NavRail::toggle);

    m_animation = new QParallelAnimationGroup(this);
    m_min_anim = new QPropertyAnimation(this, "minimumWidth", m_animation);
    m_max_anim = new QPropertyAnimation(this, "maximumWidth", m_animation);
    for (QPropertyAnimation* anim : {m_min_anim, m_max_anim}) {
        anim->setDuration(RAIL_ANIMATION_MS);
        anim->setEasingCurve(QEasingCurve::InOutCubic);
        m_animation->addAnimation(anim);
    }
}

QAbstractButton* NavRail::button(int index) const
{
    return m_group->button(index);
}

void NavRail::set_current(int index)
{
    if (QAbstractButton* b = m_group->button(index))
        b->setChecked(true);
}

void NavRail::toggle()
{
    m_expanded = !m_expanded;
    const int target = m_expanded ? RAIL_EXPANDED : RAIL_COLLAPSED;
    for (const auto& [button, label] : m_buttons)
        button->setText(m_expanded ? u"  "_s + label : QString());
    m_collapse->setText(m_expanded ? u"  Collapse"_s : QString());
    m_wordmark->setVisible(m_expanded);

    m_animation->stop();
    // From where the rail is now, so a reversal mid-flight does not jump.
    const int from = width();
    for (QPropertyAnimation* anim : {m_min_anim, m_max_anim}) {
        anim->setStartValue(from);
        anim->setEndValue(target);
    }
    m_animation->start();
}

// ------------------------------------------------------------------ ViewHeader

ViewHeader::ViewHeader(const QString& title_text, const QString& subtitle_text, QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    title = new QLabel(title_text);
    title->setProperty("role", u"title"_s);
    subtitle = new QLabel(subtitle_text);
    subtitle->setProperty("role", u"subtitle"_s);
    column->addWidget(title);
    column->addWidget(subtitle);
    row->addLayout(column);
    row->addStretch();
    actions = new QHBoxLayout;
    actions->setSpacing(8);
    row->addLayout(actions);
}

// ------------------------------------------------------------------ MainWindow

MainWindow::MainWindow(ApiSession* session, QWidget* parent, DateTimeClock clock)
    : QMainWindow(parent), m_session(session), m_clock(std::move(clock))
{
    setWindowTitle(window_title(u"Kestrive"_s));
    resize(1580, 920);
    setMinimumSize(1100, 700);

    m_settings = load_settings();
    m_session->set_chain_ttl(double(_chain_cache_ttl_secs()));

    const auto method = m_settings.find("iv_method");
    m_live_iv_method = method != m_settings.end() && method->is_string()
        ? QString::fromStdString(method->get<std::string>())
        : u"Midpoint"_s;

    m_results_model = new ScanResultsModel(this);
    // The window's clock, when a test walks one, also times the live samples.
    HistoryWriter::Options history_options;
    history_options.retention_days = history_retention_days(m_settings);
    m_history = std::make_unique<HistoryWriter>(HistoryStore::default_path(), m_clock, history_options);
    m_positions_model = new PositionsModel(this);
    _load_positions();

    m_quote_stream =
        new QuoteStream([session]() -> std::shared_ptr<QuoteTokenSource> { return session->peek(); }, this);
    m_results_feed = new LiveFeedController(m_quote_stream, u"results"_s, FLUSH_MS, this);
    m_positions_feed = new LiveFeedController(m_quote_stream, u"positions"_s, FLUSH_MS, this);

    _build_ui();
    _connect_signals();

    log().info(u"Kestrive started"_s);
    log().info(u"Log file: "_s + LOG_PATH());
    if (!KEYRING_AVAILABLE())
        log().warning(u"No OS credential store available — credentials will not be saved between runs"_s);

    _update_positions_total();
    m_positions_live_start.setSingleShot(true);
    m_positions_live_start.setInterval(POSITIONS_LIVE_DELAY_MS);
    connect(&m_positions_live_start, &QTimer::timeout, this, &MainWindow::_kick_positions_live);
    if (!m_positions_model->rows().empty())
        m_positions_live_start.start();

    m_calendar_timer.setInterval(CALENDAR_REFRESH_MS);
    connect(&m_calendar_timer, &QTimer::timeout, this, &MainWindow::_fetch_market_calendar);
    m_calendar_timer.start();
    m_first_calendar_fetch.setSingleShot(true);
    m_first_calendar_fetch.setInterval(CALENDAR_FIRST_FETCH_MS);
    connect(&m_first_calendar_fetch, &QTimer::timeout, this, &MainWindow::_fetch_market_calendar);
    m_first_calendar_fetch.start();
}

MainWindow::~MainWindow()
{
    shutdown();
    // Last resort for an owner that did not go through release_when_idle:
    // destroying a running thread aborts the process.
    for (QThread* worker : findChildren<QThread*>(Qt::FindDirectChildrenOnly)) {
        if (worker->isRunning()) {
            worker->setParent(nullptr);
            connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        }
    }
}

void MainWindow::_load_positions()
{
    const json raw = load_positions_raw();
    std::vector<Position> positions;
    QSet<QString> ids;
    bool changed = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        try {
            Position p = Position::from_dict(raw[i]);
            // Edit, Remove and the live rows find a position by its id.
            if (p.id.isEmpty() || ids.contains(p.id)) {
                QString fresh = new_position_id();
                while (ids.contains(fresh))
                    fresh = new_position_id();
                log().warning(p.id.isEmpty()
                                  ? u"Stored position %1 (%2) has no id; it is now %3"_s.arg(i).arg(p.ticker, fresh)
                                  : u"Stored position %1 (%2) repeats the id %3; it is now %4"_s.arg(i).arg(
                                      p.ticker, p.id, fresh));
                p.id = fresh;
                changed = true;
            }
            ids.insert(p.id);
            if (p.ff_alert_below)
                m_alerts_due_at_start.insert(p.id);
            positions.push_back(std::move(p));
        } catch (const std::exception& e) {
            log().warning(u"Skipping stored position %1: %2"_s.arg(i).arg(QString::fromUtf8(e.what())));
            changed = true;
        }
    }
    // The next save would drop or change entries: keep a copy of the file first.
    if (changed)
        mark_positions_backup_needed();
    m_positions_model->set_rows(std::move(positions));
}

void MainWindow::_build_ui()
{
    auto* central = new QWidget;
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    m_status_bar = new MarketStatusBar(central, m_clock);
    root->addWidget(m_status_bar);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    m_rail = new NavRail;
    connect(m_rail, &NavRail::selected, this, &MainWindow::_switch_view);
    body->addWidget(m_rail);
    m_stack = new QStackedWidget;
    body->addWidget(m_stack, 1);
    root->addLayout(body, 1);

    const std::pair<QString, QString> views[] = {
        {u"Scanner"_s, u"Rank calendar spreads across the watchlist by forward factor"_s},
        {u"Positions"_s, u"Open calendar spreads with live P/L"_s},
        {u"Settings"_s, u"Session, scan parameters and cached data"_s},
        {u"Logs"_s, u"Every scan phase and DXLink frame · "_s + LOG_PATH()},
    };
    for (const auto& [title, subtitle] : views) {
        if (m_stack->count() == SCANNER) {
            m_stack->addWidget(_build_scanner_view());
            continue;
        }
        const ViewPage page = _page(title, subtitle);
        switch (m_stack->count()) {
        case POSITIONS: _build_positions_view(page); break;
        case SETTINGS: _build_settings_view(page); break;
        case LOGS: _build_logs_view(page); break;
        default: page.layout->addStretch();
        }
        m_stack->addWidget(page.widget);
        m_headers.push_back(page.header);
    }
    m_rail->set_current(SCANNER);
    setCentralWidget(central);
}

void MainWindow::_connect_signals()
{
    _connect_scanner_signals();
    // Records from other threads arrive queued; only from here on does the
    // Logs view see them.
    connect(&log(), &AppLog::messageLogged, this, &MainWindow::_append_log);
    connect(m_positions_feed, &LiveFeedController::rowsDirty, this, &MainWindow::_refresh_position_rows);
    connect(m_positions_feed, &LiveFeedController::statusChanged, m_pos.status, &QLabel::setText);
}

ViewHeader* MainWindow::view_header(int index) const
{
    return index >= 0 && index < int(m_headers.size()) ? m_headers[index] : nullptr;
}

ViewPage MainWindow::_page(const QString& title, const QString& subtitle)
{
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);
    auto* header = new ViewHeader(title, subtitle);
    layout->addWidget(header);
    return {widget, layout, header};
}

ActionStrip MainWindow::action_bar()
{
    auto* bar = new QFrame;
    bar->setObjectName(u"ActionBar"_s);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    shadow(bar, 20, 3, 70);
    return {bar, layout};
}

QTableView* MainWindow::_make_table(QSortFilterProxyModel* proxy, FlashTableModel* source)
{
    auto* view = new QTableView;
    auto* header = new SortHeaderView(Qt::Horizontal, view);
    view->setHorizontalHeader(header);
    view->setItemDelegate(new SignedFlashDelegate(view));
    view->setModel(proxy);

    view->setShowGrid(false);
    view->setAlternatingRowColors(false);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setFocusPolicy(Qt::StrongFocus);
    view->verticalHeader()->hide();
    view->verticalHeader()->setMinimumSectionSize(1);
    view->verticalHeader()->setDefaultSectionSize(28);
    view->setWordWrap(false);

    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    header->setSortIndicator(0, Qt::AscendingOrder);
    view->setSortingEnabled(true);

    const QFontMetrics metrics(header->font());
    for (int c = 0; c < source->columnCount(); ++c) {
        const ColumnSpec& col = source->column(c);
        view->setColumnWidth(c, std::max(col.width, metrics.horizontalAdvance(col.header) + 34));
    }
    return view;
}

QString MainWindow::_badge_style(const QString& colour, const QString& background)
{
    return u"color: %1; background: %2; border-radius: 9px; padding: 3px 10px; font-size: 11px; font-weight: 600;"_s
        .arg(colour, background.isEmpty() ? u"rgba(255,255,255,0.04)"_s : background);
}

void MainWindow::_set_progress(int percent)
{
    if (!m_progress)
        return;
    if (m_progress->maximum() == 0)
        m_progress->setRange(0, 100);
    m_progress->setValue(percent);
}

void MainWindow::_set_indeterminate(bool on)
{
    if (!m_progress)
        return;
    m_progress->setRange(0, on ? 0 : 100);
}

void MainWindow::_repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

qint64 MainWindow::_chain_cache_ttl_secs() const
{
    return chain_ttl_seconds(m_settings);
}

void MainWindow::_switch_view(int index)
{
    if (index < 0 || index >= m_stack->count())
        return;
    m_stack->setCurrentIndex(index);
    m_rail->set_current(index);
}

void MainWindow::_open_filters()
{
    // The dialog's own cache button clears the ticker cache only; option
    // chains keep their own lifetime.
    FiltersDialog dialog(m_settings, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const std::optional<double> old_threshold = ff_alert_threshold(m_settings);
    m_settings = dialog.settings();
    m_session->set_chain_ttl(double(_chain_cache_ttl_secs()));
    m_history->set_retention_days(history_retention_days(m_settings));
    // The alert applies to the rows already streaming, from their current figures.
    if (ff_alert_threshold(m_settings) != old_threshold)
        _reset_result_alerts();
    _refresh_settings_summary();
    log().info(u"Filters updated: "_s + QString::fromStdString(dump_one_line(m_settings)));
}

void MainWindow::_notify_alert(const QString& text)
{
    log().info(u"Alert: "_s + text);
    if (m_alert_notifier) {
        m_alert_notifier(ALERT_TITLE, text);
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return; // the log line above is the whole notification
    if (!m_tray) {
        m_tray = new QSystemTrayIcon(make_icon(u"logo"_s, qcolor(T::ACCENT), 32), this);
        m_tray->setToolTip(windowTitle());
        m_tray->show();
    }
    m_tray->showMessage(ALERT_TITLE, text, QSystemTrayIcon::Information);
}

void MainWindow::_open_chart(const ChartValues& values)
{
    PLChartWindow* window = nullptr;
    try {
        window = new PLChartWindow(values, this);
    } catch (const std::exception& e) {
        delete window;
        const QString what = QString::fromUtf8(e.what());
        log().error(u"Failed to open P/L chart: "_s + what);
        show_message(this, QMessageBox::Critical, u"Chart error"_s, u"Could not open chart: "_s + what);
        return;
    }
    // Closing only hides the window; the QPointer empties when it is destroyed.
    std::erase_if(m_chart_windows, [](const QPointer<QWidget>& w) { return w.isNull(); });
    m_chart_windows.emplace_back(window);
    window->show();
}

void MainWindow::_sign_out()
{
    const auto answer = QMessageBox::question(
        this, u"Sign out"_s, u"Sign out and return to the login screen?\n\nLive streams will be disconnected."_s,
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    Q_EMIT signOutRequested();
    close();
}

void MainWindow::_fetch_market_calendar()
{
    if (m_shut_down || (m_calendar_worker && m_calendar_worker->isRunning()))
        return;
    auto* worker = new MarketCalendarWorker(m_session, this);
    connect(worker, &MarketCalendarWorker::calendarReady, this, &MainWindow::_on_calendar_ready);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    m_calendar_worker = worker;
    worker->start();
}

void MainWindow::_on_calendar_ready(const std::optional<MarketCalendar>& calendar)
{
    if (!calendar) {
        log().debug(u"Market calendar unavailable — status light using local hours and weekends only"_s);
        return;
    }
    m_status_bar->set_calendar(*calendar);
}

void MainWindow::set_scan_worker(QThread* worker, std::function<void()> cancel)
{
    Q_ASSERT(QThread::currentThread() == thread());
    m_scan_worker = worker;
    m_cancel_scan = std::move(cancel);
    if (!worker)
        return;
    connect(worker, &QThread::finished, this, [this, worker] {
        if (m_scan_worker == worker) {
            m_scan_worker = nullptr;
            m_cancel_scan = {};
        }
    });
}

void MainWindow::set_resolve_worker(QThread* worker)
{
    Q_ASSERT(QThread::currentThread() == thread());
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

void MainWindow::_wait_for(QThread* worker)
{
    if (worker && worker->isRunning())
        worker->wait(WORKER_WAIT_MS);
}

void MainWindow::shutdown()
{
    Q_ASSERT(QThread::currentThread() == thread());
    // Nothing may start a worker or the feed on a session about to be reset.
    m_first_calendar_fetch.stop();
    m_positions_live_start.stop();
    m_calendar_timer.stop();

    if (m_scan_worker && m_scan_worker->isRunning()) {
        if (m_cancel_scan)
            m_cancel_scan();
        _wait_for(m_scan_worker);
    }
    _wait_for(m_resolve_worker);
    _wait_for(m_calendar_worker);

    m_results_feed->stop();
    m_positions_feed->stop();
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
        delete window;
        delete session;
        return;
    }
    window->hide();
    const auto release = [window = QPointer<MainWindow>(window), session, done = std::make_shared<bool>(false)] {
        if (*done || !window || window->workers_running())
            return;
        *done = true;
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
