// The Scanner page of MainWindow: scans, the ticker filter and targeted
// searches, the live results table and the trade panel below it.
#include "ui/scanner_view.h"

#include "base/applog.h"
#include "base/config.h"
#include "core/pricing.h"
#include "history/history_writer.h"
#include "scan/results_export.h"
#include "scan/scanner.h"
#include "scan/workers.h"
#include "stream/live.h"
#include "stream/quote_stream.h"
#include "ui/charts.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/models.h"
#include "ui/theme.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCompleter>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// A key that is missing or holds something other than a string yields the fallback, so a
// hand-edited or older settings object never throws here. The type check has to come before
// get<std::string>(), which throws on a number or null.
QString setting_text(const nlohmann::ordered_json& settings, const char* key, const QString& fallback)
{
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
}

// A DTE setting as the user typed it: whole numbers without decimals.
QString setting_number(const nlohmann::ordered_json& settings, const char* key, double fallback)
{
    // A missing or non-numeric entry takes the fallback. A value equal to its own floor prints as
    // an integer, so 21.0 reads "21" while 30.5 stays "30.5"; the no-setup message in
    // _on_scan_finished joins two of these as "21/45".
    const auto it = settings.find(key);
    const double v = it != settings.end() && it->is_number() ? it->get<double>() : fallback;
    return v == std::floor(v) ? QString::number(qint64(v)) : QString::number(v);
}

// A money field's value; text that is not a finite number counts as empty.
std::optional<double> field_value(const QLineEdit* edit)
{
    bool ok = false;
    const double v = edit->text().trimmed().toDouble(&ok);
    return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Takes a fraction, not a percentage: 0.452 becomes "45.2". The percent sign is left to the
// caller.
QString pct1(double fraction)
{
    return fmt_fixed(fraction * 100.0, 1);
}

// The label is created without a parent; it gets one when the layout it is added to belongs to a
// widget. A caller that doesn't put it in a layout would have to delete it.
QLabel* role_caption(const QString& text, const QString& role)
{
    auto* label = new QLabel(text);
    label->setProperty("role", role);
    return label;
}

// Looks for the forward factor among the columns the model really has, and falls back to column 0
// when the enum's value lies beyond them, so the initial sort is given an index that exists in a
// non-empty table.
int fwd_factor_column(const FlashTableModel* model)
{
    for (int c = 0; c < model->columnCount(); ++c) {
        if (c == int(ScanColumn::FwdFactor))
            return c;
    }
    return 0;
}

} // namespace

// ------------------------------------------------------------------ building

QWidget* MainWindow::_build_scanner_view()
{
    // The struct must exist before anything else here: _build_trade_panel,
    // _update_results_empty_state and _connect_scanner_signals all dereference m_scanner. The
    // widgets inside it are plain pointers owned by their Qt parents, so destroying the struct
    // does not delete them.
    m_scanner = std::make_unique<ScannerUi>();
    ScannerUi& ui = *m_scanner;
    const ViewPage page = _page(u"Scanner"_s, u"Rank calendar spreads across the watchlist by forward factor"_s);
    m_headers.push_back(page.header);

    ui.search = new QLineEdit;
    ui.search->setObjectName(u"TickerSearch"_s);
    ui.search->setPlaceholderText(u"Search ticker…"_s);
    ui.search->setClearButtonEnabled(true);
    ui.search->setFixedWidth(190);
    ui.search->setToolTip(u"Type to filter the results table.\n"
                          "Press Enter to scan this ticker on demand if it isn't in the table."_s);
    ui.search->setAccessibleName(u"Search ticker"_s);
    QStringList tickers;
    // The watchlist feeds nothing here but the completer, so a failed load costs the suggestions
    // and not the page. The list is cleared in the handler in case the exception came after it was
    // filled, and the failure is logged at debug level.
    try {
        tickers = load_watchlist(setting_text(m_settings, "csv_path", {})).first;
        tickers.removeDuplicates();
        tickers.sort();
    } catch (const std::exception& e) {
        tickers.clear();
        log().debug(u"Completer watchlist load failed: "_s + QString::fromUtf8(e.what()));
    }
    ui.completer = new QCompleter(tickers, ui.search);
    ui.completer->setCaseSensitivity(Qt::CaseInsensitive);
    ui.completer->setFilterMode(Qt::MatchStartsWith);
    ui.completer->setMaxVisibleItems(12);
    ui.search->setCompleter(ui.completer);

    ui.clear = new QPushButton(u"Clear"_s);
    ui.clear->setProperty("variant", u"ghost"_s);
    ui.clear->setToolTip(u"Clear the ticker filter and show every scanned row"_s);
    // Starts disabled because there is no filter yet. _update_filter_badge enables it whenever the
    // filter text is non-empty and disables it again when the text goes.
    ui.clear->setEnabled(false);
    ui.search_button = new QPushButton(u"Search"_s);
    ui.search_button->setToolTip(u"Scan just this ticker, ignoring the filters"_s);
    ui.filters = new QPushButton(u"Filters"_s);
    ui.filters->setIcon(make_icon(u"settings"_s, qcolor(T::TEXT_DIM), 16));
    ui.run = new QPushButton(u"Run Scan"_s);
    ui.run->setProperty("variant", u"primary"_s);
    ui.run->setMinimumWidth(120);
    for (QWidget* w : std::initializer_list<QWidget*>{ui.search, ui.clear, ui.search_button, ui.filters, ui.run})
        page.header->actions->addWidget(w);

    const ActionStrip bar = action_bar();
    ui.spinner = new Spinner(16, qcolor(T::ACCENT));
    bar.layout->addWidget(ui.spinner);
    ui.status = new QLabel(u"Ready"_s);
    ui.status->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_DIM));
    bar.layout->addWidget(ui.status, 1);
    ui.progress = new QProgressBar;
    ui.progress->setRange(0, 100);
    ui.progress->setValue(0);
    ui.progress->setFixedWidth(220);
    ui.progress->setTextVisible(false);
    bar.layout->addWidget(ui.progress);
    bar.layout->addWidget(separator(true));
    ui.filter_badge = new QLabel(u"No rows"_s);
    ui.filter_badge->setStyleSheet(_badge_style(T::TEXT_MUTED));
    bar.layout->addWidget(ui.filter_badge);
    bar.layout->addWidget(separator(true));
    ui.live_badge = new QLabel(u"Idle"_s);
    ui.live_badge->setStyleSheet(_badge_style(T::TEXT_MUTED));
    bar.layout->addWidget(ui.live_badge);
    ui.live_resort = new QCheckBox(u"Live re-sort"_s);
    ui.live_resort->setChecked(true);
    ui.live_resort->setToolTip(
        u"Keep the table sorted as quotes update. Turn off to stop rows moving under the cursor."_s);
    bar.layout->addWidget(ui.live_resort);
    page.layout->addWidget(bar.widget);
    m_progress = ui.progress;

    // The proxy sits between model and table, so a row number from the view is not a model row
    // number. Code that starts from a view index has to go through mapToSource before calling
    // row_at, while the live feed's row keys count model rows and skip the proxy.
    ui.proxy = new QSortFilterProxyModel(this);
    ui.proxy->setSourceModel(m_results_model);
    ui.proxy->setSortRole(SORT_ROLE);
    // The filter looks at column 0 alone. A fixed string matches anywhere in the cell, not just at
    // its start, so typing "A" keeps "AAPL" and "TSLA" alike, whereas the completer above suggests
    // by prefix.
    ui.proxy->setFilterKeyColumn(0);
    ui.proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    // Matches the checkbox, which was ticked before its toggled signal was connected and so never
    // ran the handler. If one default changes the other must too, or the box will misreport how
    // the table sorts.
    ui.proxy->setDynamicSortFilter(true);

    // The stack holds two pages, the table and a message. _update_results_empty_state picks
    // between them from the proxy's row count, and the scan outcome handlers switch to the message
    // directly when a targeted search brings nothing.
    ui.results_stack = new QStackedWidget;
    ui.table = _make_table(ui.proxy, m_results_model);
    ui.table->sortByColumn(fwd_factor_column(m_results_model), Qt::DescendingOrder);
    ui.table->setContextMenuPolicy(Qt::CustomContextMenu);
    ui.results_stack->addWidget(ui.table);
    ui.empty_state = new QLabel;
    ui.empty_state->setObjectName(u"EmptyState"_s);
    ui.empty_state->setAlignment(Qt::AlignCenter);
    ui.empty_state->setWordWrap(true);
    ui.results_stack->addWidget(ui.empty_state);
    page.layout->addWidget(ui.results_stack, 1);

    page.layout->addWidget(_build_trade_panel());
    // Comes last because it reads the search box, proxy, stack, badge and Clear button, all of
    // which must have been built. With no rows yet it puts the first-run message in front.
    _update_results_empty_state();
    return page.widget;
}

