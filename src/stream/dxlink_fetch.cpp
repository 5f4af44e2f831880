/*
 * Fetches one-off quote snapshots over DXLink WebSockets, blocking the calling thread while a task
 * on the global thread pool drives the socket. The retry layer deduplicates symbols and gets a
 * token, the batch layer spreads them over parallel sockets and merges the answers, and the
 * innermost layer runs one session. There the two threads share one reference-counted state: the
 * socket task fills it under a mutex and signals a semaphore, then the caller requests a close and
 * copies out whatever has arrived. A timeout therefore still yields partial quotes, with
 * diagnostics showing how far the handshake got.
 */
#include "stream/dxlink_fetch.h"

#include "base/applog.h"
#include "base/qtpool.h"
#include "stream/dxlink_socket.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutex>
#include <QRunnable>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <exception>
#include <memory>
#include <mutex>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// Shared by the batch caller and the socket task; alive until both are done with it.
struct OneShot {
    // Guards the quotes, fields, diagnostics, the three published pointers and close_requested,
    // all of which are touched while both threads may be running.
    QMutex mutex;
    QuoteMap quotes;
    FieldMap fields;
    FetchDiagnostics diag;
    // Wakes the waiting caller on complete data, an error or a close. A release that comes before
    // the wait is not lost, and surplus releases do no harm because the caller acquires once.
    QSemaphore done{0};
    QWebSocket* socket = nullptr; // set while the loop runs
    QEventLoop* loop = nullptr;
    bool* local_close = nullptr; // the socket task's own flag, written on its thread
    bool close_requested = false;
    double timeout = QUOTE_FETCH_TIMEOUT;

    // Filled in before the task is started and not changed afterwards, so the socket thread reads
    // these, and the timeout, without the mutex.
    QString url;
    QString token;
    QStringList symbols;
    QStringList options;
    QStringList equities;
    QStringList summaries;

    // The caller must hold the mutex. An unheard symbol reads as a default-constructed Quote, and
    // an empty list passes its loop. An option whose bid stays at zero keeps this false, so such a
    // fetch runs until its timeout unless something else ends it.
    bool sufficient_locked() const
    {
        for (const QString& s : summaries) {
            if (!quotes.value(s).open_interest)
                return false;
        }
        for (const QString& s : equities) {
            if (!(quotes.value(s).price() > 0.0))
                return false;
        }
        for (const QString& s : options) {
            if (!(quotes.value(s).bid > 0.0))
                return false;
        }
        return true;
    }
};

QString yes_no(bool b)
{
    return b ? u"true"_s : u"false"_s;
}

// Socket loops block a pool thread each; the global pool must have room for
// every one-shot socket at once, or a queued batch would spend its time-out unstarted.
void make_room_in_global_pool()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    static std::once_flag once;
    std::call_once(once, [pool] { pool->setMaxThreadCount(std::max(pool->maxThreadCount(), 4 * QUOTE_SOCKETS)); });
    // The one-time raise does not help when other work already occupies all the threads, so one
    // more is added to let the task about to be queued start at once.
    if (pool->activeThreadCount() >= pool->maxThreadCount())
        pool->setMaxThreadCount(pool->maxThreadCount() + 1);
}

