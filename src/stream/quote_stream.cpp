/*
 * Runs one DXLink client on behalf of several named consumers and replaces it when it fails.
 * set_consumer() records what a name wants, ensure_started() brings up a client if there is none,
 * and _sync() subscribes it to the union of all wants. Client signals arrive queued with the
 * generation number of their client, which lets the state handlers ignore a replaced one. m_mutex
 * guards the shared state and is released before a client is called or a signal emitted;
 * connecting, teardown and retries belong to this object's thread.
 */
#include "stream/quote_stream.h"

#include "stream/condition_wait.h"

#include "base/applog.h"
#include "base/thread_affinity.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <cmath>
#include <exception>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// A client may be released from any thread (a worker can hold the last
// reference); the object itself is deleted on its own thread, after its run ends.
void release_client(DXLinkLiveClient* client)
{
    const auto finish = [client] {
        // Connected before the check below, so a run that ends between the two lines still leads
        // to deletion. If both routes ask for it, Qt deletes the object once.
        QObject::connect(client, &QThread::finished, client, &QObject::deleteLater);
        if (!client->isRunning())
            client->deleteLater();
    };
    if (QThread::currentThread() == client->thread())
        finish();
    else
        QMetaObject::invokeMethod(client, finish, Qt::QueuedConnection);
}

} // namespace

QuoteStream::QuoteStream(QuoteTokenProvider api, QObject* parent)
    : QObject(parent), m_api(std::move(api)), m_store(std::make_shared<QuoteStore>())
{
    m_retry_timer.setSingleShot(true);
    connect(&m_retry_timer, &QTimer::timeout, this, [this] { _reconnect(); });
}

QuoteStream::~QuoteStream()
{
    std::shared_ptr<DXLinkLiveClient> client;
    {
        QMutexLocker lock(&m_mutex);
        m_stopped = true;
        m_is_ready = false;
        m_consumers.clear();
        // Moved out under the lock but stopped outside it, since stopping may wait and other
        // threads would hang on the mutex meanwhile. The wake-up lets wait_ready() callers see
        // m_stopped and leave.
        client = std::move(m_client);
        m_ready_changed.wakeAll();
    }
    m_retry_timer.stop();
    if (client)
        _stop_client(client, CLIENT_STOP_WAIT_MS);
}

bool QuoteStream::is_ready() const
{
    QMutexLocker lock(&m_mutex);
    return m_is_ready;
}

int QuoteStream::subscribed_count() const
{
    std::shared_ptr<DXLinkLiveClient> client;
    {
        QMutexLocker lock(&m_mutex);
        // The copied pointer keeps the client alive for the call after the lock is gone, even if
        // m_client is replaced in the meantime.
        client = m_client;
    }
    return client ? static_cast<int>(client->subscribed_symbols().size()) : 0;
}

QSet<QString> QuoteStream::subscribed_summaries() const
{
    std::shared_ptr<DXLinkLiveClient> client;
    {
        QMutexLocker lock(&m_mutex);
        client = m_client;
    }
    return client ? client->subscribed_summary_symbols() : QSet<QString>{};
}

bool QuoteStream::has_client() const
{
    QMutexLocker lock(&m_mutex);
    return m_client != nullptr;
}

int QuoteStream::retry_delay_ms() const
{
    QMutexLocker lock(&m_mutex);
    return m_retry_delay;
}

QSet<QString> QuoteStream::union_quotes_locked() const
{
    // The caller holds m_mutex. Built afresh from all consumers, so a symbol two of them want
    // stays in until both have let go of it.
    QSet<QString> out;
    for (const Consumer& c : m_consumers)
        out.unite(c.quotes);
    return out;
}

QSet<QString> QuoteStream::union_trades_locked() const
{
    QSet<QString> out;
    for (const Consumer& c : m_consumers)
        out.unite(c.trades);
    return out;
}

