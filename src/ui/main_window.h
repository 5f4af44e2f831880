#pragma once

#include "base/clocks.h"
#include "base/config.h"
#include "core/data_models.h"
#include "core/ff_alerts.h"
#include "session/session_workers.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QModelIndex>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCloseEvent;
class QFrame;
class QHBoxLayout;
class QLabel;
class QParallelAnimationGroup;
class QProgressBar;
class QPropertyAnimation;
class QPlainTextEdit;
class QPushButton;
class QSortFilterProxyModel;
class QStackedWidget;
class QSystemTrayIcon;
class QTableView;
class QVBoxLayout;

namespace kestrive {

class ApiSession;
class FlashTableModel;
class HistoryWriter;
class LiveFeedController;
class PositionsModel;
class QuoteStream;
class ScanResultsModel;
class StatusDot;
struct ChartValues;
struct ScannerUi;

inline constexpr int RAIL_EXPANDED = 208;
inline constexpr int RAIL_COLLAPSED = 56;
inline constexpr int RAIL_ANIMATION_MS = 170;
inline constexpr int MAX_LOG_LINES = 5000;
inline constexpr int CALENDAR_REFRESH_MS = 86400000;
inline constexpr int CALENDAR_FIRST_FETCH_MS = 300;
inline constexpr int POSITIONS_LIVE_DELAY_MS = 600;
inline constexpr int LIVE_MAX_ROWS = 300;
inline constexpr int WORKER_WAIT_MS = 3000;

// New York wall-clock now; replaceable so a test can walk the clock.

// The top bar: title, New York clock and the market light. Never touches the
// network; the holiday calendar is pushed in.
class MarketStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit MarketStatusBar(QWidget* parent = nullptr, DateTimeClock clock = {});

    void set_calendar(const MarketCalendar& calendar);
    // Once a second: the clock text always, the light only when the state changes.
    void tick();

    QLabel* title_label() const { return m_title; }
    QLabel* clock_label() const { return m_clock; }
    StatusDot* dot() const { return m_dot; }
    QLabel* state_label() const { return m_state; }
    const QTimer& timer() const { return m_timer; }
    const std::optional<MarketCalendar>& calendar() const { return m_calendar; }

private:
    DateTimeClock m_now;
    std::optional<MarketCalendar> m_calendar;
    QString m_shown_state;
    QLabel* m_title = nullptr;
    QLabel* m_clock = nullptr;
    StatusDot* m_dot = nullptr;
    QLabel* m_state = nullptr;
    QTimer m_timer;
};

// The collapsible navigation rail on the left.
class NavRail : public QWidget {
    Q_OBJECT
public:
    explicit NavRail(QWidget* parent = nullptr);

    // Checks the button of `index` without emitting selected.
    void set_current(int index);
    void toggle();

    bool is_expanded() const { return m_expanded; }
    QAbstractButton* button(int index) const;
    int button_count() const { return int(m_buttons.size()); }
    QPushButton* collapse_button() const { return m_collapse; }
    QLabel* wordmark() const { return m_wordmark; }
    QParallelAnimationGroup* animation() const { return m_animation; }

Q_SIGNALS:
    void selected(int index);

private:
    bool m_expanded = true;
    QButtonGroup* m_group = nullptr;
    std::vector<std::pair<QPushButton*, QString>> m_buttons;
    QPushButton* m_collapse = nullptr;
    QLabel* m_wordmark = nullptr;
    QParallelAnimationGroup* m_animation = nullptr;
    QPropertyAnimation* m_min_anim = nullptr;
    QPropertyAnimation* m_max_anim = nullptr;
};

// Title and subtitle of a view, with the view's own controls on the right.
class ViewHeader : public QWidget {
    Q_OBJECT
public:
    ViewHeader(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;
    QHBoxLayout* actions = nullptr;
};

struct ViewPage {
    QWidget* widget;
    QVBoxLayout* layout;
    ViewHeader* header;
};

struct ActionStrip {
    QFrame* widget;
    QHBoxLayout* layout;
};

struct SettingsCard {
    QFrame* widget;
    QVBoxLayout* layout;
};

// Hands a file to the desktop's default application; replaceable so a test
// can take the request instead. An empty opener restores the desktop's.
using FileOpener = std::function<bool(const QString& path)>;
void set_file_opener_hook(FileOpener opener);

// Announces a raised forward-factor alert; replaceable so a test can take the
// notifications instead of the desktop. An empty notifier restores the desktop's.
using AlertNotifier = std::function<void(const QString& title, const QString& text)>;
inline const QString ALERT_TITLE = QStringLiteral("Forward factor alert");

// The Positions view's widgets, for the window's own code and for tests.
struct PositionsViewWidgets {
    QPushButton* add = nullptr;
    QPushButton* edit = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* chart = nullptr;
    QPushButton* reconnect = nullptr;
    QLabel* status = nullptr;
    QLabel* total = nullptr;
    QSortFilterProxyModel* proxy = nullptr;
    QTableView* table = nullptr;
    QLabel* hint = nullptr;
    // Shown while positions.json cannot be saved.
    QLabel* save_error = nullptr;
};

// The Settings and Logs views' widgets.
struct SettingsViewWidgets {
    QLabel* session_text = nullptr;
    QPushButton* sign_out = nullptr;
    QLabel* summary = nullptr;
    QPushButton* open_filters = nullptr;
    QPushButton* clear_cache = nullptr;
    QPlainTextEdit* log_view = nullptr;
    QPushButton* clear_log = nullptr;
    QPushButton* open_log = nullptr;
};

// The one main window: the frame, the four views and the wiring between the
// session, the shared quote stream, the table models and the workers.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    enum View { SCANNER = 0, POSITIONS = 1, SETTINGS = 2, LOGS = 3 };

