/*
 * Gives the application its look: fonts, palette, stylesheet, cached drop shadows, vector icons
 * and two small painted widgets. apply_theme sets it all up from the constants in T, with
 * stylesheet() putting them into a text template. Widgets tie in to the rules through object
 * names, as separator() does, or through dynamic properties such as "role", "tone" and "variant".
 * Icons go from a name through the ICONS() table to a glyph function, which draw_glyph runs with a
 * prepared pen and make_icon renders into a pixmap. The widgets and effects belong to the GUI
 * thread.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QRegularExpression>
#include <QStyleFactory>

#include <algorithm>
#include <cmath>
#include <functional>

// These macros put the declaration in Qt's own namespace if Qt was built with one. The signature
// must match the exported function exactly, or the program won't link.
QT_BEGIN_NAMESPACE
// The blur QGraphicsDropShadowEffect itself uses (exported by Qt Widgets, not
// declared in a public header): the cached shadow looks exactly like Qt's.
Q_WIDGETS_EXPORT void qt_blurImage(QPainter* p, QImage& blur_image, qreal radius, bool quality, bool alpha_only,
                                   int transposed = 0);
QT_END_NAMESPACE

namespace kestrive {

using namespace Qt::StringLiterals;

// In order of preference: the first family that is installed wins.
const QStringList FONT_STACK = {
    u"Inter"_s, u"Segoe UI"_s, u"Roboto"_s, u"Noto Sans"_s, u"Cantarell"_s, u"DejaVu Sans"_s, u"Helvetica Neue"_s,
};

// Asks the font database, so the application object must exist already.
QString preferred_font_family()
{
    return preferred_font_family(QFontDatabase::families());
}

// Walks FONT_STACK, not the installed list, so the order of `installed` doesn't matter: with
// Roboto and Segoe UI both present the result is Segoe UI. Names must match in case too. If none
// is installed, the application's current font family is used.
QString preferred_font_family(const QStringList& installed)
{
    for (const QString& family : FONT_STACK) {
        if (installed.contains(family, Qt::CaseSensitive))
            return family;
    }
    return QApplication::font().family();
}

// Reads the rgba(r, g, b, a) form by hand, since QColor::fromString doesn't know it; other text,
// such as "#263040", goes to fromString, which gives an invalid colour for what it can't read.
QColor qcolor(const QString& token)
{
    static const QRegularExpression rgba(uR"(^\s*rgba\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*([0-9.]+)\s*\)\s*$)"_s);
    const auto m = rgba.match(token);
    if (m.hasMatch()) {
        QColor c(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        // Alpha is a fraction from 0 to 1 here, not 0 to 255: "rgba(255, 107, 107, 0.35)" comes
        // out at about 89 of 255. The clamp turns a value above 1 into fully opaque.
        c.setAlphaF(std::clamp(m.captured(4).toFloat(), 0.0f, 1.0f));
        return c;
    }
    return QColor::fromString(token);
}

QColor qcolor(QLatin1String token)
{
    return qcolor(QString(token));
}

namespace {

// Rules in cascade order: where two rules of equal weight meet, the later wins.
// {NAME} is replaced by the token of that name.
constexpr auto STYLESHEET_TEMPLATE = R"QSS(
QWidget { background-color: {BG}; color: {TEXT}; selection-background-color: {ACCENT_DIM}; selection-color: #ffffff; }
QLabel, QCheckBox, QRadioButton { background: transparent; }
QToolTip { background-color: {RAISED}; color: {TEXT}; border: 1px solid {BORDER}; border-radius: {RADIUS_SM}px; padding: 6px 8px; }

#Sidebar { background-color: {SURFACE}; border-right: 1px solid {BORDER_SOFT}; }
#TopBar { background-color: {SURFACE}; border-bottom: 1px solid {BORDER_SOFT}; }
#TopBarTitle { color: {TEXT}; font-weight: 700; letter-spacing: 0.4px; }
#TopBarClock { color: {TEXT_DIM}; font-family: {MONO}; }
#TopBarState { font-weight: 700; font-size: {FONT_SIZE_SMALL}pt; letter-spacing: 0.6px; }
#TopBarState[tone="open"] { color: {MARKET_OPEN}; }
#TopBarState[tone="closed"] { color: {MARKET_CLOSED}; }
#Card, #ActionBar { background-color: {SURFACE}; border: 1px solid {BORDER_SOFT}; border-radius: {RADIUS}px; }
#TickerSearch { font-family: {MONO}; letter-spacing: 0.5px; }
#EmptyState { background-color: {SURFACE}; border: 1px solid {BORDER_SOFT}; border-radius: {RADIUS}px; color: {TEXT_MUTED}; font-size: {FONT_SIZE_LARGE}pt; line-height: 150%; padding: 40px; }
#ActionBar { border-radius: {RADIUS}px; }
#Separator { background-color: {BORDER_SOFT}; max-height: 1px; border: none; }
#VSeparator { background-color: {BORDER_SOFT}; max-width: 1px; border: none; }

QLabel[role="title"] { font-size: 20px; font-weight: 600; color: {TEXT}; }
QLabel[role="subtitle"] { font-size: 12px; color: {TEXT_MUTED}; }
QLabel[role="section"] { font-size: 11px; font-weight: 700; color: {TEXT_MUTED}; letter-spacing: 1px; }
QLabel[role="hint"] { color: {TEXT_MUTED}; font-size: 11px; }
QLabel[role="metric"] { font-size: 17px; font-weight: 600; }
QLabel[tone="positive"] { color: {POSITIVE}; }
QLabel[tone="negative"] { color: {NEGATIVE}; }
QLabel[tone="accent"] { color: {ACCENT}; }
QLabel[tone="warning"] { color: {WARNING}; }

QPushButton { background-color: {RAISED}; color: {TEXT}; border: 1px solid {BORDER}; border-radius: {RADIUS_SM}px; padding: 7px 14px; font-weight: 500; }
QPushButton:hover { background-color: #263040; border-color: #33404f; }
QPushButton:pressed { background-color: #1b222b; }
QPushButton:disabled { background-color: {SURFACE}; color: {TEXT_MUTED}; border-color: {BORDER_SOFT}; }
QPushButton[variant="primary"] { background-color: {ACCENT}; border-color: {ACCENT}; color: #06101f; font-weight: 600; }
QPushButton[variant="primary"]:hover { background-color: {ACCENT_HOVER}; }
QPushButton[variant="primary"]:pressed { background-color: {ACCENT_DIM}; }
QPushButton[variant="primary"]:disabled { background-color: {ACCENT_DIM}; border-color: {ACCENT_DIM}; color: rgba(255, 255, 255, 0.5); }
QPushButton[variant="danger"] { color: {NEGATIVE}; border-color: rgba(255, 107, 107, 0.35); }
QPushButton[variant="danger"]:hover { background-color: rgba(255, 107, 107, 0.12); }
QPushButton[variant="ghost"] { background-color: transparent; border-color: transparent; color: {TEXT_DIM}; }
QPushButton[variant="ghost"]:hover { background-color: {RAISED}; color: {TEXT}; }

QPushButton#NavButton { background-color: transparent; border: none; border-radius: {RADIUS_SM}px; color: {TEXT_DIM}; padding: 9px 10px; text-align: left; font-weight: 500; }
QPushButton#NavButton:hover { background-color: {RAISED}; color: {TEXT}; }
QPushButton#NavButton:checked { background-color: {ACCENT_SOFT}; color: {ACCENT}; font-weight: 600; }

QLineEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QComboBox { background-color: {BG}; border: 1px solid {BORDER}; border-radius: {RADIUS_SM}px; padding: 7px 10px; color: {TEXT}; selection-background-color: {ACCENT_DIM}; }
QLineEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QComboBox:focus { border-color: {ACCENT}; border-width: 2px; padding: 6px 9px; }
QLineEdit:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled { color: {TEXT_MUTED}; background-color: {SURFACE}; }
QLineEdit[state="error"] { border-color: {NEGATIVE}; }
QComboBox::drop-down { border: none; width: 22px; }
QComboBox QAbstractItemView { background-color: {RAISED}; border: 1px solid {BORDER}; border-radius: {RADIUS_SM}px; selection-background-color: {ACCENT_DIM}; outline: none; padding: 4px; }
QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, QDoubleSpinBox::down-button { background-color: {RAISED}; border: none; width: 16px; }
QCheckBox, QRadioButton { color: {TEXT_DIM}; spacing: 8px; }
QCheckBox:hover, QRadioButton:hover { color: {TEXT}; }
QCheckBox::indicator, QRadioButton::indicator { width: 15px; height: 15px; border: 1px solid {BORDER}; background-color: {BG}; }
QCheckBox::indicator { border-radius: 4px; }
QRadioButton::indicator { border-radius: 8px; }
QCheckBox::indicator:checked, QRadioButton::indicator:checked { background-color: {ACCENT}; border-color: {ACCENT}; }
QCheckBox::indicator:hover, QRadioButton::indicator:hover { border-color: {ACCENT}; }
QGroupBox { border: 1px solid {BORDER_SOFT}; border-radius: {RADIUS}px; margin-top: 14px; padding: {PAD}px; background-color: {SURFACE}; }
QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0px 6px; color: {TEXT_MUTED}; font-weight: 700; font-size: 11px; }

QTableView { background-color: {SURFACE}; alternate-background-color: {SURFACE_ALT}; border: 1px solid {BORDER_SOFT}; border-radius: {RADIUS}px; gridline-color: transparent; outline: none; selection-background-color: transparent; }
QTableView::item { border: none; padding: 0px; }
QHeaderView { background-color: transparent; }
QHeaderView::section { background-color: {SURFACE}; color: {TEXT_MUTED}; border: none; border-bottom: 1px solid {BORDER}; padding: 8px 6px; font-weight: 600; font-size: 11px; }
QTableCornerButton::section { background-color: {SURFACE}; border: none; }

QProgressBar { background-color: {RAISED}; border: none; border-radius: 3px; height: 6px; text-align: center; color: transparent; }
QProgressBar::chunk { background-color: {ACCENT}; border-radius: 3px; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:vertical, QScrollBar::handle:horizontal { background-color: #2f3945; border-radius: 5px; min-height: 28px; min-width: 28px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background-color: #3d4854; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QSplitter::handle { background: transparent; }
QDialog { background-color: {BG}; }
QMessageBox { background-color: {SURFACE}; }
QSlider::groove:horizontal { height: 4px; background-color: {RAISED}; border-radius: 2px; }
QSlider::handle:horizontal { background-color: {ACCENT}; width: 14px; height: 14px; margin: -6px 0px; border-radius: 7px; }
QSlider::handle:horizontal:hover { background-color: {ACCENT_HOVER}; }
QSlider::sub-page:horizontal { background-color: {ACCENT_DIM}; border-radius: 2px; }

/* The keyboard focus ring: last, so it wins over hover and the variants; padding gives back the wider border, so nothing moves. */
QPushButton:focus { border: 2px solid {ACCENT}; padding: 6px 13px; }
QPushButton[variant="primary"]:focus { border-color: {TEXT}; }
QPushButton#NavButton:focus { border: 2px solid {ACCENT}; padding: 7px 8px; }
QCheckBox::indicator:focus, QRadioButton::indicator:focus { border: 2px solid {ACCENT}; width: 13px; height: 13px; }
QCheckBox::indicator:checked:focus, QRadioButton::indicator:checked:focus { border-color: {TEXT}; }
QTableView:focus { border-color: {ACCENT}; }
QSlider::handle:horizontal:focus { background-color: {TEXT}; border: 2px solid {ACCENT}; width: 10px; height: 10px; }
)QSS";

} // namespace

