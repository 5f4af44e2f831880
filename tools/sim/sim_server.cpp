/*
 * Runs a local HTTP server with WebSocket support that imitates a broker's REST API and its DXLink
 * feed. SimServer is the handle held by the caller; SimHttpServer does the work on its own
 * QThread, and the two share a SimState guarded by its mutex. A request goes through
 * handleRequest() to route(), which checks the token, applies planned faults and builds a Reply
 * that write() sends at once or after a delay. start() has to succeed before the settings have
 * anything to act on, and stop() ends the thread but keeps the last state readable. Faults arrive
 * through setters or a JSON body, and both change the same config.
 */
#include "sim_server.h"

#include "dxlink_session.h"
#include "sim_state.h"

#include "base/json_read.h"

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMutexLocker>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace kestrive::sim {

namespace {

// An answer that is decided but not yet sent. Keeping it apart from the socket lets
// handleRequest() log it, delay it or turn it into a dropped connection.
struct Reply {
    int status = 200;
    QByteArray body;
    // Sent in addition to Content-Type and Content-Length, which write() supplies itself.
    QList<QPair<QByteArray, QByteArray>> headers;
    // When set, write() aborts the socket and ignores the status, body and headers.
    bool drop = false; // close the connection without an answer
};

Reply json_reply(int status, const json& body)
{
    Reply r;
    r.status = status;
    r.body = QByteArray::fromStdString(body.dump());
    return r;
}

// The broker's usual error body.
Reply error_reply(int status, const char* code, const QString& message)
{
    // The nested braces turn into JSON objects because each inner list is a pair starting with a
    // string, giving {"error":{"code":"not_found","message":"Not found"}}.
    return json_reply(status, json{{"error", {{"code", code}, {"message", message.toStdString()}}}});
}

std::string iso_utc(const QDateTime& t)
{
    // Converted to UTC first so that Qt ends the text with Z instead of an offset, as in
    // 14:30:00.250Z.
    return t.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

// Joins the prefix, a serial and two draws, each padded to 16 hex digits. Serial 7 with prefix
// sim-at- gives "sim-at-7-" and 32 digits. The caller raises the serial for each token, so two
// tokens of one run differ even if the draws were to repeat.
QString random_token(std::mt19937_64& rng, const char* prefix, quint64 serial)
{
    return QString::fromLatin1(prefix) + QString::number(serial) + QLatin1Char('-')
        + QString::number(rng(), 16).rightJustified(16, QLatin1Char('0'))
        + QString::number(rng(), 16).rightJustified(16, QLatin1Char('0'));
}

} // namespace

// The HTTP server; WebSocket upgrades on any path become DXLink sessions.
class SimHttpServer : public QAbstractHttpServer {
public:
    // Has to run on the server thread, where start() calls it, because the timer belongs to the
    // thread that constructs it. The token generator is seeded from the system rather than from
    // the config, so tokens differ between runs with the same seed.
    explicit SimHttpServer(std::shared_ptr<SimState> state)
        : m_state(std::move(state)), m_token_rng(QRandomGenerator::system()->generate64())
    {
        connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
            // Drains the queue, since more than one upgraded connection may be waiting when the
            // signal is handled.
            while (hasPendingWebSocketConnections()) {
                auto socket = nextPendingWebSocketConnection();
                if (!socket)
                    break;
                // A QPointer turns null when its session is deleted. Dropping those entries here
                // keeps the list from growing with each reconnect.
                m_sessions.removeAll(nullptr);
                m_sessions.append(new DXLinkSession(std::move(socket), m_state, this));
            }
        });
        // Copied out under the lock and read just this once, so the tick rate is fixed for the
        // life of the server.
        double hz;
        {
            QMutexLocker lock(&m_state->mutex);
            hz = m_state->config.tick_rate_hz;
        }
        // A rate of zero or less starts no timer, and the market then gets no ticks from here.
        if (hz > 0) {
            // Rounds the period to whole milliseconds: 60 Hz gives 16.67 and so 17 ms. At 3000 Hz
            // the result rounds to 0, which QTimer would take as firing on each pass of the event
            // loop, so 1 ms is the floor.
            m_tick.setInterval(std::max(1, static_cast<int>(std::lround(1000.0 / hz))));
            connect(&m_tick, &QTimer::timeout, this, [this] { m_state->market->tick(); });
            m_tick.start();
        }
    }

    // Has to run on the server thread, which owns the sessions; apply_faults_to() queues the call
    // there.
    void close_feed_connections()
    {
        // Iterates over a copy, so a change to m_sessions while a session closes cannot disturb
        // the loop. The QPointers in the copy still turn null if a session is deleted meanwhile.
        const auto sessions = m_sessions;
        for (const QPointer<DXLinkSession>& s : sessions) {
            if (s)
                s->close_normal(u"closed by the simulator"_s);
        }
    }

    // Gives each live session the same kind of frame. The kind was checked against
    // SimServer::feed_fault_kinds() before the call was queued, and the server thread rule of
    // close_feed_connections() holds here too.
    void inject_feed_frames(const QString& kind)
    {
        const auto sessions = m_sessions;
        for (const QPointer<DXLinkSession>& s : sessions) {
            if (s)
                s->inject(kind);
        }
    }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        // Qt hands a WebSocket upgrade to the socket server only when this
        // returns true, and nothing may have been written on the socket then.
        if (header(request, "Upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
            return true;
        // The answer is worked out at once and just its sending is delayed, so counters, tokens
        // and throttling reflect the arrival time. The settings are read after this call, so a
        // POST to /_sim/faults that sets rest_latency_ms to 500 has its own answer delayed by 500
        // ms.
        Reply reply = route(request);
        int latency;
        bool verbose;
        {
            QMutexLocker lock(&m_state->mutex);
            latency = m_state->config.rest_latency_ms;
            verbose = m_state->config.verbose;
        }
        if (verbose) {
            std::fprintf(stderr, "kestrive-sim: %s %s -> %s\n",
                         request.method() == QHttpServerRequest::Method::Post ? "POST" : "GET",
                         qPrintable(request.url().toString(QUrl::RemoveUserInfo)),
                         reply.drop ? "dropped" : QByteArray::number(reply.status).constData());
        }
        if (latency <= 0) {
            write(request, socket, reply);
        } else {
            // The request object lives as long as its socket; the timer dies with the socket.
            QPointer<QTcpSocket> guard(socket);
            // The timer's lambda needs the request again because makeResponder() takes it along
            // with the socket.
            const QHttpServerRequest* req = &request;
            {
                QMutexLocker lock(&m_state->mutex);
                // rest_delayed is the number of answers waiting now, and rest_max_delayed is its
                // peak, which shows how many requests a client had in flight together.
                ++m_state->rest_delayed;
                m_state->counters.rest_max_delayed =
                    std::max(m_state->counters.rest_max_delayed, m_state->rest_delayed);
            }
            // Counted down when the answer goes or its socket does, whichever comes first.
            auto pending = std::make_shared<bool>(true);
            // Holds the state by shared pointer and not through this, so the count can be adjusted
            // without touching the server object.
            const auto done = [state = m_state, pending] {
                if (!std::exchange(*pending, false))
                    return;
                QMutexLocker lock(&state->mutex);
                --state->rest_delayed;
            };
            connect(socket, &QObject::destroyed, this, done);
            // The socket is the timer's context object, so Qt drops the call when the socket is
            // destroyed first; the destroyed signal then does the counting down.
            QTimer::singleShot(latency, socket, [this, req, guard, reply, done] {
                done();
                if (guard)
                    write(*req, guard.data(), reply);
            });
        }
        return true;
    }

    // The base class calls this when handleRequest() returns false. That method returns true on
    // each of its paths and route() builds its own 404 answers, so this is the fallback the
    // interface requires.
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        write(request, socket, error_reply(404, "not_found", u"Not found"_s));
    }

private:
    // Sends a finished Reply on the server thread. The responder needs the status line first, then
    // the headers, then the body.
    void write(const QHttpServerRequest& request, QTcpSocket* socket, const Reply& reply)
    {
        if (reply.drop) {
            // Closes without a response, so the client sees a broken connection instead of an HTTP
            // status.
            socket->abort();
            return;
        }
        auto responder = makeResponder(request, socket);
        responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(reply.status));
        responder.writeHeader("Content-Type", "application/json");
        for (const auto& [k, v] : reply.headers)
            responder.writeHeader(k, v);
        // Counted in bytes of the encoded body. A client on a kept-alive connection needs it to
        // tell where this answer ends.
        responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
        responder.writeBody(reply.body);
    }

    // True if at least one header of that name holds more than whitespace. An empty one does not
    // end the search, unlike in header(), which returns the first match even when it is empty.
    static bool has_header(const QHttpServerRequest& request, const QByteArray& name)
    {
        const auto headers = request.headers();
        for (const auto& [k, v] : headers) {
            if (k.compare(name, Qt::CaseInsensitive) == 0 && !v.trimmed().isEmpty())
                return true;
        }
        return false;
    }

    // Returns the first match, trimmed, or an empty array when the header is absent, so callers
    // cannot tell absent from empty.
    static QByteArray header(const QHttpServerRequest& request, const QByteArray& name)
    {
        const auto headers = request.headers();
        for (const auto& [k, v] : headers) {
            if (k.compare(name, Qt::CaseInsensitive) == 0)
                return v.trimmed();
        }
        return {};
    }

    // Decides the answer in a fixed order: control paths, User-Agent, OAuth, token, forced status,
    // chain throttling, random 503, method, then the endpoint itself. An earlier stage hides the
    // later ones, so a request with a bad token uses up neither a forced status nor a throttle
    // token.
    Reply route(const QHttpServerRequest& request)
    {
        const QString path = request.url().path();
        const auto method = request.method();
        // Control paths come first so that a test can reach them without a User-Agent or token,
        // and so that simulated faults cannot block the call that clears them.
        if (path.startsWith(u"/_sim/"_s))
            return control(request, path);
        if (!has_header(request, "User-Agent")) {
            QMutexLocker lock(&m_state->mutex);
            ++m_state->counters.unauthorized;
            return error_reply(401, "unauthorized", u"A User-Agent header is required"_s);
        }
        // Handled before the token check because this is where a client gets its token. It follows
        // that forced statuses and random 503s do not touch this path; drop_oauth is the fault for
        // it.
        if (path == u"/oauth/token"_s) {
            if (method != QHttpServerRequest::Method::Post)
                return error_reply(405, "method_not_allowed", u"Use POST"_s);
            return oauth(request);
        }

        const bool isChain = path.startsWith(u"/option-chains/"_s);
        {
            // One lock covers counting, the token check and the fault decisions, so they see one
            // consistent state. The block ends before the endpoints are served because
            // quote_token() takes the same mutex.
            QMutexLocker lock(&m_state->mutex);
            // Counted before the checks below, so these totals include requests that are then
            // refused, throttled or failed.
            if (isChain)
                ++m_state->counters.chain_requests;
            else if (path == u"/api-quote-tokens"_s)
                ++m_state->counters.quote_token_requests;
            else if (path == u"/market-metrics"_s)
                ++m_state->counters.metrics_requests;
            else if (path == u"/market-time/equities/holidays"_s)
                ++m_state->counters.holidays_requests;
            else if (path == u"/customers/me/accounts"_s || path.startsWith(u"/accounts/"_s))
                ++m_state->counters.account_requests;

            const QByteArray auth = header(request, "Authorization");
            // The 7 is the length of "Bearer " with its space. Any other scheme leaves the token
            // empty, which is refused below.
            const QString token = auth.startsWith("Bearer ") ? QString::fromUtf8(auth.mid(7).trimmed()) : QString();
            const auto it = m_state->access_tokens.constFind(token);
            // Expiry is in milliseconds on the state's own clock. A token issued at 5000 with a
            // life of 900 s is stored as 905000 and is refused from 905000 on.
            if (token.isEmpty() || it == m_state->access_tokens.constEnd() || *it <= m_state->clock.elapsed()) {
                ++m_state->counters.unauthorized;
                return error_reply(401, "token_invalid", u"This token is invalid or has expired"_s);
            }
            // With its query, so that a prefix can pick one request of many
            // ("/market-metrics?symbols=AAPL" is the chunk that starts with AAPL).
            const QString query = request.url().query(QUrl::FullyDecoded);
            const QString target = query.isEmpty() ? path : path + u'?' + query;
            // The first matching entry in the order of adding answers, and just that one is used
            // up. Two entries for the same prefix therefore play one after the other, unless the
            // first has no limit.
            for (qsizetype i = 0; i < m_state->forced.size(); ++i) {
                ForcedStatus& f = m_state->forced[i];
                if (!target.startsWith(f.prefix))
                    continue;
                Reply r;
                r.status = f.status;
                r.body = f.body.isEmpty() ? QByteArray::fromStdString(
                             json{{"error", {{"code", "simulated"}, {"message", "Simulated failure"}}}}.dump())
                                          : f.body;
                // The text form wins over the number, so a header value that is not a count of
                // seconds can be sent exactly as given. With no text and a negative number there
                // is no header.
                if (!f.retry_after_text.isEmpty())
                    r.headers.append({"Retry-After", f.retry_after_text});
                else if (f.retry_after_s >= 0)
                    r.headers.append({"Retry-After", QByteArray::number(f.retry_after_s)});
                // A count of 2 goes to 1 on the first answer and to 0 on the second, which removes
                // the entry. A count that starts at zero or below is never lowered, so the entry
                // stays until cleared. The reference f is invalid after removeAt(), so r is
                // complete by then.
                if (f.remaining > 0 && --f.remaining == 0)
                    m_state->forced.removeAt(i);
                if (isChain && r.status == 429)
                    ++m_state->counters.chain_throttled;
                return r;
            }
            // A token bucket that refills on demand instead of by timer. At 2 per second with a
            // burst of 5, a level of 1.5 becomes 3.5 after one second and stops at 5 after ten. A
            // rate of zero or less turns throttling off.
            if (isChain && m_state->config.chain_rate_per_s > 0) {
                const qint64 now = m_state->clock.nsecsElapsed();
                const double burst = m_state->chain_burst_locked();
                const double elapsed = static_cast<double>(now - m_state->bucket_at_ns) / 1e9;
                m_state->bucket = std::min(burst, m_state->bucket + elapsed * m_state->config.chain_rate_per_s);
                // Moved forward for refused requests too, since the refill up to now is already in
                // the bucket; otherwise the same time would be credited twice.
                m_state->bucket_at_ns = now;
                if (m_state->bucket < 1.0) {
                    ++m_state->counters.chain_throttled;
                    Reply r = error_reply(429, "too_many_requests", u"Rate limit exceeded"_s);
                    if (m_state->config.retry_after) {
                        const double wait = (1.0 - m_state->bucket) / m_state->config.chain_rate_per_s;
                        // Whole seconds, rounded up so that a client that waits this long finds a
                        // full token. With 0.4 in the bucket, a rate of 2 needs 0.3 s and sends 1,
                        // while a rate of 0.25 needs 2.4 s and sends 3.
                        r.headers.append(
                            {"Retry-After", QByteArray::number(std::max(1, static_cast<int>(std::ceil(wait))))});
                    }
                    return r;
                }
                m_state->bucket -= 1.0;
            }
            if (m_state->config.error_5xx_share > 0) {
                // Shifting a 64-bit value right by 11 leaves 53 bits, which a double holds
                // exactly, and the scaling puts it in the range from 0 up to but not including 1.
                // A share of 1 therefore fails each request that gets here. Nothing is drawn while
                // the share is zero, so the seeded sequence does not advance then.
                const double draw = static_cast<double>(m_state->fault_rng() >> 11) * 0x1.0p-53;
                if (draw < m_state->config.error_5xx_share) {
                    ++m_state->counters.errors_5xx;
                    return error_reply(503, "service_unavailable", u"Service temporarily unavailable"_s);
                }
            }
        }

        // Comes after the fault stages, so a request with the wrong method has already been
        // counted and may have used a throttle token.
        if (method != QHttpServerRequest::Method::Get)
            return error_reply(405, "method_not_allowed", u"Use GET"_s);
        if (isChain) {
            // Matched on the encoded path so that a percent-encoded "/" stays inside the symbol.
            static const QRegularExpression re(u"^/option-chains/([^/]+)/nested$"_s);
            const auto m = re.match(request.url().path(QUrl::FullyEncoded));
            if (!m.hasMatch())
                return error_reply(404, "not_found", u"Not found"_s);
            // Decoded after the match: BRK%2FB is captured whole and becomes BRK/B. Upper case
            // makes aapl and AAPL share one cache entry.
            const QString symbol = QUrl::fromPercentEncoding(m.captured(1).toUtf8()).toUpper();
            // Chains hold no prices, so each ticker's answer is built once.
            auto cached = m_chain_bodies.constFind(symbol);
            if (cached == m_chain_bodies.constEnd()) {
                json data = m_state->market->nested_chain(symbol);
                // A null result means the symbol is unknown. It returns before the insert, so
                // misses are not cached and request after request for made-up symbols cannot fill
                // the cache.
                if (data.is_null())
                    return error_reply(404, "record_not_found", u"Could not find an option chain for %1"_s.arg(symbol));
                const json body{{"data", std::move(data)},
                                {"context", QString(u"/option-chains/"_s + symbol + u"/nested"_s).toStdString()}};
                cached = m_chain_bodies.insert(symbol, QByteArray::fromStdString(body.dump()));
            }
            Reply r;
            r.body = *cached;
            return r;
        }
        if (path == u"/api-quote-tokens"_s)
            return quote_token();
        if (path == u"/market-metrics"_s)
            return metrics(request);
        if (path == u"/market-time/equities/holidays"_s)
            return json_reply(200, json{{"data", m_state->market->holidays()}, {"context", path.toStdString()}});
        if (path == u"/customers/me/accounts"_s)
            return json_reply(200,
                              json{{"data", m_state->market->customer_accounts()}, {"context", path.toStdString()}});
        if (path.startsWith(u"/accounts/"_s)) {
            // The encoded path is matched for the same reason as with chains, but the account
            // keeps its case.
            static const QRegularExpression re(u"^/accounts/([^/]+)/positions$"_s);
            const auto m = re.match(request.url().path(QUrl::FullyEncoded));
            if (!m.hasMatch())
                return error_reply(404, "not_found", u"Not found"_s);
            const QString account = QUrl::fromPercentEncoding(m.captured(1).toUtf8());
            json data = m_state->market->account_positions(account);
            if (data.is_null())
                return error_reply(404, "record_not_found", u"Could not find account %1"_s.arg(account));
            return json_reply(200, json{{"data", std::move(data)}, {"context", path.toStdString()}});
        }
        return error_reply(404, "not_found", u"Not found"_s);
    }

    // Issues an access token for a refresh_token grant. The body may be a JSON object or a
    // URL-encoded form. Refusals are checked from the general to the specific: missing fields,
    // grant type, client secret, refresh token.
    Reply oauth(const QHttpServerRequest& request)
    {
        QString grant, refresh, secret;
        const QByteArray body = request.body();
        rapidjson::Document doc;
        const bool parsed =
            parse_json_text<JSON_BASE_FLAGS>(std::string_view(body.constData(), size_t(body.size())), doc, nullptr);
        // Calls HasMember(), which RapidJSON allows on objects alone, so this may run only after
        // the IsObject() check. A missing or non-string member gives an empty string and ends up
        // as a missing field.
        const auto member = [&doc](const char* name) {
            return doc.HasMember(name) && doc[name].IsString() ? QString::fromUtf8(doc[name].GetString()) : QString();
        };
        if (parsed && doc.IsObject()) {
            grant = member("grant_type");
            refresh = member("refresh_token");
            secret = member("client_secret");
        } else {
            const QUrlQuery form(QString::fromUtf8(body));
            grant = form.queryItemValue(u"grant_type"_s, QUrl::FullyDecoded);
            refresh = form.queryItemValue(u"refresh_token"_s, QUrl::FullyDecoded);
            secret = form.queryItemValue(u"client_secret"_s, QUrl::FullyDecoded);
        }
        QMutexLocker lock(&m_state->mutex);
        ++m_state->counters.oauth_requests;
        // A dropped request counts in oauth_requests but not in oauth_failures.
        if (m_state->config.drop_oauth) {
            Reply r;
            r.drop = true;
            return r;
        }
        // Changes a counter without locking, so it relies on the lock taken above.
        const auto fail = [this](int status, const char* code, const char* description) {
            ++m_state->counters.oauth_failures;
            return json_reply(status, json{{"error_code", code}, {"error_description", description}});
        };
        if (grant.isEmpty() || refresh.isEmpty() || secret.isEmpty())
            return fail(400, "invalid_request", "grant_type, refresh_token and client_secret are required");
        if (grant != u"refresh_token"_s)
            return fail(400, "unsupported_grant_type", "Only the refresh_token grant is supported");
        if (secret != m_state->config.client_secret)
            return fail(401, "invalid_client", "Invalid client secret");
        if (refresh != m_state->config.refresh_token)
            return fail(401, "invalid_grant", "Invalid JWT");
        const QString token = random_token(m_token_rng, "sim-at-", ++m_state->token_serial);
        const int expires = m_state->config.oauth_expires_in_s;
        // The stored expiry and the expires_in sent to the client come from the same value, so
        // both sides agree. The cast to 64 bits comes before the multiplication, because an int
        // would overflow beyond about 2.1 million seconds.
        m_state->access_tokens.insert(token, m_state->clock.elapsed() + qint64(expires) * 1000);
        // A log of what was handed out, served by /_sim/tokens. Expiring tokens empties
        // access_tokens but leaves this list as it is.
        m_state->issued_access_tokens << token;
        json out = json::object();
        out["access_token"] = token.toStdString();
        out["token_type"] = "Bearer";
        out["expires_in"] = expires;
        return json_reply(200, out);
    }

    // Issues a token for the feed together with the address to use it at. The life is measured on
    // the state's clock for checking, and reported to the client as wall-clock times.
    Reply quote_token()
    {
        QMutexLocker lock(&m_state->mutex);
        const QString token = random_token(m_token_rng, "sim-qt-", ++m_state->token_serial);
        const int ttl = m_state->config.quote_token_ttl_s;
        m_state->issued_quote_tokens << token;
        if (m_state->config.reject_next_quote_token)
            m_state->config.reject_next_quote_token = false; // issued, but the feed will refuse it
        else
            m_state->quote_tokens.insert(token, m_state->clock.elapsed() + qint64(ttl) * 1000);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        json data = json::object();
        data["token"] = token.toStdString();
        data["dxlink-url"] = u"ws://127.0.0.1:%1/dxlink"_s.arg(m_state->port).toStdString();
        data["level"] = "api";
        data["issued-at"] = iso_utc(now);
        data["expires-at"] = iso_utc(now.addSecs(ttl));
        return json_reply(200, json{{"data", data}, {"context", "/api-quote-tokens"}});
    }

    // Accepts symbols=AAPL,MSFT as well as repeated symbols[] items, and answers in the order
    // asked. Unknown symbols are left out without an error, so the list can be shorter than the
    // request, or empty.
    Reply metrics(const QHttpServerRequest& request)
    {
        const QUrlQuery query = request.query();
        QStringList symbols;
        const auto items = query.queryItems(QUrl::FullyDecoded);
        for (const auto& [k, v] : items) {
            if (k == u"symbols"_s || k == u"symbols[]"_s) {
                const QStringList parts = v.split(QLatin1Char(','), Qt::SkipEmptyParts);
                for (const QString& p : parts)
                    symbols << p.trimmed().toUpper();
            }
        }
        json list = json::array();
        for (const QString& s : std::as_const(symbols)) {
            json m = m_state->market->market_metric(s);
            if (!m.is_null())
                list.push_back(std::move(m));
        }
        return json_reply(200, json{{"data", {{"items", std::move(list)}}}, {"context", "/market-metrics"}});
    }

    // Serves the test hooks under /_sim/. These requests skip the REST counters, so reading the
    // statistics does not change them.
    Reply control(const QHttpServerRequest& request, const QString& path)
    {
        if (!request.remoteAddress().isLoopback())
            return error_reply(403, "forbidden", u"Control endpoints answer loopback clients only"_s);
        if (path == u"/_sim/stats"_s) {
            QMutexLocker lock(&m_state->mutex);
            const SimCounters& c = m_state->counters;
            // The JSON type is ordered, so the keys come out in the order written here.
            json out = json::object();
            out["oauth_requests"] = c.oauth_requests;
            out["oauth_failures"] = c.oauth_failures;
            out["chain_requests"] = c.chain_requests;
            out["chain_throttled"] = c.chain_throttled;
            out["quote_token_requests"] = c.quote_token_requests;
            out["metrics_requests"] = c.metrics_requests;
            out["holidays_requests"] = c.holidays_requests;
            out["unauthorized"] = c.unauthorized;
            out["account_requests"] = c.account_requests;
            out["errors_5xx"] = c.errors_5xx;
            out["ws_connections"] = c.ws_connections;
            out["ws_open"] = m_state->open_ws;
            out["ws_authorized"] = c.ws_authorized;
            out["ws_auth_rejected"] = c.ws_auth_rejected;
            out["ws_timeouts"] = c.ws_timeouts;
            out["feed_subscriptions"] = c.feed_subscriptions;
            out["feed_data_frames"] = c.feed_data_frames;
            out["feed_keepalives"] = c.feed_keepalives;
            out["feed_injected"] = c.feed_injected;
            return json_reply(200, out);
        }
        if (path == u"/_sim/tokens"_s) {
            QMutexLocker lock(&m_state->mutex);
            json out = json::object();
            out["access_tokens"] = json::array();
            for (const QString& t : std::as_const(m_state->issued_access_tokens))
                out["access_tokens"].push_back(t.toStdString());
            out["quote_tokens"] = json::array();
            for (const QString& t : std::as_const(m_state->issued_quote_tokens))
                out["quote_tokens"].push_back(t.toStdString());
            return json_reply(200, out);
        }
        // Another method on this path falls through to the 404 below instead of a 405.
        if (path == u"/_sim/faults"_s && request.method() == QHttpServerRequest::Method::Post) {
            QString why;
            if (!apply_faults_to(m_state, request.body(), &why))
                return error_reply(400, "bad_request", why);
            return json_reply(200, json{{"ok", true}});
        }
        return error_reply(404, "not_found", u"Not found"_s);
    }

