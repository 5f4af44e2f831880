/*
 * Builds and drives the page that scans for calendar spreads, shows the rows and hands a chosen
 * one on. A scan runs from toggle_scan or search_ticker into start_scan, which stops the live feed
 * and starts a worker thread; the outcome returns through on_scan_finished or on_scan_failed, and
 * on_scan_thread_done then readies the controls for the next run. An empty m_scan_targets marks a
 * full scan, which replaces the table, while a search for named tickers merges into it. The table
 * shows the model through a sorting and filtering proxy, so a view index must be mapped to its
 * source row before the model is asked for it. The live feed knows rows by their position, so a
 * scan stops it before the rows change and starts it again once they are in place.
 */
#include "ui/scanner_page.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/settings.h"
#include "base/thread_affinity.h"
#include "core/ff_alerts.h"
#include "core/pricing.h"
#include "history/history_writer.h"
#include "scan/last_scan.h"
#include "scan/results_export.h"
#include "scan/scanner.h"
#include "scan/workers.h"
#include "stream/live.h"
#include "stream/quote_stream.h"
#include "ui/charts.h"
#include "ui/dialogs.h"
#include "ui/models.h"
#include "ui/results_live.h"
#include "ui/theme.h"
#include "ui/trade_panel.h"
#include "ui/window_frame.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCompleter>
#include <QCursor>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTableView>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// The one button runs and cancels; its keys do the same (the window's shortcuts).
const QString RUN_TIP = QStringLiteral("Scan the watchlist (Ctrl+R, F5)");
const QString CANCEL_TIP = QStringLiteral("Cancel the running scan (Ctrl+R, F5)");

// ", 60/90, 90/120": the pairs a scan looked at beyond the first; empty when none.
QString extra_pairs_text(const nlohmann::ordered_json& settings)
{
    QString out;
    // Pairs that cannot be read count as none. The leading comma lets the text follow the first
    // pair directly: 30/60 with one extra pair reads "30/60, 60/90".
    for (const DtePair& pair : read_extra_dte_pairs(settings).value_or({}))
        out += u", "_s + pair.label();
    return out;
}

// The settings' first expiration pair, which a row saved before pairs stands for.
DtePair first_pair_of(const nlohmann::ordered_json& settings)
{
    const SettingsReader read(settings);
    // A setting that yields no whole number falls back to its default, so the caller gets a
    // complete pair either way.
    return DtePair{read.whole(setting::FRONT_DTE, setting_default::FRONT_DTE).value_or(setting_default::FRONT_DTE),
                   read.whole(setting::BACK_DTE, setting_default::BACK_DTE).value_or(setting_default::BACK_DTE)};
}

} // namespace

// ------------------------------------------------------------------ building

ScannerPage::ScannerPage(ScanResultsModel* model, ResultsLive* live, QuoteStream* stream, ApiSession* session,
                         HistoryWriter* history, const nlohmann::ordered_json& settings, QWidget* parent)
    : QWidget(parent), m_model(model), m_live(live), m_stream(stream), m_session(session), m_history(history),
      m_settings(settings), m_ui(std::make_unique<ScannerUi>()), m_last_scan_writer(std::make_unique<QThreadPool>())
{
    // One thread, so saves run one after another in the order they were queued and the newest scan
    // is the last one written.
    m_last_scan_writer->setMaxThreadCount(1);
    // The order matters: connect_signals uses the widgets and the proxy that build creates.
    build();
    connect_signals();
    refresh_sizing();
}

ScannerPage::~ScannerPage()
{
    // Deleting the page's widgets moves the focus, after m_ui is gone.
    disconnect(m_focus_watch);
    // A save may still be queued from the last scan; waiting here lets it reach the disk before
    // the page goes.
    wait_for_last_scan_saved();
}

QThread* ScannerPage::scan_worker() const
{
    // Null while no scan runs. It stays set after a cancel until the thread has really finished.
    return m_worker.data();
}

