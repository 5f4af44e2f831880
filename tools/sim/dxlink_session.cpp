/*
 * Plays the server side of a DXLink market-data connection over a WebSocket for a simulator.
 * Incoming text is checked in on_text, recorded and handed to handle, which answers session
 * messages on channel 0 and passes feed set-up and subscriptions on to the channel they name. A
 * subscription announces the field list of its type, sends a first snapshot and leaves later
 * changes to the channel's flush timer. The announced list fixes the layout of the data, so it has
 * to be stored and sent before the values built from it. Configuration, counters and tokens live
 * in the shared SimState and are read or changed under its mutex.
 */
#include "dxlink_session.h"

#include "base/json_read.h"

#include <QMutexLocker>

#include <rapidjson/document.h>

#include <cmath>
#include <cstdio>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace kestrive::sim {

namespace {

// The keepaliveTimeout the SETUP answer announces; whole seconds as an integer.
json announced_keepalive_timeout(const SimConfig& c)
{
    // A configured value of zero or less falls back to 60 seconds. A whole value is then written
    // as an integer, so 60.0 appears in the JSON as 60, while 2.5 stays 2.5.
    const double t = c.feed_keepalive_timeout_s > 0 ? c.feed_keepalive_timeout_s : 60.0;
    return t == std::floor(t) ? json(static_cast<std::int64_t>(t)) : json(t);
}

// Reads the number back from the announced value, so the pace of the server's own keepalives
// follows exactly what the client was told, fallback included. get<double> converts the integer
// form as well.
double announced_keepalive_timeout_s(const SimConfig& c)
{
    return announced_keepalive_timeout(c).get<double>();
}

// Upper bound on the events in one FEED_DATA frame; send_events cuts longer lists. 1200 events go
// out as frames of 500, 500 and 200.
constexpr size_t EVENTS_PER_FRAME = 500;

// Serves both as the list of accepted event types and as the set of field names a client may ask
// for. The order within a list matters: it is the order announced when neither the client nor the
// configuration asks for another.
const QMap<QString, QStringList>& event_fields()
{
    static const QMap<QString, QStringList> fields = {
        {u"Quote"_s,
         {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"sequence"_s, u"timeNanoPart"_s, u"bidTime"_s,
          u"bidExchangeCode"_s, u"bidPrice"_s, u"bidSize"_s, u"askTime"_s, u"askExchangeCode"_s, u"askPrice"_s,
          u"askSize"_s}},
        {u"Trade"_s,
         {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"time"_s, u"timeNanoPart"_s, u"sequence"_s,
          u"exchangeCode"_s, u"price"_s, u"change"_s, u"size"_s, u"dayId"_s, u"dayVolume"_s, u"dayTurnover"_s,
          u"tickDirection"_s, u"extendedTradingHours"_s}},
        {u"Greeks"_s,
         {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"eventFlags"_s, u"index"_s, u"time"_s, u"sequence"_s,
          u"price"_s, u"volatility"_s, u"delta"_s, u"gamma"_s, u"theta"_s, u"rho"_s, u"vega"_s}},
        {u"Summary"_s,
         {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"dayId"_s, u"dayOpenPrice"_s, u"dayHighPrice"_s,
          u"dayLowPrice"_s, u"dayClosePrice"_s, u"dayClosePriceType"_s, u"prevDayId"_s, u"prevDayClosePrice"_s,
          u"prevDayClosePriceType"_s, u"prevDayVolume"_s, u"openInterest"_s}},
        {u"Profile"_s,
         {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"description"_s, u"shortSaleRestriction"_s,
          u"tradingStatus"_s, u"statusReason"_s, u"haltStartTime"_s, u"haltEndTime"_s, u"highLimitPrice"_s,
          u"lowLimitPrice"_s, u"high52WeekPrice"_s, u"low52WeekPrice"_s}},
        // Accepted for compatibility; the simulated market publishes none of these.
        {u"TheoPrice"_s, {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"price"_s}},
        {u"Underlying"_s, {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"volatility"_s}},
        {u"TimeAndSale"_s, {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"price"_s, u"size"_s}},
        {u"Candle"_s,
         {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"open"_s, u"high"_s, u"low"_s, u"close"_s, u"volume"_s}},
        {u"Series"_s, {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"volatility"_s}},
        {u"Order"_s, {u"eventType"_s, u"eventSymbol"_s, u"eventTime"_s, u"price"_s, u"size"_s}},
    };
    return fields;
}

// The feed sends missing numbers as the text "NaN".
json num(double v)
{
    // JSON has no literal for non-finite numbers and nlohmann would write them as null, so
    // infinities are turned into text here too.
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "Infinity" : "-Infinity";
    return v;
}

// Gives a null string for anything that is not text, so callers handle a member of the wrong type
// like an empty one instead of catching an exception from get.
QString str(const json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

// Builds the key shared by sub_keys, last_sent and the feed_subscribed counts, for example
// "Quote|AAPL". All three must use the same form, or removing a subscription would miss its
// entries.
QString key_of(const QString& type, const QString& symbol)
{
    return type + QLatin1Char('|') + symbol;
}

} // namespace

const QStringList& known_event_fields(const QString& event_type)
{
    // Returned by reference for unknown types, hence static: a local list would be gone by the
    // time the caller reads it.
    static const QStringList none;
    const auto& all = event_fields();
    const auto it = all.constFind(event_type);
    return it == all.constEnd() ? none : *it;
}

bool is_known_event_type(const QString& event_type)
{
    return event_fields().contains(event_type);
}

// Takes ownership of the socket and registers the connection in the shared state; the destructor
// takes back the open_ws count. The configuration values needed here are copied while the lock is
// held, and the signals and timers are set up after it is released.
DXLinkSession::DXLinkSession(std::unique_ptr<QWebSocket> socket, std::shared_ptr<SimState> state, QObject* parent)
    : QObject(parent), m_socket(std::move(socket)), m_state(std::move(state))
{
    int closeAfter;
    int serverKeepaliveMs;
    {
        QMutexLocker lock(&m_state->mutex);
        // The running connection count doubles as this session's number in the log lines.
        // Incrementing it under the lock keeps two sessions from getting the same number.
        m_serial = ++m_state->counters.ws_connections;
        ++m_state->open_ws;
        closeAfter = m_state->config.close_feed_after_s;
        // Well inside the time-out it announces, as a real server keeps it.
        serverKeepaliveMs = std::max(10,
                                     int(std::min(std::max(1, m_state->config.server_keepalive_s) * 1000.0,
                                                  announced_keepalive_timeout_s(m_state->config) * 250.0)));
        // The socket's own limit is four times the configured one, so a moderately oversized
        // message still reaches on_text and gets a proper ERROR before the close. With
        // max_frame_bytes at 65536 the socket lets through up to 262144 bytes.
        m_socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(std::max(1024, m_state->config.max_frame_bytes))
                                                   * 4);
    }
    // Must run before the keepalive check starts, because elapsed() has no meaning on a timer that
    // was never started.
    m_last_received.start();
    note(u"connected"_s);
    connect(m_socket.get(), &QWebSocket::textMessageReceived, this, &DXLinkSession::on_text);
    connect(m_socket.get(), &QWebSocket::binaryMessageReceived, this, [this](const QByteArray&) {
        // A binary frame is refused but still proves that the client is alive, so it resets the
        // silence timer. The connection stays open.
        m_last_received.restart();
        send_error(0, "INVALID_MESSAGE", u"Binary frames are not supported"_s);
    });
    connect(m_socket.get(), &QWebSocket::disconnected, this, [this] {
        note(u"closed (code %1)"_s.arg(int(m_socket->closeCode())));
        m_closing = true;
        // This runs inside a signal of the socket that the session owns. Deleting at once would
        // destroy the sender in the middle of its own signal, so deletion waits for the event
        // loop.
        deleteLater();
    });
    // The silence is measured four times a second, so a time-out is noticed up to about 250 ms
    // after the limit has passed.
    m_keepalive_check.setInterval(250);
    connect(&m_keepalive_check, &QTimer::timeout, this, &DXLinkSession::check_keepalive);
    m_keepalive_check.start();
    m_server_keepalive.setInterval(serverKeepaliveMs);
    connect(&m_server_keepalive, &QTimer::timeout, this, [this] {
        // The timer runs from the start of the connection, but nothing is sent until the client's
        // SETUP has been answered.
        if (m_setup)
            send(json{{"type", "KEEPALIVE"}, {"channel", 0}});
    });
    m_server_keepalive.start();
    // Zero or less turns the planned close off. Passing this as the context cancels the shot when
    // the session is destroyed first.
    if (closeAfter > 0)
        QTimer::singleShot(closeAfter * 1000, this, [this] { close_normal(u"closed by the simulator"_s); });
}