// Fills the template by plain text replacement. The keys carry both braces, so {TEXT} can't match
// inside {TEXT_DIM} and the order of the table doesn't matter. A placeholder used in the template
// but not listed here would stay in the sheet as it is, so a new one needs an entry.
QString stylesheet()
{
    const std::pair<QLatin1String, QString> values[] = {
        {"{BG}"_L1, T::BG},
        {"{SURFACE_ALT}"_L1, T::SURFACE_ALT},
        {"{SURFACE}"_L1, T::SURFACE},
        {"{RAISED}"_L1, T::RAISED},
        {"{BORDER_SOFT}"_L1, T::BORDER_SOFT},
        {"{BORDER}"_L1, T::BORDER},
        {"{TEXT_DIM}"_L1, T::TEXT_DIM},
        {"{TEXT_MUTED}"_L1, T::TEXT_MUTED},
        {"{TEXT}"_L1, T::TEXT},
        {"{ACCENT_HOVER}"_L1, T::ACCENT_HOVER},
        {"{ACCENT_DIM}"_L1, T::ACCENT_DIM},
        {"{ACCENT_SOFT}"_L1, T::ACCENT_SOFT},
        {"{ACCENT}"_L1, T::ACCENT},
        {"{POSITIVE}"_L1, T::POSITIVE},
        {"{NEGATIVE}"_L1, T::NEGATIVE},
        {"{WARNING}"_L1, T::WARNING},
        {"{MARKET_OPEN}"_L1, T::MARKET_OPEN},
        {"{MARKET_CLOSED}"_L1, T::MARKET_CLOSED},
        {"{RADIUS_SM}"_L1, QString::number(T::RADIUS_SM)},
        {"{RADIUS}"_L1, QString::number(T::RADIUS)},
        {"{PAD}"_L1, QString::number(T::PAD)},
        {"{FONT_SIZE_SMALL}"_L1, QString::number(T::FONT_SIZE - 1)},
        {"{FONT_SIZE_LARGE}"_L1, QString::number(T::FONT_SIZE + 1)},
        {"{MONO}"_L1, T::MONO},
    };
    // Read as Latin-1, so the template must keep to that character set. Trimming removes the line
    // breaks just inside the raw string's delimiters.
    QString css = QString::fromLatin1(STYLESHEET_TEMPLATE).trimmed();
    for (const auto& [key, value] : values)
        css.replace(key, value);
    return css;
}

