/*
 * Builds the widgets around the application's pages: a market status bar, a collapsible navigation
 * rail, page headers and cards, a table with a pinned first column, and a label that shortens at
 * word ends. The table is the intricate part: a second view lies over its left edge, shares its
 * model and selection, and has its header, scrolling and mouse input kept in step by guarded
 * signals and an event filter. make_table assembles such a table, and keep_column_layout then ties
 * its columns to the settings through columnsChanged. Headers and delegates have to be in place
 * before the model is set, as setting it wires the two views together.
 */
#include "ui/window_frame.h"

#include "core/market_clock.h"
#include "ui/delegates.h"
#include "ui/dialogs.h"
#include "ui/login.h"
#include "ui/models.h"
#include "ui/theme.h"

#include <QAction>
#include <QButtonGroup>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QEasingCurve>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QStyleHints>
#include <QTableView>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <set>

namespace kestrive {

using namespace Qt::StringLiterals;

// ------------------------------------------------------------------ MarketStatusBar

MarketStatusBar::MarketStatusBar(QWidget* parent, DateTimeClock clock)
    : QWidget(parent), m_now(clock ? std::move(clock) : DateTimeClock([] { return nyc_now(); }))
{
    setObjectName(u"TopBar"_s);
    // A plain QWidget subclass does not paint a style sheet background unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(10);
    m_title = new QLabel(window_title(u"Kestrive"_s));
    m_title->setObjectName(u"TopBarTitle"_s);
    row->addWidget(m_title);
    row->addStretch();
    m_clock = new QLabel;
    m_clock->setObjectName(u"TopBarClock"_s);
    row->addWidget(m_clock);
    // The closed colour is a starting value; the first tick corrects it.
    m_dot = new StatusDot(12, qcolor(T::MARKET_CLOSED));
    row->addWidget(m_dot);
    m_state = new QLabel;
    m_state->setObjectName(u"TopBarState"_s);
    row->addWidget(m_state);

    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &MarketStatusBar::tick);
    m_timer.start();
    // Called once by hand, as the timer's first signal comes a second later and the labels would
    // be blank until then.
    tick();
}

void MarketStatusBar::set_calendar(const MarketCalendar& calendar)
{
    m_calendar = calendar;
    // Forgetting the shown state makes the next tick treat its state as new. Without this, a
    // calendar that leaves the market open or closed as before would not update the tooltip.
    m_shown_state.clear();
    tick();
}

void MarketStatusBar::tick()
{
    // Read once, so the clock text and the market state describe the same instant.
    const QDateTime now = m_now();
    m_clock->setText(format_nyc(now));
    const MarketStatus status = market_status(now, m_calendar);
    // The clock changes with the ticks, but the rest is skipped while the state stands. This
    // spares a restyle per second, and it means the tooltip is renewed on a change of state, not
    // in between.
    if (status.state == m_shown_state)
        return;
    m_shown_state = status.state;
    const bool open = status.state == OPEN;
    m_dot->set_colour(qcolor(open ? T::MARKET_OPEN : T::MARKET_CLOSED));
    m_state->setText(open ? u"OPEN"_s : u"CLOSED"_s);
    m_state->setProperty("tone", open ? u"open"_s : u"closed"_s);
    // Qt does not re-evaluate style rules when a dynamic property changes, so the new tone would
    // not show without this.
    repolish(m_state);
    // The casts give the braced list one element type, which the loop needs.
    for (QWidget* w : {static_cast<QWidget*>(m_dot), static_cast<QWidget*>(m_state), static_cast<QWidget*>(m_clock),
                       static_cast<QWidget*>(this)})
        w->setToolTip(status.tooltip);
}

// ------------------------------------------------------------------ NavRail