    // `session` is already authenticated; `clock` feeds the status bar.
    explicit MainWindow(ApiSession* session, QWidget* parent = nullptr, DateTimeClock clock = {});
    ~MainWindow() override;

    // Stops workers, feeds, the stream and the session; idempotent.
    void shutdown();

    // Worker slots. A slot empties when its thread has finished. `cancel` asks
    // a running scan to stop (shutdown calls it before waiting).
    void set_scan_worker(QThread* worker, std::function<void()> cancel);
    void set_resolve_worker(QThread* worker);
    QThread* scan_worker() const { return m_scan_worker; }
    QThread* resolve_worker() const { return m_resolve_worker; }
    MarketCalendarWorker* calendar_worker() const { return m_calendar_worker; }
    // Whether any worker thread still runs (after shutdown: one that outlived its wait).
    bool workers_running() const;

    ApiSession* session() const { return m_session; }
    const nlohmann::ordered_json& settings() const { return m_settings; }
    const QString& live_iv_method() const { return m_live_iv_method; }
    const QStringList& scan_targets() const { return m_scan_targets; }
    ScanResultsModel* results_model() const { return m_results_model; }
    // The forward-factor history: every completed scan and samples of the live
    // rows, read and written on its own thread.
    HistoryWriter* history() const { return m_history.get(); }
    PositionsModel* positions_model() const { return m_positions_model; }
    QuoteStream* quote_stream() const { return m_quote_stream; }
    // Test hook: how long a scan's quote phases wait for the shared stream.
    void set_scan_ready_wait_ms(int ms) { m_scan_ready_wait_ms = ms; }
    LiveFeedController* results_feed() const { return m_results_feed; }
    LiveFeedController* positions_feed() const { return m_positions_feed; }
    MarketStatusBar* status_bar() const { return m_status_bar; }
    NavRail* rail() const { return m_rail; }
    QStackedWidget* stack() const { return m_stack; }
    ViewHeader* view_header(int index) const;
    const QTimer& calendar_timer() const { return m_calendar_timer; }
    // The delayed first start of the positions feed.
    const QTimer& positions_live_timer() const { return m_positions_live_start; }
    bool is_shut_down() const { return m_shut_down; }

    // Pieces the views are built from.
    ViewPage _page(const QString& title, const QString& subtitle);
    ActionStrip action_bar();
    QTableView* _make_table(QSortFilterProxyModel* proxy, FlashTableModel* source);
    static QString _badge_style(const QString& colour, const QString& background = {});
    void _set_progress(int percent);
    void _set_indeterminate(bool on);
    static void _repolish(QWidget* widget);
    qint64 _chain_cache_ttl_secs() const;

    void _open_filters();
    void _sign_out();
    void _switch_view(int index);
    void _fetch_market_calendar();
    void _on_calendar_ready(const std::optional<MarketCalendar>& calendar);
    // Positions view.
    const PositionsViewWidgets& positions_view() const { return m_pos; }
    void _pos_add();
    void _pos_edit();
    void _pos_remove();
    void _pos_chart();
    void _pos_reconnect_live();
    // The selected position and its source row; nothing and -1 without a selection.
    std::pair<std::optional<Position>, int> _selected_position() const;
    // Source row of the position `id` chosen at `row` (where it still is, else where it went).
    std::optional<int> _chosen_row(int row, const QString& id) const;
    void _save_positions();
    void _kick_positions_live();
    void _on_position_resolved(const QString& id, const QString& front, const QString& back, const QString& error);
    void _subscribe_positions();
    void _refresh_position_rows(const QSet<QString>& ids);
    void _update_positions_total();
    // The context menu's alert: asks for a level (percent) for the selected position.
    void _pos_alert_prompt();
    // Sets (a fraction) or clears a position's alert level and saves the file.
    void _pos_set_alert(const QString& id, std::optional<double> level);

    // Forward-factor alerts: scan rows above the filters' threshold, positions below their own level.
    void set_alert_notifier(AlertNotifier notifier) { m_alert_notifier = std::move(notifier); }
    const FfAlertTracker& result_alerts() const { return m_result_alerts; }
    const FfAlertTracker& position_alerts() const { return m_position_alerts; }
    // Starts the results' alerts afresh from the rows' current figures, silently.
    void _reset_result_alerts();
    void _track_result_alert(int row);
    void _track_position_alert(int row);
    void _notify_alert(const QString& text);

