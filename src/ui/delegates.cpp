/*
 * Paints table cells and header sections directly instead of leaving them to the style, from
 * values the model returns under its roles. The free functions work out rectangles, points,
 * colours and font weights without a painter, and the two paint methods put the results on screen.
 * For a cell, the flash progress is read first and decides both the wash behind the text and the
 * style of the text. Layers are painted back to front, so their order in paint() matters.
 */
#include "ui/delegates.h"

#include "ui/models.h"
#include "ui/theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace kestrive {

using namespace Qt::StringLiterals;

// The cast cuts the fraction off: a channel going from 100 to 255 at 0.5 comes to 177.5 and is
// stored as 177.
QColor blend(const QColor& base, const QColor& over, double amount)
{
    const double a = std::clamp(amount, 0.0, 1.0);
    const auto mix = [a](int b, int o) { return int(b + (o - b) * a); };
    return QColor(mix(base.red(), over.red()), mix(base.green(), over.green()), mix(base.blue(), over.blue()));
}

// Inset further than selection_rect, so a selected cell still frames its wash: a 100 x 26 cell has
// a 98 x 23 wash inside a 100 x 25 selection.
QRectF wash_rect(const QRectF& cell)
{
    return cell.adjusted(1, 1.5, -1, -1.5);
}

QRectF selection_rect(const QRectF& cell)
{
    return cell.adjusted(0, 0.5, 0, -0.5);
}

// Shared by elided_cell_text and paint(): the text must be cut to the same width it is drawn in,
// or it would be clipped or shortened too early.
QRectF text_rect(const QRectF& cell)
{
    return cell.adjusted(6, 0, -6, 0);
}

int wash_alpha(double progress)
{
    return int(FLASH_ALPHA * progress);
}

// The base colour is picked first and the flash then lightens it, so a flashing gain or loss keeps
// its hue. At progress 1 a channel of 100 moves 0.55 of the way to 255 and becomes 185. A signed
// cell without a number falls through to the dash test.
CellText cell_text_style(const QString& text, bool is_signed, std::optional<double> numeric, double progress)
{
    static const QColor text_colour = qcolor(T::TEXT);
    static const QColor muted = qcolor(T::TEXT_MUTED);
    static const QColor positive = qcolor(T::POSITIVE);
    static const QColor negative = qcolor(T::NEGATIVE);

    CellText style{text_colour, QFont::Normal, true};
    if (is_signed && numeric)
        style.colour = *numeric >= 0 ? positive : negative; // zero reads as positive
    else if (text == QString(QChar(0x2014)))
        style.colour = muted;

    // A flash outranks the signed weight: a signed cell is demi-bold while it flashes and returns
    // to medium when progress reaches 0.
    if (progress > 0) {
        style.colour = blend(style.colour, QColor(0xff, 0xff, 0xff), FLASH_TEXT_BLEND * progress);
        style.weight = QFont::DemiBold;
        style.keep_font_weight = false;
    } else if (is_signed) {
        style.weight = QFont::Medium;
        style.keep_font_weight = false;
    }
    return style;
}

QString elided_cell_text(const QString& text, const QFont& font, const QRectF& cell)
{
    return QFontMetricsF(font).elidedText(text, Qt::ElideRight, text_rect(cell).width());
}

QRectF sparkline_rect(const QRectF& cell)
{
    QRectF box = cell.adjusted(8, 7, -8, -7);
    // setWidth keeps the left edge, so the box has to be centred again. A 120 px cell leaves 104
    // px, which is cut to 72 with 24 px free on each side.
    if (box.width() > SPARKLINE_MAX_WIDTH) {
        box.setWidth(SPARKLINE_MAX_WIDTH);
        box.moveCenter(cell.center());
    }
    return box;
}