QSet<QString> QuoteStream::union_summaries_locked() const
{
    QSet<QString> out;
    for (const Consumer& c : m_consumers)
        out.unite(c.summaries);
    return out;
}

int QuoteStream::streaming_count_locked() const
{
    // Adds up per consumer, so a shared symbol counts for each: {A, B} and {B, C} give 4.
    int n = 0;
    for (const Consumer& c : m_consumers)
        n += static_cast<int>(c.quotes.size());
    return n;
}

bool QuoteStream::is_closed() const
{
    QMutexLocker lock(&m_mutex);
    return m_closed;
}

void QuoteStream::ensure_started()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_closed)
            return;
        m_stopped = false;
        if (m_client)
            return;
    }
    // The client is created on this object's thread. From any other thread the work is queued, so
    // this may return before a client exists; wait_ready() is the way to wait for the connection.
    if (QThread::currentThread() == thread())
        _ensure_connected();
    else
        QMetaObject::invokeMethod(
            this, [this] { _ensure_connected(); }, Qt::QueuedConnection);
}

void QuoteStream::_ensure_connected()
{
    {
        QMutexLocker lock(&m_mutex);
        // Checked again because the call may have been queued: two threads can both have found no
        // client, or a stop may have come in between.
        if (m_stopped || m_client)
            return;
    }
    _connect(QStringLiteral("Connecting live stream…"));
}

void QuoteStream::_connect(const QString& status)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // Asked anew on each attempt, so a login made since the last one is picked up. Without a
    // source the attempt counts as a failure and goes through the usual retry.
    std::shared_ptr<QuoteTokenSource> api = m_api ? m_api() : nullptr;
    if (!api) {
        Q_EMIT failed(QStringLiteral("not authenticated"));
        _schedule_reconnect(QStringLiteral("not authenticated"));
        return;
    }
    Q_EMIT statusChanged(status);

    bool force = false;
    {
        QMutexLocker lock(&m_mutex);
        // Set by _teardown_client(), so it carries over to the client that follows a failure, and
        // cleared once a client is ready.
        force = m_force_token;
    }
    std::shared_ptr<DXLinkLiveClient> client(new DXLinkLiveClient(api, m_store, force), release_client);
    client->set_channel_open_timeout_ms(m_channel_open_timeout_ms);
    // Captured by value in the connections below. A signal that client 1 queued before client 2
    // took over carries 1, no longer equals m_generation, and is dropped by the handlers that
    // compare them.
    const quint64 generation = ++m_next_generation;
    DXLinkLiveClient* raw = client.get();
    // Queued delivery runs the handlers from this object's event loop, not inside the client's
    // emit, so a handler may tear the client down.
    connect(
        raw, &DXLinkLiveClient::quotesUpdated, this,
        [this, generation](const QuoteMap& updates) { _on_quotes(generation, updates); }, Qt::QueuedConnection);
    connect(
        raw, &DXLinkLiveClient::ready, this, [this, generation] { _on_ready(generation); }, Qt::QueuedConnection);
    connect(
        raw, &DXLinkLiveClient::connectionFailed, this,
        [this, generation](const QString& message) { _on_failed(generation, message); }, Qt::QueuedConnection);
    connect(
        raw, &DXLinkLiveClient::disconnected, this, [this, generation] { _on_disconnected(generation); },
        Qt::QueuedConnection);
    connect(
        raw, &DXLinkLiveClient::feedStale, this, [this, generation](int silent_s) { _on_stale(generation, silent_s); },
        Qt::QueuedConnection);
    connect(
        raw, &DXLinkLiveClient::feedResumed, this, [this, generation] { _on_resumed(generation); },
        Qt::QueuedConnection);
    {
        QMutexLocker lock(&m_mutex);
        // Client and generation change together, and before start(), so that even the first signal
        // of the new client meets its own number.
        m_client = client;
        m_generation = generation;
        m_is_ready = false;
    }
    client->start();
}