QWidget* MainWindow::_build_trade_panel()
{
    ScannerUi& ui = *m_scanner;
    ui.trade_panel = new QFrame;
    ui.trade_panel->setObjectName(u"Card"_s);
    shadow(ui.trade_panel, 24, 4, 80);
    auto* column = new QVBoxLayout(ui.trade_panel);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(10);

    auto* top = new QHBoxLayout;
    top->addWidget(role_caption(u"ANALYSE SELECTED TRADE"_s, u"section"_s));
    top->addSpacing(12);
    ui.selection = new QLabel(u"Select a row to model a fill"_s);
    ui.selection->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_DIM));
    top->addWidget(ui.selection);
    top->addStretch();
    ui.result = new QLabel;
    ui.result->setStyleSheet(u"color: %1; font-weight: 600;"_s.arg(T::ACCENT));
    top->addWidget(ui.result);
    column->addLayout(top);

    auto* fields = new QHBoxLayout;
    fields->setSpacing(8);
    // Builds one captioned input and hands back the edit. The caption serves twice: in upper case
    // as the visible hint, and as written for the accessible name, so a screen reader has a name
    // for a field whose label is a separate widget.
    const auto money_field = [fields](const QString& caption) {
        auto* box = new QVBoxLayout;
        box->setSpacing(3);
        box->addWidget(role_caption(caption.toUpper(), u"hint"_s));
        auto* edit = new QLineEdit;
        edit->setPlaceholderText(u"0.00"_s);
        edit->setFixedWidth(108);
        edit->setAccessibleName(caption);
        box->addWidget(edit);
        fields->addLayout(box);
        return edit;
    };
    ui.back_paid = money_field(u"Back leg paid"_s);
    ui.front_credit = money_field(u"Front leg credit"_s);
    ui.net_debit = money_field(u"Net debit"_s);
    fields->addSpacing(6);
    fields->addWidget(separator(true));
    fields->addSpacing(6);
    // Net debit is back paid minus front credit, so a typed net debit leaves two unknowns. The
    // lock names the leg that stays put, and _on_net_debit_edited solves for the other. Front
    // starts checked so that one of the two is always chosen.
    fields->addWidget(role_caption(u"Lock"_s, u"hint"_s));
    ui.lock_front = new QRadioButton(u"Front"_s);
    ui.lock_back = new QRadioButton(u"Back"_s);
    auto* group = new QButtonGroup(ui.trade_panel);
    group->setExclusive(true);
    for (QRadioButton* b : {ui.lock_front, ui.lock_back}) {
        b->setToolTip(u"Which leg keeps its price when you edit the net debit"_s);
        group->addButton(b);
        fields->addWidget(b);
    }
    ui.lock_front->setChecked(true);
    fields->addStretch();
    // The doubled ampersand shows as a single "&"; a lone one would be taken by Qt as a keyboard
    // mnemonic marker and vanish from the button.
    ui.calculate = new QPushButton(u"Calculate && chart"_s);
    ui.calculate->setProperty("variant", u"primary"_s);
    ui.calculate->setIcon(make_icon(u"chart"_s, QColor(u"#06101f"_s), 16));
    fields->addWidget(ui.calculate);
    column->addLayout(fields);
    return ui.trade_panel;
}

