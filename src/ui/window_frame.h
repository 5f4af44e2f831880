#pragma once
// The main window's frame (top bar, navigation rail, view headers) and the
// pieces every page and the sign-in window build from.

#include "base/clocks.h"
#include "base/config.h"
#include "core/data_models.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QFrame;
class QHBoxLayout;
class QLabel;
class QParallelAnimationGroup;
class QPropertyAnimation;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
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

// Lays `page` out as a view: margins, spacing and its header on top.
ViewPage page_layout(QWidget* page, const QString& title, const QString& subtitle);
// The raised strip under a view's header.
ActionStrip action_bar();
// A sortable, single-row-selecting table over `proxy`, its columns as wide as `source` asks.
QTableView* make_table(QSortFilterProxyModel* proxy, FlashTableModel* source);
// A pill-shaped status label's style sheet.
QString badge_style(const QString& colour, const QString& background = {});
// Applies a changed dynamic property to the widget's style.
void repolish(QWidget* widget);
// A card of the Settings view: caption, description, then its controls.
SettingsCard settings_card(const QString& heading, const QString& description);

} // namespace kestrive
