#include "ui/charts.h"

#include "core/market_clock.h"
#include "core/pricing.h"
#include "ui/dialogs.h"
#include "ui/models.h"
#include "ui/theme.h"

#include "ui/qcustomplot_compat.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

using namespace Qt::StringLiterals;

namespace kestrive {

namespace {

const QString MIDDOT = QString(QChar(0x00B7));
const QString HTML_SEP = u" &nbsp;"_s + MIDDOT + u"&nbsp; "_s;

QLabel* role_label(const QString& text, const QString& role)
{
    auto* label = new QLabel(text);
    label->setProperty("role", role);
    return label;
}

// The formatters' rounding (an exact tie to even), so a seeded price agrees with its tooltip.
QString fixed(double value, int decimals)
{
    return fmt_fixed(value, decimals);
}

// An IV fraction as the legend and readout show it: x 100, one decimal.
QString iv_pct(double iv)
{
    return fixed(iv * 100.0, 1) + u'%';
}

// Amounts on the metrics line keep their sign after the dollar: $-12.00.
QString dollars(double value)
{
    return u'$' + fixed(value, 2);
}

QString mono_style(QLatin1String colour)
{
    return u"color: "_s + colour + u"; font-family: "_s + T::MONO + u"; font-size: 12px;"_s;
}

QString html_colour(const QString& text, QLatin1String colour, bool bold = false)
{
    return u"<span style=\"color:"_s + colour + (bold ? u"; font-weight:600"_s : QString()) + u"\">"_s
        + text.toHtmlEscaped() + u"</span>"_s;
}

QVector<double> to_qvector(const std::vector<double>& v)
{
    return QVector<double>(v.begin(), v.end());
}

void set_curve(QCPGraph* graph, const std::vector<double>& grid, const std::vector<double>& values)
{
    if (values.empty())
        graph->data()->clear();
    else
        graph->setData(to_qvector(grid), to_qvector(values), true);
}

QPen pen(const QColor& colour, qreal width, Qt::PenStyle style)
{
    QPen p(colour, width, style);
    p.setCapStyle(Qt::FlatCap);
    return p;
}

void style_axis(QCPAxis* axis, const QString& title)
{
    axis->setLabel(title);
    axis->setLabelColor(qcolor(T::TEXT_DIM));
    axis->setTickLabelColor(qcolor(T::TEXT_MUTED));
    axis->setBasePen(QPen(qcolor(T::BORDER)));
    axis->setTickPen(QPen(qcolor(T::BORDER)));
    axis->setSubTickPen(QPen(qcolor(T::BORDER)));
    QColor grid_colour = qcolor(T::TEXT_DIM);
    grid_colour.setAlphaF(0.18f);
    axis->grid()->setPen(QPen(grid_colour, 1));
    axis->grid()->setZeroLinePen(Qt::NoPen);
    axis->grid()->setSubGridVisible(false);
}

// A legend boxed in the plot's top-left corner, inside the given margins.
void show_legend(QCustomPlot* plot, const QMargins& margins)
{
    plot->legend->setVisible(true);
    plot->legend->setTextColor(qcolor(T::TEXT_DIM));
    plot->legend->setBrush(QColor(21, 26, 33, 210));
    plot->legend->setBorderPen(QPen(qcolor(T::BORDER)));
    QCPLayoutInset* inset = plot->axisRect()->insetLayout();
    inset->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    inset->setAutoMargins(QCP::msNone);
    inset->setMargins(margins);
}

// A label riding an infinite vertical line: x in data, y as a fraction of the plot height from the bottom.
void line_label(QCustomPlot* plot, double x, double along, const QString& text, QLatin1String colour)
{
    auto* label = new QCPItemText(plot);
    label->position->setTypeX(QCPItemPosition::ptPlotCoords);
    label->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
    label->position->setCoords(x, 1.0 - along);
    label->setPositionAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setPadding(QMargins(4, 0, 4, 0));
    label->setText(text);
    label->setColor(qcolor(colour));
}

QCPItemStraightLine* straight_line(QCustomPlot* plot, QPointF a, QPointF b, const QPen& p)
{
    auto* line = new QCPItemStraightLine(plot);
    line->point1->setCoords(a);
    line->point2->setCoords(b);
    line->setPen(p);
    return line;
}

} // namespace

std::vector<double> pl_price_grid(double spot)
{
    const double lo = std::max(0.65 * spot, 0.01);
    const double hi = 1.35 * spot;
    std::vector<double> grid(PL_GRID_POINTS);
    const double step = (hi - lo) / (PL_GRID_POINTS - 1);
    for (int i = 0; i < PL_GRID_POINTS; ++i)
        grid[i] = lo + step * i;
    grid.back() = hi;
    return grid;
}

int slider_default(double back_iv, double fwd_iv)
{
    const double iv = back_iv > 0.0 ? back_iv : fwd_iv > 0.0 ? fwd_iv : DEFAULT_CHART_IV;
    const double scaled = std::clamp(iv * 1000.0, double(SLIDER_MIN), double(SLIDER_MAX));
    return int(std::lround(scaled));
}

double leg_mid(double bid, double ask)
{
    if (bid > 0.0 && ask > 0.0)
        return (bid + ask) / 2.0;
    if (bid != 0.0)
        return bid;
    if (ask != 0.0)
        return ask;
    return 0.0;
}

// ------------------------------------------------------------------ PLChartPanel

PLChartPanel::PLChartPanel(const ChartValues& values, bool show_heading, QWidget* parent)
    : QWidget(parent), m_spot(values.price), m_strike(values.strike),
      m_t_remaining(std::max((values.back_dte - values.front_dte) / DAYS_PER_YEAR, 1e-6)),
      m_back_paid(values.back_paid), m_front_credit(values.front_credit),
      m_back_iv(values.back_iv > 0.0 ? values.back_iv : 0.0), m_fwd_iv(values.fwd_iv > 0.0 ? values.fwd_iv : 0.0),
      m_grid(pl_price_grid(values.price))
{
    compute_reference_curves();

    auto* root = new QVBoxLayout(this);
    root->setSpacing(12);
    if (show_heading) {
        root->setContentsMargins(18, 16, 18, 16);
        root->addWidget(role_label(values.ticker + u" — P/L at front-leg expiration"_s, u"title"_s));
        root->addWidget(role_label(u"Per contract = "_s + QString::number(PER_CONTRACT) + u" shares · back leg keeps "_s
                                       + fixed(m_t_remaining * DAYS_PER_YEAR, 0) + u" days of extrinsic value"_s,
                                   u"subtitle"_s));
    } else {
        root->setContentsMargins(0, 0, 0, 0);
    }

    // The plot paints a square background, so the rounded frame around it
    // keeps a few pixels of inset for its corners to show.
    auto* frame = new QFrame;
    frame->setObjectName(u"PlotFrame"_s);
    frame->setStyleSheet(u"#PlotFrame { background: "_s + T::SURFACE + u"; border: 1px solid "_s + T::BORDER_SOFT
                         + u"; border-radius: "_s + QString::number(T::RADIUS) + u"px; }"_s);
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(4, 4, 4, 4);
    m_plot = new QCustomPlot(frame);
    frame_layout->addWidget(m_plot);
    root->addWidget(frame, 1);
    build_plot();

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(12);
    bar->addWidget(section_caption(u"Back-leg IV at front expiration"_s));
    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setRange(SLIDER_MIN, SLIDER_MAX);
    m_slider->setSingleStep(5);
    m_slider->setPageStep(50);
    m_slider->setValue(default_slider_value());
    bar->addWidget(m_slider, 1);
    m_slider_label = role_label(QString(), u"metric"_s);
    m_slider_label->setMinimumWidth(70);
    m_slider_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_slider_label->setStyleSheet(u"color: "_s + T::ACCENT + u"; font-weight: 600;"_s);
    bar->addWidget(m_slider_label);
    m_reset = new QPushButton(u"Reset"_s);
    bar->addWidget(m_reset);
    root->addLayout(bar);

    m_metrics = new QLabel;
    m_metrics->setTextFormat(Qt::PlainText);
    m_metrics->setStyleSheet(mono_style(T::TEXT_DIM));
    m_metrics->setTextInteractionFlags(Qt::TextSelectableByMouse);
    root->addWidget(m_metrics);

    connect(m_slider, &QSlider::valueChanged, this, [this] { draw_slider(); });
    connect(m_reset, &QPushButton::clicked, this, [this] { reset_slider(); });

    draw_reference_curves();
    draw_slider();
}

void PLChartPanel::build_plot()
{
    QCustomPlot* plot = m_plot;
    plot->setAntialiasedElements(QCP::aeAll);
    plot->setBackground(QBrush(qcolor(T::SURFACE)));
    plot->setAutoAddPlottableToLegend(false);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    plot->axisRect()->setRangeDrag(Qt::Horizontal | Qt::Vertical);
    plot->axisRect()->setRangeZoom(Qt::Horizontal | Qt::Vertical);
    style_axis(plot->xAxis, u"Underlying price at front expiration ($)"_s);
    style_axis(plot->yAxis, u"P/L ($ per contract)"_s);

    show_legend(plot, QMargins(12, 12, 12, 12));

    // Items draw in creation order: the guide lines sit under the curves.
    straight_line(plot, {0.0, 0.0}, {1.0, 0.0}, pen(QColor(u"#3a4552"_s), 1, Qt::SolidLine));
    straight_line(plot, {m_strike, 0.0}, {m_strike, 1.0}, pen(QColor(u"#4b5563"_s), 1, Qt::DotLine));
    line_label(plot, m_strike, 0.93, u"Strike $"_s + fixed(m_strike, 2), T::TEXT_MUTED);
    straight_line(plot, {m_spot, 0.0}, {m_spot, 1.0}, pen(qcolor(T::TEXT_MUTED), 1, Qt::DashLine));
    line_label(plot, m_spot, 0.86, u"Spot $"_s + fixed(m_spot, 2), T::TEXT_DIM);

    auto add_curve = [plot](const QPen& p, const QString& name) {
        QCPGraph* graph = plot->addGraph();
        graph->setPen(p);
        graph->setName(name);
        graph->addToLegend();
        return graph;
    };
    m_back_graph =
        add_curve(pen(qcolor(T::TEXT_MUTED), 1.4, Qt::DashLine), u"Current back IV ("_s + iv_pct(m_back_iv) + u')');
    m_fwd_graph = add_curve(pen(qcolor(T::WARNING), 1.4, Qt::DotLine), u"Implied fwd IV ("_s + iv_pct(m_fwd_iv) + u')');

    m_zero_graph = plot->addGraph();
    m_zero_graph->setPen(Qt::NoPen);
    m_zero_graph->setData(to_qvector(m_grid), QVector<double>(int(m_grid.size()), 0.0), true);

    m_user_graph = add_curve(pen(qcolor(T::ACCENT), 2.4, Qt::SolidLine), u"Slider IV"_s);
    m_user_graph->setBrush(QColor(76, 141, 255, 30));
    m_user_graph->setChannelFillGraph(m_zero_graph);
}

int PLChartPanel::default_slider_value() const
{
    return slider_default(m_back_iv, m_fwd_iv);
}

void PLChartPanel::compute_reference_curves()
{
    m_back_pl.clear();
    m_fwd_pl.clear();
    if (m_back_iv > 0.0)
        m_back_pl = pl_curve(m_grid, m_strike, m_t_remaining, m_back_iv, m_back_paid, m_front_credit);
    if (m_fwd_iv > 0.0)
        m_fwd_pl = pl_curve(m_grid, m_strike, m_t_remaining, m_fwd_iv, m_back_paid, m_front_credit);
}

void PLChartPanel::draw_reference_curves()
{
    set_curve(m_back_graph, m_grid, m_back_pl);
    if (!m_back_pl.empty())
        m_back_graph->setName(u"Current back IV ("_s + iv_pct(m_back_iv) + u')');
    set_curve(m_fwd_graph, m_grid, m_fwd_pl);
    if (!m_fwd_pl.empty())
        m_fwd_graph->setName(u"Implied fwd IV ("_s + iv_pct(m_fwd_iv) + u')');
}

void PLChartPanel::draw_slider()
{
    const int v = m_slider->value();
    const QString pct = fixed(v / 10.0, 1) + u'%';
    m_slider_label->setText(pct);

    m_user_pl = pl_curve(m_grid, m_strike, m_t_remaining, std::max(v / 1000.0, 0.0001), m_back_paid, m_front_credit);
    set_curve(m_user_graph, m_grid, m_user_pl);
    m_user_graph->setName(u"Slider back IV ("_s + pct + u')');

    double ymin = *std::min_element(m_user_pl.begin(), m_user_pl.end());
    double ymax = *std::max_element(m_user_pl.begin(), m_user_pl.end());
    for (const auto* curve : {&m_back_pl, &m_fwd_pl}) {
        if (curve->empty())
            continue;
        const auto [lo, hi] = std::minmax_element(curve->begin(), curve->end());
        ymin = std::min(ymin, *lo);
        ymax = std::max(ymax, *hi);
    }
    const double margin = std::max((ymax - ymin) * 0.1, 1.0);
    m_plot->xAxis->setRange(m_grid.front(), m_grid.back());
    m_plot->yAxis->setRange(ymin - margin, ymax + margin);

    const auto best = std::max_element(m_user_pl.begin(), m_user_pl.end());
    const double best_price = m_grid[std::size_t(best - m_user_pl.begin())];
    QStringList crossings;
    for (double be : breakevens(m_grid, m_user_pl))
        crossings << dollars(be);
    const double net_debit = (m_back_paid - m_front_credit) * PER_CONTRACT;
    m_metrics->setText(u"Net debit (entry):  "_s + dollars(net_debit)
                       + u" per contract   |   Max profit on slider line: "_s + dollars(*best) + u" at S="_s
                       + dollars(best_price) + u"\nBreakevens: "_s
                       + (crossings.isEmpty() ? u"none in range"_s : crossings.join(u", "_s)));

    m_plot->replot();
}

void PLChartPanel::reset_slider()
{
    m_slider->setValue(default_slider_value());
}

void PLChartPanel::set_fills(double back_paid, double front_credit, std::optional<double> back_iv,
                             std::optional<double> fwd_iv)
{
    m_back_paid = back_paid;
    m_front_credit = front_credit;
    if (back_iv)
        m_back_iv = *back_iv > 0.0 ? *back_iv : 0.0;
    if (fwd_iv)
        m_fwd_iv = *fwd_iv > 0.0 ? *fwd_iv : 0.0;
    compute_reference_curves();
    draw_reference_curves();
    draw_slider();
}

// ------------------------------------------------------------------ PLChartWindow

PLChartWindow::PLChartWindow(const ChartValues& values, QWidget* parent) : QWidget(parent, Qt::Window)
{
    setWindowTitle(u"P/L at Front Expiration — "_s + values.ticker);
    resize(980, 720);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_panel = new PLChartPanel(values, true, this);
    layout->addWidget(m_panel);
}

// ------------------------------------------------------------------ FfHistoryChart

FfHistoryChart::FfHistoryChart(QWidget* parent) : QWidget(parent)
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(6);
    root->addWidget(section_caption(u"Forward factor history"_s));

