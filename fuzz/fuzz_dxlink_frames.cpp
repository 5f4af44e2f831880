// DXLink feed transcripts: one server frame per line, handled as a socket
// client handles them (handshake answers, FEED_CONFIG field maps, COMPACT and
// FULL FEED_DATA merged into one quote map over the whole transcript).

#include "fuzz_support.h"

#include "stream/dxlink.h"
#include "stream/dxlink_socket.h"

#include <QCoreApplication>
#include <QWebSocket>

#include <cstdlib>

using namespace kestrive;

namespace {

QWebSocket* g_socket = nullptr; // never connected: the answers go nowhere

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::init();
    static QCoreApplication app(*argc, *argv);
    g_socket = new QWebSocket;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FieldMap fields;
    QuoteMap quotes;
    QuoteMap interned_quotes;
    SymbolCache symbols;
    for (const QByteArray& line : fuzz::bytes(data, size).split('\n')) {
        // The socket's path: text as Qt decoded it, parsed in place.
        QByteArray utf8 = QString::fromUtf8(line).toUtf8();
        rapidjson::Document doc;
        QString error;
        const bool insitu = parse_frame_insitu(utf8, doc, &error);
        rapidjson::Document copy;
        (void)parse_frame(line, copy);
        if (!insitu)
            continue;
        (void)message_channel(doc);
        (void)json_text(doc);
        switch (answer_dxlink(*g_socket, doc, QStringLiteral("token"))) {
        case DXLinkMessage::AuthState: (void)message_text(doc, "state"); break;
        case DXLinkMessage::FeedConfig:
            install_event_fields(doc, fields);
            (void)field_map_keys(fields);
            break;
        case DXLinkMessage::FeedData: {
            const auto it = doc.FindMember("data");
            if (it == doc.MemberEnd())
                break;
            QSet<QString> touched;
            decode_feed_data(it->value, fields, quotes, &touched);
            decode_feed_data(it->value, fields, interned_quotes, nullptr, &symbols);
            break;
        }
        case DXLinkMessage::Error: (void)message_text(doc, "message"); break;
        default: break;
        }
    }
    if (quotes != interned_quotes)
        std::abort(); // interning changed what was decoded
    return 0;
}
