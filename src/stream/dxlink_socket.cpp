/*
 * Turns a quote-token record into an endpoint, answers the messages of the DXLink handshake and
 * ties a QWebSocket's signals to a set of hooks. The wiring sends SETUP once the socket connects
 * and hands each received text on unparsed; answer_dxlink takes a parsed message, so the parsing
 * in between is the owner's. Every failure leaves as a DXLinkFailure, whose kind selects between
 * the size wording and the general socket wording in the two describing functions.
 */
#include "stream/dxlink_socket.h"

#include "base/applog.h"

#include <QCoreApplication>
#include <QWebSocket>

#include <exception>
#include <memory>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// Qt closes the socket by itself, with 1009 and one of its own texts, when a
// message or frame passes the cap; a server's 1009 is about what we sent.
bool closed_by_own_cap(const QWebSocket& socket)
{
    if (socket.closeCode() != QWebSocketProtocol::CloseCodeTooMuchData)
        return false;
    const QString reason = socket.closeReason();
    // Qt passes these texts through its translator, so plain English strings would not match under
    // an installed translation. Context and source text must equal Qt's own, or an oversized
    // message is reported as a server close.
    return reason == QCoreApplication::translate("QWebSocketDataProcessor", "Received message is too big.")
        || reason == QCoreApplication::translate("QWebSocketFrame", "Maximum framesize exceeded.");
}

} // namespace

DXLinkEndpoint dxlink_endpoint(const QuoteTokenRecord& record)
{
    DXLinkEndpoint out;
    try {
        out.url = extract_url(record);
        out.token = extract_token(record);
        if (out.url.isEmpty() || out.token.isEmpty()) {
            out.problem = DXLinkEndpoint::Problem::Missing;
            out.keys = record_keys(record);
        }
    } catch (const std::exception& e) {
        // Drops a URL that was read before the token lookup threw, so an unreadable record never
        // yields half an endpoint.
        out = DXLinkEndpoint{};
        out.problem = DXLinkEndpoint::Problem::Unreadable;
        out.error = QString::fromUtf8(e.what());
        log().error(u"DXLink quote token record unreadable: "_s % out.error);
        return out;
    }
    // Only a complete endpoint is tested, so an empty URL keeps Problem::Missing. An insecure one
    // keeps its url and token filled in: callers must look at `problem` before they connect.
    if (out.problem == DXLinkEndpoint::Problem::None && !dxlink_url_allowed(out.url)) {
        out.problem = DXLinkEndpoint::Problem::Insecure;
        log().error(insecure_url_message(out.url));
    }
    return out;
}

DXLinkMessage answer_dxlink(QWebSocket& socket, const rapidjson::Value& msg, const QString& token)
{
    const std::string_view type = message_type(msg);
    const auto channel = message_channel(msg);
    const bool feed = channel && *channel == DXLINK_FEED_CHANNEL;
    if (type == "SETUP") {
        socket.sendTextMessage(auth_message(token));
        return DXLinkMessage::Setup;
    }
    if (type == "AUTH_STATE") {
        // Anything but AUTHORIZED, the greeting "UNAUTHORIZED" included, means keep waiting.
        if (message_text(msg, "state") != u"AUTHORIZED")
            return DXLinkMessage::AuthState;
        // The channel is requested only now because the server must have accepted the token first.
        socket.sendTextMessage(channel_request_message());
        return DXLinkMessage::Authorized;
    }
    if (type == "KEEPALIVE") {
        socket.sendTextMessage(keepalive_message());
        return DXLinkMessage::Keepalive;
    }
    // Matched ahead of the channel filter, so an ERROR reaches the caller whatever channel it
    // names, or with none.
    if (type == "ERROR")
        return DXLinkMessage::Error;
    // A message without a channel counts as not ours here. Without this filter, a CHANNEL_OPENED
    // for another channel would send a FEED_SETUP.
    if (!feed)
        return DXLinkMessage::Other;
    if (type == "CHANNEL_OPENED") {
        socket.sendTextMessage(FEED_SETUP());
        return DXLinkMessage::ChannelOpened;
    }
    if (type == "FEED_CONFIG")
        return DXLinkMessage::FeedConfig;
    if (type == "FEED_DATA")
        return DXLinkMessage::FeedData;
    return DXLinkMessage::Other;
}