// Must run after _build_scanner_view, since it connects the widgets made there, and after the
// table has its model, because selectionModel() belongs to the model set on the view at that
// moment. Setting another model later would leave the selection connection on the old one.
void MainWindow::_connect_scanner_signals()
{
    ScannerUi& ui = *m_scanner;
    connect(ui.run, &QPushButton::clicked, this, &MainWindow::_toggle_scan);
    connect(ui.filters, &QPushButton::clicked, this, &MainWindow::_open_filters);
    connect(ui.search_button, &QPushButton::clicked, this, &MainWindow::_search_ticker);
    connect(ui.clear, &QPushButton::clicked, this, &MainWindow::_clear_search_filter);
    connect(ui.search, &QLineEdit::textChanged, this, &MainWindow::_on_search_text);
    connect(ui.search, &QLineEdit::returnPressed, this, &MainWindow::_search_submit);
    connect(ui.live_resort, &QCheckBox::toggled, this, [this](bool on) {
        QSortFilterProxyModel* proxy = m_scanner->proxy;
        proxy->setDynamicSortFilter(on);
        // While dynamic sorting was off, quotes kept changing cells without moving rows. Switching
        // it back on therefore re-evaluates the proxy and sorts by the column and order the user
        // last chose. Switching it off leaves the rows where they stand.
        if (on) {
            proxy->invalidate();
            proxy->sort(proxy->sortColumn(), proxy->sortOrder());
        }
    });

    connect(ui.table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MainWindow::_on_result_selected);
    connect(ui.table, &QTableView::doubleClicked, this, &MainWindow::_open_setup_detail);
    connect(ui.table, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // The menu runs modally on the stack and returns null when dismissed, which matches
        // neither action. The position is mapped from the viewport because a scroll area reports
        // context menu points in viewport coordinates; using the table itself would shift the menu
        // by the headers.
        QMenu menu(m_scanner->table);
        QAction* copy = menu.addAction(u"Copy rows as CSV"_s);
        QAction* save = menu.addAction(u"Export CSV…"_s);
        copy->setEnabled(m_results_model->rowCount() > 0);
        save->setEnabled(m_results_model->rowCount() > 0);
        QAction* chosen = menu.exec(m_scanner->table->viewport()->mapToGlobal(pos));
        if (chosen == copy)
            _copy_results_csv();
        else if (chosen == save)
            _export_results_csv();
    });

    // Passes no symbol, so the refresh reads the filter from the search box. These three signals
    // cover rows that come and go; a filter change that alters no visible row emits none of them,
    // and for that _apply_ticker_filter calls the refresh itself.
    const auto refresh_empty = [this] { _update_results_empty_state(); };
    connect(ui.proxy, &QAbstractItemModel::rowsInserted, this, refresh_empty);
    connect(ui.proxy, &QAbstractItemModel::rowsRemoved, this, refresh_empty);
    connect(ui.proxy, &QAbstractItemModel::modelReset, this, refresh_empty);

    // textEdited fires for typing but not for setText. The handlers write into each other's
    // fields, so connecting textChanged instead would make a leg edit and a net debit edit trigger
    // one another.
    connect(ui.back_paid, &QLineEdit::textEdited, this, &MainWindow::_on_leg_edited);
    connect(ui.front_credit, &QLineEdit::textEdited, this, &MainWindow::_on_leg_edited);
    connect(ui.net_debit, &QLineEdit::textEdited, this, &MainWindow::_on_net_debit_edited);
    connect(ui.calculate, &QPushButton::clicked, this, &MainWindow::_calc_real_fwd_factor);

    connect(m_results_feed, &LiveFeedController::rowsDirty, this, &MainWindow::_refresh_result_rows);
    connect(m_results_feed, &LiveFeedController::statusChanged, this,
            [this](const QString& text) { _set_live_badge(text); });
    connect(m_results_feed, &LiveFeedController::connected, this, [this] { _set_live_badge(std::nullopt, LIVE_ON); });
    connect(m_results_feed, &LiveFeedController::failed, this,
            [this](const QString& message) { _set_live_badge(u"Live: "_s + message, LIVE_ERROR); });
    // The text comes with the stream's status; the colour says the prices may be frozen.
    connect(m_quote_stream, &QuoteStream::staleChanged, this, [this](bool stale) {
        // Recovery turns the badge back to live only if it still shows stale. If an error or a new
        // scan's idle state has replaced it meanwhile, the end of the silence must not paint over
        // that.
        if (stale)
            _set_live_badge(std::nullopt, LIVE_STALE);
        else if (m_scanner->live_state == LIVE_STALE)
            _set_live_badge(std::nullopt, LIVE_ON);
    });
}

// ------------------------------------------------------------------ scans

void MainWindow::_toggle_scan()
{
    // The same button starts and cancels. Cancelling is a request: the worker winds down in its
    // own time, so the button is disabled against repeated clicks, and _on_scan_thread_done
    // enables it again once the thread has ended.
    if (m_scan_worker) {
        if (m_cancel_scan)
            m_cancel_scan();
        m_scanner->run->setEnabled(false);
        m_scanner->status->setText(u"Cancelling…"_s);
        return;
    }
    _start_scan();
}

