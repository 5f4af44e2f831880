#pragma once

#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QList>
#include <QPolygonF>
#include <QRectF>
#include <QStyledItemDelegate>

#include <optional>

namespace kestrive {

inline constexpr int CELL_RADIUS = 5;
inline constexpr int FLASH_ALPHA = 90;
inline constexpr int SELECTION_ALPHA = 56;
inline constexpr double FLASH_TEXT_BLEND = 0.55;
inline constexpr int MIN_ROW_HEIGHT = 26;
inline constexpr int HEADER_HEIGHT = 34;

// base + (over - base) x amount per channel, amount clamped to 0..1, truncated, opaque.
QColor blend(const QColor& base, const QColor& over, double amount);

// Geometry and colours of one cell, computed without a paint device so they
// can be checked directly; paint() draws exactly these.
QRectF wash_rect(const QRectF& cell);
QRectF selection_rect(const QRectF& cell);
QRectF text_rect(const QRectF& cell);
// Alpha of the wash at a flash's progress (whole part of 90 x progress).
int wash_alpha(double progress);

struct CellText {
    QColor colour;
    QFont::Weight weight;
    bool keep_font_weight; // neither flashing nor signed: the option's own weight
};
// numeric: NUMERIC_ROLE's number, if any; progress: FLASH_ROLE's, 0 when none.
CellText cell_text_style(const QString& text, bool is_signed, std::optional<double> numeric, double progress);

// The text as drawn: elided at the right to the cell less 6 px on each side.
QString elided_cell_text(const QString& text, const QFont& font, const QRectF& cell);

// The "FF trend" sparkline: a box centred in the cell, at most SPARKLINE_MAX_WIDTH
// wide, and the figures (oldest first) spread across it, lowest at the bottom;
// a flat series runs through the middle. Empty for no figures.
inline constexpr double SPARKLINE_MAX_WIDTH = 72.0;
QRectF sparkline_rect(const QRectF& cell);
QPolygonF sparkline_points(const QList<double>& figures, const QRectF& box);
// The alert badge: a small dot at the right end of the ticker cell.
QRectF alert_badge_rect(const QRectF& cell);

// The sort arrow: up for ascending, down for descending.
QPolygonF sort_arrow(const QRectF& section, Qt::SortOrder order);
// max(8.0, size - 0.5): headers never shrink below 8 points.
double header_point_size(double font_point_size);

class SignedFlashDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit SignedFlashDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QColor m_surface;
    QColor m_surface_alt;
    QColor m_selection;
    QColor m_trend;
    QColor m_alert;
};

class SortHeaderView : public QHeaderView {
    Q_OBJECT
public:
    explicit SortHeaderView(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logical_index) const override;
};

} // namespace kestrive