NavRail::NavRail(QWidget* parent) : QWidget(parent)
{
    setObjectName(u"Sidebar"_s);
    setAttribute(Qt::WA_StyledBackground, true);
    // Sets the minimum and maximum width together, the two properties that the animation later
    // moves.
    setFixedWidth(RAIL_EXPANDED);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 14, 10, 14);
    layout->setSpacing(4);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* glyph = new QLabel;
    glyph->setPixmap(make_icon(u"logo"_s, qcolor(T::ACCENT), 22).pixmap(22, 22));
    glyph->setFixedWidth(24);
    header->addWidget(glyph);
    m_wordmark = new QLabel(u"Kestrive"_s);
    m_wordmark->setStyleSheet(u"font-weight: 600; font-size: 13px; color: %1;"_s.arg(T::TEXT));
    header->addWidget(m_wordmark);
    header->addStretch();
    layout->addLayout(header);
    layout->addSpacing(14);

    m_group = new QButtonGroup(this);
    m_group->setExclusive(true);
    const std::pair<QString, QString> views[] = {
        {u"Scanner"_s, u"scanner"_s}, {u"Positions"_s, u"positions"_s}, {u"Settings"_s, u"settings"_s},
        {u"Logs"_s, u"logs"_s},       {u"Alerts"_s, u"bell"_s},
    };
    // Ids run from 0 in the order of the list, so Scanner is 0 and Alerts is 4. The selected
    // signal, set_current, button and badge use these numbers; reordering the list changes what
    // they mean.
    int id = 0;
    for (const auto& [label, icon] : views) {
        // The two leading spaces set the text off from the icon. toggle writes the same prefix
        // again, so both places must agree.
        auto* button = new QPushButton(u"  "_s + label);
        button->setObjectName(u"NavButton"_s);
        button->setCheckable(true);
        button->setIcon(make_icon(icon, qcolor(T::TEXT_DIM), 18));
        button->setIconSize(QSize(18, 18));
        button->setMinimumHeight(38);
        button->setCursor(Qt::PointingHandCursor);
        // The tooltip and accessible name stay when the rail collapses and the button's text is
        // removed.
        button->setToolTip(label);
        button->setAccessibleName(label);
        m_group->addButton(button, id++);
        layout->addWidget(button);
        // Keeps the label apart from the button, because collapsing empties the button's own text.
        m_buttons.emplace_back(button, label);
    }
    // idClicked reports clicks, not checks made by code, so set_current moves the highlight
    // without emitting selected.
    connect(m_group, &QButtonGroup::idClicked, this, &NavRail::selected);

    layout->addStretch();
    layout->addWidget(separator());
    layout->addSpacing(6);
    m_collapse = new QPushButton(u"  Collapse"_s);
    m_collapse->setObjectName(u"NavButton"_s);
    m_collapse->setIcon(make_icon(u"menu"_s, qcolor(T::TEXT_MUTED), 18));
    m_collapse->setIconSize(QSize(18, 18));
    m_collapse->setMinimumHeight(34);
    m_collapse->setCursor(Qt::PointingHandCursor);
    m_collapse->setAccessibleName(u"Collapse"_s);
    layout->addWidget(m_collapse);
    connect(m_collapse, &QPushButton::clicked, this, &NavRail::toggle);

    // Minimum and maximum width run in parallel with equal values, which pins the rail to one
    // width at each moment; moving one alone would leave the layout free to choose.
    m_animation = new QParallelAnimationGroup(this);
    m_min_anim = new QPropertyAnimation(this, "minimumWidth", m_animation);
    m_max_anim = new QPropertyAnimation(this, "maximumWidth", m_animation);
    for (QPropertyAnimation* anim : {m_min_anim, m_max_anim}) {
        anim->setDuration(RAIL_ANIMATION_MS);
        anim->setEasingCurve(QEasingCurve::InOutCubic);
        m_animation->addAnimation(anim);
    }
}

// Null for an id outside the group.
QAbstractButton* NavRail::button(int index) const
{
    return m_group->button(index);
}

QLabel* NavRail::badge(int index)
{
    // Creates the badge on first use and finds it by object name afterwards, so a button gets at
    // most one. An unknown index gives null, which set_badge turns into no action.
    auto* b = qobject_cast<QPushButton*>(m_group->button(index));
    if (!b)
        return nullptr;
    if (auto* existing = b->findChild<QLabel*>(u"NavBadge"_s, Qt::FindDirectChildrenOnly))
        return existing;
    auto* label = new QLabel(b);
    label->setObjectName(u"NavBadge"_s);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumWidth(18);
    label->setFixedHeight(18);
    label->setStyleSheet(u"#NavBadge { background-color: %1; color: #06101f; border-radius: 9px; padding: 0 5px; "
                         "font-size: 10px; font-weight: 700; }"_s.arg(T::ACCENT));
    // Starts hidden; set_badge shows it once there is something to count.
    label->hide();
    auto* row = new QHBoxLayout(b);
    row->addStretch();
    row->addWidget(label);
    // Has to follow the layout's creation, since placing works through the layout of the label's
    // parent.
    place_badge(label);
    return label;
}

void NavRail::set_badge(int index, int count)
{
    QLabel* label = badge(index);
    if (!label)
        return;
    // A count of 99 is written out and 100 becomes "99+", to keep the badge narrow. The accessible
    // name still carries the exact number, and a count of zero hides the badge.
    label->setText(count > 99 ? u"99+"_s : QString::number(count));
    label->setAccessibleName(u"%1 new"_s.arg(count));
    label->setVisible(count > 0);
}

// The cast relies on badge() having given the button a QHBoxLayout, so this is for labels made
// there.
void NavRail::place_badge(QLabel* label) const
{
    // Beside the label when expanded; on the glyph's corner when only the glyph shows.
    auto* row = static_cast<QHBoxLayout*>(label->parentWidget()->layout());
    if (m_expanded) {
        row->setContentsMargins(0, 0, 10, 0);
        row->setAlignment(label, Qt::AlignVCenter);
    } else {
        row->setContentsMargins(0, 1, 0, 0);
        row->setAlignment(label, Qt::AlignTop);
    }
}

// An index without a button is ignored, leaving the current choice as it was.
void NavRail::set_current(int index)
{
    if (QAbstractButton* b = m_group->button(index))
        b->setChecked(true);
}