void MainWindow::_start_scan(const std::optional<QStringList>& targets)
{
    ScannerUi& ui = *m_scanner;
    // One scan at a time, and none once the window has shut down. Callers need not check first,
    // although _search_ticker does so in order to tell the user why nothing starts.
    if (m_shut_down || m_scan_worker)
        return;
    // _refresh_result_rows reprices with this copy instead of reading the settings on each tick.
    // The settings object is copied too, so the history records a scan under the values it started
    // with even if they are changed before it finishes.
    m_live_iv_method = setting_text(m_settings, "iv_method", u"Midpoint"_s);
    m_scan_targets = targets.value_or(QStringList{});
    m_scan_settings = m_settings;
    ui.keep_empty_message = false;

    // The feed addresses rows by their position in the model, so it has to stop before the rows
    // are replaced. A targeted search keeps the old rows but stops the feed as well, which is why
    // each of its outcomes must start it again.
    m_results_feed->stop();
    // A full scan starts from an empty, unfiltered table; a targeted one leaves rows, search text
    // and filter alone so its results can be merged in. The blocker keeps clear() from running the
    // search handler, and the filter is then reset directly.
    if (!targets) {
        m_results_model->set_rows({});
        if (!ui.search->text().isEmpty()) {
            const QSignalBlocker quiet(ui.search);
            ui.search->clear();
        }
        ui.proxy->setFilterFixedString(QString());
    }
    _set_live_badge(u"Idle"_s, LIVE_NEUTRAL);
    _update_results_empty_state();
    // The shared stream is asked to start before the worker that receives it, so it can be
    // connecting while the scan gets under way.
    m_quote_stream->ensure_started();

    auto* worker = new ScanWorker(m_session, m_settings, targets, m_quote_stream, this);
    if (m_scan_ready_wait_ms)
        worker->set_ready_wait_ms(*m_scan_ready_wait_ms);
    connect(worker, &ScanWorker::statusChanged, ui.status, &QLabel::setText);
    connect(worker, &ScanWorker::progressChanged, this, &MainWindow::_set_progress);
    connect(worker, &ScanWorker::indeterminateChanged, this, &MainWindow::_set_indeterminate);
    connect(worker, &ScanWorker::scanFinished, this, &MainWindow::_on_scan_finished);
    connect(worker, &ScanWorker::scanFailed, this, &MainWindow::_on_scan_failed);
    // Cleanup hangs on the thread's finished signal, not on scanFinished or scanFailed, so it runs
    // however the scan ends. The worker deletes itself through deleteLater on the same signal.
    connect(worker, &QThread::finished, this, &MainWindow::_on_scan_thread_done);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);

    // The cancel callback holds a QPointer because the worker deletes itself: called after that,
    // it finds null and does nothing. Worker and callback are registered before start(), so a
    // click on Cancel has something to act on from the first moment.
    set_scan_worker(worker, [w = QPointer<ScanWorker>(worker)] {
        if (w)
            w->cancel();
    });
    ui.run->setText(u"Cancel"_s);
    ui.run->setProperty("variant", u"danger"_s);
    // Qt does not re-evaluate style sheet selectors by itself when a dynamic property changes, so
    // the new variant needs a repolish to show. _on_scan_thread_done does the same on the way
    // back.
    _repolish(ui.run);
    ui.filters->setEnabled(false);
    ui.search_button->setEnabled(false);
    ui.spinner->start();
    if (targets)
        ui.status->setText(u"Searching "_s + targets->join(u", "_s) + u"…"_s);
    worker->start();
}

// There are four ways out. An empty targeted search leaves a message and resumes the old rows'
// feed; an empty full scan just reports, its table having been cleared at the start. With rows, a
// targeted search merges and a full scan replaces, and both then refresh the page, the trends and
// the feed. Whether the scan was targeted is judged by m_scan_targets, set in _start_scan.
void MainWindow::_on_scan_finished(const QList<ScanResult>& rows)
{
    ScannerUi& ui = *m_scanner;
    _set_progress(100);
    const bool targeted = !m_scan_targets.isEmpty();
    const QString joined = m_scan_targets.join(u", "_s);
    // Queued for the history's own thread: a locked or slow file never holds the table up.
    if (m_history)
        m_history->record_scan(rows, targeted ? ScanKind::Targeted : ScanKind::Full, m_scan_settings, m_scan_targets,
                               u"app"_s);
    if (rows.isEmpty() && targeted) {
        ui.status->setText(u"No calendar setups for "_s + joined + u"."_s);
        ui.empty_state->setText(
            u"No viable calendar setup for "_s + joined + u" at "_s + setting_number(m_settings, "front_dte", 21)
            + u"/"_s + setting_number(m_settings, "back_dte", 45)
            + u" DTE.\nThe chain may lack a matching expiry pair, or neither leg is quoting a bid."_s);
        ui.results_stack->setCurrentWidget(ui.empty_state);
        // The thread's finished handler runs after this and would otherwise recompute the page,
        // replacing this explanation with a general one. The flag is lowered again by the next
        // _start_scan.
        ui.keep_empty_message = true;
        // The search stopped the table's feed; the rows already there stream on.
        _start_results_live(m_results_model->rows());
        return;
    }
    if (rows.isEmpty()) {
        ui.status->setText(u"Scan complete — no setups found."_s);
        show_message(this, QMessageBox::Information, u"No Results"_s,
                     u"No valid calendar setups found.\n\nCheck the Logs view for per-ticker rejection reasons."_s);
        return;
    }
    std::vector<ScanResult> streamed;
    if (targeted) {
        // The merge returns the rows in the order it gave the model, and that same vector must go
        // to _start_results_live, whose keys are positions in it. Alerts are tracked again without
        // clearing, so the state of untouched rows carries over; a full scan resets them instead.
        streamed = _merge_results(rows, m_scan_targets);
        for (int i = 0; i < m_results_model->rowCount(); ++i)
            _track_result_alert(i);
        const int total = m_results_model->rowCount();
        QString text = QString::number(rows.size()) + u" setup(s) for "_s + joined + u" — "_s + QString::number(total)
            + u" row(s) in the table."_s;
        const QString filter = ui.search->text().trimmed();
        if (!filter.isEmpty())
            text += u" Filter “"_s + filter + u"” is on — press Clear to see all "_s + QString::number(total) + u"."_s;
        ui.status->setText(text);
    } else {
        // The copy is handed to the model and later to the feed, so both count rows alike. The
        // alert reset has to follow set_rows because it walks the model's new rows.
        streamed.assign(rows.begin(), rows.end());
        m_results_model->set_rows(streamed);
        _reset_result_alerts();
        ui.status->setText(u"Scan complete — "_s + QString::number(rows.size()) + u" setup(s) found."_s);
    }
    _update_results_empty_state();
    _refresh_trends();
    _start_results_live(streamed);
}

