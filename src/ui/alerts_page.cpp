/*
 * Keeps the alerts raised so far in a table, counts those not yet looked at, and shows the latest
 * one in a bar that hides itself. A new alert enters through add_alert, which puts it in the
 * model, lets refresh_state choose between table and empty message, and raises the unseen count
 * unless the page is being viewed. The count changes through set_unseen alone, so unseenChanged
 * follows real changes. The banner shares no state with the page: its owner calls show_alert and
 * listens for viewRequested.
 */
#include "ui/alerts_page.h"

#include "core/market_clock.h"
#include "core/pricing.h"
#include "ui/theme.h"
#include "ui/window_frame.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace kestrive {

using namespace Qt::StringLiterals;

// Converts to the New York zone before formatting, so the same moment reads alike whatever zone it
// was stored in: 15:00:00 UTC on a December day gives 10:00:00. An invalid moment gives an empty
// string.
QString et_time_text(const QDateTime& moment)
{
    return moment.toTimeZone(NY).toString(u"yyyy-MM-dd HH:mm:ss"_s);
}

// ------------------------------------------------------------------ AlertsModel

AlertsModel::AlertsModel(QObject* parent) : QAbstractTableModel(parent) {}

// Inserts first and trims after, so the deque briefly holds one more than the limit. With 500
// entries it grows to 501, last is 500, and that row is removed again. Each begin/end pair must
// bracket exactly one change, or attached views lose track of their rows.
void AlertsModel::add(const FfAlertEvent& alert)
{
    beginInsertRows({}, 0, 0);
    m_entries.push_front(alert);
    endInsertRows();
    if (int(m_entries.size()) > ALERT_LIST_MAX) {
        const int last = int(m_entries.size()) - 1;
        beginRemoveRows({}, last, last);
        m_entries.pop_back();
        endRemoveRows();
    }
}

void AlertsModel::clear()
{
    // An empty list returns early, which spares the views a reset that would change nothing.
    if (m_entries.empty())
        return;
    beginResetModel();
    m_entries.clear();
    endResetModel();
}

int AlertsModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : int(m_entries.size());
}

int AlertsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant AlertsModel::data(const QModelIndex& index, int role) const
{
    // The row is checked against the current size, so an index kept from before a clear() gives an
    // empty value instead of reading past the deque.
    if (!index.isValid() || index.row() >= int(m_entries.size()))
        return {};
    const FfAlertEvent& a = m_entries[std::size_t(index.row())];
    const bool above = a.side == AlertSide::Above;
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case TIME: return et_time_text(a.time);
        case KIND: return above ? u"Scan row"_s : u"Position"_s;
        case TICKER: return a.ticker;
        case SETUP: return a.setup;
        case LEVEL: return QString((above ? u"above "_s : u"below "_s) + fmt_pct_signed(a.level));
        case VALUE: return fmt_pct_signed(a.value);
        default: return {};
        }
    // The time column's tip gives the moment in format_nyc's form; the other columns show the
    // alert's whole text, which helps when a cell is cut off.
    case Qt::ToolTipRole: return index.column() == TIME ? format_nyc(a.time) : a.text();
    case Qt::TextAlignmentRole:
        // Relies on the enum order: LEVEL and VALUE come last and hold the figures, so they align
        // right. headerData repeats the test to keep headings over their cells.
        return index.column() >= LEVEL ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                                       : QVariant(int(Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::ForegroundRole:
        if (index.column() == VALUE)
            return qcolor(above ? T::POSITIVE : T::NEGATIVE);
        if (index.column() == TIME || index.column() == KIND)
            return qcolor(T::TEXT_DIM);
        return qcolor(T::TEXT);
    default: return {};
    }
}

QVariant AlertsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Must come before the next test, which hands every role but DisplayRole to the base class.
    if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole)
        return int((section >= LEVEL ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case TIME: return u"Time (ET)"_s;
    case KIND: return u"From"_s;
    case TICKER: return u"Ticker"_s;
    case SETUP: return u"Setup"_s;
    case LEVEL: return u"Alert"_s;
    case VALUE: return u"Fwd Factor"_s;
    default: return {};
    }
}

// ------------------------------------------------------------------ AlertsPage

AlertsPage::AlertsPage(QWidget* parent) : QWidget(parent)
{
    const ViewPage page =
        page_layout(this, u"Alerts"_s, u"Forward-factor alerts raised since Kestrive started, newest first"_s);
    m_header = page.header;
    m_clear = new QPushButton(u"Clear"_s);
    m_clear->setToolTip(u"Empty the list"_s);
    page.header->actions->addWidget(m_clear);

    m_model = new AlertsModel(this);
    m_table = new QTableView;
    m_table->setModel(m_model);
    m_table->setAccessibleName(u"Alerts"_s);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setAlternatingRowColors(true);
    m_table->setShowGrid(false);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(28);
    QHeaderView* header = m_table->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // One width per column in enum order. A column added to the enum needs a width here, since the
    // array fills missing entries with 0. The header has these sections only because the model was
    // set first.
    const int widths[AlertsModel::COLUMN_COUNT] = {170, 100, 90, 260, 130, 110};
    for (int c = 0; c < AlertsModel::COLUMN_COUNT; ++c)
        m_table->setColumnWidth(c, widths[c]);
    // Has to follow the Interactive call above, which sets the mode of every section. From here
    // the setup column takes the spare width and its 260 no longer decides its size.
    header->setSectionResizeMode(AlertsModel::SETUP, QHeaderView::Stretch);

    m_empty = new QLabel(u"No alerts yet.\nSet a forward-factor threshold in Filters, or an alert level on a "
                         u"position; every alert raised appears here."_s);
    m_empty->setObjectName(u"EmptyState"_s);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);

    m_stack = new QStackedWidget;
    m_stack->addWidget(m_table);
    m_stack->addWidget(m_empty);
    page.layout->addWidget(m_stack, 1);

    connect(m_clear, &QPushButton::clicked, this, &AlertsPage::clear_alerts);
    // Starts the page on the empty message with Clear disabled; it needs the model, the stack and
    // the button to exist.
    refresh_state();
}