// Sets style, font, palette and stylesheet for the whole application. The palette repeats the
// sheet's main colours for what the sheet doesn't reach, such as placeholder text and code that
// paints from the palette.
void apply_theme(QApplication& app)
{
    // Fusion draws the same on each platform and follows the palette, which native styles may
    // ignore in part. The application takes ownership of the style.
    app.setStyle(QStyleFactory::create(u"Fusion"_s));

    QFont font(preferred_font_family(), T::FONT_SIZE);
    font.setHintingPreference(QFont::PreferFullHinting);
    app.setFont(font);

    QPalette pal;
    pal.setColor(QPalette::Window, qcolor(T::BG));
    pal.setColor(QPalette::WindowText, qcolor(T::TEXT));
    pal.setColor(QPalette::Base, qcolor(T::SURFACE));
    pal.setColor(QPalette::AlternateBase, qcolor(T::SURFACE_ALT));
    pal.setColor(QPalette::Text, qcolor(T::TEXT));
    pal.setColor(QPalette::Button, qcolor(T::RAISED));
    pal.setColor(QPalette::ButtonText, qcolor(T::TEXT));
    pal.setColor(QPalette::Highlight, qcolor(T::ACCENT_DIM));
    pal.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    pal.setColor(QPalette::ToolTipBase, qcolor(T::RAISED));
    pal.setColor(QPalette::ToolTipText, qcolor(T::TEXT));
    pal.setColor(QPalette::PlaceholderText, qcolor(T::TEXT_MUTED));
    // setColor without a group writes the active, inactive and disabled groups alike, so these two
    // must come after the general Text and ButtonText lines, which would otherwise overwrite them.
    pal.setColor(QPalette::Disabled, QPalette::Text, qcolor(T::TEXT_MUTED));
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, qcolor(T::TEXT_MUTED));
    app.setPalette(pal);

    app.setStyleSheet(stylesheet());
}