void NavRail::toggle()
{
    // Flipped first, because the texts, the badge positions and the target width below are taken
    // from it. Texts switch at once, while the width follows through the animation.
    m_expanded = !m_expanded;
    const int target = m_expanded ? RAIL_EXPANDED : RAIL_COLLAPSED;
    for (const auto& [button, label] : m_buttons)
        button->setText(m_expanded ? u"  "_s + label : QString());
    m_collapse->setText(m_expanded ? u"  Collapse"_s : QString());
    m_wordmark->setVisible(m_expanded);
    for (const auto& entry : m_buttons) {
        if (auto* label = entry.first->findChild<QLabel*>(u"NavBadge"_s, Qt::FindDirectChildrenOnly))
            place_badge(label);
    }

    // Stopped before the width is read and new end points are set, so the old run cannot go on
    // moving the rail.
    m_animation->stop();
    // From where the rail is now, so a reversal mid-flight does not jump.
    const int from = width();
    for (QPropertyAnimation* anim : {m_min_anim, m_max_anim}) {
        anim->setStartValue(from);
        anim->setEndValue(target);
    }
    m_animation->start();
}

// ------------------------------------------------------------------ ViewHeader

ViewHeader::ViewHeader(const QString& title_text, const QString& subtitle_text, QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    title = new QLabel(title_text);
    title->setProperty("role", u"title"_s);
    subtitle = new QLabel(subtitle_text);
    subtitle->setProperty("role", u"subtitle"_s);
    column->addWidget(title);
    column->addWidget(subtitle);
    row->addLayout(column);
    row->addStretch();
    // Left empty for the page to add its buttons; the stretch before it pushes them to the right
    // edge.
    actions = new QHBoxLayout;
    actions->setSpacing(8);
    row->addLayout(actions);
}

// ------------------------------------------------------------------ page pieces

ViewPage page_layout(QWidget* page, const QString& title, const QString& subtitle)
{
    // Constructing the layout on the page installs it there, so the page must not have a layout
    // yet. The header becomes the page's child; both are returned for the caller to fill.
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);
    auto* header = new ViewHeader(title, subtitle);
    layout->addWidget(header);
    return {layout, header};
}

ActionStrip action_bar()
{
    // The bar has no parent, so the caller owns it until it is placed in a layout.
    auto* bar = new QFrame;
    bar->setObjectName(u"ActionBar"_s);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    shadow(bar, 20, 3, 70);
    return {bar, layout};
}

// ------------------------------------------------------------------ FrozenTableView

namespace {

// The column that stays put: the ticker, first in both tables.
constexpr int FROZEN = 0;
// Stored layouts are read only this far.
constexpr std::size_t MAX_STORED_COLUMNS = 256;

} // namespace

// Lays a second table view over the left edge and shows just column 0 in it. The main table keeps
// the input, the scrolling and the layout; the overlay mirrors them. Most connections below run
// both ways, and they come to rest because either side acts on a real difference alone.
FrozenTableView::FrozenTableView(QWidget* parent) : QTableView(parent)
{
    m_frozen = new QTableView(this);
    m_frozen->setObjectName(u"FrozenColumn"_s);
    m_frozen->setHorizontalHeader(new SortHeaderView(Qt::Horizontal, m_frozen));
    // Keyboard focus stays with the main table, so arrow keys work the same after a click on the
    // pinned column.
    m_frozen->setFocusPolicy(Qt::NoFocus);
    m_frozen->verticalHeader()->hide();
    m_frozen->setFrameShape(QFrame::NoFrame);
    m_frozen->setStyleSheet(u"QTableView#FrozenColumn { border: none; border-radius: 0px; }"_s);
    // The bars are hidden but still hold the scroll position, which is how the two views are kept
    // level.
    m_frozen->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_frozen->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_frozen->setShowGrid(false);
    m_frozen->setWordWrap(false);
    m_frozen->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The cells' clicks, wheel, hover and tooltips belong to the table underneath:
    // past the transparent viewport they reach the frozen view's frame, which hands
    // them on (a scroll area's frame would let them climb past the table).
    m_frozen->viewport()->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_frozen->installEventFilter(this);
    m_frozen->horizontalHeader()->setStretchLastSection(false);

    // A hairline marks the frozen edge once columns pass under it.
    m_edge = new QWidget(this);
    m_edge->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_edge->setAttribute(Qt::WA_StyledBackground, true);
    m_edge->setStyleSheet(u"background-color: %1;"_s.arg(T::BORDER));
    m_edge->hide();

    // Scrolling by whole columns would jump; by pixels, columns slide under the pinned one.
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A loop is avoided because setValue emits nothing when the value is already there.
    connect(verticalScrollBar(), &QAbstractSlider::valueChanged, m_frozen->verticalScrollBar(),
            &QAbstractSlider::setValue);
    connect(m_frozen->verticalScrollBar(), &QAbstractSlider::valueChanged, verticalScrollBar(),
            &QAbstractSlider::setValue);
    connect(horizontalScrollBar(), &QAbstractSlider::valueChanged, this, [this] { place_frozen(); });
    // Row heights are copied across, or the ticker would drift away from the rest of its row.
    connect(verticalHeader(), &QHeaderView::sectionResized, this,
            [this](int row, int, int size) { m_frozen->setRowHeight(row, size); });

    auto* frozen_header = m_frozen->horizontalHeader();
    frozen_header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(frozen_header, &QWidget::customContextMenuRequested, this,
            [this, frozen_header](const QPoint& pos) { show_header_menu(frozen_header, pos); });
    // The ticker's width may be dragged on either header.
    connect(frozen_header, &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
        // The size test ends the echo: the table's header answers this resize by setting the same
        // width here.
        if (logical == FROZEN && columnWidth(FROZEN) != size)
            setColumnWidth(FROZEN, size);
    });
    // Clicking the frozen header sorts the table as the table's own header would.
    connect(frozen_header, &QHeaderView::sortIndicatorChanged, this, [this](int section, Qt::SortOrder order) {
        if (horizontalHeader()->sortIndicatorSection() != section || horizontalHeader()->sortIndicatorOrder() != order)
            horizontalHeader()->setSortIndicator(section, order);
    });
}

