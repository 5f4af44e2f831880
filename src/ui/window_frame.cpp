#include "ui/window_frame.h"

#include "core/market_clock.h"
#include "ui/delegates.h"
#include "ui/dialogs.h"
#include "ui/login.h"
#include "ui/models.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QEasingCurve>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrive {

using namespace Qt::StringLiterals;

// ------------------------------------------------------------------ MarketStatusBar

MarketStatusBar::MarketStatusBar(QWidget* parent, DateTimeClock clock)
    : QWidget(parent), m_now(clock ? std::move(clock) : DateTimeClock([] { return nyc_now(); }))
{
    setObjectName(u"TopBar"_s);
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
    m_dot = new StatusDot(12, qcolor(T::MARKET_CLOSED));
    row->addWidget(m_dot);
    m_state = new QLabel;
    m_state->setObjectName(u"TopBarState"_s);
    row->addWidget(m_state);

    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &MarketStatusBar::tick);
    m_timer.start();
    tick();
}

void MarketStatusBar::set_calendar(const MarketCalendar& calendar)
{
    m_calendar = calendar;
    m_shown_state.clear();
    tick();
}

void MarketStatusBar::tick()
{
    const QDateTime now = m_now();
    m_clock->setText(format_nyc(now));
    const MarketStatus status = market_status(now, m_calendar);
    if (status.state == m_shown_state)
        return;
    m_shown_state = status.state;
    const bool open = status.state == OPEN;
    m_dot->set_colour(qcolor(open ? T::MARKET_OPEN : T::MARKET_CLOSED));
    m_state->setText(open ? u"OPEN"_s : u"CLOSED"_s);
    m_state->setProperty("tone", open ? u"open"_s : u"closed"_s);
    repolish(m_state);
    for (QWidget* w : {static_cast<QWidget*>(m_dot), static_cast<QWidget*>(m_state), static_cast<QWidget*>(m_clock),
                       static_cast<QWidget*>(this)})
        w->setToolTip(status.tooltip);
}

// ------------------------------------------------------------------ NavRail

NavRail::NavRail(QWidget* parent) : QWidget(parent)
{
    setObjectName(u"Sidebar"_s);
    setAttribute(Qt::WA_StyledBackground, true);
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
    int id = 0;
    for (const auto& [label, icon] : views) {
        auto* button = new QPushButton(u"  "_s + label);
        button->setObjectName(u"NavButton"_s);
        button->setCheckable(true);
        button->setIcon(make_icon(icon, qcolor(T::TEXT_DIM), 18));
        button->setIconSize(QSize(18, 18));
        button->setMinimumHeight(38);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(label);
        button->setAccessibleName(label);
        m_group->addButton(button, id++);
        layout->addWidget(button);
        m_buttons.emplace_back(button, label);
    }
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

    m_animation = new QParallelAnimationGroup(this);
    m_min_anim = new QPropertyAnimation(this, "minimumWidth", m_animation);
    m_max_anim = new QPropertyAnimation(this, "maximumWidth", m_animation);
    for (QPropertyAnimation* anim : {m_min_anim, m_max_anim}) {
        anim->setDuration(RAIL_ANIMATION_MS);
        anim->setEasingCurve(QEasingCurve::InOutCubic);
        m_animation->addAnimation(anim);
    }
}

QAbstractButton* NavRail::button(int index) const
{
    return m_group->button(index);
}

QLabel* NavRail::badge(int index)
{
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
    label->hide();
    auto* row = new QHBoxLayout(b);
    row->addStretch();
    row->addWidget(label);
    place_badge(label);
    return label;
}

void NavRail::set_badge(int index, int count)
{
    QLabel* label = badge(index);
    if (!label)
        return;
    label->setText(count > 99 ? u"99+"_s : QString::number(count));
    label->setAccessibleName(u"%1 new"_s.arg(count));
    label->setVisible(count > 0);
}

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

void NavRail::set_current(int index)
{
    if (QAbstractButton* b = m_group->button(index))
        b->setChecked(true);
}

void NavRail::toggle()
{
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
    actions = new QHBoxLayout;
    actions->setSpacing(8);
    row->addLayout(actions);
}

// ------------------------------------------------------------------ page pieces

ViewPage page_layout(QWidget* page, const QString& title, const QString& subtitle)
{
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);
    auto* header = new ViewHeader(title, subtitle);
    layout->addWidget(header);
    return {layout, header};
}

ActionStrip action_bar()
{
    auto* bar = new QFrame;
    bar->setObjectName(u"ActionBar"_s);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    shadow(bar, 20, 3, 70);
    return {bar, layout};
}

QTableView* make_table(QSortFilterProxyModel* proxy, FlashTableModel* source)
{
    auto* view = new QTableView;
    auto* header = new SortHeaderView(Qt::Horizontal, view);
    view->setHorizontalHeader(header);
    view->setItemDelegate(new SignedFlashDelegate(view));
    view->setModel(proxy);

    view->setShowGrid(false);
    view->setAlternatingRowColors(false);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setFocusPolicy(Qt::StrongFocus);
    view->verticalHeader()->hide();
    view->verticalHeader()->setMinimumSectionSize(1);
    view->verticalHeader()->setDefaultSectionSize(28);
    view->setWordWrap(false);

    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    header->setSortIndicator(0, Qt::AscendingOrder);
    view->setSortingEnabled(true);

    const QFontMetrics metrics(header->font());
    for (int c = 0; c < source->columnCount(); ++c) {
        const ColumnSpec& col = source->column(c);
        view->setColumnWidth(c, std::max(col.width, metrics.horizontalAdvance(col.header) + 34));
    }
    return view;
}

QString badge_style(const QString& colour, const QString& background)
{
    return u"color: %1; background: %2; border-radius: 9px; padding: 3px 10px; font-size: 11px; font-weight: 600;"_s
        .arg(colour, background.isEmpty() ? u"rgba(255,255,255,0.04)"_s : background);
}

void repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

SettingsCard settings_card(const QString& heading, const QString& description)
{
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