bool QuoteStream::wait_ready(int timeout_ms)
{
    const QDeadlineTimer deadline(std::max(0, timeout_ms));
    QMutexLocker lock(&m_mutex);
    // Tested in a loop because a wake-up does not mean ready: teardown wakes the waiters too.
    // m_is_ready is set by _on_ready() on this object's thread, whose event loop must be free to
    // run meanwhile.
    while (!m_is_ready && !m_stopped) {
        if (deadline.hasExpired())
            return false;
        wait_condition(m_ready_changed, m_mutex, QDeadlineTimer(std::max<qint64>(1, deadline.remainingTime())));
    }
    return m_is_ready;
}

void QuoteStream::set_consumer(const QString& name, const QStringList& symbols, const QStringList& trade_symbols,
                               const QStringList& summary_symbols)
{
    Consumer wanted;
    for (const QString& s : symbols) {
        if (!s.isEmpty())
            wanted.quotes.insert(s);
    }
    // Trades and summaries count only for symbols also wanted as quotes: quotes {A, B} with trades
    // {B, C} leave trades {B}.
    for (const QString& s : trade_symbols) {
        if (wanted.quotes.contains(s))
            wanted.trades.insert(s);
    }
    for (const QString& s : summary_symbols) {
        if (wanted.quotes.contains(s))
            wanted.summaries.insert(s);
    }
    {
        QMutexLocker lock(&m_mutex);
        if (m_closed)
            return;
        // An unchanged request ends here, so registering the same sets again costs no subscription
        // work.
        const auto it = m_consumers.constFind(name);
        if (it != m_consumers.cend() && *it == wanted)
            return;
        m_consumers.insert(name, wanted);
    }
    ensure_started();
    // Does nothing while there is no client; _on_ready() syncs again, so wants recorded during
    // connecting are not lost.
    _sync();
}

void QuoteStream::_sync()
{
    std::shared_ptr<DXLinkLiveClient> client;
    QSet<QString> quotes;
    QSet<QString> trades;
    QSet<QString> summaries;
    {
        QMutexLocker lock(&m_mutex);
        client = m_client;
        quotes = union_quotes_locked();
        trades = union_trades_locked();
        summaries = union_summaries_locked();
    }
    if (!client)
        return;
    // Only the summaries are cut back to the union here. Quote symbols that nobody wants any more
    // stay subscribed until release_consumer() recycles the connection.
    client->subscribe(QStringList(quotes.cbegin(), quotes.cend()), trades, summaries);
    client->retain_summaries(summaries);
    // A client torn down meanwhile subscribes nothing; its set says nothing about the store.
    if (client->stopping())
        return;
    // Goes by what the client has subscribed, not by the union: a symbol that still streams keeps
    // its quote, ready for the next consumer that asks for it.
    const int dropped = m_store->retain(client->subscribed_symbols());
    if (dropped > 0)
        log().debug(u"Quote store: dropped "_s % QString::number(dropped) % u" unsubscribed symbol(s)"_s);
}

void QuoteStream::release_consumer(const QString& name)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    std::shared_ptr<DXLinkLiveClient> client;
    QSet<QString> wanted;
    {
        QMutexLocker lock(&m_mutex);
        if (m_consumers.remove(name) == 0)
            return;
        client = m_client;
        wanted = union_quotes_locked();
    }
    if (client) {
        const QSet<QString> subscribed = client->subscribed_symbols();
        // Up to this mark, leftover symbols simply go on streaming. Above it one orphan is enough
        // to reconnect, while a large set that is still wanted in full is kept, as a new
        // connection would shed nothing.
        if (subscribed.size() > SUBSCRIPTION_HIGH_WATER) {
            bool orphaned = false;
            for (const QString& s : subscribed) {
                if (!wanted.contains(s)) {
                    orphaned = true;
                    break;
                }
            }
            if (orphaned) {
                log().info(u"Quote stream: "_s % QString::number(subscribed.size()) % u" symbols subscribed, "_s
                           % QString::number(wanted.size())
                           % u" still wanted — recycling the connection to shed the rest"_s);
                // No _sync() after this: the new client gets its symbols from _on_ready().
                _recycle();
                return;
            }
        }
    }
    _sync();
}