// Gives back what the session still holds in the shared counts, whichever way the connection
// ended. track_subscribed takes the state mutex itself, so the loop must finish before the lock
// below is taken; with a non-recursive mutex, nesting them would deadlock.
DXLinkSession::~DXLinkSession()
{
    for (const auto& [id, ch] : m_channels)
        track_subscribed(ch.sub_keys, -1);
    QMutexLocker lock(&m_state->mutex);
    --m_state->open_ws;
}

// Keeps one count per key across all channels and sessions that share the state. If two channels
// hold "Quote|AAPL" the count is 2; cancelling one leaves 1, and cancelling the other removes the
// entry, so the map holds just keys somebody is subscribed to. Callers pass only keys they really
// gained or lost.
void DXLinkSession::track_subscribed(const QSet<QString>& keys, int delta)
{
    QMutexLocker lock(&m_state->mutex);
    for (const QString& k : keys) {
        int& n = m_state->feed_subscribed[k];
        n += delta;
        if (n <= 0)
            m_state->feed_subscribed.remove(k);
    }
}

// Copies the flag under the lock and prints after releasing it, so slow output does not block
// other users of the state. Since it locks by itself, callers call it outside their own locked
// blocks.
void DXLinkSession::note(const QString& what) const
{
    bool verbose;
    {
        QMutexLocker lock(&m_state->mutex);
        verbose = m_state->config.verbose;
    }
    if (verbose)
        std::fprintf(stderr, "kestrive-sim: DXLink #%d %s\n", m_serial, qPrintable(what));
}

// Runs before handle, so the log also holds messages that are refused later, such as a
// subscription sent before authorisation. A subscription is logged with its number of additions,
// for example "FEED_SUBSCRIPTION:3", or with 0 when 'add' is absent or not an array.
void DXLinkSession::record_received(const QString& type, const json& msg)
{
    QString entry = type;
    if (type == u"FEED_SUBSCRIPTION"_s)
        entry += u":"_s + QString::number(msg.contains("add") && msg["add"].is_array() ? msg["add"].size() : 0);
    QMutexLocker lock(&m_state->mutex);
    if (type == u"KEEPALIVE"_s)
        ++m_state->counters.feed_keepalives;
    // Bounded: a long demo run must not grow it without end.
    if (m_state->feed_messages.size() < 100000)
        m_state->feed_messages << entry;
}