// Creates the widgets without parents where a layout adopts them later. Signals are left to
// connect_signals, so setting initial values here triggers none of the page's own handlers.
void ScannerPage::build()
{
    ScannerUi& ui = *m_ui;
    const ViewPage page =
        page_layout(this, u"Scanner"_s, u"Rank calendar spreads across the watchlist by forward factor"_s);
    m_header = page.header;

    ui.search = new QLineEdit;
    ui.search->setObjectName(u"TickerSearch"_s);
    ui.search->setPlaceholderText(u"Search ticker…"_s);
    ui.search->setClearButtonEnabled(true);
    ui.search->setFixedWidth(190);
    ui.search->setToolTip(u"Type to filter the results table.\n"
                          "Press Enter to scan this ticker on demand if it isn't in the table. (Ctrl+F)"_s);
    ui.search->setAccessibleName(u"Search ticker"_s);
    QStringList tickers;
    // The watchlist only feeds the completer here. If it cannot be loaded the box works without
    // suggestions, so the failure is logged at debug level and the page is still built.
    try {
        tickers = load_watchlist(SettingsReader(m_settings).text_or(setting::CSV_PATH)).first;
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
    // update_filter_badge turns this on and off from then on, following whether a ticker is in the
    // filter.
    ui.clear->setEnabled(false);
    ui.search_button = new QPushButton(u"Search"_s);
    ui.search_button->setToolTip(u"Scan just this ticker, ignoring the filters"_s);
    ui.filters = new QPushButton(u"Filters"_s);
    ui.filters->setIcon(make_icon(u"settings"_s, qcolor(T::TEXT_DIM), 16));
    ui.run = new QPushButton(u"Run Scan"_s);
    ui.run->setProperty("variant", u"primary"_s);
    ui.run->setMinimumWidth(120);
    ui.run->setToolTip(RUN_TIP);
    // In the header, where the status line's long texts cannot crowd it out.
    ui.last_scan = new QLabel;
    ui.last_scan->setObjectName(u"LastScanCaption"_s);
    ui.last_scan->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_MUTED));
    ui.last_scan->hide();
    page.header->actions->addWidget(ui.last_scan);
    page.header->actions->addSpacing(12);
    for (QWidget* w : std::initializer_list<QWidget*>{ui.search, ui.clear, ui.search_button, ui.filters, ui.run})
        page.header->actions->addWidget(w);

    const ActionStrip bar = action_bar();
    ui.spinner = new Spinner(16, qcolor(T::ACCENT));
    bar.layout->addWidget(ui.spinner);
    ui.status = new ElidedLabel(u"Ready"_s);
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
    ui.filter_badge->setStyleSheet(badge_style(T::TEXT_MUTED));
    bar.layout->addWidget(ui.filter_badge);
    bar.layout->addWidget(separator(true));
    ui.live_badge = new QLabel(u"Idle"_s);
    ui.live_badge->setStyleSheet(badge_style(T::TEXT_MUTED));
    bar.layout->addWidget(ui.live_badge);
    ui.live_resort = new QCheckBox(u"Live re-sort"_s);
    ui.live_resort->setChecked(true);
    ui.live_resort->setToolTip(
        u"Keep the table sorted as quotes update. Turn off to stop rows moving under the cursor."_s);
    bar.layout->addWidget(ui.live_resort);
    page.layout->addWidget(bar.widget);

    // Sorting reads SORT_ROLE rather than the displayed text, and the ticker filter looks at
    // column 0. The model itself keeps its own row order, so proxy rows and model rows differ as
    // soon as the table is sorted or filtered.
    ui.proxy = new QSortFilterProxyModel(this);
    ui.proxy->setSourceModel(m_model);
    ui.proxy->setSortRole(SORT_ROLE);
    ui.proxy->setFilterKeyColumn(0);
    ui.proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    // Has to agree with the checked "Live re-sort" box above, since apply_live_resort does nothing
    // until the two differ.
    ui.proxy->setDynamicSortFilter(true);

    ui.results_stack = new QStackedWidget;
    ui.table = make_table(ui.proxy, m_model);
    // The same order merge_results gives the merged rows: highest forward factor first.
    ui.table->sortByColumn(int(ScanColumn::FwdFactor), Qt::DescendingOrder);
    // Several rows at once for "Copy rows as CSV"; the trade panel follows the current one.
    ui.table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ui.table->setContextMenuPolicy(Qt::CustomContextMenu);
    ui.results_stack->addWidget(ui.table);
    ui.empty_state = new QLabel;
    ui.empty_state->setObjectName(u"EmptyState"_s);
    ui.empty_state->setAlignment(Qt::AlignCenter);
    ui.empty_state->setWordWrap(true);
    ui.results_stack->addWidget(ui.empty_state);
    page.layout->addWidget(ui.results_stack, 1);

    // The panel asks for the selected row through this callback instead of being handed one to
    // keep. The answer is null when nothing is selected.
    ui.trade_panel = new TradePanel([this] { return selected_result(); });
    page.layout->addWidget(ui.trade_panel);
    // Comes last because it touches the search box, Clear button, filter badge, proxy and both
    // pages of the stack.
    update_results_empty_state();
}

