/*
 * Checks the profit and loss chart from its pure helpers up to the two windows that show it. Most
 * expectations come from one worked calendar: the panel's stored curves are compared with direct
 * calls to the pricing functions, and the plotted graph data with the stored curves, so an error
 * in either step shows. The windows are driven by mouse and key events, and grabbed pictures are
 * sampled at pixels computed from the plot's axes. In the setup window, typed prices are solved
 * after a short delay and handed to its panel, so those tests wait for its recalculated signal
 * before reading results. ChartTest applies the theme first, because colours are part of what is
 * checked.
 */
#include "ui/charts.h"

#include "core/pricing.h"
#include "ui/models.h"
#include "ui/qcustomplot_compat.h"
#include "ui/theme.h"

#include "scan_result_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTextDocument>

#include <cmath>
#include <memory>

using namespace kestrive;
using namespace Qt::StringLiterals;
using test::screenshot_path;

namespace {

// The worked example: S = K = 100, 30/60 DTE, front 3.00 x 3.20, back 3.60 x 3.80, scanned under "Midpoint".
ScanResult example_row()
{
    return test::scan_result(u"XYZ"_s)
        .price(100.0)
        .strike(100.0)
        .dtes(30, 60)
        .front(3.00, 3.20)
        .back(3.60, 3.80)
        .solved("Midpoint")
        .symbols(u".XYZ240119C100"_s, u".XYZ240216C100"_s);
}

// The same example as chart input. The legs stand at their mids, 3.10 and 3.70, so the debit is
// 0.60 a share or $60 a contract. No front IV is given, which leaves out the today curve and makes
// the price range fall back on the back IV. Passing 0 for an IV means it is unknown.
ChartValues example_chart(double back_iv = 0.2086, double fwd_iv = 0.1450)
{
    return {.ticker = u"XYZ"_s,
            .price = 100.0,
            .strike = 100.0,
            .front_dte = 30,
            .back_dte = 60,
            .back_paid = 3.70,
            .front_credit = 3.10,
            .back_iv = back_iv,
            .fwd_iv = fwd_iv};
}

// QCustomPlot keeps graph data sorted by key, so the values come out in order of rising price and
// line up with the price grid.
std::vector<double> graph_values(const QCPGraph* graph)
{
    std::vector<double> out;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        out.push_back(it->value);
    return out;
}

// Expects b to be a moved up by `shift`, point by point. The first mismatch ends this helper,
// which avoids 300 messages for one wrong curve, but the calling test runs on.
void expect_curves_equal(const std::vector<double>& a, const std::vector<double>& b, double shift = 0.0)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i] + shift, b[i], 1e-7) << "point " << i;
}

// Readout rich text as a reader sees it, with the non-breaking spaces as plain ones.
QString readout_text(const QLabel* label)
{
    // Going through a document drops the markup, and with it the colours. Tests that care about
    // the tone look at the label's raw text instead.
    QTextDocument doc;
    doc.setHtml(label->text());
    QString text = doc.toPlainText();
    text.replace(QChar(0x00A0), u' ');
    text.replace(QChar::LineSeparator, u'\n');
    text.replace(QChar::ParagraphSeparator, u'\n');
    return text;
}

// Sends real key events, because the setup window reacts to typing and not to setText(). Selecting
// everything first makes the first key replace the old text. An empty text has no keys to send, so
// Backspace deletes the selection instead.
void type_into(QLineEdit* edit, const QString& text)
{
    edit->selectAll();
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Backspace);
    else
        QTest::keyClicks(edit, text);
}

QColor translucent_token(QLatin1String token, int alpha)
{
    QColor c = qcolor(token);
    c.setAlpha(alpha);
    return c;
}

QColor blend(const QColor& under, const QColor& over, int alpha)
{
    // Ordinary alpha mixing: at alpha 40 the upper colour weighs 40 / 255, about 16 %, so a
    // channel of 255 over 0 gives 40.
    const double a = alpha / 255.0;
    return QColor::fromRgbF(float(under.redF() * (1 - a) + over.redF() * a),
                            float(under.greenF() * (1 - a) + over.greenF() * a),
                            float(under.blueF() * (1 - a) + over.blueF() * a));
}

// The tolerance applies to each channel separately, not to their sum.
bool close_colour(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// The pixel of a data point in an image grabbed from `window`.
QPoint data_pixel(const PLChartPanel& panel, QWidget& window, double x, double y)
{
    // The axes answer in the plot's own coordinates, and mapTo() carries them to the window. It
    // requires `window` to be an ancestor of the plot, and the picture must have been grabbed from
    // that same widget.
    QCustomPlot* plot = panel.plot();
    const QPoint local(int(std::lround(plot->xAxis->coordToPixel(x))), int(std::lround(plot->yAxis->coordToPixel(y))));
    return plot->mapTo(&window, local);
}

// The plotted user curve: accent pixels around (x, curve(x)), and the fill tint half-way to zero:
// the positive tone over a profit, the negative one over a loss.
void expect_user_curve_and_fill(const PLChartPanel& panel, QWidget& window, const QImage& shot, double x)
{
    const auto& grid = panel.grid();
    // Takes the first grid price at or above x, so the sampled point lies on a computed curve
    // value and not between two. x must not exceed the last grid price, or the index would run
    // past the end.
    const std::size_t i = std::size_t(std::lower_bound(grid.begin(), grid.end(), x) - grid.begin());
    const double pl = panel.user_pl()[i];
    // The fill is sampled between zero and the curve. Close to zero those samples would land on
    // the curve or the zero line and say nothing about the fill.
    ASSERT_GT(std::fabs(pl), 20.0) << "pick a point where the slider curve is clearly away from zero";

    const QPoint on_curve = data_pixel(panel, window, grid[i], pl);
    bool found_accent = false;
    // Two pixels either way allow for rounding and for the smoothed edge of the line.
    for (int dy = -2; dy <= 2 && !found_accent; ++dy)
        found_accent = close_colour(shot.pixelColor(on_curve + QPoint(0, dy)), qcolor(T::ACCENT), 40);
    EXPECT_TRUE(found_accent) << "no accent pixel at the user curve near " << on_curve.x() << "," << on_curve.y();

    // 40 is the alpha expected of the fill brushes, so mixing it over the surface colour gives the
    // shade that should be on screen.
    const QColor tint = blend(qcolor(T::SURFACE), qcolor(pl > 0.0 ? T::POSITIVE : T::NEGATIVE), 40);
    int tinted = 0;
    for (double f : {0.3, 0.45, 0.6}) {
        const QColor c = shot.pixelColor(data_pixel(panel, window, grid[i], pl * f));
        tinted += close_colour(c, tint, 6) ? 1 : 0;
    }
    // Grid lines may cross one of the samples; the fill must show in the others.
    EXPECT_GE(tinted, 2) << "fill between the user curve and zero is missing";

    // Beyond the curve, away from zero, there is no fill: the plot background.
    const QCPRange y = panel.plot()->yAxis->range();
    // The counter-sample lies half-way from the curve to the axis end on the same side, above a
    // profit or below a loss. A fill drawn towards the wrong side would colour it.
    const double edge = pl > 0.0 ? y.upper : y.lower;
    const QColor beyond = shot.pixelColor(data_pixel(panel, window, grid[i], pl + (edge - pl) * 0.5));
    EXPECT_FALSE(close_colour(beyond, tint, 2));
}

class ChartTest : public ::testing::Test {
protected:
    // Runs once before the first test of a suite. Panels take their colours from the theme, so it
    // has to be in place before one is built.
    static void SetUpTestSuite() { apply_theme(*qApp); }
};

} // namespace