// Sends deliberately bad frames to see how a client copes with them. They go straight to the
// socket, bypassing send, because the text must not pass through a JSON serialiser; stall_feed
// therefore does not hold them back. Nothing happens before authorisation, without an open channel
// or for an unknown kind.
void DXLinkSession::inject(const QString& kind)
{
    if (m_closing || !m_authorized || m_channels.empty())
        return;
    Channel& ch = m_channels.begin()->second;
    const QByteArray channel = QByteArray::number(ch.id);
    // The frames name the first Quote symbol the channel is subscribed to, so the client meets
    // them for a symbol it knows. AAPL stands in when there is no Quote subscription.
    QString symbol = u"AAPL"_s;
    for (const auto& sub : ch.subs) {
        if (sub.type == u"Quote"_s) {
            symbol = sub.symbol;
            break;
        }
    }
    const QByteArray sym = symbol.toUtf8();
    QList<QByteArray> frames;
    if (kind == u"garbage"_s) {
        frames << QByteArrayLiteral("\x01}{ this is not JSON ]");
    } else if (kind == u"nested"_s) {
        // The brackets balance, so the frame is well-formed JSON of about 400 kB. The strain lies
        // purely in the 200000 levels, which can exhaust the stack of a recursive parser.
        constexpr qsizetype depth = 200000;
        frames << "{\"type\":\"FEED_DATA\",\"channel\":" + channel + ",\"data\":" + QByteArray(depth, '[')
                + QByteArray(depth, ']') + "}";
    } else if (kind == u"oversized"_s) {
        // A single string of 17 * 1024 * 1024 = 17825792 characters inside an otherwise ordinary
        // compact frame.
        frames << "{\"type\":\"FEED_DATA\",\"channel\":" + channel + ",\"data\":[\"Quote\",[\"" + sym + "\",\""
                + QByteArray(17 * 1024 * 1024, 'x') + "\",1]]}";
    } else if (kind == u"wrong_types"_s) {
        // These frames keep to JSON syntax but put values of the wrong type where the protocol
        // expects others, such as a number as the message type or an object as the event data.
        // They cover compact and full data as well as the FEED_CONFIG, AUTH_STATE and ERROR
        // messages.
        frames << "{\"type\":7,\"channel\":\"" + channel + "\"}"
               << "[\"FEED_DATA\"," + channel + "]"
               << "{\"type\":\"FEED_DATA\",\"channel\":" + channel + ",\"data\":{\"Quote\":[1,2,3]}}"
               << "{\"type\":\"FEED_DATA\",\"channel\":" + channel + ",\"data\":[\"Quote\",[{\"a\":1},[2],true,null,\""
                + sym + "\",{\"b\":2},[3],-4]]}"
               << "{\"type\":\"FEED_DATA\",\"channel\":" + channel
                + ",\"data\":[{\"eventType\":[\"Quote\"],\"eventSymbol\":{\"s\":\"" + sym
                + "\"},\"bidPrice\":[1]},7,null,[\"Quote\"]]}"
               << "{\"type\":\"FEED_CONFIG\",\"channel\":" + channel
                + ",\"eventFields\":{\"Quote\":\"bidPrice\",\"Trade\":[1,2],\"Greeks\":{\"a\":1}}}"
               << "{\"type\":\"AUTH_STATE\",\"channel\":0,\"state\":[\"AUTHORIZED\"]}"
               << "{\"type\":\"ERROR\",\"channel\":0,\"error\":5,\"message\":{\"text\":1}}";
    } else if (kind == u"unknown_event"_s) {
        // The made-up type is first announced with a field list and then sent in both the compact
        // and the full form, so the case is exercised whichever format the client reads.
        frames << "{\"type\":\"FEED_CONFIG\",\"channel\":" + channel
                + ",\"eventFields\":{\"Bogus\":[\"eventSymbol\",\"bidPrice\",\"askPrice\",\"price\"]}}"
               << "{\"type\":\"FEED_DATA\",\"channel\":" + channel + ",\"data\":[\"Bogus\",[\"" + sym
                + "\",0.01,0.02,0.03]]}"
               << "{\"type\":\"FEED_DATA\",\"channel\":" + channel
                + ",\"data\":[{\"eventType\":\"Bogus\",\"eventSymbol\":\"" + sym
                + "\",\"bidPrice\":0.01,\"askPrice\":0.02,\"price\":0.03}]}";
    } else {
        return;
    }
    note(u"injecting %1 (%2 frame(s))"_s.arg(kind).arg(frames.size()));
    for (const QByteArray& f : std::as_const(frames))
        m_socket->sendTextMessage(QString::fromUtf8(f));
    QMutexLocker lock(&m_state->mutex);
    // Counts injections, not frames: the eight frames of "wrong_types" add 1.
    ++m_state->counters.feed_injected;
}

void DXLinkSession::close_normal(const QString& reason)
{
    if (m_closing)
        return;
    // Set before the close, so timers that fire during the closing handshake send no more data and
    // a second call does nothing. The disconnected signal later deletes the session.
    m_closing = true;
    m_socket->close(QWebSocketProtocol::CloseCodeNormal, reason);
}

// The way out for regular messages. Once the session is closing, only ERROR still passes, so the
// client can learn the reason. With stall_feed set, every message is dropped silently, replies and
// errors included, while the session goes on handling its input as usual.
void DXLinkSession::send(const json& msg)
{
    if (m_closing && msg.value("type", "") != "ERROR")
        return;
    {
        QMutexLocker lock(&m_state->mutex);
        if (m_state->config.stall_feed)
            return;
    }
    m_socket->sendTextMessage(QString::fromStdString(msg.dump()));
}