void AlertsPage::add_alert(const FfAlertEvent& alert)
{
    m_model->add(alert);
    refresh_state();
    // The count stops at the list's own limit. At 500 the capped value equals the old one, so
    // set_unseen emits nothing.
    if (!m_viewing)
        set_unseen(std::min(m_unseen + 1, ALERT_LIST_MAX));
}

void AlertsPage::set_viewing(bool viewing)
{
    // Leaving the page does not bring a count back; it starts again from 0 with the next alert.
    m_viewing = viewing;
    if (viewing)
        set_unseen(0);
}

void AlertsPage::clear_alerts()
{
    m_model->clear();
    set_unseen(0);
    refresh_state();
}

void AlertsPage::set_unseen(int count)
{
    if (count == m_unseen)
        return;
    // Stored before the signal, so a slot that calls unseen() reads the new count.
    m_unseen = count;
    Q_EMIT unseenChanged(count);
}

void AlertsPage::refresh_state()
{
    const bool empty = m_model->rowCount() == 0;
    // The cast gives both branches one pointer type, as a label and a table view have no implicit
    // conversion to each other.
    m_stack->setCurrentWidget(empty ? static_cast<QWidget*>(m_empty) : m_table);
    m_clear->setEnabled(!empty);
}

// ------------------------------------------------------------------ AlertBanner

AlertBanner::AlertBanner(QWidget* parent) : QFrame(parent)
{
    setObjectName(u"AlertBanner"_s);
    setAttribute(Qt::WA_StyledBackground, true);
    setAccessibleName(u"Alert banner"_s);
    // The id selector ties the tint and border to this frame through its object name; the second
    // rule keeps the labels from painting over the tint.
    setStyleSheet(u"#AlertBanner { background-color: rgba(227, 179, 65, 0.12); border-bottom: 1px solid "
                  "rgba(227, 179, 65, 0.40); }"
                  "#AlertBanner QLabel { background: transparent; }"_s);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 10, 8);
    row->setSpacing(10);
    auto* glyph = new QLabel;
    glyph->setPixmap(make_icon(u"bell"_s, qcolor(T::WARNING), 18).pixmap(18, 18));
    row->addWidget(glyph);
    m_title = new QLabel;
    m_title->setStyleSheet(u"color: %1; font-weight: 600;"_s.arg(T::WARNING));
    row->addWidget(m_title);
    m_text = new QLabel;
    m_text->setStyleSheet(u"color: %1;"_s.arg(T::TEXT));
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(m_text, 1);
    m_view = new QPushButton(u"View alerts"_s);
    m_view->setProperty("variant", u"ghost"_s);
    m_view->setCursor(Qt::PointingHandCursor);
    row->addWidget(m_view);
    m_dismiss = new QPushButton(u"✕"_s);
    m_dismiss->setProperty("variant", u"ghost"_s);
    m_dismiss->setAccessibleName(u"Dismiss"_s);
    m_dismiss->setToolTip(u"Dismiss"_s);
    m_dismiss->setCursor(Qt::PointingHandCursor);
    row->addWidget(m_dismiss);
    // An explicit hide keeps the bar hidden when its parent window is shown, until show_alert
    // runs.
    hide();

    m_timer.setSingleShot(true);
    m_timer.setInterval(ALERT_BANNER_MS);
    connect(&m_timer, &QTimer::timeout, this, &AlertBanner::dismiss);
    connect(m_dismiss, &QPushButton::clicked, this, &AlertBanner::dismiss);
    connect(m_view, &QPushButton::clicked, this, [this] {
        // Hides the bar first, so it is already gone when a viewRequested slot switches pages.
        dismiss();
        Q_EMIT viewRequested();
    });
}

// Replaces whatever the bar is showing; alerts are not queued. The tooltip repeats the text for a
// window too narrow to show all of it.
void AlertBanner::show_alert(const QString& title, const QString& text)
{
    m_title->setText(title);
    m_text->setText(text);
    m_text->setToolTip(text);
    show();
    // The latest alert gets the full time on screen.
    m_timer.start();
}

void AlertBanner::dismiss()
{
    // Stops the countdown too, so a bar closed by hand leaves no timeout pending. Calling this on
    // a hidden bar does no harm.
    m_timer.stop();
    hide();
}

} // namespace kestrive
