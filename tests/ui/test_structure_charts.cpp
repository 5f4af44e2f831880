// Put and double calendars where a trade is modelled, offscreen: the setup
// window's curves against a P/L written here from Black-Scholes, the double's
// two peaks and breakevens, and the trade panel's four fills with the lock.
#include "ui/charts.h"
#include "ui/trade_panel.h"

#include "core/pricing.h"
#include "core/structures.h"
#include "ui/qcustomplot_compat.h"
#include "ui/theme.h"

#include "independent_ff.h"
#include "scan_result_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include <cmath>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// The expected curves are held to within 1e-4 of the charted ones, so this rate has to match the
// one the charts price with.
constexpr double R = 0.04;
constexpr double SPOT = 100.0;

// Put-call parity turns the independent call price into a put. At s = k = 100 with 30 days left, k
// * exp(-R * t) is about 99.67, so the put comes out about 0.33 below the call.
double independent_put(double s, double k, double t, double v)
{
    return test::independent_call(s, k, t, R, v) - s + k * std::exp(-R * t);
}

// A put's IV: the call at the same strike is worth the put plus S - K e^(-rT).
double independent_put_iv(double price, double s, double k, double t)
{
    // A price that cannot be inverted becomes an IV of 0, which then shows up as a mismatch in the
    // comparison.
    return test::independent_iv(price + s - k * std::exp(-R * t), s, k, t).value_or(0.0);
}

// One calendar as this file prices it.
struct Cal {
    double strike;
    bool put;
    double front; // credit, per share
    double back; // paid
    // Both IVs are decimals, 0.25 meaning 25%, implied by the two prices above at 30 and 60 days.
    double front_iv;
    double back_iv;
};

// Inverts the two fills with spot at SPOT, so the resulting IVs reprice the legs to the fills at
// that spot. The tests compare them with the IVs the panels solve for themselves.
Cal solved_cal(double strike, bool put, double front, double back)
{
    const double t1 = 30 / 365.0;
    const double t2 = 60 / 365.0;
    const auto iv = [&](double price, double t) {
        return put ? independent_put_iv(price, SPOT, strike, t)
                   : test::independent_iv(price, SPOT, strike, t).value_or(0.0);
    };
    // The initialiser fills the fields by position, and four of them are plain doubles, so it must
    // follow the order of declaration in Cal.
    return {strike, put, front, back, iv(front, t1), iv(back, t2)};
}

double value(const Cal& c, double s, double t, double v)
{
    // At expiry the option is worth its intrinsic value and v is ignored, which also keeps a zero
    // time out of the pricing formula.
    if (t <= 0.0)
        return c.put ? std::max(c.strike - s, 0.0) : std::max(s - c.strike, 0.0);
    return c.put ? independent_put(s, c.strike, t, v) : test::independent_call(s, c.strike, t, R, v);
}

// Dollars per contract at the front expiration, the back legs at back_ivs[i].
double expiry_pl(const std::vector<Cal>& cals, double s, const std::vector<double>& back_ivs)
{
    double pl = 0.0;
    for (std::size_t i = 0; i < cals.size(); ++i) {
        const Cal& c = cals[i];
        // The front leg has expired, so it costs its intrinsic value to close, while the back leg
        // still has 60 - 30 = 30 days. Far above a 100 put calendar filled at 2.70 and 3.23, both
        // legs are worth almost nothing and the result tends to 100 * (2.70 - 3.23) = -$53.
        // back_ivs needs one entry per calendar, in the same order.
        pl += 100.0 * (value(c, s, 30 / 365.0, back_ivs[i]) - value(c, s, 0.0, 0.0) + c.front - c.back);
    }
    return pl;
}

// Values both legs with their full 30 and 60 days left, at the IVs solved from the fills. At s =
// SPOT the model values equal the fills and cancel them, so the curve passes through zero there.
double today_pl(const std::vector<Cal>& cals, double s)
{
    double pl = 0.0;
    for (const Cal& c : cals)
        pl += 100.0 * (value(c, s, 60 / 365.0, c.back_iv) - value(c, s, 30 / 365.0, c.front_iv) + c.front - c.back);
    return pl;
}