void FrozenTableView::setModel(QAbstractItemModel* model)
{
    // The base call comes first because it creates the selection model that the overlay then
    // adopts. Giving the overlay the model makes it a selection model of its own, so sharing has
    // to come after that; with one shared model, a selected row lights up in both views.
    QTableView::setModel(model);
    m_frozen->setModel(model);
    m_frozen->setSelectionModel(selectionModel());
    m_frozen->setSelectionBehavior(QAbstractItemView::SelectRows);
    sync_frozen();
}

void FrozenTableView::sync_frozen()
{
    QHeaderView* header = horizontalHeader();
    QHeaderView* frozen_header = m_frozen->horizontalHeader();
    // The mark sits on the header, not on the table: a replaced header arrives without it and is
    // wired, while repeated calls do not connect the same header twice.
    if (!header->property("frozen_wired").toBool()) {
        // setHorizontalHeader may come after construction; wire whichever header is current.
        header->setProperty("frozen_wired", true);
        header->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(header, &QWidget::customContextMenuRequested, this,
                [this, header](const QPoint& pos) { show_header_menu(header, pos); });
        connect(header, &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
            if (logical == FROZEN) {
                // The width goes to the overlay first, then the overlay is placed again, as its
                // outer size follows the column.
                m_frozen->setColumnWidth(FROZEN, size);
                place_frozen();
            }
        });
        connect(header, &QHeaderView::sortIndicatorChanged, this, [this](int section, Qt::SortOrder order) {
            QHeaderView* fh = m_frozen->horizontalHeader();
            if (fh->sortIndicatorSection() != section || fh->sortIndicatorOrder() != order)
                fh->setSortIndicator(section, order);
        });
        connect(header, &QHeaderView::sectionMoved, this, [this, header](int, int, int) {
            // Moves made by code set this flag and report the change themselves where needed, so
            // what passes here is the user's own drag.
            if (m_arranging)
                return;
            // Nothing goes before the frozen column.
            if (header->visualIndex(FROZEN) != 0) {
                // Dragging a column to the front pushes the ticker to position 1; moving it back
                // to 0 leaves the dragged column in second place. The flag swallows the nested
                // signal, so one drag gives one columnsChanged.
                m_arranging = true;
                header->moveSection(header->visualIndex(FROZEN), 0);
                m_arranging = false;
            }
            Q_EMIT columnsChanged();
        });
    }
    // Hiding is done anew on each sync, since a fresh model brings its columns in visible.
    const int columns = model() ? model()->columnCount(rootIndex()) : 0;
    for (int c = 0; c < columns; ++c)
        m_frozen->setColumnHidden(c, c != FROZEN);
    if (columns > 0)
        m_frozen->setColumnWidth(FROZEN, columnWidth(FROZEN));
    // The frozen view does not sort itself, which leaves its header's arrow off; it mirrors the table's.
    frozen_header->setSortIndicatorShown(true);
    frozen_header->setSortIndicator(header->sortIndicatorSection(), header->sortIndicatorOrder());
    place_frozen();
}

void FrozenTableView::place_frozen()
{
    // Covers the header and the rows in one rectangle. QRect's bottom is its last pixel, hence the
    // +1: with a header at y 0 and a viewport from 30 that is 300 high, bottom is 329 and the
    // overlay 330 high. Its width is capped at the viewport's, and is 0 while there are no
    // columns.
    const QRect port = viewport()->geometry();
    const QRect head = horizontalHeader()->geometry();
    const int width = model() && model()->columnCount(rootIndex()) > 0 ? columnWidth(FROZEN) : 0;
    const int top = horizontalHeader()->isHidden() ? port.y() : head.y();
    m_frozen->setGeometry(port.x(), top, std::min(width, port.width()), port.bottom() + 1 - top);
    const bool scrolled = horizontalScrollBar()->value() > 0;
    m_edge->setGeometry(port.x() + m_frozen->width(), top, 1, m_frozen->height());
    // Unscrolled, nothing lies under the column and the line stays away.
    m_edge->setVisible(scrolled && width > 0);
    // Above the table's own header, which may have been set after the overlay was made.
    m_frozen->raise();
    m_edge->raise();
}