// Runs once, after build. Some connections also need a starting push, because their signal reports
// changes and not the present state.
void ScannerPage::connect_signals()
{
    ScannerUi& ui = *m_ui;
    connect(ui.run, &QPushButton::clicked, this, &ScannerPage::toggle_scan);
    connect(ui.filters, &QPushButton::clicked, this, &ScannerPage::filtersRequested);
    connect(ui.search_button, &QPushButton::clicked, this, &ScannerPage::search_ticker);
    connect(ui.clear, &QPushButton::clicked, this, &ScannerPage::clear_search_filter);
    connect(ui.search, &QLineEdit::textChanged, this, &ScannerPage::on_search_text);
    connect(ui.search, &QLineEdit::returnPressed, this, &ScannerPage::search_submit);
    connect(ui.live_resort, &QCheckBox::toggled, this, &ScannerPage::apply_live_resort);
    ui.table->installEventFilter(this);
    // The signal covers the whole application, so moving the focus from a money field to some
    // other widget lifts the hold again. The connection is kept because the destructor has to cut
    // it by hand.
    m_focus_watch = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        set_resort_hold(ResortHold::Editing, m_ui->trade_panel->is_money_field(now));
    });

    // Tied to the selection model the table has now. Giving the table another model would replace
    // that selection model, and this connection would have to be made again.
    connect(ui.table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ScannerPage::on_result_selected);
    connect(ui.table, &QTableView::doubleClicked, this, &ScannerPage::open_setup_detail);
    // On the table only: Return in the search box searches and in the trade panel calculates.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* open_key = new QShortcut(keys, ui.table, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(open_key, &QShortcut::activated, this, [this] {
            const QModelIndex current = m_ui->table->currentIndex();
            const QModelIndexList selected = m_ui->table->selectionModel()->selectedRows();
            // The current row can be deselected by a ctrl-click while others stay selected; Return
            // then opens a row that is still highlighted, and does nothing when none is.
            if (current.isValid() && m_ui->table->selectionModel()->isRowSelected(current.row(), current.parent()))
                open_setup_detail(current);
            else if (!selected.isEmpty())
                open_setup_detail(selected.first());
        });
    }
    connect(ui.table, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu menu(m_ui->table);
        QAction* copy = menu.addAction(u"Copy rows as CSV"_s);
        QAction* save = menu.addAction(u"Export CSV…"_s);
        // Counts the rows the filter lets through, so a filter that hides the whole table disables
        // both actions even though the model has rows.
        copy->setEnabled(m_ui->proxy->rowCount() > 0);
        save->setEnabled(m_ui->proxy->rowCount() > 0);
        // Persistent: rows may re-sort while the menu is open.
        const QPersistentModelIndex at = m_ui->table->indexAt(pos);
        menu.addSeparator();
        QAction* add = menu.addAction(u"Add as position…"_s);
        // A right-click below the last row gives an invalid index, so there is no row to add.
        add->setEnabled(at.isValid());
        // Taken before exec, which runs its own event loop: quotes keep arriving while the menu is
        // open, and the rows would otherwise move behind it.
        set_resort_hold(ResortHold::Menu, true);
        QWidget* viewport = m_ui->table->viewport();
        QAction* chosen = menu.exec(viewport->mapToGlobal(pos));
        // The pointer may have left and come back while the menu had it.
        set_resort_hold(ResortHold::Pointer,
                        viewport->isVisible() && viewport->rect().contains(viewport->mapFromGlobal(QCursor::pos())));
        // Released after the pointer hold is brought up to date. The other way round, a pointer
        // back over the table would find no hold set for a moment, and the rows would re-sort
        // under it just before the chosen action runs.
        set_resort_hold(ResortHold::Menu, false);
        // The persistent index follows its row through a re-sort. If the rows were replaced
        // meanwhile it has become invalid, and add_as_position returns without doing anything.
        if (chosen == add)
            add_as_position(at);
        else if (chosen == copy)
            copy_results_csv();
        else if (chosen == save)
            export_results_csv();
    });

    const auto refresh_empty = [this] { update_results_empty_state(); };
    // Listening to the proxy and not the model catches the filter as well: typing a ticker that
    // matches nothing removes rows from the proxy while the model stays as it was.
    connect(ui.proxy, &QAbstractItemModel::rowsInserted, this, refresh_empty);
    connect(ui.proxy, &QAbstractItemModel::rowsRemoved, this, refresh_empty);
    connect(ui.proxy, &QAbstractItemModel::modelReset, this, refresh_empty);

    connect(ui.trade_panel, &TradePanel::chartRequested, this, &ScannerPage::chartRequested);
    // The selected row re-priced: its legs' markets moved under the typed fill.
    connect(m_model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& top, const QModelIndex& bottom) {
        // The signal speaks of model rows and the selection of proxy rows, so the selected one is
        // mapped before the comparison. With nothing selected the row is -1, which lies below
        // top.row() and so refreshes nothing.
        const QModelIndexList selected = m_ui->table->selectionModel()->selectedRows();
        const int row = selected.isEmpty() ? -1 : m_ui->proxy->mapToSource(selected.first()).row();
        if (row >= top.row() && row <= bottom.row())
            m_ui->trade_panel->refresh_flags();
    });
    connect(ui.trade_panel, &TradePanel::addPositionRequested, this, &ScannerPage::addPositionRequested);

    connect(ui.table, &FrozenTableView::columnsChanged, this, &ScannerPage::sync_open_interest);
    // Called once by hand, because columnsChanged has not reported the columns the table starts
    // with.
    sync_open_interest();

    LiveFeedController* feed = m_live->feed();
    connect(m_live, &ResultsLive::streamingStarted, this, [this](int symbols) {
        set_live_badge(u"Live: "_s % QString::number(symbols) % u" symbol(s) streaming"_s, LIVE_ON);
    });
    // Brings the text alone. The colour stays with the state last set, so a status message cannot
    // turn an error badge green.
    connect(feed, &LiveFeedController::statusChanged, this, [this](const QString& text) { set_live_badge(text); });
    connect(feed, &LiveFeedController::connected, this, [this] { set_live_badge(std::nullopt, LIVE_ON); });
    connect(feed, &LiveFeedController::failed, this,
            [this](const QString& message) { set_live_badge(u"Live: "_s + message, LIVE_ERROR); });
    // The text comes with the stream's status; the colour says the prices may be frozen.
    connect(m_stream, &QuoteStream::staleChanged, this, [this](bool stale) {
        // Recovery turns the badge green only if it still shows the stale state. An error or idle
        // state set in the meantime is newer information and stays.
        if (stale)
            set_live_badge(std::nullopt, LIVE_STALE);
        else if (m_ui->live_state == LIVE_STALE)
            set_live_badge(std::nullopt, LIVE_ON);
    });
}

// ------------------------------------------------------------------ open interest

bool ScannerPage::open_interest_shown() const
{
    // Read from the view, so hiding the column in the table is enough to change the answer.
    return !m_ui->table->isColumnHidden(int(ScanColumn::MinOi));
}

bool ScannerPage::open_interest_wanted() const
{
    // Either reason is enough. With the column hidden, a minimum of 0 filters nothing and gives
    // false, while a minimum of 1 needs the figure and gives true.
    return open_interest_shown()
        || SettingsReader(m_settings).number_in(setting::MIN_OPEN_INTEREST, 0.0, 0.0, 1e12) >= 1.0;
}

void ScannerPage::sync_open_interest()
{
    // Pushes the current answer to the live side. It has to run again when the column or the
    // minimum setting changes, since nothing here watches the setting.
    m_live->set_open_interest_wanted(open_interest_wanted());
}