    auto* frame = new QFrame;
    frame->setObjectName(u"HistoryFrame"_s);
    frame->setStyleSheet(u"#HistoryFrame { background: "_s + T::SURFACE + u"; border: 1px solid "_s + T::BORDER_SOFT
                         + u"; border-radius: "_s + QString::number(T::RADIUS) + u"px; }"_s);
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(4, 4, 4, 4);
    m_stack = new QStackedWidget(frame);
    frame_layout->addWidget(m_stack);
    root->addWidget(frame, 1);

    m_plot = new QCustomPlot;
    QCustomPlot* plot = m_plot;
    plot->setAntialiasedElements(QCP::aeAll);
    plot->setBackground(QBrush(qcolor(T::SURFACE)));
    plot->setAutoAddPlottableToLegend(false);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    plot->axisRect()->setRangeDrag(Qt::Horizontal);
    plot->axisRect()->setRangeZoom(Qt::Horizontal);
    // Market time, whatever the desktop's zone: a trader reads sessions in New York hours.
    style_axis(plot->xAxis, u"Time (ET)"_s);
    style_axis(plot->yAxis, u"Fwd factor (%)"_s);
    auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
    ticker->setTimeZone(NY);
    ticker->setDateTimeFormat(u"MMM d"_s);
    plot->xAxis->setTicker(ticker);