// ------------------------------------------------------------------ pure helpers

TEST(ChartHelpers, PriceGridSpansSpotAndStaysPositive)
{
    // The grid runs from 65 % to 135 % of spot in 300 points, ends included, which makes 299 steps
    // of about 0.234 for a spot of 100.
    const auto grid = pl_price_grid(100.0);
    ASSERT_EQ(grid.size(), 300u);
    EXPECT_DOUBLE_EQ(grid.front(), 65.0);
    EXPECT_DOUBLE_EQ(grid.back(), 135.0);
    EXPECT_NEAR(grid[1] - grid[0], 70.0 / 299.0, 1e-12);

    // For a spot of 0.005 the lower end would be 0.00325; the floor of 0.01 replaces it, which
    // keeps a price of zero away from the pricing.
    const auto tiny = pl_price_grid(0.005);
    EXPECT_DOUBLE_EQ(tiny.front(), 0.01);
    EXPECT_DOUBLE_EQ(tiny.back(), 1.35 * 0.005);
}

TEST(ChartHelpers, SliderDefaultTakesTheFirstKnownIvAndClamps)
{
    struct Case {
        double back_iv, fwd_iv;
        int expected;
    };
    // The slider counts tenths of a percent from 50 to 2000: 0.2086 is 208.6 and rounds to 209. An
    // IV of zero or less is unknown and passes the choice on. The last case shows that the clamp
    // applies to the forward IV as well, 0.5 becoming 50.
    const Case cases[] = {
        {0.2086, 0.1450, 209}, // back IV first
        {0.0, 0.1450, 145}, // then the forward IV
        {-0.3, 0.0, 350}, // neither: 35 %
        {3.0, 0.0, 2000}, // clamped to the top
        {0.01, 0.0, 50}, // and to the bottom
        {0.0, 0.0005, 50},
    };
    for (const Case& c : cases)
        EXPECT_EQ(slider_default(c.back_iv, c.fwd_iv), c.expected) << c.back_iv << " / " << c.fwd_iv;
}

TEST(ChartHelpers, LegMidFallsBackToWhicheverSideQuotes)
{
    // With both sides quoted the result is their mean. With one side at zero the other is taken
    // whole, since halving 0.40 would invent a price.
    EXPECT_DOUBLE_EQ(leg_mid(3.00, 3.20), 3.10);
    EXPECT_DOUBLE_EQ(leg_mid(0.0, 0.40), 0.40);
    EXPECT_DOUBLE_EQ(leg_mid(0.25, 0.0), 0.25);
    EXPECT_DOUBLE_EQ(leg_mid(0.0, 0.0), 0.0);
}

// ------------------------------------------------------------------ PLChartPanel