// The cached image depends on radius, offset and colour, so a change to any of them drops it and
// the next draw builds a new one. Size and pixel ratio have no such signal and are compared in
// draw().
CachedDropShadow::CachedDropShadow(QObject* parent) : QGraphicsDropShadowEffect(parent)
{
    const auto forget = [this] { m_shadow = QImage(); };
    connect(this, &QGraphicsDropShadowEffect::blurRadiusChanged, this, forget);
    connect(this, &QGraphicsDropShadowEffect::offsetChanged, this, forget);
    connect(this, &QGraphicsDropShadowEffect::colorChanged, this, forget);
}

// Paints the shadow, then the widget over it. Blurring is the costly part, so its result is kept
// in m_shadow. The shadow comes from the alpha outline alone, so new text inside an opaque card of
// the same size needs no new blur.
void CachedDropShadow::draw(QPainter* painter)
{
    // With no blur and no offset the shadow would lie exactly beneath the widget, so it is left
    // out.
    if (blurRadius() <= 0 && offset().isNull()) {
        drawSource(painter);
        return;
    }
    // Where Qt's effect would place its padded pixmap, in device coordinates.
    const QRect area = boundingRectFor(sourceBoundingRect(Qt::DeviceCoordinates)).toAlignedRect();
    const qreal dpr = painter->device()->devicePixelRatio();
    // The image is measured in device pixels and the area in logical units: an area of 320 x 120
    // at a ratio of 2 needs an image of 640 x 240. Moving the window to a screen with another
    // ratio therefore also rebuilds it.
    if (m_shadow.isNull() || m_shadow.size() != area.size() * dpr || m_shadow.devicePixelRatio() != dpr) {
        QPoint at;
        // The padded mode leaves a transparent margin around the widget, which gives the blur and
        // the offset room to spread.
        const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &at, PadToEffectiveBoundingRect);
        if (source.isNull())
            return;
        // As QPixmapDropShadowFilter: the outline moved by the offset, its
        // alpha blurred, then filled with the shadow colour.
        QImage outline(source.size(), QImage::Format_ARGB32_Premultiplied);
        outline.setDevicePixelRatio(source.devicePixelRatio());
        // A new QImage holds undefined pixels, so it must be cleared before anything is drawn on
        // it.
        outline.fill(0);
        QPainter p(&outline);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawPixmap(offset(), source);
        p.end();
        QImage blurred(outline.size(), QImage::Format_ARGB32_Premultiplied);
        blurred.setDevicePixelRatio(source.devicePixelRatio());
        blurred.fill(0);
        p.begin(&blurred);
        // The last two arguments pick the faster blur and limit it to the alpha channel; colour
        // isn't needed because the fill below supplies it.
        qt_blurImage(&p, outline, blurRadius(), false, true);
        p.end();
        p.begin(&blurred);
        // SourceIn replaces the colour but scales its alpha by the alpha already there, which
        // turns the blurred outline into a soft shadow. With a shadow alpha of 120, a pixel half
        // covered after the blur ends at 60.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(blurred.rect(), color());
        p.end();
        m_shadow = std::move(blurred);
        // Counts the blurs really made; a draw served from the cache leaves it unchanged.
        ++m_blurs;
    }
    // The area is already in device coordinates, so the painter's own transform would shift the
    // image a second time. It is put back before the widget itself is drawn.
    const QTransform restore = painter->worldTransform();
    painter->setWorldTransform(QTransform());
    painter->drawImage(area.topLeft(), m_shadow);
    painter->setWorldTransform(restore);
    // Only the part of the widget that needs it, straight onto the device.
    drawSource(painter);
}

