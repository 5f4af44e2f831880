#pragma once

#include "core/data_models.h"
#include "core/risk_display.h"
#include "core/structure_pl.h"
#include "history/history_store.h"

#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

// qcustomplot.h is heavy; only charts.cpp and the chart tests include it.
class QCustomPlot;
class QHBoxLayout;
class QCPGraph;
class QCPItemStraightLine;
class QCPItemText;
class QCPItemTracer;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QScrollArea;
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
    double front_iv = 0.0; // current front IV; <= 0 means unknown (no curve for today)
    int contracts = 1; // the curves are for this many contracts
    std::optional<double> current_pl; // a position's live P/L over all its contracts, marked at the spot
    OptionRight right = OptionRight::Call; // what the legs above are
    // A double's put calendar; the fields above are then its call calendar.
    std::optional<PricedCalendar> put_side;
};

// max(0.65 x spot, 0.01) .. 1.35 x spot, evenly spaced, both ends included.
std::vector<double> pl_price_grid(double spot);
// The slider position for a pair of reference IVs (first known of back, forward, 0.35), clamped.
int slider_default(double back_iv, double fwd_iv);
// The opening x range: about two standard deviations of the move to the front
// expiration either side of spot, never narrower than 3 % a side, inside the
// grid, and always showing the strike.
std::pair<double, double> pl_default_x_range(double spot, double strike, double sigma, double t_front,
                                             const std::vector<double>& grid);

// P/L at the front expiration against the underlying price: two reference
// curves fixed by the fills and one drawn at the slider's IV. A double's
// curves are the sums of its two calendars; the slider moves both back IVs by
// the same amount, so the put keeps its skew over the call.
class PLChartPanel : public QWidget {
    Q_OBJECT
public:
    explicit PLChartPanel(const ChartValues& values, bool show_heading = true, QWidget* parent = nullptr);

    // New leg prices of the first calendar; an IV left out keeps its value. The slider does not move.
    void set_fills(double back_paid, double front_credit, std::optional<double> back_iv = std::nullopt,
                   std::optional<double> fwd_iv = std::nullopt, std::optional<double> front_iv = std::nullopt);
    // New prices of every calendar (fills[i] for calendar i); a calendar
    // whose IVs are given takes them, the others keep theirs.
    void set_calendar_fills(const std::vector<CalendarFill>& fills, const std::vector<std::optional<CalendarIVs>>& ivs);

    // Back to the opening x range with the y axis fitted to what is then in view.
    void reset_view();
    std::pair<double, double> default_x_range() const;

    // The first calendar's (a double's call calendar).
    double strike() const { return m_calendars.front().strike; }
    double spot() const { return m_spot; }
    double remaining_time() const { return m_t_remaining; }
    double back_paid() const { return m_calendars.front().back_paid; }
    double front_credit() const { return m_calendars.front().front_credit; }
    double back_iv() const { return m_calendars.front().back_iv; }
    double fwd_iv() const { return m_calendars.front().fwd_iv; }
    double front_iv() const { return m_calendars.front().front_iv; }
    // One calendar, or a double's call then put.
    const std::vector<PricedCalendar>& calendars() const { return m_calendars; }
    int contracts() const { return m_contracts; }
    std::optional<double> current_pl() const { return m_current_pl; }
    const std::vector<double>& grid() const { return m_grid; }
    // Empty when the curve's IV is unknown.
    const std::vector<double>& back_pl() const { return m_back_pl; }
    const std::vector<double>& fwd_pl() const { return m_fwd_pl; }
    const std::vector<double>& user_pl() const { return m_user_pl; }
    // Empty when the front or back IV is unknown.
    const std::vector<double>& today_pl() const { return m_today_pl; }
    int default_slider_value() const;
    // Prices of the breakeven lines drawn for the slider curve.
    std::vector<double> breakeven_lines() const;
    // The on-plot labels that are showing (strike, spot, breakevens, position), in pixels of the plot.
    std::vector<QRectF> label_rects() const;

