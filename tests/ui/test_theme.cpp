/*
 * Checks the application's Qt look on live widgets: stylesheet text, palette, fonts, shadows,
 * icons, spinner and status dot. The fixture class applies the theme to the shared qApp before its
 * first test, so the tests read application-wide state, and one that changes it has to put it
 * back. Expected values come from a fixture file, from the token constants or from a reference
 * picture drawn with Qt's own effect. Widgets are rendered into images whose pixels are then
 * sampled or compared, with helpers in the unnamed namespaces to build a small page, count paint
 * events and boil an image down to one number.
 */
#include "ui/theme.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <algorithm>
#include <cstdlib>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

class ThemeTest : public ::testing::Test {
protected:
    // Runs once for the suite, not before each test, so stylesheet, palette and font carry over
    // from one test to the next. qApp has to exist by then.
    static void SetUpTestSuite() { apply_theme(*qApp); }
};

// One block the stylesheet must hold: the text that opens it, and the substrings that must appear
// before its closing brace.
struct Rule {
    QString selector;
    QStringList values;
};

// The expected rules, from a fixture: each selector, in order, with the token
// values its body must carry on the indented lines under it.
std::vector<Rule> stylesheet_rules()
{
    std::vector<Rule> rules;
    const QString text = QString::fromUtf8(test::read_fixture(u"ui/stylesheet_rules.txt"_s));
    // Blank lines are dropped here; kept, they would become rules with an empty selector, which
    // match at any line start.
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(u"//"_s))
            continue;
        // Only the values are trimmed. An indented line that comes before any selector falls
        // through to the other branch and becomes a selector itself.
        if (line.startsWith(QLatin1Char(' ')) && !rules.empty())
            rules.back().values << line.trimmed();
        else
            rules.push_back({line, {}});
    }
    return rules;
}

} // namespace

TEST_F(ThemeTest, StylesheetHoldsEveryRuleInOrderWithTokenValues)
{
    // The added newline lets a rule on the stylesheet's very first line match the line-start
    // search below.
    const QString css = QLatin1Char('\n') + stylesheet();
    EXPECT_FALSE(css.contains(QLatin1Char('{') + u"BG"_s)) << "unsubstituted token";
    const std::vector<Rule> rules = stylesheet_rules();
    // Without this, an empty fixture would skip the loop and the test would pass with nothing
    // checked.
    ASSERT_FALSE(rules.empty()) << "no rules read from the fixture";
    qsizetype pos = 0;
    for (const Rule& rule : rules) {
        // Anchor at a line start so "QLabel" does not match inside another selector.
        const qsizetype at = css.indexOf(QLatin1Char('\n') + rule.selector, pos);
        ASSERT_GE(at, 0) << "missing or out of order: " << rule.selector.toStdString();
        // Cutting the body at the first closing brace keeps a value in a later rule from counting
        // for this one.
        const qsizetype end = css.indexOf(QLatin1Char('}'), at);
        const QString body = css.mid(at, end - at);
        for (const QString& v : rule.values)
            EXPECT_TRUE(body.contains(v)) << rule.selector.toStdString() << " lacks " << v.toStdString();
        // One past the matched newline: the same match can't be found twice, and a selector that
        // stands earlier than its predecessor is reported as missing.
        pos = at + 1;
    }
}