    show_legend(plot, QMargins(10, 8, 10, 8));

    straight_line(plot, {0.0, 0.0}, {1.0, 0.0}, pen(QColor(u"#3a4552"_s), 1, Qt::SolidLine));
    m_scan_graph = plot->addGraph();
    m_scan_graph->setName(u"Scans"_s);
    m_scan_graph->setPen(pen(qcolor(T::ACCENT), 2.0, Qt::SolidLine));
    m_scan_graph->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, qcolor(T::ACCENT), qcolor(T::ACCENT), 6));
    m_scan_graph->addToLegend();
    m_live_graph = plot->addGraph();
    m_live_graph->setName(u"Live samples"_s);
    m_live_graph->setLineStyle(QCPGraph::lsNone);
    m_live_graph->setPen(QPen(qcolor(T::WARNING), 1.4));
    m_live_graph->setScatterStyle(
        QCPScatterStyle(QCPScatterStyle::ssCircle, QPen(qcolor(T::WARNING), 1.4), Qt::NoBrush, 6));
    m_live_graph->addToLegend();
    m_stack->addWidget(plot);

    m_empty = new QLabel(u"No forward-factor history for this setup yet.\n"
                         u"Every scan and the live stream add to it."_s);
    m_empty->setObjectName(u"EmptyState"_s);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    m_stack->addWidget(m_empty);
    m_stack->setCurrentWidget(m_empty);
}

