#include "ui/positions_live.h"

#include "base/applog.h"
#include "base/thread_affinity.h"
#include "broker/tastytrade_api.h"
#include "core/dates.h"
#include "core/positions.h"
#include "core/pricing.h"
#include "core/risk_display.h"
#include "scan/workers.h"
#include "session/api_session.h"
#include "stream/live.h"
#include "ui/models.h"

#include <QDir>
#include <QPromise>
#include <QStringBuilder>
#include <QThreadPool>

#include <memory>

namespace kestrive {

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// The fields that decide which chain and which options a position streams.
QString identity(const Position& p)
{
    QString id = p.ticker % u'|' % QString::number(p.strike, 'g', 17) % u'|' % p.front_expiry % u'|' % p.back_expiry;
    if (p.structure != Structure::Call)
        id += u'|' % structure_key(p.structure);
    if (p.structure == Structure::Double)
        id += u'|' % QString::number(p.put_strike, 'g', 17);
    return id;
}

bool is_unresolved(const Position& p)
{
    return p.front_sym.isEmpty() && !p.resolve_error;
}

std::optional<double> provided(bool has, double value)
{
    return has ? std::optional<double>(value) : std::nullopt;
}

// The exit day begins at New York's midnight; a minute late is soon enough.
constexpr int EXIT_CHECK_MS = 60 * 1000;

} // namespace

PositionsLive::PositionsLive(PositionsModel* model, QuoteStream* stream, ApiSession* session, const json& settings,
                             std::function<QString()> iv_method, QObject* parent)
    : QObject(parent), m_model(model), m_session(session), m_settings(settings), m_iv_method(std::move(iv_method)),
      m_feed(new LiveFeedController(stream, u"positions"_s, FLUSH_MS, this))
{
    connect(m_feed, &LiveFeedController::rowsDirty, this, &PositionsLive::refresh_position_rows);
    connect(m_feed, &LiveFeedController::statusChanged, this, &PositionsLive::statusChanged);
    m_exit_timer.setInterval(EXIT_CHECK_MS);
    connect(&m_exit_timer, &QTimer::timeout, this, &PositionsLive::check_exit_days);
    m_exit_timer.start();
}

void PositionsLive::set_clock(DateTimeClock clock)
{
    m_clock = std::move(clock);
}

void PositionsLive::check_exit_days()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    if (m_shut_down)
        return;
    const QDate today = ny_date(m_clock ? m_clock() : QDateTime::currentDateTimeUtc());
    const QSet<QString> due = m_model->refresh_exit_due(today);
    bool noted = false;
    for (Position& p : m_model->rows()) {
        if (!due.contains(p.id))
            continue;
        const QDate exit = position_exit_date(p, m_model->exit_rule());
        const std::optional<QDate> told = p.exit_notified_on ? parse_iso_date(*p.exit_notified_on) : std::nullopt;
        if (told && *told >= exit)
            continue;
        p.exit_notified_on = today.toString(Qt::ISODate);
        noted = true;
        const QString text = p.ticker % u' ' % position_strike_text(p) % u' ' % p.front_expiry % u'/' % p.back_expiry
            % u": close before the front expiration ("_s % exit_text(exit, today) % u')';
        log().info(u"Exit day: "_s + text);
        Q_EMIT exitDayRaised(u"Exit day"_s, text);
    }
    if (noted)
        save_positions();
}

QThread* PositionsLive::resolve_worker() const
{
    return m_worker.data();
}