QPolygonF sparkline_points(const QList<double>& figures, const QRectF& box)
{
    QPolygonF points;
    // minmax_element returns the end iterator for an empty list, which must not be dereferenced
    // below.
    if (figures.isEmpty())
        return points;
    const auto [lo_it, hi_it] = std::minmax_element(figures.begin(), figures.end());
    const double lo = *lo_it;
    const double span = *hi_it - lo;
    const int n = int(figures.size());
    for (int i = 0; i < n; ++i) {
        // A single figure sits in the middle, since n - 1 would divide by zero. For the figures 1,
        // 3, 2 in a 72 px box, x is 0, 36 and 72 from the left and y is the bottom, the top and
        // half way up.
        const double x = n == 1 ? box.center().x() : box.left() + box.width() * i / (n - 1);
        const double y = span > 0 ? box.bottom() - box.height() * (figures[i] - lo) / span : box.center().y();
        points << QPointF(x, y);
    }
    return points;
}

QRectF alert_badge_rect(const QRectF& cell)
{
    const double d = 7.0;
    return QRectF(cell.right() - 6 - d, cell.center().y() - d / 2, d, d);
}

// The arrow covers 12 to 4 px from the section's right edge, inside the 14 px that paintSection
// keeps free of text when sorted.
QPolygonF sort_arrow(const QRectF& section, Qt::SortOrder order)
{
    const double cx = section.right() - 8;
    const double cy = section.center().y() + 1;
    const double hw = 4.0;
    const double h = 3.0;
    if (order == Qt::AscendingOrder)
        return QPolygonF({QPointF(cx - hw, cy + h / 2), QPointF(cx + hw, cy + h / 2), QPointF(cx, cy - h)});
    return QPolygonF({QPointF(cx - hw, cy - h / 2), QPointF(cx + hw, cy - h / 2), QPointF(cx, cy + h)});
}

double header_point_size(double font_point_size)
{
    return std::max(8.0, font_point_size - 0.5);
}

// ---------------------------------------------------------------- SignedFlashDelegate

SignedFlashDelegate::SignedFlashDelegate(QObject* parent)
    : QStyledItemDelegate(parent), m_surface(qcolor(T::SURFACE)), m_surface_alt(qcolor(T::SURFACE_ALT)),
      m_selection(qcolor(T::ACCENT)), m_trend(qcolor(T::ACCENT)), m_alert(qcolor(T::WARNING))
{
    // Selection and trend start from the same accent; only the selection is made translucent, so
    // the sparkline stays solid.
    m_selection.setAlpha(SELECTION_ALPHA);
}

// The base class is not called, so whatever a cell shows has to be painted here. save() and
// restore() bracket the work because the view goes on using the same painter for other cells.
void SignedFlashDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QRectF cell = option.rect;

    // The view's row, so the stripes stay in order whatever the sort.
    painter->fillRect(cell, index.row() % 2 ? m_surface_alt : m_surface);

    // Stays 0 for a cell without a flash, which cell_text_style takes as the steady look.
    double progress = 0.0;
    const QVariant flash = index.data(FLASH_ROLE);
    if (flash.canConvert<FlashState>()) {
        const FlashState state = flash.value<FlashState>();
        progress = state.progress;
        if (progress > 0) {
            QColor wash = state.up ? T::FLASH_UP : T::FLASH_DOWN;
            wash.setAlpha(wash_alpha(progress));
            painter->setPen(Qt::NoPen);
            painter->setBrush(wash);
            painter->drawRoundedRect(wash_rect(cell), CELL_RADIUS, CELL_RADIUS);
        }
    }

    // Over the wash but under the text: the translucent fill lets a flash show through and does
    // not tint the figures.
    if (option.state & QStyle::State_Selected) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(m_selection);
        painter->drawRoundedRect(selection_rect(cell), CELL_RADIUS, CELL_RADIUS);
    }

    const QString text = index.data(Qt::DisplayRole).toString();
    if (!text.isEmpty()) {
        const QVariant numeric_v = index.data(NUMERIC_ROLE);
        std::optional<double> numeric;
        if (is_number(numeric_v))
            numeric = numeric_v.toDouble();
        const CellText style = cell_text_style(text, index.data(SIGNED_ROLE).toBool(), numeric, progress);

        QFont font = option.font;
        if (!style.keep_font_weight)
            font.setWeight(style.weight);
        painter->setFont(font);
        painter->setPen(style.colour);

        // The role may hold a plain int or a Qt::Alignment, and each needs its own conversion;
        // without the role the text is centred.
        Qt::Alignment align = Qt::AlignCenter;
        const QVariant align_v = index.data(Qt::TextAlignmentRole);
        if (align_v.isValid())
            align = align_v.typeId() == QMetaType::Int ? Qt::Alignment(align_v.toInt())
                                                       : qvariant_cast<Qt::Alignment>(align_v);

        painter->drawText(text_rect(cell), int(align), elided_cell_text(text, font, cell));
    }

    // Separate from the text branch, so a cell with no display text can still show a sparkline.
    // One figure gives just the dot, as a line needs two points.
    const QVariant trend = index.data(TREND_ROLE);
    if (trend.canConvert<QList<double>>()) {
        const QPolygonF points = sparkline_points(trend.value<QList<double>>(), sparkline_rect(cell));
        if (!points.isEmpty()) {
            painter->setBrush(Qt::NoBrush);
            // A cosmetic 1 px pen takes the raster engine's fast stroker: a full
            // table of sparklines then costs little more than the cells' text.
            QPen line(m_trend, 1.0);
            line.setCosmetic(true);
            painter->setPen(line);
            if (points.size() > 1)
                painter->drawPolyline(points);
            // The latest day stands out, so the direction reads at a glance.
            painter->setPen(Qt::NoPen);
            painter->setBrush(m_trend);
            painter->drawEllipse(points.back(), 2.2, 2.2);
        }
    }

    if (index.data(ALERT_ROLE).toBool()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(m_alert);
        painter->drawEllipse(alert_badge_rect(cell));
    }
    painter->restore();
}