// ------------------------------------------------------------------ live re-sort

void ScannerPage::apply_live_resort()
{
    // The proxy re-sorts on updates when the box is ticked and no hold is set. Both the checkbox
    // and set_resort_hold end up here, so neither has to know about the other.
    QSortFilterProxyModel* proxy = m_ui->proxy;
    const bool on = m_ui->live_resort->isChecked() && m_resort_holds == 0;
    // Skips the work when nothing changes. Without it a second hold, or a hold with the box
    // unticked, would go through the whole update again.
    if (proxy->dynamicSortFilter() == on)
        return;
    proxy->setDynamicSortFilter(on);
    if (on) {
        // Quotes that arrived while sorting was off changed values without moving rows; this
        // rebuilds the proxy's order and filter so that the table catches up.
        proxy->invalidate();
        proxy->sort(proxy->sortColumn(), proxy->sortOrder());
    }
}

// Each reason owns one bit, so holds overlap without counting. With Pointer and Menu both set,
// dropping Menu leaves Pointer and the table stays still; only when the last bit goes may it
// re-sort. Setting the same reason twice is harmless, and one release clears it. A new reason
// needs a bit of its own.
void ScannerPage::set_resort_hold(ResortHold reason, bool on)
{
    const unsigned bit = unsigned(reason);
    m_resort_holds = on ? (m_resort_holds | bit) : (m_resort_holds & ~bit);
    apply_live_resort();
}

void ScannerPage::refresh_sizing()
{
    // Builds the rule from the settings as they are now. The constructor calls it once so that the
    // first rows already have sizes.
    m_model->set_sizing(SizingRule{account_size(m_settings), risk_per_trade_pct(m_settings)});
}

void ScannerPage::showEvent(QShowEvent* event)
{
    // The risk budget is edited on another page: coming back shows sizes for the current one.
    refresh_sizing();
    QWidget::showEvent(event);
}

bool ScannerPage::eventFilter(QObject* watched, QEvent* event)
{
    // The table, not its viewport: the frozen ticker column lies over the viewport,
    // and moving onto it must not count as leaving.
    if (watched == m_ui->table) {
        if (event->type() == QEvent::Enter)
            set_resort_hold(ResortHold::Pointer, true);
        else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide)
            set_resort_hold(ResortHold::Pointer, false);
    }
    // The events are watched and not consumed, so the table still gets its own enter, leave and
    // hide handling.
    return QWidget::eventFilter(watched, event);
}

// ------------------------------------------------------------------ scans

void ScannerPage::toggle_scan()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // One button has two meanings, told apart by m_worker. Cancelling only asks the thread to
    // stop: the button stays disabled and m_worker stays set until on_scan_thread_done, so no
    // second scan can start while the first winds down.
    if (m_worker) {
        m_worker->cancel();
        m_ui->run->setEnabled(false);
        m_ui->status->setText(u"Cancelling…"_s);
        return;
    }
    start_scan();
}

// Without `targets` this is a full scan that empties the table first; with them the rows stay and
// the result is merged in. A given list must name at least one ticker, because the handlers take
// an empty m_scan_targets for a full scan.
void ScannerPage::start_scan(const std::optional<QStringList>& targets)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    ScannerUi& ui = *m_ui;
    // Returns silently, so a caller that wants to tell the user about a running scan has to check
    // first, as search_ticker does.
    if (m_live->is_shut_down() || m_worker)
        return;
    // Fixed at the start, so live re-pricing goes on with this scan's method even if the setting
    // is edited later.
    m_live->set_iv_method(
        SettingsReader(m_settings).text_or(setting::IV_METHOD, QString::fromLatin1(setting_default::IV_METHOD)));
    m_scan_targets = targets.value_or(QStringList{});
    // m_settings belongs to the window and can change while the worker runs. The copy lets the
    // history, the first pair and the merge use the settings the scan was started under.
    m_scan_settings = m_settings;
    ui.keep_empty_message = false;

    // Must come before the rows are touched: the feed refers to rows by position, and those
    // positions stop being right once the table is emptied or merged.
    m_live->feed()->stop();
    if (!targets) {
        m_model->set_rows({});
        ui.last_scan->hide();
        if (!ui.search->text().isEmpty()) {
            // With the signal blocked, clearing the box does not run on_search_text. The proxy's
            // filter is therefore reset separately below, and the empty state is refreshed once
            // further down.
            const QSignalBlocker quiet(ui.search);
            ui.search->clear();
        }
        ui.proxy->setFilterFixedString(QString());
    }
    set_live_badge(u"Idle"_s, LIVE_NEUTRAL);
    update_results_empty_state();
    m_stream->ensure_started();

    // The window takes the worker (scanStarted): it waits for the thread at shutdown.
    auto* worker = new ScanWorker(m_session, m_settings, targets, m_stream, this);
    if (m_scan_ready_wait_ms)
        worker->set_ready_wait_ms(*m_scan_ready_wait_ms);
    worker->set_open_interest_shown(open_interest_shown());
    // The minimum open interest may have been edited since the columns last changed, so the live
    // side is told again before it next starts.
    sync_open_interest();
    connect(worker, &ScanWorker::statusChanged, ui.status, &QLabel::setText);
    connect(worker, &ScanWorker::progressChanged, this, &ScannerPage::set_progress);
    connect(worker, &ScanWorker::indeterminateChanged, this, &ScannerPage::set_indeterminate);
    connect(worker, &ScanWorker::scanFinished, this, &ScannerPage::on_scan_finished);
    connect(worker, &ScanWorker::scanFailed, this, &ScannerPage::on_scan_failed);
    connect(worker, &QThread::finished, this, &ScannerPage::on_scan_thread_done);
    // Connected after on_scan_thread_done, so the page's handler is queued first and the worker is
    // still there when it runs.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);

    // Set before scanStarted goes out, so a receiver that asks scan_worker() already gets the new
    // thread.
    m_worker = worker;
    Q_EMIT scanStarted(worker);
    ui.run->setText(u"Cancel"_s);
    ui.run->setToolTip(CANCEL_TIP);
    ui.run->setProperty("variant", u"danger"_s);
    repolish(ui.run);
    ui.filters->setEnabled(false);
    ui.search_button->setEnabled(false);
    ui.spinner->start();
    if (targets)
        ui.status->setText(u"Searching "_s + targets->join(u", "_s) + u"…"_s);
    // Started last, with its signals connected and the controls switched, so no early status or
    // outcome is lost.
    worker->start();
}