TEST_F(ThemeTest, ApplyThemeInstallsFusionFontAndPalette)
{
    // With a stylesheet installed, style() is the stylesheet proxy; its base shows once it is lifted.
    EXPECT_EQ(qApp->styleSheet(), stylesheet());
    qApp->setStyleSheet(QString());
    EXPECT_EQ(qApp->style()->name().toLower(), u"fusion"_s);
    // Put back because the suite's set-up does not run again, and later tests read colours that
    // come from this stylesheet.
    qApp->setStyleSheet(stylesheet());
    EXPECT_EQ(QApplication::font().pointSize(), T::FONT_SIZE);
    EXPECT_EQ(QApplication::font().family(), preferred_font_family());
    const QPalette pal = QApplication::palette();
    EXPECT_EQ(pal.color(QPalette::Window), qcolor(T::BG));
    EXPECT_EQ(pal.color(QPalette::Base), qcolor(T::SURFACE));
    EXPECT_EQ(pal.color(QPalette::Highlight), qcolor(T::ACCENT_DIM));
    EXPECT_EQ(pal.color(QPalette::PlaceholderText), qcolor(T::TEXT_MUTED));
    EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::Text), qcolor(T::TEXT_MUTED));
}

TEST_F(ThemeTest, PreferredFamilyIsFirstInstalledOfStack)
{
    // The expected family is worked out here by a separate walk over FONT_STACK, so the test holds
    // on machines with different fonts as long as one family of the stack is installed.
    const QStringList installed = QFontDatabase::families();
    QString expected;
    for (const QString& f : FONT_STACK) {
        if (installed.contains(f)) {
            expected = f;
            break;
        }
    }
    ASSERT_FALSE(expected.isEmpty()) << "fonts-dejavu-core should provide DejaVu Sans";
    EXPECT_EQ(preferred_font_family(), expected);

    // Stack order wins over the database's order; names match exactly.
    EXPECT_EQ(preferred_font_family({u"DejaVu Sans"_s, u"Roboto"_s, u"Inter"_s}), u"Inter"_s);
    EXPECT_EQ(preferred_font_family({u"roboto"_s, u"Cantarell"_s}), u"Cantarell"_s);
    // With none of the given families in the stack, the answer is the family the application
    // already uses.
    EXPECT_EQ(preferred_font_family({u"Comic Neue"_s}), QApplication::font().family());
}

TEST_F(ThemeTest, QcolorReadsHexAndFractionalRgba)
{
    EXPECT_EQ(qcolor(T::POSITIVE), QColor(63, 208, 127));
    // rgb() reports alpha as 255 whatever the colour's own alpha is, so these lines compare red,
    // green and blue alone.
    EXPECT_EQ(T::FLASH_UP.rgb(), qcolor(T::POSITIVE).rgb());
    EXPECT_EQ(T::FLASH_DOWN.rgb(), qcolor(T::NEGATIVE).rgb());
    const QColor soft = qcolor(T::ACCENT_SOFT);
    EXPECT_EQ(soft.rgb(), qcolor(T::ACCENT).rgb());
    // The tolerance leaves room for alpha held in 8 bits: 0.14 × 255 is 35.7, and both 35/255
    // (0.137) and 36/255 (0.141) pass.
    EXPECT_NEAR(soft.alphaF(), 0.14, 0.005);
}

TEST_F(ThemeTest, ReplacingShadowAndSeparators)
{
    QWidget w;
    // The arguments read back below as blur, downward offset and alpha; the widget itself is
    // returned.
    EXPECT_EQ(shadow(&w, 20, 3, 70), &w);
    auto* first = qobject_cast<QGraphicsDropShadowEffect*>(w.graphicsEffect());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->offset(), QPointF(0, 3));
    EXPECT_EQ(first->color(), QColor(0, 0, 0, 70));
    // The defaults read back as blur 28 and alpha 110. QWidget deletes its old effect when it is
    // given another, so first is not used after this call.
    shadow(&w);
    auto* second = qobject_cast<QGraphicsDropShadowEffect*>(w.graphicsEffect());
    EXPECT_EQ(second->blurRadius(), 28);
    EXPECT_EQ(second->color().alpha(), 110);

    // No parent is passed, so the unique_ptrs are what deletes the two frames.
    std::unique_ptr<QFrame> h(separator());
    std::unique_ptr<QFrame> v(separator(true));
    EXPECT_EQ(h->objectName(), u"Separator"_s);
    EXPECT_EQ(h->maximumHeight(), 1);
    EXPECT_EQ(v->objectName(), u"VSeparator"_s);
    EXPECT_EQ(v->maximumWidth(), 1);
}

