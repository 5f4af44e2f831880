#pragma once

#include "broker/quote_token.h"
#include "stream/dxlink.h"
#include "stream/quote_store.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

class QWebSocket;

namespace kestrive {

// How long the WebSocket handshake may take, and then the feed channel to open,
// before the client gives up on the socket.
inline constexpr int CHANNEL_OPEN_TIMEOUT_MS = 20000;
// Silence, as a share of the server's announced keepalive time-out, after which
// the feed counts as stale; at the whole time-out the connection is failed.
inline constexpr double FEED_STALE_SHARE = 0.75;
// Bounds on the time-out a server may announce (seconds).
inline constexpr double FEED_TIMEOUT_MIN_S = 0.1;
inline constexpr double FEED_TIMEOUT_MAX_S = 600.0;

// One persistent DXLink socket on a thread of its own. The object (and its
// keepalive timer) lives on the thread that created it; run() owns the socket
// and its event loop. Never reused: every reconnection builds a new client.
class DXLinkLiveClient : public QThread {
    Q_OBJECT
public:
    DXLinkLiveClient(std::shared_ptr<QuoteTokenSource> api, std::shared_ptr<QuoteStore> store, bool force_token = false,
                     QObject* parent = nullptr);
    ~DXLinkLiveClient() override;

    // Quote events for `symbols`, Trade events for those of them also in
    // `trade_symbols`, Summary events for those also in `summary_symbols`.
    // Any thread; only additions, each sent once.
    void subscribe(const QStringList& symbols, const QSet<QString>& trade_symbols = {},
                   const QSet<QString>& summary_symbols = {});
    // Removes the Summary events of every symbol outside `wanted`: open
    // interest is asked for only while something shows or filters on it. Any thread.
    void retain_summaries(const QSet<QString>& wanted);
    QSet<QString> subscribed_symbols() const;
    QSet<QString> subscribed_trade_symbols() const;
    QSet<QString> subscribed_summary_symbols() const;
    // For good; GUI thread.
    void stop(int wait_ms = 3000);
    bool stopping() const { return m_stopping.load(); }
    bool force_token() const { return m_force_token; }

    // Before start(): how long the channel may take to open once the socket is up.
    void set_channel_open_timeout_ms(int ms) { m_channel_open_timeout_ms = ms; }
    // The keepalive period; tests shorten it.
    void set_keepalive_ms(int ms) { m_keepalive.setInterval(ms); }
    bool keepalive_active() const { return m_keepalive.isActive(); }

Q_SIGNALS:
    void ready();
    void connectionFailed(const QString& message);
    void quotesUpdated(const kestrive::QuoteMap& updates);
    void disconnected();
    // The server has said nothing for `silent_s` whole seconds, past the stale
    // share of its keepalive time-out; repeated as the count grows.
    void feedStale(int silent_s);
    // A message arrived after feedStale.
    void feedResumed();

protected:
    void run() override;

private:
    struct Delta {
        QStringList quotes;
        QStringList trades;
        QStringList summaries;
        bool empty() const { return quotes.isEmpty() && trades.isEmpty() && summaries.isEmpty(); }
    };

    void _run_connection();
    void _crashed(const QString& error);
    void _on_message(QWebSocket& socket, const QString& text);
    // Client thread: fails a socket whose server has gone quiet past its time-out.
    void _check_silence(QWebSocket& socket);
    void _set_silence_check_interval();
    void _open_channel(QWebSocket& socket);
    void _install_field_map(const rapidjson::Value& msg);
    void _send_subscription(const Delta& delta, QWebSocket* own_socket);
    void _send_keepalive();
    void _keepalive_failed(const QString& why);
    void _report_failure(const QString& message);
    // Queues frames onto the socket's thread; false when there is no socket.
    bool _post_frames(const QStringList& frames);

    std::shared_ptr<QuoteTokenSource> m_api;
    std::shared_ptr<QuoteStore> m_store;
    const bool m_force_token;
    int m_channel_open_timeout_ms = CHANNEL_OPEN_TIMEOUT_MS;

    // Guards the socket pointer and orders stop() against run() publishing it.
    mutable QMutex m_socket_mutex;
    QWebSocket* m_socket = nullptr;
    bool m_loop_started = false;
    std::atomic<bool> m_stopping{false};
    // Held around each store merge, so that stop() can wait one out.
    QMutex m_merge_mutex;

    mutable QMutex m_sub_mutex;
    QSet<QString> m_quote_set;
    QSet<QString> m_trade_set;
    QSet<QString> m_summary_set;
    std::vector<Delta> m_pending;
    bool m_channel_open = false;

    // Client thread only.
    QString m_token;
    FieldMap m_fields;
    SymbolCache m_symbols;
    bool m_failure_reported = false;
    bool m_local_close = false;
    QElapsedTimer m_last_received; // any message, KEEPALIVE included
    double m_server_timeout_s = DXLINK_KEEPALIVE_TIMEOUT; // what the server's SETUP announced
    int m_stale_reported_s = 0; // 0: not stale
    QTimer* m_silence_timer = nullptr; // while the socket loop runs

    QTimer m_keepalive;
};

} // namespace kestrive