public:
    // Static and working on the state alone, so SimServer::apply_faults() can call it from the
    // caller's thread and control() from the server's.
    static bool apply_faults_to(const std::shared_ptr<SimState>& state, const QByteArray& body, QString* why);

private:
    std::shared_ptr<SimState> m_state;
    // Advanced in oauth() and quote_token(), in both cases while the state's mutex is held.
    std::mt19937_64 m_token_rng;
    QTimer m_tick;
    QList<QPointer<DXLinkSession>> m_sessions;
    // Complete serialised answers by upper-case symbol. It needs no lock because route() runs on
    // the server thread alone.
    QHash<QString, QByteArray> m_chain_bodies;
};

bool SimHttpServer::apply_faults_to(const std::shared_ptr<SimState>& state, const QByteArray& body, QString* why)
{
    // Unparsable text becomes null, so bad syntax and valid JSON of another type, such as an
    // array, both end in the message below.
    json in;
    try {
        in = parse_ordered_json(std::string_view(body.constData(), size_t(body.size())));
    } catch (const std::exception&) {
        in = nullptr;
    }
    if (!in.is_object()) {
        if (why)
            *why = u"Expected a JSON object"_s;
        return false;
    }
    bool closeFeeds = false;
    QString inject;
    // Checked before the lock and before a setting is touched, so a request with an unknown kind
    // changes nothing. The accepted names come from the same list that the error text prints.
    if (in.contains("inject_feed")) {
        if (!in["inject_feed"].is_string()
            || !SimServer::feed_fault_kinds().contains(QString::fromStdString(in["inject_feed"].get<std::string>()))) {
            if (why)
                *why = u"inject_feed must be one of: "_s + SimServer::feed_fault_kinds().join(u", "_s);
            return false;
        }
        inject = QString::fromStdString(in["inject_feed"].get<std::string>());
    }
    {
        QMutexLocker lock(&state->mutex);
        SimConfig& c = state->config;
        // A key that is absent leaves its setting alone. A value of the wrong JSON type makes
        // get() throw, and the exception text is handed back through why.
        try {
            if (in.contains("never_authorize"))
                c.never_authorize = in["never_authorize"].get<bool>();
            if (in.contains("reject_next_quote_token"))
                c.reject_next_quote_token = in["reject_next_quote_token"].get<bool>();
            if (in.contains("error_5xx_share"))
                c.error_5xx_share = in["error_5xx_share"].get<double>();
            if (in.contains("rest_latency_ms"))
                c.rest_latency_ms = in["rest_latency_ms"].get<int>();
            if (in.contains("drop_oauth"))
                c.drop_oauth = in["drop_oauth"].get<bool>();
            if (in.contains("close_feed_after_s"))
                c.close_feed_after_s = in["close_feed_after_s"].get<int>();
            if (in.contains("chain_rate_per_s")) {
                c.chain_rate_per_s = in["chain_rate_per_s"].get<double>();
                state->bucket = state->chain_burst_locked();
                state->bucket_at_ns = state->clock.nsecsElapsed();
            }
            if (in.contains("chain_burst"))
                c.chain_burst = in["chain_burst"].get<double>();
            if (in.contains("retry_after"))
                c.retry_after = in["retry_after"].get<bool>();
            if (in.contains("oauth_expires_in_s"))
                c.oauth_expires_in_s = in["oauth_expires_in_s"].get<int>();
            if (in.contains("keepalive_timeout_s"))
                c.keepalive_timeout_s = in["keepalive_timeout_s"].get<int>();
            if (in.contains("stall_feed"))
                c.stall_feed = in["stall_feed"].get<bool>();
            if (in.contains("feed_keepalive_timeout_s"))
                c.feed_keepalive_timeout_s = in["feed_keepalive_timeout_s"].get<double>();
            // Emptying the table makes the next request with an earlier token get 401, whatever
            // life it had left. A value of false does nothing.
            if (in.contains("expire_access_tokens") && in["expire_access_tokens"].get<bool>())
                state->access_tokens.clear();
            if (in.contains("close_feed_connections"))
                closeFeeds = in["close_feed_connections"].get<bool>();
            // For example {"path":"/market-metrics","status":500,"count":2} fails the next two
            // matching requests. The at() calls make path and status mandatory by throwing, while
            // count defaults to 1.
            if (in.contains("force_status")) {
                const json& f = in["force_status"];
                ForcedStatus fs;
                fs.prefix = QString::fromStdString(f.at("path").get<std::string>());
                fs.status = f.at("status").get<int>();
                fs.remaining = f.value("count", 1);
                // A string is sent as it stands, which allows bodies that are not JSON; any other
                // value is serialised.
                if (f.contains("body"))
                    fs.body = QByteArray::fromStdString(f["body"].is_string() ? f["body"].get<std::string>()
                                                                              : f["body"].dump());
                if (f.contains("retry_after") && f["retry_after"].is_string())
                    fs.retry_after_text = QByteArray::fromStdString(f["retry_after"].get<std::string>());
                else
                    fs.retry_after_s = f.value("retry_after", -1);
                state->forced.append(fs);
            }
            // Comes after force_status, so a body holding both keys ends with no forced statuses.
            if (in.contains("clear_forced_statuses") && in["clear_forced_statuses"].get<bool>())
                state->forced.clear();
        } catch (const std::exception& e) {
            if (why)
                *why = QString::fromUtf8(e.what());
            return false;
        }
    }
    // Sessions may be touched on the server thread alone, and this may run on the caller's, so the
    // work is queued there. Returning true means it was posted, not that a frame has gone out.
    if (!inject.isEmpty() && state->server) {
        QPointer<SimHttpServer> server = state->server;
        QMetaObject::invokeMethod(
            server.data(),
            [server, inject] {
                if (server)
                    server->inject_feed_frames(inject);
            },
            Qt::QueuedConnection);
    }
    // Queued even when called from a control request on the server thread, so that request's
    // handler finishes before the feeds begin to close.
    if (closeFeeds && state->server) {
        QPointer<SimHttpServer> server = state->server;
        QMetaObject::invokeMethod(
            server.data(),
            [server] {
                if (server)
                    server->close_feed_connections();
            },
            Qt::QueuedConnection);
    }
    return true;
}