namespace {
// A page in miniature: a busy table with a shadowed card below it, the card's
// shadow reaching up over the table's last pixels.
struct ShadowedPage {
    // Has to stay the first member: the initialisers of table and card pass its address as their
    // parent, and it deletes them with itself.
    QWidget host;
    QWidget* table = new QWidget(&host);
    QFrame* card = new QFrame(&host);
    int card_paints = 0;

    ShadowedPage()
    {
        host.setStyleSheet(u"QFrame#Card { background: #151a21; border: 1px solid #1e242c; border-radius: 10px; }"_s);
        host.resize(400, 300);
        table->setAutoFillBackground(true);
        table->setGeometry(0, 0, 400, 200);
        // The name ties the card to the #Card selector above; without it that rule does not apply.
        card->setObjectName(u"Card"_s);
        // The card starts 8 pixels below the table's bottom edge at 200, near enough for a blur of
        // 24 to reach over it.
        card->setGeometry(16, 208, 368, 80);
        new QLabel(u"ANALYSE SELECTED TRADE"_s, card);
    }
};

// Event filter that counts paint events into an int it does not own; the int must outlive the
// filter.
struct PaintCounter : QObject {
    int* count;
    explicit PaintCounter(int* n) : count(n) {}
    bool eventFilter(QObject*, QEvent* e) override
    {
        *count += e->type() == QEvent::Paint;
        // False passes the event on, so the watched widget still paints as usual.
        return false;
    }
};

// Largest difference in a single channel over all pixels: (10, 20, 30) against (12, 20, 25) gives
// 5. b is read at a's coordinates, so the caller checks first that the sizes are equal.
int max_channel_difference(const QImage& a, const QImage& b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return worst;
}
} // namespace

TEST_F(ThemeTest, ShadowLooksAsQtsAndIsNotRedrawnWithItsNeighbour)
{
    // Declared outside the block so the reference picture outlives its page, which is gone before
    // the second one is shown.
    QImage qt_look;
    {
        ShadowedPage page;
        auto* effect = new QGraphicsDropShadowEffect(page.card);
        effect->setBlurRadius(24);
        effect->setOffset(0, 4);
        effect->setColor(QColor(0, 0, 0, 80));
        page.card->setGraphicsEffect(effect);
        page.host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page.host));
        qt_look = page.host.grab().toImage();
    }
    ShadowedPage page;
    shadow(page.card, 24, 4, 80);
    auto* effect = dynamic_cast<CachedDropShadow*>(page.card->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    page.host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page.host));
    const QImage ours = page.host.grab().toImage();
    ASSERT_EQ(ours.size(), qt_look.size());
    EXPECT_LE(max_channel_difference(ours, qt_look), 1) << "no visible change from Qt's own shadow";
    // Row 100 is far above the shadow's reach, so this is the table's plain colour.
    const QRgb table_colour = ours.pixel(200, 100);
    bool shaded = false;
    // With the card's top at 208, offset 4 and blur 24, the shadow can begin at 208 + 4 − 24 =
    // 188, so these rows lie within it.
    for (int y = 190; y < 208; ++y)
        shaded = shaded || ours.pixel(200, y) != table_colour;
    EXPECT_TRUE(shaded) << "the shadow falls on the table";

    // Repaints of the table under the shadow neither render the card again nor blur anew.
    PaintCounter counter(&page.card_paints);
    page.card->installEventFilter(&counter);
    // Taken after the first drawing, whose own blur must not count.
    const int blurs = effect->blurs();
    // repaint() paints before it returns, so both counters are final when the loop ends.
    for (int i = 0; i < 5; ++i)
        page.table->repaint();
    EXPECT_EQ(page.card_paints, 0);
    EXPECT_EQ(effect->blurs(), blurs);

    // A new size takes a new outline.
    page.card->resize(300, 80);
    // grab() draws the resized page at once, with no turn of the event loop, and should cost
    // exactly one more blur.
    page.host.grab();
    EXPECT_EQ(effect->blurs(), blurs + 1);
}