    // Settings and Logs views.
    const SettingsViewWidgets& settings_view() const { return m_set; }
    SettingsCard _settings_card(const QString& heading, const QString& description);
    void _refresh_settings_summary();
    void _clear_cache();
    void _append_log(const QString& tag, const QString& message);
    void _open_log_file();

    // Scanner view and trade panel (scanner_view.cpp).
    ScannerUi* scanner() const { return m_scanner.get(); }
    const std::vector<QPointer<QWidget>>& chart_windows() const { return m_chart_windows; }
    void _toggle_scan();
    void _start_scan(const std::optional<QStringList>& targets = std::nullopt);
    void _on_scan_finished(const QList<ScanResult>& rows);
    void _on_scan_failed(const QString& message);
    void _on_scan_thread_done();
    std::vector<ScanResult> _merge_results(const QList<ScanResult>& rows, const QStringList& targets);
    void _start_results_live(const std::vector<ScanResult>& rows);
    void _set_live_badge(const std::optional<QString>& text = std::nullopt,
                         const std::optional<QString>& state = std::nullopt);
    void _refresh_result_rows(const QSet<QString>& rows);
    // The "FF trend" sparklines of the table's tickers: one read off the GUI
    // thread; an answer overtaken by a later request is dropped.
    void _refresh_trends();
    void _on_search_text(const QString& text);
    void _apply_ticker_filter(const QString& symbol);
    void _clear_search_filter();
    void _search_submit();
    void _search_ticker();
    void _update_filter_badge(const std::optional<QString>& symbol = std::nullopt);
    void _update_results_empty_state(const std::optional<QString>& symbol = std::nullopt);
    void _open_setup_detail(const QModelIndex& index);
    void _on_result_selected();
    void _on_leg_edited();
    void _on_net_debit_edited();
    void _calc_real_fwd_factor();
    // Results rows as kestrive-scan --csv writes them: the selected rows, or all.
    QByteArray _results_csv(bool selected_only) const;
    void _copy_results_csv();
    void _export_results_csv();
    bool _export_results_csv_to(const QString& path);

    // A P/L chart window; the Positions view opens its charts here too.
    void _open_chart(const ChartValues& values);

Q_SIGNALS:
    void signOutRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _load_positions();
    void _build_ui();
    void _build_positions_view(const ViewPage& page);
    void _build_settings_view(const ViewPage& page);
    void _build_logs_view(const ViewPage& page);
    void _connect_signals();
    void _wait_for(QThread* worker);
    QWidget* _build_scanner_view();
    QWidget* _build_trade_panel();
    void _connect_scanner_signals();

    nlohmann::ordered_json m_settings;
    ApiSession* m_session;
    QPointer<QThread> m_scan_worker;
    std::function<void()> m_cancel_scan;
    QPointer<QThread> m_resolve_worker;
    QPointer<MarketCalendarWorker> m_calendar_worker;
    QStringList m_scan_targets;
    std::vector<QPointer<QWidget>> m_chart_windows;
    QString m_live_iv_method;

    ScanResultsModel* m_results_model = nullptr;
    std::unique_ptr<HistoryWriter> m_history;
    quint64 m_trend_request = 0;
    // The running scan's copy of the settings, recorded with its rows.
    nlohmann::ordered_json m_scan_settings;
    PositionsModel* m_positions_model = nullptr;
    QuoteStream* m_quote_stream = nullptr;
    std::optional<int> m_scan_ready_wait_ms; // none: the scan's own default
    LiveFeedController* m_results_feed = nullptr;
    LiveFeedController* m_positions_feed = nullptr;

    DateTimeClock m_clock;
    MarketStatusBar* m_status_bar = nullptr;
    NavRail* m_rail = nullptr;
    QStackedWidget* m_stack = nullptr;
    std::vector<ViewHeader*> m_headers;
    // The Scanner view's progress bar, once that view has one.
    QProgressBar* m_progress = nullptr;
    std::unique_ptr<ScannerUi> m_scanner;

    QTimer m_calendar_timer;
    QTimer m_first_calendar_fetch;
    QTimer m_positions_live_start;
    bool m_shut_down = false;

    FfAlertTracker m_result_alerts{AlertSide::Above};
    FfAlertTracker m_position_alerts{AlertSide::Below};
    AlertNotifier m_alert_notifier;
    QSystemTrayIcon* m_tray = nullptr;

    PositionsViewWidgets m_pos;
    PositionsSaver m_positions_saver;
    // Positions whose alert level was set when the window opened: their first
    // live figure announces a level already passed.
    QSet<QString> m_alerts_due_at_start;
    // Identity of each position in the running resolve batch, by id: a result
    // for a position whose identity was edited meanwhile is stale.
    QHash<QString, QString> m_resolving;
    SettingsViewWidgets m_set;
};

// Deletes the window and then the session: at once when no worker of the
// window still runs, otherwise (window hidden) once the last one has finished,
// so a running thread is never destroyed and never outlives what it uses.
void release_when_idle(MainWindow* window, ApiSession* session);

} // namespace kestrive
