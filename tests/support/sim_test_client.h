/*
 * Lets a test talk to the simulator over HTTP, a raw socket or a WebSocket in plain sequential
 * code. The HTTP helper and the probe keep the Qt event loop turning while they wait, which the
 * replies need in order to arrive. A usual run signs in for a bearer, trades it for the
 * quote-token data, then opens a probe and takes it through the feed handshake. Waits are bounded,
 * so a silent server shows up as a status of 0 or -1, an index of -1 or false, not as a hang.
 */
#pragma once

// Small blocking clients for talking to the simulator from a test's main thread.

#include "sim_server.h"
#include "test_support.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <functional>

namespace kestrive::sim::test {

struct HttpResult {
    int status = 0;
    QByteArray body;
    QByteArray retry_after;
    // Parses with exceptions off: a body that is not JSON gives a discarded value instead of
    // throwing.
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body.toStdString(), nullptr, false); }
};

// Sends one request and blocks until it finishes. Any method other than "POST" goes out as a GET,
// and its body is ignored.
inline HttpResult http(QNetworkAccessManager& nam, const QString& method, const QString& url,
                       const QByteArray& bearer = {}, const QByteArray& body = {})
{
    QNetworkRequest req{QUrl(url)};
    req.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("kestrive-tests/1"));
    if (!bearer.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + bearer);
    QNetworkReply* reply;
    if (method == QLatin1String("POST")) {
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        reply = nam.post(req, body);
    } else {
        reply = nam.get(req);
    }
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Ends the wait after 20 seconds. With no response the status attribute is unset and reads as
    // 0. The loop is the timer's context, so a timer still pending when this function returns
    // cannot fire on a destroyed loop.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    HttpResult r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.body = reply->readAll();
    r.retry_after = reply->rawHeader("Retry-After");
    // Deletion is left to the event loop, the usual way to dispose of a reply; the values the
    // caller needs have been copied by now.
    reply->deleteLater();
    return r;
}

// Raw HTTP/1.1 over a socket, for requests QNetworkAccessManager would add headers to.
inline int raw_status(quint16 port, const QByteArray& request)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(5000))
        return -1;
    s.write(request);
    QByteArray in;
    // The first line break ends the status line, which is all that is needed. "HTTP/1.1 404 Not
    // Found" splits at spaces into parts whose second is 404; no connection or no answer gives -1.
    while (!in.contains("\r\n") && s.waitForReadyRead(5000))
        in += s.readAll();
    const QList<QByteArray> parts = in.split(' ');
    return parts.size() > 1 ? parts[1].toInt() : -1;
}

// Trades the simulator's configured credentials for an access token, ready to pass as the bearer
// of http(). Empty if the answer has no access_token.
inline QByteArray sign_in(QNetworkAccessManager& nam, const SimServer& sim)
{
    const SimConfig c = sim.config();
    nlohmann::ordered_json body = {{"grant_type", "refresh_token"},
                                   {"client_secret", c.client_secret.toStdString()},
                                   {"refresh_token", c.refresh_token.toStdString()}};
    const auto r = http(nam, QStringLiteral("POST"), sim.base_url() + QStringLiteral("/oauth/token"), {},
                        QByteArray::fromStdString(body.dump()));
    return QByteArray::fromStdString(r.json().value("access_token", std::string()));
}

// Returns only the "data" member of the answer, or null if the answer is an object without one.
inline nlohmann::ordered_json quote_token(QNetworkAccessManager& nam, const SimServer& sim, const QByteArray& bearer)
{
    return http(nam, QStringLiteral("GET"), sim.base_url() + QStringLiteral("/api-quote-tokens"), bearer)
        .json()["data"];
}

// A DXLink peer that records every message it receives.
class WsProbe {
public:
    // The handlers are connected before the socket opens, so no early message is missed. Waits up
    // to wait_until's default of 10 seconds for the connection; check connected() before going on.
    explicit WsProbe(const QString& url)
    {
        QObject::connect(&m_ws, &QWebSocket::textMessageReceived, [this](const QString& text) {
            // Every text message takes a place in the list, even one that is not JSON, so indexes
            // follow the order of arrival.
            m_messages.push_back(nlohmann::ordered_json::parse(text.toStdString(), nullptr, false));
        });
        QObject::connect(&m_ws, &QWebSocket::disconnected, [this] { m_closed = true; });
        m_ws.open(QUrl(url));
        m_connected = kestrive::test::wait_until([this] { return m_ws.state() == QAbstractSocket::ConnectedState; });
    }
    // The outcome of the wait in the constructor, not the present state; a later disconnect shows
    // in closed().
    bool connected() const { return m_connected; }
    bool closed() const { return m_closed; }
    void send(const nlohmann::ordered_json& msg) { m_ws.sendTextMessage(QString::fromStdString(msg.dump())); }
    void send_raw(const QString& text) { m_ws.sendTextMessage(text); }
    const std::vector<nlohmann::ordered_json>& messages() const { return m_messages; }
    QWebSocketProtocol::CloseCode close_code() const { return m_ws.closeCode(); }

    // Waits for the first message (from index `from`) matching pred; its index or -1.
    int wait_for(const std::function<bool(const nlohmann::ordered_json&)>& pred, size_t from = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // Each poll scans again from `from`, so a message that has already arrived matches at
        // once. To wait for a further one, pass the last index plus 1: after a match at 4, start
        // from 5.
        int found = -1;
        kestrive::test::wait_until(
            [&] {
                for (size_t i = from; i < m_messages.size(); ++i) {
                    if (pred(m_messages[i])) {
                        found = static_cast<int>(i);
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }
    int wait_type(const char* type, size_t from = 0, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return wait_for([type](const nlohmann::ordered_json& m) { return m.value("type", std::string()) == type; },
                        from, timeout);
    }

    // SETUP, AUTH, CHANNEL_REQUEST on `channel`; true once the channel is open.
    bool open_feed(const std::string& token, int channel = 1)
    {
        // Each step waits for the server's reply before the next is sent, and the first reply that
        // fails to come ends the handshake. The waits search from index 0, so they suit a fresh
        // probe.
        send({{"type", "SETUP"},
              {"channel", 0},
              {"keepaliveTimeout", 60},
              {"acceptKeepaliveTimeout", 60},
              {"version", "0.1"}});
        if (wait_type("SETUP") < 0)
            return false;
        send({{"type", "AUTH"}, {"channel", 0}, {"token", token}});
        // Other AUTH_STATE values are passed over, so a refused token ends in the timeout.
        if (wait_for([](const auto& m) { return m.value("state", std::string()) == "AUTHORIZED"; }) < 0)
            return false;
        send({{"type", "CHANNEL_REQUEST"},
              {"channel", channel},
              {"service", "FEED"},
              {"parameters", {{"contract", "AUTO"}}}});
        // The channel must match as well as the type, so the opening of another channel does not
        // count.
        return wait_for([channel](const auto& m) {
                   return m.value("type", std::string()) == "CHANNEL_OPENED" && m.value("channel", -1) == channel;
               })
            >= 0;
    }

private:
    QWebSocket m_ws;
    std::vector<nlohmann::ordered_json> m_messages;
    bool m_connected = false;
    bool m_closed = false;
};

} // namespace kestrive::sim::test