// Takes one of four ways out: an empty search explains itself and leaves the rows alone, an empty
// full scan is recorded as such, a search with rows is merged, and a full scan with rows replaces
// the table. The history gets the result before that choice, so empty scans are recorded too.
void ScannerPage::on_scan_finished(const QList<ScanResult>& rows)
{
    ScannerUi& ui = *m_ui;
    set_progress(100);
    const bool targeted = !m_scan_targets.isEmpty();
    const QString joined = m_scan_targets.join(u", "_s);
    // Queued for the history's own thread: a locked or slow file never holds the table up.
    if (m_history)
        m_history->record_scan(rows, targeted ? ScanKind::Targeted : ScanKind::Full, m_scan_settings, m_scan_targets,
                               u"app"_s);
    if (rows.isEmpty() && targeted) {
        ui.status->setText(u"No calendar setups for "_s + joined + u"."_s);
        ui.empty_state->setText(
            u"No viable calendar setup for "_s + joined + u" at "_s
            + SettingsReader(m_settings).number_shown(setting::FRONT_DTE, setting_default::FRONT_DTE) + u"/"_s
            + SettingsReader(m_settings).number_shown(setting::BACK_DTE, setting_default::BACK_DTE)
            + extra_pairs_text(m_settings)
            + u" DTE.\nThe chain may lack a matching expiry pair, or neither leg is quoting a bid."_s);
        ui.results_stack->setCurrentWidget(ui.empty_state);
        ui.keep_empty_message = true;
        // The search stopped the table's feed; the rows already there stream on.
        m_live->start_results_live(m_model->rows());
        return;
    }
    if (rows.isEmpty()) {
        // An empty full scan is still saved, so the next restore does not bring back rows from the
        // scan before it.
        keep_last_scan({});
        ui.status->setText(u"Scan complete — no setups found."_s);
        show_message(window(), QMessageBox::Information, u"No Results"_s,
                     u"No valid calendar setups found.\n\nCheck the Logs view for per-ticker rejection reasons."_s);
        return;
    }
    std::vector<ScanResult> streamed;
    // Must precede merge_results and set_rows: the keys that decide which rows replace each other
    // are formed relative to the first pair.
    m_model->set_first_pair(first_pair_of(m_scan_settings));
    if (targeted) {
        const SettingRead<ScanSettings> searched = read_scan_settings(m_scan_settings);
        // If the settings cannot be read the pair list is empty, and the merge then replaces just
        // those rows whose keys the search found again.
        streamed = merge_results(rows, m_scan_targets, searched ? searched.value().pairs() : std::vector<DtePair>{});
        // A search checks the merged rows against the alerts already being tracked, whereas a full
        // scan starts the tracking afresh.
        for (int i = 0; i < m_model->rowCount(); ++i)
            m_live->track_result_alert(i);
        const int total = m_model->rowCount();
        QString text = QString::number(rows.size()) + u" setup(s) for "_s + joined + u" — "_s + QString::number(total)
            + u" row(s) in the table."_s;
        const QString filter = ui.search->text().trimmed();
        if (!filter.isEmpty())
            text += u" Filter “"_s + filter + u"” is on — press Clear to see all "_s + QString::number(total) + u"."_s;
        ui.status->setText(text);
    } else {
        streamed.assign(rows.begin(), rows.end());
        m_model->set_rows(streamed);
        m_live->reset_result_alerts();
        ui.status->setText(u"Scan complete — "_s + QString::number(rows.size()) + u" setup(s) found."_s);
    }
    // Saves the whole table after a merge, not just the searched ticker, so a restore brings back
    // what was on screen.
    keep_last_scan(streamed);
    update_results_empty_state();
    refresh_trends();
    // `streamed` is the list that went into the model, in the same order, so the positions the
    // feed works with match the model's rows.
    m_live->start_results_live(streamed);
}

void ScannerPage::keep_last_scan(const std::vector<ScanResult>& rows)
{
    LastScan scan{QDateTime::currentDateTimeUtc(), QList<ScanResult>(rows.begin(), rows.end())};
    // The caption is set first because the next line moves `scan` away.
    show_last_scan_caption(scan.scanned_at, int(rows.size()));
    // The task owns its copy of the rows and does not touch the page, so the table can change
    // while the file is being written.
    m_last_scan_writer->start([scan = std::move(scan)] { save_last_scan(scan); });
}

void ScannerPage::wait_for_last_scan_saved()
{
    // Blocks the calling thread until the queued saves are done.
    m_last_scan_writer->waitForDone();
}

