#pragma once

// Internal: one DXLink connection of the simulator, on the server thread.

#include "sim_state.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kestrive::sim {

// Event fields the feed knows, in the server's default order.
const QStringList& known_event_fields(const QString& event_type);
bool is_known_event_type(const QString& event_type);

class DXLinkSession : public QObject {
public:
    DXLinkSession(std::unique_ptr<QWebSocket> socket, std::shared_ptr<SimState> state, QObject* parent);
    ~DXLinkSession() override;

    void close_normal(const QString& reason);
    // Sends one kind of malformed input (SimServer::inject_feed_frame) on the
    // first open feed channel; nothing when none is open.
    void inject(const QString& kind);

private:
    struct Subscription {
        QString type;
        QString symbol;
        std::optional<OptionRef> option; // resolved once, so re-quoting skips symbol parsing
    };
    struct Channel {
        int id = 0;
        bool compact = false;
        double period_s = 0.1;
        QMap<QString, QStringList> accepted; // type -> fields the client asked for
        QMap<QString, QStringList> announced; // type -> fields announced (the data order)
        std::vector<Subscription> subs; // in subscription order
        QSet<QString> sub_keys; // "type|symbol"
        QHash<QString, QByteArray> last_sent; // key -> values sent last (dumped)
        quint64 seen_version = 0;
        std::unique_ptr<QTimer> flush;
    };

    void on_text(const QString& text);
    void handle(const nlohmann::ordered_json& msg, int channel, const QString& type);
    void handle_feed_setup(Channel& ch, const nlohmann::ordered_json& msg);
    void handle_subscription(Channel& ch, const nlohmann::ordered_json& msg);
    void send(const nlohmann::ordered_json& msg);
    void send_error(int channel, const char* kind, const QString& message);
    QStringList announce_list(const Channel& ch, const QString& type) const;
    void announce(Channel& ch, const QStringList& types);
    // Values of one event in the channel's announced field order; nothing when
    // the market has no such symbol or the type carries no data.
    std::optional<std::vector<nlohmann::ordered_json>> event_values(const Channel& ch, const Subscription& sub) const;
    void send_events(Channel& ch, const QString& type,
                     const std::vector<std::pair<QString, std::vector<nlohmann::ordered_json>>>& events);
    void flush(int channel_id);
    void check_keepalive();
    void note(const QString& what) const;
    void record_received(const QString& type, const nlohmann::ordered_json& msg);
    // Keeps SimState::feed_subscribed in step with a channel's subscription keys.
    void track_subscribed(const QSet<QString>& keys, int delta);

    std::unique_ptr<QWebSocket> m_socket;
    std::shared_ptr<SimState> m_state;
    std::map<int, Channel> m_channels;
    bool m_setup = false;
    bool m_authorized = false;
    bool m_closing = false;
    int m_serial = 0;
    int m_keepalive_timeout_ms = 60000;
    QElapsedTimer m_last_received;
    QTimer m_keepalive_check;
    QTimer m_server_keepalive;
};

} // namespace kestrive::sim
