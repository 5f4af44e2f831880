/*
 * Builds the page around the positions table and turns its buttons, shortcuts and context menu
 * into calls on PositionsLive. Edits go one way: an action reads the selected row, asks the user
 * through a modal dialog, and hands the result to PositionsLive, which changes the model and
 * saves. Display goes the other way: signals from the model and PositionsLive refresh the total,
 * the greeks, the status text and the save warning. Actions start from selected_position(), which
 * returns a copy, because the dialogs run their own event loop while live updates keep changing
 * the rows. Charting ends in a signal here; the page draws nothing itself.
 */
#include "ui/positions_page.h"

#include "core/positions.h"
#include "core/pricing.h"
#include "core/risk_display.h"
#include "ui/charts.h"
#include "ui/dialogs.h"
#include "ui/import_dialog.h"
#include "ui/models.h"
#include "ui/positions_live.h"
#include "ui/theme.h"
#include "ui/window_frame.h"

#include <QHBoxLayout>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QStringBuilder>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

// The table and its proxy must exist before the selection and model connections further down, and
// the closing refresh calls need every label and button created by then.
PositionsPage::PositionsPage(PositionsModel* model, PositionsLive* live, QWidget* parent)
    : QWidget(parent), m_model(model), m_live(live)
{
    const ViewPage page = page_layout(this, u"Positions"_s, u"Open calendar spreads with live P/L"_s);
    m_header = page.header;
    m_pos.add = new QPushButton(u"Add Position"_s);
    m_pos.add->setProperty("variant", u"primary"_s);
    m_pos.edit = new QPushButton(u"Edit"_s);
    m_pos.edit->setToolTip(u"Edit the selected position"_s);
    m_pos.remove = new QPushButton(u"Remove"_s);
    m_pos.remove->setProperty("variant", u"danger"_s);
    m_pos.remove->setToolTip(u"Remove the selected position (Delete)"_s);
    for (QPushButton* b : {m_pos.add, m_pos.edit, m_pos.remove})
        page.header->actions->addWidget(b);
    connect(m_pos.add, &QPushButton::clicked, this, &PositionsPage::pos_add);
    connect(m_pos.edit, &QPushButton::clicked, this, &PositionsPage::pos_edit);
    connect(m_pos.remove, &QPushButton::clicked, this, &PositionsPage::pos_remove);

    const ActionStrip bar = action_bar();
    m_pos.chart = new QPushButton(u"Chart P/L"_s);
    m_pos.chart->setIcon(make_icon(u"chart"_s, qcolor(T::TEXT_DIM), 16));
    m_pos.chart->setToolTip(u"Chart the selected position's P/L at the front expiry (Enter)"_s);
    m_pos.reconnect = new QPushButton(u"Reconnect live"_s);
    m_pos.status = new ElidedLabel(u"No live connection"_s);
    m_pos.status->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_DIM));
    auto* caption = new QLabel(u"TOTAL P/L"_s);
    caption->setProperty("role", u"hint"_s);
    m_pos.total = new QLabel(u"$0.00"_s);
    m_pos.total->setProperty("role", u"metric"_s);
    m_pos.greeks = new QLabel;
    m_pos.greeks->setObjectName(u"BookGreeks"_s);
    m_pos.greeks->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_DIM));
    bar.layout->addWidget(m_pos.chart);
    m_pos.import = new QPushButton(u"Import from account…"_s);
    bar.layout->addWidget(m_pos.import);
    connect(m_pos.import, &QPushButton::clicked, this, &PositionsPage::pos_import);
    bar.layout->addWidget(m_pos.reconnect);
    bar.layout->addWidget(separator(true));
    bar.layout->addWidget(m_pos.status);
    bar.layout->addStretch();
    bar.layout->addWidget(m_pos.greeks);
    bar.layout->addSpacing(14);
    bar.layout->addWidget(caption);
    bar.layout->addWidget(m_pos.total);
    page.layout->addWidget(bar.widget);
    m_pos.save_error = new QLabel;
    m_pos.save_error->setObjectName(u"PositionsSaveError"_s);
    m_pos.save_error->setProperty("tone", u"warning"_s);
    m_pos.save_error->setWordWrap(true);
    m_pos.save_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Stays hidden until show_save_state() receives a problem, so the layout gives it no space
    // while saves succeed.
    m_pos.save_error->hide();
    page.layout->addWidget(m_pos.save_error);
    connect(m_pos.chart, &QPushButton::clicked, this, &PositionsPage::pos_chart);
    connect(m_pos.reconnect, &QPushButton::clicked, m_live, &PositionsLive::pos_reconnect_live);

    // The view shows the proxy, so its row numbers follow the current sort order and not the
    // model's. With dynamic sorting on, a live update can move a row under the user, so a view row
    // must be mapped to the source before it is used on the model.
    m_pos.proxy = new QSortFilterProxyModel(this);
    m_pos.proxy->setSourceModel(m_model);
    m_pos.proxy->setSortRole(SORT_ROLE);
    m_pos.proxy->setDynamicSortFilter(true);
    m_pos.table = make_table(m_pos.proxy, m_model);
    page.layout->addWidget(m_pos.table, 1);
    connect(m_pos.table, &QTableView::doubleClicked, this, [this] { pos_chart(); });
    // Return charts the row as a double-click does; Delete anywhere on the page
    // removes it (a text field keeps its own Delete).
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* chart_key = new QShortcut(keys, m_pos.table, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(chart_key, &QShortcut::activated, this, &PositionsPage::pos_chart);
    }
    // The shortcut belongs to the page and not to the table, so Delete also works while a button
    // here has the focus; the chart keys above need the focus inside the table.
    auto* remove_key =
        new QShortcut(QKeySequence(Qt::Key_Delete), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(remove_key, &QShortcut::activated, this, &PositionsPage::pos_remove);
    const auto follow_selection = [this] { update_selection_actions(); };
    // This binds to the selection model the table has now. Giving the view another model later
    // would replace that object and leave the buttons without updates.
    connect(m_pos.table->selectionModel(), &QItemSelectionModel::selectionChanged, this, follow_selection);
    // Selection signals alone are not enough: a model reset clears the selection without emitting
    // selectionChanged, and on a removal the final state is known only once the rows are gone.
    // Without these two connections Edit, Remove and Chart could stay enabled with nothing
    // selected.
    connect(m_pos.proxy, &QAbstractItemModel::rowsRemoved, this, follow_selection);
    connect(m_pos.proxy, &QAbstractItemModel::modelReset, this, follow_selection);
    m_pos.table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pos.table, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        const QModelIndex at = m_pos.table->indexAt(pos);
        if (!at.isValid())
            return;
        // Selecting the clicked row first makes the menu act on the row under the pointer, since
        // pos_alert_prompt() and the lines below read the selection and not the click position.
        m_pos.table->selectRow(at.row());
        const auto [p, row] = selected_position();
        if (!p)
            return;
        QMenu menu(m_pos.table);
        QAction* set = menu.addAction(u"Alert when forward factor falls below…"_s);
        QAction* clear = menu.addAction(u"Clear forward factor alert"_s);
        clear->setEnabled(p->ff_alert_below.has_value());
        // For a scroll area such as this table the requested position is in viewport coordinates,
        // so the viewport does the mapping. A dismissed menu returns null, which matches neither
        // action.
        QAction* chosen = menu.exec(m_pos.table->viewport()->mapToGlobal(pos));
        if (chosen == set)
            pos_alert_prompt();
        else if (chosen == clear)
            m_live->pos_set_alert(p->id, std::nullopt);
    });

    m_pos.hint = new QLabel(
        u"Positions are matched against the live option chain on connect. Expiry and strike must exist in the chain."_s);
    m_pos.hint->setProperty("role", u"hint"_s);
    page.layout->addWidget(m_pos.hint);

    connect(m_live, &PositionsLive::statusChanged, m_pos.status, &QLabel::setText);
    connect(m_live, &PositionsLive::totalChanged, this, &PositionsPage::update_positions_total);
    // The book's greeks move with the price and the date as well; a flash's fade changes neither.
    connect(m_model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                // An empty role list is Qt's way of saying that anything in the cells may have
                // changed. A change that names its roles is skipped, so a model update that
                // affects P/L or greeks must leave the list empty to reach the total by this
                // route.
                if (roles.isEmpty())
                    update_positions_total();
            });
    connect(m_model, &QAbstractItemModel::modelReset, this, &PositionsPage::update_positions_total);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &PositionsPage::update_positions_total);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &PositionsPage::update_positions_total);
    connect(m_live, &PositionsLive::saveStateChanged, this, &PositionsPage::show_save_state);
    // The signals report only later changes, so both displays are set once by hand for whatever
    // the model already holds.
    update_positions_total();
    update_selection_actions();
}