void DXLinkSession::send_error(int channel, const char* kind, const QString& message)
{
    json e = json::object();
    e["type"] = "ERROR";
    e["channel"] = channel;
    e["error"] = kind;
    e["message"] = message.toStdString();
    send(e);
}

// Ends the connection when the client has been silent for too long. The limit is the smaller of
// the configured time-out, 60 s if that is zero or less, and the one the client named in SETUP.
// With no configured value and 30 s from the client, it is 30000 ms.
void DXLinkSession::check_keepalive()
{
    if (m_closing)
        return;
    int limitS;
    {
        QMutexLocker lock(&m_state->mutex);
        limitS = m_state->config.keepalive_timeout_s;
    }
    const qint64 limitMs = std::min<qint64>(limitS > 0 ? limitS * 1000LL : 60000LL, m_keepalive_timeout_ms);
    const qint64 silent = m_last_received.elapsed();
    if (silent < limitMs)
        return;
    {
        QMutexLocker lock(&m_state->mutex);
        ++m_state->counters.ws_timeouts;
    }
    note(u"keepalive time-out after %1 ms"_s.arg(silent));
    // Sent before the close, because a frame queued after the close frame would no longer reach
    // the client.
    send_error(0, "TIMEOUT", u"No keepalive received for %1ms"_s.arg(silent));
    m_closing = true;
    m_socket->close(QWebSocketProtocol::CloseCodeNormal, u"keepalive timeout"_s);
}

// Filters input from cheap checks to costly ones: size, syntax, then the two members that every
// message needs. Malformed messages get an ERROR on channel 0 and the connection stays open; only
// an oversized one closes it.
void DXLinkSession::on_text(const QString& text)
{
    if (m_closing)
        return;
    // Placed before the checks, so any text at all counts as a sign of life, even if it is refused
    // below.
    m_last_received.restart();
    const QByteArray utf8 = text.toUtf8();
    int maxBytes;
    {
        QMutexLocker lock(&m_state->mutex);
        maxBytes = m_state->config.max_frame_bytes;
    }
    // The limit applies to UTF-8 bytes, not characters: "é" counts as 2. A message exactly at the
    // limit passes, and zero or less turns this check off. It comes before parsing, so no work is
    // spent on an oversized text.
    if (maxBytes > 0 && utf8.size() > maxBytes) {
        send_error(0, "INVALID_MESSAGE",
                   u"Message of %1 bytes exceeds the limit of %2 bytes"_s.arg(utf8.size()).arg(maxBytes));
        m_closing = true;
        m_socket->close(QWebSocketProtocol::CloseCodeTooMuchData, u"message too large"_s);
        return;
    }
    rapidjson::Document doc;
    QString parse_error;
    if (!parse_json_text<JSON_BASE_FLAGS>(std::string_view(utf8.constData(), size_t(utf8.size())), doc, &parse_error)) {
        send_error(0, "INVALID_MESSAGE", u"Malformed JSON: %1"_s.arg(parse_error));
        return;
    }
    // The order within the condition matters, as RapidJSON's operator[] asserts that the member
    // exists. HasMember must therefore come first, here and for the channel below.
    if (!doc.IsObject() || !doc.HasMember("type") || !doc["type"].IsString()) {
        send_error(0, "INVALID_MESSAGE", u"Message must be an object with a text member 'type'"_s);
        return;
    }
    // IsInt also refuses 1.0 and numbers beyond 32 bits, so the GetInt calls here are valid.
    if (!doc.HasMember("channel") || !doc["channel"].IsInt() || doc["channel"].GetInt() < 0) {
        send_error(0, "INVALID_MESSAGE", u"Message must have a non-negative integer member 'channel'"_s);
        return;
    }
    const json msg = to_ordered_json(doc, NonFinite::AsNull);
    const QString type = QString::fromUtf8(doc["type"].GetString());
    record_received(type, msg);
    handle(msg, doc["channel"].GetInt(), type);
}