    QCustomPlot* plot() const { return m_plot; }
    QCPGraph* back_graph() const { return m_back_graph; }
    QCPGraph* fwd_graph() const { return m_fwd_graph; }
    QCPGraph* zero_graph() const { return m_zero_graph; }
    QCPGraph* user_graph() const { return m_user_graph; }
    QCPGraph* today_graph() const { return m_today_graph; }
    QCPGraph* profit_graph() const { return m_profit_graph; }
    QCPGraph* loss_graph() const { return m_loss_graph; }
    QCPItemText* strike_label() const { return m_strike_label; }
    // A double's put strike; null otherwise.
    QCPItemText* put_strike_label() const { return m_put_strike_label; }
    QCPItemText* spot_label() const { return m_spot_label; }
    QCPItemText* readout_label() const { return m_readout; }
    QCPItemTracer* position_marker() const { return m_marker; }
    QPushButton* reset_view_button() const { return m_reset_view; }
    QSlider* slider() const { return m_slider; }
    QLabel* slider_label() const { return m_slider_label; }
    QLabel* metrics_label() const { return m_metrics; }
    QPushButton* reset_button() const { return m_reset; }
    QPushButton* add_position_button() const { return m_add_position; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct LineMark {
        QCPItemStraightLine* line = nullptr;
        QCPItemText* label = nullptr;
    };

    void build_plot();
    void build_overlay();
    void compute_reference_curves();
    void draw_reference_curves();
    void draw_slider();
    void draw_fills();
    void draw_breakevens();
    void reset_slider();
    void redraw_prices();
    void fit_y();
    void place_labels();
    void show_readout(const QPointF& pixel);
    void hide_readout();
    double slider_iv() const;
    // Every calendar's back IV for the slider's position.
    std::vector<double> slider_ivs() const;
    // One calendar's IV as a percentage, a double's as "C 21.0% · P 24.5%".
    QString ivs_text(double PricedCalendar::*iv) const;
    // Every calendar's IV of this kind is known.
    bool all_known(double PricedCalendar::*iv) const;

    double m_spot;
    std::vector<PricedCalendar> m_calendars;
    double m_t_remaining;
    double m_t_front;
    double m_t_back;
    int m_contracts;
    std::optional<double> m_current_pl;
    std::vector<double> m_grid;
    std::vector<double> m_back_pl;
    std::vector<double> m_fwd_pl;
    std::vector<double> m_user_pl;
    std::vector<double> m_today_pl;

    QCustomPlot* m_plot = nullptr;
    QCPGraph* m_back_graph = nullptr;
    QCPGraph* m_fwd_graph = nullptr;
    QCPGraph* m_zero_graph = nullptr;
    QCPGraph* m_user_graph = nullptr;
    QCPGraph* m_today_graph = nullptr;
    QCPGraph* m_profit_graph = nullptr;
    QCPGraph* m_loss_graph = nullptr;
    QCPItemText* m_strike_label = nullptr;
    QCPItemText* m_put_strike_label = nullptr;
    QCPItemText* m_spot_label = nullptr;
    std::vector<LineMark> m_breakevens; // a fixed pool; the unused ones hidden
    QCPItemTracer* m_marker = nullptr;
    QCPItemText* m_marker_label = nullptr;
    QCPItemStraightLine* m_guide_x = nullptr;
    QCPItemStraightLine* m_guide_y = nullptr;
    QCPItemTracer* m_guide_dot = nullptr;
    QCPItemText* m_readout = nullptr;
    QSlider* m_slider = nullptr;
    QLabel* m_slider_label = nullptr;
    QLabel* m_metrics = nullptr;
    QPushButton* m_reset = nullptr;
    QPushButton* m_reset_view = nullptr;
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
// the row's latest underlying price. A double has four prices: its call
// calendar's in the first two fields, its put calendar's in two more.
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
    // The first calendar's leg mids when the window opened.
    double market_front() const { return m_market_front; }
    double market_back() const { return m_market_back; }

    QLineEdit* front_edit() const { return m_front_edit; }
    QLineEdit* back_edit() const { return m_back_edit; }
    // A double's put calendar; null otherwise.
    QLineEdit* put_front_edit() const { return m_put_front_edit; }
    QLineEdit* put_back_edit() const { return m_put_back_edit; }
    QLabel* readout() const { return m_readout; }
    QPushButton* reset_button() const { return m_reset; }
    QPushButton* add_position_button() const { return m_add_position; }
    // Per contract at the typed prices, Gamma included; the size line; the exit date.
    QLabel* greeks_label() const { return m_greeks; }
    QLabel* size_label() const { return m_size; }
    QLabel* exit_label() const { return m_exit; }
    PLChartPanel* panel() const { return m_panel; }
    FfHistoryChart* history_chart() const { return m_history; }
    QScrollArea* scroll_area() const { return m_scroll; }
    QTimer& recalc_timer() { return m_recalc_timer; }

    void reset_to_market();
    void recalculate();
    // This setup with the prices typed here (mids where a field holds no number).
    void add_as_position();
    // Where the size and exit lines take the trader's rules from; read at every refresh.
    void set_risk_rules(std::function<RiskRules()> rules);
    // The greeks, size and exit lines for the typed prices at the record's current price.
    void refresh_risk();

Q_SIGNALS:
    void recalculated();
    void addPositionRequested(const kestrive::Position& prefill);

private:
    void on_model_rows_changed(int first, int last);
    // One fill per calendar from the fields; none while a field holds no number.
    std::optional<std::vector<CalendarFill>> typed_fills() const;

    ScanResult m_record;
    // The calendars the row trades and their leg mids when the window opened.
    std::vector<CalendarSide> m_sides;
    std::vector<CalendarFill> m_market;
    double m_market_front = 0.0;
    double m_market_back = 0.0;
    QLineEdit* m_front_edit = nullptr;
    QLineEdit* m_back_edit = nullptr;
    QLineEdit* m_put_front_edit = nullptr;
    QLineEdit* m_put_back_edit = nullptr;
    QLabel* m_readout = nullptr;
    QPushButton* m_reset = nullptr;
    QPushButton* m_add_position = nullptr;
    QLabel* m_greeks = nullptr;
    QLabel* m_size = nullptr;
    QLabel* m_exit = nullptr;
    std::function<RiskRules()> m_rules;
    PLChartPanel* m_panel = nullptr;
    FfHistoryChart* m_history = nullptr;
    QScrollArea* m_scroll = nullptr;
    QTimer m_recalc_timer;
    QMetaObject::Connection m_follow_changed;
    QMetaObject::Connection m_follow_reset;
};

// (bid + ask) / 2 when both are > 0, else whichever side is non-zero, else 0.
double leg_mid(double bid, double ask);

// The greeks, size and exit date of a calendar at typed leg prices, one row of
// labels: the trade panel's and the setup window's.
struct RiskLine {
    QLabel* greeks = nullptr;
    QLabel* size = nullptr;
    QLabel* exit = nullptr;
};
// Makes the labels and lays them out in a new row.
QHBoxLayout* make_risk_line(RiskLine& line);
// Shows `row` at the typed prices, one fill per calendar it trades (none
// while a price is not typed); `with_gamma` adds Gamma to the greeks.
void show_risk_line(const RiskLine& line, const ScanResult& row, const std::optional<std::vector<CalendarFill>>& fills,
                    RiskRules rules, bool with_gamma);

} // namespace kestrive