void ScannerPage::show_last_scan_caption(const QDateTime& scanned_at, int rows)
{
    m_ui->last_scan->setText(last_scan_caption(scanned_at, rows, QDateTime::currentDateTimeUtc()));
    m_ui->last_scan->setToolTip(u"When the rows in the table were scanned"_s);
    m_ui->last_scan->show();
}

void ScannerPage::restore_last_scan()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    const std::optional<LastScan> last = load_last_scan();
    // A scan already under way owns the table, so the saved rows are dropped rather than mixed in.
    // With nothing saved, the page stays as it is.
    if (!last || m_live->is_shut_down() || m_worker)
        return;
    const std::vector<ScanResult> rows(last->rows.begin(), last->rows.end());
    // Comes before set_rows for the same reason as after a scan: saved rows without a pair of
    // their own are read as the first pair.
    m_model->set_first_pair(first_pair_of(m_settings));
    m_model->set_rows(rows);
    // The restored figures become the starting point for alerts, so rows that were already above
    // the threshold do not raise one at startup.
    m_live->reset_result_alerts();
    show_last_scan_caption(last->scanned_at, int(rows.size()));
    log().info(u"Restored "_s + QString::number(rows.size()) + u" row(s) of the last scan"_s);
    update_results_empty_state();
    refresh_trends();
    // Legs that have expired since simply never quote.
    m_live->start_results_live(rows);
}

void ScannerPage::refresh_trends()
{
    if (!m_history)
        return;
    QStringList tickers;
    for (const ScanResult& row : m_model->rows())
        tickers << row.ticker;
    // A ticker has a row for each pair found, but its trend needs asking for once.
    tickers.removeDuplicates();
    // Numbers the requests so that late answers can be told apart. If request 4 is still being
    // read when a new scan makes request 5, the answer to 4 no longer matches and is dropped.
    const quint64 request = ++m_trend_request;
    m_history->read_trends(tickers, TREND_DAYS, m_model->first_pair(), [this, request](TickerTrends trends) {
        // A later scan or search asked again: its answer is the one to show.
        if (request == m_trend_request)
            m_model->set_trends(std::move(trends));
    });
}

void ScannerPage::on_scan_failed(const QString& message)
{
    ScannerUi& ui = *m_ui;
    ui.status->setText(message);
    set_progress(0);
    log().warning(u"Scan ended: "_s + message);
    // A full scan emptied the table when it started, so there are no rows to stream again and the
    // usual empty text applies. What follows is for a failed search.
    if (m_scan_targets.isEmpty())
        return;
    ui.empty_state->setText(
        message + u"\n\nTry a different DTE target in Filters, or check the Logs view for the per-phase detail."_s);
    ui.results_stack->setCurrentWidget(ui.empty_state);
    // Tells on_scan_thread_done, which runs next, to leave this message up. start_scan clears the
    // flag.
    ui.keep_empty_message = true;
    // The search stopped the table's feed; the rows already there stream on.
    m_live->start_results_live(m_model->rows());
}

void ScannerPage::on_scan_thread_done()
{
    ScannerUi& ui = *m_ui;
    // The results feed registered the table's symbols in the outcome handler,
    // which ran before this: releasing the scan's set loses nothing they share.
    m_stream->release_consumer(SCAN_CONSUMER);
    // From here start_scan accepts a new run.
    m_worker = nullptr;
    ui.run->setText(u"Run Scan"_s);
    ui.run->setToolTip(RUN_TIP);
    ui.run->setProperty("variant", u"primary"_s);
    repolish(ui.run);
    // Also undoes the disabling done by toggle_scan when the scan was cancelled.
    ui.run->setEnabled(true);
    ui.filters->setEnabled(true);
    ui.search_button->setEnabled(true);
    ui.spinner->stop();
    set_indeterminate(false);
    // Otherwise a table with rows would be brought back over the explanation of a failed or empty
    // search before it could be read.
    if (!ui.keep_empty_message)
        update_results_empty_state();
}

std::vector<ScanResult> ScannerPage::merge_results(const QList<ScanResult>& rows, const QStringList& targets,
                                                   const std::vector<DtePair>& pairs)
{
    // Collects the keys of rows to drop, then keeps the rest and adds the new ones. Say the table
    // has ABC 30/60 and XYZ 30/60, and a search of ABC over 30/60 and 60/90 finds just 60/90. Both
    // ABC keys are collected, so the old ABC 30/60 goes, XYZ stays and ABC 60/90 is added.
    QSet<QString> replaced;
    for (const ScanResult& row : rows)
        replaced.insert(m_model->row_key(row));
    // A searched pair that found nothing for a target leaves no stale row behind.
    for (const QString& ticker : targets)
        for (const DtePair& pair : pairs)
            replaced.insert(ticker_pair_key(ticker.toUpper(), pair, m_model->first_pair()));
    std::vector<ScanResult> merged;
    for (const ScanResult& row : m_model->rows()) {
        if (!replaced.contains(m_model->row_key(row)))
            merged.push_back(row);
    }
    merged.insert(merged.end(), rows.begin(), rows.end());
    // Highest forward factor first. The sort is stable, so rows with equal factors keep their
    // order, with those already in the table ahead of the new ones.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ScanResult& a, const ScanResult& b) { return a.fwd_factor > b.fwd_factor; });
    m_model->set_rows(merged);
    // The same list that was just given to the model, so the caller can save and stream it without
    // reading it back.
    return merged;
}

