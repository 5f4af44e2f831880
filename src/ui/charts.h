#pragma once

#include "core/data_models.h"
#include "history/history_store.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <vector>

// qcustomplot.h is heavy; only charts.cpp and the chart tests include it.
class QCustomPlot;
class QCPGraph;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QStackedWidget;

namespace kestrive {

class ScanResultsModel;

inline constexpr int SLIDER_MIN = 50; // tenths of a percent
inline constexpr int SLIDER_MAX = 2000;
inline constexpr int RECALC_DEBOUNCE_MS = 120;
inline constexpr int PL_GRID_POINTS = 300;
inline constexpr double DEFAULT_CHART_IV = 0.35;

// What a P/L chart is drawn from; the openers fill it by field name.
struct ChartValues {
    QString ticker;
    double price = 0.0; // spot the chart is centred on
    double strike = 0.0;
    int front_dte = 0;
    int back_dte = 0;
    double back_paid = 0.0; // per share
    double front_credit = 0.0; // per share
    double back_iv = 0.0; // current back IV; <= 0 means unknown
    double fwd_iv = 0.0; // implied forward IV; <= 0 means unknown
};

// max(0.65 x spot, 0.01) .. 1.35 x spot, evenly spaced, both ends included.
std::vector<double> pl_price_grid(double spot);
// The slider position for a pair of reference IVs (first known of back, forward, 0.35), clamped.
int slider_default(double back_iv, double fwd_iv);

// P/L at the front expiration against the underlying price: two reference
// curves fixed by the fills and one drawn at the slider's IV.
class PLChartPanel : public QWidget {
    Q_OBJECT
public:
    explicit PLChartPanel(const ChartValues& values, bool show_heading = true, QWidget* parent = nullptr);

    // New leg prices; an IV left out keeps its value. The slider does not move.
    void set_fills(double back_paid, double front_credit, std::optional<double> back_iv = std::nullopt,
                   std::optional<double> fwd_iv = std::nullopt);

    double strike() const { return m_strike; }
    double spot() const { return m_spot; }
    double remaining_time() const { return m_t_remaining; }
    double back_paid() const { return m_back_paid; }
    double front_credit() const { return m_front_credit; }
    double back_iv() const { return m_back_iv; }
    double fwd_iv() const { return m_fwd_iv; }
    const std::vector<double>& grid() const { return m_grid; }
    // Empty when the curve's IV is unknown.
    const std::vector<double>& back_pl() const { return m_back_pl; }
    const std::vector<double>& fwd_pl() const { return m_fwd_pl; }
    const std::vector<double>& user_pl() const { return m_user_pl; }
    int default_slider_value() const;

    QCustomPlot* plot() const { return m_plot; }
    QCPGraph* back_graph() const { return m_back_graph; }
    QCPGraph* fwd_graph() const { return m_fwd_graph; }
    QCPGraph* zero_graph() const { return m_zero_graph; }
    QCPGraph* user_graph() const { return m_user_graph; }
    QSlider* slider() const { return m_slider; }
    QLabel* slider_label() const { return m_slider_label; }
    QLabel* metrics_label() const { return m_metrics; }
    QPushButton* reset_button() const { return m_reset; }
    QPushButton* add_position_button() const { return m_add_position; }

private:
    void build_plot();
    void compute_reference_curves();
    void draw_reference_curves();
    void draw_slider();
    void reset_slider();

    double m_spot;
    double m_strike;
    double m_t_remaining;
    double m_back_paid;
    double m_front_credit;
    double m_back_iv;
    double m_fwd_iv;
    std::vector<double> m_grid;
    std::vector<double> m_back_pl;
    std::vector<double> m_fwd_pl;
    std::vector<double> m_user_pl;