bool FfHistoryChart::is_empty() const
{
    return m_stack->currentWidget() == m_empty;
}

void FfHistoryChart::set_points(const std::vector<FfPoint>& points)
{
    QVector<double> scan_x, scan_y, live_x, live_y;
    for (const FfPoint& p : points) {
        if (!p.time.isValid() || !std::isfinite(p.fwd_factor))
            continue;
        const double t = QCPAxisTickerDateTime::dateTimeToKey(p.time);
        (p.live ? live_x : scan_x).push_back(t);
        (p.live ? live_y : scan_y).push_back(p.fwd_factor * 100.0);
    }
    m_scan_graph->setData(scan_x, scan_y, true);
    m_live_graph->setData(live_x, live_y, true);
    if (scan_x.isEmpty() && live_x.isEmpty()) {
        m_stack->setCurrentWidget(m_empty);
        m_plot->replot();
        return;
    }

    double lo_x = std::numeric_limits<double>::infinity(), hi_x = -lo_x;
    double lo_y = lo_x, hi_y = -lo_x;
    for (const auto& [xs, ys] : {std::pair{&scan_x, &scan_y}, std::pair{&live_x, &live_y}}) {
        for (int i = 0; i < xs->size(); ++i) {
            lo_x = std::min(lo_x, (*xs)[i]);
            hi_x = std::max(hi_x, (*xs)[i]);
            lo_y = std::min(lo_y, (*ys)[i]);
            hi_y = std::max(hi_y, (*ys)[i]);
        }
    }
    // A single moment or a flat line still gets a readable span.
    const double pad_x = std::max((hi_x - lo_x) * 0.04, 1800.0);
    const double pad_y = std::max((hi_y - lo_y) * 0.12, 1.0);
    m_plot->xAxis->setRange(lo_x - pad_x, hi_x + pad_x);
    m_plot->yAxis->setRange(lo_y - pad_y, hi_y + pad_y);
    auto ticker = m_plot->xAxis->ticker().dynamicCast<QCPAxisTickerDateTime>();
    if (ticker)
        ticker->setDateTimeFormat(hi_x - lo_x < 2 * 86400.0 ? u"MMM d hh:mm"_s : u"MMM d"_s);
    m_stack->setCurrentWidget(m_plot);
    m_plot->replot();
}