TEST_F(ChartTest, PanelDrawsReferenceCurvesSliderCurveRangesAndMetrics)
{
    PLChartPanel panel(example_chart());
    const auto grid = pl_price_grid(100.0);
    // The time left on the back leg once the front leg has expired: 60 less 30 days, in years.
    const double t = 30.0 / 365.0;

    EXPECT_EQ(panel.slider()->value(), 209);
    EXPECT_EQ(panel.slider_label()->text(), u"20.9%"_s);
    EXPECT_EQ(panel.slider()->minimum(), 50);
    EXPECT_EQ(panel.slider()->maximum(), 2000);
    EXPECT_EQ(panel.slider()->singleStep(), 5);
    EXPECT_EQ(panel.slider()->pageStep(), 50);

    expect_curves_equal(panel.back_pl(), pl_curve(grid, 100.0, t, 0.2086, 3.70, 3.10));
    expect_curves_equal(panel.fwd_pl(), pl_curve(grid, 100.0, t, 0.1450, 3.70, 3.10));
    // The slider curve uses the slider's rounded 0.209 and not the 0.2086 behind it. It therefore
    // differs slightly from the back IV curve, although both legends read 20.9 %.
    expect_curves_equal(panel.user_pl(), pl_curve(grid, 100.0, t, 0.209, 3.70, 3.10));
    expect_curves_equal(graph_values(panel.back_graph()), panel.back_pl());
    expect_curves_equal(graph_values(panel.fwd_graph()), panel.fwd_pl());
    expect_curves_equal(graph_values(panel.user_graph()), panel.user_pl());
    expect_curves_equal(graph_values(panel.zero_graph()), std::vector<double>(300, 0.0));

    // Legend: three entries in a fixed order, the user's retitled by the first draw.
    QCPLegend* legend = panel.plot()->legend;
    ASSERT_EQ(legend->itemCount(), 3);
    const QCPGraph* order[] = {panel.back_graph(), panel.fwd_graph(), panel.user_graph()};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(static_cast<QCPPlottableLegendItem*>(legend->item(i))->plottable(), order[i]);
    EXPECT_EQ(panel.back_graph()->name(), u"Current back IV (20.9%)"_s);
    EXPECT_EQ(panel.fwd_graph()->name(), u"Implied fwd IV (14.5%)"_s);
    EXPECT_EQ(panel.user_graph()->name(), u"Slider back IV (20.9%)"_s);
    // Profit and loss fills in the theme's tones; the slider curve itself carries none.
    EXPECT_EQ(panel.profit_graph()->brush().color(), translucent_token(T::POSITIVE, 40));
    EXPECT_EQ(panel.loss_graph()->brush().color(), translucent_token(T::NEGATIVE, 40));
    EXPECT_EQ(panel.user_graph()->brush().style(), Qt::NoBrush);
    // The fills come from two graphs split by sign: the profit graph holds nothing below zero and
    // the loss graph nothing above. Multiplying by the sign lets one check serve both.
    for (const auto& [graph, sign] : {std::pair{panel.profit_graph(), 1.0}, std::pair{panel.loss_graph(), -1.0}})
        for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
            ASSERT_GE(it->value * sign, 0.0);

    // Ranges: two standard deviations of the front move across (no front IV: the back IV stands in),
    // the curves' extent there plus 10 % (at least $1) up and down.
    const double half = 2.0 * 0.2086 * std::sqrt(30.0 / 365.0);
    EXPECT_NEAR(panel.plot()->xAxis->range().lower, 100.0 * (1 - half), 1e-9);
    EXPECT_NEAR(panel.plot()->xAxis->range().upper, 100.0 * (1 + half), 1e-9);
    // The extent is rebuilt from the points in view alone. The grid reaches out to 65 and 135, and
    // the larger losses out there would stretch the axis if they counted.
    double lo = 1e300, hi = -1e300;
    for (const auto* c : {&panel.back_pl(), &panel.fwd_pl(), &panel.user_pl()})
        for (std::size_t i = 0; i < grid.size(); ++i)
            if (std::fabs(grid[i] - 100.0) <= 100.0 * half) {
                lo = std::min(lo, (*c)[i]);
                hi = std::max(hi, (*c)[i]);
            }
    const double margin = std::max((hi - lo) * 0.1, 1.0);
    EXPECT_NEAR(panel.plot()->yAxis->range().lower, lo - margin, 1e-9);
    EXPECT_NEAR(panel.plot()->yAxis->range().upper, hi + margin, 1e-9);
    EXPECT_EQ(panel.breakeven_lines().size(), 2u);

    // The debit is (3.70 - 3.10) x 100 = $60. The best price reads $100.12 and not the strike,
    // because no grid point falls on 100: the nearest above it is 65 + 150 x 70 / 299 = 100.117.
    EXPECT_EQ(panel.metrics_label()->text(),
              u"Net debit (entry):  $60.00 per contract   |   Max profit on slider line: $189.97 at S=$100.12\n"
              "Breakevens: $94.52, $107.87"_s);
    EXPECT_TRUE(panel.metrics_label()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(ChartTest, SliderEndsDrawAtFiveAndTwoHundredPercentAndResetRestoresTheDefault)
{
    PLChartPanel panel(example_chart());
    const auto grid = panel.grid();
    const double t = panel.remaining_time();
    // Counted before the slider moves, to show at the end that redraws reuse the existing graphs
    // and items and do not pile up new ones.
    const int plottables = panel.plot()->plottableCount();
    const int items = panel.plot()->itemCount();
    // Both axes hold while the slider moves, so curves can be compared.
    const QCPRange x = panel.plot()->xAxis->range();
    const QCPRange y = panel.plot()->yAxis->range();

    struct Case {
        int value;
        double iv;
        QString label;
    };
    // The third value, 5, is below the slider's minimum. The slider itself turns it into 50, so it
    // must draw the same as the first case.
    for (const Case& c : {Case{50, 0.05, u"5.0%"_s}, Case{2000, 2.0, u"200.0%"_s}, Case{5, 0.05, u"5.0%"_s}}) {
        panel.slider()->setValue(c.value);
        EXPECT_EQ(panel.slider_label()->text(), c.label);
        EXPECT_EQ(panel.user_graph()->name(), u"Slider back IV ("_s + c.label + u')');
        expect_curves_equal(panel.user_pl(), pl_curve(grid, 100.0, t, c.iv, 3.70, 3.10));
        expect_curves_equal(graph_values(panel.user_graph()), panel.user_pl());
        EXPECT_EQ(panel.plot()->xAxis->range(), x);
        EXPECT_EQ(panel.plot()->yAxis->range(), y);
    }

    QTest::mouseClick(panel.reset_button(), Qt::LeftButton);
    EXPECT_EQ(panel.slider()->value(), 209);
    EXPECT_EQ(panel.slider_label()->text(), u"20.9%"_s);
    // Redraws replace data and texts only.
    EXPECT_EQ(panel.plot()->plottableCount(), plottables);
    EXPECT_EQ(panel.plot()->itemCount(), items);
    EXPECT_EQ(panel.plot()->legend->itemCount(), 3);
}

TEST_F(ChartTest, PanelWithoutReferenceIvsShowsOnlyTheSliderCurveAtThirtyFivePercent)
{
    PLChartPanel panel(example_chart(0.0, 0.0));
    EXPECT_EQ(panel.slider()->value(), 350);
    EXPECT_EQ(panel.slider_label()->text(), u"35.0%"_s);
    // An unknown IV leaves its curve empty while graph and legend entry remain, so the legend
    // keeps its three places.
    EXPECT_TRUE(panel.back_pl().empty());
    EXPECT_TRUE(panel.fwd_pl().empty());
    EXPECT_TRUE(panel.back_graph()->data()->isEmpty());
    EXPECT_TRUE(panel.fwd_graph()->data()->isEmpty());
    EXPECT_EQ(panel.back_graph()->name(), u"Current back IV (0.0%)"_s);
    EXPECT_EQ(panel.fwd_graph()->name(), u"Implied fwd IV (0.0%)"_s);
    EXPECT_EQ(panel.user_graph()->name(), u"Slider back IV (35.0%)"_s);
    EXPECT_EQ(panel.plot()->legend->itemCount(), 3);

    // The y range follows the user curve alone, where it is in view (35 % stands in for the front IV).
    const auto& user = panel.user_pl();
    const auto& grid = panel.grid();
    // 2 x 0.35 x sqrt(30 / 365) is about 0.2007, which puts the upper end near 120.07.
    const double half = 2.0 * 0.35 * std::sqrt(30.0 / 365.0);
    EXPECT_NEAR(panel.plot()->xAxis->range().upper, 100.0 * (1 + half), 1e-9);
    double lo = 1e300, hi = -1e300;
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (std::fabs(grid[i] - 100.0) <= 100.0 * half) {
            lo = std::min(lo, user[i]);
            hi = std::max(hi, user[i]);
        }
    EXPECT_NEAR(panel.plot()->yAxis->range().lower, lo - std::max((hi - lo) * 0.1, 1.0), 1e-9);
}

TEST_F(ChartTest, SetFillsShiftsEveryCurveByTheFillChangeAndKeepsTheSlider)
{
    PLChartPanel panel(example_chart());
    // The slider is moved off its default first; otherwise a set_fills() that reset it would go
    // unnoticed.
    panel.slider()->setValue(300);
    const auto back = panel.back_pl();
    const auto fwd = panel.fwd_pl();
    const auto user = panel.user_pl();

    // Back paid 3.70 -> 3.50, front credit 3.10 -> 3.20: +100 x (0.10 + 0.20) = +30 everywhere.
    panel.set_fills(3.50, 3.20);
    EXPECT_EQ(panel.slider()->value(), 300);
    EXPECT_DOUBLE_EQ(panel.back_iv(), 0.2086);
    expect_curves_equal(back, panel.back_pl(), 30.0);
    expect_curves_equal(fwd, panel.fwd_pl(), 30.0);
    expect_curves_equal(user, panel.user_pl(), 30.0);
    expect_curves_equal(graph_values(panel.back_graph()), panel.back_pl());
    EXPECT_TRUE(panel.metrics_label()->text().startsWith(u"Net debit (entry):  $30.00 per contract"_s));

    // A given IV replaces the stored one; one that is not > 0 empties its curve but keeps its legend text.
    panel.set_fills(3.50, 3.20, 0.25, -1.0);
    EXPECT_DOUBLE_EQ(panel.back_iv(), 0.25);
    EXPECT_DOUBLE_EQ(panel.fwd_iv(), 0.0);
    EXPECT_EQ(panel.back_graph()->name(), u"Current back IV (25.0%)"_s);
    EXPECT_TRUE(panel.fwd_graph()->data()->isEmpty());
    EXPECT_EQ(panel.fwd_graph()->name(), u"Implied fwd IV (14.5%)"_s);
    EXPECT_EQ(panel.plot()->legend->itemCount(), 3);
    // Fills, three curves, today's curve, the zero line and the slider curve; nothing added.
    EXPECT_EQ(panel.plot()->plottableCount(), 7);
}

TEST_F(ChartTest, MetricsLineSaysNoneInRangeAndKeepsTheSignAfterTheDollar)
{
    // Opened at a credit of $4.00 a share: the curve never reaches zero.
    ChartValues v = example_chart();
    // Paying 1.00 and receiving 5.00 gives a net debit of -4.00 a share, shown as $-400.00 a
    // contract.
    v.back_paid = 1.00;
    v.front_credit = 5.00;
    PLChartPanel panel(v);
    const auto& user = panel.user_pl();
    // Guards the premise: were the curve to touch zero, the text without breakevens would be wrong
    // for this input.
    ASSERT_GT(*std::min_element(user.begin(), user.end()), 0.0);
    const QStringList lines = panel.metrics_label()->text().split(u'\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(u"Net debit (entry):  $-400.00 per contract   |   "_s)) << lines[0].toStdString();
    EXPECT_EQ(lines[1], u"Breakevens: none in range"_s);
}

TEST_F(ChartTest, EqualDtesStillDrawNearIntrinsicValue)
{
    ChartValues v = example_chart();
    // With equal expiries no time is left on the back leg. The panel puts 1e-6 years in its place,
    // so the pricing does not divide by zero.
    v.back_dte = v.front_dte;
    PLChartPanel panel(v);
    EXPECT_DOUBLE_EQ(panel.remaining_time(), 1e-6);
    // Both legs at intrinsic cancel: what is left is the credit less the debit, -$60.
    for (double pl : panel.user_pl()) {
        ASSERT_TRUE(std::isfinite(pl));
        // The tolerance covers what that sliver of time is worth: right at the strike about 0.4 x
        // 100 x 0.209 x 0.001 = 0.0084 a share, or $0.84 a contract.
        ASSERT_NEAR(pl, -60.0, 1.5);
    }
}

// ------------------------------------------------------------------ PLChartWindow

TEST_F(ChartTest, ChartWindowShowsHeadingPlotFillAndUserCurve)
{
    QWidget owner;
    // The window is made on the heap because its parent deletes it. Having a parent does not turn
    // it into an embedded widget: it must remain a window of its own.
    auto* window = new PLChartWindow(example_chart(), &owner);
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->parent(), &owner);
    EXPECT_EQ(window->windowTitle(), u"P/L at Front Expiration — XYZ"_s);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->size(), QSize(980, 720));

    QStringList titles, subtitles;
    // The labels are found by their "role" property. Comparing whole lists also catches a second
    // title or subtitle.
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->property("role").toString() == u"title"_s)
            titles << label->text();
        if (label->property("role").toString() == u"subtitle"_s)
            subtitles << label->text();
    }
    EXPECT_EQ(titles, QStringList{u"XYZ — P/L at front-leg expiration"_s});
    EXPECT_EQ(subtitles, QStringList{u"Per contract = 100 shares · back leg keeps 30 days of extrinsic value"_s});

    PLChartPanel& panel = *window->panel();
    // An immediate replot brings the plot's buffer up to date with the shown size before the grab,
    // so the pixels match the axes used to find them.
    panel.plot()->replot();
    const QImage shot = window->grab().toImage();
    ASSERT_TRUE(shot.save(screenshot_path(u"pl_chart_window.png"_s)));
    // The three prices cover both tones. The breakevens are near 94.52 and 107.87, so 103.5 and
    // 96.5 lie in the profit and 90 in the loss.
    expect_user_curve_and_fill(panel, *window, shot, 103.5);
    expect_user_curve_and_fill(panel, *window, shot, 96.5);
    expect_user_curve_and_fill(panel, *window, shot, 90.0);

    // The slider's curve follows the slider on screen too, in view again after "Reset view".
    panel.slider()->setValue(600);
    QTest::mouseClick(panel.reset_view_button(), Qt::LeftButton);
    const QImage wide = window->grab().toImage();
    expect_user_curve_and_fill(panel, *window, wide, 100.7);
}