// Finds where the curve changes sign and interpolates linearly between the two neighbouring
// points. From -10 at 94 to 30 at 95 the crossing is 94 + 10 / 40 = 94.25. Zero counts as
// non-negative, so the two values differ whenever the division runs.
std::vector<double> crossings(const std::vector<double>& xs, const std::vector<double>& ys)
{
    std::vector<double> out;
    for (std::size_t i = 1; i < xs.size(); ++i)
        if ((ys[i - 1] < 0.0) != (ys[i] < 0.0))
            out.push_back(xs[i - 1] - ys[i - 1] * (xs[i] - xs[i - 1]) / (ys[i] - ys[i - 1]));
    return out;
}

// Strict rises then a fall: the tops of the curve's hills.
std::vector<double> local_maxima(const std::vector<double>& xs, const std::vector<double>& ys)
{
    // The end points cannot count as peaks, and a flat top of two equal points is reported once,
    // at its left point.
    std::vector<double> out;
    for (std::size_t i = 1; i + 1 < ys.size(); ++i)
        if (ys[i] > ys[i - 1] && ys[i] >= ys[i + 1])
            out.push_back(xs[i]);
    return out;
}

// S = 100, 30/60 DTE; the at-the-money call legs give the signal.
ScanResult base_row(Structure structure)
{
    // The put and double rows start from this one too. put_row() overwrites the quotes and
    // symbols, while double_row() leaves the at-the-money call in place and adds its own sides.
    ScanResult r = test::scan_result(u"XYZ"_s)
                       .price(SPOT)
                       .strike(100.0)
                       .dtes(30, 60)
                       .expiries(u"2026-12-18"_s, u"2027-01-15"_s)
                       .front(3.00, 3.20)
                       .back(3.60, 3.80)
                       .solved("Midpoint")
                       .symbols(u".XYZ261218C100"_s, u".XYZ270115C100"_s);
    r.structure = structure;
    return r;
}

// The at-the-money put calendar: front 2.65 x 2.75, back 3.18 x 3.28.
ScanResult put_row()
{
    ScanResult r = base_row(Structure::Put);
    r.f_bid = 2.65;
    r.f_ask = 2.75;
    r.b_bid = 3.18;
    r.b_ask = 3.28;
    r.front_sym = u".XYZ261218P100"_s;
    r.back_sym = u".XYZ270115P100"_s;
    // Solved after the quotes are replaced, because the solver reads them from the row. The
    // midpoints are 2.70 and 3.23, a debit of 0.53.
    const auto ivs =
        solve_calendar(r.price, r.strike, 30, 60, r.f_bid, r.f_ask, r.b_bid, r.b_ask, u"Midpoint", OptionRight::Put);
    r.front_iv = ivs->front_iv;
    r.back_iv = ivs->back_iv;
    r.fwd_iv = ivs->fwd_iv;
    r.fwd_factor = ivs->fwd_factor;
    r.debit = ivs->debit;
    return r;
}

// Builds one side of a double, with its IVs and debit solved at the midpoints for 30 and 60 days,
// the same terms as base_row().
CalendarSide side(double strike, bool put, double f_bid, double f_ask, double b_bid, double b_ask)
{
    CalendarSide s;
    s.strike = strike;
    s.put = put;
    // QString::number writes 105.0 as "105", so the symbol ends in C105 with no decimals.
    const QString k = QString::number(strike);
    s.front_sym = (put ? u".XYZ261218P"_s : u".XYZ261218C"_s) + k;
    s.back_sym = (put ? u".XYZ270115P"_s : u".XYZ270115C"_s) + k;
    s.f_bid = f_bid;
    s.f_ask = f_ask;
    s.b_bid = b_bid;
    s.b_ask = b_ask;
    const auto ivs = solve_calendar(SPOT, strike, 30, 60, f_bid, f_ask, b_bid, b_ask, u"Midpoint",
                                    put ? OptionRight::Put : OptionRight::Call);
    s.front_iv = ivs->front_iv;
    s.back_iv = ivs->back_iv;
    s.debit = ivs->debit;
    return s;
}

// Call calendar at 105 (mids 1.26 / 2.02), put calendar at 95 (mids 0.98 / 1.48).
ScanResult double_row()
{
    // The row's own strike stays at 100 while the sides sit at 105 and 95, so a reader that takes
    // the row's legs instead of the sides' shows the wrong numbers in the tests below.
    ScanResult r = base_row(Structure::Double);
    r.call_side = side(105.0, false, 1.22, 1.30, 1.98, 2.06);
    r.put_side = side(95.0, true, 0.94, 1.02, 1.44, 1.52);
    // 0.76 for the call calendar plus 0.50 for the put gives 1.26. That happens to equal the
    // call's front midpoint, so the two are easily confused in the expectations.
    r.debit = r.call_side->debit + r.put_side->debit;
    return r;
}