// ---------------------------------------------------------------- SimServer

SimServer::SimServer() = default;

SimServer::~SimServer()
{
    stop();
}

// Builds a fresh state, starts the thread and creates the server on it, then waits for the result
// of listening. It returns false with a text in error() when already running or when the port
// cannot be opened. The previous run's state is replaced on success alone.
bool SimServer::start(const SimConfig& config)
{
    if (m_thread) {
        m_error = u"already running"_s;
        return false;
    }
    auto state = std::make_shared<SimState>();
    // No lock is needed up to the point where the server is created, because no other thread knows
    // this state yet.
    state->config = config;
    state->clock.start();
    state->bucket = state->chain_burst_locked();
    // The same config seed repeats the same sequence of fault draws. The XOR keeps this generator
    // from starting with the very seed given to the market model.
    state->fault_rng.seed(config.seed ^ 0xfa017ULL);
    MarketConfig mc;
    mc.seed = config.seed;
    mc.watchlist_path = config.watchlist_path;
    mc.today = config.today;
    state->market = std::make_unique<MarketModel>(mc);

    auto thread = std::make_unique<QThread>();
    thread->setObjectName(u"kestrive-sim"_s);
    thread->start();
    // A queued call needs an object living on the target thread, and the server does not exist
    // yet. The anchor stands in, so that the lambda runs there and the server and its sockets
    // belong to that thread from birth.
    QObject anchor;
    anchor.moveToThread(thread.get());
    SimHttpServer* server = nullptr;
    quint16 port = 0;
    QMetaObject::invokeMethod(
        &anchor,
        [&] {
            server = new SimHttpServer(state);
            // Room for a full fan-out of chain workers connecting at once.
            auto* tcp = new QTcpServer(server);
            tcp->setListenBacklogSize(256);
            if (tcp->listen(QHostAddress::LocalHost, config.port)) {
                server->bind(tcp);
                // Read back from the socket because a configured port of 0 lets the system choose
                // a free one.
                port = tcp->serverPort();
            } else {
                // Also deletes the listener, which was created as the server's child.
                delete server;
                server = nullptr;
            }
        },
        Qt::BlockingQueuedConnection);
    // The anchor must not be destroyed from here while it belongs to the thread.
    QMetaObject::invokeMethod(
        &anchor, [&anchor] { anchor.moveToThread(nullptr); }, Qt::BlockingQueuedConnection);
    if (!server) {
        // The thread has to end before its unique_ptr goes out of scope, since destroying a
        // running QThread aborts the program.
        thread->quit();
        thread->wait();
        m_error = u"cannot listen on 127.0.0.1:%1"_s.arg(config.port);
        return false;
    }
    {
        // The lock is needed from here on, as the server is already accepting connections on its
        // own thread.
        QMutexLocker lock(&state->mutex);
        state->port = port;
        state->server = server;
    }
    m_state = std::move(state);
    m_server = server;
    m_thread = std::move(thread);
    m_error.clear();
    return true;
}

