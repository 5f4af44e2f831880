// The Positions page: hand-entered calendar positions, their legs resolved in
// the option chain and streamed live, with P/L and the running total.
#include "ui/main_window.h"

#include "base/applog.h"
#include "base/config.h"
#include "core/positions.h"
#include "core/pricing.h"
#include "scan/workers.h"
#include "session/api_session.h"
#include "stream/live.h"
#include "ui/charts.h"
#include "ui/dialogs.h"
#include "ui/models.h"
#include "ui/theme.h"

#include <QDir>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// The four fields that decide which chain and which options a position streams.
QString identity(const Position& p)
{
    // The strike is printed with 17 significant digits, enough to tell any two different doubles
    // apart, so a strike of 100.0 becomes 100 and 102.5 stays 102.5. Fills, contract count and
    // alert level are left out: editing those keeps the resolved legs, while a change to one of
    // these four fields makes the position resolve again.
    return p.ticker % u'|' % QString::number(p.strike, 'g', 17) % u'|' % p.front_expiry % u'|' % p.back_expiry;
}

// A position that failed to resolve is not counted as unresolved, so it is not asked for again on
// every kick. It gets another try once its error is cleared, as _pos_reconnect_live does.
bool is_unresolved(const Position& p)
{
    return p.front_sym.isEmpty() && !p.resolve_error;
}

// Turns a quote side that has not arrived into no value, so that the flash comparison cannot
// mistake the number sitting in an unset field for a real price.
std::optional<double> provided(bool has, double value)
{
    return has ? std::optional<double>(value) : std::nullopt;
}

} // namespace

// Fills m_pos and wires the buttons to the _pos_ handlers. The positions model must exist before
// this runs, because the proxy and the table are attached to it here. Handlers reach the widgets
// through m_pos, so they depend on this having run first.
void MainWindow::_build_positions_view(const ViewPage& page)
{
    m_pos.add = new QPushButton(u"Add Position"_s);
    m_pos.add->setProperty("variant", u"primary"_s);
    m_pos.edit = new QPushButton(u"Edit"_s);
    m_pos.remove = new QPushButton(u"Remove"_s);
    m_pos.remove->setProperty("variant", u"danger"_s);
    for (QPushButton* b : {m_pos.add, m_pos.edit, m_pos.remove})
        page.header->actions->addWidget(b);
    connect(m_pos.add, &QPushButton::clicked, this, &MainWindow::_pos_add);
    connect(m_pos.edit, &QPushButton::clicked, this, &MainWindow::_pos_edit);
    connect(m_pos.remove, &QPushButton::clicked, this, &MainWindow::_pos_remove);

    const ActionStrip bar = action_bar();
    m_pos.chart = new QPushButton(u"Chart P/L"_s);
    m_pos.chart->setIcon(make_icon(u"chart"_s, qcolor(T::TEXT_DIM), 16));
    m_pos.reconnect = new QPushButton(u"Reconnect live"_s);
    m_pos.status = new QLabel(u"No live connection"_s);
    m_pos.status->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_DIM));
    auto* caption = new QLabel(u"TOTAL P/L"_s);
    caption->setProperty("role", u"hint"_s);
    m_pos.total = new QLabel(u"$0.00"_s);
    m_pos.total->setProperty("role", u"metric"_s);
    bar.layout->addWidget(m_pos.chart);
    bar.layout->addWidget(m_pos.reconnect);
    bar.layout->addWidget(separator(true));
    bar.layout->addWidget(m_pos.status);
    bar.layout->addStretch();
    bar.layout->addWidget(caption);
    bar.layout->addWidget(m_pos.total);
    page.layout->addWidget(bar.widget);
    // Starts hidden and without text; _save_positions fills it after a failed save and hides it
    // again after the next one that works. The text is selectable so that the path and error can
    // be copied.
    m_pos.save_error = new QLabel;
    m_pos.save_error->setObjectName(u"PositionsSaveError"_s);
    m_pos.save_error->setProperty("tone", u"warning"_s);
    m_pos.save_error->setWordWrap(true);
    m_pos.save_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_pos.save_error->hide();
    page.layout->addWidget(m_pos.save_error);
    connect(m_pos.chart, &QPushButton::clicked, this, &MainWindow::_pos_chart);
    connect(m_pos.reconnect, &QPushButton::clicked, this, &MainWindow::_pos_reconnect_live);

    // The table shows the proxy, not the model. With dynamic sorting on, a live update can move a
    // row in the view, so a view row number must be mapped to its source row before it is used on
    // m_positions_model.
    m_pos.proxy = new QSortFilterProxyModel(this);
    m_pos.proxy->setSourceModel(m_positions_model);
    m_pos.proxy->setSortRole(SORT_ROLE);
    m_pos.proxy->setDynamicSortFilter(true);
    m_pos.table = _make_table(m_pos.proxy, m_positions_model);
    page.layout->addWidget(m_pos.table, 1);
    connect(m_pos.table, &QTableView::doubleClicked, this, [this] { _pos_chart(); });
    m_pos.table->setContextMenuPolicy(Qt::CustomContextMenu);
    // The position arrives in viewport coordinates, which is what indexAt takes and why the
    // viewport does the mapping to the screen for the menu. A click below the last row gives an
    // invalid index and opens no menu.
    connect(m_pos.table, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        const QModelIndex at = m_pos.table->indexAt(pos);
        if (!at.isValid())
            return;
        // The actions work on the selection, so the clicked row is selected first; otherwise the
        // menu could act on a different position from the one under the pointer.
        m_pos.table->selectRow(at.row());
        const auto [p, row] = _selected_position();
        if (!p)
            return;
        QMenu menu(m_pos.table);
        QAction* set = menu.addAction(u"Alert when forward factor falls below…"_s);
        QAction* clear = menu.addAction(u"Clear forward factor alert"_s);
        clear->setEnabled(p->ff_alert_below.has_value());
        // exec returns null when the menu is dismissed, which matches neither action. The menu
        // runs its own event loop, so the clear action goes by the position's id instead of a row
        // number that may have changed meanwhile.
        QAction* chosen = menu.exec(m_pos.table->viewport()->mapToGlobal(pos));
        if (chosen == set)
            _pos_alert_prompt();
        else if (chosen == clear)
            _pos_set_alert(p->id, std::nullopt);
    });

    m_pos.hint = new QLabel(
        u"Positions are matched against the live option chain on connect. Expiry and strike must exist in the chain."_s);
    m_pos.hint->setProperty("role", u"hint"_s);
    page.layout->addWidget(m_pos.hint);
}