// Turns events on the overlay's frame into copies sent to the main viewport, with positions mapped
// through global coordinates. Returning true ends the original, so one gesture is not handled
// twice. Other kinds, such as painting and resizing, pass through untouched.
bool FrozenTableView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_frozen)
        return QTableView::eventFilter(watched, event);
    QWidget* port = viewport();
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
        const auto* e = static_cast<QMouseEvent*>(event);
        QEvent::Type type = e->type();
        // The window does not pair the frame's two presses into a double-click
        // for the view beneath: pair them here, once.
        if (type == QEvent::MouseButtonPress) {
            const QStyleHints* hints = QGuiApplication::styleHints();
            // A second press counts when the button matches and it comes within the platform's
            // double-click time and distance.
            const bool second = e->button() == m_last_press_button
                && e->timestamp() - m_last_press_ms <= ulong(hints->mouseDoubleClickInterval())
                && (e->globalPosition() - m_last_press_at).manhattanLength() <= hints->mouseDoubleClickDistance();
            // Clearing the button after a pair makes a third quick press start a new one. It also
            // marks the pair as delivered, so a double-click event from the system that follows is
            // dropped.
            m_last_press_button = second ? Qt::NoButton : e->button();
            m_last_press_ms = e->timestamp();
            m_last_press_at = e->globalPosition();
            if (second)
                type = QEvent::MouseButtonDblClick;
        } else if (type == QEvent::MouseButtonDblClick && m_last_press_button == Qt::NoButton) {
            return true; // already paired
        }
        // Built with the possibly changed type; the buttons, modifiers and device are kept, so
        // Ctrl and Shift clicks select as they would on the table itself.
        QMouseEvent copy(type, port->mapFromGlobal(e->globalPosition()), e->scenePosition(), e->globalPosition(),
                         e->button(), e->buttons(), e->modifiers(), e->pointingDevice());
        QCoreApplication::sendEvent(port, &copy);
        return true;
    }
    case QEvent::Wheel: {
        const auto* e = static_cast<QWheelEvent*>(event);
        // Carries the scroll phase and both deltas along, which touchpads need for smooth
        // scrolling.
        QWheelEvent copy(port->mapFromGlobal(e->globalPosition()), e->globalPosition(), e->pixelDelta(),
                         e->angleDelta(), e->buttons(), e->modifiers(), e->phase(), e->inverted(), e->source(),
                         e->pointingDevice());
        QCoreApplication::sendEvent(port, &copy);
        return true;
    }
    case QEvent::ContextMenu: {
        const auto* e = static_cast<QContextMenuEvent*>(event);
        QContextMenuEvent copy(e->reason(), port->mapFromGlobal(e->globalPos()), e->globalPos(), e->modifiers());
        QCoreApplication::sendEvent(port, &copy);
        return true;
    }
    case QEvent::ToolTip: {
        const auto* e = static_cast<QHelpEvent*>(event);
        QHelpEvent copy(QEvent::ToolTip, port->mapFromGlobal(e->globalPos()), e->globalPos());
        QCoreApplication::sendEvent(port, &copy);
        return true;
    }
    default: return false;
    }
}

void FrozenTableView::updateGeometries()
{
    // The base call goes first, as the overlay is placed from the header and viewport geometry
    // that it settles.
    QTableView::updateGeometries();
    place_frozen();
}

void FrozenTableView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    place_frozen();
}

QModelIndex FrozenTableView::indexAt(const QPoint& pos) const
{
    // Over the frozen column the cell is the ticker, whatever has scrolled under it.
    if (model() && !m_frozen->isHidden() && pos.x() >= 0 && pos.x() < m_frozen->width()) {
        // A position below the last row has no row and gives an invalid index. Otherwise hover,
        // clicks and tooltips would hit the hidden neighbour under the overlay.
        const int row = rowAt(pos.y());
        return row < 0 ? QModelIndex() : model()->index(row, FROZEN, rootIndex());
    }
    return QTableView::indexAt(pos);
}

void FrozenTableView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    QScrollBar* bar = horizontalScrollBar();
    // Saved because the base call may scroll sideways to reveal the real column 0, which can be
    // off to the left although the overlay shows it.
    const int kept = bar->value();
    QTableView::scrollTo(index, hint);
    if (!index.isValid())
        return;
    if (index.column() == FROZEN) {
        // Always in view: scroll up or down only.
        bar->setValue(kept);
        return;
    }
    // Keep the cell clear of the frozen column laid over the left edge.
    const int left = visualRect(index).left();
    // With a pinned width of 80 and a cell starting at 50, the table scrolls back by 30 and the
    // cell starts at 80. The scroll bar clamps the value at its minimum.
    const int edge = m_frozen->width();
    if (left < edge)
        bar->setValue(bar->value() - (edge - left));
}

// Both lists are indexed by logical column. They may be shorter than the model, as their readers
// check the size; a column without an entry counts as shown and keeps its width.
void FrozenTableView::set_column_defaults(std::vector<int> widths, std::vector<bool> shown)
{
    m_default_widths = std::move(widths);
    m_default_shown = std::move(shown);
}

// order[v] is the logical column wanted at visual position v. Working from left to right leaves
// the settled positions alone: from 0,1,2,3 to 0,3,1,2, column 3 moves from place 3 to 1 and the
// rest is already right. Unknown columns have no visual index and are skipped. No columnsChanged
// is emitted; callers do that.
void FrozenTableView::apply_order(const std::vector<int>& order)
{
    QHeaderView* header = horizontalHeader();
    m_arranging = true;
    for (int v = 0; v < int(order.size()); ++v) {
        const int from = header->visualIndex(order[v]);
        if (from >= 0 && from != v)
            header->moveSection(from, v);
    }
    m_arranging = false;
}