void PositionsPage::update_selection_actions()
{
    const bool any = selected_position().first.has_value();
    for (QPushButton* b : {m_pos.edit, m_pos.remove, m_pos.chart})
        b->setEnabled(any);
}

// Returns a copy of the position with its row in the source model, or an empty optional with -1.
// The copy stays valid while a dialog is open, even if the model changes its rows; the row number
// may go stale, so callers pass the id along with it.
std::pair<std::optional<Position>, int> PositionsPage::selected_position() const
{
    const QModelIndexList rows = m_pos.table->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return {std::nullopt, -1};
    const int row = m_pos.proxy->mapToSource(rows.first()).row();
    const std::optional<Position> p = m_model->position_at(row);
    return p ? std::pair{p, row} : std::pair{std::optional<Position>(), -1};
}

void PositionsPage::pos_add()
{
    add_from_dialog(std::nullopt);
}

void PositionsPage::add_prefilled(const Position& prefill)
{
    add_from_dialog(prefill);
}

void PositionsPage::add_from_dialog(const std::optional<Position>& prefill)
{
    // The dialog gets no existing position, even when prefilled, because the result is added as a
    // new one. The lookup captures the live object and not the page; it may return no future, for
    // instance when signed out.
    PositionDialog dialog(std::nullopt, window(), [live = m_live](const QString& t) { return live->lookup_chain(t); });
    if (prefill)
        dialog.prefill(*prefill);
    if (dialog.exec() != QDialog::Accepted || !dialog.position())
        return;
    m_live->add_position(*dialog.position());
}