// The remembered row is tried first and accepted when it still holds the same id. If row 3 was
// chosen and row 1 has since gone, row 3 holds another id or nothing, and the search by id finds
// the record at its new place. An empty result means that the position no longer exists, and
// callers then give up.
std::optional<int> MainWindow::_chosen_row(int row, const QString& id) const
{
    // The row the user chose, unless the table changed under the dialog.
    const Position* p = m_positions_model->row_at(row);
    if (p && p->id == id)
        return row;
    return m_positions_model->index_of_id(id);
}

// Returns a copy of the position together with its source row. The copy stays valid while a dialog
// runs, even if the model changes; the row may not, so callers that open a dialog pass it through
// _chosen_row afterwards.
std::pair<std::optional<Position>, int> MainWindow::_selected_position() const
{
    const QModelIndexList rows = m_pos.table->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return {std::nullopt, -1};
    // The selection is in proxy rows. If sorting shows source row 4 at the top, the selected row
    // is 0 and this maps it back to 4.
    const int row = m_pos.proxy->mapToSource(rows.first()).row();
    const std::optional<Position> p = m_positions_model->position_at(row);
    return p ? std::pair{p, row} : std::pair{std::optional<Position>(), -1};
}

// Writes the whole table each time, not just the changed position. Adding, editing, removing,
// setting an alert and live refreshes that changed something all end here, so a failed save is
// tried again with the next change.
void MainWindow::_save_positions()
{
    // Created explicitly as an array so that an empty table is saved as an empty list; a
    // default-constructed json value would be null.
    json records = json::array();
    for (const Position& p : m_positions_model->rows())
        records.push_back(p.to_dict());
    // Until a save works again the page says so: the table is then all there is.
    const bool saved = m_positions_saver.save(records);
    if (!saved)
        m_pos.save_error->setText(
            u"Positions could not be saved to %1: %2. Changes are kept in this window only "
            "until it closes."_s.arg(QDir::toNativeSeparators(CONFIG_DIR() + u"/positions.json"_s),
                                     m_positions_saver.error()));
    m_pos.save_error->setVisible(!saved);
}