// Sets the effect up completely before attaching it, and returns the widget so the call can be
// nested in another. The shadow falls straight down by `offset`; `opacity` is an alpha from 0 to
// 255, not a fraction.
QWidget* shadow(QWidget* widget, qreal blur, qreal offset, int opacity)
{
    auto* effect = new CachedDropShadow(widget);
    effect->setBlurRadius(blur);
    effect->setOffset(0, offset);
    effect->setColor(QColor(0, 0, 0, opacity));
    widget->setGraphicsEffect(effect); // replaces (and deletes) any earlier effect
    return widget;
}

// The object name picks the matching stylesheet rule, which gives the line its colour, so the
// names must stay the same in both places. The frame has no parent; the caller places it in a
// layout, which takes it over.
QFrame* separator(bool vertical)
{
    auto* line = new QFrame;
    if (vertical) {
        line->setObjectName(u"VSeparator"_s);
        line->setFixedWidth(1);
    } else {
        line->setObjectName(u"Separator"_s);
        line->setFixedHeight(1);
    }
    return line;
}

namespace {

using Glyph = std::function<void(QPainter&, qreal)>;

// Each glyph draws in a square of side s from the painter's origin, in fractions of s, so it
// scales to any size; pen and colour come from draw_glyph. Here the handle starts 0.19 right of
// and below the centre of the lens, about 0.269 away, just outside its radius of 0.26.
void glyph_scanner(QPainter& p, qreal s)
{
    p.drawEllipse(QPointF(0.44 * s, 0.42 * s), 0.26 * s, 0.26 * s);
    p.drawLine(QPointF(0.63 * s, 0.61 * s), QPointF(0.80 * s, 0.78 * s));
}

// Three bars share a left edge at 0.22 and end at 0.74, 0.90 and 0.62.
void glyph_positions(QPainter& p, qreal s)
{
    const qreal x = 0.22 * s;
    p.drawLine(QPointF(x, 0.30 * s), QPointF(x + 0.52 * s, 0.30 * s));
    p.drawLine(QPointF(x, 0.50 * s), QPointF(x + 0.68 * s, 0.50 * s));
    p.drawLine(QPointF(x, 0.70 * s), QPointF(x + 0.40 * s, 0.70 * s));
}

void glyph_settings(QPainter& p, qreal s)
{
    const QPointF c(0.5 * s, 0.5 * s);
    p.drawEllipse(c, 0.16 * s, 0.16 * s);
    for (int i = 0; i < 6; ++i) {
        // Spoke 0 points straight up; screen y grows downwards.
        const double a = i * M_PI / 3.0;
        // Sine and cosine are swapped from the usual form to measure clockwise from the top: spoke
        // 1, at 60 degrees, has direction (0.866, -0.5), to the right and up.
        const QPointF dir(std::sin(a), -std::cos(a));
        p.drawLine(c + dir * (0.27 * s), c + dir * (0.36 * s));
    }
}

// A page with three lines of text. draw_glyph also falls back on this glyph for a name it doesn't
// know.
void glyph_logs(QPainter& p, qreal s)
{
    p.drawRoundedRect(QRectF(0.24 * s, 0.20 * s, 0.52 * s, 0.60 * s), 0.08 * s, 0.08 * s);
    for (qreal y : {0.36, 0.50, 0.64})
        p.drawLine(QPointF(0.36 * s, y * s), QPointF(0.64 * s, y * s));
}

void glyph_menu(QPainter& p, qreal s)
{
    for (qreal y : {0.32, 0.50, 0.68})
        p.drawLine(QPointF(0.24 * s, y * s), QPointF(0.76 * s, y * s));
}

// One path rather than three lines, so the pen's round joins apply at the corners. Smaller y is
// higher on screen, so the line rises to the right.
void glyph_chart(QPainter& p, qreal s)
{
    QPainterPath path(QPointF(0.20 * s, 0.70 * s));
    path.lineTo(0.40 * s, 0.44 * s);
    path.lineTo(0.58 * s, 0.58 * s);
    path.lineTo(0.80 * s, 0.26 * s);
    p.drawPath(path);
}

void glyph_logo(QPainter& p, qreal s)
{
    QPainterPath path(QPointF(0.16 * s, 0.74 * s));
    path.cubicTo(0.42 * s, 0.74 * s, 0.40 * s, 0.22 * s, 0.84 * s, 0.26 * s);
    p.drawPath(path);
    // The brush is set after the curve is drawn, because drawPath would otherwise fill the area
    // under it; it is meant for the end dot. draw_glyph's restore() undoes the change.
    p.setBrush(p.pen().color());
    p.drawEllipse(QPointF(0.84 * s, 0.26 * s), 0.07 * s, 0.07 * s);
}

void glyph_bell(QPainter& p, qreal s)
{
    // The two curves mirror each other about x = 0.50, so a change to one needs the same change in
    // the other. The rim runs past the dome by 0.06 on both sides, and the short line below it is
    // the clapper.
    QPainterPath dome(QPointF(0.28 * s, 0.66 * s));
    dome.cubicTo(0.34 * s, 0.56 * s, 0.28 * s, 0.22 * s, 0.50 * s, 0.22 * s);
    dome.cubicTo(0.72 * s, 0.22 * s, 0.66 * s, 0.56 * s, 0.72 * s, 0.66 * s);
    p.drawPath(dome);
    p.drawLine(QPointF(0.22 * s, 0.66 * s), QPointF(0.78 * s, 0.66 * s));
    p.drawLine(QPointF(0.45 * s, 0.78 * s), QPointF(0.55 * s, 0.78 * s));
}

// The pen width is a fraction of the glyph's side, like the coordinates: 0.085 at a side of 96
// gives a line of 8.16.
struct GlyphEntry {
    qreal pen_width;
    Glyph draw;
};

// Built on the first call and kept for the life of the program. The "logs" entry must stay, since
// draw_glyph uses it as its fallback without checking that it was found.
const QHash<QString, GlyphEntry>& ICONS()
{
    static const QHash<QString, GlyphEntry> icons = {
        {u"scanner"_s, {0.085, glyph_scanner}},   {u"positions"_s, {0.085, glyph_positions}},
        {u"settings"_s, {0.085, glyph_settings}}, {u"logs"_s, {0.085, glyph_logs}},
        {u"menu"_s, {0.09, glyph_menu}},          {u"chart"_s, {0.085, glyph_chart}},
        {u"logo"_s, {0.10, glyph_logo}},          {u"bell"_s, {0.085, glyph_bell}},
    };
    return icons;
}

} // namespace

