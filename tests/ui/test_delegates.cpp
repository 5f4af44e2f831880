/*
 * Checks how table cells and sort headers are drawn, from plain geometry and colour functions up
 * to grabs of whole widgets. The geometry tests compare numbers, while the DelegateTest ones
 * render into a QImage and read pixels back. A rendered cell test builds a one-column model with
 * model_of(), paints one index through paint_cell() and measures the image with near(), ink() or
 * rightmost_ink(). Expected colours are composed from the theme's own values with over() and
 * blend() in the same order as the painting. For live models a local variable is the clock, so a
 * flash fades by an addition and no test waits for it.
 */
#include "ui/delegates.h"
#include "ui/models.h"
#include "ui/theme.h"

#include "scan_result_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

#include <cmath>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// U+2014, the cell text of the cases that carry no number.
const QString DASH = QString(QChar(0x2014));

// gtest calls SetUpTestSuite once, before the first test of the suite, so the theme is on the
// shared application before any widget here is built. The geometry tests use plain TEST and run
// without it.
class DelegateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { apply_theme(*qApp); }
};

// Straight alpha compositing, as the raster engine does for an opaque target.
QColor over(const QColor& below, const QColor& above)
{
    // The result is opaque and the alpha of the lower colour is ignored, so stacked layers need
    // nested calls, lowest layer first.
    const double a = above.alphaF();
    // Alpha 45 of 255 gives a = 0.176, so a channel going from 20 to 220 becomes 20 + 200 * 0.176
    // = 55.3, rounded to 55.
    const auto mix = [a](int b, int o) { return int(std::lround(b + (o - b) * a)); };
    return QColor(mix(below.red(), above.red()), mix(below.green(), above.green()), mix(below.blue(), above.blue()));
}

::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance = 2)
{
    // The limit is inclusive and applies to each channel by itself; alpha is not compared. A
    // tolerance of 0 asks for the exact RGB value, while the default of 2 leaves room for rounding
    // in the blending.
    if (std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual.name().toStdString() << ", expected "
                                         << expected.name().toStdString();
}

// Input for one row of model_of(). An empty optional means the role is not set at all, which a
// delegate can tell apart from a stored 0.0 or a flash with progress 0.
struct CellData {
    QString text;
    bool is_signed = false;
    std::optional<double> numeric;
    std::optional<FlashState> flash;
};

// One row of cells in a plain item model: the delegate reads roles only.
QStandardItemModel* model_of(const std::vector<CellData>& cells, QObject* parent)
{
    // The parent owns the model, so it lives as long as the QObject the test declares. A cell's
    // position in the vector is its row, and the row's parity decides the stripe it is painted on.
    auto* m = new QStandardItemModel(int(cells.size()), 1, parent);
    for (int r = 0; r < int(cells.size()); ++r) {
        auto* item = new QStandardItem(cells[r].text);
        item->setData(cells[r].is_signed, SIGNED_ROLE);
        // 0.0 is a real number that counts as positive, so a missing value must leave the role
        // unset instead of storing zero.
        if (cells[r].numeric)
            item->setData(*cells[r].numeric, NUMERIC_ROLE);
        if (cells[r].flash)
            item->setData(QVariant::fromValue(*cells[r].flash), FLASH_ROLE);
        // setItem hands the item over to the model, which deletes it.
        m->setItem(r, 0, item);
    }
    return m;
}

// Width by height: y = 20 is the middle line that the wash and selection checks sample.
const QSize CELL(200, 40);

// Thin antialiased strokes mix the text colour with the background. ink() needs at least one pixel
// that holds the pure text colour, which a small font may not give.
QFont big_font()
{
    QFont f = QApplication::font();
    f.setPixelSize(22); // large enough for fully covered glyph pixels
    return f;
}

// Calls the delegate directly with a hand-made option, so no view adds anything of its own. The
// cell starts at the origin, which makes image coordinates equal to cell coordinates.
QImage paint_cell(const QModelIndex& index, bool selected = false, QSize size = CELL, QFont font = big_font())
{
    QImage img(size, QImage::Format_RGB32);
    // Black is a start value: a delegate that left its background unpainted would fail the stripe
    // checks at (1, 1).
    img.fill(Qt::black);
    QPainter p(&img);
    SignedFlashDelegate delegate;
    QStyleOptionViewItem opt;
    opt.rect = QRect(QPoint(0, 0), size);
    opt.font = font;
    opt.state = QStyle::State_Enabled;
    if (selected)
        opt.state |= QStyle::State_Selected;
    delegate.paint(&p, opt, index);
    return img;
}

// The text's colour: the pixel farthest from the background in the text box.
QColor ink(const QImage& img, const QColor& background)
{
    QColor best = background;
    // Starting below zero lets the first pixel win even at distance 0, so a cell without text
    // yields its background colour.
    int best_d = -1;
    for (int y = 0; y < img.height(); ++y) {
        // Skips the same 6 px at each side that text_rect() leaves, which keeps out the outer
        // columns where a wash stops short. Rows are scanned in full.
        for (int x = 6; x < img.width() - 6; ++x) {
            const QColor c = img.pixelColor(x, y);
            const int d = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green())
                + std::abs(c.blue() - background.blue());
            if (d > best_d) {
                best_d = d;
                best = c;
            }
        }
    }
    return best;
}

