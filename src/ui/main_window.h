#pragma once
// The one main window: the frame around the four pages, and the lifetimes
// they share: the session, the settings, the quote stream, the history store,
// the worker threads and the windows the pages ask for.

#include "base/clocks.h"
#include "base/config.h"
#include "core/data_models.h"
#include "core/risk_display.h"
#include "session/session_workers.h"
#include "ui/alerts_page.h"
#include "ui/logs_page.h"
#include "ui/positions_page.h"
#include "ui/scanner_page.h"
#include "ui/settings_page.h"
#include "ui/window_frame.h"

#include <QMainWindow>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <vector>

class QCloseEvent;
class QStackedWidget;
class QDBusConnection;

namespace kestrive {

class ApiSession;
class DesktopNotifier;
class FfAlertTracker;
class HistoryWriter;
class LiveFeedController;
class PositionsLive;
class PositionsModel;
class QuoteStream;
class ResultsLive;
class ScanResultsModel;

inline constexpr int CALENDAR_REFRESH_MS = 86400000;
inline constexpr int CALENDAR_FIRST_FETCH_MS = 300;
inline constexpr int POSITIONS_LIVE_DELAY_MS = 600;
inline constexpr int WORKER_WAIT_MS = 3000;

// Announces a raised forward-factor alert; replaceable so a test can take the
// notifications instead of the desktop. An empty notifier restores the desktop's.
using AlertNotifier = std::function<void(const QString& title, const QString& text)>;
inline const QString ALERT_TITLE = QStringLiteral("Forward factor alert");

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    enum View { SCANNER = 0, POSITIONS = 1, SETTINGS = 2, LOGS = 3, ALERTS = 4 };

    // `session` is already authenticated; `clock` feeds the status bar.
    explicit MainWindow(ApiSession* session, QWidget* parent = nullptr, DateTimeClock clock = {});
    ~MainWindow() override;

    // Stops workers, feeds, the stream and the session; idempotent.
    void shutdown();
    bool is_shut_down() const { return m_shut_down; }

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
    QuoteStream* quote_stream() const { return m_quote_stream; }
    // The forward-factor history: every completed scan and samples of the live
    // rows, read and written on its own thread.
    HistoryWriter* history() const { return m_history.get(); }
    ScanResultsModel* results_model() const { return m_results_model; }
    PositionsModel* positions_model() const { return m_positions_model; }
    ResultsLive* results_live() const { return m_results_live; }
    PositionsLive* positions_live() const { return m_positions_live; }
    LiveFeedController* results_feed() const;
    LiveFeedController* positions_feed() const;
    const QString& live_iv_method() const;

    ScannerPage* scanner_page() const { return m_scanner; }
    PositionsPage* positions_page() const { return m_positions; }
    SettingsPage* settings_page() const { return m_settings_page; }
    LogsPage* logs_page() const { return m_logs; }
    AlertsPage* alerts_page() const { return m_alerts; }
    AlertBanner* alert_banner() const { return m_banner; }
    DesktopNotifier* notifier() const { return m_notifier; }
    MarketStatusBar* status_bar() const { return m_status_bar; }
    NavRail* rail() const { return m_rail; }
    QStackedWidget* stack() const { return m_stack; }
    ViewHeader* view_header(int index) const;
    const QTimer& calendar_timer() const { return m_calendar_timer; }
    // The delayed first start of the positions feed.
    const QTimer& positions_live_timer() const { return m_positions_live_start; }
    const std::vector<QPointer<QWidget>>& chart_windows() const { return m_chart_windows; }

    void switch_view(int index);
    void open_filters();
    void sign_out();
    void fetch_market_calendar();
    void on_calendar_ready(const std::optional<MarketCalendar>& calendar);
    // A P/L chart window, for the trade panel and the Positions view.
    void open_chart(const ChartValues& values);
    // A scan row's detail window, following the row as it streams.
    void open_setup_detail(const ScanResult& record);

    // Forward-factor alerts: scan rows above the filters' threshold, positions below their own level.
    void set_alert_notifier(AlertNotifier notifier) { m_alert_notifier = std::move(notifier); }
    const FfAlertTracker& result_alerts() const;
    const FfAlertTracker& position_alerts() const;
    // Stamps the alert with the window's clock, lists it, beeps if asked to, and announces it.
    void notify_alert(FfAlertEvent alert);
    // Announces through desktop notifications on `bus` (replacing the session bus's).
    void use_notification_bus(const QDBusConnection& bus);
    // A note for the desktop (or the test's notifier), as alerts go.
    void announce(const QString& title, const QString& text);

    // The trader's risk budget and exit rule from the settings, with the market
    // calendar the status bar holds and New York's date by the window's clock.
    RiskRules risk_rules() const;
    // Hands the current rules to the trade panel, the setup windows and the positions.
    void apply_risk_rules();

Q_SIGNALS:
    void signOutRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_ui();
    void install_shortcuts();
    void keep_window(QWidget* window);

    nlohmann::ordered_json m_settings;
    ApiSession* m_session;
    DateTimeClock m_clock;
    QPointer<QThread> m_scan_worker;
    std::function<void()> m_cancel_scan;
    QPointer<QThread> m_resolve_worker;
    QPointer<MarketCalendarWorker> m_calendar_worker;
    std::vector<QPointer<QWidget>> m_chart_windows;

    std::unique_ptr<HistoryWriter> m_history;
    QuoteStream* m_quote_stream = nullptr;
    ScanResultsModel* m_results_model = nullptr;
    PositionsModel* m_positions_model = nullptr;
    ResultsLive* m_results_live = nullptr;
    PositionsLive* m_positions_live = nullptr;

    MarketStatusBar* m_status_bar = nullptr;
    NavRail* m_rail = nullptr;
    QStackedWidget* m_stack = nullptr;
    ScannerPage* m_scanner = nullptr;
    PositionsPage* m_positions = nullptr;
    SettingsPage* m_settings_page = nullptr;
    LogsPage* m_logs = nullptr;
    AlertsPage* m_alerts = nullptr;
    AlertBanner* m_banner = nullptr;

    QTimer m_calendar_timer;
    QTimer m_first_calendar_fetch;
    QTimer m_positions_live_start;
    bool m_shut_down = false;
    AlertNotifier m_alert_notifier;
    DesktopNotifier* m_notifier = nullptr;
};

// Deletes the window and then the session: at once when no worker of the
// window still runs, otherwise (window hidden) once the last one has finished,
// so a running thread is never destroyed and never outlives what it uses.
void release_when_idle(MainWindow* window, ApiSession* session);

} // namespace kestrive