    QCustomPlot* m_plot = nullptr;
    QCPGraph* m_back_graph = nullptr;
    QCPGraph* m_fwd_graph = nullptr;
    QCPGraph* m_zero_graph = nullptr;
    QCPGraph* m_user_graph = nullptr;
    QSlider* m_slider = nullptr;
    QLabel* m_slider_label = nullptr;
    QLabel* m_metrics = nullptr;
    QPushButton* m_reset = nullptr;
    QPushButton* m_add_position = nullptr;
};

// A top-level window holding one panel with its heading.
class PLChartWindow : public QWidget {
    Q_OBJECT
public:
    explicit PLChartWindow(const ChartValues& values, QWidget* parent = nullptr);

    PLChartPanel* panel() const { return m_panel; }

private:
    PLChartPanel* m_panel = nullptr;
};

// The forward factor of one ticker and expiration pair over time: completed
// scans as a line through dots, live samples as separate rings, on a date axis.
class FfHistoryChart : public QWidget {
    Q_OBJECT
public:
    explicit FfHistoryChart(QWidget* parent = nullptr);

    // Points oldest first, as the history store gives them; none shows the empty state.
    void set_points(const std::vector<FfPoint>& points);

    bool is_empty() const;
    QCustomPlot* plot() const { return m_plot; }
    QCPGraph* scan_graph() const { return m_scan_graph; }
    QCPGraph* live_graph() const { return m_live_graph; }
    QLabel* empty_label() const { return m_empty; }
    QStackedWidget* stack() const { return m_stack; }

private:
    QStackedWidget* m_stack = nullptr;
    QCustomPlot* m_plot = nullptr;
    QCPGraph* m_scan_graph = nullptr;
    QCPGraph* m_live_graph = nullptr;
    QLabel* m_empty = nullptr;
};

// Models a fill for one results row. The window keeps its own copy of the row
// and refreshes it from the results model (follow), so a table reload can never
// leave it pointing at a freed record while each recalculation still prices at
// the row's latest underlying price.
class SetupDetailWindow : public QWidget {
    Q_OBJECT
public:
    explicit SetupDetailWindow(const ScanResult& record, QWidget* parent = nullptr);

    // Keeps the record in step with the matching row of the model while both exist.
    void follow(const ScanResultsModel* model);
    // Takes the row's newer values when it is the same setup; false (and no change) otherwise.
    bool update_record(const ScanResult& record);
    bool same_setup(const ScanResult& other) const;

    const ScanResult& record() const { return m_record; }
    double market_front() const { return m_market_front; }
    double market_back() const { return m_market_back; }

    QLineEdit* front_edit() const { return m_front_edit; }
    QLineEdit* back_edit() const { return m_back_edit; }
    QLabel* readout() const { return m_readout; }
    QPushButton* reset_button() const { return m_reset; }
    QPushButton* add_position_button() const { return m_add_position; }
    PLChartPanel* panel() const { return m_panel; }
    FfHistoryChart* history_chart() const { return m_history; }
    QTimer& recalc_timer() { return m_recalc_timer; }

    void reset_to_market();
    void recalculate();
    // This setup with the prices typed here (mids where a field holds no number).
    void add_as_position();

Q_SIGNALS:
    void recalculated();
    void addPositionRequested(const kestrive::Position& prefill);

private:
    void on_model_rows_changed(int first, int last);

    ScanResult m_record;
    double m_market_front = 0.0;
    double m_market_back = 0.0;
    QLineEdit* m_front_edit = nullptr;
    QLineEdit* m_back_edit = nullptr;
    QLabel* m_readout = nullptr;
    QPushButton* m_reset = nullptr;
    QPushButton* m_add_position = nullptr;
    PLChartPanel* m_panel = nullptr;
    FfHistoryChart* m_history = nullptr;
    QTimer m_recalc_timer;
    QMetaObject::Connection m_follow_changed;
    QMetaObject::Connection m_follow_reset;
};

// (bid + ask) / 2 when both are > 0, else whichever side is non-zero, else 0.
double leg_mid(double bid, double ask);

} // namespace kestrive