void FrozenTableView::reset_columns()
{
    // Restores order, visibility and widths, then reports once, so listeners see the finished
    // state and not the steps.
    const int columns = model() ? model()->columnCount(rootIndex()) : 0;
    std::vector<int> order(columns);
    for (int c = 0; c < columns; ++c)
        order[c] = c;
    apply_order(order);
    for (int c = 0; c < columns; ++c) {
        // The pinned column stays visible whatever its default says.
        setColumnHidden(c, c != FROZEN && c < int(m_default_shown.size()) && !m_default_shown[c]);
        if (c < int(m_default_widths.size()))
            setColumnWidth(c, m_default_widths[c]);
    }
    Q_EMIT columnsChanged();
}

int FrozenTableView::logical_of(const QString& header) const
{
    const int columns = model() ? model()->columnCount(rootIndex()) : 0;
    // Matches the exact header text; if two columns share one, the first wins. The answer is -1
    // when none matches.
    for (int c = 0; c < columns; ++c) {
        if (model()->headerData(c, Qt::Horizontal).toString() == header)
            return c;
    }
    return -1;
}

// Describes columns by header text and not by number, so a stored layout still fits after columns
// are added or moved in the model. Widths are not part of it.
nlohmann::ordered_json FrozenTableView::column_layout() const
{
    if (!model())
        return nlohmann::ordered_json::object();
    auto order = nlohmann::ordered_json::array();
    auto hidden = nlohmann::ordered_json::array();
    const QHeaderView* header = horizontalHeader();
    // Goes through visual positions, which makes the order list read as the user sees it, hidden
    // columns included.
    for (int v = 0; v < header->count(); ++v) {
        const int c = header->logicalIndex(v);
        const std::string name = model()->headerData(c, Qt::Horizontal).toString().toStdString();
        order.push_back(name);
        if (isColumnHidden(c))
            hidden.push_back(name);
    }
    return nlohmann::ordered_json{{"order", std::move(order)}, {"hidden", std::move(hidden)}};
}

// Applies a stored layout that may be partial, outdated or malformed: what cannot be used is
// passed over, and the gaps are filled from the defaults. It reports no change, so loading a
// layout does not write it back.
void FrozenTableView::restore_column_layout(const nlohmann::ordered_json& layout)
{
    const int columns = model() ? model()->columnCount(rootIndex()) : 0;
    if (columns == 0)
        return;
    // A missing or wrongly typed list counts as not stored, which is different from an empty one:
    // an empty hidden list means that listed columns are shown.
    const auto stored = [&](const char* key) {
        return layout.is_object() && layout.contains(key) && layout[key].is_array();
    };
    const auto names = [&](const char* key) {
        std::vector<int> found;
        if (!stored(key))
            return found;
        std::set<int> seen;
        std::size_t read = 0;
        for (const auto& item : layout[key]) {
            // Counts entries of any kind, so a long run of useless ones is cut off too.
            if (++read > MAX_STORED_COLUMNS)
                break;
            if (!item.is_string())
                continue;
            const int c = logical_of(QString::fromStdString(item.get<std::string>()));
            // One test drops unknown names, which come back as -1, and the pinned column, which is
            // 0. The set drops repeats, as a column can take one place only.
            if (c > FROZEN && seen.insert(c).second)
                found.push_back(c);
        }
        return found;
    };
    const bool stored_order = stored("order");
    const bool stored_hidden = stored("hidden");

    // Seeded with the pinned column, so it leads whatever was stored.
    std::vector<int> order{FROZEN};
    for (const int c : names("order"))
        order.push_back(c);
    std::vector<bool> placed(columns, false);
    for (const int c : order)
        placed[c] = true;
    std::vector<bool> unlisted(columns, false);
    // A column the stored order does not name goes after its usual left neighbour.
    for (int c = 1; c < columns; ++c) {
        if (placed[c])
            continue;
        // Marks columns the stored order did not know. Without a stored order nothing is marked,
        // and a hidden list can still apply to them.
        unlisted[c] = stored_order;
        // If 0,3,1,4 was stored and column 2 is new, it goes behind 1, giving 0,3,1,2,4. The
        // neighbour is found because columns are handled in rising order and 0 is in from the
        // start.
        auto at = std::find(order.begin(), order.end(), c - 1);
        order.insert(at == order.end() ? order.end() : at + 1, c);
        placed[c] = true;
    }
    apply_order(order);

    std::vector<bool> hide(columns, false);
    // Defaults decide where nothing is known: without a hidden list, or for a column the stored
    // order did not name. The stored list then adds to this for named columns.
    for (int c = 1; c < columns; ++c)
        hide[c] = (!stored_hidden || unlisted[c]) && c < int(m_default_shown.size()) && !m_default_shown[c];
    if (stored_hidden) {
        for (const int c : names("hidden")) {
            if (!unlisted[c])
                hide[c] = true;
        }
    }
    for (int c = 0; c < columns; ++c)
        setColumnHidden(c, hide[c]);
}

void FrozenTableView::set_column_shown(int logical, bool shown)
{
    // Asking for the state the column already has does nothing, so columnsChanged stands for a
    // real change.
    if (!model() || logical <= FROZEN || logical >= model()->columnCount(rootIndex())
        || isColumnHidden(logical) == !shown)
        return;
    setColumnHidden(logical, !shown);
    Q_EMIT columnsChanged();
}