void MainWindow::_refresh_trends()
{
    if (!m_history)
        return;
    QStringList tickers;
    for (const ScanResult& row : m_results_model->rows())
        tickers << row.ticker;
    // A ticker with several expiry pairs has several rows but needs one trend, so duplicates are
    // dropped before the read.
    tickers.removeDuplicates();
    // Each call takes the next number and its callback keeps it. If request 4 is still being read
    // when request 5 is made, 4's answer finds m_trend_request at 5 and is discarded, whichever
    // arrives first.
    const quint64 request = ++m_trend_request;
    m_history->read_trends(tickers, TREND_DAYS, [this, request](TickerTrends trends) {
        // A later scan or search asked again: its answer is the one to show.
        if (request == m_trend_request)
            m_results_model->set_trends(std::move(trends));
    });
}

void MainWindow::_on_scan_failed(const QString& message)
{
    ScannerUi& ui = *m_scanner;
    ui.status->setText(message);
    _set_progress(0);
    log().warning(u"Scan ended: "_s + message);
    // A failed full scan stops here: its table is already empty and the status line carries the
    // message. A targeted failure goes on to show the message in the results area and to resume
    // the feed that _start_scan stopped.
    if (m_scan_targets.isEmpty())
        return;
    ui.empty_state->setText(
        message + u"\n\nTry a different DTE target in Filters, or check the Logs view for the per-phase detail."_s);
    ui.results_stack->setCurrentWidget(ui.empty_state);
    ui.keep_empty_message = true;
    // The search stopped the table's feed; the rows already there stream on.
    _start_results_live(m_results_model->rows());
}

void MainWindow::_on_scan_thread_done()
{
    ScannerUi& ui = *m_scanner;
    // The results feed registered the table's symbols in the outcome handler,
    // which ran before this: releasing the scan's set loses nothing they share.
    m_quote_stream->release_consumer(SCAN_CONSUMER);
    // Cleared before the buttons come back, since _toggle_scan, _start_scan and _search_ticker all
    // read a non-null worker as a scan in progress.
    set_scan_worker(nullptr, {});
    ui.run->setText(u"Run Scan"_s);
    ui.run->setProperty("variant", u"primary"_s);
    _repolish(ui.run);
    ui.run->setEnabled(true);
    ui.filters->setEnabled(true);
    ui.search_button->setEnabled(true);
    ui.spinner->stop();
    _set_indeterminate(false);
    if (!ui.keep_empty_message)
        _update_results_empty_state();
}

std::vector<ScanResult> MainWindow::_merge_results(const QList<ScanResult>& rows, const QStringList& targets)
{
    // Targets are upper-cased for the comparison while row tickers are compared as stored.
    // Existing rows of a searched ticker are dropped whatever their strike or expiries, so a setup
    // the new scan no longer finds does not linger.
    QSet<QString> replaced;
    for (const QString& t : targets)
        replaced.insert(t.toUpper());
    std::vector<ScanResult> merged;
    for (const ScanResult& row : m_results_model->rows()) {
        if (!replaced.contains(row.ticker))
            merged.push_back(row);
    }
    merged.insert(merged.end(), rows.begin(), rows.end());
    // Sorts by forward factor, highest first; on a tie the kept rows stay ahead of the new ones.
    // With AAPL at 0.30 and MSFT at 0.20, a search returning MSFT at 0.35 gives MSFT, then AAPL.
    // The order also matters to the live cap, which streams from the top of this list.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
    m_results_model->set_rows(merged);
    return merged;
}

// Expects the rows exactly as the model holds them, in the same order, because a row's index
// becomes its key in the feed. Sorting or filtering in the table does no harm, as that happens in
// the proxy and leaves model positions alone.
void MainWindow::_start_results_live(const std::vector<ScanResult>& rows)
{
    // A scan that outlived shutdown must not start the stream again on a reset session.
    if (m_shut_down)
        return;
    std::size_t count = rows.size();
    if (count > std::size_t(LIVE_MAX_ROWS)) {
        log().warning(QString::number(count) + u" results exceeds the "_s + QString::number(LIVE_MAX_ROWS)
                      + u"-row live cap — rows beyond it keep their scan-time values and will sort against live "
                        "rows on quote-derived columns"_s);
        count = std::size_t(LIVE_MAX_ROWS);
    }
    SymbolRowMap symbols;
    QSet<QString> equities;
    for (std::size_t i = 0; i < count; ++i) {
        const ScanResult& row = rows[i];
        // The map runs from symbol to the rows that use it. If rows 0 and 1 are both AAPL setups,
        // "AAPL" maps to {"0", "1"} and one tick of the stock marks both for repricing, while an
        // option leg used by row 1 alone marks just that one. Empty symbols are skipped.
        const RowKey key = QString::number(i);
        for (const QString& symbol : {row.ticker, row.front_sym, row.back_sym}) {
            if (!symbol.isEmpty())
                symbols[symbol].insert(key);
        }
        if (!row.ticker.isEmpty())
            equities.insert(row.ticker);
    }
    // With no rows, or none carrying a symbol, the feed is left stopped and the badge keeps
    // whatever it showed.
    if (symbols.isEmpty())
        return;
    log().info(u"Streaming "_s + QString::number(count) + u" result row(s) / "_s + QString::number(symbols.size())
               + u" symbols"_s);
    m_results_feed->start(symbols, equities);
    // The stream announces itself only when its connection changes; a table that starts on a connection
    // that is already up would otherwise keep showing "Idle" while its cells stream.
    if (m_results_feed->is_connected())
        _set_live_badge(u"Live: "_s % QString::number(symbols.size()) % u" symbol(s) streaming"_s, u"live"_s);
}