// Written out by hand because a QHash has no fixed order. A new icon must be added both here and
// in ICONS().
QStringList icon_names()
{
    return {u"scanner"_s, u"positions"_s, u"settings"_s, u"logs"_s, u"menu"_s, u"chart"_s, u"logo"_s, u"bell"_s};
}

void draw_glyph(QPainter& painter, const QString& name, const QColor& colour, qreal s)
{
    const auto& icons = ICONS();
    auto it = icons.constFind(name);
    if (it == icons.constEnd())
        it = icons.constFind(u"logs"_s);
    // Saving and restoring keeps the caller's pen, brush and render hints as they were, whatever
    // the glyph changes.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(colour, it->pen_width * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    it->draw(painter, s);
    painter.restore();
}

// A size of 24 gives a pixmap of 96 x 96 pixels that still counts as 24 x 24 in layouts.
QIcon make_icon(const QString& name, const QColor& colour, int size)
{
    // Drawn at 4x and marked as such so the icon stays sharp on dense screens.
    const int edge = size * 4;
    QPixmap pm(edge, edge);
    // A new pixmap has undefined content, so it must be cleared for the background to be
    // transparent.
    pm.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is changed and copied into the icon.
        QPainter p(&pm);
        draw_glyph(p, name, colour, edge);
    }
    // Set after drawing on purpose: with the ratio already in place the painter would scale by 4
    // itself, and a glyph drawn at `edge` would run far outside the pixmap.
    pm.setDevicePixelRatio(4);
    return QIcon(pm);
}