void PositionsPage::pos_edit()
{
    const auto [old, row] = selected_position();
    if (!old)
        return; // the button is disabled without a selection
    PositionDialog dialog(*old, window(), [live = m_live](const QString& t) { return live->lookup_chain(t); });
    if (dialog.exec() != QDialog::Accepted || !dialog.position())
        return;
    // Row and id go together because the table may have changed while the dialog was open. If row
    // 3 was chosen and an earlier row has since been removed, the id no longer matches at 3 and
    // the position is looked up by id instead.
    m_live->apply_edit(row, old->id, *dialog.position());
}

void PositionsPage::pos_remove()
{
    const auto [p, row] = selected_position();
    if (!p)
        return;
    // A call calendar's strike is shown with two decimals, so 100 reads 100.00; the other
    // structures use the shared strike text.
    const QString strike =
        p->structure == Structure::Call ? QString::number(p->strike, 'f', 2) : position_strike_text(*p);
    const QString question =
        u"Remove "_s % p->ticker % u' ' % strike % u' ' % p->front_expiry % u'/' % p->back_expiry % u'?';
    if (QMessageBox::question(window(), u"Remove Position"_s, question, QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    m_live->remove_position(row, p->id);
}

// Checks that there is a usable price and a sensible pair of expiries, then emits the figures by
// value, so the chart's input is a snapshot of the position at this moment.
void PositionsPage::pos_chart()
{
    const auto [p, row] = selected_position();
    if (!p)
        return;
    const double price = p->chart_price();
    if (price <= 0) {
        show_message(window(), QMessageBox::Warning, u"No live price"_s,
                     u"No live underlying price yet for "_s % p->ticker
                         % u". Wait for the live stream to populate before charting."_s);
        return;
    }
    const auto [front_dte, back_dte] = p->current_dtes();
    // Days of 30 and 60 pass; 0 and 30 fail because the front has no time left, and 30 and 30 fail
    // because no time lies between the legs.
    if (front_dte == 0 || back_dte <= front_dte) {
        show_message(window(), QMessageBox::Warning, u"Bad DTE"_s,
                     p->ticker % u": front DTE="_s % QString::number(front_dte) % u", back DTE="_s
                         % QString::number(back_dte) % u". The chart needs a future front expiry and back > front."_s);
        return;
    }
    ChartValues values;
    values.ticker = p->ticker;
    values.price = price;
    values.strike = p->strike;
    values.front_dte = front_dte;
    values.back_dte = back_dte;
    values.back_paid = p->back_paid;
    values.front_credit = p->front_credit;
    // A missing IV is passed as 0.0, so whoever receives these values must read zero as unknown
    // and not as a real volatility.
    values.back_iv = p->back_iv.value_or(0.0);
    values.fwd_iv = p->fwd_iv.value_or(0.0);
    values.front_iv = p->front_iv.value_or(0.0);
    values.contracts = p->contracts;
    values.current_pl = p->cur_pl;
    // A double calendar takes the call side here; its put side travels separately in put_side
    // below.
    values.right = p->structure == Structure::Put ? OptionRight::Put : OptionRight::Call;
    if (p->structure == Structure::Double) {
        // The put calendar's IVs from its live mids, as its greeks take them; unknown ones draw no live curve.
        const LegIVs put = double_put_leg_ivs(*p);
        const double t1 = front_dte / DAYS_PER_YEAR;
        const double t2 = back_dte / DAYS_PER_YEAR;
        // The forward IV needs both legs, with times in years. If either IV is missing it is left
        // out and becomes 0.0 below.
        const std::optional<double> fwd =
            put.front && put.back ? forward_iv(*put.front, *put.back, t1, t2) : std::nullopt;
        // The fields are filled by position, with the credit before the amount paid, so reordering
        // the struct's members would silently swap figures of the same type.
        values.put_side =
            PricedCalendar{p->put_strike,           OptionRight::Put,       p->put_front_credit, p->put_back_paid,
                           put.front.value_or(0.0), put.back.value_or(0.0), fwd.value_or(0.0)};
    }
    Q_EMIT chartRequested(values);
}

void PositionsPage::pos_import()
{
    const auto& rows = m_model->rows();
    // The dialog is given a list copied from the rows as they stand on opening, so it does not
    // depend on the model's storage while it runs. Accepting with nothing chosen is harmless, as
    // add_positions() returns at once on an empty list.
    ImportDialog dialog(m_live->session(), QList<Position>(rows.begin(), rows.end()), window());
    if (dialog.exec() == QDialog::Accepted)
        m_live->add_positions(dialog.positions());
}

void PositionsPage::pos_alert_prompt()
{
    const auto [p, row] = selected_position();
    if (!p)
        return;
    // Percent in the box, as the table shows the figure; a fraction in the file.
    double start = 10.0;
    // An existing level comes first: 0.12 opens the box at 12. Otherwise the start lies five
    // points under the rounded current figure, so 0.234 becomes 23 and then 18. With neither, it
    // stays at 10.
    if (p->ff_alert_below)
        start = *p->ff_alert_below * 100.0;
    else if (p->fwd_factor)
        start = std::round(*p->fwd_factor * 100.0) - 5.0;
    bool ok = false;
    const double percent =
        QInputDialog::getDouble(window(), u"Forward factor alert"_s,
                                p->ticker % u' ' % position_strike_text(*p) % u' ' % p->front_expiry % u'/'
                                    % p->back_expiry % u"\nAlert when the forward factor falls below (%):"_s,
                                start, -1000.0, 1000.0, 2, &ok);
    // Only the flag tells OK from Cancel, as the returned number is valid either way. An entry of
    // 7.5 is stored as 0.075.
    if (ok)
        m_live->pos_set_alert(p->id, percent / 100.0);
}

void PositionsPage::update_positions_total()
{
    const double total = m_model->total_pl();
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    m_pos.total->setText(u"$"_s + english.toString(total, 'f', 2));
    m_pos.total->setProperty("tone", total > 0 ? u"positive"_s : total < 0 ? u"negative"_s : QString());
    // Qt does not re-evaluate style sheet rules when a dynamic property changes, so the label must
    // be repolished after the tone is set or it would keep its old colour.
    repolish(m_pos.total);

    const BookGreeks book = book_greeks(m_model->rows());
    m_pos.greeks->setText(book_greeks_text(book));
    QString tip = u"Delta in shares, theta in dollars a day, vega in dollars a volatility point, summed over "
                  "every contract held"_s;
    // Positions left out of the sums are counted in the tooltip, so a partial figure is not taken
    // for the whole book.
    if (book.missing > 0)
        tip += u"\n%1 position(s) without greeks yet (no live IVs or price) are not included"_s.arg(book.missing);
    m_pos.greeks->setToolTip(tip);
}

// An empty problem means the last save worked and hides the label. Its old text stays in place
// unseen, and a new problem replaces it before the label is shown again.
void PositionsPage::show_save_state(const QString& problem)
{
    if (!problem.isEmpty())
        m_pos.save_error->setText(problem);
    m_pos.save_error->setVisible(!problem.isEmpty());
}

} // namespace kestrive