// ------------------------------------------------------------------ SetupDetailWindow

SetupDetailWindow::SetupDetailWindow(const ScanResult& record, QWidget* parent)
    : QWidget(parent, Qt::Window), m_record(record), m_market_front(leg_mid(record.f_bid, record.f_ask)),
      m_market_back(leg_mid(record.b_bid, record.b_ask))
{
    const ScanResult& r = m_record;
    setWindowTitle(u"Setup — "_s + r.ticker + u" $"_s + fixed(r.strike, 2) + u' ' + QString::number(r.front_dte) + u'/'
                   + QString::number(r.back_dte) + u" DTE"_s);
    resize(1020, 940);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 16, 18, 16);
    root->setSpacing(12);
    root->addWidget(role_label(r.ticker + u" — model a fill"_s, u"title"_s));
    const QString dates = r.front_expiry.isEmpty() || r.back_expiry.isEmpty()
        ? QString()
        : r.front_expiry + u'/' + r.back_expiry + u" · "_s;
    root->addWidget(role_label(u"$"_s + fixed(r.price, 2) + u" spot · strike $"_s + fixed(r.strike, 2) + u" · "_s
                                   + dates + QString::number(r.front_dte) + u'/' + QString::number(r.back_dte)
                                   + u" DTE · scanned fwd factor "_s + fmt_pct_signed(r.fwd_factor),
                               u"subtitle"_s));

    auto* card = new QFrame;
    card->setObjectName(u"Card"_s);
    auto* grid = new QGridLayout(card);
    grid->setContentsMargins(14, 12, 14, 12);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(6);
    auto price_field = [](double market) {
        auto* edit = new QLineEdit;
        edit->setFixedWidth(120);
        edit->setPlaceholderText(u"0.00"_s);
        edit->setToolTip(u"market "_s + fmt_money(market));
        return edit;
    };
    m_front_edit = price_field(m_market_front);
    m_back_edit = price_field(m_market_back);
    grid->addWidget(role_label(u"Front leg price (credit)"_s.toUpper(), u"hint"_s), 0, 0);
    grid->addWidget(m_front_edit, 0, 1);
    grid->addWidget(role_label(u"Back leg price (paid)"_s.toUpper(), u"hint"_s), 1, 0);
    grid->addWidget(m_back_edit, 1, 1);
    m_reset = new QPushButton(u"Reset to market"_s);
    grid->addWidget(m_reset, 0, 2, Qt::AlignVCenter);
    m_add_position = new QPushButton(u"Add as position…"_s);
    grid->addWidget(m_add_position, 1, 2, Qt::AlignVCenter);
    m_readout = new QLabel;
    m_readout->setTextFormat(Qt::RichText);
    // The readout takes the spare width; its long first line must not widen the window past its size.
    m_readout->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_readout->setStyleSheet(mono_style(T::TEXT_DIM));
    m_readout->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(m_readout, 0, 3, 2, 1);
    grid->setColumnStretch(3, 1);
    root->addWidget(card);

    m_panel = new PLChartPanel({.ticker = r.ticker,
                                .price = r.price,
                                .strike = r.strike,
                                .front_dte = r.front_dte,
                                .back_dte = r.back_dte,
                                .back_paid = m_market_back,
                                .front_credit = m_market_front,
                                .back_iv = r.back_iv,
                                .fwd_iv = r.fwd_iv},
                               false, this);
    root->addWidget(m_panel, 3);
    m_history = new FfHistoryChart(this);
    m_history->setMinimumHeight(200);
    root->addWidget(m_history, 1);

    m_recalc_timer.setSingleShot(true);
    m_recalc_timer.setInterval(RECALC_DEBOUNCE_MS);
    connect(&m_recalc_timer, &QTimer::timeout, this, &SetupDetailWindow::recalculate);
    // textEdited, not textChanged: the program's own writes must not start a recalculation.
    connect(m_front_edit, &QLineEdit::textEdited, this, [this] { m_recalc_timer.start(); });
    connect(m_back_edit, &QLineEdit::textEdited, this, [this] { m_recalc_timer.start(); });
    connect(m_reset, &QPushButton::clicked, this, &SetupDetailWindow::reset_to_market);
    connect(m_add_position, &QPushButton::clicked, this, &SetupDetailWindow::add_as_position);

    reset_to_market();
}

