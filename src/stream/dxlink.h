#pragma once

#include "broker/quote_token.h"
#include "core/data_models.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>

#include <rapidjson/document.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrive {

// symbol -> merged quote; the unit every decoded payload travels in.
using QuoteMap = QHash<QString, Quote>;

// Event type -> field names in the order the server announced them. One per
// connection; only ever grows.
using FieldMap = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr double AGGREGATION_PERIOD = 0.1;
inline constexpr int KEEPALIVE_MS = 30000;
inline constexpr int SUBSCRIBE_CHUNK = 200;
inline constexpr int DXLINK_KEEPALIVE_TIMEOUT = 60;
inline constexpr int DXLINK_CONTROL_CHANNEL = 0;
inline constexpr int DXLINK_FEED_CHANNEL = 1;

inline const QStringList TOKEN_KEYS = {QStringLiteral("token"), QStringLiteral("streamer-token"),
                                       QStringLiteral("websocket-token"), QStringLiteral("dxlink-token"),
                                       QStringLiteral("access-token")};
inline const QStringList URL_KEYS = {QStringLiteral("dxlink-url"), QStringLiteral("websocket-url"),
                                     QStringLiteral("streamer-url"), QStringLiteral("url")};

// Lookups in the broker's quote-token record; empty text when no key holds a value.
// The token itself is never logged, only its length.
QString extract_token(const QuoteTokenRecord& record);
QString extract_url(const QuoteTokenRecord& record);
// The record's key names, for the messages that list them.
QString record_keys(const QuoteTokenRecord& record);

// Outgoing messages, one JSON object per text frame.
QString setup_message();
QString auth_message(const QString& token);
QString channel_request_message();
QString FEED_SETUP();
QString keepalive_message();

// FEED_SUBSCRIPTION frames adding Quote, Trade and Summary events for the
// given symbols, `chunk` entries each.
QStringList subscription_frames(const QStringList& quote_symbols, const QStringList& trade_symbols,
                                const QStringList& summary_symbols = {}, int chunk = SUBSCRIBE_CHUNK);
// FEED_SUBSCRIPTION frames removing the Summary events of the given symbols.
QStringList summary_removal_frames(const QStringList& symbols, int chunk = SUBSCRIBE_CHUNK);

// Parses one frame without recursion; NaN and +/-Infinity are accepted as bare
// tokens, nesting past JSON_MAX_DEPTH is refused. On failure `error` gets the
// reader's message and the document is not an object.
bool parse_frame(const QByteArray& utf8, rapidjson::Document& doc, QString* error = nullptr);
// Same, parsing in place over `utf8`, which must stay alive and unchanged
// while the document is used (the socket threads' fast path). The buffer is
// given the slack the vectorised scanner reads past its end.
bool parse_frame_insitu(QByteArray& utf8, rapidjson::Document& doc, QString* error = nullptr);

// Member helpers over a parsed message; absent/wrong kind -> empty / nullopt.
std::string_view message_type(const rapidjson::Value& msg);
std::optional<int> message_channel(const rapidjson::Value& msg);
QString message_text(const rapidjson::Value& msg, const char* member);
// The whole value as compact JSON text.
QString json_text(const rapidjson::Value& value);

// Merges FEED_CONFIG's eventFields into `fields`, type by type. Returns false
// when the message carried none (normal before the first subscription).
bool install_event_fields(const rapidjson::Value& msg, FieldMap& fields);
// The event types known, for log lines.
QString field_map_keys(const FieldMap& fields);

// A price, or nothing for missing/null/other kinds/unreadable text/NaN/inf/negative.
// Zero is a price.
std::optional<double> quote_float(const rapidjson::Value* value);
std::optional<double> quote_float(const rapidjson::Value& value);

// More contracts open than any listed option has ever had: a larger figure is noise.
inline constexpr qint64 MAX_OPEN_INTEREST = 1'000'000'000;
// An open interest (a number or numeric text, rounded to whole contracts), or
// nothing for missing/null/NaN/inf/negative/above MAX_OPEN_INTEREST.
std::optional<qint64> open_interest_value(const rapidjson::Value* value);

// Per-connection interning of the symbols a feed sends, so the hot path makes
// no new QString per event (copies of a cached one share its data).
class SymbolCache {
public:
    QString get(std::string_view utf8);
    qsizetype size() const { return m_map.size(); }

private:
    QHash<QByteArray, QString> m_map;
};

// Decodes a FEED_DATA `data` array (COMPACT by announced field order, and FULL
// objects) and merges every event into `quotes`: Quote prices, Trade prices and
// Summary open interest. Returns the symbols touched.
QSet<QString> parse_feed_data(const rapidjson::Value& data, const FieldMap& fields, QuoteMap& quotes);
// Same without building the touched set; returns how many events were applied.
int decode_feed_data(const rapidjson::Value& data, const FieldMap& fields, QuoteMap& quotes,
                     QSet<QString>* touched = nullptr, SymbolCache* symbols = nullptr);

// A socket failure as reported by the WebSocket layer.
struct WsError {
    bool close_frame = false; // the server's close frame, surfaced as an error
    QAbstractSocket::SocketError kind = QAbstractSocket::UnknownSocketError;
    QString text;
};
// Wording for the user; a close frame never shows its raw text.
QString describe_ws_error(const WsError& error);
// Full representation for the error log line.
QString ws_error_repr(const WsError& error);

} // namespace kestrive

Q_DECLARE_METATYPE(kestrive::QuoteMap)

namespace kestrive {

// Tokens travel over this socket, so plain ws:// is allowed only to a loopback host.
bool dxlink_url_allowed(const QString& url);
QString insecure_url_message(const QString& url);

} // namespace kestrive