namespace {
// A 20-pixel icon at device pixel ratio 4 gives an 80 by 80 image. Converting to one format
// matters because QImage's comparison also looks at the format.
QImage icon_image(const QString& name, const QColor& c = qcolor(T::TEXT_DIM))
{
    return make_icon(name, c, 20).pixmap(QSize(20, 20), 4.0).toImage().convertToFormat(QImage::Format_ARGB32);
}
// Counts pixels with any alpha above 0, so faint edge pixels count as well as fully opaque ones.
int opaque_pixels(const QImage& img)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += qAlpha(img.pixel(x, y)) > 0;
    return n;
}
} // namespace

TEST_F(ThemeTest, IconsAreDrawnAtFourTimesAndUnknownNamesDrawLogs)
{
    const QImage logs = icon_image(u"logs"_s);
    EXPECT_EQ(logs.size(), QSize(80, 80));
    for (const QString& name : icon_names()) {
        const QImage img = icon_image(name);
        EXPECT_GT(opaque_pixels(img), 40) << name.toStdString();
        // Unknown names draw the logs icon, so a listed name with no drawing of its own would show
        // up as equal to it.
        if (name != u"logs"_s) {
            EXPECT_NE(img, logs) << name.toStdString();
        }
    }
    EXPECT_EQ(icon_image(u"no-such-glyph"_s), logs);
    // The colour is the one asked for: centre of a magnifier's rim stroke.
    const QImage scanner = icon_image(u"scanner"_s, QColor(255, 0, 0));
    // The point works out as x = 35.2, rounded to 35, and y = 0.16 × 80 = 12.8, rounded to 13.
    const QRgb rim = scanner.pixel(qRound(0.44 * 80), qRound((0.42 - 0.26) * 80));
    EXPECT_EQ(qRed(rim), 255);
    EXPECT_EQ(qGreen(rim), 0);
}

TEST_F(ThemeTest, SpinnerStrokeStartStop)
{
    // The expected widths are 12% of the size but at least 2: 18 gives 2.16 and 22 gives 2.64,
    // while 16 would give 1.92 and is held at 2.
    struct Case {
        int size;
        double stroke;
    };
    for (const Case c : {Case{16, 2.0}, Case{18, 2.16}, Case{22, 2.64}}) {
        Spinner s(c.size);
        EXPECT_DOUBLE_EQ(s.stroke_width(), c.stroke) << c.size;
        EXPECT_EQ(s.sizeHint(), QSize(c.size, c.size));
        EXPECT_EQ(s.minimumSize(), s.maximumSize());
    }

    QWidget host;
    auto* spinner = new Spinner(22, qcolor(T::ACCENT), &host);
    host.show();
    // Showing a parent shows its children unless they were hidden explicitly, so the spinner must
    // have hidden itself.
    EXPECT_TRUE(spinner->isHidden());
    EXPECT_FALSE(spinner->is_running());
    spinner->start();
    const int id = spinner->timer().timerId();
    spinner->start();
    EXPECT_TRUE(spinner->is_running());
    EXPECT_EQ(spinner->timer().timerId(), id) << "a second start must not restart the timer";
    EXPECT_TRUE(spinner->isVisible());
    spinner->stop();
    EXPECT_FALSE(spinner->is_running());
    EXPECT_TRUE(spinner->isHidden());
}