void PositionsLive::load_positions()
{
    const json raw = load_positions_raw();
    std::vector<Position> positions;
    QSet<QString> ids;
    bool changed = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        try {
            Position p = Position::from_dict(raw[i]);
            // Edit, Remove and the live rows find a position by its id.
            if (p.id.isEmpty() || ids.contains(p.id)) {
                QString fresh = new_position_id();
                while (ids.contains(fresh))
                    fresh = new_position_id();
                log().warning(p.id.isEmpty()
                                  ? u"Stored position %1 (%2) has no id; it is now %3"_s.arg(i).arg(p.ticker, fresh)
                                  : u"Stored position %1 (%2) repeats the id %3; it is now %4"_s.arg(i).arg(
                                      p.ticker, p.id, fresh));
                p.id = fresh;
                changed = true;
            }
            ids.insert(p.id);
            if (p.ff_alert_below)
                m_alerts_due_at_start.insert(p.id);
            positions.push_back(std::move(p));
        } catch (const std::exception& e) {
            log().warning(u"Skipping stored position %1: %2"_s.arg(i).arg(QString::fromUtf8(e.what())));
            changed = true;
        }
    }
    // The next save would drop or change entries: keep a copy of the file first.
    if (changed)
        mark_positions_backup_needed();
    m_model->set_rows(std::move(positions));
}

std::optional<int> PositionsLive::chosen_row(int row, const QString& id) const
{
    // The row the user chose, unless the table changed under the dialog.
    const Position* p = m_model->row_at(row);
    if (p && p->id == id)
        return row;
    return m_model->index_of_id(id);
}

void PositionsLive::save_positions()
{
    json records = json::array();
    for (const Position& p : m_model->rows())
        records.push_back(p.to_dict());
    // Until a save works again the page says so: the table is then all there is.
    const bool saved = m_saver.save(records);
    Q_EMIT saveStateChanged(
        saved
            ? QString()
            : u"Positions could not be saved to %1: %2. Changes are kept in this window only "
              "until it closes."_s.arg(QDir::toNativeSeparators(CONFIG_DIR() + u"/positions.json"_s), m_saver.error()));
}

std::optional<QFuture<ChainChoices>> PositionsLive::lookup_chain(const QString& ticker) const
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // peek, never ensure: a signed-out session has no client and builds none here.
    std::shared_ptr<TastytradeAPI> api = m_shut_down ? nullptr : m_session->peek();
    if (!api)
        return std::nullopt;
    auto promise = std::make_shared<QPromise<ChainChoices>>();
    QFuture<ChainChoices> future = promise->future();
    promise->start();
    const qint64 ttl = chain_ttl_seconds(m_settings);
    // The task holds the client, so it outlives a sign-out; the application waits for the pool at exit.
    QThreadPool::globalInstance()->start([promise, api, ticker, ttl] {
        promise->addResult(fetch_chain_choices(*api, ticker, ttl, [promise] { return promise->isCanceled(); }));
        promise->finish();
    });
    return future;
}

void PositionsLive::pos_reconnect_live()
{
    m_feed->stop();
    auto& rows = m_model->rows();
    for (int i = 0; i < int(rows.size()); ++i) {
        rows[i].front_sym.clear();
        rows[i].back_sym.clear();
        rows[i].put_front_sym.clear();
        rows[i].put_back_sym.clear();
        rows[i].resolve_error.reset();
        m_model->emit_row_changed(i);
    }
    kick_positions_live();
}