bool SetupDetailWindow::same_setup(const ScanResult& other) const
{
    return other.ticker == m_record.ticker && other.strike == m_record.strike && other.front_dte == m_record.front_dte
        && other.back_dte == m_record.back_dte && other.front_sym == m_record.front_sym
        && other.back_sym == m_record.back_sym;
}

bool SetupDetailWindow::update_record(const ScanResult& record)
{
    if (!same_setup(record))
        return false;
    m_record = record;
    return true;
}

void SetupDetailWindow::follow(const ScanResultsModel* model)
{
    disconnect(m_follow_changed);
    disconnect(m_follow_reset);
    if (!model)
        return;
    // Connections made with this window as context die with either end, so no
    // stale model or window is ever touched.
    m_follow_changed = connect(model, &QAbstractItemModel::dataChanged, this,
                               [this, model](const QModelIndex& top_left, const QModelIndex& bottom_right) {
                                   const auto& rows = model->rows();
                                   const int last = std::min(bottom_right.row(), int(rows.size()) - 1);
                                   for (int row = std::max(top_left.row(), 0); row <= last; ++row)
                                       update_record(rows[std::size_t(row)]);
                               });
    m_follow_reset = connect(model, &QAbstractItemModel::modelReset, this, [this, model] {
        for (const ScanResult& row : model->rows())
            update_record(row);
    });
    for (const ScanResult& row : model->rows())
        update_record(row);
}