TEST_F(ThemeTest, StatusDotPaintsCoreAndHalo)
{
    StatusDot dot(12);
    EXPECT_EQ(dot.colour(), qcolor(T::MARKET_CLOSED));
    dot.set_colour(qcolor(T::MARKET_OPEN));
    EXPECT_EQ(dot.colour(), qcolor(T::MARKET_OPEN));
    QImage img(12, 12, QImage::Format_ARGB32_Premultiplied);
    // A transparent start means that the alpha read below comes from the dot alone.
    img.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground leaves out the widget's background, which would
    // otherwise fill the image behind the halo.
    dot.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(QColor(img.pixel(6, 6)).rgb(), qcolor(T::MARKET_OPEN).rgb());
    // The halo ring is translucent.
    const int a = qAlpha(img.pixel(6, 0));
    EXPECT_GT(a, 0);
    EXPECT_LT(a, 255);
}

namespace {
struct CountingDot : StatusDot {
    int paints = 0;
    void paintEvent(QPaintEvent* e) override
    {
        ++paints;
        StatusDot::paintEvent(e);
    }
};
} // namespace

TEST_F(ThemeTest, StatusDotRepaintsOnlyWhenTheColourChanges)
{
    CountingDot dot;
    dot.show();
    ASSERT_TRUE(test::wait_until([&dot] { return dot.paints > 0; }));
    // Lets paints left over from showing the window arrive before the baseline is taken.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    const int before = dot.paints;
    dot.set_colour(qcolor(T::MARKET_CLOSED)); // the colour it already has
    // An update() only posts a paint event, so the loop has to turn before a needless repaint
    // could be seen.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    EXPECT_EQ(dot.paints, before);
    dot.set_colour(qcolor(T::MARKET_OPEN));
    EXPECT_TRUE(test::wait_until([&] { return dot.paints > before; }));
}

TEST_F(ThemeTest, RepolishedToneChangesLabelColour)
{
    QWidget host;
    auto* label = new QLabel(u"+$12.00"_s, &host);
    host.show();
    // The stylesheet reaches the label's palette when it is polished; read earlier, the palette
    // could still hold the unstyled colour.
    label->ensurePolished();
    const QColor base = label->palette().color(QPalette::WindowText);
    EXPECT_EQ(base, qcolor(T::TEXT));

    // Qt does not evaluate property selectors again when a dynamic property changes, so the style
    // has to be taken off and put on again.
    const auto repolish = [label](const QString& tone) {
        label->setProperty("tone", tone);
        label->style()->unpolish(label);
        label->style()->polish(label);
    };
    repolish(u"positive"_s);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x3f, 0xd0, 0x7f));
    repolish(u"negative"_s);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), qcolor(T::NEGATIVE));
    repolish(QString());
    EXPECT_EQ(label->palette().color(QPalette::WindowText), base);
}

TEST_F(ThemeTest, DisabledPrimaryButtonKeepsAccentDimWithHalfWhiteText)
{
    QWidget host;
    auto* primary = new QPushButton(u"Calculate"_s, &host);
    // Set before the first polish, so no repolishing is needed here.
    primary->setProperty("variant", u"primary"_s);
    primary->setEnabled(false);
    auto* plain = new QPushButton(u"Other"_s, &host);
    plain->setEnabled(false);
    host.show();
    primary->ensurePolished();
    plain->ensurePolished();

    const QColor text = primary->palette().color(QPalette::Disabled, QPalette::ButtonText);
    EXPECT_EQ(text.rgb(), QColor(255, 255, 255).rgb());
    // Half of 255 is 127.5, so 127 and 128 both pass.
    EXPECT_NEAR(text.alpha(), 127, 1);

    const QImage img = primary->grab().toImage();
    // Sampled near the left edge at mid-height, to hit the background and not the text.
    EXPECT_EQ(QColor(img.pixel(4, img.height() / 2)).rgb(), qcolor(T::ACCENT_DIM).rgb());
    const QImage other = plain->grab().toImage();
    EXPECT_EQ(QColor(other.pixel(4, other.height() / 2)).rgb(), qcolor(T::SURFACE).rgb());
}