// Splits messages by channel: 0 carries set-up, keepalives and authorisation, the others carry
// feeds. A feed channel must be authorised first, then opened, and only then accepts FEED_SETUP
// and FEED_SUBSCRIPTION.
void DXLinkSession::handle(const json& msg, int channel, const QString& type)
{
    if (channel == 0) {
        if (type == u"SETUP"_s) {
            if (msg.contains("keepaliveTimeout") && msg["keepaliveTimeout"].is_number()) {
                const double t = msg["keepaliveTimeout"].get<double>();
                // The value is capped at one day, 86400 s, which gives 86400000 ms and fits an
                // int; without the cap 3000000 s would overflow it. Zero or a negative number
                // leaves the earlier limit in place.
                if (t > 0)
                    m_keepalive_timeout_ms = static_cast<int>(std::min(t, 86400.0) * 1000);
            }
            // A repeated SETUP is answered again, but the request to authorise, sent as the
            // UNAUTHORIZED state, follows only the first one.
            const bool first = !m_setup;
            m_setup = true;
            json reply = json::object();
            reply["type"] = "SETUP";
            reply["channel"] = 0;
            {
                QMutexLocker lock(&m_state->mutex);
                reply["keepaliveTimeout"] = announced_keepalive_timeout(m_state->config);
            }
            reply["acceptKeepaliveTimeout"] = 60;
            reply["version"] = "1.0-kestrive-sim";
            send(reply);
            if (first && !m_authorized)
                send(json{{"type", "AUTH_STATE"}, {"channel", 0}, {"state", "UNAUTHORIZED"}});
            return;
        }
        if (type == u"KEEPALIVE"_s)
            return; // only resets the time-out; echoing would ping-pong with clients that answer ours
        if (type == u"AUTH"_s) {
            const QString token = msg.contains("token") ? str(msg["token"]) : QString();
            bool never;
            bool valid;
            {
                QMutexLocker lock(&m_state->mutex);
                never = m_state->config.never_authorize;
                const auto it = m_state->quote_tokens.constFind(token);
                // The stored value is the token's expiry on the state's own clock, so a token that
                // is still in the map but has run out is refused. A token member that is not text
                // arrives here as an empty string and is refused as well.
                valid = !token.isEmpty() && it != m_state->quote_tokens.constEnd() && *it > m_state->clock.elapsed();
                if (!never) {
                    if (valid)
                        ++m_state->counters.ws_authorized;
                    else
                        ++m_state->counters.ws_auth_rejected;
                }
            }
            note(never ? u"AUTH: never authorising"_s : (valid ? u"AUTH: authorized"_s : u"AUTH: token refused"_s));
            // The client just hears the UNAUTHORIZED state again, without an ERROR, and neither
            // authorisation counter moves, even if its token was valid.
            if (never) {
                send(json{{"type", "AUTH_STATE"}, {"channel", 0}, {"state", "UNAUTHORIZED"}});
                return;
            }
            if (!valid) {
                // A refused token also withdraws an earlier authorisation, so later messages on
                // feed channels are answered with UNAUTHORIZED until a valid token arrives.
                m_authorized = false;
                send_error(0, "UNAUTHORIZED", u"Token is invalid or has expired"_s);
                send(json{{"type", "AUTH_STATE"}, {"channel", 0}, {"state", "UNAUTHORIZED"}});
                return;
            }
            m_authorized = true;
            send(json{{"type", "AUTH_STATE"}, {"channel", 0}, {"state", "AUTHORIZED"}, {"userId", "sim-user"}});
            return;
        }
        if (type == u"ERROR"_s)
            return; // a client reporting its own trouble; nothing to answer
        send_error(0, "BAD_ACTION", u"Unsupported message type '%1' on channel 0"_s.arg(type));
        return;
    }

    // Checked before the message type, so without authorisation every message on a feed channel
    // gets this answer, CHANNEL_CANCEL and KEEPALIVE included.
    if (!m_authorized) {
        send_error(channel, "UNAUTHORIZED", u"Not authorized"_s);
        return;
    }
    if (type == u"CHANNEL_REQUEST"_s) {
        const QString service = msg.contains("service") ? str(msg["service"]) : QString();
        if (service != u"FEED"_s) {
            send_error(channel, "BAD_ACTION", u"Unsupported service '%1'"_s.arg(service));
            return;
        }
        // Creates the channel or finds the existing one. Requesting an open channel again keeps
        // its subscriptions and its timer and merely repeats the CHANNEL_OPENED answer.
        Channel& ch = m_channels[channel];
        ch.id = channel;
        if (!ch.flush) {
            ch.flush = std::make_unique<QTimer>();
            ch.flush->setInterval(100);
            // The lambda captures the channel number rather than a reference, and flush looks the
            // channel up again. The timer belongs to the Channel, so erasing the channel also ends
            // its ticks. The 100 ms interval holds until a FEED_SETUP sets another.
            connect(ch.flush.get(), &QTimer::timeout, this, [this, channel] { flush(channel); });
            ch.flush->start();
        }
        json opened = json::object();
        opened["type"] = "CHANNEL_OPENED";
        opened["channel"] = channel;
        opened["service"] = "FEED";
        // The client's own parameters are echoed. A missing contract is filled in, while subFormat
        // is always overwritten with LIST, the array form handle_subscription reads.
        json params = msg.contains("parameters") && msg["parameters"].is_object() ? msg["parameters"] : json::object();
        if (!params.contains("contract"))
            params["contract"] = "AUTO";
        params["subFormat"] = "LIST";
        opened["parameters"] = params;
        send(opened);
        return;
    }
    const auto it = m_channels.find(channel);
    if (it == m_channels.end()) {
        send_error(channel, "BAD_ACTION", u"Channel %1 is not open"_s.arg(channel));
        return;
    }
    Channel& ch = it->second;
    if (type == u"CHANNEL_CANCEL"_s) {
        // The counts must be given back before the erase, since ch refers into the entry being
        // erased.
        track_subscribed(ch.sub_keys, -1);
        m_channels.erase(it);
        send(json{{"type", "CHANNEL_CLOSED"}, {"channel", channel}});
        return;
    }
    if (type == u"FEED_SETUP"_s) {
        handle_feed_setup(ch, msg);
        return;
    }
    if (type == u"FEED_SUBSCRIPTION"_s) {
        handle_subscription(ch, msg);
        return;
    }
    if (type == u"KEEPALIVE"_s || type == u"ERROR"_s)
        return;
    send_error(channel, "BAD_ACTION", u"Unsupported message type '%1'"_s.arg(type));
}