void SetupDetailWindow::reset_to_market()
{
    m_recalc_timer.stop();
    m_front_edit->setText(fixed(m_market_front, 2));
    m_back_edit->setText(fixed(m_market_back, 2));
    recalculate();
}

void SetupDetailWindow::add_as_position()
{
    Q_EMIT addPositionRequested(
        position_from_row(m_record, fill_value(m_back_edit->text()), fill_value(m_front_edit->text())));
}

void SetupDetailWindow::recalculate()
{
    bool front_ok = false;
    bool back_ok = false;
    const double front = m_front_edit->text().trimmed().toDouble(&front_ok);
    const double back = m_back_edit->text().trimmed().toDouble(&back_ok);
    // "nan" and "inf" parse as numbers but price nothing.
    if (!front_ok || !back_ok || !std::isfinite(front) || !std::isfinite(back) || front <= 0.0 || back <= 0.0) {
        m_readout->setText(html_colour(u"Enter a positive price for both legs"_s, T::WARNING));
        Q_EMIT recalculated();
        return;
    }

    const ScanResult& r = m_record;
    const std::optional<CalendarIVs> ivs = solve_fills(r.price, r.strike, r.front_dte, r.back_dte, front, back);
    if (!ivs) {
        m_readout->setText(html_colour(u"No forward vol at these prices (inverted term structure)"_s, T::WARNING));
        m_panel->set_fills(back, front);
        Q_EMIT recalculated();
        return;
    }

    const QLatin1String tone = ivs->fwd_factor >= 0.0 ? T::POSITIVE : T::NEGATIVE;
    m_readout->setText(html_colour(u"Fwd factor "_s + fmt_pct_signed(ivs->fwd_factor), tone, true) + HTML_SEP
                       + u"front IV "_s + iv_pct(ivs->front_iv) + HTML_SEP + u"back IV "_s + iv_pct(ivs->back_iv)
                       + HTML_SEP + u"fwd IV "_s + iv_pct(ivs->fwd_iv) + u"<br>"_s + u"Net debit "_s
                       + fmt_money(ivs->debit) + u"/share"_s + HTML_SEP + u"entry cost "_s
                       + fmt_money(ivs->debit * PER_CONTRACT) + HTML_SEP + u"max risk "_s + fmt_money(ivs->max_risk()));
    m_panel->set_fills(back, front, ivs->back_iv, ivs->fwd_iv);
    Q_EMIT recalculated();
}

} // namespace kestrive
