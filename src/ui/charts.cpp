/*
 * Draws the profit and loss of one or two calendar spreads at front expiration, plots the history
 * of a setup's forward factor, and lets a trader type fill prices and see both react. PLChartPanel
 * keeps its own calendars and derives every curve from them: reference curves first, then the
 * slider curve, then the P/L axis, then a replot. SetupDetailWindow turns its price fields into
 * fills, solves their IVs and passes both to the panel. Prices are per share until multiplied by
 * PER_CONTRACT, and an IV of 0 means unknown throughout.
 */
#include "ui/charts.h"

#include "core/market_clock.h"
#include "core/pricing.h"
#include "core/structure_pl.h"
#include "ui/dialogs.h"
#include "ui/models.h"
#include "ui/theme.h"

#include "ui/qcustomplot_compat.h"

#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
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

// MIDDOT must stay above HTML_SEP: namespace constants in one file are initialised in the order
// they are written, and the second reads the first.
const QString MIDDOT = QString(QChar(0x00B7));
const QString HTML_SEP = u" &nbsp;"_s + MIDDOT + u"&nbsp; "_s;

QLabel* role_label(const QString& text, const QString& role)
{
    // The label has no parent yet; the layout it is added to gives it one. The role is stored as a
    // dynamic property, which a Qt style sheet can select on.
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
    // For example 0.2534 becomes "25.3%".
    return fixed(iv * 100.0, 1) + u'%';
}

// Amounts on the metrics line keep their sign after the dollar: $-1,234.00.
QString dollars(double value)
{
    return u'$' + fmt_grouped(value, 2);
}

// Number of break-even lines created up front. draw_breakevens shows at most this many; the
// metrics text below the plot lists every crossing found.
constexpr int BREAKEVEN_MARKS = 4;
constexpr int FILL_ALPHA = 40;
// Where the on-plot labels sit along their lines, from the bottom of the plot.
constexpr double STRIKE_ALONG = 0.93;
constexpr double SPOT_ALONG = 0.86;
// Below 0.5, so place_labels moves these labels upwards when they collide, while the strike and
// spot labels above move downwards.
constexpr double BREAKEVEN_ALONG = 0.07;

QColor translucent(QLatin1String token, int alpha)
{
    QColor c = qcolor(token);
    c.setAlpha(alpha);
    return c;
}

// Tick labels as money with thousands separators; cents only where a tick needs them.
class MoneyTicker : public QCPAxisTicker {
protected:
    QVector<QString> createLabelVector(const QVector<double>& ticks, const QLocale&, QChar, int) override
    {
        // One decision for the whole axis, so labels never mix styles: ticks at 95, 97.5 and 100
        // all get two decimals, ticks at 95, 100 and 105 get none. The tolerance absorbs the
        // rounding error that computed tick positions carry.
        const bool whole =
            std::all_of(ticks.begin(), ticks.end(), [](double t) { return std::fabs(t - std::round(t)) < 1e-6; });
        QVector<QString> labels;
        labels.reserve(ticks.size());
        for (double t : ticks)
            labels.push_back(fmt_money_grouped(t, whole ? 0 : 2));
        return labels;
    }
};

// The rectangle a text item paints, in pixels of its plot.
QRectF text_rect(const QCPItemText* item)
{
    // Rebuilds the box from font, padding and alignment, so a label can be measured before it is
    // drawn. The position is an anchor, and the alignment says which edge of the box sits on it:
    // AlignRight puts the right edge there, so the text extends to the left. The item's alignment
    // and position must be set before calling this.
    const QPointF at = item->position->pixelPosition();
    // An empty rectangle with TextDontClip yields the natural size of the text, including the
    // several lines of the pointer readout.
    const QRect text = QFontMetrics(item->font())
                           .boundingRect(0, 0, 0, 0, int(item->textAlignment()) | Qt::TextDontClip, item->text());
    const QMargins pad = item->padding();
    QRectF r(0, 0, text.width() + pad.left() + pad.right(), text.height() + pad.top() + pad.bottom());
    const Qt::Alignment align = item->positionAlignment();
    if (align & Qt::AlignRight)
        r.moveRight(at.x());
    else if (align & Qt::AlignHCenter)
        r.moveLeft(at.x() - r.width() / 2);
    else
        r.moveLeft(at.x());
    if (align & Qt::AlignBottom)
        r.moveBottom(at.y());
    else if (align & Qt::AlignVCenter)
        r.moveTop(at.y() - r.height() / 2);
    else
        r.moveTop(at.y());
    return r;
}

// The P/L values of a curve where x lies in [lo, hi].
void extend_range(const std::vector<double>& xs, const std::vector<double>& ys, double lo, double hi, double& ymin,
                  double& ymax)
{
    // Widens ymin and ymax rather than setting them, so one pair can gather several curves. The
    // shorter length bounds the loop: an empty curve adds nothing. A NaN value also changes
    // nothing, because std::min and std::max keep their first argument when the comparison fails.
    // Callers start from +infinity and -infinity and test whether any point was found.
    for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
        if (xs[i] < lo || xs[i] > hi)
            continue;
        ymin = std::min(ymin, ys[i]);
        ymax = std::max(ymax, ys[i]);
    }
}

QString mono_style(QLatin1String colour)
{
    return u"color: "_s + colour + u"; font-family: "_s + T::MONO + u"; font-size: 12px;"_s;
}

QString html_colour(const QString& text, QLatin1String colour, bool bold = false)
{
    // The text is escaped here, so markup such as HTML_SEP or a line break must be joined on
    // outside this call or it would show as characters.
    return u"<span style=\"color:"_s + colour + (bold ? u"; font-weight:600"_s : QString()) + u"\">"_s
        + text.toHtmlEscaped() + u"</span>"_s;
}

QVector<double> to_qvector(const std::vector<double>& v)
{
    return QVector<double>(v.begin(), v.end());
}

void set_curve(QCPGraph* graph, const std::vector<double>& grid, const std::vector<double>& values)
{
    // An empty curve is how the panel marks one it cannot compute, and it clears the graph so that
    // no old line stays behind. The final true promises ascending x values, which lets the graph
    // skip sorting; the price grid is built in that order.
    if (values.empty())
        graph->data()->clear();
    else
        graph->setData(to_qvector(grid), to_qvector(values), true);
}

QPen pen(const QColor& colour, qreal width, Qt::PenStyle style)
{
    QPen p(colour, width, style);
    // Qt's default square cap lengthens every dash by the pen width, which would close up the gaps
    // of the dashed and dotted lines.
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
    // The charts draw their own zero line as an item, so the grid's one is switched off.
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
    // Index 0 is the legend, which QCustomPlot places in this inset layout itself. This must
    // therefore run before a double calendar's legend is taken out of it. Automatic margins are
    // switched off so that the given ones hold.
    QCPLayoutInset* inset = plot->axisRect()->insetLayout();
    inset->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    inset->setAutoMargins(QCP::msNone);
    inset->setMargins(margins);
}

// A label riding an infinite vertical line: x in data, y as a fraction of the plot height from the bottom.
QCPItemText* line_label(QCustomPlot* plot, double x, double along, const QString& text, QLatin1String colour)
{
    auto* label = new QCPItemText(plot);
    // The two coordinates use different units, so the label follows its price when the x axis is
    // dragged but keeps its height when the y axis changes. The ratio counts from the top of the
    // plot, hence 1 - along: 0.93 from the bottom is stored as 0.07.
    label->position->setTypeX(QCPItemPosition::ptPlotCoords);
    label->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
    label->position->setCoords(x, 1.0 - along);
    label->setPositionAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setPadding(QMargins(4, 0, 4, 0));
    label->setText(text);
    label->setColor(qcolor(colour));
    // A veil of the background keeps the text readable where a curve passes behind it.
    QColor veil = qcolor(T::SURFACE);
    veil.setAlpha(190);
    label->setBrush(veil);
    return label;
}

QCPItemStraightLine* straight_line(QCustomPlot* plot, QPointF a, QPointF b, const QPen& p)
{
    // The line runs without end through both points, so the points only set its direction: (0,0)
    // and (1,0) give the zero line, (k,0) and (k,1) a vertical at price k. The plot owns the item.
    auto* line = new QCPItemStraightLine(plot);
    line->point1->setCoords(a);
    line->point2->setCoords(b);
    line->setPen(p);
    return line;
}

// An IV as the panel keeps it: 0 for unknown.
double known(double iv)
{
    // Zero, negative and NaN all become 0, since a comparison with NaN is false. The rest of the
    // panel then needs just one test, greater than 0.
    return iv > 0.0 ? iv : 0.0;
}