QString describe_dxlink_failure(const DXLinkFailure& failure)
{
    if (failure.kind == DXLinkFailure::Kind::TooLarge)
        return QStringLiteral("connection closed: message too large");
    return describe_ws_error(failure.error);
}

QString dxlink_failure_repr(const DXLinkFailure& failure)
{
    // The number printed is the cap in bytes, 16 x 1024 x 1024 = 16777216, followed by Qt's own
    // close reason.
    if (failure.kind == DXLinkFailure::Kind::TooLarge)
        return u"MessageTooLarge(limit="_s % QString::number(MAX_DXLINK_MESSAGE_BYTES) % u" bytes, "_s
            % failure.error.text.trimmed() % u")"_s;
    return ws_error_repr(failure.error);
}

void wire_dxlink_socket(QWebSocket& socket, DXLinkSocketHooks hooks, const bool* local_close)
{
    // Both caps are needed: a message split into many frames could keep each frame under the cap
    // and still grow past it as a whole.
    socket.setMaxAllowedIncomingMessageSize(static_cast<quint64>(MAX_DXLINK_MESSAGE_BYTES));
    socket.setMaxAllowedIncomingFrameSize(static_cast<quint64>(MAX_DXLINK_MESSAGE_BYTES));

    // The lambdas below share this one object, so the hooks live as long as the connections do,
    // past the return of this function.
    auto h = std::make_shared<DXLinkSocketHooks>(std::move(hooks));
    // A refused connection reports its error without a disconnect; a dropped one reports both.
    auto closed_once = std::make_shared<bool>(false);
    // The flag is set before the hook runs, so a signal raised from inside the hook cannot enter
    // it again. It is never reset: one wiring reports one closing.
    const auto closed = [h, closed_once] {
        if (*closed_once)
            return;
        *closed_once = true;
        if (h->closed)
            h->closed();
    };

    QObject::connect(&socket, &QWebSocket::connected, &socket, [&socket, h] {
        socket.sendTextMessage(setup_message());
        if (h->opened)
            h->opened();
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [h](const QString& text) {
        if (h->message)
            h->message(text);
    });
    // A peer's close frame announces the closing twice (on the frame, then on the
    // socket's close); it is one failure.
    auto peer_close_reported = std::make_shared<bool>(false);
    // `local_close` is read when the signal fires, not now, so the owner's flag must outlive these
    // connections. With a null pointer each close counts as the peer's.
    QObject::connect(&socket, &QWebSocket::aboutToClose, &socket, [&socket, h, local_close, peer_close_reported] {
        if ((local_close && *local_close) || *peer_close_reported)
            return;
        *peer_close_reported = true;
        DXLinkFailure f;
        f.error = WsError{true, QAbstractSocket::RemoteHostClosedError, socket.closeReason()};
        f.kind = closed_by_own_cap(socket) ? DXLinkFailure::Kind::TooLarge : DXLinkFailure::Kind::ServerClose;
        if (h->failed)
            h->failed(f);
    });
    // A refused connection is already unconnected here, so `closed` follows `failed` at once.
    // While the socket is in another state, `closed` is left to the disconnected signal below.
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &socket,
                     [&socket, h, closed](QAbstractSocket::SocketError kind) {
                         DXLinkFailure f;
                         f.error = WsError{false, kind, socket.errorString()};
                         if (h->failed)
                             h->failed(f);
                         if (socket.state() == QAbstractSocket::UnconnectedState)
                             closed();
                     });
    QObject::connect(&socket, &QWebSocket::disconnected, &socket, closed);
}

} // namespace kestrive