namespace {

// A chart for a position: current IVs on both legs, so there is a today curve.
ChartValues position_chart(int contracts = 1, std::optional<double> current_pl = std::nullopt)
{
    // 0.2569 is the front IV that the example's mid of 3.10 solves to. Without a current P/L there
    // is no position marker.
    ChartValues v = example_chart();
    v.front_iv = 0.2569;
    v.contracts = contracts;
    v.current_pl = current_pl;
    return v;
}

// A shown chart window, drawn.
std::unique_ptr<PLChartWindow> shown_window(const ChartValues& v, QSize size = {980, 720})
{
    auto window = std::make_unique<PLChartWindow>(v);
    window->resize(size);
    window->show();
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions work only in functions that
    // return nothing.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->panel()->plot()->replot();
    return window;
}

void save_shot(QWidget& widget, const QString& name)
{
    const QImage shot = widget.grab().toImage();
    ASSERT_TRUE(shot.save(screenshot_path(name)));
    // An extra copy goes to this directory where it exists. Its result is not checked, so its
    // absence or a failed write does not affect the test.
    if (QDir(u"/work/verify/shots22"_s).exists())
        shot.save(u"/work/verify/shots22/chart-"_s + name);
}

} // namespace

TEST_F(ChartTest, ReadoutFollowsThePointerAndHidesWhenItLeaves)
{
    auto window = shown_window(position_chart());
    PLChartPanel& panel = *window->panel();
    QCustomPlot* plot = panel.plot();
    // The pointer sits on whole pixels, so 104.0 is rounded to the nearest one. The expected
    // figures below are therefore worked out at the price read back from that pixel, not at 104.0.
    const QPoint at(int(std::lround(plot->xAxis->coordToPixel(104.0))),
                    int(std::lround(plot->yAxis->coordToPixel(0.0))));
    EXPECT_FALSE(panel.readout_label()->visible());

    QTest::mouseMove(plot, at);
    ASSERT_TRUE(panel.readout_label()->visible());
    const double x = plot->xAxis->pixelToCoord(at.x());
    // Pricing a single point at the slider's 0.209 shows that the readout computes at the
    // pointer's own price and does not take the nearest grid value.
    const double expiry = pl_curve({x}, 100.0, 30 / 365.0, 0.209, 3.70, 3.10)[0];
    const double today = pl_today_curve({x}, 100.0, 30 / 365.0, 60 / 365.0, 0.2569, 0.2086, 3.70, 3.10)[0];
    // Percent of the $60 debit.
    EXPECT_EQ(panel.readout_label()->text(),
              u"Underlying "_s + fmt_money_grouped(x) + u"\nAt expiry  "_s + fmt_money_grouped(expiry) + u" ("_s
                  + fmt_pct_signed(expiry / 60.0) + u")\nToday      "_s + fmt_money_grouped(today) + u" ("_s
                  + fmt_pct_signed(today / 60.0) + u')');
    EXPECT_GT(expiry, 0.0);
    save_shot(*window, u"readout.png"_s);

    // A second position reads a loss at the far left.
    const QPoint left(int(std::lround(plot->xAxis->coordToPixel(89.0))), at.y());
    QTest::mouseMove(plot, left);
    const double x2 = plot->xAxis->pixelToCoord(left.x());
    const double loss = pl_curve({x2}, 100.0, 30 / 365.0, 0.209, 3.70, 3.10)[0];
    ASSERT_LT(loss, 0.0);
    // In the readout the minus sign stands before the dollar, so the amount is formatted without
    // its sign.
    EXPECT_TRUE(panel.readout_label()->text().contains(u"At expiry  -$"_s + fmt_grouped(-loss, 2)))
        << panel.readout_label()->text().toStdString();

    // Off the plot: gone.
    QTest::mouseMove(panel.slider(), panel.slider()->rect().center());
    EXPECT_FALSE(panel.readout_label()->visible());
}