// Runs on the socket's thread for each text frame. answer_dxlink classifies the message, and the
// switch adds what a one-shot fetch needs: progress flags, the subscriptions, decoding, and the
// wake-up of the caller.
void handle_message(OneShot& st, QWebSocket& socket, const QString& text)
{
    {
        QMutexLocker lock(&st.mutex);
        if (st.diag.raw_msgs.size() < RAW_MSGS_KEPT) {
            st.diag.raw_msgs << text.left(RAW_MSG_CHARS);
            log().debug(u"DXLink raw #"_s % QString::number(st.diag.raw_msgs.size()) % u": "_s
                        % st.diag.raw_msgs.last());
        }
    }
    // Must be declared before doc: the in-place parse leaves the document pointing into this
    // buffer, so the buffer has to be destroyed last.
    QByteArray utf8 = text.toUtf8();
    rapidjson::Document doc;
    QString parse_error;
    if (!parse_frame_insitu(utf8, doc, &parse_error)) {
        QMutexLocker lock(&st.mutex);
        // An unreadable frame is recorded but does not release the semaphore, so the session goes
        // on and later frames can still complete the fetch. The error text stays in the
        // diagnostics even then.
        st.diag.error = u"on_message exception: "_s % parse_error;
        log().error(u"DXLink on_message exception: "_s % parse_error);
        return;
    }
    switch (answer_dxlink(socket, doc, st.token)) {
    case DXLinkMessage::Setup: log().debug(QStringLiteral("DXLink received SETUP ack — sending AUTH")); break;
    case DXLinkMessage::Authorized:
        log().info(QStringLiteral("DXLink AUTH_STATE='AUTHORIZED'"));
        {
            QMutexLocker lock(&st.mutex);
            st.diag.authorized = true;
        }
        log().debug(QStringLiteral("Authorized — requesting FEED channel"));
        break;
    case DXLinkMessage::AuthState: {
        const QString state = message_text(doc, "state");
        log().info(u"DXLink AUTH_STATE='"_s % state % u"'"_s);
        log().debug(u"AUTH_STATE='"_s % state % u"' — waiting for AUTHORIZED"_s);
        break;
    }
    case DXLinkMessage::ChannelOpened: {
        QMutexLocker lock(&st.mutex);
        st.diag.channel_opened = true;
    }
        log().debug(QStringLiteral("CHANNEL_OPENED — sending FEED_SETUP + subscriptions"));
        // Quote events are requested for all symbols, Trade events for the non-options alone, and
        // Summary events just for symbols whose open interest is wanted. This matches what
        // sufficient_locked() waits for. The mutex is already released here, so sending does not
        // hold up the caller.
        for (const QString& frame : subscription_frames(st.symbols, st.equities, st.summaries))
            socket.sendTextMessage(frame);
        log().debug(u"Subscribed across "_s % QString::number(st.symbols.size()) % u" symbols"_s);
        break;
    case DXLinkMessage::FeedConfig: {
        QMutexLocker lock(&st.mutex);
        // Compact feed rows carry values without names, so the field order stored here is what
        // decode_feed_data later uses to read them.
        install_event_fields(doc, st.fields);
        log().debug(u"FEED_CONFIG field_map keys: "_s % field_map_keys(st.fields));
        break;
    }
    case DXLinkMessage::FeedData: {
        const auto it = doc.FindMember("data");
        if (it == doc.MemberEnd())
            break;
        // Held through decoding because the caller may time out and copy the quotes at the same
        // moment.
        QMutexLocker lock(&st.mutex);
        decode_feed_data(it->value, st.fields, st.quotes);
        if (st.sufficient_locked()) {
            qsizetype priced = 0;
            for (const QString& s : std::as_const(st.symbols))
                priced += sufficiently_priced(s, st.quotes.value(s)) ? 1 : 0;
            log().debug(u"All data received — "_s % QString::number(priced) % u" symbols priced"_s);
            st.done.release();
        }
        break;
    }
    case DXLinkMessage::Error: {
        const QString message = doc.HasMember("message") ? message_text(doc, "message") : json_text(doc);
        {
            QMutexLocker lock(&st.mutex);
            st.diag.error = u"Server ERROR: "_s % message;
        }
        log().error(u"DXLink server ERROR: "_s % message);
        // Unlike an unreadable frame, an error sent by the server ends the wait immediately,
        // leaving the caller to close the socket.
        st.done.release();
        break;
    }
    case DXLinkMessage::Keepalive:
    case DXLinkMessage::Other: break;
    }
}