// The new position has no leg symbols of its own yet, so the kick at the end sends it to the
// resolver before its options can stream. It is saved before that, so a failed lookup does not
// lose it.
void MainWindow::_pos_add()
{
    PositionDialog dialog(std::nullopt, this);
    if (dialog.exec() != QDialog::Accepted || !dialog.position())
        return;
    m_positions_model->add(*dialog.position());
    _save_positions();
    _kick_positions_live();
}

// Replaces the stored record with the dialog's result, after bringing over the live fields that
// the dialog does not own. What is carried over depends on whether the edit still names the same
// options. A position removed while the dialog was open is not brought back.
void MainWindow::_pos_edit()
{
    const auto [old, row] = _selected_position();
    if (!old) {
        show_message(this, QMessageBox::Information, u"Edit Position"_s, u"Select a position to edit."_s);
        return;
    }
    PositionDialog dialog(*old, this);
    if (dialog.exec() != QDialog::Accepted || !dialog.position())
        return;
    // The dialog ran its own event loop: the live refresh may have moved the
    // record meanwhile, so carry over what it holds now.
    const std::optional<int> at = _chosen_row(row, old->id);
    if (!at)
        return;
    // This refers to the stored row itself, not to a copy. Everything needed from it, including
    // both identity comparisons, has to be read before p is moved into that row further down.
    const Position& cur = m_positions_model->rows()[*at];
    Position p = *dialog.position();
    // Moving the strike from 100 to 105 changes the identity, so quotes and volatilities of the
    // old options must not survive. Changing just a fill price leaves the identity alone and takes
    // the other branch.
    if (identity(p) != identity(cur)) {
        // Other options now: resolve again and take the opening snapshot afresh.
        p.clear_live_state();
        p.opened_fwd_factor.reset();
    } else {
        p.front_sym = cur.front_sym;
        p.back_sym = cur.back_sym;
        p.resolve_error = cur.resolve_error;
        p.underlying_price = cur.underlying_price;
        p.f_bid = cur.f_bid;
        p.f_ask = cur.f_ask;
        p.b_bid = cur.b_bid;
        p.b_ask = cur.b_ask;
        p.front_iv = cur.front_iv;
        p.back_iv = cur.back_iv;
        p.fwd_iv = cur.fwd_iv;
        p.fwd_factor = cur.fwd_factor;
        p.cur_debit = cur.cur_debit;
        p.cur_pl = cur.cur_pl;
        p.opened_underlying_price = cur.opened_underlying_price;
        p.opened_front_iv = cur.opened_front_iv;
        p.opened_back_iv = cur.opened_back_iv;
        p.opened_fwd_iv = cur.opened_fwd_iv;
        p.opened_fwd_factor = cur.opened_fwd_factor;
        // The opening figures are implied by the fills: new fills take them afresh.
        if (p.front_credit != cur.front_credit || p.back_paid != cur.back_paid) {
            p.opened_underlying_price.reset();
            p.opened_front_iv.reset();
            p.opened_back_iv.reset();
            p.opened_fwd_iv.reset();
            p.opened_fwd_factor.reset();
        }
        // New fills or contracts show at once, from the quotes already held: the
        // next tick may be days away.
        try {
            // An exception here is logged and the edit still goes through, so a pricing failure
            // cannot cost the user what was typed.
            refresh_position_metrics(p, QStringView(m_live_iv_method));
        } catch (const std::exception& e) {
            log().debug(u"position live refresh "_s % p.ticker % u": "_s % QString::fromUtf8(e.what()));
        }
    }
    // The alert is not part of the dialog; other options start it afresh.
    p.ff_alert_below = cur.ff_alert_below;
    // The level was copied over, but whether it was already raised belongs to the old options.
    // Forgetting that state makes the first forward factor of the new ones count as a first figure
    // again.
    if (identity(p) != identity(cur)) {
        m_position_alerts.forget(p.id);
        m_alerts_due_at_start.remove(p.id);
        m_positions_model->set_alerted(p.id, false);
    }
    // Writing through rows() bypasses the model's own change signals, so the row has to be
    // announced by hand for the table to repaint.
    m_positions_model->rows()[*at] = std::move(p);
    m_positions_model->emit_row_changed(*at);
    _update_positions_total();
    _save_positions();
    // With changed options this starts a lookup; with the same resolved options it goes straight
    // on to renewing the subscription.
    _kick_positions_live();
}