std::vector<PricedCalendar> chart_calendars(const ChartValues& v)
{
    // The first entry is the main calendar: the slider, set_fills and the first strike label all
    // work on it. The second, if there is one, is the put side of a double. The values are given
    // by position, so they must follow the field order of PricedCalendar.
    std::vector<PricedCalendar> out{
        {v.strike, v.right, v.front_credit, v.back_paid, known(v.front_iv), known(v.back_iv), known(v.fwd_iv)}};
    if (v.put_side) {
        PricedCalendar put = *v.put_side;
        // Forces the right to Put whatever the caller left in it, because the strike labels and
        // the "P"/"C" prefixes are chosen by this field.
        put.right = OptionRight::Put;
        put.front_iv = known(put.front_iv);
        put.back_iv = known(put.back_iv);
        put.fwd_iv = known(put.fwd_iv);
        out.push_back(put);
    }
    return out;
}

double calendars_debit(const std::vector<PricedCalendar>& calendars)
{
    // Per share, summed over the calendars. A back leg bought at 3.20 against a front leg sold at
    // 1.10 costs 2.10; a second calendar costing 1.90 makes 4.00. The result is negative when the
    // fronts bring in more than the backs cost.
    double debit = 0.0;
    for (const PricedCalendar& cal : calendars)
        debit += cal.back_paid - cal.front_credit;
    return debit;
}

// What the heading adds after "P/L at front-leg expiration": nothing for the usual call calendar.
QString structure_words(const ChartValues& v)
{
    if (v.put_side)
        return u" (double calendar)"_s;
    return v.right == OptionRight::Put ? u" (put calendar)"_s : QString();
}

// Escape and Ctrl+W close (hide) a chart window from anywhere inside it.
void close_on_keys(QWidget* window)
{
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)})
        QObject::connect(new QShortcut(keys, window), &QShortcut::activated, window, &QWidget::close);
}

} // namespace

// Evenly spaced prices from 65% to 135% of the spot: a spot of 100 gives 65 to 135. The floor of
// 0.01 keeps the first price above zero. Every curve is computed on this grid and drawn as already
// sorted, so it has to ascend.
std::vector<double> pl_price_grid(double spot)
{
    const double lo = std::max(0.65 * spot, 0.01);
    const double hi = 1.35 * spot;
    std::vector<double> grid(PL_GRID_POINTS);
    const double step = (hi - lo) / (PL_GRID_POINTS - 1);
    for (int i = 0; i < PL_GRID_POINTS; ++i)
        grid[i] = lo + step * i;
    // Sets the last point exactly, as lo + step * i can miss hi by a rounding error.
    grid.back() = hi;
    return grid;
}

// The slider counts in tenths of a percent, so an IV of 0.253 becomes 253. The first known value
// wins: back IV, then forward IV, then the fixed default. Clamping happens while the value is
// still a double, so even a huge IV ends at SLIDER_MAX instead of overflowing the integer.
int slider_default(double back_iv, double fwd_iv)
{
    const double iv = back_iv > 0.0 ? back_iv : fwd_iv > 0.0 ? fwd_iv : DEFAULT_CHART_IV;
    const double scaled = std::clamp(iv * 1000.0, double(SLIDER_MIN), double(SLIDER_MAX));
    return int(std::lround(scaled));
}

// Opens the view two standard deviations either side of the spot, widened to take in the strike
// and cut to the grid. With spot 100, sigma 0.30 and t_front 0.09 the move is 2 x 0.30 x 0.3 =
// 0.18, so the view runs from 82 to 118. A strike of 120 then moves the upper end to 122, which
// leaves 2% of the spot as room.
std::pair<double, double> pl_default_x_range(double spot, double strike, double sigma, double t_front,
                                             const std::vector<double>& grid)
{
    const double lo_bound = grid.empty() ? 0.0 : grid.front();
    const double hi_bound = grid.empty() ? spot : grid.back();
    // Negative inputs count as zero, which keeps the square root defined. A zero, infinite or NaN
    // move ends in the 3% minimum on the next line, so the view still has some width on expiration
    // day.
    const double move = 2.0 * std::max(sigma, 0.0) * std::sqrt(std::max(t_front, 0.0));
    const double half = std::isfinite(move) ? std::max(move, 0.03) : 0.03;
    double lo = std::max(spot * (1.0 - half), lo_bound);
    double hi = std::min(spot * (1.0 + half), hi_bound);
    // The strike in view with a little room beside it.
    const double room = 0.02 * spot;
    if (strike - room < lo)
        lo = std::max(strike - room, lo_bound);
    if (strike + room > hi)
        hi = std::min(strike + room, hi_bound);
    // Written as a negation so that a NaN bound is caught as well; the view then falls back to the
    // whole grid.
    if (!(hi > lo))
        return {lo_bound, hi_bound};
    return {lo, hi};
}

// A one-sided quote is taken at face value, not averaged with zero: 1.00 bid and 1.20 ask give
// 1.10, but 0 bid and 0.15 ask give 0.15, not 0.075. With neither side quoted the result is 0.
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

// Creates the three labels and hands them back through the line argument in its field order:
// greeks, size, exit. They have no parent until the returned row is added to a widget's layout, so
// the caller has to place the row.
QHBoxLayout* make_risk_line(RiskLine& line)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(18);
    line = {new QLabel, new QLabel, new QLabel};
    for (QLabel* label : {line.greeks, line.size, line.exit}) {
        label->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_DIM));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(label);
    }
    // Runs after the loop to replace the dim colour for the size alone.
    line.size->setStyleSheet(u"color: %1;"_s.arg(T::TEXT));
    row->addStretch();
    return row;
}

void show_risk_line(const RiskLine& line, const ScanResult& row, const std::optional<std::vector<CalendarFill>>& fills,
                    RiskRules rules, bool with_gamma)
{
    // The rules come by value, so filling in a missing date leaves the caller's copy alone. The
    // date is New York's, which can differ from the desktop's date around midnight.
    if (!rules.today.isValid())
        rules.today = ny_date(QDateTime::currentDateTimeUtc());
    const bool two = trades_double(row);
    // Empty in two cases: no complete fills were passed, or the model found no greeks at those
    // prices. The tooltip for the empty case names both.
    const std::optional<Greeks> g = fills ? structure_fill_greeks(row, *fills) : std::nullopt;
    line.greeks->setText(u"Per contract: "_s + greeks_text(g, with_gamma));
    if (g)
        line.greeks->setToolTip(two ? u"Both calendars at these prices: each of the four legs at the IV its price "
                                      "implies at the underlying's current price"_s
                                    : u"The long calendar at these prices: each leg at the IV its price implies at "
                                      "the underlying's current price"_s);
    else
        line.greeks->setToolTip(two ? u"Greeks need all four leg prices, and prices the model can solve at the "
                                      "underlying's current price"_s
                                    : u"Greeks need both leg prices, and prices the model can solve at the "
                                      "underlying's current price"_s);
    // The budget's own reasons come first, as size_text gives them.
    if (!fills && two && rules.sizing.enabled())
        line.size->setText(u"Size: enter all four leg prices"_s);
    else
        line.size->setText(size_text(rules.sizing, fills ? std::optional<double>(fills_debit(*fills)) : std::nullopt));
    line.size->setToolTip(u"Contracts whose debit stays within the risk per trade of the account size (Settings)"_s);
    // Counts back from the row's front expiration by the configured number of trading days, so the
    // result does not depend on the typed prices.
    const QDate exit = exit_date(row_front_expiry(row, rules.today), rules.exit.calendar, rules.exit.days_before);
    line.exit->setText(exit_text(exit, rules.today));
    line.exit->setToolTip(u"The last trading day to close the calendar, %1 trading day(s) before the front "
                          "expiration (Settings)"_s.arg(rules.exit.days_before));
}

// ------------------------------------------------------------------ PLChartPanel