void FrozenTableView::move_column(int logical, int step)
{
    QHeaderView* header = horizontalHeader();
    if (!model() || logical <= FROZEN || logical >= header->count() || step == 0)
        return;
    const int from = header->visualIndex(logical);
    // The sign of the step matters, not its size. With columns in places 1, 2 and 3 and the one in
    // 2 hidden, moving left from 3 passes 2 and lands on 1. Reaching place 0 or the end means
    // there is nowhere to go, and the column stays put.
    int to = from;
    // Step over hidden columns, so each move is one the user can see.
    do
        to += step > 0 ? 1 : -1;
    while (to > 0 && to < header->count() && header->isSectionHidden(header->logicalIndex(to)));
    if (to <= 0 || to >= header->count())
        return;
    // Silences the header's own signal, leaving the one emitted below.
    m_arranging = true;
    header->moveSection(from, to);
    m_arranging = false;
    Q_EMIT columnsChanged();
}

void FrozenTableView::fill_column_menu(QMenu* menu, int logical)
{
    QHeaderView* header = horizontalHeader();
    const int columns = model() ? model()->columnCount(rootIndex()) : 0;
    // A click beside the columns gives -1, and the menu then starts with the visibility list.
    if (logical >= 0 && logical < columns) {
        QAction* left = menu->addAction(u"Move left"_s, this, [this, logical] { move_column(logical, -1); });
        QAction* right = menu->addAction(u"Move right"_s, this, [this, logical] { move_column(logical, 1); });
        const int v = header->visualIndex(logical);
        // Looks for a visible column in the given direction, leaving out place 0. This matches the
        // rule in move_column, so an enabled entry does move something.
        const auto shown_beyond = [&](int step) {
            for (int i = v + step; i > 0 && i < columns; i += step) {
                if (!header->isSectionHidden(header->logicalIndex(i)))
                    return true;
            }
            return false;
        };
        left->setEnabled(logical != FROZEN && shown_beyond(-1));
        right->setEnabled(logical != FROZEN && shown_beyond(1));
        menu->addSeparator();
    }
    for (int v = 0; v < columns; ++v) {
        const int c = header->logicalIndex(v);
        QAction* toggle = menu->addAction(model()->headerData(c, Qt::Horizontal).toString());
        toggle->setCheckable(true);
        toggle->setChecked(!isColumnHidden(c));
        toggle->setEnabled(c != FROZEN);
        // Connected after setChecked, so building the menu does not fire the handler.
        connect(toggle, &QAction::toggled, this, [this, c](bool on) { set_column_shown(c, on); });
    }
    menu->addSeparator();
    menu->addAction(u"Reset columns"_s, this, &FrozenTableView::reset_columns);
}

void FrozenTableView::show_header_menu(QHeaderView* header, const QPoint& pos)
{
    // exec blocks until the menu closes, so it can live on the stack. Either header may be passed
    // in: both views share a model, so a logical index means the same column.
    QMenu menu(this);
    fill_column_menu(&menu, header->logicalIndexAt(pos));
    menu.exec(header->mapToGlobal(pos));
}

// ------------------------------------------------------------------ ElidedLabel