// Returns a column index, or -1 when the whole image lies within 8 per channel of the background.
// That tolerance passes over the faintest antialiased edges.
int rightmost_ink(const QImage& img, const QColor& background)
{
    int right = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (!near(img.pixelColor(x, y), background, 8))
                right = std::max(right, x);
    return right;
}

} // namespace

TEST(CellGeometry, RectsAlphaBlendAndTextStyle)
{
    const QRectF cell(10, 20, 100, 26);
    // The wash loses 1 px left and right and 1.5 px above and below: 100 - 2 = 98 and 26 - 3 = 23.
    // The selection keeps the full width, so neighbouring cells join into one band, and the text
    // loses 6 px at each side.
    EXPECT_EQ(wash_rect(cell), QRectF(11, 21.5, 98, 23));
    EXPECT_EQ(selection_rect(cell), QRectF(10, 20.5, 100, 25));
    EXPECT_EQ(text_rect(cell), QRectF(16, 20, 88, 26));
    // Alpha grows linearly with progress up to 90; the 45 used for half-faded washes further down
    // comes from here.
    EXPECT_EQ(wash_alpha(1.0), 90);
    EXPECT_EQ(wash_alpha(0.5), 45);
    EXPECT_EQ(wash_alpha(0.0), 0);
    // Halves are cut off, not rounded: 0 + 255 * 0.5 = 127.5 becomes 127, where over() would give
    // 128.
    EXPECT_EQ(blend(QColor(0, 100, 200), QColor(255, 255, 255), 0.5), QColor(127, 177, 227));
    // Shares outside 0 to 1 are clamped, so 2.0 yields the second colour in full. The next check
    // shows that the result is opaque even when the first colour has alpha 20.
    EXPECT_EQ(blend(QColor(0, 0, 0), QColor(255, 255, 255), 2.0), QColor(255, 255, 255));
    EXPECT_EQ(blend(QColor(10, 10, 10, 20), QColor(255, 255, 255), -1).alpha(), 255);

    struct Case {
        const char* name;
        QString text;
        bool is_signed;
        std::optional<double> numeric;
        double progress;
        QColor colour;
        std::optional<QFont::Weight> weight; // none: the option's own
    };
    // Sign decides the base colour, a missing number is muted whether signed or not, and a flash
    // then mixes in white by 0.55 * progress: 0.275 at 0.5 and 0.55 at 1.0. A flash also sets
    // DemiBold, which wins over the Medium of signed cells.
    const Case cases[] = {
        {"SignedZeroIsPositive", u"+0.00%"_s, true, 0.0, 0, qcolor(T::POSITIVE), QFont::Medium},
        {"SignedNegative", u"-1.00%"_s, true, -0.01, 0, qcolor(T::NEGATIVE), QFont::Medium},
        {"SignedMissing", DASH, true, std::nullopt, 0, qcolor(T::TEXT_MUTED), QFont::Medium},
        {"UnsignedMissing", DASH, false, std::nullopt, 0, qcolor(T::TEXT_MUTED), std::nullopt},
        {"PlainNumber", u"$1.20"_s, false, 1.2, 0, qcolor(T::TEXT), std::nullopt},
        {"FlashingHalfway", u"$1.25"_s, false, 1.25, 0.5, blend(qcolor(T::TEXT), Qt::white, 0.275), QFont::DemiBold},
        {"FlashingSigned", u"+5.00%"_s, true, 0.05, 1.0, blend(qcolor(T::POSITIVE), Qt::white, 0.55), QFont::DemiBold},
    };
    for (const Case& c : cases) {
        const CellText s = cell_text_style(c.text, c.is_signed, c.numeric, c.progress);
        EXPECT_EQ(s.colour, c.colour) << c.name;
        // The flag is the inverse of the optional: an empty weight in the table means that the
        // option's font weight has to be kept.
        EXPECT_EQ(!s.keep_font_weight, c.weight.has_value()) << c.name;
        if (c.weight) {
            EXPECT_EQ(s.weight, *c.weight) << c.name;
        }
    }
}