TEST_F(ChartTest, TodayCurveValuesBothLegsNowAndJoinsTheLegendLast)
{
    PLChartPanel panel(position_chart());
    const auto expected = pl_today_curve(panel.grid(), 100.0, 30 / 365.0, 60 / 365.0, 0.2569, 0.2086, 3.70, 3.10);
    expect_curves_equal(panel.today_pl(), expected);
    expect_curves_equal(graph_values(panel.today_graph()), expected);
    QCPLegend* legend = panel.plot()->legend;
    ASSERT_EQ(legend->itemCount(), 4);
    EXPECT_EQ(static_cast<QCPPlottableLegendItem*>(legend->item(3))->plottable(), panel.today_graph());
    EXPECT_EQ(panel.today_graph()->name(), u"Today at current IVs"_s);

    // The setup window hands over the IVs it solves; an unknown front IV takes the curve away.
    panel.set_fills(3.70, 3.10, std::nullopt, std::nullopt, 0.0);
    EXPECT_TRUE(panel.today_pl().empty());
    EXPECT_TRUE(panel.today_graph()->data()->isEmpty());
    EXPECT_EQ(legend->itemCount(), 3);
    panel.set_fills(3.70, 3.10, std::nullopt, std::nullopt, 0.30);
    expect_curves_equal(panel.today_pl(),
                        pl_today_curve(panel.grid(), 100.0, 30 / 365.0, 60 / 365.0, 0.30, 0.2086, 3.70, 3.10));
    EXPECT_EQ(legend->itemCount(), 4);
}

TEST_F(ChartTest, PositionCurvesScaleByContractsAndMarkTheLivePl)
{
    PLChartPanel one(position_chart());
    PLChartPanel three(position_chart(3, -42.5));
    EXPECT_EQ(three.contracts(), 3);
    // The curves are for the whole position, so three contracts must give three times the value at
    // each point.
    for (const auto& [a, b] :
         {std::pair{&one.user_pl(), &three.user_pl()}, std::pair{&one.back_pl(), &three.back_pl()},
          std::pair{&one.fwd_pl(), &three.fwd_pl()}, std::pair{&one.today_pl(), &three.today_pl()}}) {
        ASSERT_EQ(a->size(), b->size());
        for (std::size_t i = 0; i < a->size(); ++i)
            ASSERT_NEAR((*a)[i] * 3.0, (*b)[i], 1e-9);
    }
    EXPECT_EQ(three.plot()->yAxis->label(), u"P/L ($, 3 contracts)"_s);
    // The debit stays the figure for one contract, with the count written beside it, while the
    // curves above are totals.
    EXPECT_TRUE(three.metrics_label()->text().startsWith(u"Net debit (entry):  $60.00 per contract × 3   |"_s));

    ASSERT_EQ(one.position_marker(), nullptr);
    ASSERT_NE(three.position_marker(), nullptr);
    // The marker stands at the spot price and at the P/L as handed in. That figure is already the
    // position's total, so -42.5 is not multiplied by 3.
    EXPECT_EQ(three.position_marker()->position->coords(), QPointF(100.0, -42.5));
    EXPECT_EQ(three.position_marker()->brush().color(), qcolor(T::NEGATIVE));
    // The marker is in view.
    EXPECT_TRUE(three.plot()->yAxis->range().contains(-42.5));
}