// Works on the rows marked dirty since the last call: merge live quotes over the row's figures,
// solve the volatilities again, write the result to the model, then check the alert and gather a
// sample. The alert comes after the update so that it judges the new forward factor.
void MainWindow::_refresh_result_rows(const QSet<QString>& rows)
{
    std::vector<ScanResult> repriced;
    repriced.reserve(std::size_t(rows.size()));
    for (const QString& key : rows) {
        bool ok = false;
        // Turns the key from _start_results_live back into a model row. A key that is no number,
        // or a row the model no longer has, is skipped.
        const int row = key.toInt(&ok);
        const ScanResult* r = ok ? m_results_model->row_at(row) : nullptr;
        if (!r)
            continue;
        // A price of zero or less is taken as no quote, and the row keeps the price it has. The
        // legs below follow another rule, because a bid of 0 is a real quote for an option: there
        // has_quote decides, not the size of the number.
        const double live_price = m_results_feed->quote(r->ticker).price();
        const double price = live_price > 0.0 ? live_price : r->price;
        // A field the feed has carried replaces the row's, a real 0 included.
        const auto leg = [this](const QString& symbol, const char* field, double current) {
            if (symbol.isEmpty() || !m_results_feed->has_quote(symbol, QString::fromLatin1(field)))
                return current;
            const Quote q = m_results_feed->quote(symbol);
            return qstrcmp(field, "bid") == 0 ? q.bid : q.ask;
        };
        const double f_bid = leg(r->front_sym, "bid", r->f_bid);
        const double f_ask = leg(r->front_sym, "ask", r->f_ask);
        const double b_bid = leg(r->back_sym, "bid", r->b_bid);
        const double b_ask = leg(r->back_sym, "ask", r->b_ask);
        const auto ivs = solve_calendar(price, r->strike, r->front_dte, r->back_dte, f_bid, f_ask, b_bid, b_ask,
                                        QStringView(m_live_iv_method));
        m_results_model->apply_live_update(row, price, f_bid, f_ask, b_bid, b_ask, ivs);
        _track_result_alert(row);
        // The row is fetched again after the update, so the history gets a copy with the repriced
        // figures and not those from before.
        if (const ScanResult* updated = m_results_model->row_at(row))
            repriced.push_back(*updated);
    }
    // The store keeps at most one sample per row a minute, and only a changed figure.
    if (m_history && !repriced.empty())
        m_history->offer_live_samples(repriced);
}

void MainWindow::_reset_result_alerts()
{
    // Both the tracker's state and the model's marks are cleared before the rows are checked
    // afresh. Clearing just one would leave highlights for setups that are gone, or tracked alerts
    // without a highlight.
    m_result_alerts.clear();
    m_results_model->clear_alerted();
    for (int i = 0; i < m_results_model->rowCount(); ++i)
        _track_result_alert(i);
}

void MainWindow::_track_result_alert(int row)
{
    // Read from the settings on each call, so a changed threshold applies from the row's next
    // update. With no threshold set nothing is tracked, and marks already in the model stay as
    // they are.
    const std::optional<double> threshold = ff_alert_threshold(m_settings);
    const ScanResult* r = m_results_model->row_at(row);
    if (!threshold || !r)
        return;
    const QString key = ScanResultsModel::row_alert_key(*r);
    // update() decides whether this change deserves a notification, while raised() gives the
    // lasting state the table highlights. They are kept apart because a setup that stays above the
    // threshold should remain marked without notifying on each tick.
    const bool notify = m_result_alerts.update(key, *threshold, r->fwd_factor);
    m_results_model->set_alerted(key, m_result_alerts.raised(key));
    if (notify)
        _notify_alert(r->ticker % u' ' % fmt_money(r->strike) % u' ' % QString::number(r->front_dte) % u'/'
                      % QString::number(r->back_dte) % u" DTE: forward factor rose to "_s
                      % fmt_pct_signed(r->fwd_factor) % u" (alert above "_s % fmt_pct_signed(*threshold) % u')');
}

void MainWindow::_set_live_badge(const std::optional<QString>& text, const std::optional<QString>& state)
{
    // Text and state are independent, and an absent one keeps its last value: a status message
    // changes the words without the colour, a connection changes the colour without the words. The
    // style is derived from the stored state each time, and an unknown state looks like neutral.
    ScannerUi& ui = *m_scanner;
    if (state)
        ui.live_state = *state;
    if (text)
        ui.live_badge->setText(*text);
    if (ui.live_state == LIVE_ON)
        ui.live_badge->setStyleSheet(_badge_style(T::POSITIVE, u"rgba(63,208,127,0.12)"_s));
    else if (ui.live_state == LIVE_ERROR)
        ui.live_badge->setStyleSheet(_badge_style(T::NEGATIVE, u"rgba(255,107,107,0.12)"_s));
    else if (ui.live_state == LIVE_STALE)
        ui.live_badge->setStyleSheet(_badge_style(T::WARNING, u"rgba(227,179,65,0.12)"_s));
    else
        ui.live_badge->setStyleSheet(_badge_style(T::TEXT_MUTED, u"rgba(255,255,255,0.04)"_s));
}

// ------------------------------------------------------------------ ticker filter

void MainWindow::_on_search_text(const QString& text)
{
    QLineEdit* box = m_scanner->search;
    // setText emits textChanged, so this handler re-enters with upper-case text, applies the
    // filter there and returns; the outer call must not filter again. setText also moves the
    // cursor to the end, so its place is restored, otherwise typing in the middle of a symbol
    // would jump.
    if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLower(); })) {
        const int cursor = box->cursorPosition();
        box->setText(text.toUpper()); // comes back here with the upper-case text
        box->setCursorPosition(cursor);
        return;
    }
    _apply_ticker_filter(text.trimmed());
}

void MainWindow::_apply_ticker_filter(const QString& symbol)
{
    // An empty string matches everything and so removes the filter. The explicit refresh
    // afterwards receives the symbol and keeps the badge and Clear button right even when the
    // visible rows did not change.
    m_scanner->proxy->setFilterFixedString(symbol);
    _update_results_empty_state(symbol);
}

void MainWindow::_clear_search_filter()
{
    // Clearing a filled box emits textChanged, and _on_search_text then lifts the filter. An
    // already empty box emits nothing, so the filter is lifted directly.
    if (!m_scanner->search->text().isEmpty())
        m_scanner->search->clear();
    else
        _apply_ticker_filter(QString());
}

void MainWindow::_search_submit()
{
    ScannerUi& ui = *m_scanner;
    const QString symbol = ui.search->text().trimmed().toUpper();
    if (symbol.isEmpty()) {
        _apply_ticker_filter(QString());
        return;
    }
    // Enter prefers rows already on hand. The filter goes on first and the proxy is counted after
    // it; with at least one match the user is pointed to Search for fresh data, and a scan starts
    // only when nothing matches. Since the filter matches parts of a ticker, "AA" with an AAPL row
    // present starts no scan.
    _apply_ticker_filter(symbol);
    const int shown = ui.proxy->rowCount();
    if (shown > 0) {
        ui.status->setText(QString::number(shown) + u" row(s) for "_s + symbol
                           + u" from the last scan — press Search to refresh from the market."_s);
        return;
    }
    _search_ticker();
}