TEST(HeaderGeometry, ArrowPointsTheSortWayAndFontFloorIsEight)
{
    const QRectF section(100, 0, 100, 34);
    const QPolygonF up = sort_arrow(section, Qt::AscendingOrder);
    // The arrow is 8 px wide and 4.5 px high and ends 4 px before the section's right edge at 200.
    // With y growing downwards, the ascending tip at 15 lies above its base at 19.5. The order of
    // the points, base left, base right, tip, matters too: arrow_points_up() reads them by index.
    EXPECT_EQ(up, QPolygonF({QPointF(188, 19.5), QPointF(196, 19.5), QPointF(192, 15)}));
    const QPolygonF down = sort_arrow(section, Qt::DescendingOrder);
    EXPECT_EQ(down, QPolygonF({QPointF(188, 16.5), QPointF(196, 16.5), QPointF(192, 21)}));
    EXPECT_DOUBLE_EQ(header_point_size(8.0), 8.0);
    // 10.0 loses half a point, while 8.3 and 8.0 both end on the floor of 8.0.
    EXPECT_DOUBLE_EQ(header_point_size(8.3), 8.0);
    EXPECT_DOUBLE_EQ(header_point_size(10.0), 9.5);
}

TEST(CellGeometry, SparklineSpreadsTheDaysAcrossACappedCentredBox)
{
    const QRectF narrow(0, 0, 60, 28);
    // 8 px stay free at each side, 60 - 16 = 44, and the 14 px high box is centred: (28 - 14) / 2
    // = 7.
    EXPECT_EQ(sparkline_rect(narrow), QRectF(8, 7, 44, 14));
    const QRectF wide(100, 0, 300, 28);
    const QRectF box = sparkline_rect(wide);
    EXPECT_DOUBLE_EQ(box.width(), SPARKLINE_MAX_WIDTH);
    EXPECT_EQ(box.center(), wide.center()) << "a stretched last column keeps the line in its middle";

    // This box spans x 10 to 70 and y 20 to 30. The lowest figure goes to the bottom and the
    // highest to the top, so 0.1 between -0.1 and 0.3 lands halfway at 25. A single figure sits in
    // the centre, and equal figures run along the middle, where scaling by their zero range would
    // divide by zero.
    const QRectF b(10, 20, 60, 10);
    const struct {
        QList<double> figures;
        QPolygonF points;
    } cases[] = {
        {{}, {}},
        {{0.3}, {QPointF(40, 25)}},
        {{0.2, 0.2, 0.2}, {QPointF(10, 25), QPointF(40, 25), QPointF(70, 25)}},
        {{-0.1, 0.3, 0.1}, {QPointF(10, 30), QPointF(40, 20), QPointF(70, 25)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sparkline_points(c.figures, b), c.points) << c.figures.size();

    // The dot is 7 px across, 6 px from the right edge and centred vertically: (28 - 7) / 2 =
    // 10.5.
    EXPECT_EQ(alert_badge_rect(QRectF(0, 0, 62, 28)), QRectF(62 - 6 - 7, 10.5, 7, 7));
}

TEST_F(DelegateTest, SparklineAndAlertBadgeArePaintedFromTheirRoles)
{
    QObject owner;
    auto* m = model_of({{QString(), false, std::nullopt, {}}, {u"AAPL"_s, false, std::nullopt, {}}}, &owner);
    // A QList<double> has to be wrapped with fromValue to travel through a role.
    m->setData(m->index(0, 0), QVariant::fromValue(QList<double>{0.1, 0.4, 0.2}), TREND_ROLE);
    m->setData(m->index(1, 0), true, ALERT_ROLE);
    const QColor surface = qcolor(T::SURFACE), alt = qcolor(T::SURFACE_ALT);

    const QImage trend = paint_cell(m->index(0, 0));
    const QRectF cell(QPointF(0, 0), QSizeF(trend.size()));
    // Recomputed with the functions the geometry test pins down, so this test follows a change of
    // layout and checks only that the drawing lands there.
    const QPolygonF points = sparkline_points({0.1, 0.4, 0.2}, sparkline_rect(cell));
    // The tolerances differ because the dot covers its centre pixel almost fully, while the thin
    // line is antialiased and gives a weaker mix.
    EXPECT_TRUE(near(trend.pixelColor(points.back().toPoint()), qcolor(T::ACCENT), 30)) << "the latest day's dot";
    EXPECT_TRUE(near(trend.pixelColor(points[1].toPoint()), qcolor(T::ACCENT), 90)) << "the line through the peak";
    EXPECT_TRUE(near(trend.pixelColor(1, 1), surface, 0));

    const QImage badge = paint_cell(m->index(1, 0));
    const QRectF dot = alert_badge_rect(QRectF(QPointF(0, 0), QSizeF(badge.size())));
    EXPECT_TRUE(near(badge.pixelColor(dot.center().toPoint()), qcolor(T::WARNING), 10));
    EXPECT_TRUE(near(badge.pixelColor(1, 1), alt, 0));
    // Row 0 has no ALERT_ROLE. The exact match also needs the sparkline to stay clear of the
    // badge's place.
    EXPECT_TRUE(near(paint_cell(m->index(0, 0)).pixelColor(dot.center().toPoint()), surface, 0)) << "no role, no dot";
}

TEST_F(DelegateTest, TextColoursFollowSignAndMissingValues)
{
    QObject owner;
    // Row order matters, as parity picks the stripe: row 1 repeats row 0 to show the odd stripe,
    // and the missing value in row 3 is therefore measured against SURFACE_ALT.
    auto* m = model_of({{u"+0.00%"_s, true, 0.0, {}},
                        {u"+0.00%"_s, true, 0.0, {}},
                        {u"-1.00%"_s, true, -0.01, {}},
                        {DASH, true, std::nullopt, {}},
                        {u"$1.20"_s, false, 1.2, {}}},
                       &owner);
    const QColor surface = qcolor(T::SURFACE), alt = qcolor(T::SURFACE_ALT);

    const QImage row0 = paint_cell(m->index(0, 0));
    EXPECT_TRUE(near(row0.pixelColor(1, 1), surface, 0)) << "even rows on SURFACE";
    EXPECT_TRUE(near(ink(row0, surface), qcolor(T::POSITIVE))) << "signed 0.0 reads as positive";

    const QImage row1 = paint_cell(m->index(1, 0));
    EXPECT_TRUE(near(row1.pixelColor(1, 1), alt, 0)) << "odd rows on SURFACE_ALT";

    EXPECT_TRUE(near(ink(paint_cell(m->index(2, 0)), surface), qcolor(T::NEGATIVE)));
    EXPECT_TRUE(near(ink(paint_cell(m->index(3, 0)), alt), qcolor(T::TEXT_MUTED)));
    EXPECT_TRUE(near(ink(paint_cell(m->index(4, 0)), surface), qcolor(T::TEXT)));
}

TEST_F(DelegateTest, WashAtHalfProgressAndSelectionOverIt)
{
    QObject owner;
    auto* m = model_of({{u"$1.25"_s, false, 1.25, FlashState{0.5, true}},
                        {u"$1.15"_s, false, 1.15, FlashState{0.5, false}},
                        {u"$1.25"_s, false, 1.25, FlashState{0.0, true}}},
                       &owner);
    // Alpha 45 is wash_alpha(0.5), the progress of the first two rows.
    QColor up = T::FLASH_UP;
    up.setAlpha(45);
    QColor down = T::FLASH_DOWN;
    down.setAlpha(45);
    QColor selection = qcolor(T::ACCENT);
    selection.setAlpha(56);
    const QColor surface = qcolor(T::SURFACE), alt = qcolor(T::SURFACE_ALT);

    const QImage rise = paint_cell(m->index(0, 0));
    const QColor washed = over(surface, up);
    // x = 3 lies between the wash's edge at 1 and the text box at 6, so the sample holds
    // background and wash but no glyph.
    EXPECT_TRUE(near(rise.pixelColor(3, 20), washed));
    EXPECT_TRUE(near(rise.pixelColor(0, 20), surface, 0)) << "the wash is inset 1 px";
    EXPECT_TRUE(near(ink(rise, washed), blend(qcolor(T::TEXT), Qt::white, 0.275)));

    EXPECT_TRUE(near(paint_cell(m->index(1, 0)).pixelColor(3, 20), over(alt, down)));

    const QImage selected = paint_cell(m->index(0, 0), true);
    // The order of the layers shows in the colour: blending the selection first and the wash
    // second would give another mix.
    EXPECT_TRUE(near(selected.pixelColor(3, 20), over(washed, selection))) << "selection lies over the wash";
    EXPECT_TRUE(near(selected.pixelColor(0, 20), over(surface, selection))) << "selection spans the full width";

    EXPECT_TRUE(near(paint_cell(m->index(2, 0)).pixelColor(3, 20), surface, 0)) << "progress 0 draws no wash";
}

TEST_F(DelegateTest, WashFromTheLiveModelThroughAProxy)
{
    qint64 now = 5000;
    ScanResultsModel model;
    // The lambda holds a reference, so the clock variable is declared before the model and
    // outlives it.
    model.set_clock([&now] { return now; });
    const ScanResult r = test::scan_result(u"AAPL"_s).price(100).front(1.2, 0.0);
    model.set_rows({r});
    model.flash_cells(0, {{int(ScanColumn::FBid), false}});
    // 450 ms after the flash its progress is one half, hence the expected alpha of 45. The false
    // passed to flash_cells() marks a fall.
    now += 450;
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    QColor down = T::FLASH_DOWN;
    down.setAlpha(45);
    // The index belongs to the proxy, so the flash role has to pass through it for the wash to
    // appear.
    EXPECT_TRUE(
        near(paint_cell(proxy.index(0, int(ScanColumn::FBid))).pixelColor(3, 20), over(qcolor(T::SURFACE), down)));
}

TEST_F(DelegateTest, LongTextIsElidedInsideTheCell)
{
    const QString text = u"A text far wider than the cell it sits in"_s;
    const QSize size(120, 26);
    const QFont font = QApplication::font();
    const QString shown = elided_cell_text(text, font, QRectF(QPoint(), size));
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // 108 is the cell's 120 px less the 6 px text inset at both sides.
    EXPECT_LE(QFontMetricsF(font).horizontalAdvance(shown), 108);

    QObject owner;
    auto* m = model_of({{text, false, std::nullopt, {}}}, &owner);
    const QImage img = paint_cell(m->index(0, 0), false, size, font);
    const int right = rightmost_ink(img, qcolor(T::SURFACE));
    // Text has to reach past the middle, so an empty or badly shortened cell fails too. The upper
    // bound admits column 114, one past the text box, for antialiasing.
    EXPECT_GT(right, 60);
    EXPECT_LT(right, 120 - 6 + 1);

    SignedFlashDelegate d;
    QStyleOptionViewItem opt;
    opt.font = font;
    EXPECT_GE(d.sizeHint(opt, m->index(0, 0)).height(), 26);
}

namespace {

// How far a pixel has gone from SURFACE towards ACCENT, by its blue channel.
double accent_share(const QImage& img, int x, int y)
{
    // 0 means pure SURFACE and 1 pure ACCENT. The two blue channels must differ, or this divides
    // by zero.
    const double surface_b = qcolor(T::SURFACE).blue(), accent_b = qcolor(T::ACCENT).blue();
    return (img.pixelColor(x, y).blue() - surface_b) / (accent_b - surface_b);
}

// Members are destroyed in reverse order, so the view goes before the model it shows. The view
// takes over the header in setHorizontalHeader(), which is why the raw pointer is not deleted
// here.
struct HeaderFixture {
    QStandardItemModel model{3, 3};
    QTableView view;
    SortHeaderView* header = new SortHeaderView;

    HeaderFixture()
    {
        model.setHorizontalHeaderLabels({u"Ticker"_s, u"Price"_s, u"Fwd Factor"_s});
        view.setHorizontalHeader(header);
        view.setModel(&model);
        view.setSortingEnabled(true);
        view.resize(420, 200);
        // Three sections of 120 px fit into the 420 px view, so all of them are on screen to be
        // grabbed and clicked.
        for (int c = 0; c < 3; ++c)
            header->resizeSection(c, 120);
        view.show();
    }
    QRect section(int logical) const
    {
        // In viewport coordinates, the same as those of the grabbed image and of the mouse clicks.
        return QRect(header->sectionViewportPosition(logical), 0, header->sectionSize(logical), header->height());
    }
    // True when the arrow of the sorted section points up.
    bool arrow_points_up() const
    {
        const QImage img = header->viewport()->grab().toImage();
        // The upward triangle is used as a ruler whatever the real direction is. In the 34 px
        // section above, the base lies at 19.5, so cy = 18 and rows 18 and 17 are compared 3 px
        // left of the tip. An upward arrow widens downwards and covers row 18 more; a downward one
        // covers row 17 more.
        const QPolygonF tri = sort_arrow(QRectF(section(header->sortIndicatorSection())), Qt::AscendingOrder);
        const int cx = int(tri[2].x()), cy = int(tri[0].y() - 1.5);
        const double lower = accent_share(img, cx - 3, cy), upper = accent_share(img, cx - 3, cy - 1);
        EXPECT_GT(std::abs(lower - upper), 0.4) << "no clear arrow";
        return lower > upper;
    }
};

} // namespace

TEST_F(DelegateTest, HeaderArrowLabelColourAndClicks)
{
    HeaderFixture f;
    EXPECT_EQ(f.header->height(), HEADER_HEIGHT);
    EXPECT_TRUE(f.header->sectionsClickable());
    EXPECT_FALSE(f.header->highlightSections());

    f.header->setSortIndicator(1, Qt::AscendingOrder);
    EXPECT_TRUE(f.arrow_points_up());
    f.header->setSortIndicator(1, Qt::DescendingOrder);
    EXPECT_FALSE(f.arrow_points_up());

    const QImage img = f.header->viewport()->grab().toImage();
    // Finds the strongest blue in a label. The cut margins leave out the bottom border and the 20
    // px at the right where the arrow is drawn, whose accent colour would spoil the reading.
    const auto max_blue = [&img](const QRect& r) {
        int b = 0;
        for (int y = r.top() + 4; y < r.bottom() - 4; ++y)
            for (int x = r.left() + 6; x < r.right() - 20; ++x)
                b = std::max(b, img.pixelColor(x, y).blue());
        return b;
    };
    EXPECT_GT(max_blue(f.section(1)), 200) << "the sorted label is ACCENT";
    EXPECT_LT(max_blue(f.section(0)), qcolor(T::TEXT_MUTED).blue() + 4) << "others are TEXT_MUTED";
    EXPECT_EQ(img.pixelColor(f.section(0).center().x(), f.header->height() - 1), qcolor(T::BORDER));
    EXPECT_EQ(img.pixelColor(f.section(0).center().x(), 2), qcolor(T::SURFACE));

    // Two clicks on a header flip its arrow.
    const QPoint centre = f.section(2).center();
    QTest::mouseClick(f.header->viewport(), Qt::LeftButton, {}, centre);
    // Stops here on a mismatch, because arrow_points_up() looks at whichever section is sorted.
    ASSERT_EQ(f.header->sortIndicatorSection(), 2);
    // The direction after the first click is left open; what counts is that the second click
    // reverses it.
    const bool first = f.arrow_points_up();
    QTest::mouseClick(f.header->viewport(), Qt::LeftButton, {}, centre);
    EXPECT_EQ(f.arrow_points_up(), !first);
}

TEST_F(DelegateTest, ScreenshotOfLiveResultsTable)
{
    qint64 now = 100'000;
    ScanResultsModel model;
    model.set_clock([&now] { return now; });
    // A cap of 0 marks a ticker without market cap and becomes an empty optional below.
    struct Seed {
        const char* ticker;
        double price, cap, strike;
        int fd, bd;
        double fb, fa, bb, ba, fiv, biv, fwd, ff;
        const char* earn;
    };
    const Seed seeds[] = {
        {"AAPL", 227.48, 3.45e12, 227.5, 21, 49, 3.10, 3.20, 5.05, 5.15, 0.2712, 0.2391, 0.2058, 0.3178, "2027-01-29"},
        {"MSFT", 441.06, 3.28e12, 440, 21, 49, 6.55, 6.70, 10.20, 10.40, 0.2488, 0.2301, 0.2115, 0.1764, "2027-01-27"},
        {"NVDA", 131.29, 3.21e12, 131, 21, 49, 4.85, 4.95, 7.60, 7.75, 0.5112, 0.4710, 0.4301, 0.1886, "N/A"},
        {"AMD", 122.16, 1.98e11, 122, 21, 49, 4.20, 4.30, 6.35, 6.50, 0.4820, 0.4405, 0.3987, 0.2089, "2027-02-03"},
        {"XLE", 88.73, 0, 89, 21, 49, 1.52, 1.58, 2.31, 2.38, 0.2010, 0.2090, 0.2153, -0.0664, "N/A"},
        {"TSLA", 352.56, 1.13e12, 352.5, 21, 49, 19.10, 19.45, 28.20, 28.60, 0.6623, 0.6015, 0.5457, 0.2137, "N/A"},
        {"JPM", 239.11, 6.7e11, 240, 21, 49, 4.05, 4.15, 6.10, 6.25, 0.2198, 0.2135, 0.2079, 0.0573, "2027-01-15"},
        {"KO", 62.88, 2.71e11, 63, 21, 49, 0.80, 0.84, 1.27, 1.31, 0.1702, 0.1660, 0.1620, 0.0506, "2027-02-11"},
        {"SMCI", 33.95, 1.99e10, 34, 21, 49, 2.98, 3.10, 4.35, 4.50, 0.9321, 0.7980, 0.6812, 0.3683, "N/A"},
        {"GLD", 245.37, 0, 245, 21, 49, 3.25, 3.35, 5.30, 5.40, 0.1611, 0.1702, 0.1768, -0.0888, "N/A"},
    };
    std::vector<ScanResult> rows;
    for (const Seed& s : seeds) {
        // The debit is the back mid less the front mid, for AAPL 5.10 - 3.15 = 1.95.
        rows.push_back(test::scan_result(QString::fromLatin1(s.ticker))
                           .price(s.price)
                           .market_cap(s.cap > 0 ? std::optional<double>(s.cap) : std::nullopt)
                           .strike(s.strike)
                           .dtes(s.fd, s.bd)
                           .front(s.fb, s.fa)
                           .back(s.bb, s.ba)
                           .ivs(s.fiv, s.biv, s.fwd)
                           .fwd_factor(s.ff)
                           .debit((s.bb + s.ba) / 2 - (s.fb + s.fa) / 2)
                           .earnings(QString::fromLatin1(s.earn)));
    }
    model.set_rows(rows);
    // A few ticks: some fresh, some half faded.
    const auto tick = [&model](int row) {
        // Price and front bid rise, the back bid falls and both asks stay, so one tick moves
        // values both ways.
        const ScanResult& r = model.rows()[row];
        model.apply_live_update(row, r.price + 0.12, r.f_bid + 0.05, r.f_ask, r.b_bid - 0.05, r.b_ask, std::nullopt);
    };
    tick(0);
    tick(5);
    // Rows 0 and 5 are now half faded, while rows 2 and 8 start at this moment. The clock then
    // stands still, so the grab and the later role reads see the same progress.
    now += 450;
    tick(2);
    tick(8);

    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setSortRole(SORT_ROLE);
    QTableView view;
    view.setHorizontalHeader(new SortHeaderView);
    // setItemDelegate() does not take ownership, so the view is passed as the parent that deletes
    // the delegate.
    view.setItemDelegate(new SignedFlashDelegate(&view));
    view.setModel(&proxy);
    view.setSortingEnabled(true);
    view.sortByColumn(int(ScanColumn::FwdFactor), Qt::DescendingOrder);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.verticalHeader()->setDefaultSectionSize(MIN_ROW_HEIGHT + 2);
    view.verticalHeader()->hide();
    const QFontMetrics fm(view.horizontalHeader()->font());
    int total = 0;
    for (int c = 0; c < model.columnCount(); ++c) {
        const int w = std::max(model.column(c).width, fm.horizontalAdvance(model.column(c).header) + 34);
        view.setColumnWidth(c, w);
        total += w;
    }
    // This is a row of the sorted proxy. By falling forward factor it is AMD at 0.2089, which is
    // not among the ticked tickers.
    view.selectRow(3);
    // Room for the header and all ten rows without scrolling, since the loop below reads pixels of
    // each cell from the grab.
    view.resize(total + 4, 34 + 10 * (MIN_ROW_HEIGHT + 2) + 4);
    view.show();
    QApplication::processEvents();

    const QString path = test::screenshot_path(u"results_table.png"_s);
    const QImage shot = view.grab().toImage();
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
    EXPECT_EQ(view.horizontalHeader()->sortIndicatorSection(), int(ScanColumn::FwdFactor));

    // What the picture must show, cell by cell: the row stripes, the flashes' washes, the
    // selected row's tint, and every signed number green when >= 0 and red below.
    const QPoint origin = view.viewport()->mapTo(&view, QPoint(0, 0));
    QColor selection = qcolor(T::ACCENT);
    selection.setAlpha(SELECTION_ALPHA);
    int flashed = 0, positive = 0, negative = 0;
    for (int r = 0; r < proxy.rowCount(); ++r) {
        // Stripes follow the row on screen, not the row in the source model.
        const QColor stripe = qcolor(r % 2 ? T::SURFACE_ALT : T::SURFACE);
        for (int c = 0; c < proxy.columnCount(); ++c) {
            const QModelIndex index = proxy.index(r, c);
            // visualRect() counts from the viewport, whereas the grab includes the header and
            // frame, so the cell is shifted by the viewport's origin.
            const QRect cell = view.visualRect(index).translated(origin);
            SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
            QColor expected = stripe;
            const QVariant flash = index.data(FLASH_ROLE);
            // Cells that never flashed give a variant without a FlashState, and faded ones report
            // 0; neither gets a wash.
            if (flash.canConvert<FlashState>() && flash.value<FlashState>().progress > 0) {
                const FlashState state = flash.value<FlashState>();
                QColor wash = state.up ? T::FLASH_UP : T::FLASH_DOWN;
                wash.setAlpha(wash_alpha(state.progress));
                expected = over(expected, wash);
                ++flashed;
            }
            if (r == 3)
                expected = over(expected, selection);
            // Left of the text box, inside the wash and the selection.
            EXPECT_TRUE(near(shot.pixelColor(cell.left() + 3, cell.center().y()), expected));

            const QVariant number = index.data(NUMERIC_ROLE);
            // Missing numbers are muted, not green or red. Row 3 is left out because its tint
            // would not match the stripe handed to ink().
            if (!index.data(SIGNED_ROLE).toBool() || !is_number(number) || r == 3)
                continue;
            const QColor text = ink(shot.copy(cell), stripe);
            if (number.toDouble() >= 0) {
                EXPECT_GT(text.green(), text.red() + 60) << "green: " << text.name().toStdString();
                ++positive;
            } else {
                EXPECT_GT(text.red(), text.green() + 60) << "red: " << text.name().toStdString();
                ++negative;
            }
        }
    }
    EXPECT_GE(flashed, 4) << "four rows ticked";
    // These counts keep the loop from passing without having judged a single number of either
    // sign.
    EXPECT_GT(positive, 0);
    EXPECT_GT(negative, 0);
}