// Body of the pool task: it owns the socket and its event loop on this thread's stack. Hooks are
// wired first, then the pointers are published, then the socket is opened, so that no signal is
// missed and request_close() can reach the session from the start.
void run_socket_loop(const std::shared_ptr<OneShot>& st)
{
    // Outlives the socket, whose queued close may set it.
    bool local_close = false;
    QEventLoop loop;
    QWebSocket socket;
    // QEventLoop::quit() before exec() is lost; a socket that fails inside open() must still end the task.
    bool ended = false;
    const auto end_loop = [&] {
        ended = true;
        loop.quit();
    };
    DXLinkSocketHooks hooks;
    hooks.opened = [&] {
        {
            QMutexLocker lock(&st->mutex);
            st->diag.connected = true;
        }
        log().debug(QStringLiteral("DXLink WS opened — sending SETUP"));
    };
    hooks.message = [&](const QString& text) {
        // Exceptions must not travel through Qt's signal delivery and event loop, so they are
        // turned into a diagnostic here and the session continues.
        try {
            handle_message(*st, socket, text);
        } catch (const std::exception& e) {
            QMutexLocker lock(&st->mutex);
            st->diag.error = u"on_message exception: "_s % QString::fromUtf8(e.what());
            log().error(u"DXLink on_message exception: "_s % QString::fromUtf8(e.what()));
        } catch (...) {
            QMutexLocker lock(&st->mutex);
            st->diag.error = QStringLiteral("on_message exception: unknown error");
            log().error(QStringLiteral("DXLink on_message exception: unknown error"));
        }
    };
    hooks.failed = [&](const DXLinkFailure& failure) {
        // The server's own close ends the fetch through `closed`; it is no error of the socket.
        if (failure.kind == DXLinkFailure::Kind::ServerClose)
            return;
        const QString text = describe_dxlink_failure(failure);
        {
            // Stored before the release, so the caller finds the text when it wakes. The loop
            // keeps running until the socket closes, the caller's request ends it, or the backstop
            // fires.
            QMutexLocker lock(&st->mutex);
            st->diag.error = text;
        }
        log().error(u"DXLink WS error: "_s % text);
        st->done.release();
    };
    hooks.closed = [&] {
        log().debug(u"DXLink WS closed: code="_s % QString::number(static_cast<int>(socket.closeCode())));
        st->done.release();
        end_loop();
    };
    wire_dxlink_socket(socket, std::move(hooks), &local_close);
    {
        QMutexLocker lock(&st->mutex);
        // Tested under the same lock that publishes the pointers. If the pool starts this task
        // after the caller has given up, the flag is seen here; otherwise request_close() sees the
        // socket. Splitting the two steps would open a gap in which a close is lost.
        if (st->close_requested)
            return;
        st->socket = &socket;
        st->loop = &loop;
        st->local_close = &local_close;
    }
    // Whatever ends this task, the socket is unpublished before it goes out of scope.
    const auto unpublish = qScopeGuard([&] {
        QMutexLocker lock(&st->mutex);
        st->socket = nullptr;
        st->loop = nullptr;
        st->local_close = nullptr;
    });
    // Backstop: the caller closes the socket after its wait; this bounds the task even if that close is lost.
    QTimer::singleShot(static_cast<int>(st->timeout * 1000.0) + 5000, &socket, [&] {
        local_close = true;
        socket.abort();
        end_loop();
    });
    socket.open(QUrl(st->url));
    if (!ended)
        loop.exec();
    // Signals are cut before the abort and the destructor, since the hooks refer to locals such as
    // `ended` that are destroyed before the socket is.
    socket.disconnect();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.abort();
}