PLChartPanel::PLChartPanel(const ChartValues& values, bool show_heading, QWidget* parent)
    : QWidget(parent), m_spot(values.price), m_calendars(chart_calendars(values)),
      m_t_remaining(std::max((values.back_dte - values.front_dte) / DAYS_PER_YEAR, 1e-6)),
      m_t_front(std::max(values.front_dte, 0) / DAYS_PER_YEAR), m_t_back(std::max(values.back_dte, 0) / DAYS_PER_YEAR),
      m_contracts(std::max(values.contracts, 1)),
      m_current_pl(values.current_pl && std::isfinite(*values.current_pl) ? values.current_pl
                                                                          : std::optional<double>()),
      m_grid(pl_price_grid(values.price))
{
    // Needs the calendars and times but no widgets, so it can run before the plot is built; its
    // results are drawn at the end of the constructor. The time left to the back leg was floored
    // just above zero when it was stored, so equal expirations do not hand the model a zero time.
    compute_reference_curves();

    auto* root = new QVBoxLayout(this);
    root->setSpacing(12);
    if (show_heading) {
        root->setContentsMargins(18, 16, 18, 16);
        root->addWidget(
            role_label(values.ticker + u" — P/L at front-leg expiration"_s + structure_words(values), u"title"_s));
        // The contract count is mentioned only when it changes the curves, which are multiplied by
        // it.
        const QString count =
            m_contracts > 1 ? u" · curves for "_s + QString::number(m_contracts) + u" contracts"_s : QString();
        root->addWidget(role_label(u"Per contract = "_s + QString::number(PER_CONTRACT) + u" shares · back leg keeps "_s
                                       + fixed(m_t_remaining * DAYS_PER_YEAR, 0) + u" days of extrinsic value"_s
                                       + count,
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
    m_plot->setMinimumHeight(240);
    frame_layout->addWidget(m_plot);
    root->addWidget(frame, 1);
    build_plot();
    build_overlay();

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(12);
    bar->addWidget(section_caption(u"Back-leg IV at front expiration"_s));
    m_slider = new QSlider(Qt::Horizontal);
    // Slider units are tenths of a percent: an arrow key moves the IV by 0.5 points, a page step
    // by 5 points.
    m_slider->setRange(SLIDER_MIN, SLIDER_MAX);
    m_slider->setSingleStep(5);
    m_slider->setPageStep(50);
    // Set before valueChanged is connected. The slot runs draw_slider, which writes to the
    // percentage label and the metrics label, and neither exists yet.
    m_slider->setValue(default_slider_value());
    if (m_calendars.size() > 1)
        m_slider->setToolTip(u"The call's back-leg IV; the put's moves with it and stays as far from it as now"_s);
    bar->addWidget(m_slider, 1);
    m_slider_label = role_label(QString(), u"metric"_s);
    m_slider_label->setMinimumWidth(70);
    m_slider_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_slider_label->setStyleSheet(u"color: "_s + T::ACCENT + u"; font-weight: 600;"_s);
    bar->addWidget(m_slider_label);
    m_reset = new QPushButton(u"Reset"_s);
    bar->addWidget(m_reset);
    m_reset_view = new QPushButton(u"Reset view"_s);
    m_reset_view->setToolTip(u"Back to the opening price range, with the P/L axis fitted to the curves"_s);
    bar->addWidget(m_reset_view);
    root->addLayout(bar);

    m_metrics = new QLabel;
    m_metrics->setTextFormat(Qt::PlainText);
    m_metrics->setStyleSheet(mono_style(T::TEXT_DIM));
    m_metrics->setTextInteractionFlags(Qt::TextSelectableByMouse);
    root->addWidget(m_metrics);

    // The y axis stays put while the slider moves, so one curve can be compared with another.
    connect(m_slider, &QSlider::valueChanged, this, [this] {
        // draw_slider changes graphs and labels but does not paint, so the replot has to follow.
        draw_slider();
        m_plot->replot();
    });
    connect(m_reset, &QPushButton::clicked, this, [this] { reset_slider(); });
    connect(m_reset_view, &QPushButton::clicked, this, [this] { reset_view(); });

    // The order matters: draw_slider fills the slider curve, and reset_view fits the P/L axis to
    // that curve as well as to the references, then paints everything once.
    draw_reference_curves();
    draw_slider();
    reset_view();
}

// Creates every line, label and graph a single time. Later updates change their data, text or
// visibility, which preserves the drawing order set here.
void PLChartPanel::build_plot()
{
    QCustomPlot* plot = m_plot;
    plot->setAntialiasedElements(QCP::aeAll);
    plot->setBackground(QBrush(qcolor(T::SURFACE)));
    // Graphs must ask for a legend entry. This keeps the two shaded areas and the unnamed zero
    // graph out of it.
    plot->setAutoAddPlottableToLegend(false);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    plot->axisRect()->setRangeDrag(Qt::Horizontal | Qt::Vertical);
    plot->axisRect()->setRangeZoom(Qt::Horizontal | Qt::Vertical);
    style_axis(plot->xAxis, u"Underlying price at front expiration ($)"_s);
    style_axis(plot->yAxis,
               m_contracts == 1 ? u"P/L ($ per contract)"_s
                                : u"P/L ($, "_s + QString::number(m_contracts) + u" contracts)"_s);
    plot->xAxis->setTicker(QSharedPointer<MoneyTicker>::create());
    plot->yAxis->setTicker(QSharedPointer<MoneyTicker>::create());

    show_legend(plot, QMargins(12, 12, 12, 12));
    if (m_calendars.size() > 1) {
        // A double's two peaks reach into the top corners: its legend sits in a row above the plot.
        plot->axisRect()->insetLayout()->take(plot->legend);
        plot->plotLayout()->insertRow(0);
        plot->plotLayout()->addElement(0, 0, plot->legend);
        // The tiny stretch factor leaves this row at the height the legend needs and gives the
        // rest to the plot below.
        plot->plotLayout()->setRowStretchFactor(0, 0.001);
        plot->legend->setFillOrder(QCPLegend::foColumnsFirst);
        // With columns filled first, a new row starts after two entries, so four curves make two
        // rows of two.
        plot->legend->setWrap(2);
        plot->legend->setMargins(QMargins(8, 4, 8, 4));
    }

    // Items draw in creation order: the guide lines sit under the curves.
    straight_line(plot, {0.0, 0.0}, {1.0, 0.0}, pen(QColor(u"#3a4552"_s), 1, Qt::SolidLine));
    const bool two = m_calendars.size() > 1;
    for (const PricedCalendar& cal : m_calendars) {
        straight_line(plot, {cal.strike, 0.0}, {cal.strike, 1.0}, pen(QColor(u"#4b5563"_s), 1, Qt::DotLine));
        const QString name = !two ? u"Strike "_s : cal.right == OptionRight::Put ? u"Put strike "_s : u"Call strike "_s;
        QCPItemText* label =
            line_label(plot, cal.strike, STRIKE_ALONG, name + fmt_money_grouped(cal.strike), T::TEXT_MUTED);
        // The calendars come call first, so the first label made is the main strike and a second
        // one belongs to the put. m_put_strike_label stays null for a single calendar, and its
        // users test for that.
        if (!m_strike_label)
            m_strike_label = label;
        else
            m_put_strike_label = label;
    }
    straight_line(plot, {m_spot, 0.0}, {m_spot, 1.0}, pen(qcolor(T::TEXT_MUTED), 1, Qt::DashLine));
    m_spot_label = line_label(plot, m_spot, SPOT_ALONG, u"Spot "_s + fmt_money_grouped(m_spot), T::TEXT_DIM);
    // The marks are made hidden and reused, since the number of break-evens changes as the slider
    // moves. Creating them here also keeps them under the curves.
    for (int i = 0; i < BREAKEVEN_MARKS; ++i) {
        LineMark mark;
        mark.line = straight_line(plot, {0.0, 0.0}, {0.0, 1.0}, pen(qcolor(T::TEXT_DIM), 1, Qt::DashDotLine));
        mark.label = line_label(plot, 0.0, BREAKEVEN_ALONG, QString(), T::TEXT_DIM);
        mark.line->setVisible(false);
        mark.label->setVisible(false);
        m_breakevens.push_back(mark);
    }

    // Profit and loss of the slider curve, each filled to zero; no pen, no legend.
    auto add_fill = [plot](QLatin1String tone) {
        // A graph with a brush and no other graph to fill towards is shaded down or up to zero.
        // One graph therefore carries the profit part and another the loss part, each in its own
        // colour.
        QCPGraph* graph = plot->addGraph();
        graph->setPen(Qt::NoPen);
        graph->setBrush(translucent(tone, FILL_ALPHA));
        return graph;
    };
    m_profit_graph = add_fill(T::POSITIVE);
    m_loss_graph = add_fill(T::NEGATIVE);

    auto add_curve = [plot](const QPen& p, const QString& name) {
        QCPGraph* graph = plot->addGraph();
        graph->setPen(p);
        graph->setName(name);
        graph->addToLegend();
        return graph;
    };
    // This name is provisional: draw_reference_curves writes it again whenever new prices change
    // the IVs in it.
    m_back_graph = add_curve(pen(qcolor(T::TEXT_MUTED), 1.4, Qt::DashLine),
                             u"Current back IV ("_s + ivs_text(&PricedCalendar::back_iv) + u')');
    m_fwd_graph = add_curve(pen(qcolor(T::WARNING), 1.4, Qt::DotLine),
                            u"Implied fwd IV ("_s + ivs_text(&PricedCalendar::fwd_iv) + u')');
    // Made without add_curve, as its legend entry comes and goes: draw_reference_curves adds it
    // while front and back IVs are known and removes it otherwise.
    m_today_graph = plot->addGraph();
    m_today_graph->setPen(pen(qcolor(T::TEXT), 1.6, Qt::SolidLine));
    m_today_graph->setName(u"Today at current IVs"_s);

    m_zero_graph = plot->addGraph();
    m_zero_graph->setPen(Qt::NoPen);
    m_zero_graph->setData(to_qvector(m_grid), QVector<double>(int(m_grid.size()), 0.0), true);

    // Created after the other graphs so that it is drawn over them where curves meet.
    m_user_graph = add_curve(pen(qcolor(T::ACCENT), 2.4, Qt::SolidLine), u"Slider IV"_s);

    // The amount is drawn as given, without the contract factor applied to the curves. It must
    // already be the total for the whole position, or the dot would sit off the scale of the axis.
    if (m_current_pl) {
        const QLatin1String tone = *m_current_pl >= 0.0 ? T::POSITIVE : T::NEGATIVE;
        m_marker = new QCPItemTracer(plot);
        m_marker->setStyle(QCPItemTracer::tsCircle);
        m_marker->setSize(11);
        m_marker->setPen(QPen(qcolor(T::TEXT), 1.5));
        m_marker->setBrush(qcolor(tone));
        m_marker->position->setCoords(m_spot, *m_current_pl);
        m_marker_label = new QCPItemText(plot);
        m_marker_label->position->setCoords(m_spot, *m_current_pl);
        m_marker_label->setPositionAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // The left padding moves the text clear of the dot, which reaches about 5 pixels from its
        // centre.
        m_marker_label->setPadding(QMargins(10, 0, 4, 0));
        m_marker_label->setText(u"Now "_s + fmt_money_grouped(*m_current_pl));
        m_marker_label->setColor(qcolor(tone));
    }
    // Labels are laid out again on every replot, once the axis rect has its size.
    connect(plot, &QCustomPlot::afterLayout, this, [this] { place_labels(); });
}

void PLChartPanel::build_overlay()
{
    QCustomPlot* plot = m_plot;
    // Pointer moves repaint only this layer, not the curves.
    QCPLayer* overlay = plot->layer(u"overlay"_s);
    // Buffered mode gives the layer a paint buffer of its own, which is what allows it to be
    // replotted separately.
    overlay->setMode(QCPLayer::lmBuffered);

    QColor guide = qcolor(T::TEXT_DIM);
    guide.setAlpha(150);
    m_guide_x = straight_line(plot, {0.0, 0.0}, {0.0, 1.0}, pen(guide, 1, Qt::DashLine));
    m_guide_y = straight_line(plot, {0.0, 0.0}, {1.0, 0.0}, pen(guide, 1, Qt::DashLine));
    m_guide_dot = new QCPItemTracer(plot);
    m_guide_dot->setStyle(QCPItemTracer::tsCircle);
    m_guide_dot->setSize(8);
    m_guide_dot->setPen(QPen(qcolor(T::ACCENT), 2));
    m_guide_dot->setBrush(qcolor(T::SURFACE));
    m_readout = new QCPItemText(plot);
    // Placed in pixels, because it follows the pointer and not a price. show_readout sets position
    // and alignment on each move.
    m_readout->position->setType(QCPItemPosition::ptAbsolute);
    m_readout->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_readout->setTextAlignment(Qt::AlignLeft);
    // The readout lines up its amounts by padding the names with spaces to equal length, which
    // works only in a fixed-width font.
    QFont mono(T::MONO);
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(12);
    m_readout->setFont(mono);
    m_readout->setColor(qcolor(T::TEXT));
    m_readout->setBrush(translucent(T::SURFACE, 235));
    m_readout->setPen(QPen(qcolor(T::BORDER)));
    m_readout->setPadding(QMargins(8, 6, 8, 6));
    for (QCPAbstractItem* item :
         std::initializer_list<QCPAbstractItem*>{m_guide_x, m_guide_y, m_guide_dot, m_readout}) {
        // New items land on the plot's current layer. They have to move to the overlay, or
        // replotting that layer would not repaint them.
        item->setLayer(overlay);
        item->setVisible(false);
    }

    // Without tracking Qt reports moves only while a button is held, and the readout would not
    // follow a plain hover.
    plot->setMouseTracking(true);
    // Leaving the widget arrives as an event, not as a plot signal, so eventFilter watches for it.
    plot->installEventFilter(this);
    connect(plot, &QCustomPlot::mouseMove, this, [this](QMouseEvent* event) { show_readout(event->position()); });
}

bool PLChartPanel::eventFilter(QObject* watched, QEvent* event)
{
    // Moves outside the axis area already hide the readout, but a quick exit may bring no further
    // move. The event is still passed on, so the plot handles it as usual.
    if (watched == m_plot && event->type() == QEvent::Leave)
        hide_readout();
    return QWidget::eventFilter(watched, event);
}

double PLChartPanel::slider_iv() const
{
    // A slider position of 253 means 0.253. The floor keeps the volatility above zero should the
    // range start at 0.
    return std::max(m_slider->value() / 1000.0, 0.0001);
}

// Prices the exact spot under the pointer by running the curve functions on a single point, so the
// figures are not interpolated from the grid. It also works where the view has been dragged past
// the grid's ends.
void PLChartPanel::show_readout(const QPointF& pixel)
{
    const QRect area = m_plot->axisRect()->rect();
    const double x = m_plot->xAxis->pixelToCoord(pixel.x());
    // The negated test rejects zero, negative and NaN prices together; the axis can be dragged to
    // where prices are no longer positive.
    if (!area.contains(pixel.toPoint()) || !(x > 0.0) || !std::isfinite(x)) {
        hide_readout();
        return;
    }
    const std::vector<double> at{x};
    const double expiry = combined_pl_curve(at, m_calendars, m_t_remaining, slider_ivs())[0] * m_contracts;
    // The whole position's cost, scaled like the P/L values so that the percentage is right: a P/L
    // of 50 on a debit of 200 shows as 25%. A zero or negative debit has no meaningful percentage,
    // so it is left out.
    const double debit = calendars_debit(m_calendars) * PER_CONTRACT * m_contracts;
    auto line = [debit](const QString& name, double pl) {
        QString text = name + fmt_money_grouped(pl);
        if (debit > 0.0)
            text += u" ("_s + fmt_pct_signed(pl / debit) + u')';
        return text;
    };
    QString text = u"Underlying "_s + fmt_money_grouped(x) + u'\n' + line(u"At expiry  "_s, expiry);
    // An empty curve means some front or back IV is unknown, so the line for today is dropped.
    if (!m_today_pl.empty()) {
        const double today = combined_pl_today_curve(at, m_calendars, m_t_front, m_t_back)[0] * m_contracts;
        text += u'\n' + line(u"Today      "_s, today);
    }

    m_guide_x->point1->setCoords(x, 0.0);
    m_guide_x->point2->setCoords(x, 1.0);
    m_guide_y->point1->setCoords(0.0, expiry);
    m_guide_y->point2->setCoords(1.0, expiry);
    m_guide_dot->position->setCoords(x, expiry);
    m_readout->setText(text);

    // Below right of the pointer, flipped to the other side where it would leave the plot.
    constexpr double offset = 14.0;
    Qt::Alignment across = Qt::AlignLeft;
    Qt::Alignment down = Qt::AlignTop;
    QPointF anchor = pixel + QPointF(offset, offset);
    // Sets the default side first, since text_rect measures from the item's current alignment and
    // anchor. Each direction is then flipped by itself if the box would cross the right or bottom
    // edge.
    m_readout->setPositionAlignment(across | down);
    m_readout->position->setCoords(anchor);
    const QRectF box = text_rect(m_readout);
    if (box.right() > area.right()) {
        across = Qt::AlignRight;
        anchor.setX(pixel.x() - offset);
    }
    if (box.bottom() > area.bottom()) {
        down = Qt::AlignBottom;
        anchor.setY(pixel.y() - offset);
    }
    m_readout->setPositionAlignment(across | down);
    m_readout->position->setCoords(anchor);

    for (QCPAbstractItem* item : std::initializer_list<QCPAbstractItem*>{m_guide_x, m_guide_y, m_guide_dot, m_readout})
        item->setVisible(true);
    // Repaints the overlay alone; the curves stay as last painted, which keeps pointer moves
    // cheap.
    m_plot->layer(u"overlay"_s)->replot();
}

void PLChartPanel::hide_readout()
{
    // The four overlay items are shown and hidden together, so the readout stands for all of them.
    // Returning early saves a repaint for each move outside the plot.
    if (!m_readout->visible())
        return;
    for (QCPAbstractItem* item : std::initializer_list<QCPAbstractItem*>{m_guide_x, m_guide_y, m_guide_dot, m_readout})
        item->setVisible(false);
    m_plot->layer(u"overlay"_s)->replot();
}

// Places labels one by one, each avoiding those before it, so the order of the calls is the
// priority: position mark, strikes, spot, break-evens. It runs after each layout and starts every
// label from its home height, so shifts do not add up from one replot to the next.
void PLChartPanel::place_labels()
{
    const QRect area = m_plot->axisRect()->rect();
    // Before the plot has a size the height can be zero, and place divides by it.
    if (area.height() <= 0)
        return;
    std::vector<QRectF> placed;
    auto clashes = [&placed](const QRectF& r) {
        // The candidate is grown by one pixel on each side, so labels that merely touch also count
        // as clashing.
        return std::any_of(placed.begin(), placed.end(),
                           [&r](const QRectF& other) { return other.intersects(r.adjusted(-1, -1, 1, 1)); });
    };
    // The position's mark is tied to its point; the line labels make room around it.
    if (m_marker_label)
        placed.push_back(text_rect(m_marker_label));
    auto place = [&](QCPItemText* label, double along) {
        label->position->setCoords(label->position->coords().x(), 1.0 - along);
        QRectF r = text_rect(label);
        // A label whose price lies outside the view is skipped before it is recorded, so it takes
        // no room from the visible ones.
        if (!r.intersects(area))
            return;
        // Labels near the top step down out of the way, those near the bottom step up.
        const double step = (along >= 0.5 ? 1.0 : -1.0) * (r.height() + 2.0);
        for (int tries = 0; tries < 12 && clashes(r); ++tries)
            r.translate(0.0, step);
        // Turns the centre back into a fraction of the plot height, the unit these labels use for
        // y. With the top at 10 and a height of 400, a centre at 90 gives 0.2. The centre is right
        // because the labels are aligned vertically on their anchor.
        label->position->setCoords(label->position->coords().x(), (r.center().y() - area.top()) / area.height());
        placed.push_back(r);
    };
    place(m_strike_label, STRIKE_ALONG);
    if (m_put_strike_label)
        place(m_put_strike_label, STRIKE_ALONG);
    place(m_spot_label, SPOT_ALONG);
    for (const LineMark& mark : m_breakevens)
        if (mark.label->visible())
            place(mark.label, BREAKEVEN_ALONG);
}

std::vector<QRectF> PLChartPanel::label_rects() const
{
    const QRect area = m_plot->axisRect()->rect();
    std::vector<QRectF> out;
    std::vector<const QCPItemText*> labels{m_strike_label, m_spot_label};
    if (m_put_strike_label)
        labels.push_back(m_put_strike_label);
    if (m_marker_label)
        labels.push_back(m_marker_label);
    for (const LineMark& mark : m_breakevens)
        labels.push_back(mark.label);
    // Measures hidden labels too but returns only those that are visible and inside the plot, so
    // the result is what a viewer could see overlapping.
    for (const QCPItemText* label : labels) {
        const QRectF r = text_rect(label);
        if (label->visible() && r.intersects(area))
            out.push_back(r);
    }
    return out;
}

std::vector<double> PLChartPanel::breakeven_lines() const
{
    // Reads the prices back from the drawn lines, so it returns no more than BREAKEVEN_MARKS
    // values even if the curve crosses zero more often.
    std::vector<double> out;
    for (const LineMark& mark : m_breakevens)
        if (mark.line->visible())
            out.push_back(mark.line->point1->coords().x());
    return out;
}

int PLChartPanel::default_slider_value() const
{
    return slider_default(back_iv(), fwd_iv());
}

// One IV per calendar, in the order of m_calendars. The slider sets the first; another keeps its
// present distance from it. With back IVs of 0.25 and 0.28, a slider at 0.30 gives 0.30 and 0.33.
std::vector<double> PLChartPanel::slider_ivs() const
{
    const double main = slider_iv();
    const double main_back = m_calendars.front().back_iv;
    std::vector<double> ivs;
    for (const PricedCalendar& cal : m_calendars) {
        // The distance needs both back IVs. If either is unknown, the calendar simply takes the
        // slider's value.
        const bool skewed = &cal != &m_calendars.front() && cal.back_iv > 0.0 && main_back > 0.0;
        // A lower second IV could be pushed below zero when the slider is near its bottom, hence
        // the floor.
        ivs.push_back(skewed ? std::max(main + cal.back_iv - main_back, 0.0001) : main);
    }
    return ivs;
}

// The member pointer picks which IV to print. A single calendar gives "25.0%"; a double gives one
// part per side, such as "C 25.0% · P 28.0%".
QString PLChartPanel::ivs_text(double PricedCalendar::*iv) const
{
    if (m_calendars.size() == 1)
        return iv_pct(m_calendars.front().*iv);
    QStringList parts;
    for (const PricedCalendar& cal : m_calendars)
        parts << (cal.right == OptionRight::Put ? u"P "_s : u"C "_s) + iv_pct(cal.*iv);
    return parts.join(u" · "_s);
}

bool PLChartPanel::all_known(double PricedCalendar::*iv) const
{
    // Unknown IVs are stored as 0 by known(), so greater than 0 is the whole test.
    return std::all_of(m_calendars.begin(), m_calendars.end(), [iv](const PricedCalendar& c) { return c.*iv > 0.0; });
}

// A curve is the sum over all calendars, so one missing IV leaves the whole curve empty rather
// than half right. Drawing, the legend and the pointer readout take that emptiness as "not
// available". The results are in dollars for all contracts.
void PLChartPanel::compute_reference_curves()
{
    auto scaled = [this](std::vector<double> pl) {
        for (double& v : pl)
            v *= m_contracts;
        return pl;
    };
    auto ivs = [this](double PricedCalendar::*iv) {
        std::vector<double> out;
        for (const PricedCalendar& cal : m_calendars)
            out.push_back(cal.*iv);
        return out;
    };
    // Cleared first, so a curve whose IVs have become unknown does not survive from the earlier
    // prices.
    m_back_pl.clear();
    m_fwd_pl.clear();
    m_today_pl.clear();
    if (all_known(&PricedCalendar::back_iv))
        m_back_pl = scaled(combined_pl_curve(m_grid, m_calendars, m_t_remaining, ivs(&PricedCalendar::back_iv)));
    if (all_known(&PricedCalendar::fwd_iv))
        m_fwd_pl = scaled(combined_pl_curve(m_grid, m_calendars, m_t_remaining, ivs(&PricedCalendar::fwd_iv)));
    // The curve for today values both legs before either expires, so it needs front and back IVs
    // but not the forward one.
    if (all_known(&PricedCalendar::front_iv) && all_known(&PricedCalendar::back_iv))
        m_today_pl = scaled(combined_pl_today_curve(m_grid, m_calendars, m_t_front, m_t_back));
}

void PLChartPanel::draw_reference_curves()
{
    set_curve(m_back_graph, m_grid, m_back_pl);
    // The IVs in the name are refreshed only along with a curve, so an unavailable one does not
    // advertise an IV of 0.
    if (!m_back_pl.empty())
        m_back_graph->setName(u"Current back IV ("_s + ivs_text(&PricedCalendar::back_iv) + u')');
    set_curve(m_fwd_graph, m_grid, m_fwd_pl);
    if (!m_fwd_pl.empty())
        m_fwd_graph->setName(u"Implied fwd IV ("_s + ivs_text(&PricedCalendar::fwd_iv) + u')');
    set_curve(m_today_graph, m_grid, m_today_pl);
    // Listed after the expiration curves, and only while it can be drawn.
    if (m_today_pl.empty())
        m_today_graph->removeFromLegend();
    else if (!m_plot->legend->hasItemWithPlottable(m_today_graph))
        m_today_graph->addToLegend();
}

// Splits the slider curve into a part at or above zero and a part at or below it over the same x
// values. Without the extra points at the crossings, each area's slanted edge would end at the
// next grid price and the two would overlap there.
void PLChartPanel::draw_fills()
{
    // Each side's outline meets zero exactly where the curve crosses it.
    QVector<double> xs, profit, loss;
    xs.reserve(int(m_grid.size()) + 8);
    for (std::size_t i = 0; i < m_grid.size() && i < m_user_pl.size(); ++i) {
        const double y = m_user_pl[i];
        if (i > 0) {
            const double y0 = m_user_pl[i - 1];
            // Needs opposite signs and no zero: a grid point that is exactly zero already ends
            // both areas. Differing signs also mean that y - y0 below cannot be zero.
            if (y0 != 0.0 && y != 0.0 && (y0 < 0.0) != (y < 0.0)) {
                // Straight-line crossing between two grid points. From -10 at 100 to 30 at 101 it
                // lies at 100 + 10 x 1 / 40 = 100.25.
                xs.push_back(m_grid[i - 1] - y0 * (m_grid[i] - m_grid[i - 1]) / (y - y0));
                profit.push_back(0.0);
                loss.push_back(0.0);
            }
        }
        xs.push_back(m_grid[i]);
        profit.push_back(std::max(y, 0.0));
        loss.push_back(std::min(y, 0.0));
    }
    // Still in ascending order, as each added crossing lies between its two neighbours.
    m_profit_graph->setData(xs, profit, true);
    m_loss_graph->setData(xs, loss, true);
}

// Moves the prepared marks to the zero crossings of the slider curve and hides the rest. Crossings
// beyond the last mark get no line.
void PLChartPanel::draw_breakevens()
{
    const std::vector<double> found = breakevens(m_grid, m_user_pl);
    for (std::size_t i = 0; i < m_breakevens.size(); ++i) {
        const LineMark& mark = m_breakevens[i];
        const bool shown = i < found.size();
        mark.line->setVisible(shown);
        mark.label->setVisible(shown);
        if (!shown)
            continue;
        mark.line->point1->setCoords(found[i], 0.0);
        mark.line->point2->setCoords(found[i], 1.0);
        // Puts the label at its home height; place_labels may shift it during the next replot.
        mark.label->position->setCoords(found[i], 1.0 - BREAKEVEN_ALONG);
        mark.label->setText(u"BE "_s + fmt_money_grouped(found[i]));
    }
}

// Updates everything that depends on the slider: its curve, the shading, the break-evens and the
// metrics. It neither refits the P/L axis nor replots, so callers decide both. The shading and
// break-evens read m_user_pl, so the curve has to be computed first.
void PLChartPanel::draw_slider()
{
    const int v = m_slider->value();
    // The position is in tenths of a percent, so 253 reads "25.3%".
    const QString pct = fixed(v / 10.0, 1) + u'%';
    m_slider_label->setText(pct);

    const std::vector<double> back_ivs = slider_ivs();
    m_user_pl = combined_pl_curve(m_grid, m_calendars, m_t_remaining, back_ivs);
    for (double& pl : m_user_pl)
        pl *= m_contracts;
    set_curve(m_user_graph, m_grid, m_user_pl);
    QString name = pct;
    if (m_calendars.size() > 1) {
        QStringList parts;
        // A double's legend entry names the IV used on each side, since the put's differs from the
        // slider's own value.
        for (std::size_t i = 0; i < m_calendars.size(); ++i)
            parts << (m_calendars[i].right == OptionRight::Put ? u"P "_s : u"C "_s) + iv_pct(back_ivs[i]);
        name = parts.join(u" · "_s);
    }
    m_user_graph->setName(u"Slider back IV ("_s + name + u')');
    draw_fills();
    draw_breakevens();

    // The best value is looked up among the grid points, so its price is exact to one grid step.
    // The curve must hold at least one point and match the grid in length.
    const auto best = std::max_element(m_user_pl.begin(), m_user_pl.end());
    const double best_price = m_grid[std::size_t(best - m_user_pl.begin())];
    QStringList crossings;
    for (double be : breakevens(m_grid, m_user_pl))
        crossings << dollars(be);
    // Stays per contract, with the count shown beside it as a multiplier. The maximum profit on
    // the same line is already for all contracts.
    const double net_debit = calendars_debit(m_calendars) * PER_CONTRACT;
    const QString count = m_contracts > 1 ? u" × "_s + QString::number(m_contracts) : QString();
    m_metrics->setText(u"Net debit (entry):  "_s + dollars(net_debit) + u" per contract"_s + count
                       + u"   |   Max profit on slider line: "_s + dollars(*best) + u" at S="_s + dollars(best_price)
                       + u"\nBreakevens: "_s + (crossings.isEmpty() ? u"none in range"_s : crossings.join(u", "_s)));
}

// Fits the P/L axis to what is visible: only curve points inside the current price range count, so
// zooming in and refitting gives a tighter scale. The position's current P/L is included wherever
// the spot lies.
void PLChartPanel::fit_y()
{
    const QCPRange x = m_plot->xAxis->range();
    double ymin = std::numeric_limits<double>::infinity();
    double ymax = -ymin;
    for (const auto* curve : {&m_user_pl, &m_back_pl, &m_fwd_pl, &m_today_pl})
        extend_range(m_grid, *curve, x.lower, x.upper, ymin, ymax);
    if (m_current_pl) {
        ymin = std::min(ymin, *m_current_pl);
        ymax = std::max(ymax, *m_current_pl);
    }
    // Still infinite means that no curve has a point in view and there is no current P/L, so a
    // small range around zero is used.
    if (!std::isfinite(ymin) || !std::isfinite(ymax)) {
        ymin = -1.0;
        ymax = 1.0;
    }
    // Ten percent of the span, and at least one dollar so that a flat curve gets some height: -200
    // to 300 becomes -250 to 350.
    const double margin = std::max((ymax - ymin) * 0.1, 1.0);
    m_plot->yAxis->setRange(ymin - margin, ymax + margin);
}

std::pair<double, double> PLChartPanel::default_x_range() const
{
    // The front IV fits best, as the view covers the move up to front expiration. The others stand
    // in when it is unknown, down to the slider's default.
    const double sigma = front_iv() > 0.0 ? front_iv()
        : back_iv() > 0.0                 ? back_iv()
        : fwd_iv() > 0.0                  ? fwd_iv()
                                          : default_slider_value() / 1000.0;
    // Every strike in view: a double's two peaks sit either side of the spot.
    std::pair<double, double> range = pl_default_x_range(m_spot, strike(), sigma, m_t_front, m_grid);
    for (const PricedCalendar& cal : m_calendars) {
        const auto [lo, hi] = pl_default_x_range(m_spot, cal.strike, sigma, m_t_front, m_grid);
        // Takes the union of the ranges, so both strikes of a double stay in view even when they
        // lie on opposite sides of the spot.
        range = {std::min(range.first, lo), std::max(range.second, hi)};
    }
    return range;
}

// Sets the price range first, because fit_y reads it to decide which points count.
void PLChartPanel::reset_view()
{
    const auto [lo, hi] = default_x_range();
    m_plot->xAxis->setRange(lo, hi);
    fit_y();
    m_plot->replot();
}

void PLChartPanel::reset_slider()
{
    // Goes through the slider's signal, so the redraw follows only if the position really changes.
    // The default is taken from the current IVs, so it moves when new fills change them.
    m_slider->setValue(default_slider_value());
}

// Changes the main calendar only. An IV left out keeps its old value, while one passed as zero or
// less becomes unknown and empties the curves that need it.
void PLChartPanel::set_fills(double back_paid, double front_credit, std::optional<double> back_iv,
                             std::optional<double> fwd_iv, std::optional<double> front_iv)
{
    PricedCalendar& cal = m_calendars.front();
    cal.back_paid = back_paid;
    cal.front_credit = front_credit;
    if (back_iv)
        cal.back_iv = known(*back_iv);
    if (fwd_iv)
        cal.fwd_iv = known(*fwd_iv);
    if (front_iv)
        cal.front_iv = known(*front_iv);
    redraw_prices();
}

void PLChartPanel::set_calendar_fills(const std::vector<CalendarFill>& fills,
                                      const std::vector<std::optional<CalendarIVs>>& ivs)
{
    // Fills and IVs are matched to calendars by position, and surplus ones are ignored. A side
    // without solved IVs takes the new prices but keeps its earlier IVs, so its curves can still
    // be drawn.
    for (std::size_t i = 0; i < m_calendars.size() && i < fills.size(); ++i) {
        PricedCalendar& cal = m_calendars[i];
        cal.back_paid = fills[i].back_paid;
        cal.front_credit = fills[i].front_credit;
        if (i < ivs.size() && ivs[i]) {
            cal.front_iv = known(ivs[i]->front_iv);
            cal.back_iv = known(ivs[i]->back_iv);
            cal.fwd_iv = known(ivs[i]->fwd_iv);
        }
    }
    redraw_prices();
}

// The one path after a price change. Curves are computed before they are drawn, and the axis is
// fitted after both sets are up to date. The slider keeps its position and the price range stays
// where the user left it.
void PLChartPanel::redraw_prices()
{
    compute_reference_curves();
    draw_reference_curves();
    draw_slider();
    // New prices move every curve; the pan stays, the P/L axis follows them.
    fit_y();
    m_plot->replot();
}

// ------------------------------------------------------------------ PLChartWindow

PLChartWindow::PLChartWindow(const ChartValues& values, QWidget* parent) : QWidget(parent, Qt::Window)
{
    close_on_keys(this);
    setWindowTitle(u"P/L at Front Expiration — "_s + values.ticker);
    resize(980, 720);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window adds no margins of its own, as the panel brings its margins along with the
    // heading.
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
    // Holds the plot and the empty message and shows one at a time; is_empty reads which one is
    // current.
    m_stack = new QStackedWidget(frame);
    frame_layout->addWidget(m_stack);
    root->addWidget(frame, 1);

    m_plot = new QCustomPlot;
    QCustomPlot* plot = m_plot;
    plot->setAntialiasedElements(QCP::aeAll);
    plot->setBackground(QBrush(qcolor(T::SURFACE)));
    plot->setAutoAddPlottableToLegend(false);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    // Only time can be dragged and zoomed. The vertical range is the one set_points fitted to all
    // the points.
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
    // Live samples are drawn as separate circles without a joining line, unlike the scans.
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
    // The message shows until set_points brings at least one usable point.
    m_stack->setCurrentWidget(m_empty);
}

bool FfHistoryChart::is_empty() const
{
    return m_stack->currentWidget() == m_empty;
}

// Replaces both series. Points with an invalid time or a factor that is not finite are dropped, as
// one of them would spoil the axis range. The graphs are told that the data is sorted, so points
// must arrive in ascending time within each series. Factors are plotted in percent: 0.25 appears
// as 25.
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
    // Both graphs were already given their empty data, so no old points remain on the hidden plot.
    if (scan_x.isEmpty() && live_x.isEmpty()) {
        m_stack->setCurrentWidget(m_empty);
        m_plot->replot();
        return;
    }

    double lo_x = std::numeric_limits<double>::infinity(), hi_x = -lo_x;
    double lo_y = lo_x, hi_y = -lo_x;
    // One range covers both series; an empty one adds nothing to it. At least one point exists
    // here, so the limits end up finite.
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
    // The axis hands back its general ticker type, hence the cast and the test. When the points
    // span less than two days the labels add the time, since dates alone would repeat.
    if (ticker)
        ticker->setDateTimeFormat(hi_x - lo_x < 2 * 86400.0 ? u"MMM d hh:mm"_s : u"MMM d"_s);
    m_stack->setCurrentWidget(m_plot);
    m_plot->replot();
}

// ------------------------------------------------------------------ SetupDetailWindow

namespace {

// Keeps the order of the sides, so index 0 of sides, fills and price fields is the same calendar.
// A leg without any quote gets 0, which recalculate refuses as a price.
std::vector<CalendarFill> market_fills(const std::vector<CalendarSide>& sides)
{
    std::vector<CalendarFill> out;
    out.reserve(sides.size());
    for (const CalendarSide& side : sides)
        out.push_back({leg_mid(side.f_bid, side.f_ask), leg_mid(side.b_bid, side.b_ask)});
    return out;
}

// The setup's strikes as the title and subtitle name them.
QString strikes_text(const ScanResult& r, const std::vector<CalendarSide>& sides)
{
    // In a double the call side comes first and the put second.
    if (sides.size() > 1)
        return u"call strike $"_s + fixed(sides[0].strike, 2) + u" · put strike $"_s + fixed(sides[1].strike, 2);
    return (r.structure == Structure::Put ? u"put strike $"_s : u"strike $"_s) + fixed(r.strike, 2);
}

// A double's calendar as the chart opens on it: the side's own IVs and the forward IV between them.
PricedCalendar opening_calendar(const ScanResult& r, const CalendarSide& side, const CalendarFill& fill)
{
    // The times are day counts turned into years. When no forward IV exists between the two IVs, 0
    // is passed, which the chart takes as unknown.
    const std::optional<double> fwd =
        forward_iv(side.front_iv, side.back_iv, r.front_dte / DAYS_PER_YEAR, r.back_dte / DAYS_PER_YEAR);
    return {side.strike,   side_right(side), fill.front_credit, fill.back_paid,
            side.front_iv, side.back_iv,     fwd.value_or(0.0)};
}

} // namespace

// Each of m_sides, m_market and the two market prices is made from the one before. Members are
// initialised in their declared order, so the class must declare them in this order. There must be
// at least one side, as the first is read without a test.
SetupDetailWindow::SetupDetailWindow(const ScanResult& record, QWidget* parent)
    : QWidget(parent, Qt::Window), m_record(record), m_sides(traded_calendars(record)), m_market(market_fills(m_sides)),
      m_market_front(m_market.front().front_credit), m_market_back(m_market.front().back_paid)
{
    close_on_keys(this);
    const ScanResult& r = m_record;
    const bool two = m_sides.size() > 1;
    const QString kind = two ? u" double"_s : r.structure == Structure::Put ? u" put"_s : QString();
    const QString title_strikes = two
        ? QString(u"$"_s + fixed(m_sides[0].strike, 2) + u"/$"_s + fixed(m_sides[1].strike, 2))
        : QString(u"$"_s + fixed(r.strike, 2));
    setWindowTitle(u"Setup — "_s + r.ticker + u' ' + title_strikes + kind + u' ' + QString::number(r.front_dte) + u'/'
                   + QString::number(r.back_dte) + u" DTE"_s);
    // Fits a 1280 x 800 screen with a panel; on a smaller one the contents scroll.
    resize(1020, 720);
    setMinimumSize(640, 420);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget;
    auto* root = new QVBoxLayout(content);
    root->setContentsMargins(18, 16, 18, 16);
    root->setSpacing(12);
    const QString heading = two         ? u" — model a double calendar"_s
        : r.structure == Structure::Put ? u" — model a put calendar"_s
                                        : u" — model a fill"_s;
    root->addWidget(role_label(r.ticker + heading, u"title"_s));
    // Left out altogether if either expiration is missing, so no lone slash appears.
    const QString dates = r.front_expiry.isEmpty() || r.back_expiry.isEmpty()
        ? QString()
        : r.front_expiry + u'/' + r.back_expiry + u" · "_s;
    // A double ranks by its at-the-money call calendar, not by the legs it trades.
    const QString signal = two ? u" DTE · scanned fwd factor (at-the-money call) "_s : u" DTE · scanned fwd factor "_s;
    QLabel* subtitle = role_label(u"$"_s + fixed(r.price, 2) + u" spot · "_s + strikes_text(r, m_sides) + u" · "_s
                                      + dates + QString::number(r.front_dte) + u'/' + QString::number(r.back_dte)
                                      + signal + fmt_pct_signed(r.fwd_factor),
                                  u"subtitle"_s);
    subtitle->setWordWrap(two);
    root->addWidget(subtitle);
    if (!r.structure_note.isEmpty())
        root->addWidget(role_label(r.structure_note, u"hint"_s));

    auto* card = new QFrame;
    card->setObjectName(u"Card"_s);
    auto* grid = new QGridLayout(card);
    grid->setContentsMargins(14, 12, 14, 12);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(6);
    auto price_field = [](double market, const QString& name) {
        auto* edit = new QLineEdit;
        edit->setFixedWidth(120);
        edit->setPlaceholderText(u"0.00"_s);
        // The tip keeps the opening market price in sight after the field has been typed over.
        edit->setToolTip(u"market "_s + fmt_money(market));
        edit->setAccessibleName(name);
        return edit;
    };
    // A call row keeps its plain captions; the others name the option of each leg.
    const auto captions = [&](std::size_t i) -> std::pair<QString, QString> {
        if (!two && !m_sides[i].put)
            return {u"Front leg price (credit)"_s, u"Back leg price (paid)"_s};
        const QString option = m_sides[i].put ? u"put"_s : u"call"_s;
        if (!two)
            return {u"Front "_s + option + u" price (credit)"_s, u"Back "_s + option + u" price (paid)"_s};
        const QString side = m_sides[i].put ? u"Put"_s : u"Call"_s;
        return {side + u" front price (credit)"_s, side + u" back price (paid)"_s};
    };
    // Counts grid rows, two for each calendar. It ends at 2 for one calendar and 4 for a double,
    // which places the readout and the risk line below. The put fields stay null for a single
    // calendar.
    int row = 0;
    for (std::size_t i = 0; i < m_sides.size(); ++i) {
        const auto [front_caption, back_caption] = captions(i);
        QLineEdit* front = price_field(m_market[i].front_credit, front_caption);
        QLineEdit* back = price_field(m_market[i].back_paid, back_caption);
        (i == 0 ? m_front_edit : m_put_front_edit) = front;
        (i == 0 ? m_back_edit : m_put_back_edit) = back;
        grid->addWidget(role_label(front_caption.toUpper(), u"hint"_s), row, 0);
        grid->addWidget(front, row++, 1);
        grid->addWidget(role_label(back_caption.toUpper(), u"hint"_s), row, 0);
        grid->addWidget(back, row++, 1);
    }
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
    // A double's readout has a line per calendar: it takes the width under the buttons.
    if (two)
        grid->addWidget(m_readout, 2, 2, row - 2, 2);
    else
        grid->addWidget(m_readout, 0, 3, row, 1);
    grid->setColumnStretch(3, 1);
    RiskLine line;
    // The labels come back in line and are kept as members, so refresh_risk can rewrite them
    // later.
    QHBoxLayout* risk = make_risk_line(line);
    m_greeks = line.greeks;
    m_size = line.size;
    m_exit = line.exit;
    grid->addLayout(risk, row, 0, 1, 4);
    root->addWidget(card);

    ChartValues values{.ticker = r.ticker,
                       .price = r.price,
                       .strike = m_sides[0].strike,
                       .front_dte = r.front_dte,
                       .back_dte = r.back_dte,
                       .back_paid = m_market_back,
                       .front_credit = m_market_front,
                       .back_iv = r.back_iv,
                       .fwd_iv = r.fwd_iv,
                       .front_iv = r.front_iv,
                       .right = side_right(m_sides[0])};
    // The record's own IVs belong to the at-the-money call calendar a double is ranked by, so each
    // side opens with the IVs of the legs it really trades.
    if (two) {
        const PricedCalendar call = opening_calendar(r, m_sides[0], m_market[0]);
        values.back_iv = call.back_iv;
        values.fwd_iv = call.fwd_iv;
        values.front_iv = call.front_iv;
        values.put_side = opening_calendar(r, m_sides[1], m_market[1]);
    }
    // Built without a heading, as this window has its own title and subtitle.
    m_panel = new PLChartPanel(values, false, this);
    root->addWidget(m_panel, 3);
    m_history = new FfHistoryChart(this);
    m_history->setMinimumHeight(170);
    root->addWidget(m_history, 1);
    // Done once the content has its layout, which QScrollArea needs in order to size and show it.
    // The scroll area then owns the content.
    m_scroll->setWidget(content);
    outer->addWidget(m_scroll);

    // Each edit restarts this timer, so a burst of typing leads to one recalculation,
    // RECALC_DEBOUNCE_MS after the last keystroke.
    m_recalc_timer.setSingleShot(true);
    m_recalc_timer.setInterval(RECALC_DEBOUNCE_MS);
    connect(&m_recalc_timer, &QTimer::timeout, this, &SetupDetailWindow::recalculate);
    for (QLineEdit* edit : {m_front_edit, m_back_edit, m_put_front_edit, m_put_back_edit}) {
        if (!edit)
            continue;
        // textEdited, not textChanged: the program's own writes must not start a recalculation.
        connect(edit, &QLineEdit::textEdited, this, [this] { m_recalc_timer.start(); });
        // The figures follow each keystroke; only the chart waits for the typing to pause.
        connect(edit, &QLineEdit::textEdited, this, &SetupDetailWindow::refresh_risk);
    }
    connect(m_reset, &QPushButton::clicked, this, &SetupDetailWindow::reset_to_market);
    connect(m_add_position, &QPushButton::clicked, this, &SetupDetailWindow::add_as_position);

    // Comes last because it fills the fields and runs the first recalculation, which writes to the
    // readout, the risk labels and the chart.
    reset_to_market();
}

// Compares what identifies the trade: ticker, strikes, day counts, leg symbols and structure, but
// no prices. A row whose day counts have since changed is therefore a different setup.
bool SetupDetailWindow::same_setup(const ScanResult& other) const
{
    const auto same_side = [](const std::optional<CalendarSide>& a, const std::optional<CalendarSide>& b) {
        // Two absent sides match; one present and one absent do not.
        return (!a && !b)
            || (a && b && a->strike == b->strike && a->front_sym == b->front_sym && a->back_sym == b->back_sym);
    };
    return other.ticker == m_record.ticker && other.strike == m_record.strike && other.front_dte == m_record.front_dte
        && other.back_dte == m_record.back_dte && other.front_sym == m_record.front_sym
        && other.back_sym == m_record.back_sym && other.structure == m_record.structure
        && same_side(other.call_side, m_record.call_side) && same_side(other.put_side, m_record.put_side);
}

bool SetupDetailWindow::update_record(const ScanResult& record)
{
    if (!same_setup(record))
        return false;
    // Takes over the new record for the risk line and for later recalculations. The typed prices,
    // the chart and the market prices that Reset returns to stay as they were when the window
    // opened.
    m_record = record;
    refresh_risk();
    return true;
}

void SetupDetailWindow::set_risk_rules(std::function<RiskRules()> rules)
{
    // The function is kept and called at each refresh, not just once, so changed settings show up
    // the next time the risk line is written.
    m_rules = std::move(rules);
    refresh_risk();
}

// All or nothing: one unreadable field gives no fills, since a debit or greeks from part of the
// legs would mislead. It checks only that the text can be read; recalculate tests for positive
// prices.
std::optional<std::vector<CalendarFill>> SetupDetailWindow::typed_fills() const
{
    std::vector<CalendarFill> fills;
    // The second pair is null for a single calendar. The loop runs over m_sides, so it does not
    // reach that pair.
    const std::pair<QLineEdit*, QLineEdit*> fields[] = {{m_front_edit, m_back_edit},
                                                        {m_put_front_edit, m_put_back_edit}};
    for (std::size_t i = 0; i < m_sides.size(); ++i) {
        const auto front = fill_value(fields[i].first->text());
        const auto back = fill_value(fields[i].second->text());
        if (!front || !back)
            return std::nullopt;
        fills.push_back({*front, *back});
    }
    return fills;
}

void SetupDetailWindow::refresh_risk()
{
    if (!m_greeks)
        return;
    // Without a rules function the default rules apply, and show_risk_line fills in their missing
    // date.
    show_risk_line({m_greeks, m_size, m_exit}, m_record, typed_fills(), m_rules ? m_rules() : RiskRules{}, true);
}

// Follows one model at a time: earlier connections are dropped first, and a null model just ends
// the following. Rows go to update_record, which ignores those of other setups.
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
                                   // The reported range is clamped to the rows that exist, so a
                                   // signal covering more rows than the model now holds cannot
                                   // read past the end.
                                   const int last = std::min(bottom_right.row(), int(rows.size()) - 1);
                                   for (int row = std::max(top_left.row(), 0); row <= last; ++row)
                                       update_record(rows[std::size_t(row)]);
                               });
    m_follow_reset = connect(model, &QAbstractItemModel::modelReset, this, [this, model] {
        for (const ScanResult& row : model->rows())
            update_record(row);
    });
    // Takes in the rows already present, as the signals report only later changes.
    for (const ScanResult& row : model->rows())
        update_record(row);
}