void MainWindow::_search_ticker()
{
    ScannerUi& ui = *m_scanner;
    const QString symbol = ui.search->text().trimmed().toUpper();
    if (symbol.isEmpty()) {
        ui.search->setFocus();
        return;
    }
    // Checked before the filter is touched, so a refused search leaves the table as it was.
    // Otherwise the filter goes on before the scan starts, and because a targeted scan keeps it,
    // the merged rows appear already narrowed to the ticker.
    if (m_scan_worker) {
        show_message(this, QMessageBox::Information, u"Scan in progress"_s,
                     u"A scan is already running. Cancel it before searching a ticker."_s);
        return;
    }
    _apply_ticker_filter(symbol);
    _start_scan(QStringList{symbol});
}

void MainWindow::_update_filter_badge(const std::optional<QString>& symbol)
{
    ScannerUi& ui = *m_scanner;
    // An absent symbol means "read the search box", whereas an empty one means "no filter"; the
    // optional tells them apart. The total comes from the model and the shown count from the
    // proxy, so 3 matching rows among 40 read "3 of 40".
    const QString sym = symbol.value_or(ui.search->text()).trimmed().toUpper();
    ui.clear->setEnabled(!sym.isEmpty());
    const int total = m_results_model->rowCount();
    if (!sym.isEmpty()) {
        ui.filter_badge->setText(u"Filtered: %1 — %2 of %3"_s.arg(sym).arg(ui.proxy->rowCount()).arg(total));
        ui.filter_badge->setStyleSheet(_badge_style(T::ACCENT, u"rgba(76,141,255,0.12)"_s));
        ui.filter_badge->setToolTip(
            u"Showing only rows for %1. Press Clear to show all %2 row(s)."_s.arg(sym).arg(total));
        return;
    }
    ui.filter_badge->setText(total > 0 ? u"All rows (%1)"_s.arg(total) : u"No rows"_s);
    ui.filter_badge->setStyleSheet(_badge_style(T::TEXT_MUTED));
    ui.filter_badge->setToolTip(u"No ticker filter — every scanned row is shown."_s);
}

void MainWindow::_update_results_empty_state(const std::optional<QString>& symbol)
{
    ScannerUi& ui = *m_scanner;
    const QString sym = symbol.value_or(ui.search->text()).trimmed();
    _update_filter_badge(sym);
    // What counts is the visible rows. If there are none, the model tells an empty table from one
    // whose rows are all filtered out, and the text offers a scan accordingly. This overwrites any
    // message from a failed search, so _on_scan_thread_done checks keep_empty_message before
    // calling it.
    if (ui.proxy->rowCount() > 0) {
        ui.results_stack->setCurrentWidget(ui.table);
        return;
    }
    if (m_results_model->rowCount() == 0)
        ui.empty_state->setText(u"No scan results yet.\nRun a scan, or search a ticker to look at just that symbol."_s);
    else if (!sym.isEmpty())
        ui.empty_state->setText(u"No rows for “"_s + sym + u"” in the current results.\nPress Enter to scan "_s + sym
                                + u" on demand."_s);
    else
        ui.empty_state->setText(u"No results."_s);
    ui.results_stack->setCurrentWidget(ui.empty_state);
}

// ------------------------------------------------------------------ trade panel

void MainWindow::_open_setup_detail(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    const QModelIndex source = m_scanner->proxy->mapToSource(index);
    const ScanResult* record = m_results_model->row_at(source.row());
    if (!record)
        return;
    // Declared outside the try so the handler can delete a window that was built but failed in a
    // later step. If the constructor itself threw, the pointer is still null and delete does
    // nothing.
    SetupDetailWindow* window = nullptr;
    try {
        // The window keeps its own copy and follows the model's row, so a
        // table reload never leaves it on a freed record.
        window = new SetupDetailWindow(*record, this);
        window->follow(m_results_model);
        if (m_history) {
            // The series arrives through a callback, possibly after the user has closed the
            // window. The QPointer is then null and the points are dropped.
            m_history->read_series(*record, 90,
                                   [window = QPointer<SetupDetailWindow>(window)](std::vector<FfPoint> points) {
                                       if (window)
                                           window->history_chart()->set_points(points);
                                   });
        }
    } catch (const std::exception& e) {
        delete window;
        log().error(u"Failed to open setup detail for "_s + record->ticker + u": "_s + QString::fromUtf8(e.what()));
        show_message(this, QMessageBox::Critical, u"Setup detail"_s,
                     u"Could not open this setup: "_s + QString::fromUtf8(e.what()));
        return;
    }
    // Windows closed and destroyed since the last call leave null pointers in the list; they are
    // pruned before the new one is added, so the list does not grow with each window opened.
    std::erase_if(m_chart_windows, [](const QPointer<QWidget>& w) { return w.isNull(); });
    m_chart_windows.emplace_back(window);
    window->show();
    window->raise();
}

void MainWindow::_on_result_selected()
{
    ScannerUi& ui = *m_scanner;
    const QModelIndexList selected = ui.table->selectionModel()->selectedRows();
    // An emptied selection, such as after a table reload, leaves the last caption standing. The
    // calculation does not rely on that text; it looks the selection up again.
    if (selected.isEmpty())
        return;
    const ScanResult* r = m_results_model->row_at(ui.proxy->mapToSource(selected.first()).row());
    if (!r)
        return;
    ui.selection->setText(r->ticker + u"  ·  $"_s + fmt_fixed(r->price, 2) + u"  ·  strike $"_s
                          + fmt_fixed(r->strike, 2) + u"  ·  "_s + QString::number(r->front_dte) + u"/"_s
                          + QString::number(r->back_dte) + u" DTE"_s);
    // The old result was computed for another row's strike and expiries, so it goes. The typed
    // prices stay in their fields and can be tried against the new row.
    ui.result->clear();
}