// Called from the waiting thread; it posts the close and returns without waiting for the socket to
// finish. If the task has not published its socket yet, the flag alone stops it.
void request_close(const std::shared_ptr<OneShot>& st)
{
    // Kept until the call is posted: the task needs this mutex to unpublish, so the socket cannot
    // be destroyed between reading the pointer and queuing on it.
    QMutexLocker lock(&st->mutex);
    st->close_requested = true;
    QWebSocket* socket = st->socket;
    QEventLoop* loop = st->loop;
    if (!socket)
        return;
    bool* local_close = st->local_close;
    // A QWebSocket may be used only on its own thread, hence the queued call. With the socket as
    // context, Qt drops the call if the socket is destroyed first; the loop and the flag are
    // declared before the socket and so outlive it.
    QMetaObject::invokeMethod(
        socket,
        [socket, loop, local_close] {
            *local_close = true;
            socket->close();
            if (socket->state() == QAbstractSocket::UnconnectedState) {
                loop->quit();
                return;
            }
            // Gives the closing handshake one second, then aborts, so an unresponsive server
            // cannot hold the pool thread until the backstop.
            QTimer::singleShot(1000, socket, [socket, loop] {
                socket->abort();
                loop->quit();
            });
        },
        Qt::QueuedConnection);
}

} // namespace

// Decides by spelling alone: ".ABC" and "A/B" count as options, while "BRK.B" does not because its
// dot is not the first character.
bool is_option_symbol(const QString& symbol)
{
    return symbol.startsWith(QLatin1Char('.')) || symbol.contains(QLatin1Char('/'));
}

// An option needs a bid, so a last trade alone does not make it priced; other symbols go by
// price().
bool sufficiently_priced(const QString& symbol, const Quote& quote)
{
    return is_option_symbol(symbol) ? quote.bid > 0.0 : quote.price() > 0.0;
}

// Runs one session for one batch and blocks until the data is complete, an error or close arrives,
// the timeout expires or the caller cancels. Unusable input returns an error at once, before a
// thread is taken.
std::pair<QuoteMap, FetchDiagnostics> fetch_quotes_dxlink(const QuoteTokenRecord& token_data,
                                                          const QStringList& symbols, double timeout,
                                                          const FetchCancelled& cancelled,
                                                          const QSet<QString>& summary_symbols)
{
    const bool empty_record = token_data.is_null() || (token_data.is_object() && token_data.empty());
    if (empty_record || symbols.isEmpty())
        return {{}, FetchDiagnostics::error_only(QStringLiteral("No token_data or symbols provided"))};
    const DXLinkEndpoint endpoint = dxlink_endpoint(token_data);
    if (endpoint.problem == DXLinkEndpoint::Problem::Unreadable)
        return {{}, FetchDiagnostics::error_only(QStringLiteral("Could not get quote token"))};
    if (endpoint.problem == DXLinkEndpoint::Problem::Missing)
        return {{}, FetchDiagnostics::error_only(u"Missing URL or token. Keys in token_data: "_s % endpoint.keys)};
    if (endpoint.problem == DXLinkEndpoint::Problem::Insecure)
        return {{}, FetchDiagnostics::error_only(insecure_url_message(endpoint.url))};

    // Shared ownership is needed because this function returns after merely requesting the close,
    // while the task may still be using the state.
    auto st = std::make_shared<OneShot>();
    st->url = endpoint.url;
    st->token = endpoint.token;
    st->timeout = std::max(0.0, timeout);
    st->symbols = symbols;
    for (const QString& s : symbols) {
        (is_option_symbol(s) ? st->options : st->equities) << s;
        // Only symbols of this batch are taken from the set; otherwise the session would wait for
        // open interest it never subscribed to.
        if (summary_symbols.contains(s))
            st->summaries << s;
    }

    make_room_in_global_pool();
    QThreadPool::globalInstance()->start(QRunnable::create([st] {
        // An exception escaping a pool thread would terminate the program. Releasing here also
        // spares the caller the rest of its timeout.
        try {
            run_socket_loop(st);
        } catch (const std::exception& e) {
            log().error(u"DXLink socket loop crashed: "_s % QString::fromUtf8(e.what()));
            st->done.release();
        } catch (...) {
            log().error(QStringLiteral("DXLink socket loop crashed: unknown error"));
            st->done.release();
        }
    }));

    const QDeadlineTimer deadline(std::max(0, static_cast<int>(timeout * 1000.0)));
    bool gave_up = false;
    // Waits in slices of at most FETCH_CANCEL_POLL_MS so that cancellation is noticed. Expiry is
    // tested first, so a fetch that is both expired and cancelled counts as timed out.
    while (
        !st->done.tryAcquire(1, static_cast<int>(std::min<qint64>(FETCH_CANCEL_POLL_MS, deadline.remainingTime())))) {
        if (deadline.hasExpired())
            break;
        if (cancelled && cancelled()) {
            gave_up = true;
            break;
        }
    }
    request_close(st);

    QMutexLocker lock(&st->mutex);
    QuoteMap quotes = st->quotes;
    // Makes the copy now, under the mutex, so the returned map shares no storage with the one the
    // task may still be writing.
    quotes.detach();
    FetchDiagnostics diag = st->diag;
    lock.unlock();
    // A real error recorded earlier takes precedence over the cancellation notice.
    if (gave_up && !diag.error)
        diag.error = FETCH_CANCELLED;

    int priced = 0;
    for (auto it = quotes.cbegin(); it != quotes.cend(); ++it)
        priced += (it->bid > 0.0 || it->last > 0.0) ? 1 : 0;
    log().info(u"DXLink session done: "_s % QString::number(priced) % u"/"_s % QString::number(symbols.size())
               % u" priced  connected="_s % yes_no(diag.connected) % u" authorized="_s % yes_no(diag.authorized)
               % u" channel="_s % yes_no(diag.channel_opened) % u" error="_s
               % (diag.error ? u"'"_s % *diag.error % u"'"_s : u"none"_s));
    return {std::move(quotes), std::move(diag)};
}