// ---------------------------------------------------------------- Spinner

Spinner::Spinner(int size, const QColor& colour, QWidget* parent) : QWidget(parent), m_size(size), m_colour(colour)
{
    setFixedSize(m_size, m_size);
    // A tick about every 16 ms with 6 degrees each makes a full turn in 60 ticks, a little under a
    // second.
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, &Spinner::tick);
    hide();
}

// May be called again while running: the check keeps the timer from starting its interval over.
void Spinner::start()
{
    show();
    if (!m_timer.isActive())
        m_timer.start();
}

// Stops the timer as well as hiding, so an unseen spinner costs no ticks. The angle is kept, and
// the next start goes on from there.
void Spinner::stop()
{
    m_timer.stop();
    hide();
}

// 12 percent of the size but at least 2, so small spinners stay visible: 24 gives 2.88, while 14
// would give 1.68 and gets 2.
qreal Spinner::stroke_width() const
{
    return std::max(2.0, m_size * 0.12);
}

QSize Spinner::sizeHint() const
{
    return {m_size, m_size};
}

void Spinner::tick()
{
    m_angle = (m_angle + 6) % 360;
    update();
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const qreal w = stroke_width();
    // A stroke is centred on its outline, so the box is drawn in by half the stroke on each side.
    // At size 24 and width 2.88 it starts at 1.44 and is 21.12 wide, which puts the outer edge
    // exactly at 0 and 24.
    const QRectF box(w / 2, w / 2, m_size - w, m_size - w);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(qcolor(T::BORDER), w));
    p.drawEllipse(box);
    p.setPen(QPen(m_colour, w, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counterclockwise. The minus sign therefore
    // makes the arc turn clockwise, and 1600 is a span of 100 degrees.
    p.drawArc(box, -m_angle * 16, 1600);
}

// ---------------------------------------------------------------- StatusDot

StatusDot::StatusDot(int size, const QColor& colour, QWidget* parent) : QWidget(parent), m_size(size), m_colour(colour)
{
    // The dot is round but its widget is square; the attribute lets the background show through in
    // the corners.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(m_size, m_size);
}

void StatusDot::set_colour(const QColor& colour)
{
    // Setting the same colour again causes no repaint, so callers may do so on each status update.
    if (colour == m_colour)
        return;
    m_colour = colour;
    update();
}

QSize StatusDot::sizeHint() const
{
    return {m_size, m_size};
}

void StatusDot::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    QColor halo = m_colour;
    // The halo is the dot's own colour at 60 of 255, about 24 percent, and is drawn first so the
    // solid core covers its middle.
    halo.setAlpha(60);
    p.setBrush(halo);
    p.drawEllipse(QRectF(0, 0, m_size, m_size));
    // The core is smaller than the halo by 26 percent of the size, split evenly between the sides:
    // at size 10 it starts at 1.3 and is 7.4 wide.
    const qreal i = m_size * 0.26;
    p.setBrush(m_colour);
    p.drawEllipse(QRectF(i / 2, i / 2, m_size - i, m_size - i));
}

} // namespace kestrive