void QuoteStream::_recycle()
{
    // Teardown empties the store only when it had a client to stop; this covers the other case.
    if (!_teardown_client())
        m_store->clear();
    bool stopped = false;
    {
        QMutexLocker lock(&m_mutex);
        // Must follow the teardown, which sets the flag as it does after a failure. Nothing failed
        // here, so the next client starts without it and with the shortest retry delay.
        m_force_token = false;
        m_retry_delay = RECONNECT_MS;
        stopped = m_stopped;
    }
    if (!stopped)
        _connect(QStringLiteral("Refreshing live stream…"));
}

void QuoteStream::_on_ready(quint64 generation)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    int n = 0;
    {
        QMutexLocker lock(&m_mutex);
        // The generation alone is not enough: teardown leaves m_generation unchanged, so a late
        // signal of the client just stopped still matches and only the empty m_client gives it
        // away.
        if (generation != m_generation || !m_client)
            return;
        m_is_ready = true;
        m_retry_delay = RECONNECT_MS;
        m_force_token = false;
        n = streaming_count_locked();
        m_ready_changed.wakeAll();
    }
    // Symbols are subscribed before connected() is emitted, so listeners find their wants already
    // passed on.
    _sync();
    Q_EMIT connected();
    Q_EMIT statusChanged(u"Live: "_s % QString::number(n) % u" symbol(s) streaming"_s);
}

void QuoteStream::_on_quotes(quint64 generation, const QuoteMap& updates)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    Q_UNUSED(generation);
    Q_EMIT quotesUpdated(updates);
}

void QuoteStream::_on_failed(quint64 generation, const QString& message)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    {
        QMutexLocker lock(&m_mutex);
        // A failure queued by a client that has since been replaced must not
        // tear down its healthy successor.
        if (generation != m_generation)
            return;
    }
    log().error(u"Quote stream failed: "_s % message);
    // False when the client is already gone, as when a failure and a disconnect of the same client
    // both arrive: the loss is then announced and retried once.
    if (!_teardown_client())
        return;
    Q_EMIT failed(message);
    Q_EMIT statusChanged(u"Live: "_s % message);
    _schedule_reconnect(message);
}

void QuoteStream::_on_disconnected(quint64 generation)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    {
        QMutexLocker lock(&m_mutex);
        // After a stop the disconnect is expected and is neither logged nor retried.
        if (m_stopped || !m_client || generation != m_generation)
            return;
    }
    log().warning(QStringLiteral("Quote stream disconnected"));
    if (!_teardown_client())
        return;
    Q_EMIT failed(QStringLiteral("disconnected"));
    _schedule_reconnect(QStringLiteral("disconnected"));
}

void QuoteStream::_on_stale(quint64 generation, int silent_s)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    {
        QMutexLocker lock(&m_mutex);
        if (generation != m_generation || !m_client)
            return;
    }
    // A silent feed is not a lost one: client, readiness and subscriptions stay as they are, and
    // _on_resumed() takes the mark back.
    _set_stale(true);
    Q_EMIT statusChanged(u"Stale: no data for "_s % QString::number(silent_s) % u" s"_s);
}

void QuoteStream::_on_resumed(quint64 generation)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    int n = 0;
    bool ready = false;
    {
        QMutexLocker lock(&m_mutex);
        if (generation != m_generation || !m_client)
            return;
        n = streaming_count_locked();
        ready = m_is_ready;
    }
    _set_stale(false);
    // When the client is not ready yet, _on_ready() will announce the live status itself.
    if (ready)
        Q_EMIT statusChanged(u"Live: "_s % QString::number(n) % u" symbol(s) streaming"_s);
}