std::pair<QuoteMap, FetchDiagnosticsList>
fetch_quotes_batched(const QuoteTokenRecord& token_data, const QStringList& symbols, int batch_size, double timeout,
                     int sockets, const FetchCancelled& cancelled, const QSet<QString>& summary_symbols)
{
    if (symbols.isEmpty())
        return {};
    // A batch size of zero would keep the slicing loop below from advancing. For example, 450
    // symbols in batches of 200 give slices of 200, 200 and 50, and two sockets then work through
    // the three.
    batch_size = std::max(1, batch_size);
    std::vector<QStringList> batches;
    for (qsizetype i = 0; i < symbols.size(); i += batch_size)
        batches.push_back(symbols.mid(i, batch_size));
    if (batches.size() == 1) {
        auto [quotes, diag] = fetch_quotes_dxlink(token_data, batches.front(), timeout, cancelled, summary_symbols);
        return {std::move(quotes), FetchDiagnosticsList{std::move(diag)}};
    }
    const int workers = std::max(1, std::min(sockets, static_cast<int>(batches.size())));
    log().info(u"DXLink: "_s % QString::number(symbols.size()) % u" symbols in "_s % QString::number(batches.size())
               % u" batches, "_s % QString::number(workers) % u" sockets in parallel"_s);
    auto results = parallel_map(
        [&token_data, timeout, &cancelled, &summary_symbols](const QStringList& batch) {
            return fetch_quotes_dxlink(token_data, batch, timeout, cancelled, summary_symbols);
        },
        batches, workers, {}, cancelled);

    QuoteMap merged;
    FetchDiagnosticsList diags;
    for (auto& [batch, result] : results) {
        // A batch that threw becomes an error entry, and the quotes of the other batches are kept.
        if (!result.has_value()) {
            const QString message = result.error_message();
            log().error(u"DXLink batch of "_s % QString::number(batch.size()) % u" raised: "_s % message);
            diags.push_back(FetchDiagnostics::error_only(message));
            continue;
        }
        const auto& [quotes, diag] = result.value();
        for (auto it = quotes.cbegin(); it != quotes.cend(); ++it)
            merged.insert(it.key(), it.value());
        diags.push_back(diag);
    }
    return {std::move(merged), std::move(diags)};
}

