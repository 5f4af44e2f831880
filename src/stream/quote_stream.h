#pragma once

#include "broker/quote_token.h"
#include "stream/dxlink_live.h"
#include "stream/quote_store.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>

namespace kestrive {

inline constexpr int RECONNECT_MS = 2000;
inline constexpr int RECONNECT_MAX_MS = 30000;
inline constexpr int SUBSCRIPTION_HIGH_WATER = 4000;
inline constexpr int READY_WAIT_MS = 20000;
inline constexpr int CLIENT_TEARDOWN_WAIT_MS = 1000;
inline constexpr int CLIENT_STOP_WAIT_MS = 3000;
inline const QString SCAN_CONSUMER = QStringLiteral("scan");

// The current signed-in client, or nothing; never signs in. Built from the
// session (`[session] { return session->peek(); }`), so the stream needs no
// more of it than this.
using QuoteTokenProvider = std::function<std::shared_ptr<QuoteTokenSource>()>;

// The application's one DXLink connection, shared by named consumers whose
// symbol sets are subscribed as one union. Lives on the GUI thread.
class QuoteStream : public QObject {
    Q_OBJECT
public:
    explicit QuoteStream(QuoteTokenProvider api, QObject* parent = nullptr);
    ~QuoteStream() override;

    QuoteStore& store() { return *m_store; }
    const QuoteStore& store() const { return *m_store; }
    bool is_ready() const;
    // The connection is up but the server has gone quiet past the stale share
    // of its keepalive time-out: the store's quotes may be frozen.
    bool is_stale() const { return m_stale.load(); }
    Quote quote(const QString& symbol) const { return m_store->get(symbol); }

    // Any thread. Does nothing once stop() has run: a worker that outlives the
    // window must not bring the feed back on a session being signed out.
    void ensure_started();
    // Worker threads: true once the channel is open; false at the deadline or once stopped.
    bool wait_ready(int timeout_ms = READY_WAIT_MS);
    // Any thread. Trade and Summary symbols outside `symbols` are dropped; a
    // Summary no consumer wants any more is unsubscribed.
    void set_consumer(const QString& name, const QStringList& symbols, const QStringList& trade_symbols = {},
                      const QStringList& summary_symbols = {});
    // GUI thread; may recycle the connection.
    void release_consumer(const QString& name);
    // GUI thread; for good: later registrations and starts do nothing.
    void stop();
    bool is_closed() const;

    // The subscribed symbol count of the current connection (sent or queued).
    int subscribed_count() const;
    // The symbols whose Summary events the current connection carries (sent or queued).
    QSet<QString> subscribed_summaries() const;
    bool has_client() const;
    // Delay the next reconnect will wait, in ms.
    int retry_delay_ms() const;

    // Test hooks: the retry timer runs at delay x scale (texts keep the real
    // delay); the channel-open limit handed to each new client.
    void set_timer_scale(double scale) { m_timer_scale = scale; }
    void set_channel_open_timeout_ms(int ms) { m_channel_open_timeout_ms = ms; }

Q_SIGNALS:
    void quotesUpdated(const kestrive::QuoteMap& updates);
    void statusChanged(const QString& text);
    void connected();
    void failed(const QString& message);
    void staleChanged(bool stale);

private:
    struct Consumer {
        QSet<QString> quotes;
        QSet<QString> trades;
        QSet<QString> summaries;
        bool operator==(const Consumer&) const = default;
    };

    void _ensure_connected();
    void _connect(const QString& status);
    void _sync();
    void _recycle();
    void _on_ready(quint64 generation);
    void _on_quotes(quint64 generation, const QuoteMap& updates);
    void _on_failed(quint64 generation, const QString& message);
    void _on_disconnected(quint64 generation);
    void _on_stale(quint64 generation, int silent_s);
    void _on_resumed(quint64 generation);
    void _set_stale(bool stale);
    bool _teardown_client();
    void _schedule_reconnect(const QString& reason);
    void _reconnect();
    void _stop_client(const std::shared_ptr<DXLinkLiveClient>& client, int wait_ms);

    // Callers hold m_mutex.
    QSet<QString> union_quotes_locked() const;
    QSet<QString> union_trades_locked() const;
    QSet<QString> union_summaries_locked() const;
    int streaming_count_locked() const;

    QuoteTokenProvider m_api;
    std::shared_ptr<QuoteStore> m_store;

    mutable QMutex m_mutex;
    QWaitCondition m_ready_changed;
    std::shared_ptr<DXLinkLiveClient> m_client;
    quint64 m_generation = 0; // of m_client; stale signals carry older ones
    QHash<QString, Consumer> m_consumers;
    bool m_is_ready = false;
    bool m_stopped = true;
    bool m_closed = false; // stop() has run; never cleared
    int m_retry_delay = RECONNECT_MS;
    bool m_force_token = false;
    std::atomic<bool> m_stale{false}; // written on the GUI thread

    QTimer m_retry_timer;
    quint64 m_next_generation = 0; // GUI thread only
    double m_timer_scale = 1.0;
    int m_channel_open_timeout_ms = CHANNEL_OPEN_TIMEOUT_MS;
};

} // namespace kestrive