// Does nothing when not running, so the destructor can call it after an explicit stop. It must not
// be called on the server thread, where the blocking calls would wait for themselves. m_state is
// kept, so counters and feed messages can still be read afterwards.
void SimServer::stop()
{
    if (!m_thread)
        return;
    SimHttpServer* server = m_server;
    // HTTP connections still open are closed the way a client's hang-up
    // closes them, and their deferred deletions run, before the server goes:
    // its per-connection state is then not torn down from under its own
    // socket handlers (a rare double free at exit under the sanitizers).
    QMetaObject::invokeMethod(
        server,
        [server] {
            // Only the HTTP connections: an upgraded one belongs to its WebSocket,
            // which still says goodbye to its client as it did.
            for (QTcpServer* listener : server->findChildren<QTcpServer*>()) {
                // Closed before its sockets are aborted, so no new client can arrive in between.
                listener->close();
                for (QTcpSocket* socket : listener->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
                    socket->abort();
            }
        },
        Qt::BlockingQueuedConnection);
    // A separate call on purpose: deferred deletions run when control returns to the event loop,
    // which happens between the two. The server is deleted on its own thread because its timer and
    // sockets belong there.
    QMetaObject::invokeMethod(
        server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    m_server = nullptr;
    m_thread->quit();
    m_thread->wait();
    m_thread.reset();
}

// The thread exists from a successful start() until stop(), whereas m_state outlives it, so
// m_state cannot answer this question.
bool SimServer::running() const
{
    return m_thread != nullptr;
}

// Describes the last failed start(); a successful one clears it.
QString SimServer::error() const
{
    return m_error;
}

// The port really bound. It is 0 before the first successful start, and after stop() it still
// gives the last one, so it does not tell whether the server is running.
quint16 SimServer::port() const
{
    if (!m_state)
        return 0;
    QMutexLocker lock(&m_state->mutex);
    return m_state->port;
}

QString SimServer::base_url() const
{
    return u"http://127.0.0.1:%1"_s.arg(port());
}

QString SimServer::dxlink_url() const
{
    return u"ws://127.0.0.1:%1/dxlink"_s.arg(port());
}

// Needs a successful start() first, since unlike its neighbours it does not check m_state. The
// reference should not be kept across another start(), which replaces the state that owns the
// model.
const MarketModel& SimServer::market() const
{
    return *m_state->market;
}

MarketModel& SimServer::market()
{
    return *m_state->market;
}

SimConfig SimServer::config() const
{
    if (!m_state)
        return {};
    QMutexLocker lock(&m_state->mutex);
    return m_state->config;
}

// The observer is part of the state, so it has to be set after start() and is gone after the next
// one.
void SimServer::set_feed_frame_observer(std::function<void()> observer)
{
    if (!m_state)
        return;
    QMutexLocker lock(&m_state->mutex);
    m_state->feed_frame_observer = std::move(observer);
}

SimCounters SimServer::counters() const
{
    if (!m_state)
        return {};
    QMutexLocker lock(&m_state->mutex);
    return m_state->counters;
}

// Waiting answers and open WebSockets are counted outside SimCounters, so a reset in mid-traffic
// does not upset the current numbers, which still have to be counted down.
void SimServer::reset_counters()
{
    if (!m_state)
        return;
    QMutexLocker lock(&m_state->mutex);
    m_state->counters = {};
}

int SimServer::open_ws_connections() const
{
    if (!m_state)
        return 0;
    QMutexLocker lock(&m_state->mutex);
    return m_state->open_ws;
}

// Generates setters that change the current state's config under the lock. Before the first
// successful start() they do nothing, and a later start() replaces their values with the config it
// is given. set_rest_latency_ms(200), for instance, delays answers to requests routed from then
// on.
#define KESTRIVE_SIM_SETTER(name, member, type)                                                                        \
    void SimServer::name(type value)                                                                                   \
    {                                                                                                                  \
        if (!m_state)                                                                                                  \
            return;                                                                                                    \
        QMutexLocker lock(&m_state->mutex);                                                                            \
        m_state->config.member = value;                                                                                \
    }
KESTRIVE_SIM_SETTER(set_never_authorize, never_authorize, bool)
KESTRIVE_SIM_SETTER(set_reject_next_quote_token, reject_next_quote_token, bool)
KESTRIVE_SIM_SETTER(set_error_5xx_share, error_5xx_share, double)
KESTRIVE_SIM_SETTER(set_rest_latency_ms, rest_latency_ms, int)
KESTRIVE_SIM_SETTER(set_drop_oauth, drop_oauth, bool)
KESTRIVE_SIM_SETTER(set_close_feed_after_s, close_feed_after_s, int)
KESTRIVE_SIM_SETTER(set_oauth_expires_in_s, oauth_expires_in_s, int)
KESTRIVE_SIM_SETTER(set_keepalive_timeout_s, keepalive_timeout_s, int)
KESTRIVE_SIM_SETTER(set_stall_feed, stall_feed, bool)
KESTRIVE_SIM_SETTER(set_feed_keepalive_timeout_s, feed_keepalive_timeout_s, double)
#undef KESTRIVE_SIM_SETTER

void SimServer::set_chain_rate(double per_second, double burst, bool retry_after)
{
    if (!m_state)
        return;
    QMutexLocker lock(&m_state->mutex);
    m_state->config.chain_rate_per_s = per_second;
    m_state->config.chain_burst = burst;
    m_state->config.retry_after = retry_after;
    // Refilled after the new values are stored, so that requests made under the old limit do not
    // count against the new one.
    m_state->bucket = m_state->chain_burst_locked();
    m_state->bucket_at_ns = m_state->clock.nsecsElapsed();
}

void SimServer::force_status(const QString& path_prefix, int status, int count, const QByteArray& body,
                             int retry_after_s)
{
    if (!m_state)
        return;
    QMutexLocker lock(&m_state->mutex);
    // Filled by position, so the order of ForcedStatus's fields matters. A count of zero or less
    // lasts until cleared, an empty body gives the standard simulated error, and the prefix is
    // compared with the decoded path including its query.
    m_state->forced.append(ForcedStatus{path_prefix, status, count, body, retry_after_s});
}

void SimServer::force_retry_after(const QString& path_prefix, const QByteArray& retry_after, int count)
{
    if (!m_state)
        return;
    QMutexLocker lock(&m_state->mutex);
    // The -1 leaves the numeric form unset, and the text assigned below is sent unchanged. On an
    // option-chain path the 429 also counts as a throttled chain request.
    ForcedStatus forced{path_prefix, 429, count, {}, -1};
    forced.retry_after_text = retry_after;
    m_state->forced.append(forced);
}

void SimServer::clear_forced_statuses()
{
    if (!m_state)
        return;
    QMutexLocker lock(&m_state->mutex);
    m_state->forced.clear();
}

void SimServer::expire_access_tokens()
{
    if (!m_state)
        return;
    QMutexLocker lock(&m_state->mutex);
    m_state->access_tokens.clear();
}

// Returns once the closing is queued, so sessions may still be open for a moment;
// open_ws_connections() tells when they are gone.
void SimServer::close_feed_connections()
{
    apply_faults(QByteArrayLiteral("{\"close_feed_connections\":true}"));
}

// The one list of accepted kinds, used for checking and for the error text. A name added here is
// passed on to DXLinkSession::inject(), which has to know it too. Both the server thread and
// callers may come here first, and the language makes the static's construction thread-safe.
const QStringList& SimServer::feed_fault_kinds()
{
    static const QStringList kinds = {u"garbage"_s, u"nested"_s, u"oversized"_s, u"wrong_types"_s, u"unknown_event"_s};
    return kinds;
}

bool SimServer::inject_feed_frame(const QString& kind)
{
    // Built with the JSON library rather than by joining strings, so quotes in the kind are
    // escaped. An unknown kind then fails the check in apply_faults_to() and gives false.
    const json body = {{"inject_feed", kind.toStdString()}};
    return apply_faults(QByteArray::fromStdString(body.dump()));
}

QStringList SimServer::feed_messages() const
{
    if (!m_state)
        return {};
    QMutexLocker lock(&m_state->mutex);
    return m_state->feed_messages;
}

// Lists the symbols subscribed for one event type. Keys have the form type, bar, symbol, and the
// bar in the prefix keeps Quote from matching a longer type name. "Quote|AAPL" with a count above
// zero gives AAPL.
QStringList SimServer::feed_subscribed(const QString& event_type) const
{
    if (!m_state)
        return {};
    const QString prefix = event_type + QLatin1Char('|');
    QStringList out;
    QMutexLocker lock(&m_state->mutex);
    for (auto it = m_state->feed_subscribed.cbegin(); it != m_state->feed_subscribed.cend(); ++it) {
        if (it.value() > 0 && it.key().startsWith(prefix))
            out << it.key().mid(prefix.size());
    }
    // The result is a local copy by now, so sorting it need not hold up the server thread. Sorting
    // gives tests an order that does not depend on the container.
    lock.unlock();
    out.sort();
    return out;
}

// Takes the same JSON object as a POST to /_sim/faults, without needing a connection. The
// parameter hides the json type alias inside this function. why may be null when the reason is not
// wanted.
bool SimServer::apply_faults(const QByteArray& json, QString* why)
{
    if (!m_state) {
        if (why)
            *why = u"not running"_s;
        return false;
    }
    return SimHttpServer::apply_faults_to(m_state, json, why);
}

} // namespace kestrive::sim