QSize SignedFlashDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(std::max(size.height(), MIN_ROW_HEIGHT));
    return size;
}

// ---------------------------------------------------------------- SortHeaderView

SortHeaderView::SortHeaderView(Qt::Orientation orientation, QWidget* parent) : QHeaderView(orientation, parent)
{
    setSectionsClickable(true);
    setHighlightSections(false);
    setSortIndicatorShown(true);
    setDefaultAlignment(Qt::AlignCenter);
    setFixedHeight(HEADER_HEIGHT);
}

// Draws the whole section without the base class, so label, underline and arrow all come from
// here.
void SortHeaderView::paintSection(QPainter* painter, const QRect& rect, int logical_index) const
{
    static const QColor surface = qcolor(T::SURFACE);
    static const QColor border = qcolor(T::BORDER);
    static const QColor accent = qcolor(T::ACCENT);
    static const QColor muted = qcolor(T::TEXT_MUTED);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QRectF r = rect;
    painter->fillRect(r, surface);
    painter->setPen(QPen(border, 1));
    // Through the centre of the section's last pixel row, so the 1 px line is crisp.
    const double y = rect.bottom() + 0.5;
    painter->drawLine(QPointF(r.left(), y), QPointF(r.right(), y));

    QString label;
    if (model())
        label = model()->headerData(logical_index, orientation(), Qt::DisplayRole).toString();
    const bool sorted = isSortIndicatorShown() && sortIndicatorSection() == logical_index;

    QFont f = font();
    f.setWeight(QFont::DemiBold);
    // pointSizeF() is -1 for a font sized in pixels; such a font keeps its size.
    if (f.pointSizeF() > 0)
        f.setPointSizeF(header_point_size(f.pointSizeF()));
    painter->setFont(f);
    painter->setPen(sorted ? accent : muted);

    // Just the horizontal part of the model's alignment is used; the label stays vertically
    // centred whatever the model says.
    Qt::Alignment align = Qt::AlignCenter;
    if (model()) {
        const QVariant align_v = model()->headerData(logical_index, orientation(), Qt::TextAlignmentRole);
        if (align_v.isValid())
            align = (qvariant_cast<Qt::Alignment>(align_v) & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter;
    }
    const QRectF box = r.adjusted(5, 0, sorted ? -14 : -5, 0);
    painter->drawText(box, int(align), QFontMetricsF(f).elidedText(label, Qt::ElideRight, box.width()));

    if (sorted) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(accent);
        painter->drawPolygon(sort_arrow(r, sortIndicatorOrder()));
    }
    painter->restore();
}

} // namespace kestrive
