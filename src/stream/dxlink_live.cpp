/*
 * Keeps one streaming quote connection running on its own thread and feeds what arrives into a
 * shared store and out as signals. The run path fetches a token, checks the endpoint, opens a
 * socket and runs an event loop in which timers and message handlers decide when to give up. Other
 * threads add or drop symbols through sets guarded by one mutex; changes made before the channel
 * opens wait in a queue, later ones are posted to the socket's thread. A second mutex guards the
 * published socket pointer, a third the store merge, and a stop flag is checked under both so that
 * shutdown cannot race with either.
 */
#include "stream/dxlink_live.h"

#include "base/applog.h"
#include "stream/dxlink_socket.h"

#include <QScopeGuard>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <exception>

namespace kestrive {

using namespace Qt::StringLiterals;

DXLinkLiveClient::DXLinkLiveClient(std::shared_ptr<QuoteTokenSource> api, std::shared_ptr<QuoteStore> store,
                                   bool force_token, QObject* parent)
    : QThread(parent), m_api(std::move(api)), m_store(std::move(store)), m_force_token(force_token)
{
    m_keepalive.setInterval(KEEPALIVE_MS);
    connect(&m_keepalive, &QTimer::timeout, this, [this] { _send_keepalive(); });
    // `ready` comes from the client thread; the timer starts on ours.
    connect(
        this, &DXLinkLiveClient::ready, &m_keepalive,
        [this] {
            // The queued call can be delivered after stop() has already stopped the timer; without
            // this check it would start it again.
            if (!m_stopping.load())
                m_keepalive.start();
        },
        Qt::QueuedConnection);
}

DXLinkLiveClient::~DXLinkLiveClient()
{
    // A QThread must not be destroyed while running. stop() may return early, because it was
    // called before or its three seconds ran out, so the unbounded wait() is what guarantees the
    // thread has ended.
    if (isRunning()) {
        stop(3000);
        wait();
    }
}

// Compares the request with what was recorded earlier and sends just the difference. After
// subscribe({A, B}, {B}), a call with ({B, C}, {B, C}) yields Quote C and Trade C. A trade or
// summary symbol that is not also in `symbols` is ignored.
void DXLinkLiveClient::subscribe(const QStringList& symbols, const QSet<QString>& trade_symbols,
                                 const QSet<QString>& summary_symbols)
{
    if (symbols.isEmpty() || m_stopping.load())
        return;
    Delta delta;
    {
        QMutexLocker lock(&m_sub_mutex);
        for (const QString& s : symbols) {
            // Inserting while looping also removes duplicates within the same list.
            if (s.isEmpty() || m_quote_set.contains(s))
                continue;
            m_quote_set.insert(s);
            delta.quotes << s;
        }
        // A separate pass, because a symbol whose quotes are already subscribed may gain Trade
        // events later; the first loop would have skipped it.
        for (const QString& s : symbols) {
            if (s.isEmpty() || !trade_symbols.contains(s) || m_trade_set.contains(s))
                continue;
            m_trade_set.insert(s);
            delta.trades << s;
        }
        for (const QString& s : symbols) {
            if (s.isEmpty() || !summary_symbols.contains(s) || m_summary_set.contains(s))
                continue;
            m_summary_set.insert(s);
            delta.summaries << s;
        }
        if (delta.empty())
            return;
        // Tested under the lock with which _open_channel() sets the flag and takes the queue, so a
        // delta is either queued in time to be picked up or sent directly, and cannot fall between
        // the two.
        if (!m_channel_open) {
            m_pending.push_back(std::move(delta));
            return;
        }
    }
    // Called with the lock released: _send_subscription() takes m_sub_mutex again for its totals,
    // and a QMutex is not recursive.
    _send_subscription(delta, nullptr);
}

QSet<QString> DXLinkLiveClient::subscribed_symbols() const
{
    QMutexLocker lock(&m_sub_mutex);
    QSet<QString> copy = m_quote_set;
    // Qt sets share their data when copied. Detaching under the lock gives the caller separate
    // data, so the next insert into the member does not have to copy the whole set.
    copy.detach();
    return copy;
}

QSet<QString> DXLinkLiveClient::subscribed_trade_symbols() const
{
    QMutexLocker lock(&m_sub_mutex);
    QSet<QString> copy = m_trade_set;
    copy.detach();
    return copy;
}

QSet<QString> DXLinkLiveClient::subscribed_summary_symbols() const
{
    QMutexLocker lock(&m_sub_mutex);
    QSet<QString> copy = m_summary_set;
    copy.detach();
    return copy;
}

// With summaries {A, B, C} and `wanted` {B}, A and C are erased from the set and removed from the
// feed. Erasing them lets a later subscribe() ask for them again; Quote and Trade subscriptions
// are untouched.
void DXLinkLiveClient::retain_summaries(const QSet<QString>& wanted)
{
    if (m_stopping.load())
        return;
    QStringList gone;
    {
        QMutexLocker lock(&m_sub_mutex);
        for (auto it = m_summary_set.begin(); it != m_summary_set.end();) {
            if (wanted.contains(*it)) {
                ++it;
                continue;
            }
            gone << *it;
            it = m_summary_set.erase(it);
        }
        if (gone.isEmpty())
            return;
        if (!m_channel_open) {
            // Not sent yet: take them out of the queued additions instead.
            const QSet<QString> dropped(gone.cbegin(), gone.cend());
            for (Delta& d : m_pending)
                d.summaries.removeIf([&dropped](const QString& s) { return dropped.contains(s); });
            return;
        }
    }
    if (!_post_frames(summary_removal_frames(gone)))
        return;
    log().info(u"DXLinkLive unsubscribed: -"_s % QString::number(gone.size()) % u" Summary"_s);
}

bool DXLinkLiveClient::_post_frames(const QStringList& frames)
{
    // Held until the call is posted: run() needs the same mutex to unpublish the socket, so the
    // socket cannot be destroyed between reading the pointer and using it.
    QMutexLocker lock(&m_socket_mutex);
    QWebSocket* socket = m_socket;
    if (!socket)
        return false;
    // Bound to the socket: dropped unsent if the socket is gone by the time it runs.
    return QMetaObject::invokeMethod(
        socket,
        [socket, frames] {
            for (const QString& f : frames)
                socket->sendTextMessage(f);
        },
        Qt::QueuedConnection);
}

// `own_socket` is given on the client thread, where frames can be written at once; null means the
// caller may be on another thread, so the frames are queued through _post_frames().
void DXLinkLiveClient::_send_subscription(const Delta& delta, QWebSocket* own_socket)
{
    const QStringList frames = subscription_frames(delta.quotes, delta.trades, delta.summaries);
    if (own_socket) {
        for (const QString& f : frames)
            own_socket->sendTextMessage(f);
    } else if (!_post_frames(frames)) {
        log().warning(QStringLiteral("DXLinkLive subscribe failed: no open socket"));
        return;
    }
    qsizetype total_q = 0;
    qsizetype total_t = 0;
    qsizetype total_s = 0;
    {
        // The totals are read after sending, so they can already include symbols another thread
        // has just added.
        QMutexLocker lock(&m_sub_mutex);
        total_q = m_quote_set.size();
        total_t = m_trade_set.size();
        total_s = m_summary_set.size();
    }
    QString line = u"DXLinkLive subscribed: +"_s % QString::number(delta.quotes.size()) % u" Quote, +"_s
        % QString::number(delta.trades.size()) % u" Trade"_s;
    if (total_s > 0 || !delta.summaries.isEmpty())
        line += u", +"_s % QString::number(delta.summaries.size()) % u" Summary"_s;
    line += u" (total "_s % QString::number(total_q) % u" Quote / "_s % QString::number(total_t) % u" Trade"_s;
    if (total_s > 0)
        line += u" / "_s % QString::number(total_s) % u" Summary"_s;
    log().info(line + u")"_s);
}

// The timer fires on the creating thread, but a socket may be used only on its own, so the state
// check and the send are posted there.
void DXLinkLiveClient::_send_keepalive()
{
    if (m_stopping.load())
        return;
    QMutexLocker lock(&m_socket_mutex);
    QWebSocket* socket = m_socket;
    if (!socket) {
        // The timer runs only after `ready`, so a missing socket is one whose loop has ended.
        lock.unlock();
        _keepalive_failed(QStringLiteral("socket closed"));
        return;
    }
    QMetaObject::invokeMethod(
        socket,
        [this, socket] {
            // A failure has to travel back to the timer's thread, since a QTimer must be stopped
            // from the thread it lives on.
            if (socket->state() != QAbstractSocket::ConnectedState || socket->sendTextMessage(keepalive_message()) <= 0)
                QMetaObject::invokeMethod(
                    &m_keepalive, [this] { _keepalive_failed(QStringLiteral("socket not connected")); },
                    Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void DXLinkLiveClient::_keepalive_failed(const QString& why)
{
    // Several failures may be queued before the first is handled; the first stops the timer and
    // the rest end here, so one warning is logged.
    if (!m_keepalive.isActive())
        return;
    log().warning(u"DXLinkLive keepalive send failed: "_s % why);
    m_keepalive.stop();
}

void DXLinkLiveClient::_report_failure(const QString& message)
{
    // One breakdown can surface through several paths, so the first message wins. After stop()
    // nothing is reported, as the end was asked for.
    if (m_stopping.load() || m_failure_reported)
        return;
    m_failure_reported = true;
    Q_EMIT connectionFailed(message);
}

void DXLinkLiveClient::stop(int wait_ms)
{
    {
        // run() tests the flag under this same mutex before publishing its socket. Either the
        // socket is seen here and closed, or run() sees the flag and never opens it.
        QMutexLocker lock(&m_socket_mutex);
        // A second call returns at once, without waiting for the thread.
        if (m_stopping.exchange(true))
            return;
        if (QWebSocket* socket = m_socket) {
            QMetaObject::invokeMethod(
                socket,
                [this, socket] {
                    m_local_close = true;
                    socket->close();
                    // A socket that was not fully connected can be unconnected right after
                    // close(), with no close handshake to wait for, so the loop is ended directly.
                    if (socket->state() == QAbstractSocket::UnconnectedState) {
                        quit();
                        return;
                    }
                    // A peer that never answers the close frame must not hold the thread.
                    QTimer::singleShot(1000, socket, [this, socket] {
                        socket->abort();
                        quit();
                    });
                },
                Qt::QueuedConnection);
        }
    }
    {
        // Waits out a merge in progress; later ones see the flag and skip the store.
        QMutexLocker lock(&m_merge_mutex);
    }
    m_keepalive.stop();
    // QDeadlineTimer takes a negative number as "forever", so -1 is raised to 0. When the time
    // runs out the thread may still be running, and the destructor waits for the rest.
    if (isRunning())
        wait(QDeadlineTimer(std::max(0, wait_ms)));
    log().info(QStringLiteral("DXLinkLiveClient closed"));
}

void DXLinkLiveClient::run()
{
    // An exception must not leave the thread: it would end the process.
    try {
        _run_connection();
    } catch (const std::exception& e) {
        _crashed(QString::fromUtf8(e.what()));
    } catch (...) {
        _crashed(QStringLiteral("unknown error"));
    }
}

void DXLinkLiveClient::_crashed(const QString& error)
{
    log().error(u"DXLinkLive socket loop crashed: "_s % error);
    _report_failure(error);
    bool had_socket = false;
    {
        QMutexLocker lock(&m_socket_mutex);
        // A failure before the socket was published is told by connectionFailed alone;
        // disconnected() is for a loop that had begun.
        had_socket = m_loop_started;
        m_socket = nullptr;
    }
    if (had_socket)
        Q_EMIT disconnected();
}

void DXLinkLiveClient::_run_connection()
{
    std::optional<QuoteTokenRecord> record;
    try {
        if (m_api)
            record = m_api->get_quote_token(m_force_token);
    } catch (const std::exception& e) {
        log().error(u"DXLinkLive quote token request failed: "_s % QString::fromUtf8(e.what()));
        record.reset();
    }
    // The token request can block for a while, so a stop() made meanwhile is noticed here, before
    // any socket exists.
    if (m_stopping.load())
        return;
    if (!record) {
        _report_failure(QStringLiteral("Could not get DXLink quote token"));
        return;
    }
    const DXLinkEndpoint endpoint = dxlink_endpoint(*record);
    if (endpoint.problem == DXLinkEndpoint::Problem::Unreadable) {
        _report_failure(QStringLiteral("Could not get DXLink quote token"));
        return;
    }
    if (endpoint.problem == DXLinkEndpoint::Problem::Missing) {
        _report_failure(u"Missing DXLink URL or token: keys="_s % endpoint.keys);
        return;
    }
    if (endpoint.problem == DXLinkEndpoint::Problem::Insecure) {
        _report_failure(insecure_url_message(endpoint.url));
        return;
    }
    m_token = endpoint.token;

    // Created inside run() so that it belongs to this thread and is destroyed on it.
    QWebSocket socket;
    // The channel's deadline runs twice: from opening to the WebSocket handshake
    // (Qt's has no time-out of its own, so an upgrade never answered ends here),
    // then from the handshake to the feed channel.
    QTimer channel_timer;
    channel_timer.setSingleShot(true);
    channel_timer.setInterval(std::max(1, m_channel_open_timeout_ms));
    QTimer silence_timer;

    DXLinkSocketHooks hooks;
    // Restarting the timer grants a full second period: with 20000 ms, a handshake done at 15 s
    // leaves the channel until 35 s. The silence clock also starts here, so a slow handshake does
    // not count as silence.
    hooks.opened = [&] {
        log().debug(QStringLiteral("DXLinkLive: WS open — sending SETUP"));
        channel_timer.start();
        m_last_received.start();
        silence_timer.start();
    };
    hooks.message = [&](const QString& text) {
        m_last_received.start();
        if (m_stale_reported_s > 0) {
            m_stale_reported_s = 0;
            log().info(QStringLiteral("DXLinkLive: the feed speaks again"));
            Q_EMIT feedResumed();
        }
        _on_message(socket, text);
    };
    hooks.failed = [&](const DXLinkFailure& failure) {
        log().error(u"DXLinkLive WS error: "_s % dxlink_failure_repr(failure));
        _report_failure(describe_dxlink_failure(failure));
    };
    hooks.closed = [&] {
        log().debug(u"DXLinkLive WS closed: code="_s % QString::number(static_cast<int>(socket.closeCode())));
        quit();
    };
    wire_dxlink_socket(socket, std::move(hooks), &m_local_close);
    // Opening the channel does not stop this timer; it fires once and finds the flag set. The
    // socket's state tells which of the two periods ran out.
    connect(&channel_timer, &QTimer::timeout, &socket, [&] {
        {
            QMutexLocker lock(&m_sub_mutex);
            if (m_channel_open)
                return;
        }
        if (m_stopping.load())
            return;
        const QString seconds = QString::number(channel_timer.interval() / 1000.0);
        if (socket.state() != QAbstractSocket::ConnectedState) {
            log().error(u"DXLinkLive: WebSocket handshake not answered within "_s % seconds % u" s — giving up"_s);
            _report_failure(QStringLiteral("WebSocket handshake timed out"));
        } else {
            log().error(u"DXLinkLive: feed channel not open "_s % seconds
                        % u" s after connecting — giving up as not authorized"_s);
            _report_failure(QStringLiteral("not authorized"));
        }
        m_local_close = true;
        socket.abort();
        quit();
    });
    connect(&silence_timer, &QTimer::timeout, &socket, [&] { _check_silence(socket); });

    {
        QMutexLocker lock(&m_socket_mutex);
        if (m_stopping.load())
            return;
        m_socket = &socket;
        m_loop_started = true;
    }
    // Whatever ends the loop, the socket must be unpublished before it goes out of scope.
    const auto unpublish_on_throw = qScopeGuard([&] {
        m_silence_timer = nullptr;
        QMutexLocker lock(&m_socket_mutex);
        m_socket = nullptr;
    });
    // Lets a SETUP message retune this local timer. The interval must be set before the timer
    // starts, as a QTimer's default of 0 would fire on every pass of the loop.
    m_silence_timer = &silence_timer;
    _set_silence_check_interval();
    channel_timer.start();
    socket.open(QUrl(endpoint.url));
    QString crash;
    try {
        // Exceptions are caught here so that the teardown below and the disconnected() signal
        // still follow.
        exec();
    } catch (const std::exception& e) {
        crash = QString::fromUtf8(e.what());
    } catch (...) {
        crash = QStringLiteral("unknown error");
    }
    {
        QMutexLocker lock(&m_socket_mutex);
        m_socket = nullptr;
    }
    channel_timer.stop();
    silence_timer.stop();
    m_silence_timer = nullptr;
    // Drops the connections on the socket's signals, so that the abort() below is not handled as a
    // new close or failure.
    socket.disconnect();
    if (socket.state() != QAbstractSocket::UnconnectedState) {
        m_local_close = true;
        socket.abort();
    }
    if (!crash.isEmpty()) {
        log().error(u"DXLinkLive socket loop crashed: "_s % crash);
        _report_failure(crash);
    }
    Q_EMIT disconnected();
}

void DXLinkLiveClient::_on_message(QWebSocket& socket, const QString& text)
{
    try {
        // The parser works inside this buffer and the document's strings may point into it, so it
        // must outlive `doc`.
        QByteArray utf8 = text.toUtf8();
        rapidjson::Document doc;
        QString parse_error;
        if (!parse_frame_insitu(utf8, doc, &parse_error)) {
            log().error(u"DXLinkLive on_message exception: "_s % parse_error);
            return;
        }
        switch (answer_dxlink(socket, doc, m_token)) {
        case DXLinkMessage::Setup: {
            // The server's promise: something at least this often, KEEPALIVE if nothing else.
            const auto it = doc.FindMember("keepaliveTimeout");
            // A missing, non-numeric, zero or negative value keeps the current time-out. Others
            // are clamped: 0.05 becomes 0.1 and 3600 becomes 600.
            if (it != doc.MemberEnd() && it->value.IsNumber() && std::isfinite(it->value.GetDouble())
                && it->value.GetDouble() > 0)
                m_server_timeout_s = std::clamp(it->value.GetDouble(), FEED_TIMEOUT_MIN_S, FEED_TIMEOUT_MAX_S);
            _set_silence_check_interval();
            break;
        }
        case DXLinkMessage::ChannelOpened: _open_channel(socket); break;
        case DXLinkMessage::FeedConfig: _install_field_map(doc); break;
        case DXLinkMessage::FeedData: {
            const auto it = doc.FindMember("data");
            if (it == doc.MemberEnd())
                break;
            QuoteMap updates;
            decode_feed_data(it->value, m_fields, updates, nullptr, &m_symbols);
            if (updates.isEmpty())
                break;
            {
                // stop() waits on this lock: once it returns, nothing more reaches the store.
                QMutexLocker lock(&m_merge_mutex);
                if (m_stopping.load())
                    break;
                m_store->merge(updates);
            }
            // Emitted once the merge is done and the lock released, so a receiver that reads the
            // store finds these updates already applied.
            Q_EMIT quotesUpdated(updates);
            break;
        }
        case DXLinkMessage::Error: log().error(u"DXLinkLive server ERROR: "_s % json_text(doc)); break;
        default: break;
        }
    } catch (const std::exception& e) {
        // The exception stops here: one bad message is dropped and the connection goes on.
        log().error(u"DXLinkLive on_message exception: "_s % QString::fromUtf8(e.what()));
    } catch (...) {
        log().error(QStringLiteral("DXLinkLive on_message exception: unknown error"));
    }
}

// With a time-out of 60 s, the feed is reported stale from 45 s of silence and the connection is
// dropped at 60 s.
void DXLinkLiveClient::_check_silence(QWebSocket& socket)
{
    if (m_stopping.load() || !m_last_received.isValid())
        return;
    const qint64 silent_ms = m_last_received.elapsed();
    const double timeout_ms = m_server_timeout_s * 1000.0;
    if (double(silent_ms) >= timeout_ms) {
        // Rounds to tenths of a second: 60260 ms gives 602.6, then 603, shown as 60.3.
        const QString silent = QString::number(std::round(double(silent_ms) / 100.0) / 10.0);
        log().error(u"DXLinkLive: nothing from the server for "_s % silent % u" s (its keepalive time-out is "_s
                    % QString::number(m_server_timeout_s) % u" s) — dropping the connection"_s);
        _report_failure(u"no data from the feed for "_s % silent % u" s"_s);
        m_local_close = true;
        socket.abort();
        quit();
        return;
    }
    if (double(silent_ms) < timeout_ms * FEED_STALE_SHARE)
        return;
    // At least 1, because 0 in m_stale_reported_s means "not stale". A time-out of 0.1 s turns
    // stale at 75 ms, which would otherwise count as 0.
    const int silent_s = std::max(1, int(silent_ms / 1000));
    // Checks can come several times a second; this limits feedStale to one signal for each new
    // whole second.
    if (silent_s == m_stale_reported_s)
        return;
    if (m_stale_reported_s == 0)
        log().warning(u"DXLinkLive: no data from the server for "_s % QString::number(silent_s)
                      % u" s — the feed is stale"_s);
    m_stale_reported_s = silent_s;
    Q_EMIT feedStale(silent_s);
}

void DXLinkLiveClient::_set_silence_check_interval()
{
    // Often enough to see the stale share and the time-out within a small part of them.
    if (m_silence_timer)
        m_silence_timer->setInterval(std::clamp(int(m_server_timeout_s * 1000.0 / 20.0), 20, 1000));
}

void DXLinkLiveClient::_open_channel(QWebSocket& socket)
{
    std::vector<Delta> pending;
    {
        QMutexLocker lock(&m_sub_mutex);
        m_channel_open = true;
        pending.swap(m_pending);
    }
    // Written directly, while frames from other threads are queued to this thread and run after
    // this function returns. The waiting additions therefore go out first, and a later removal
    // cannot overtake them.
    for (const Delta& d : pending)
        _send_subscription(d, &socket);
    Q_EMIT ready();
}

// The field layout kept here is what _on_message() passes to the decoder for later feed data. A
// message without one is normal early on, so it is logged at debug level and not treated as a
// failure.
void DXLinkLiveClient::_install_field_map(const rapidjson::Value& msg)
{
    if (!install_event_fields(msg, m_fields)) {
        log().debug(
            QStringLiteral("DXLinkLive FEED_CONFIG carried no eventFields (expected before the first subscription)"));
        return;
    }
    log().debug(u"DXLinkLive FEED_CONFIG field_map keys: "_s % field_map_keys(m_fields));
}

} // namespace kestrive
