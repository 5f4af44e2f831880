#pragma once

// The client side of a DXLink connection that both socket clients share: the
// endpoint read from the quote-token record, the socket's size caps, SETUP on
// open, the handshake's answers, and how socket failures are told apart.

#include "broker/quote_token.h"
#include "stream/dxlink.h"

#include <QString>

#include <rapidjson/document.h>

#include <functional>

class QWebSocket;

namespace kestrive {

// Largest message (and frame) either client accepts: far above any real
// payload, so that a broken server or proxy cannot exhaust memory.
inline constexpr qint64 MAX_DXLINK_MESSAGE_BYTES = 16LL * 1024 * 1024;

// Where to connect and with what token. `problem` is set when the record is
// unusable: `keys` then lists the record's key names for a missing value, and
// `error` says why a value could not be read at all.
struct DXLinkEndpoint {
    enum class Problem { None, Missing, Insecure, Unreadable };
    QString url;
    QString token;
    Problem problem = Problem::None;
    QString keys;
    QString error;
};
// Never throws. Logs the insecure and unreadable cases at error level; the
// missing ones are logged by the lookups.
DXLinkEndpoint dxlink_endpoint(const QuoteTokenRecord& record);

// What one received message was, once the handshake's own answer went out.
enum class DXLinkMessage {
    Setup, // AUTH sent
    Authorized, // CHANNEL_REQUEST sent
    AuthState, // any other state: keep waiting
    ChannelOpened, // the feed channel; FEED_SETUP sent
    FeedConfig, // feed channel
    FeedData, // feed channel
    Keepalive, // KEEPALIVE sent back
    Error, // the server's ERROR
    Other, // ignored: unknown types, other channels
};
// Answers `msg` on `socket` as the protocol asks and says what it was.
DXLinkMessage answer_dxlink(QWebSocket& socket, const rapidjson::Value& msg, const QString& token);

// Why a socket ended other than by our own close. TooLarge: a message or frame
// passed MAX_DXLINK_MESSAGE_BYTES and Qt closed the socket with 1009.
struct DXLinkFailure {
    enum class Kind { SocketError, ServerClose, TooLarge };
    Kind kind = Kind::SocketError;
    WsError error;
};
// Wording for the user.
QString describe_dxlink_failure(const DXLinkFailure& failure);
// Full representation for the error log line.
QString dxlink_failure_repr(const DXLinkFailure& failure);

struct DXLinkSocketHooks {
    std::function<void()> opened; // SETUP has gone out
    std::function<void(const QString&)> message;
    std::function<void(const DXLinkFailure&)> failed;
    std::function<void()> closed; // the socket is unconnected; after `failed` when both
};

// Caps the socket's messages and frames, sends SETUP once it opens and routes
// its signals to `hooks`. `local_close` is set by the owner before it closes
// the socket itself, so that its own close is not taken for the server's. Call
// before opening, on the socket's thread; the hooks run there.
void wire_dxlink_socket(QWebSocket& socket, DXLinkSocketHooks hooks, const bool* local_close);

} // namespace kestrive