QString elide_at_word(const QString& text, const QFontMetrics& metrics, int width)
{
    // Text that fits is returned untouched. ElidedLabel depends on this, as it compares the answer
    // with the full text to see whether it was cut.
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis(QChar(0x2026));
    // Nothing past a few screens' width can show on one line anyway.
    const QString line = text.left(4000).simplified();
    // Stripped from the end of a cut, so the ellipsis follows a word and not a comma or dash.
    static const QString separators = u" ,;:\u00b7\u2014\u2013-"_s;
    // Word ends, in order: each a candidate cut, widths growing with them.
    std::vector<int> ends;
    // A word end is a place where a space follows, so the end of the last word is not among them.
    for (int i = 1; i < line.size(); ++i) {
        if (line[i].isSpace() && !line[i - 1].isSpace())
            ends.push_back(i);
    }
    // For "Fill at 2.10, then" and an end of 13, the head "Fill at 2.10," loses its comma and
    // becomes "Fill at 2.10…". A head made of separators alone comes back empty.
    const auto cut = [&](int end) {
        QString head = line.left(end);
        while (!head.isEmpty() && separators.contains(head.back()))
            head.chop(1);
        return head.isEmpty() ? head : head + ellipsis;
    };
    int lo = 0;
    int hi = int(ends.size()) - 1;
    QString best;
    // Binary search: a fit is kept and longer cuts are tried, a miss goes on to shorter ones.
    // Measuring text is the costly part, and about ten measurements do for a thousand ends.
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const QString candidate = cut(ends[mid]);
        if (!candidate.isEmpty() && metrics.horizontalAdvance(candidate) <= width) {
            best = candidate;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (!best.isEmpty())
        return best;
    // No word fits, so the ellipsis stands alone, or nothing at all if even that is too wide.
    return metrics.horizontalAdvance(ellipsis) <= width ? ellipsis : QString();
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    // The width is measured on the raw characters, so markup must not be interpreted when the text
    // is drawn.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

QString ElidedLabel::shown_text() const
{
    return elide_at_word(text(), fontMetrics(), contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Any width will do: the text shortens to fit.
    return {fontMetrics().horizontalAdvance(QChar(0x2026)), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::refresh_tooltip(const QString& shown)
{
    // Tracks whether the tooltip came from here. When the text fits again, that tooltip is
    // removed, while one set by other code on a label that was not shortened is left in place.
    const bool elided = shown != text();
    if (elided) {
        if (toolTip() != text())
            setToolTip(text());
        m_tip_is_ours = true;
    } else if (m_tip_is_ours) {
        setToolTip(QString());
        m_tip_is_ours = false;
    }
}

bool ElidedLabel::event(QEvent* event)
{
    // Brought up to date before the base class shows it, in case the text changed since the last
    // paint.
    if (event->type() == QEvent::ToolTip)
        refresh_tooltip(shown_text());
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent* event)
{
    // One elision a paint: the tooltip follows what is painted.
    const QString shown = shown_text();
    refresh_tooltip(shown);
    // The normal label painting does for uncut text. Otherwise the shortened string is drawn by
    // hand, since putting it in the label would lose the full text.
    if (shown == text()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(QStyle::visualAlignment(layoutDirection(), alignment())),
                          palette(), isEnabled(), shown, foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    refresh_tooltip(shown_text());
}

// ------------------------------------------------------------------ tables

FrozenTableView* make_table(QSortFilterProxyModel* proxy, FlashTableModel* source)
{
    // Assembles the table in a fixed order: header and delegates, then the model, then sorting,
    // then column sizes. The view has no parent, so the caller takes it over.
    auto* view = new FrozenTableView;
    auto* header = new SortHeaderView(Qt::Horizontal, view);
    view->setHorizontalHeader(header);
    auto* delegate = new SignedFlashDelegate(view);
    view->setItemDelegate(delegate);
    // The same painter, so washes, colours and the alert badge look alike on both.
    view->frozen_view()->setItemDelegate(delegate);
    // Comes after setHorizontalHeader, so that the new header is the one wired to the pinned
    // column.
    view->setModel(proxy);

    view->setShowGrid(false);
    view->setAlternatingRowColors(false);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setFocusPolicy(Qt::StrongFocus);
    view->verticalHeader()->hide();
    // Lowers the style's own minimum, which could otherwise override the row height of 28.
    view->verticalHeader()->setMinimumSectionSize(1);
    view->verticalHeader()->setDefaultSectionSize(28);
    view->setWordWrap(false);

    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    // Set before sorting is enabled, because enabling sorts at once by the current indicator.
    header->setSortIndicator(0, Qt::AscendingOrder);
    view->setSortingEnabled(true);

    header->setSectionsMovable(true);

    const QFontMetrics metrics(header->font());
    std::vector<int> widths;
    std::vector<bool> shown;
    for (int c = 0; c < source->columnCount(); ++c) {
        const ColumnSpec& col = source->column(c);
        // A header text 50 wide needs 84, so a specified width of 70 is raised to 84 and one of
        // 100 stays. Indexes come from the source model and are used on the view, so the proxy
        // must keep the column order.
        widths.push_back(std::max(col.width, metrics.horizontalAdvance(col.header) + 34));
        shown.push_back(col.shown_by_default);
    }
    view->set_column_defaults(widths, shown);
    for (int c = 0; c < source->columnCount(); ++c) {
        view->setColumnWidth(c, widths[c]);
        view->setColumnHidden(c, !shown[c] && c != 0);
    }
    // Must equal the values given to the main table, or the rows of the two views would not line
    // up.
    view->frozen_view()->verticalHeader()->setMinimumSectionSize(1);
    view->frozen_view()->verticalHeader()->setDefaultSectionSize(28);
    return view;
}

// Restores first, then saves on each reported change. The lambda holds settings by reference and
// key as a bare pointer, so both must outlive the table; the connection itself ends with the
// table.
void keep_column_layout(FrozenTableView* table, nlohmann::ordered_json& settings, const char* key)
{
    if (settings.is_object() && settings.contains(key))
        table->restore_column_layout(settings[key]);
    QObject::connect(table, &FrozenTableView::columnsChanged, table, [table, &settings, key] {
        // Writing by key into JSON that is neither an object nor null throws, so the change is not
        // saved then.
        if (!settings.is_object())
            return;
        settings[key] = table->column_layout();
        save_settings(settings);
    });
}

QString badge_style(const QString& colour, const QString& background)
{
    // The two-argument form of arg fills both places in one pass, so a percent sign in the first
    // value is not taken for a placeholder.
    return u"color: %1; background: %2; border-radius: 9px; padding: 3px 10px; font-size: 11px; font-weight: 600;"_s
        .arg(colour, background.isEmpty() ? u"rgba(255,255,255,0.04)"_s : background);
}

void repolish(QWidget* widget)
{
    // The old styling is taken off before the rules are evaluated again with the current
    // properties.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

SettingsCard settings_card(const QString& heading, const QString& description)
{
    // Made without a parent; the caller places the card and adds its controls to the returned
    // layout, below the description.
    auto* card = new QFrame;
    card->setObjectName(u"Card"_s);
    shadow(card, 24, 4, 80);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(8);
    layout->addWidget(section_caption(heading));
    auto* text = new QLabel(description);
    text->setWordWrap(true);
    text->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_DIM));
    layout->addWidget(text);
    return {card, layout};
}

} // namespace kestrive