// setText does not emit textEdited, so the recalculation is called directly. Stopping the timer
// first drops one still pending from earlier typing. The fields hold two decimals, and the figures
// follow the fields: a midpoint of 1.234 is priced as 1.23.
void SetupDetailWindow::reset_to_market()
{
    m_recalc_timer.stop();
    m_front_edit->setText(fixed(m_market_front, 2));
    m_back_edit->setText(fixed(m_market_back, 2));
    if (m_put_front_edit) {
        m_put_front_edit->setText(fixed(m_market[1].front_credit, 2));
        m_put_back_edit->setText(fixed(m_market[1].back_paid, 2));
    }
    recalculate();
}

// Reads each field by itself instead of using typed_fills, so a position can be requested with
// some prices missing. For a single calendar the put fields are null and pass on no value. The
// back price goes before the front price here.
void SetupDetailWindow::add_as_position()
{
    const auto put_value = [](const QLineEdit* edit) {
        return edit ? fill_value(edit->text()) : std::optional<double>();
    };
    Q_EMIT addPositionRequested(position_from_row(m_record, fill_value(m_back_edit->text()),
                                                  fill_value(m_front_edit->text()), put_value(m_put_back_edit),
                                                  put_value(m_put_front_edit)));
}

// Ends in one of three ways: prices not usable, prices with no forward IV, or a full solution.
// Each writes the readout, refreshes the risk line and emits recalculated, so a listener hears of
// every run.
void SetupDetailWindow::recalculate()
{
    const std::optional<std::vector<CalendarFill>> fills = typed_fills();
    const bool two = m_sides.size() > 1;
    // "nan" and "inf" parse as numbers but price nothing.
    const bool positive = fills && std::all_of(fills->begin(), fills->end(), [](const CalendarFill& f) {
                              return f.front_credit > 0.0 && f.back_paid > 0.0;
                          });
    // The chart is not touched here, so it keeps the curves of the last usable prices while a
    // field is half typed.
    if (!positive) {
        m_readout->setText(
            html_colour(two ? u"Enter a positive price for all four legs"_s : u"Enter a positive price for both legs"_s,
                        T::WARNING));
        refresh_risk();
        Q_EMIT recalculated();
        return;
    }

    const ScanResult& r = m_record;
    const std::vector<std::optional<CalendarIVs>> solved = solve_side_fills(r, m_sides, *fills);
    // The results are in the order of the sides, so the position of the first gap tells which
    // calendar to name. If both failed, the call calendar is the one mentioned.
    const auto unsolved = std::find(solved.begin(), solved.end(), std::nullopt);
    if (unsolved != solved.end()) {
        const QString which = !two       ? QString()
            : unsolved == solved.begin() ? u" of the call calendar"_s
                                         : u" of the put calendar"_s;
        m_readout->setText(
            html_colour(u"No forward vol at these prices"_s + which + u" (inverted term structure)"_s, T::WARNING));
        // The typed prices are real even without a forward IV, so the chart still moves to them;
        // the unsolved side keeps its earlier IVs.
        m_panel->set_calendar_fills(*fills, solved);
        refresh_risk();
        Q_EMIT recalculated();
        return;
    }

    const auto figures = [](const QString& name, const CalendarIVs& ivs) -> QString {
        // A factor of exactly zero counts as positive.
        const QLatin1String tone = ivs.fwd_factor >= 0.0 ? T::POSITIVE : T::NEGATIVE;
        return html_colour(name + fmt_pct_signed(ivs.fwd_factor), tone, true) + HTML_SEP + u"front IV "_s
            + iv_pct(ivs.front_iv) + HTML_SEP + u"back IV "_s + iv_pct(ivs.back_iv) + HTML_SEP + u"fwd IV "_s
            + iv_pct(ivs.fwd_iv);
    };
    QString text;
    double debit = 0.0;
    double risk = 0.0;
    for (std::size_t i = 0; i < solved.size(); ++i) {
        const QString name = !two ? u"Fwd factor "_s : m_sides[i].put ? u"Put fwd factor "_s : u"Call fwd factor "_s;
        text += figures(name, *solved[i]) + u"<br>"_s;
        // Sums over both calendars of a double. The debit is per share and is multiplied by
        // PER_CONTRACT for the entry cost below, while the risk is shown as max_risk returns it.
        debit += solved[i]->debit;
        risk += solved[i]->max_risk();
    }
    m_readout->setText(text + u"Net debit "_s + fmt_money(debit) + u"/share"_s + HTML_SEP + u"entry cost "_s
                       + fmt_money(debit * PER_CONTRACT) + HTML_SEP + u"max risk "_s + fmt_money(risk));
    m_panel->set_calendar_fills(*fills, solved);
    refresh_risk();
    Q_EMIT recalculated();
}

} // namespace kestrive
