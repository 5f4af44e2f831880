#pragma once
// The main window's frame (top bar, navigation rail, view headers) and the
// pieces every page and the sign-in window build from.

#include "base/clocks.h"
#include "base/config.h"
#include "core/data_models.h"

#include <QLabel>
#include <QPointF>
#include <QString>
#include <QTableView>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QFrame;
class QHBoxLayout;
class QMenu;
class QParallelAnimationGroup;
class QPropertyAnimation;
class QPushButton;
class QSortFilterProxyModel;
class QVBoxLayout;

namespace kestrive {

class FlashTableModel;
class StatusDot;

inline constexpr int RAIL_EXPANDED = 208;
inline constexpr int RAIL_COLLAPSED = 56;
inline constexpr int RAIL_ANIMATION_MS = 170;

// The top bar: title, New York clock and the market light. Never touches the
// network; the holiday calendar is pushed in.
class MarketStatusBar : public QWidget {
    Q_OBJECT
public:
    // `clock` is New York wall-clock now; a test passes one it walks.
    explicit MarketStatusBar(QWidget* parent = nullptr, DateTimeClock clock = {});

    void set_calendar(const MarketCalendar& calendar);
    // Once a second: the clock text always, the light only when the state changes.
    void tick();

    QLabel* title_label() const { return m_title; }
    QLabel* clock_label() const { return m_clock; }
    StatusDot* dot() const { return m_dot; }
    QLabel* state_label() const { return m_state; }
    const QTimer& timer() const { return m_timer; }
    const std::optional<MarketCalendar>& calendar() const { return m_calendar; }

private:
    DateTimeClock m_now;
    std::optional<MarketCalendar> m_calendar;
    QString m_shown_state;
    QLabel* m_title = nullptr;
    QLabel* m_clock = nullptr;
    StatusDot* m_dot = nullptr;
    QLabel* m_state = nullptr;
    QTimer m_timer;
};

// The collapsible navigation rail on the left.
class NavRail : public QWidget {
    Q_OBJECT
public:
    explicit NavRail(QWidget* parent = nullptr);

    // Checks the button of `index` without emitting selected.
    void set_current(int index);
    void toggle();

    bool is_expanded() const { return m_expanded; }
    QAbstractButton* button(int index) const;
    // The count shown on a view's button (hidden at 0).
    void set_badge(int index, int count);
    QLabel* badge(int index);
    int button_count() const { return int(m_buttons.size()); }
    QPushButton* collapse_button() const { return m_collapse; }
    QLabel* wordmark() const { return m_wordmark; }
    QParallelAnimationGroup* animation() const { return m_animation; }

Q_SIGNALS:
    void selected(int index);

private:
    void place_badge(QLabel* label) const;

    bool m_expanded = true;
    QButtonGroup* m_group = nullptr;
    std::vector<std::pair<QPushButton*, QString>> m_buttons;
    QPushButton* m_collapse = nullptr;
    QLabel* m_wordmark = nullptr;
    QParallelAnimationGroup* m_animation = nullptr;
    QPropertyAnimation* m_min_anim = nullptr;
    QPropertyAnimation* m_max_anim = nullptr;
};

// Title and subtitle of a view, with the view's own controls on the right.
class ViewHeader : public QWidget {
    Q_OBJECT
public:
    ViewHeader(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;
    QHBoxLayout* actions = nullptr;
};

struct ViewPage {
    QVBoxLayout* layout;
    ViewHeader* header;
};

struct ActionStrip {
    QFrame* widget;
    QHBoxLayout* layout;
};

struct SettingsCard {
    QFrame* widget;
    QVBoxLayout* layout;
};

// A table whose first column stays at the left while the others scroll
// sideways: a second view laid over it shows that column on the same model,
// selection and delegate. The second view lets the mouse through, so clicks,
// double-clicks, menus and tooltips on its cells are this view's own.
//
// The header's context menu shows, hides and moves columns; the first column
// is neither hidden nor moved. The layout is kept by column header, so a
// stored one survives columns being added later.
class FrozenTableView : public QTableView {
    Q_OBJECT
public:
    explicit FrozenTableView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;
    QModelIndex indexAt(const QPoint& pos) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

    QTableView* frozen_view() const { return m_frozen; }

    // What "Reset columns" goes back to: every column's width and whether it
    // starts shown, by logical index.
    void set_column_defaults(std::vector<int> widths, std::vector<bool> shown);
    void reset_columns();
    // {"order": [headers in visual order], "hidden": [headers]}
    nlohmann::ordered_json column_layout() const;
    // Anything unusable in `layout` (not an object, unknown or repeated names,
    // wrong types) falls back to the defaults; never throws.
    void restore_column_layout(const nlohmann::ordered_json& layout);
    void set_column_shown(int logical, bool shown);
    // One step left (-1) or right (+1) among the shown columns.
    void move_column(int logical, int step);
    // The header menu for the section at `logical` (-1: none in particular).
    void fill_column_menu(QMenu* menu, int logical);

Q_SIGNALS:
    // The user changed which columns show or their order.
    void columnsChanged();

protected:
    void updateGeometries() override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sync_frozen();
    void place_frozen();
    void show_header_menu(QHeaderView* header, const QPoint& pos);
    void apply_order(const std::vector<int>& order);
    int logical_of(const QString& header) const;

    QTableView* m_frozen = nullptr;
    QWidget* m_edge = nullptr;
    std::vector<int> m_default_widths;
    std::vector<bool> m_default_shown;
    bool m_arranging = false;
    // The last press handed on from the frozen column, to pair a double-click.
    Qt::MouseButton m_last_press_button = Qt::NoButton;
    ulong m_last_press_ms = 0;
    QPointF m_last_press_at;
};

// A one-line label that ends a text too long for it at the last whole word
// that fits, with "…", and then carries the whole text in its tooltip.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    // The text as it shows at the label's width.
    QString shown_text() const;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // `shown`: the text as it paints now (shown_text()).
    void refresh_tooltip(const QString& shown);
    bool m_tip_is_ours = false;
};

// `text` whole when it fits `width`, else its longest run of whole words that
// fits with "…" after it (trailing separators dropped), else "…" alone.
QString elide_at_word(const QString& text, const QFontMetrics& metrics, int width);

// Lays `page` out as a view: margins, spacing and its header on top.
ViewPage page_layout(QWidget* page, const QString& title, const QString& subtitle);
// The raised strip under a view's header.
ActionStrip action_bar();
// A sortable, single-row-selecting table over `proxy`, its columns as wide as `source` asks.
FrozenTableView* make_table(QSortFilterProxyModel* proxy, FlashTableModel* source);
// Restores `table`'s column layout from settings[key] and writes every change
// the user makes back there, saving the settings file.
void keep_column_layout(FrozenTableView* table, nlohmann::ordered_json& settings, const char* key);
// A pill-shaped status label's style sheet.
QString badge_style(const QString& colour, const QString& background = {});
// Applies a changed dynamic property to the widget's style.
void repolish(QWidget* widget);
// A card of the Settings view: caption, description, then its controls.
SettingsCard settings_card(const QString& heading, const QString& description);

} // namespace kestrive