void type_into(QLineEdit* edit, const QString& text)
{
    edit->clear();
    // Key events make the edit emit textEdited as it does for a user, which setText does not do.
    QTest::keyClicks(edit, text);
}

class StructureChartTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite and needs the QApplication to exist already,
    // because qApp is dereferenced.
    static void SetUpTestSuite() { apply_theme(*qApp); }
};

} // namespace

TEST_F(StructureChartTest, PutRowCurvesArePutPricesAtPutIvs)
{
    SetupDetailWindow window(put_row());
    EXPECT_EQ(window.windowTitle(), u"Setup — XYZ $100.00 put 30/60 DTE"_s);
    EXPECT_EQ(window.front_edit()->text(), u"2.70"_s);
    EXPECT_EQ(window.back_edit()->text(), u"3.23"_s);
    EXPECT_EQ(window.put_front_edit(), nullptr);
    const PLChartPanel* panel = window.panel();
    ASSERT_EQ(panel->calendars().size(), 1u);
    EXPECT_EQ(panel->calendars()[0].right, OptionRight::Put);

    const Cal put = solved_cal(100.0, true, 2.70, 3.23);
    EXPECT_NEAR(panel->front_iv(), put.front_iv, 1e-6);
    EXPECT_NEAR(panel->back_iv(), put.back_iv, 1e-6);
    const auto& grid = panel->grid();
    // The sizes are asserted first because the loop below indexes both curves by grid position.
    ASSERT_EQ(panel->back_pl().size(), grid.size());
    ASSERT_EQ(panel->today_pl().size(), grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i) {
        // ASSERT stops at the first bad point, and the streamed grid price tells where the curve
        // went wrong.
        ASSERT_NEAR(panel->back_pl()[i], expiry_pl({put}, grid[i], {put.back_iv}), 1e-4) << grid[i];
        ASSERT_NEAR(panel->today_pl()[i], today_pl({put}, grid[i]), 1e-4) << grid[i];
    }
}