namespace {

// Inputs and expected ends for one opening range: sigma is a yearly volatility as a fraction and t
// is in years.
struct RangeCase {
    const char* name;
    double spot, strike, sigma, t;
    double lo, hi;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DefaultRange : public ::testing::TestWithParam<RangeCase> {};

} // namespace

TEST_P(DefaultRange, TwoStandardDeviationsClampedAndShowingTheStrike)
{
    const RangeCase& c = GetParam();
    const auto [lo, hi] = pl_default_x_range(c.spot, c.strike, c.sigma, c.t, pl_price_grid(c.spot));
    EXPECT_NEAR(lo, c.lo, 1e-9);
    EXPECT_NEAR(hi, c.hi, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Chart, DefaultRange,
                         ::testing::Values(RangeCase{"TwoSigma", 100, 100, 0.25, 0.25, 75.0, 125.0},
                                           RangeCase{"QuietNeverNarrowerThanThreePercent", 200, 200, 0.01, 7 / 365.0,
                                                     194.0, 206.0},
                                           RangeCase{"WildClampedToTheGrid", 100, 100, 2.0, 1.0, 65.0, 135.0},
                                           RangeCase{"StrikeAboveWithRoom", 100, 112, 0.25, 0.04, 90.0, 114.0},
                                           RangeCase{"StrikeBelowWithRoom", 100, 85, 0.25, 0.04, 83.0, 110.0},
                                           RangeCase{"StrikeOffTheGrid", 100, 150, 0.25, 0.04, 90.0, 135.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChartTest, ResetViewBringsBackTheOpeningRangeAfterPanAndZoom)
{
    PLChartPanel panel(position_chart());
    // With a front IV the range follows the front leg's move.
    const double half = 2.0 * 0.2569 * std::sqrt(30.0 / 365.0);
    const QCPRange x = panel.plot()->xAxis->range();
    EXPECT_NEAR(x.lower, 100.0 * (1 - half), 1e-9);
    EXPECT_NEAR(x.upper, 100.0 * (1 + half), 1e-9);
    const QCPRange y = panel.plot()->yAxis->range();

    panel.plot()->xAxis->setRange(70.0, 80.0);
    panel.plot()->yAxis->setRange(-5000.0, 5000.0);
    // Moving the slider must leave a range chosen by the user alone. It also changes the curve, so
    // the reset has something new to fit.
    panel.slider()->setValue(900);
    EXPECT_EQ(panel.plot()->xAxis->range(), QCPRange(70.0, 80.0));
    QTest::mouseClick(panel.reset_view_button(), Qt::LeftButton);
    EXPECT_EQ(panel.plot()->xAxis->range(), x);
    // Re-fitted to the curves as they now are (the slider curve moved).
    EXPECT_NE(panel.plot()->yAxis->range(), y);
    // The range set by hand was 10000 high, so a smaller one shows that the reset did fit the
    // curves.
    EXPECT_LT(panel.plot()->yAxis->range().size(), 5000.0);
    EXPECT_EQ(panel.reset_view_button()->text(), u"Reset view"_s);
}

TEST_F(ChartTest, MoneyOnAxesLinesAndReadoutHasThousandsSeparators)
{
    // Four contracts at a price of 2500 push both axes into the thousands. The debit is 13.00 a
    // share, so $1,300.00 a contract.
    ChartValues v = position_chart(4);
    v.price = 2500.0;
    v.strike = 2500.0;
    v.back_paid = 75.0;
    v.front_credit = 62.0;
    auto window = shown_window(v);
    PLChartPanel& panel = *window->panel();
    QCustomPlot* plot = panel.plot();

    for (QCPAxis* axis : {plot->xAxis, plot->yAxis}) {
        // Tick labels are filled in while the plot is drawn, and shown_window() has already done
        // that.
        const QVector<QString> labels = axis->tickVectorLabels();
        ASSERT_FALSE(labels.isEmpty());
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QString& l) { return l.contains(u','); }));
        for (const QString& label : labels)
            EXPECT_TRUE(label.startsWith(u'$') || label.startsWith(u"-$"_s)) << label.toStdString();
    }
    EXPECT_EQ(panel.strike_label()->text(), u"Strike $2,500.00"_s);
    EXPECT_EQ(panel.spot_label()->text(), u"Spot $2,500.00"_s);
    EXPECT_TRUE(panel.metrics_label()->text().startsWith(u"Net debit (entry):  $1,300.00 per contract × 4"_s));
    EXPECT_TRUE(panel.metrics_label()->text().contains(u"Breakevens: $2,"_s));
    const auto lines = panel.breakeven_lines();
    ASSERT_FALSE(lines.empty());

    QTest::mouseMove(plot, QPoint(int(plot->xAxis->coordToPixel(2520.0)), int(plot->yAxis->coordToPixel(0.0))));
    // Only the first digits are compared, since the pixel under the pointer does not correspond to
    // exactly 2520.
    EXPECT_TRUE(panel.readout_label()->text().startsWith(u"Underlying $2,5"_s));
    save_shot(*window, u"thousands.png"_s);
}

namespace {

// One layout to test: a price pair, a window height that sets how much room the labels have, and
// an optional position P/L for the marker.
struct LabelCase {
    const char* name;
    double spot, strike;
    int height;
    std::optional<double> current_pl;
};

void PrintTo(const LabelCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChartLabels : public ChartTest, public ::testing::WithParamInterface<LabelCase> {};

} // namespace

TEST_P(ChartLabels, NeverOverlap)
{
    const LabelCase& c = GetParam();
    ChartValues v = position_chart(1, c.current_pl);
    v.price = c.spot;
    v.strike = c.strike;
    auto window = shown_window(v, {900, c.height});
    // The rectangles are read after the window is shown and drawn, when the labels have their
    // places. At least two must be there, or the pairwise check below would pass with nothing to
    // compare.
    const auto rects = window->panel()->label_rects();
    ASSERT_GE(rects.size(), 2u);
    for (std::size_t i = 0; i < rects.size(); ++i)
        for (std::size_t j = i + 1; j < rects.size(); ++j)
            EXPECT_FALSE(rects[i].intersects(rects[j])) << i << " and " << j;
    save_shot(*window, QString::fromLatin1(c.name) + u".png"_s);
}

// Equal or nearly equal strike and spot put their two labels at the same horizontal place, and the
// low heights leave little room to move one aside. The last case sets the marker at 190, close to
// the curve's peak of about $189.97.
INSTANTIATE_TEST_SUITE_P(Chart, ChartLabels,
                         ::testing::Values(LabelCase{"SameStrikeAndSpotShort", 100, 100, 420, std::nullopt},
                                           LabelCase{"CloseStrikeShort", 100, 100.4, 420, std::nullopt},
                                           LabelCase{"CloseStrikeTall", 100, 100.4, 900, std::nullopt},
                                           LabelCase{"ApartWithPosition", 100, 104, 520, 35.0},
                                           LabelCase{"PositionAtTheLabels", 100, 100, 420, 190.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ SetupDetailWindow

TEST_F(ChartTest, SetupWindowOpensOnTheWorkedExample)
{
    QWidget owner;
    auto* window = new SetupDetailWindow(example_row(), &owner);
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->windowTitle(), u"Setup — XYZ $100.00 30/60 DTE"_s);
    EXPECT_EQ(window->front_edit()->text(), u"3.10"_s);
    EXPECT_EQ(window->back_edit()->text(), u"3.70"_s);
    EXPECT_EQ(window->front_edit()->toolTip(), u"market $3.10"_s);
    EXPECT_EQ(window->back_edit()->toolTip(), u"market $3.70"_s);
    EXPECT_EQ(window->front_edit()->placeholderText(), u"0.00"_s);
    EXPECT_EQ(window->front_edit()->minimumWidth(), 120);
    EXPECT_EQ(window->front_edit()->maximumWidth(), 120);

    // 25.69 % over 14.50 % less one gives the factor of +77.17 %. The debit is 3.70 - 3.10 = 0.60
    // a share and $60 for a contract.
    EXPECT_EQ(readout_text(window->readout()),
              u"Fwd factor +77.17%  ·  front IV 25.7%  ·  back IV 20.9%  ·  fwd IV 14.5%\n"
              u"Net debit $0.60/share  ·  entry cost $60.00  ·  max risk $60.00"_s);
    EXPECT_TRUE(window->readout()->text().contains(u"color:"_s + T::POSITIVE));
    // The slider starts at the back IV solved from the row's quotes, 20.86 % rounded to 209.
    EXPECT_EQ(window->panel()->slider()->value(), 209);
    EXPECT_DOUBLE_EQ(window->panel()->back_paid(), 3.70);
    EXPECT_DOUBLE_EQ(window->panel()->front_credit(), 3.10);

    QStringList subtitles, hints;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->property("role").toString() == u"subtitle"_s)
            subtitles << label->text();
        if (label->property("role").toString() == u"hint"_s)
            hints << label->text();
    }
    EXPECT_EQ(subtitles, QStringList{u"$100.00 spot · strike $100.00 · 30/60 DTE · scanned fwd factor +77.17%"_s});
    EXPECT_EQ(hints, (QStringList{u"FRONT LEG PRICE (CREDIT)"_s, u"BACK LEG PRICE (PAID)"_s}));

    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_LE(window->width(), 1240);
    EXPECT_LE(window->height(), 740);
    window->panel()->plot()->replot();
    const QImage shot = window->grab().toImage();
    ASSERT_TRUE(shot.save(screenshot_path(u"setup_detail_window.png"_s)));
    expect_user_curve_and_fill(*window->panel(), *window, shot, 103.5);
    // The readout's first words are drawn in the positive tone.
    const QRect readout = QRect(window->readout()->mapTo(window, QPoint(0, 0)), window->readout()->size());
    // Text is drawn with smoothed edges, so few pixels carry the pure colour. One close match in
    // the first 120 pixels is enough.
    bool positive = false;
    for (int y = readout.top(); y < readout.bottom() && !positive; ++y)
        for (int x = readout.left(); x < readout.left() + 120 && !positive; ++x)
            positive = close_colour(shot.pixelColor(x, y), qcolor(T::POSITIVE), 30);
    EXPECT_TRUE(positive);
}

TEST_F(ChartTest, SetupWindowInvertedTermStructureRebasesTheCurvesAtTheOldIvs)
{
    SetupDetailWindow window(example_row());
    QSignalSpy spy(&window, &SetupDetailWindow::recalculated);
    PLChartPanel& panel = *window.panel();
    // Copied before the edit, because the panel replaces its curves in place when the fills
    // change.
    const auto back = panel.back_pl();
    const auto user = panel.user_pl();
    const double back_iv = panel.back_iv();

    // 3.00 for sixty days is less than 3.10 for thirty, so the total variance would have to fall
    // and no forward volatility exists.
    type_into(window.back_edit(), u"3.00"_s);
    ASSERT_TRUE(test::wait_until([&] { return spy.count() == 1; }));
    EXPECT_EQ(readout_text(window.readout()), u"No forward vol at these prices (inverted term structure)"_s);
    EXPECT_TRUE(window.readout()->text().contains(u"color:"_s + T::WARNING));
    // Paying 0.70 less for the back leg lifts every curve by $70 a contract.
    EXPECT_DOUBLE_EQ(panel.back_paid(), 3.00);
    // There is no new solution to take over, so the panel gets the new price and keeps its former
    // IV. That is why the curves move by a plain shift.
    EXPECT_DOUBLE_EQ(panel.back_iv(), back_iv);
    expect_curves_equal(back, panel.back_pl(), 70.0);
    expect_curves_equal(user, panel.user_pl(), 70.0);
    expect_curves_equal(graph_values(panel.user_graph()), panel.user_pl());

    // The button recalculates at once, without the typing delay, so the results can be read
    // straight away.
    QTest::mouseClick(window.reset_button(), Qt::LeftButton);
    EXPECT_EQ(window.back_edit()->text(), u"3.70"_s);
    EXPECT_TRUE(readout_text(window.readout()).startsWith(u"Fwd factor +77.17%"_s));
    expect_curves_equal(user, panel.user_pl());
}

TEST_F(ChartTest, SetupWindowBadInputWarnsAndLeavesTheChartAlone)
{
    SetupDetailWindow window(example_row());
    QSignalSpy spy(&window, &SetupDetailWindow::recalculated);
    PLChartPanel& panel = *window.panel();
    const auto user = panel.user_pl();

    // "nan" needs its own case: Qt reads it as a number, so a check that the text parses is not
    // enough to refuse it.
    const QString bad[] = {u""_s, u"abc"_s, u"-1"_s, u"0"_s, u"nan"_s};
    for (QLineEdit* edit : {window.front_edit(), window.back_edit()}) {
        for (const QString& text : bad) {
            // The count is taken anew for each text, since Reset between the two fields emits the
            // signal as well. Bad input also ends in a recalculation, which here changes the
            // message and not the chart.
            const int before = spy.count();
            type_into(edit, text);
            ASSERT_TRUE(test::wait_until([&] { return spy.count() == before + 1; })) << text.toStdString();
            EXPECT_EQ(readout_text(window.readout()), u"Enter a positive price for both legs"_s) << text.toStdString();
            EXPECT_TRUE(window.readout()->text().contains(u"color:"_s + T::WARNING));
            expect_curves_equal(user, panel.user_pl());
            EXPECT_DOUBLE_EQ(panel.back_paid(), 3.70);
            EXPECT_DOUBLE_EQ(panel.front_credit(), 3.10);
        }
        // Restores the first field before the second is tried, so the warning can only come from
        // the field under test.
        QTest::mouseClick(window.reset_button(), Qt::LeftButton);
    }
}

TEST_F(ChartTest, SetupWindowRecalculatesOnceAfterABurstOfTyping)
{
    SetupDetailWindow window(example_row());
    QSignalSpy spy(&window, &SetupDetailWindow::recalculated);
    EXPECT_EQ(window.recalc_timer().interval(), RECALC_DEBOUNCE_MS);
    EXPECT_TRUE(window.recalc_timer().isSingleShot());

    // The program's own writes start nothing.
    window.back_edit()->setText(u"3.50"_s);
    EXPECT_FALSE(window.recalc_timer().isActive());

    type_into(window.back_edit(), u"3.650"_s); // five keystrokes, no event loop in between
    // The timer is running but has not fired: each key restarts it, and without an event loop it
    // cannot run out.
    EXPECT_TRUE(window.recalc_timer().isActive());
    EXPECT_EQ(spy.count(), 0);
    ASSERT_TRUE(test::wait_until([&] { return spy.count() == 1; }));
    // Four more intervals give a second, unwanted recalculation time to appear.
    QTest::qWait(4 * RECALC_DEBOUNCE_MS);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_DOUBLE_EQ(window.panel()->back_paid(), 3.65);
    // The front leg is still at its seeded 3.10. The panel must hold the solver's IVs for the two
    // prices in the fields.
    const auto ivs = solve_fills(100.0, 100.0, 30, 60, 3.10, 3.65);
    ASSERT_TRUE(ivs);
    EXPECT_DOUBLE_EQ(window.panel()->back_iv(), ivs->back_iv);
    EXPECT_DOUBLE_EQ(window.panel()->fwd_iv(), ivs->fwd_iv);
}

TEST_F(ChartTest, SetupWindowSeedsOneSidedAndEmptyQuotes)
{
    ScanResult r = example_row();
    // With no bid, the ask stands for the whole leg price; a plain mean would seed 0.20.
    r.f_bid = 0.0;
    r.f_ask = 0.40;
    SetupDetailWindow one_sided(r);
    EXPECT_EQ(one_sided.front_edit()->text(), u"0.40"_s);

    r.f_ask = 0.0;
    SetupDetailWindow empty(r);
    EXPECT_EQ(empty.front_edit()->text(), u"0.00"_s);
    EXPECT_EQ(empty.front_edit()->toolTip(), u"market $0.00"_s);
    // A seed of zero is not a usable price, so the window opens with the warning and waits for
    // input.
    EXPECT_EQ(readout_text(empty.readout()), u"Enter a positive price for both legs"_s);
}

// A mid that is an exact tie rounds as the formatters do (to even): the seeded
// price and its tooltip agree.
TEST_F(ChartTest, SetupWindowSeedsATieAsItsTooltipShowsIt)
{
    ScanResult r = example_row();
    r.f_bid = 0.10;
    r.f_ask = 0.15; // mid 0.125
    r.b_bid = 0.60;
    r.b_ask = 0.65; // mid 0.625
    SetupDetailWindow window(r);
    // 0.125 goes to 0.12 and 0.625 to 0.62, the even neighbours. Rounding halves up would show
    // 0.13 and 0.63.
    EXPECT_EQ(window.front_edit()->text(), u"0.12"_s);
    EXPECT_EQ(window.front_edit()->toolTip(), u"market $0.12"_s);
    EXPECT_EQ(window.back_edit()->text(), u"0.62"_s);
    EXPECT_EQ(window.back_edit()->toolTip(), u"market $0.62"_s);
}

TEST_F(ChartTest, SetupWindowPricesAtTheRowsLatestPriceAndOutlivesATableReload)
{
    // The model is held by pointer so that it can be destroyed while the window is still there.
    auto model = std::make_unique<ScanResultsModel>();
    ScanResult other = example_row();
    other.ticker = u"ABC"_s;
    other.front_sym = u".ABC240119C100"_s;
    other.back_sym = u".ABC240216C100"_s;
    model->set_rows({other, example_row()});

    SetupDetailWindow window(model->rows()[1]);
    window.follow(model.get());
    QSignalSpy spy(&window, &SetupDetailWindow::recalculated);

    // A live tick on the row moves the underlying; the next recalculation prices there.
    ASSERT_TRUE(model->apply_live_update(1, 102.0, 3.00, 3.20, 3.60, 3.80, std::nullopt));
    // This tick belongs to the other setup. The window must ignore it, or its price would jump to
    // 55.
    ASSERT_TRUE(model->apply_live_update(0, 55.0, 3.00, 3.20, 3.60, 3.80, std::nullopt));
    EXPECT_DOUBLE_EQ(window.record().price, 102.0);
    type_into(window.front_edit(), u"3.05"_s);
    ASSERT_TRUE(test::wait_until([&] { return spy.count() == 1; }));
    // The expected result uses the ticked price of 102 with the typed front price and the
    // untouched back mid.
    auto ivs = solve_fills(102.0, 100.0, 30, 60, 3.05, 3.70);
    ASSERT_TRUE(ivs);
    EXPECT_TRUE(readout_text(window.readout()).startsWith(u"Fwd factor "_s + fmt_pct_signed(ivs->fwd_factor)));
    // Spot, strike and grid stay where the window was opened.
    EXPECT_DOUBLE_EQ(window.panel()->spot(), 100.0);

    // The table reloads without the row: the window keeps its own record.
    model->set_rows({other});
    QTest::mouseClick(window.reset_button(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(window.record().price, 102.0);
    ivs = solve_fills(102.0, 100.0, 30, 60, 3.10, 3.70);
    EXPECT_TRUE(readout_text(window.readout()).startsWith(u"Fwd factor "_s + fmt_pct_signed(ivs->fwd_factor)));

    // A rescan brings the setup back: the window picks it up again.
    ScanResult fresh = example_row();
    fresh.price = 99.0;
    model->set_rows({fresh});
    // The new row carries the same setup, so the window takes its price of 99 without being
    // reopened.
    EXPECT_DOUBLE_EQ(window.record().price, 99.0);

    // The model goes first; the window lives on.
    model.reset();
    QTest::mouseClick(window.reset_button(), Qt::LeftButton);
    // One typed edit and two clicks on Reset make three. The ticks and table reloads in between
    // updated the record but started no recalculation.
    EXPECT_EQ(spy.count(), 3);
}

TEST_F(ChartTest, SetupWindowTonesTheForwardFactorBySign)
{
    SetupDetailWindow window(example_row());
    QSignalSpy spy(&window, &SetupDetailWindow::recalculated);
    // A cheap front leg: its IV sits below the forward IV.
    type_into(window.front_edit(), u"2.00"_s);
    ASSERT_TRUE(test::wait_until([&] { return spy.count() == 1; }));
    const auto ivs = solve_fills(100.0, 100.0, 30, 60, 2.00, 3.70);
    ASSERT_TRUE(ivs);
    // Guards the premise of a negative factor; with a positive one the tone checks below would
    // test the wrong branch.
    ASSERT_LT(ivs->fwd_factor, 0.0);
    EXPECT_TRUE(readout_text(window.readout()).startsWith(u"Fwd factor "_s + fmt_pct_signed(ivs->fwd_factor)));
    EXPECT_TRUE(window.readout()->text().contains(u"color:"_s + T::NEGATIVE));
    EXPECT_FALSE(window.readout()->text().contains(T::POSITIVE));
    // 3.70 less the typed 2.00 leaves 1.70 a share, so $170 a contract.
    EXPECT_TRUE(readout_text(window.readout()).contains(u"Net debit $1.70/share  ·  entry cost $170.00"_s));
}

TEST_F(ChartTest, SetupWindowFitsASmallLaptopScreen)
{
    QWidget owner;
    auto* window = new SetupDetailWindow(example_row(), &owner);
    const QSize fits(1240, 740);
    // The minimum sizes count as much as the hint: a window whose minimum exceeds the screen could
    // not be shrunk to fit.
    for (const QSize& size : {window->sizeHint(), window->minimumSizeHint(), window->minimumSize()}) {
        EXPECT_LE(size.width(), fits.width()) << size.width() << "x" << size.height();
        EXPECT_LE(size.height(), fits.height()) << size.width() << "x" << size.height();
    }
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_LE(window->width(), fits.width());
    EXPECT_LE(window->height(), fits.height());
    // The chart keeps a usable height; whatever does not fit scrolls.
    EXPECT_GE(window->panel()->plot()->height(), 240);
    ASSERT_NE(window->scroll_area(), nullptr);
    // The chart has to sit inside the scroll area, otherwise its height would add to the window's
    // minimum.
    EXPECT_TRUE(window->scroll_area()->isAncestorOf(window->panel()));
    window->panel()->plot()->replot();
    save_shot(*window, u"setup.png"_s);
}