void ScannerPage::set_live_badge(const std::optional<QString>& text, const std::optional<QString>& state)
{
    ScannerUi& ui = *m_ui;
    // An absent argument means "leave as it is": text and colour arrive from different signals,
    // and each must be able to change without resetting the other. The style is then applied from
    // the remembered state.
    if (state)
        ui.live_state = *state;
    if (text)
        ui.live_badge->setText(*text);
    if (ui.live_state == LIVE_ON)
        ui.live_badge->setStyleSheet(badge_style(T::POSITIVE, u"rgba(63,208,127,0.12)"_s));
    else if (ui.live_state == LIVE_ERROR)
        ui.live_badge->setStyleSheet(badge_style(T::NEGATIVE, u"rgba(255,107,107,0.12)"_s));
    else if (ui.live_state == LIVE_STALE)
        ui.live_badge->setStyleSheet(badge_style(T::WARNING, u"rgba(227,179,65,0.12)"_s));
    else
        ui.live_badge->setStyleSheet(badge_style(T::TEXT_MUTED, u"rgba(255,255,255,0.04)"_s));
}

// ------------------------------------------------------------------ progress

void ScannerPage::set_progress(int percent)
{
    // A maximum of 0 is the bar's busy state, in which a percentage would not show, so the normal
    // range comes back first.
    if (m_ui->progress->maximum() == 0)
        m_ui->progress->setRange(0, 100);
    m_ui->progress->setValue(percent);
}

void ScannerPage::set_indeterminate(bool on)
{
    // A range of 0 to 0 makes the bar run without a value; turning it off restores 0 to 100.
    m_ui->progress->setRange(0, on ? 0 : 100);
}

// ------------------------------------------------------------------ ticker filter

void ScannerPage::on_search_text(const QString& text)
{
    QLineEdit* box = m_ui->search;
    // Tickers are shown in capitals. Typing "ab" sets "AB", which calls this slot again; that
    // inner call applies the filter, so the outer one returns without filtering on the old text.
    if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLower(); })) {
        const int cursor = box->cursorPosition();
        box->setText(text.toUpper()); // comes back here with the upper-case text
        // setText moves the cursor to the end, which would get in the way of typing in the middle
        // of the text.
        box->setCursorPosition(cursor);
        return;
    }
    apply_ticker_filter(text.trimmed());
}

void ScannerPage::apply_ticker_filter(const QString& symbol)
{
    // Matches the text anywhere in the ticker, not just at its start. An empty string lets every
    // row through.
    m_ui->proxy->setFilterFixedString(symbol);
    update_results_empty_state(symbol);
}

void ScannerPage::clear_search_filter()
{
    // Clearing the box signals a text change, which applies the empty filter. A box that is
    // already empty signals nothing, so the filter is reset directly.
    if (!m_ui->search->text().isEmpty())
        m_ui->search->clear();
    else
        apply_ticker_filter(QString());
}

void ScannerPage::search_submit()
{
    ScannerUi& ui = *m_ui;
    const QString symbol = ui.search->text().trimmed().toUpper();
    if (symbol.isEmpty()) {
        apply_ticker_filter(QString());
        return;
    }
    apply_ticker_filter(symbol);
    // Enter scans only when the filter leaves no rows. Since part of a ticker matches too, "AB"
    // with ABC in the table counts as found; the Search button scans AB regardless.
    const int shown = ui.proxy->rowCount();
    if (shown > 0) {
        ui.status->setText(QString::number(shown) + u" row(s) for "_s + symbol
                           + u" from the last scan — press Search to refresh from the market."_s);
        return;
    }
    search_ticker();
}

void ScannerPage::search_ticker()
{
    ScannerUi& ui = *m_ui;
    const QString symbol = ui.search->text().trimmed().toUpper();
    if (symbol.isEmpty()) {
        ui.search->setFocus();
        return;
    }
    // Checked here because start_scan would return without a word, and before the filter is
    // changed for a search that will not run.
    if (m_worker) {
        show_message(window(), QMessageBox::Information, u"Scan in progress"_s,
                     u"A scan is already running. Cancel it before searching a ticker."_s);
        return;
    }
    apply_ticker_filter(symbol);
    start_scan(QStringList{symbol});
}

void ScannerPage::update_filter_badge(const std::optional<QString>& symbol)
{
    ScannerUi& ui = *m_ui;
    // The caller may pass the symbol it has just applied; otherwise the box is read.
    const QString sym = symbol.value_or(ui.search->text()).trimmed().toUpper();
    ui.clear->setEnabled(!sym.isEmpty());
    const int total = m_model->rowCount();
    if (!sym.isEmpty()) {
        // Shown rows come from the proxy and the total from the model: "Filtered: ABC — 2 of 40"
        // means that 38 rows are hidden.
        ui.filter_badge->setText(u"Filtered: %1 — %2 of %3"_s.arg(sym).arg(ui.proxy->rowCount()).arg(total));
        ui.filter_badge->setStyleSheet(badge_style(T::ACCENT, u"rgba(76,141,255,0.12)"_s));
        ui.filter_badge->setToolTip(
            u"Showing only rows for %1. Press Clear to show all %2 row(s)."_s.arg(sym).arg(total));
        return;
    }
    ui.filter_badge->setText(total > 0 ? u"All rows (%1)"_s.arg(total) : u"No rows"_s);
    ui.filter_badge->setStyleSheet(badge_style(T::TEXT_MUTED));
    ui.filter_badge->setToolTip(u"No ticker filter — every scanned row is shown."_s);
}