// Applies the client's wishes for period, format and fields, then answers with a FEED_CONFIG
// showing the settings in force. Members that are absent or of the wrong type leave the current
// setting as it is.
void DXLinkSession::handle_feed_setup(Channel& ch, const json& msg)
{
    double fixedPeriod;
    {
        QMutexLocker lock(&m_state->mutex);
        fixedPeriod = m_state->config.aggregation_period_s;
    }
    // A configured period overrides the client's. Otherwise the request is clamped to 0.01 to 60
    // s: 0.25 gives a flush every 250 ms, and 0.001 is raised to 10 ms.
    if (fixedPeriod > 0)
        ch.period_s = fixedPeriod;
    else if (msg.contains("acceptAggregationPeriod") && msg["acceptAggregationPeriod"].is_number())
        ch.period_s = std::clamp(msg["acceptAggregationPeriod"].get<double>(), 0.01, 60.0);
    ch.flush->setInterval(static_cast<int>(std::lround(ch.period_s * 1000)));
    if (msg.contains("acceptDataFormat")) {
        const QString format = str(msg["acceptDataFormat"]);
        if (format == u"COMPACT"_s)
            ch.compact = true;
        else if (format == u"FULL"_s)
            ch.compact = false;
    }
    QStringList changed;
    if (msg.contains("acceptEventFields") && msg["acceptEventFields"].is_object()) {
        for (const auto& [type, fields] : msg["acceptEventFields"].items()) {
            if (!fields.is_array())
                continue;
            QStringList list;
            for (const auto& f : fields) {
                if (f.is_string())
                    list << QString::fromStdString(f.get<std::string>());
            }
            const QString t = QString::fromStdString(type);
            ch.accepted[t] = list;
            // The wish is stored for any type, but only one already announced, whose resulting
            // list really differs, has to be announced again. The others are announced on their
            // first subscription.
            if (ch.announced.contains(t) && announce_list(ch, t) != ch.announced.value(t))
                changed << t;
        }
    }
    json config = json::object();
    config["type"] = "FEED_CONFIG";
    config["channel"] = ch.id;
    config["aggregationPeriod"] = ch.period_s;
    config["dataFormat"] = ch.compact ? "COMPACT" : "FULL";
    if (!changed.isEmpty()) {
        // A type whose field list changed is re-announced before any more of its data.
        json fields = json::object();
        for (const QString& t : std::as_const(changed)) {
            ch.announced[t] = announce_list(ch, t);
            json arr = json::array();
            for (const QString& f : ch.announced[t])
                arr.push_back(f.toStdString());
            fields[t.toStdString()] = arr;
            for (const auto& s : ch.subs) {
                // Forgetting the last values makes flush send these events again in the new layout
                // at the next market change, even if the values are the same.
                if (s.type == t)
                    ch.last_sent.remove(key_of(s.type, s.symbol));
            }
        }
        config["eventFields"] = fields;
    }
    send(config);
}

// Works out which fields are sent for a type and in what order. If the client asks for askPrice,
// bidPrice, an unknown name and bidPrice again, two remain: askPrice, bidPrice. A configured order
// of bidPrice turns them into bidPrice, askPrice, and announce_event_type puts eventType in front
// if it is missing. With no usable wish, all known fields are taken.
QStringList DXLinkSession::announce_list(const Channel& ch, const QString& type) const
{
    const QStringList& known = known_event_fields(type);
    QStringList requested;
    const auto acc = ch.accepted.constFind(type);
    if (acc != ch.accepted.constEnd()) {
        for (const QString& f : *acc) {
            if (known.contains(f) && !requested.contains(f))
                requested << f;
        }
    }
    if (requested.isEmpty())
        requested = known;
    QStringList order;
    bool eventTypeFirst;
    {
        QMutexLocker lock(&m_state->mutex);
        order = m_state->config.field_order.value(type);
        eventTypeFirst = m_state->config.announce_event_type;
    }
    QStringList out;
    // The configured order can only move requested fields to the front; a field the client did not
    // ask for is not added by it. The loop below appends the rest in the order requested.
    for (const QString& f : std::as_const(order)) {
        if (requested.contains(f) && !out.contains(f))
            out << f;
    }
    for (const QString& f : std::as_const(requested)) {
        if (!out.contains(f))
            out << f;
    }
    if (eventTypeFirst && !out.contains(u"eventType"_s))
        out.prepend(u"eventType"_s);
    return out;
}

// Sends one FEED_CONFIG per type and stores the list first, so that event_values builds its values
// from the same list the client receives. An empty list of types sends nothing.
void DXLinkSession::announce(Channel& ch, const QStringList& types)
{
    for (const QString& t : types) {
        ch.announced[t] = announce_list(ch, t);
        json arr = json::array();
        for (const QString& f : ch.announced[t])
            arr.push_back(f.toStdString());
        json config = json::object();
        config["type"] = "FEED_CONFIG";
        config["channel"] = ch.id;
        config["aggregationPeriod"] = ch.period_s;
        config["dataFormat"] = ch.compact ? "COMPACT" : "FULL";
        config["eventFields"] = json{{t.toStdString(), arr}};
        send(config);
    }
}