// Asks for confirmation, then removes the position along with its alert state. The position held
// here is a copy, so its id can still be used after the model has dropped the record.
void MainWindow::_pos_remove()
{
    const auto [p, row] = _selected_position();
    if (!p) {
        show_message(this, QMessageBox::Information, u"Remove Position"_s, u"Select a position to remove."_s);
        return;
    }
    const QString question = u"Remove "_s % p->ticker % u' ' % QString::number(p->strike, 'f', 2) % u' '
        % p->front_expiry % u'/' % p->back_expiry % u'?';
    if (QMessageBox::question(this, u"Remove Position"_s, question, QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    // The question box ran an event loop, so the row is looked up again by id; using the old
    // number could remove a neighbour.
    const std::optional<int> at = _chosen_row(row, p->id);
    if (!at)
        return;
    m_positions_model->remove(*at);
    m_position_alerts.forget(p->id);
    m_alerts_due_at_start.remove(p->id);
    m_positions_model->set_alerted(p->id, false);
    _save_positions();
    _update_positions_total();
    // _kick_positions_live returns at once for an empty table, so the feed has to be stopped here
    // or it would go on streaming the removed position's symbols. With rows left, the kick
    // subscribes anew without them.
    if (m_positions_model->rows().empty()) {
        // Nothing left to stream: give the stream its symbols back.
        m_positions_feed->stop();
        return;
    }
    _kick_positions_live();
}

// Checks that there is a price and a usable pair of expiries before handing the figures to the
// chart. It works on a copy, so the chart shows the values of this moment and does not follow
// later ticks.
void MainWindow::_pos_chart()
{
    const auto [p, row] = _selected_position();
    if (!p) {
        show_message(this, QMessageBox::Information, u"Chart P/L"_s, u"Select a position to chart."_s);
        return;
    }
    const double price = p->chart_price();
    if (price <= 0) {
        show_message(this, QMessageBox::Warning, u"No live price"_s,
                     u"No live underlying price yet for "_s % p->ticker
                         % u". Wait for the live stream to populate before charting."_s);
        return;
    }
    const auto [front_dte, back_dte] = p->current_dtes();
    // Days of 30 and 60 pass; 0 and 30 are refused because the front leg has no time left, and 30
    // and 30 because the back must outlast the front.
    if (front_dte == 0 || back_dte <= front_dte) {
        show_message(this, QMessageBox::Warning, u"Bad DTE"_s,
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
    // A volatility that has not been worked out yet is handed over as 0.0, since ChartValues takes
    // plain numbers here. A missing one does not stop the chart from opening.
    values.back_iv = p->back_iv.value_or(0.0);
    values.fwd_iv = p->fwd_iv.value_or(0.0);
    _open_chart(values);
}

// Clearing both symbols and the error makes is_unresolved true for each row, so the kick looks up
// the whole table again, including positions that failed before. The feed is stopped first so that
// it does not run on symbols about to be dropped.
void MainWindow::_pos_reconnect_live()
{
    m_positions_feed->stop();
    auto& rows = m_positions_model->rows();
    for (int i = 0; i < int(rows.size()); ++i) {
        rows[i].front_sym.clear();
        rows[i].back_sym.clear();
        rows[i].resolve_error.reset();
        m_positions_model->emit_row_changed(i);
    }
    _kick_positions_live();
}

// The common way to bring streaming in line with the table after a change. If nothing needs
// resolving it subscribes directly; otherwise a worker looks up the legs, reports them one by one
// to _on_position_resolved, and its resolveFinished signal leads to _subscribe_positions.
void MainWindow::_kick_positions_live()
{
    if (m_shut_down || m_positions_model->rows().empty())
        return;
    QList<Position> unresolved;
    for (const Position& p : m_positions_model->rows()) {
        if (is_unresolved(p))
            unresolved.push_back(p);
    }
    if (unresolved.isEmpty()) {
        _subscribe_positions();
        return;
    }
    // The running worker subscribes when it ends; later positions wait for the next start.
    if (m_resolve_worker && m_resolve_worker->isRunning())
        return;

    // Remembers what was asked for each id. If a position is edited from strike 100 to 105 while
    // the worker runs, the answer for 100 can be recognised and dropped. The map is filled before
    // the worker starts, so no answer can come ahead of it.
    m_resolving.clear();
    for (const Position& p : std::as_const(unresolved))
        m_resolving.insert(p.id, identity(p));
    // The worker gets its own list of positions, so edits to the table during the lookup do not
    // reach it; that is why answers are checked against m_resolving.
    auto* worker = new PositionResolveWorker(m_session, unresolved, _chain_cache_ttl_secs(), this);
    connect(worker, &PositionResolveWorker::statusChanged, m_pos.status, &QLabel::setText);
    connect(worker, &PositionResolveWorker::positionResolved, this, &MainWindow::_on_position_resolved);
    connect(worker, &PositionResolveWorker::resolveFinished, this, &MainWindow::_subscribe_positions);
    connect(worker, &PositionResolveWorker::resolveFailed, m_pos.status,
            [label = m_pos.status](const QString& message) { label->setText(u"Live: "_s + message); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    set_resolve_worker(worker);
    worker->start();
}

// Stores one answer from the worker. The id may belong to a position removed in the meantime,
// which is ignored. Returning early on a stale answer leaves the row as the edit left it, to be
// picked up by a later kick.
void MainWindow::_on_position_resolved(const QString& id, const QString& front, const QString& back,
                                       const QString& error)
{
    const std::optional<int> row = m_positions_model->index_of_id(id);
    if (!row)
        return;
    Position& p = m_positions_model->rows()[*row];
    // An edit of its ticker, strike or expiries since the batch began makes the answer stale.
    const auto asked = m_resolving.constFind(id);
    if (asked != m_resolving.cend() && *asked != identity(p))
        return;
    p.front_sym = front;
    p.back_sym = back;
    p.resolve_error = error.isEmpty() ? std::nullopt : std::optional<QString>(error);
    m_positions_model->emit_row_changed(*row);
}

// Builds the map from symbol to position ids and starts the feed with it. Two positions on one
// ticker with different strikes share a single entry for the ticker holding both ids, so one
// underlying tick refreshes both, while a leg used by one position refreshes just that one.
void MainWindow::_subscribe_positions()
{
    if (m_shut_down)
        return;
    SymbolRowMap symbols;
    QSet<QString> equities;
    int streaming = 0;
    for (const Position& p : m_positions_model->rows()) {
        // A failed position is left out entirely, its ticker included. One whose legs are merely
        // still empty is kept and streams its underlying alone, because blank symbols are skipped
        // below.
        if (p.resolve_error)
            continue;
        ++streaming;
        for (const QString& symbol : {p.ticker, p.front_sym, p.back_sym}) {
            if (!symbol.isEmpty())
                symbols[symbol].insert(p.id);
        }
        equities.insert(p.ticker);
    }
    if (symbols.isEmpty()) {
        m_pos.status->setText(u"Live: nothing to stream"_s);
        return;
    }
    m_positions_feed->start(symbols, equities);
    m_pos.status->setText(u"Live: streaming %1 position(s)"_s.arg(streaming));
}

// Recomputes the positions whose symbols ticked. The ids come from the map built in
// _subscribe_positions and may be older than the table, so an id without a row is skipped. The
// total and the save wait until after the loop, which makes them run once per batch.
void MainWindow::_refresh_position_rows(const QSet<QString>& ids)
{
    bool changed = false;
    for (const QString& id : ids) {
        const std::optional<int> row = m_positions_model->index_of_id(id);
        if (!row)
            continue;
        Position& p = m_positions_model->rows()[*row];
        const Quote underlying = m_positions_feed->quote(p.ticker);
        // An unresolved leg gets an empty quote, so the underlying can still be updated without
        // asking the feed for a blank symbol.
        const Quote front = p.front_sym.isEmpty() ? Quote{} : m_positions_feed->quote(p.front_sym);
        const Quote back = p.back_sym.isEmpty() ? Quote{} : m_positions_feed->quote(p.back_sym);
        // Flashes compare against the values still on the record.
        m_positions_model->begin_leg_flash(
            *row,
            LegValues{provided(front.has("bid"), front.bid), provided(front.has("ask"), front.ask),
                      provided(back.has("bid"), back.bid), provided(back.has("ask"), back.ask)});
        // Caught inside the loop, so that one position whose figures cannot be computed does not
        // keep the others from refreshing.
        try {
            if (update_position_metrics(p, underlying, front, back, QStringView(m_live_iv_method))) {
                m_positions_model->emit_row_changed(*row);
                _track_position_alert(*row);
                changed = true;
            }
        } catch (const std::exception& e) {
            log().debug(u"position live refresh "_s % p.ticker % u": "_s % QString::fromUtf8(e.what()));
        }
    }
    if (!changed)
        return;
    _update_positions_total();
    _save_positions();
}

// Brings one position's alert state and its mark in the table up to date with the current forward
// factor. Without a level it clears whatever was kept, which is how removing an alert takes
// effect. With a level but no figure yet it changes nothing and waits.
void MainWindow::_track_position_alert(int row)
{
    const Position* p = m_positions_model->row_at(row);
    if (!p)
        return;
    if (!p->ff_alert_below) {
        m_position_alerts.forget(p->id);
        m_alerts_due_at_start.remove(p->id);
        m_positions_model->set_alerted(p->id, false);
        return;
    }
    if (!p->fwd_factor)
        return;
    // Has to be read before update, which hands the tracker this id. The due entry is removed only
    // on that first figure, so the special case below cannot repeat for the same entry.
    const bool first = !m_position_alerts.knows(p->id);
    bool notify = m_position_alerts.update(p->id, *p->ff_alert_below, *p->fwd_factor);
    // A level passed while the app was closed is announced once, with the first live figure.
    if (first && m_alerts_due_at_start.remove(p->id))
        notify = m_position_alerts.raised(p->id);
    m_positions_model->set_alerted(p->id, m_position_alerts.raised(p->id));
    if (notify)
        _notify_alert(p->ticker % u' ' % fmt_money(p->strike) % u' ' % p->front_expiry % u'/' % p->back_expiry
                      % u": forward factor fell to "_s % fmt_pct_signed(p->fwd_factor) % u" (alert below "_s
                      % fmt_pct_signed(p->ff_alert_below) % u')');
}

void MainWindow::_pos_alert_prompt()
{
    const auto [p, row] = _selected_position();
    if (!p) {
        show_message(this, QMessageBox::Information, u"Forward factor alert"_s, u"Select a position first."_s);
        return;
    }
    // Percent in the box, as the table shows the figure; a fraction in the file.
    double start = 10.0;
    if (p->ff_alert_below)
        start = *p->ff_alert_below * 100.0;
    else if (p->fwd_factor)
        start = std::round(*p->fwd_factor * 100.0) - 5.0;
    bool ok = false;
    const double percent =
        QInputDialog::getDouble(this, u"Forward factor alert"_s,
                                p->ticker % u' ' % fmt_money(p->strike) % u' ' % p->front_expiry % u'/' % p->back_expiry
                                    % u"\nAlert when the forward factor falls below (%):"_s,
                                start, -1000.0, 1000.0, 2, &ok);
    // The box gives percent, so 12.5 is stored as 0.125. The id is passed instead of the row
    // because the dialog let the table change meanwhile; if the position has gone, _pos_set_alert
    // does nothing.
    if (ok)
        _pos_set_alert(p->id, percent / 100.0);
}

// Sets a level, or clears it when none is given. The old state is dropped before
// _track_position_alert runs, so the new level is judged from scratch, and taking the id out of
// the due set keeps that check from announcing a level already passed.
void MainWindow::_pos_set_alert(const QString& id, std::optional<double> level)
{
    const std::optional<int> row = m_positions_model->index_of_id(id);
    if (!row)
        return;
    Position& p = m_positions_model->rows()[*row];
    p.ff_alert_below = level;
    // A new level starts from the current figure: no notification for where it already stands.
    m_position_alerts.forget(id);
    m_alerts_due_at_start.remove(id);
    m_positions_model->set_alerted(id, false);
    _track_position_alert(*row);
    m_positions_model->emit_row_changed(*row);
    _save_positions();
    if (level)
        log().info(u"Alert set: "_s % p.ticker % u" forward factor below "_s % fmt_pct_signed(level));
    else
        log().info(u"Alert cleared: "_s % p.ticker);
}

// The locale is fixed so that the amount reads the same on any system: 1234.5 becomes $1,234.50. A
// total of exactly zero gets neither the positive nor the negative tone.
void MainWindow::_update_positions_total()
{
    const double total = m_positions_model->total_pl();
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    m_pos.total->setText(u"$"_s + english.toString(total, 'f', 2));
    m_pos.total->setProperty("tone", total > 0 ? u"positive"_s : total < 0 ? u"negative"_s : QString());
    // A style sheet rule that depends on a property is not applied again just because the property
    // changed; without this the label would keep its former colour.
    _repolish(m_pos.total);
}

} // namespace kestrive
