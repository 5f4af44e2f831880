#pragma once
// The Scanner page: scans, the ticker filter and targeted searches, the
// results table and the trade panel below it. The rows' live pricing is
// ResultsLive's; charts, detail windows and the filters dialog are the
// window's, asked for by signal.

#include "base/clocks.h"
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
class QThreadPool;

namespace kestrive {

class ApiSession;
class ElidedLabel;
class FrozenTableView;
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
    ElidedLabel* status = nullptr;
    // When the rows in the table were scanned ("Scanned 09:31 ET · 126 setups"); hidden before any scan.
    QLabel* last_scan = nullptr;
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
    FrozenTableView* table = nullptr;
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

    // The legs' open interest is fetched and streamed while the "Min OI" column
    // shows or min_open_interest filters on it. sync_open_interest tells the
    // results feed; the page calls it as its columns change, the window after
    // it restores them or saves the filters.
    bool open_interest_shown() const;
    bool open_interest_wanted() const;
    void sync_open_interest();

    void toggle_scan();
    void start_scan(const std::optional<QStringList>& targets = std::nullopt);
    void on_scan_finished(const QList<ScanResult>& rows);
    void on_scan_failed(const QString& message);
    void on_scan_thread_done();
    // A targeted search's rows into the table: they replace every row of the
    // searched tickers (`targets`) on the pairs it searched (`pairs`), and each
    // the row of its own ticker and pair; the targets' rows on other pairs, and
    // every other ticker's, stay.
    std::vector<ScanResult> merge_results(const QList<ScanResult>& rows, const QStringList& targets = {},
                                          const std::vector<DtePair>& pairs = {});
    // The rows the last completed scan left in the table (last_scan.json), back
    // in the table and streaming; the history has them already.
    void restore_last_scan();
    // Waits for the last scan's file to be written (the page's destructor does too).
    void wait_for_last_scan_saved();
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

    // Why live re-sorting waits: a row never moves while the user is pointing
    // at the table, in its context menu or typing a fill. The last hold to go
    // re-sorts once.
    enum class ResortHold : unsigned { Pointer = 1, Menu = 2, Editing = 4 };
    void set_resort_hold(ResortHold reason, bool on);
    bool resort_held() const { return m_resort_holds != 0; }

    // The rows the table shows, in its order: with `selected_only`, the selected
    // ones (all shown when none is selected).
    QList<ScanResult> shown_results(bool selected_only) const;
    // The "Size" column and the exports follow account_size and
    // risk_per_trade_pct as the settings hold them now.
    void refresh_sizing();

    // Those rows as kestrive-scan --csv writes them.
    QByteArray results_csv(bool selected_only) const;
    void copy_results_csv();
    // Asks where, suggesting export_file_name(now) in the folder used last this session.
    void export_results_csv();
    bool export_results_csv_to(const QString& path);
    static QString export_file_name(const QDateTime& now);
    // Test hook: the clock that names the suggested file.
    void set_export_clock(DateTimeClock clock) { m_export_clock = std::move(clock); }

Q_SIGNALS:
    void filtersRequested();
    void chartRequested(const ChartValues& values);
    void setupDetailRequested(const ScanResult& record);
    // A row's setup to confirm in the position dialog.
    void addPositionRequested(const kestrive::Position& prefill);
    // A scan's worker started; the window keeps it until its thread ends.
    void scanStarted(ScanWorker* worker);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void connect_signals();
    // Dynamic sorting is on while "Live re-sort" is ticked and nothing holds it.
    void apply_live_resort();
    // Saves the table as a completed scan left it, off the GUI thread, and captions it.
    void keep_last_scan(const std::vector<ScanResult>& rows);
    void show_last_scan_caption(const QDateTime& scanned_at, int rows);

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
    unsigned m_resort_holds = 0;
    QMetaObject::Connection m_focus_watch;
    // Where the last export went; kept for the session only.
    QString m_export_dir;
    DateTimeClock m_export_clock = [] { return QDateTime::currentDateTime(); };
    // One thread, so saves land in the order the scans completed.
    std::unique_ptr<QThreadPool> m_last_scan_writer;
};

} // namespace kestrive