void QuoteStream::_set_stale(bool stale)
{
    // exchange() returns the old value, so staleChanged goes out only on a real change, not when
    // true is set twice.
    if (m_stale.exchange(stale) != stale)
        Q_EMIT staleChanged(stale);
}

bool QuoteStream::_teardown_client()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    std::shared_ptr<DXLinkLiveClient> client;
    {
        QMutexLocker lock(&m_mutex);
        client = std::move(m_client);
        m_client.reset();
        m_is_ready = false;
        m_force_token = true;
        // Waiters wake, find neither ready nor stopped, and go on waiting for the next client
        // within their own deadline.
        m_ready_changed.wakeAll();
    }
    if (!client)
        return false;
    _stop_client(client, CLIENT_TEARDOWN_WAIT_MS);
    // A quote in the store is live: nothing of the old connection may count
    // towards a wait on the next one. The stopped client merges no more.
    m_store->clear();
    // The silence belonged to the old connection; the next one starts out as not stale.
    _set_stale(false);
    return true;
}

void QuoteStream::_stop_client(const std::shared_ptr<DXLinkLiveClient>& client, int wait_ms)
{
    // Callers still have cleanup to do after this, and an exception escaping from the destructor
    // would end the program.
    try {
        client->stop(wait_ms);
    } catch (const std::exception& e) {
        log().warning(u"Error closing quote stream: "_s % QString::fromUtf8(e.what()));
    }
}

void QuoteStream::_schedule_reconnect(const QString& reason)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    // A pending retry stands: a second failure neither restarts the wait nor doubles the delay
    // again.
    if (m_retry_timer.isActive())
        return;
    int delay = 0;
    {
        QMutexLocker lock(&m_mutex);
        // With no consumer there is nothing to reconnect for; the next new set_consumer() starts
        // the stream again.
        if (m_stopped || m_consumers.isEmpty())
            return;
        delay = m_retry_delay;
        // Successive failures wait d, 2d, 4d and so on up to RECONNECT_MAX_MS, until a ready
        // connection sets the delay back to RECONNECT_MS.
        m_retry_delay = std::min(2 * delay, RECONNECT_MAX_MS);
    }
    log().info(u"Quote stream reconnecting in "_s % QString::number(delay) % u" ms ("_s % reason % u")"_s);
    Q_EMIT statusChanged(u"Live: "_s % reason % u" — reconnecting in "_s % QString::number(delay / 1000) % u"s"_s);
    // The scale changes only the real wait. The doubling, the log line and the status text keep
    // the unscaled delay, shown in whole seconds: 2500 ms reads as 2s.
    m_retry_timer.start(std::max(0, static_cast<int>(std::lround(delay * m_timer_scale))));
}

void QuoteStream::_reconnect()
{
    {
        QMutexLocker lock(&m_mutex);
        // ensure_started() may have connected while the timer ran; a second client would displace
        // a working one.
        if (m_stopped || m_consumers.isEmpty() || m_client)
            return;
    }
    _connect(QStringLiteral("Reconnecting live stream…"));
}

void QuoteStream::stop()
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    std::shared_ptr<DXLinkLiveClient> client;
    {
        QMutexLocker lock(&m_mutex);
        m_stopped = true;
        // m_stopped alone would not last, since ensure_started() clears it. m_closed makes that
        // and set_consumer() return early, so the stop is final.
        m_closed = true;
        m_is_ready = false;
        m_retry_delay = RECONNECT_MS;
        m_consumers.clear();
        client = std::move(m_client);
        m_client.reset();
        m_ready_changed.wakeAll();
    }
    m_retry_timer.stop();
    if (client)
        _stop_client(client, CLIENT_STOP_WAIT_MS);
    // Cleared after the client has been told to stop, so that what it merged up to then goes too.
    m_store->clear();
    _set_stale(false);
    Q_EMIT statusChanged(QStringLiteral("No live connection"));
}

} // namespace kestrive