// Retries only when a socket connected without being authorized; other failures are returned as
// they are. Each new attempt fetches the whole list again and replaces the previous result rather
// than adding to it.
std::pair<QuoteMap, FetchDiagnosticsList> fetch_quotes_with_retry(QuoteTokenSource& api, const QStringList& symbols,
                                                                  int batch_size, double timeout, int retries,
                                                                  double retry_pause, const FetchCancelled& cancelled,
                                                                  const QSet<QString>& summary_symbols)
{
    const auto gave_up = [&cancelled] { return cancelled && cancelled(); };
    const auto cancelled_result = [] {
        return std::pair<QuoteMap, FetchDiagnosticsList>{
            {}, FetchDiagnosticsList{FetchDiagnostics::error_only(FETCH_CANCELLED)}};
    };
    // Keeps first-seen order: A, B, A becomes A, B. A repeat could otherwise land in two batches
    // and be fetched twice.
    QStringList unique;
    {
        QSet<QString> seen;
        for (const QString& s : symbols) {
            if (!seen.contains(s)) {
                seen.insert(s);
                unique << s;
            }
        }
    }
    // Retries are extra attempts: 2 gives three in total, and a negative value still gives one.
    const int total = std::max(0, retries) + 1;
    std::pair<QuoteMap, FetchDiagnosticsList> last;
    for (int attempt = 0; attempt < total; ++attempt) {
        if (gave_up())
            return attempt == 0 ? cancelled_result() : last;
        const std::optional<QuoteTokenRecord> record = api.get_quote_token(attempt > 0);
        if (!record) {
            log().error(u"Could not get quote token (attempt "_s % QString::number(attempt + 1) % u")"_s);
            return {{},
                    FetchDiagnosticsList{FetchDiagnostics::error_only(QStringLiteral("Could not get quote token"))}};
        }
        last = fetch_quotes_batched(*record, unique, batch_size, timeout, QUOTE_SOCKETS, cancelled, summary_symbols);
        // Checked before the authorization test, because a cancelled session may have stopped
        // between connecting and authorizing and would look like a rejected token.
        if (gave_up())
            return last;
        bool unauthorised = false;
        // One such batch is enough to repeat them all.
        for (const FetchDiagnostics& d : last.second)
            unauthorised |= d.connected && !d.authorized;
        if (!unauthorised)
            return last;
        if (attempt + 1 < total) {
            log().warning(u"DXLink auth did not complete on attempt "_s % QString::number(attempt + 1) % u"/"_s
                          % QString::number(total) % u" — refreshing token and retrying in 2 s"_s);
            const QDeadlineTimer pause(static_cast<qint64>(std::max(0.0, retry_pause) * 1000.0));
            // Sleeps on the calling thread in short slices, so a cancellation cuts the pause short
            // and the check at the top of the loop returns the last result.
            while (!pause.hasExpired() && !gave_up())
                QThread::msleep(
                    static_cast<unsigned long>(std::min<qint64>(FETCH_CANCEL_POLL_MS, pause.remainingTime())));
        } else {
            log().error(u"DXLink auth never completed after "_s % QString::number(total) % u" attempts"_s);
        }
    }
    return last;
}

// Gives one phrase per session: a recorded error wins, otherwise the first handshake stage not
// reached. The final phrase is a fallback that does not look at the quotes, so this suits fetches
// already known to lack prices. An error "x" and an unconnected session give "WS error: x; WS did
// not connect".
QString describe_diags(const FetchDiagnosticsList& diags)
{
    if (diags.empty())
        return QStringLiteral("timeout with no data");
    QStringList phrases;
    for (const FetchDiagnostics& d : diags) {
        if (d.error)
            phrases << u"WS error: "_s % *d.error;
        else if (!d.connected)
            phrases << QStringLiteral("WS did not connect");
        else if (!d.authorized)
            phrases << QStringLiteral("WS connected but auth failed");
        else if (!d.channel_opened)
            phrases << QStringLiteral("channel did not open");
        else
            phrases << QStringLiteral("WS ok but no prices");
    }
    return phrases.join(u"; "_s);
}

} // namespace kestrive