// Applies reset, then removals, then additions. A key found in both 'remove' and 'add' thus ends
// up subscribed and gets a fresh snapshot.
void DXLinkSession::handle_subscription(Channel& ch, const json& msg)
{
    {
        QMutexLocker lock(&m_state->mutex);
        ++m_state->counters.feed_subscriptions;
    }
    const auto entries = [&](const char* member, QList<Subscription>& out) -> bool {
        if (!msg.contains(member))
            return true;
        if (!msg[member].is_array())
            return false;
        for (const auto& e : msg[member]) {
            if (!e.is_object() || !e.contains("type") || !e.contains("symbol") || !e["type"].is_string()
                || !e["symbol"].is_string())
                return false;
            out.append({str(e["type"]), str(e["symbol"])});
        }
        return true;
    };
    QList<Subscription> adds;
    QList<Subscription> removes;
    // Both lists are read completely before anything is changed, so one bad entry rejects the
    // whole message and leaves the subscriptions untouched. An absent member counts as an empty
    // list.
    if (!entries("add", adds) || !entries("remove", removes)) {
        send_error(ch.id, "INVALID_MESSAGE", u"'add' and 'remove' must be arrays of {type, symbol}"_s);
        return;
    }
    if (msg.contains("reset") && msg["reset"].is_boolean() && msg["reset"].get<bool>()) {
        // Must come before sub_keys is cleared, or the shared counts would keep these keys. The
        // announced field lists survive a reset, so they are not sent again.
        track_subscribed(ch.sub_keys, -1);
        ch.subs.clear();
        ch.sub_keys.clear();
        ch.last_sent.clear();
    }
    if (!removes.isEmpty()) {
        QSet<QString> gone;
        for (const auto& r : std::as_const(removes))
            gone.insert(key_of(r.type, r.symbol));
        std::erase_if(ch.subs, [&](const Subscription& s) { return gone.contains(key_of(s.type, s.symbol)); });
        QSet<QString> removed;
        for (const QString& k : std::as_const(gone)) {
            // Only keys the channel really held are given back to the shared counts. Removing
            // "Quote|MSFT" without having added it must not lower the count that another session
            // holds.
            if (ch.sub_keys.remove(k))
                removed.insert(k);
            ch.last_sent.remove(k);
        }
        track_subscribed(removed, -1);
    }
    QStringList unknownTypes;
    QStringList newTypes;
    std::vector<Subscription> fresh;
    QSet<QString> added;
    for (const auto& a : std::as_const(adds)) {
        if (!is_known_event_type(a.type)) {
            // An unknown type is skipped and named once in the error below, however many entries
            // use it. The valid entries of the same message still take effect.
            if (!unknownTypes.contains(a.type))
                unknownTypes << a.type;
            continue;
        }
        const QString key = key_of(a.type, a.symbol);
        // A key that is already subscribed, or repeated within the message, is passed over without
        // a second snapshot. This keeps subs and sub_keys in step, with one entry per key.
        if (ch.sub_keys.contains(key))
            continue;
        ch.sub_keys.insert(key);
        added.insert(key);
        Subscription sub = a;
        if (sub.symbol.startsWith(QLatin1Char('.')))
            sub.option = m_state->market->find_option(sub.symbol);
        ch.subs.push_back(sub);
        if (!ch.announced.contains(a.type) && !newTypes.contains(a.type))
            newTypes << a.type;
        // Like the real feed, every subscription (a re-add after a remove
        // included) gets the latest event at once, prices moving or not.
        fresh.push_back(sub);
    }
    track_subscribed(added, 1);
    note(u"subscription: +%1 -%2 (%3 subscribed)"_s.arg(adds.size()).arg(removes.size()).arg(ch.subs.size()));
    if (!unknownTypes.isEmpty())
        send_error(ch.id, "INVALID_MESSAGE", u"Unknown event type(s): %1"_s.arg(unknownTypes.join(u", "_s)));
    // Field lists of a type always go out before its first data.
    announce(ch, newTypes);

    // Grouped by type because send_events takes events of a single type, whose values all follow
    // one field list.
    std::map<QString, std::vector<std::pair<QString, std::vector<json>>>> byType;
    for (const auto& s : fresh) {
        auto values = event_values(ch, s);
        if (!values)
            continue;
        // Remembering the snapshot keeps flush from repeating it unchanged. This has to come
        // before the next line, which moves the values away.
        ch.last_sent.insert(key_of(s.type, s.symbol), QByteArray::fromStdString(json(*values).dump()));
        byType[s.type].emplace_back(s.symbol, std::move(*values));
    }
    for (const auto& [type, events] : byType)
        send_events(ch, type, events);
    ch.seen_version = m_state->market->version();
}