// Checks that a double's curves are the sum of two calendars, each priced with its own strike,
// right and IVs, then derives peaks, breakevens and best profit from the independent curve.
TEST_F(StructureChartTest, DoubleCurveIsTheSumOfItsCalendarsWithTwoPeaks)
{
    SetupDetailWindow window(double_row());
    EXPECT_EQ(window.windowTitle(), u"Setup — XYZ $105.00/$95.00 double 30/60 DTE"_s);
    ASSERT_NE(window.put_front_edit(), nullptr);
    EXPECT_EQ(window.front_edit()->text(), u"1.26"_s) << "the call calendar's legs, not the at-the-money ones";
    EXPECT_EQ(window.back_edit()->text(), u"2.02"_s);
    EXPECT_EQ(window.put_front_edit()->text(), u"0.98"_s);
    EXPECT_EQ(window.put_back_edit()->text(), u"1.48"_s);

    const PLChartPanel* panel = window.panel();
    ASSERT_EQ(panel->calendars().size(), 2u);
    const Cal call = solved_cal(105.0, false, 1.26, 2.02);
    const Cal put = solved_cal(95.0, true, 0.98, 1.48);
    const std::vector<Cal> both{call, put};
    EXPECT_NEAR(panel->calendars()[1].back_iv, put.back_iv, 1e-6);

    // The slider moves the call's back IV; the put's keeps its distance from it.
    const double slider = panel->slider()->value() / 1000.0;
    EXPECT_EQ(panel->slider()->value(), int(std::lround(call.back_iv * 1000.0)));
    // If the solved IVs were 0.2534 for the call and 0.2412 for the put, the slider would stand at
    // 0.253 and the put would be priced at 0.2408, keeping the gap of 0.0122.
    const std::vector<double> slider_ivs{slider, slider + put.back_iv - call.back_iv};

    const auto& grid = panel->grid();
    std::vector<double> expected;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        ASSERT_NEAR(panel->back_pl()[i], expiry_pl(both, grid[i], {call.back_iv, put.back_iv}), 1e-4) << grid[i];
        ASSERT_NEAR(panel->today_pl()[i], today_pl(both, grid[i]), 1e-4) << grid[i];
        expected.push_back(expiry_pl(both, grid[i], slider_ivs));
        ASSERT_NEAR(panel->user_pl()[i], expected.back(), 1e-4) << grid[i];
    }

    const std::vector<double> peaks = local_maxima(grid, expected);
    // Each short leg's payoff bends at its strike, which puts a hill there. The tolerance of 1.0
    // below leaves room for the grid spacing and for the slope the other calendar adds.
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_NEAR(peaks[0], 95.0, 1.0);
    EXPECT_NEAR(peaks[1], 105.0, 1.0);

    const std::vector<double> be = crossings(grid, expected);
    ASSERT_EQ(be.size(), 2u) << "a loss past either wing, a profit between";
    // Agreement to 1e-6 ties the drawn lines to linear interpolation on this same grid and to the
    // slider curve, not the curve at the solved IVs.
    const std::vector<double> drawn = panel->breakeven_lines();
    ASSERT_EQ(drawn.size(), be.size());
    for (std::size_t i = 0; i < be.size(); ++i)
        EXPECT_NEAR(drawn[i], be[i], 1e-6);
    EXPECT_LT(be[0], 95.0);
    EXPECT_GT(be[1], 105.0);

    // Index of the highest expected point, used for both the profit and the price in the text.
    // Both are formatted to two decimals, as the label shows them.
    const std::size_t top = std::size_t(std::max_element(expected.begin(), expected.end()) - expected.begin());
    const QString metrics = panel->metrics_label()->text();
    EXPECT_TRUE(metrics.startsWith(u"Net debit (entry):  $126.00 per contract"_s)) << metrics.toStdString();
    EXPECT_TRUE(metrics.contains(u"Max profit on slider line: $"_s + fmt_grouped(expected[top], 2) + u" at S=$"_s
                                 + fmt_grouped(grid[top], 2)))
        << metrics.toStdString();
    ASSERT_NE(panel->put_strike_label(), nullptr);
    EXPECT_EQ(panel->strike_label()->text(), u"Call strike $105.00"_s);
    EXPECT_EQ(panel->put_strike_label()->text(), u"Put strike $95.00"_s);
    const auto [lo, hi] = panel->default_x_range();
    EXPECT_LT(lo, 95.0);
    EXPECT_GT(hi, 105.0);

    window.resize(1020, 760);
    window.show();
    // Lets the pending layout and paint events run before the window is grabbed.
    QApplication::processEvents();
    EXPECT_TRUE(window.grab().save(test::screenshot_path(u"trade-double-setup.png"_s)));
}

// Follows a double through sizing, greeks, bad input and the position it hands over.
TEST_F(StructureChartTest, DoubleSetupReadsBothCalendarsAndSizesOnTheirSum)
{
    SetupDetailWindow window(double_row());
    window.set_risk_rules([] { return RiskRules{SizingRule{100000, 2}, ExitRule{}, QDate(2026, 12, 1)}; });
    // $126 a contract against a $2,000 budget.
    EXPECT_EQ(window.size_label()->text(), u"Size: 15 contracts · max loss $1,890.00"_s);
    const QString readout = window.readout()->text();
    EXPECT_TRUE(readout.contains(u"Call fwd factor"_s)) << readout.toStdString();
    EXPECT_TRUE(readout.contains(u"Put fwd factor"_s));
    EXPECT_TRUE(readout.contains(u"Net debit $1.26/share"_s));

    // The greeks are the four legs' at the IVs the typed prices imply.
    const auto call = solve_fills(SPOT, 105.0, 30, 60, 1.26, 2.02, OptionRight::Call);
    const auto put = solve_fills(SPOT, 95.0, 30, 60, 0.98, 1.48, OptionRight::Put);
    ASSERT_TRUE(call && put);
    const auto c = calendar_greeks(SPOT, 105.0, 30, 60, call->front_iv, call->back_iv);
    const auto p = put_calendar_greeks(SPOT, 95.0, 30, 60, put->front_iv, put->back_iv);
    ASSERT_TRUE(c && p);
    // The two calendars' per-share greeks are added before scaling by 100 to one contract.
    EXPECT_EQ(window.greeks_label()->text(), u"Per contract: "_s + greeks_text((*c + *p) * 100.0, true));

    type_into(window.put_back_edit(), u"abc"_s);
    // The size label follows the typing at once, while the readout's message is checked after an
    // explicit recalculate().
    EXPECT_EQ(window.size_label()->text(), u"Size: enter all four leg prices"_s);
    window.recalculate();
    EXPECT_TRUE(window.readout()->text().contains(u"Enter a positive price for all four legs"_s));

    std::optional<Position> added;
    QObject::connect(&window, &SetupDetailWindow::addPositionRequested, [&added](const Position& p) { added = p; });
    // Makes the input valid again with a fill that differs from the 1.48 midpoint, so the position
    // below shows that it carries the typed price.
    type_into(window.put_back_edit(), u"1.50"_s);
    window.add_position_button()->click();
    ASSERT_TRUE(added);
    const Position& position = *added;
    EXPECT_EQ(position.structure, Structure::Double);
    // For a double the main strike and fills are the call calendar's, so this is 105 and not the
    // row's 100. The put calendar travels in the put_ fields.
    EXPECT_DOUBLE_EQ(position.strike, 105.0);
    EXPECT_DOUBLE_EQ(position.front_credit, 1.26);
    EXPECT_DOUBLE_EQ(position.put_strike, 95.0);
    EXPECT_DOUBLE_EQ(position.put_back_paid, 1.50);
    EXPECT_DOUBLE_EQ(position.put_front_credit, 0.98);
}

