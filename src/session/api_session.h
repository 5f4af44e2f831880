#pragma once

#include "broker/market_data.h"
#include "broker/tastytrade_api.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

namespace kestrive {

// The chain time-to-live a new session starts with: the settings rule, or
// 7 days when the settings cannot be read.
qint64 initial_chain_ttl();

// One signed-in session: the user's grant and the two broker clients built
// from it, lazily and at most once per grant. Every field is guarded by one
// mutex, which is never taken while a client lock is held.
class ApiSession : public QObject {
    Q_OBJECT
public:
    explicit ApiSession(QObject* parent = nullptr);
    ~ApiSession() override;

    ApiSession& set_credentials(const QString& client_secret, const QString& refresh_token);
    // The REST client, or null; never builds.
    std::shared_ptr<TastytradeAPI> peek() const;
    // Worker threads only: build on first use (OAuth round trip, chain-cache seed).
    std::shared_ptr<TastytradeAPI> ensure();
    std::shared_ptr<MarketDataSession> ensure_sdk();
    ApiSession& set_chain_ttl(double seconds);
    void save_chain_cache();
    void reset();

    qint64 chain_ttl() const;
    // Host of the configured REST base URL, for messages.
    static QString api_host();

private:
    void close_market_data_locked();

    mutable QMutex m_mutex;
    std::shared_ptr<TastytradeAPI> m_api;
    std::shared_ptr<MarketDataSession> m_market_data;
    QString m_client_secret;
    QString m_refresh_token;
    qint64 m_chain_ttl;
};

} // namespace kestrive