// Builds the values of one event in the order of the announced list, exactly one per field.
// Clients read compact data by position and send_events indexes by field, so a skipped value would
// shift all that follow. The result is empty when the type is not simulated, the symbol has no
// quote or Greeks are asked for something other than an option.
std::optional<std::vector<json>> DXLinkSession::event_values(const Channel& ch, const Subscription& sub) const
{
    const QString& type = sub.type;
    const QString& symbol = sub.symbol;
    if (type != u"Quote"_s && type != u"Trade"_s && type != u"Greeks"_s && type != u"Summary"_s && type != u"Profile"_s)
        return std::nullopt;
    const std::optional<SimQuote> q =
        sub.option ? std::optional<SimQuote>(m_state->market->quote(*sub.option)) : m_state->market->quote(symbol);
    if (!q)
        return std::nullopt;
    if (type == u"Greeks"_s && !q->option)
        return std::nullopt;
    const QStringList& fields = ch.announced.value(type);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<json> out;
    out.reserve(static_cast<size_t>(fields.size()));
    for (const QString& f : fields) {
        if (f == u"eventType"_s) {
            out.emplace_back(type.toStdString());
        } else if (f == u"eventSymbol"_s) {
            out.emplace_back(symbol.toStdString());
        } else if (f == u"eventTime"_s || f == u"sequence"_s || f == u"timeNanoPart"_s || f == u"bidTime"_s
                   || f == u"askTime"_s || f == u"time"_s || f == u"eventFlags"_s || f == u"index"_s) {
            // Times, sequence numbers and flags are not simulated and are sent as 0.
            out.emplace_back(0);
        } else if (f == u"bidExchangeCode"_s || f == u"askExchangeCode"_s || f == u"exchangeCode"_s) {
            out.emplace_back(q->option ? "X" : "Q");
        } else if (type == u"Quote"_s) {
            if (f == u"bidPrice"_s)
                out.push_back(num(q->bid));
            else if (f == u"askPrice"_s)
                out.push_back(num(q->ask));
            else if (f == u"bidSize"_s)
                out.push_back(num(q->bid_size));
            else if (f == u"askSize"_s)
                out.push_back(num(q->ask_size));
            else
                out.push_back(num(nan));
        } else if (type == u"Trade"_s) {
            if (f == u"price"_s)
                out.push_back(num(q->last));
            else if (f == u"size"_s)
                out.push_back(num(std::isnan(q->last) ? nan : 1.0));
            else if (f == u"dayVolume"_s)
                out.push_back(num(std::isnan(q->last) ? nan : 100.0));
            else if (f == u"tickDirection"_s)
                out.emplace_back("UNDEFINED");
            else if (f == u"extendedTradingHours"_s)
                out.emplace_back(false);
            else
                out.push_back(num(nan));
        } else if (type == u"Greeks"_s) {
            if (f == u"price"_s)
                out.push_back(num(q->theo));
            else if (f == u"volatility"_s)
                out.push_back(num(q->iv));
            else if (f == u"delta"_s)
                out.push_back(num(q->delta));
            else
                out.push_back(num(nan));
        } else if (type == u"Summary"_s) {
            if (f == u"prevDayClosePrice"_s || f == u"dayOpenPrice"_s)
                out.push_back(num(q->option ? q->theo : q->last));
            else if (f == u"openInterest"_s)
                out.push_back(sub.option ? json(m_state->market->open_interest(*sub.option)) : num(nan));
            else if (f == u"dayClosePriceType"_s || f == u"prevDayClosePriceType"_s)
                out.emplace_back("REGULAR");
            else
                out.push_back(num(nan));
        } else if (type == u"Profile"_s) {
            if (f == u"description"_s)
                out.emplace_back(symbol.toStdString());
            else if (f == u"shortSaleRestriction"_s || f == u"tradingStatus"_s)
                out.emplace_back("UNDEFINED");
            else if (f == u"statusReason"_s)
                out.emplace_back("");
            else
                out.push_back(num(nan));
        } else {
            out.push_back(num(nan));
        }
    }
    return out;
}

// Writes events of one type into frames. With the fields eventSymbol and bidPrice, two compact
// quotes become ["Quote",["AAPL",1.5,"MSFT",2.5]], which the client splits again by the length of
// the field list. The full form repeats the field names in an object per event.
void DXLinkSession::send_events(Channel& ch, const QString& type,
                                const std::vector<std::pair<QString, std::vector<json>>>& events)
{
    const QStringList& fields = ch.announced.value(type);
    for (size_t start = 0; start < events.size(); start += EVENTS_PER_FRAME) {
        const size_t end = std::min(events.size(), start + EVENTS_PER_FRAME);
        json data = json::array();
        if (ch.compact) {
            // One event type per frame: the vendor's client reads [type, values] only.
            json values = json::array();
            for (size_t i = start; i < end; ++i) {
                for (const auto& v : events[i].second)
                    values.push_back(v);
            }
            data.push_back(type.toStdString());
            data.push_back(std::move(values));
        } else {
            for (size_t i = start; i < end; ++i) {
                json e = json::object();
                // Set even when eventType is not among the announced fields, as a full event would
                // not say what it is without it. If the field is in the list, the loop writes the
                // same member again.
                e["eventType"] = type.toStdString();
                for (int f = 0; f < fields.size(); ++f)
                    e[fields[f].toStdString()] = events[i].second[static_cast<size_t>(f)];
                data.push_back(std::move(e));
            }
        }
        json msg = json::object();
        msg["type"] = "FEED_DATA";
        msg["channel"] = ch.id;
        msg["data"] = std::move(data);
        send(msg);
        std::function<void()> observer;
        {
            QMutexLocker lock(&m_state->mutex);
            ++m_state->counters.feed_data_frames;
            // The observer is copied under the lock and called after its release, so it can take
            // the state mutex itself without deadlocking.
            observer = m_state->feed_frame_observer;
        }
        if (observer)
            observer();
    }
}

// Runs on each tick of the channel's timer and sends the events that changed. Market moves between
// two ticks are merged: if the version goes from 5 to 9, the client gets one event per changed
// subscription, with the latest values.
void DXLinkSession::flush(int channel_id)
{
    const auto it = m_channels.find(channel_id);
    if (it == m_channels.end() || m_closing)
        return;
    Channel& ch = it->second;
    const quint64 version = m_state->market->version();
    if (version == ch.seen_version)
        return;
    // Stores the version read before the values are built. If the market moves in the meantime,
    // the next tick sees a newer version and looks again.
    ch.seen_version = version;
    std::map<QString, std::vector<std::pair<QString, std::vector<json>>>> byType;
    for (const auto& s : ch.subs) {
        auto values = event_values(ch, s);
        if (!values)
            continue;
        const QString key = key_of(s.type, s.symbol);
        QByteArray dumped = QByteArray::fromStdString(json(*values).dump());
        auto last = ch.last_sent.find(key);
        // Compares the serialised text, in which a missing number is the string "NaN" and so
        // equals itself; comparing NaN as a double would report a change every time.
        if (last != ch.last_sent.end() && *last == dumped)
            continue;
        ch.last_sent.insert(key, dumped);
        byType[s.type].emplace_back(s.symbol, std::move(*values));
    }
    for (const auto& [type, events] : byType)
        send_events(ch, type, events);
}

} // namespace kestrive::sim