// Walks one panel through a double and then a plain call. The steps share its state, so their
// order matters.
TEST_F(StructureChartTest, TradePanelTakesFourFillsAndLocksEachCalendar)
{
    ScanResult r = double_row();
    // The panel reads the row through this pointer, so r is declared first and outlives it.
    TradePanel panel([&r] { return &r; });
    panel.show_selection(r);
    panel.resize(1240, 220);
    // isVisible() is false for children of a window that has not been shown, so the visibility
    // checks depend on this call.
    panel.show();
    QApplication::processEvents();
    EXPECT_TRUE(panel.put_row->isVisible());
    EXPECT_EQ(panel.first_caption->text(), u"CALL $105.00"_s);
    EXPECT_EQ(panel.put_caption->text(), u"PUT $95.00"_s);
    EXPECT_EQ(panel.selection->text(),
              u"XYZ  ·  $100.00  ·  double  ·  call $105.00 / put $95.00  ·  2026-12-18/2027-01-15  ·  30/60 DTE"_s);

    // Each calendar's net debit follows its own legs.
    type_into(panel.back_paid, u"2.00"_s);
    type_into(panel.front_credit, u"1.25"_s);
    type_into(panel.put_back_paid, u"1.50"_s);
    type_into(panel.put_front_credit, u"1.00"_s);
    // 2.00 - 1.25 = 0.75 for the call and 1.50 - 1.00 = 0.50 for the put.
    EXPECT_EQ(panel.net_debit->text(), u"0.75"_s);
    EXPECT_EQ(panel.put_net_debit->text(), u"0.50"_s);

    struct Case {
        const char* name;
        QLineEdit* net;
        QString typed;
        // True holds the front credit and moves the back price when a net debit is typed; false
        // does the reverse.
        bool lock_front;
        QLineEdit* moved;
        QString moved_to;
        QLineEdit* kept;
        QString kept_at;
    };
    // Each case starts from the fills the one before it left, so they cannot be reordered. The
    // call goes 1.25 + 0.80 = 2.05, then 2.05 - 0.70 = 1.35; the put goes 1.00 + 0.60 = 1.60, then
    // 1.60 - 0.40 = 1.20.
    const Case cases[] = {
        {"CallLockFront", panel.net_debit, u"0.80"_s, true, panel.back_paid, u"2.05"_s, panel.front_credit, u"1.25"_s},
        {"CallLockBack", panel.net_debit, u"0.70"_s, false, panel.front_credit, u"1.35"_s, panel.back_paid, u"2.05"_s},
        {"PutLockFront", panel.put_net_debit, u"0.60"_s, true, panel.put_back_paid, u"1.60"_s, panel.put_front_credit,
         u"1.00"_s},
        {"PutLockBack", panel.put_net_debit, u"0.40"_s, false, panel.put_front_credit, u"1.20"_s, panel.put_back_paid,
         u"1.60"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (c.lock_front ? panel.lock_front : panel.lock_back)->setChecked(true);
        // The lock is chosen before the net is typed, because it decides which leg the new net
        // moves. The same pair of buttons serves both calendars.
        type_into(c.net, c.typed);
        EXPECT_EQ(c.moved->text(), c.moved_to);
        EXPECT_EQ(c.kept->text(), c.kept_at);
    }
    EXPECT_TRUE(panel.grab().save(test::screenshot_path(u"trade-panel-double.png"_s)));

    // Each leg against its own market: the call's back 1.98–2.06 holds 2.05, its front 1.22–1.30 not 1.35.
    EXPECT_FALSE(panel.back_flag->isVisible());
    EXPECT_EQ(panel.front_flag->text(), u"call front credit $1.35 is outside $1.22–$1.30"_s);
    EXPECT_EQ(panel.put_front_flag->text(), u"put front credit $1.20 is outside $0.94–$1.02"_s);

    std::optional<ChartValues> charted;
    QObject::connect(&panel, &TradePanel::chartRequested, [&charted](const ChartValues& v) { charted = v; });
    panel.calculate->click();
    ASSERT_TRUE(charted);
    const ChartValues& v = *charted;
    // The charted values carry the call calendar in the main fields and the put calendar in
    // put_side, with the fills the lock cases left behind.
    EXPECT_DOUBLE_EQ(v.strike, 105.0);
    EXPECT_DOUBLE_EQ(v.back_paid, 2.05);
    EXPECT_DOUBLE_EQ(v.front_credit, 1.35);
    ASSERT_TRUE(v.put_side);
    EXPECT_DOUBLE_EQ(v.put_side->strike, 95.0);
    EXPECT_DOUBLE_EQ(v.put_side->back_paid, 1.60);
    EXPECT_DOUBLE_EQ(v.put_side->front_credit, 1.20);
    // Solved from the typed 1.20 and 1.60, so an IV carried over from the row's midpoints of 0.98
    // and 1.48 would not match.
    EXPECT_NEAR(v.put_side->back_iv, solved_cal(95.0, true, 1.20, 1.60).back_iv, 1e-6);
    EXPECT_TRUE(panel.result->text().startsWith(u"Real fwd factor call "_s)) << panel.result->text().toStdString();

    // A plain call row hides the put calendar's fields again and clears the four.
    ScanResult call = base_row(Structure::Call);
    // Assigned in place, so the pointer the panel was built with now leads to the call row as
    // well.
    r = call;
    panel.show_selection(r);
    EXPECT_FALSE(panel.put_row->isVisible());
    EXPECT_FALSE(panel.first_caption->isVisible());
    EXPECT_EQ(panel.put_back_paid->text(), QString());
}

// Takes a single put row from typed fills to a chart built from the emitted values, so both the
// hand-over and the curve are checked.
TEST_F(StructureChartTest, TradePanelChartsAPutRowFromPutPrices)
{
    ScanResult r = put_row();
    TradePanel panel([&r] { return &r; });
    panel.show_selection(r);
    type_into(panel.back_paid, u"3.23"_s);
    type_into(panel.front_credit, u"2.70"_s);
    std::optional<ChartValues> charted;
    QObject::connect(&panel, &TradePanel::chartRequested, [&charted](const ChartValues& v) { charted = v; });
    panel.calculate->click();
    ASSERT_TRUE(charted);
    const ChartValues& v = *charted;
    EXPECT_EQ(v.right, OptionRight::Put);
    // A single put calendar uses the main fields with right set to Put; put_side stays empty
    // because there is no second calendar.
    EXPECT_FALSE(v.put_side);
    const Cal put = solved_cal(100.0, true, 2.70, 3.23);
    EXPECT_NEAR(v.back_iv, put.back_iv, 1e-6);
    EXPECT_NEAR(v.front_iv, put.front_iv, 1e-6);

    // Built directly from the signal's values, without a setup window, so the curve depends on
    // what the panel sent.
    PLChartPanel chart(v);
    const auto& grid = chart.grid();
    for (std::size_t i = 0; i < grid.size(); ++i)
        ASSERT_NEAR(chart.back_pl()[i], expiry_pl({put}, grid[i], {put.back_iv}), 1e-4) << grid[i];
}
