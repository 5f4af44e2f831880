#pragma once
// The Scanner page: scans, the ticker filter and targeted searches, the
// results table and the trade panel below it. The rows' live pricing is
// ResultsLive's; charts, detail windows and the filters dialog are the
// window's, asked for by signal.

#include "core/data_models.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

class QCheckBox;
class QCompleter;
class QLabel;
class QLineEdit;
class QModelIndex;
class QProgressBar;
class QPushButton;
class QSortFilterProxyModel;
class QStackedWidget;
class QTableView;

namespace kestrive {

class ApiSession;
class HistoryWriter;
class QuoteStream;
class ResultsLive;
class ScanResultsModel;
class ScanWorker;
class Spinner;
class TradePanel;
class ViewHeader;
struct ChartValues;

inline const QString LIVE_NEUTRAL = QStringLiteral("neutral");
inline const QString LIVE_ON = QStringLiteral("live");
inline const QString LIVE_ERROR = QStringLiteral("error");
// Connected, but the feed has been silent long enough that its quotes may be frozen.
inline const QString LIVE_STALE = QStringLiteral("stale");

// The page's widgets, for its own code and for tests.
struct ScannerUi {
    // Header actions.
    QLineEdit* search = nullptr;
    QCompleter* completer = nullptr;
    QPushButton* clear = nullptr;
    QPushButton* search_button = nullptr;
    QPushButton* filters = nullptr;
    QPushButton* run = nullptr;

    // Action bar.
    Spinner* spinner = nullptr;
    QLabel* status = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* filter_badge = nullptr;
    QLabel* live_badge = nullptr;
    QCheckBox* live_resort = nullptr;
    QString live_state = LIVE_NEUTRAL;
    // A failed or empty targeted search left its message on the empty-state page.
    bool keep_empty_message = false;

    // Results area.
    QSortFilterProxyModel* proxy = nullptr;
    QStackedWidget* results_stack = nullptr;
    QTableView* table = nullptr;
    QLabel* empty_state = nullptr;

    TradePanel* trade_panel = nullptr;
};

class ScannerPage : public QWidget {
    Q_OBJECT
public:
    // `settings` is the window's and is read as it stands at each use; `history` may be null.
    ScannerPage(ScanResultsModel* model, ResultsLive* live, QuoteStream* stream, ApiSession* session,
                HistoryWriter* history, const nlohmann::ordered_json& settings, QWidget* parent = nullptr);
    ~ScannerPage() override;

    ScannerUi* ui() const { return m_ui.get(); }
    ViewHeader* header() const { return m_header; }
    // The running scan, or null.
    QThread* scan_worker() const;
    // The tickers of the running or last targeted search; empty for a full scan.
    const QStringList& scan_targets() const { return m_scan_targets; }
    // Test hook: how long a scan's quote phases wait for the shared stream.
    void set_scan_ready_wait_ms(int ms) { m_scan_ready_wait_ms = ms; }

    void toggle_scan();
    void start_scan(const std::optional<QStringList>& targets = std::nullopt);
    void on_scan_finished(const QList<ScanResult>& rows);
    void on_scan_failed(const QString& message);
    void on_scan_thread_done();
    std::vector<ScanResult> merge_results(const QList<ScanResult>& rows, const QStringList& targets);
    void set_progress(int percent);
    void set_indeterminate(bool on);
    void set_live_badge(const std::optional<QString>& text = std::nullopt,
                        const std::optional<QString>& state = std::nullopt);
    // The "FF trend" sparklines of the table's tickers: one read off the GUI
    // thread; an answer overtaken by a later request is dropped.
    void refresh_trends();

    void on_search_text(const QString& text);
    void apply_ticker_filter(const QString& symbol);
    void clear_search_filter();
    void search_submit();
    void search_ticker();
    void update_filter_badge(const std::optional<QString>& symbol = std::nullopt);
    void update_results_empty_state(const std::optional<QString>& symbol = std::nullopt);

    void open_setup_detail(const QModelIndex& index);
    // "Add as position…" on the table's row at `index`: its setup at the legs' mids.
    void add_as_position(const QModelIndex& index);
    void on_result_selected();
    // The row selected in the table, or null.
    const ScanResult* selected_result() const;

    // Results rows as kestrive-scan --csv writes them: the selected rows, or all.
    QByteArray results_csv(bool selected_only) const;
    void copy_results_csv();
    void export_results_csv();
    bool export_results_csv_to(const QString& path);

Q_SIGNALS:
    void filtersRequested();
    void chartRequested(const ChartValues& values);
    void setupDetailRequested(const ScanResult& record);
    // A row's setup to confirm in the position dialog.
    void addPositionRequested(const kestrive::Position& prefill);
    // A scan's worker started; the window keeps it until its thread ends.
    void scanStarted(ScanWorker* worker);

private:
    void build();
    void connect_signals();

    ScanResultsModel* m_model;
    ResultsLive* m_live;
    QuoteStream* m_stream;
    ApiSession* m_session;
    HistoryWriter* m_history;
    const nlohmann::ordered_json& m_settings;
    std::unique_ptr<ScannerUi> m_ui;
    ViewHeader* m_header = nullptr;
    QPointer<ScanWorker> m_worker;
    QStringList m_scan_targets;
    // The running scan's copy of the settings, recorded with its rows.
    nlohmann::ordered_json m_scan_settings;
    std::optional<int> m_scan_ready_wait_ms; // none: the scan's own default
    quint64 m_trend_request = 0;
};

} // namespace kestrive