void MainWindow::_on_leg_edited()
{
    ScannerUi& ui = *m_scanner;
    const auto back = field_value(ui.back_paid);
    const auto front = field_value(ui.front_credit);
    // Needs both legs; until then the net debit is left alone. A back leg of 5.00 and a front
    // credit of 2.00 give 3.00.
    if (back && front)
        ui.net_debit->setText(fmt_fixed(*back - *front, 2));
}

void MainWindow::_on_net_debit_edited()
{
    ScannerUi& ui = *m_scanner;
    const auto net = field_value(ui.net_debit);
    if (!net)
        return;
    // Solves net = back - front for the leg that is not locked. From 5.00 and 2.00, a net debit
    // changed to 2.50 makes the back leg 4.50 with the front locked, or the front credit 2.50 with
    // the back locked. If the locked leg is empty, nothing is filled in.
    if (ui.lock_front->isChecked()) {
        if (const auto front = field_value(ui.front_credit))
            ui.back_paid->setText(fmt_fixed(*net + *front, 2));
    } else if (ui.lock_back->isChecked()) {
        if (const auto back = field_value(ui.back_paid))
            ui.front_credit->setText(fmt_fixed(*back - *net, 2));
    }
}

// Checks in turn for a selected row, two numbers and two positive prices, each with its own
// message, and then solves with the row's current price, strike and days. The net debit field is
// not read, since both legs are.
void MainWindow::_calc_real_fwd_factor()
{
    ScannerUi& ui = *m_scanner;
    const QModelIndexList selected = ui.table->selectionModel()->selectedRows();
    const ScanResult* r =
        selected.isEmpty() ? nullptr : m_results_model->row_at(ui.proxy->mapToSource(selected.first()).row());
    if (!r) {
        show_message(this, QMessageBox::Warning, u"No Selection"_s, u"Select a trade row first."_s);
        return;
    }
    const auto back = field_value(ui.back_paid);
    const auto front = field_value(ui.front_credit);
    if (!back || !front) {
        show_message(this, QMessageBox::Warning, u"Invalid Input"_s, u"Enter numeric values for both prices."_s);
        return;
    }
    if (*back <= 0.0 || *front <= 0.0) {
        show_message(this, QMessageBox::Warning, u"Invalid Input"_s, u"Both prices must be positive."_s);
        return;
    }
    // The front price is passed before the back price, the reverse of the order in which they were
    // read and laid out on screen. Both are plain doubles, so a swap would compile without a
    // warning.
    const auto ivs = solve_fills(r->price, r->strike, r->front_dte, r->back_dte, *front, *back);
    // No result means the two fills imply no real forward volatility. That is shown in the panel
    // rather than in a dialog, and no chart opens.
    if (!ivs) {
        ui.result->setText(u"Cannot compute — negative forward variance"_s);
        ui.result->setStyleSheet(u"color: %1; font-weight: 600;"_s.arg(T::NEGATIVE));
        return;
    }
    ui.result->setText(u"Real fwd factor "_s + fmt_pct_signed(ivs->fwd_factor) + u"   (F "_s + pct1(ivs->front_iv)
                       + u"%  ·  B "_s + pct1(ivs->back_iv) + u"%  ·  Fwd "_s + pct1(ivs->fwd_iv) + u"%)"_s);
    ui.result->setStyleSheet(u"color: %1; font-weight: 600;"_s.arg(ivs->fwd_factor >= 0.0 ? T::POSITIVE : T::NEGATIVE));

    // The chart gets the fills as typed and the volatilities solved from them, copied by value, so
    // later ticks on the row do not alter what it was given.
    ChartValues values;
    values.ticker = r->ticker;
    values.price = r->price;
    values.strike = r->strike;
    values.front_dte = r->front_dte;
    values.back_dte = r->back_dte;
    values.back_paid = *back;
    values.front_credit = *front;
    values.back_iv = ivs->back_iv;
    values.fwd_iv = ivs->fwd_iv;
    _open_chart(values);
}

// ------------------------------------------------------------------ CSV

QByteArray MainWindow::_results_csv(bool selected_only) const
{
    QList<ScanResult> rows;
    const ScannerUi& ui = *m_scanner;
    const QModelIndexList selected = ui.table->selectionModel()->selectedRows();
    // Asking for the selection with nothing selected falls back to the whole table. That fallback
    // reads the model, not the proxy, so it includes rows the ticker filter hides and ignores the
    // sort on screen.
    if (selected_only && !selected.isEmpty()) {
        for (const QModelIndex& index : selected) {
            if (const ScanResult* r = m_results_model->row_at(ui.proxy->mapToSource(index).row()))
                rows << *r;
        }
    } else {
        rows = QList<ScanResult>(m_results_model->rows().begin(), m_results_model->rows().end());
    }
    return results_csv(rows);
}

void MainWindow::_copy_results_csv()
{
    QApplication::clipboard()->setText(QString::fromUtf8(_results_csv(true)));
}

void MainWindow::_export_results_csv()
{
    const QString path = QFileDialog::getSaveFileName(this, u"Export CSV"_s, QString(), u"CSV files (*.csv)"_s);
    // A cancelled dialog returns an empty path, and then nothing is written or reported.
    if (!path.isEmpty())
        _export_results_csv_to(path);
}

bool MainWindow::_export_results_csv_to(const QString& path)
{
    // Exports the model's rows whatever the selection or filter, unlike the copy action, which
    // prefers the selected ones. Failure is logged and shown to the user here, so a caller needs
    // the return value only to know the outcome.
    const QList<ScanResult> rows(m_results_model->rows().begin(), m_results_model->rows().end());
    QString error;
    if (!write_results_csv(path, rows, &error)) {
        log().error(u"CSV export failed: "_s + error);
        show_message(this, QMessageBox::Critical, u"Export CSV"_s, u"Could not write "_s + path + u": "_s + error);
        return false;
    }
    log().info(u"Exported %1 result row(s) to %2"_s.arg(rows.size()).arg(path));
    return true;
}

} // namespace kestrive