void ScannerPage::update_results_empty_state(const std::optional<QString>& symbol)
{
    ScannerUi& ui = *m_ui;
    const QString sym = symbol.value_or(ui.search->text()).trimmed();
    update_filter_badge(sym);
    // One visible row is enough to show the table. The messages below tell a table with no rows
    // from one whose rows are all filtered out.
    if (ui.proxy->rowCount() > 0) {
        ui.results_stack->setCurrentWidget(ui.table);
        return;
    }
    if (m_model->rowCount() == 0)
        ui.empty_state->setText(u"No scan results yet.\nRun a scan, or search a ticker to look at just that symbol."_s);
    else if (!sym.isEmpty())
        ui.empty_state->setText(u"No rows for “"_s + sym + u"” in the current results.\nPress Enter to scan "_s + sym
                                + u" on demand."_s);
    else
        ui.empty_state->setText(u"No results."_s);
    ui.results_stack->setCurrentWidget(ui.empty_state);
}

// ------------------------------------------------------------------ selection

void ScannerPage::open_setup_detail(const QModelIndex& index)
{
    // The index must belong to the proxy, as those from the table do; it is mapped to the model's
    // row before the lookup.
    if (!index.isValid())
        return;
    const QModelIndex source = m_ui->proxy->mapToSource(index);
    if (const ScanResult* record = m_model->row_at(source.row()))
        Q_EMIT setupDetailRequested(*record);
}

void ScannerPage::add_as_position(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    // The row is converted to a position first, so receivers get a position and not the scan row.
    if (const ScanResult* record = m_model->row_at(m_ui->proxy->mapToSource(index).row()))
        Q_EMIT addPositionRequested(position_from_row(*record));
}

void ScannerPage::on_result_selected()
{
    // When the selection becomes empty the panel is left showing the last row it was given.
    if (const ScanResult* r = selected_result())
        m_ui->trade_panel->show_selection(*r);
}

const ScanResult* ScannerPage::selected_result() const
{
    const QItemSelectionModel* selection = m_ui->table->selectionModel();
    const QModelIndex current = selection->currentIndex();
    // With several rows selected the current one wins, so the trade panel follows the row clicked
    // last.
    if (current.isValid() && selection->isRowSelected(current.row(), current.parent()))
        return m_model->row_at(m_ui->proxy->mapToSource(current).row());
    // A ctrl-click that deselected the current row: the topmost still selected.
    QModelIndexList selected = selection->selectedRows();
    if (selected.isEmpty())
        return nullptr;
    // selectedRows promises no particular order, so the rows are sorted by their place on screen
    // to find the topmost.
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    return m_model->row_at(m_ui->proxy->mapToSource(selected.first()).row());
}

// ------------------------------------------------------------------ CSV

QList<ScanResult> ScannerPage::shown_results(bool selected_only) const
{
    const ScannerUi& ui = *m_ui;
    const QItemSelectionModel* selection = ui.table->selectionModel();
    // Asking for selected rows with nothing selected gives every shown row, so "Copy rows as CSV"
    // works without a selection.
    const bool only_selected = selected_only && selection->hasSelection();
    QList<ScanResult> rows;
    // Walks the proxy, so the result has the filter and the order seen in the table.
    for (int r = 0; r < ui.proxy->rowCount(); ++r) {
        const QModelIndex index = ui.proxy->index(r, 0);
        if (only_selected && !selection->isRowSelected(r, QModelIndex()))
            continue;
        if (const ScanResult* row = m_model->row_at(ui.proxy->mapToSource(index).row()))
            rows << *row;
    }
    return rows;
}

QByteArray ScannerPage::results_csv(bool selected_only) const
{
    // The qualifier is needed: inside the class the plain name finds this method and not the free
    // function that writes the text.
    return kestrive::results_csv(shown_results(selected_only), m_model->sizing());
}

QString ScannerPage::export_file_name(const QDateTime& now)
{
    return u"kestrive-scan-"_s + now.toString(u"yyyy-MM-dd-HHmm"_s) + u".csv"_s;
}

void ScannerPage::copy_results_csv()
{
    QApplication::clipboard()->setText(QString::fromUtf8(results_csv(true)));
}

void ScannerPage::export_results_csv()
{
    // The first export opens in the home folder and later ones in the folder last chosen, for as
    // long as the page lives.
    const QString dir = m_export_dir.isEmpty() ? QDir::homePath() : m_export_dir;
    QString path = pick_save_file(window(), u"Export CSV"_s, QDir(dir).filePath(export_file_name(m_export_clock())),
                                  u"CSV files (*.csv)"_s);
    if (path.isEmpty())
        return;
    if (!path.endsWith(u".csv"_s, Qt::CaseInsensitive))
        path += u".csv"_s;
    m_export_dir = QFileInfo(path).absolutePath();
    export_results_csv_to(path);
}

bool ScannerPage::export_results_csv_to(const QString& path)
{
    // Exports the filtered table whole, ignoring the selection, unlike the copy action.
    const QList<ScanResult> rows = shown_results(false);
    QString error;
    if (!write_results_csv(path, rows, &error, m_model->sizing())) {
        log().error(u"CSV export failed: "_s + error);
        show_message(window(), QMessageBox::Critical, u"Export CSV"_s, u"Could not write "_s + path + u": "_s + error);
        return false;
    }
    log().info(u"Exported %1 result row(s) to %2"_s.arg(rows.size()).arg(path));
    const QString shown = QDir::toNativeSeparators(path);
    // The two-argument form fills both places in one pass, so a path that itself contains "%1" is
    // left as it is.
    m_ui->status->setText(rows.size() == 1 ? u"Exported 1 row to %1"_s.arg(shown)
                                           : u"Exported %1 rows to %2"_s.arg(QString::number(rows.size()), shown));
    return true;
}

} // namespace kestrive