void PositionsLive::kick_positions_live()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    if (m_shut_down || m_model->rows().empty())
        return;
    QList<Position> unresolved;
    for (const Position& p : m_model->rows()) {
        if (is_unresolved(p))
            unresolved.push_back(p);
    }
    if (unresolved.isEmpty()) {
        subscribe_positions();
        return;
    }
    // The running worker subscribes when it ends; later positions wait for the next start.
    if (m_worker && m_worker->isRunning())
        return;

    m_resolving.clear();
    for (const Position& p : std::as_const(unresolved))
        m_resolving.insert(p.id, identity(p));
    // The window takes the worker (resolveStarted): it waits for the thread at shutdown.
    auto* worker = new PositionResolveWorker(m_session, unresolved, chain_ttl_seconds(m_settings), this);
    connect(worker, &PositionResolveWorker::statusChanged, this, &PositionsLive::statusChanged);
    connect(worker, &PositionResolveWorker::positionResolved, this, &PositionsLive::on_position_resolved);
    connect(worker, &PositionResolveWorker::resolveFinished, this, &PositionsLive::subscribe_positions);
    connect(worker, &PositionResolveWorker::resolveFailed, this,
            [this](const QString& message) { Q_EMIT statusChanged(u"Live: "_s + message); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    m_worker = worker;
    Q_EMIT resolveStarted(worker);
    worker->start();
}

void PositionsLive::on_position_resolved(const QString& id, const PositionLegs& legs, const QString& error)
{
    const std::optional<int> row = m_model->index_of_id(id);
    if (!row)
        return;
    Position& p = m_model->rows()[*row];
    // An edit of its ticker, strike or expiries since the batch began makes the answer stale.
    const auto asked = m_resolving.constFind(id);
    if (asked != m_resolving.cend() && *asked != identity(p))
        return;
    p.front_sym = legs.front_streamer_symbol;
    p.back_sym = legs.back_streamer_symbol;
    p.put_front_sym = legs.put_front_streamer_symbol;
    p.put_back_sym = legs.put_back_streamer_symbol;
    p.resolve_error = error.isEmpty() ? std::nullopt : std::optional<QString>(error);
    m_model->emit_row_changed(*row);
}

void PositionsLive::subscribe_positions()
{
    if (m_shut_down)
        return;
    SymbolRowMap symbols;
    QSet<QString> equities;
    int streaming = 0;
    for (const Position& p : m_model->rows()) {
        if (p.resolve_error)
            continue;
        ++streaming;
        for (const QString& symbol : {p.ticker, p.front_sym, p.back_sym, p.put_front_sym, p.put_back_sym}) {
            if (!symbol.isEmpty())
                symbols[symbol].insert(p.id);
        }
        equities.insert(p.ticker);
    }
    if (symbols.isEmpty()) {
        Q_EMIT statusChanged(u"Live: nothing to stream"_s);
        return;
    }
    m_feed->start(symbols, equities);
    Q_EMIT statusChanged(u"Live: streaming %1 position(s)"_s.arg(streaming));
}

void PositionsLive::refresh_position_rows(const QSet<QString>& ids)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    bool changed = false;
    for (const QString& id : ids) {
        const std::optional<int> row = m_model->index_of_id(id);
        if (!row)
            continue;
        Position& p = m_model->rows()[*row];
        const auto leg = [this](const QString& symbol) { return symbol.isEmpty() ? Quote{} : m_feed->quote(symbol); };
        const PositionQuotes quotes{m_feed->quote(p.ticker), leg(p.front_sym), leg(p.back_sym), leg(p.put_front_sym),
                                    leg(p.put_back_sym)};
        const Quote& front = quotes.front;
        const Quote& back = quotes.back;
        // Flashes compare against the values still on the record.
        m_model->begin_leg_flash(*row,
                                 LegValues{provided(front.has("bid"), front.bid), provided(front.has("ask"), front.ask),
                                           provided(back.has("bid"), back.bid), provided(back.has("ask"), back.ask)});
        try {
            if (update_position_metrics(p, quotes, QStringView(m_iv_method()))) {
                m_model->emit_row_changed(*row);
                track_position_alert(*row);
                changed = true;
            }
        } catch (const std::exception& e) {
            log().debug(u"position live refresh "_s % p.ticker % u": "_s % QString::fromUtf8(e.what()));
        }
    }
    if (!changed)
        return;
    Q_EMIT totalChanged();
    save_positions();
}

