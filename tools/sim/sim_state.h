#pragma once

// Internal: what the SimServer facade, the REST handler and the DXLink
// sessions share. Everything mutable is guarded by `mutex`.

#include "market_model.h"
#include "sim_server.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPointer>

#include <functional>
#include <memory>
#include <random>

namespace kestrive::sim {

class SimHttpServer;

struct ForcedStatus {
    QString prefix;
    int status = 500;
    int remaining = 1; // < 0: until cleared
    QByteArray body;
    int retry_after_s = -1;
    QByteArray retry_after_text; // sent as it stands when set, instead of retry_after_s
};

struct SimState {
    mutable QMutex mutex;
    SimConfig config;
    std::unique_ptr<MarketModel> market;
    SimCounters counters;
    quint16 port = 0;
    QElapsedTimer clock; // monotonic time for tokens and the rate bucket

    QHash<QString, qint64> access_tokens; // token -> expiry (clock ms)
    QHash<QString, qint64> quote_tokens; // token -> expiry (clock ms); rejected ones never enter
    quint64 token_serial = 0;
    // Every token ever handed out, expired or refused ones included, so that a
    // test can look for them where they must never appear (logs, state files).
    QStringList issued_access_tokens;
    QStringList issued_quote_tokens;

    double bucket = 0; // chain tokens available
    qint64 bucket_at_ns = 0; // when `bucket` was last brought up to date
    QList<ForcedStatus> forced;
    std::mt19937_64 fault_rng{0x5eed};
    int open_ws = 0;
    QStringList feed_messages; // what DXLink clients sent, bounded
    QHash<QString, int> feed_subscribed; // "type|symbol" -> open channels subscribed to it
    int rest_delayed = 0; // REST answers held back by rest_latency_ms right now
    std::function<void()> feed_frame_observer;

    QPointer<SimHttpServer> server;

    // Under the lock.
    double chain_burst_locked() const
    {
        return config.chain_burst > 0 ? config.chain_burst : std::max(1.0, config.chain_rate_per_s);
    }
};

} // namespace kestrive::sim