void PositionsLive::track_position_alert(int row)
{
    const Position* p = m_model->row_at(row);
    if (!p)
        return;
    if (!p->ff_alert_below) {
        forget_alert(p->id);
        return;
    }
    if (!p->fwd_factor)
        return;
    const bool first = !m_position_alerts.knows(p->id);
    bool notify = m_position_alerts.update(p->id, *p->ff_alert_below, *p->fwd_factor);
    // A level passed while the app was closed is announced once, with the first live figure.
    if (first && m_alerts_due_at_start.remove(p->id))
        notify = m_position_alerts.raised(p->id);
    m_model->set_alerted(p->id, m_position_alerts.raised(p->id));
    if (notify) {
        FfAlertEvent alert;
        alert.side = AlertSide::Below;
        alert.ticker = p->ticker;
        alert.setup = position_strike_text(*p) % u' ' % p->front_expiry % u'/' % p->back_expiry;
        alert.level = *p->ff_alert_below;
        alert.value = *p->fwd_factor;
        Q_EMIT alertRaised(alert);
    }
}

void PositionsLive::pos_set_alert(const QString& id, std::optional<double> level)
{
    const std::optional<int> row = m_model->index_of_id(id);
    if (!row)
        return;
    Position& p = m_model->rows()[*row];
    p.ff_alert_below = level;
    // A new level starts from the current figure: no notification for where it already stands.
    forget_alert(id);
    track_position_alert(*row);
    m_model->emit_row_changed(*row);
    save_positions();
    if (level)
        log().info(u"Alert set: "_s % p.ticker % u" forward factor below "_s % fmt_pct_signed(level));
    else
        log().info(u"Alert cleared: "_s % p.ticker);
}

void PositionsLive::add_position(const Position& position)
{
    m_model->add(position);
    save_positions();
    check_exit_days();
    kick_positions_live();
}

void PositionsLive::add_positions(const QList<Position>& positions)
{
    if (positions.isEmpty())
        return;
    for (const Position& p : positions)
        m_model->add(p);
    save_positions();
    check_exit_days();
    kick_positions_live();
}

void PositionsLive::apply_edit(int row, const QString& id, Position edited)
{
    // The dialog ran its own event loop: the live refresh may have moved the
    // record meanwhile, so carry over what it holds now.
    const std::optional<int> at = chosen_row(row, id);
    if (!at)
        return;
    const Position& cur = m_model->rows()[*at];
    Position p = std::move(edited);
    if (identity(p) != identity(cur)) {
        // Other options now: resolve again and take the opening snapshot afresh.
        p.clear_live_state();
        p.opened_fwd_factor.reset();
    } else {
        p.take_live_state(cur);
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
            refresh_position_metrics(p, QStringView(m_iv_method()));
        } catch (const std::exception& e) {
            log().debug(u"position live refresh "_s % p.ticker % u": "_s % QString::fromUtf8(e.what()));
        }
    }
    // The alert is not part of the dialog; other options start it afresh.
    p.ff_alert_below = cur.ff_alert_below;
    if (identity(p) != identity(cur))
        forget_alert(p.id);
    else
        p.exit_notified_on = cur.exit_notified_on;
    m_model->rows()[*at] = std::move(p);
    m_model->emit_row_changed(*at);
    Q_EMIT totalChanged();
    save_positions();
    check_exit_days();
    kick_positions_live();
}

void PositionsLive::remove_position(int row, const QString& id)
{
    const std::optional<int> at = chosen_row(row, id);
    if (!at)
        return;
    m_model->remove(*at);
    forget_alert(id);
    save_positions();
    Q_EMIT totalChanged();
    if (m_model->rows().empty()) {
        // Nothing left to stream: give the stream its symbols back.
        m_feed->stop();
        return;
    }
    kick_positions_live();
}

void PositionsLive::forget_alert(const QString& id)
{
    m_position_alerts.forget(id);
    m_alerts_due_at_start.remove(id);
    m_model->set_alerted(id, false);
}

void PositionsLive::shut_down()
{
    m_exit_timer.stop();
    m_feed->stop();
    m_shut_down = true;
}

} // namespace kestrive
