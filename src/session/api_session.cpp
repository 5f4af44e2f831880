/*
 * Holds the credentials and builds the two broker clients from them on demand, handing them out as
 * shared pointers. ensure() and ensure_sdk() build while holding the mutex, so threads arriving
 * together share one client and the later ones wait for it. New credentials or a reset() drop the
 * session's own references, but a worker that already holds a client keeps that object alive until
 * it lets go. A REST client is given the chain time-to-live that is held at the moment it is
 * built.
 */
#include "session/api_session.h"

#include "base/applog.h"
#include "base/config.h"

#include <QMutexLocker>
#include <QUrl>

#include <algorithm>

namespace kestrive {

using namespace Qt::StringLiterals;

qint64 initial_chain_ttl()
{
    try {
        return chain_ttl_seconds(load_settings());
    } catch (const std::exception& e) {
        log().debug(u"Chain TTL from settings failed (%1); using the default"_s.arg(QString::fromUtf8(e.what())));
        return CHAIN_TTL_DEFAULT_SECS;
    }
}

ApiSession::ApiSession(QObject* parent) : QObject(parent), m_chain_ttl(initial_chain_ttl()) {}

ApiSession::~ApiSession()
{
    QMutexLocker lock(&m_mutex);
    close_market_data_locked();
    m_api.reset();
}

ApiSession& ApiSession::set_credentials(const QString& client_secret, const QString& refresh_token)
{
    QMutexLocker lock(&m_mutex);
    // Setting the same pair again keeps the live clients, so repeated calls cost no new sign-in.
    if (client_secret == m_client_secret && refresh_token == m_refresh_token)
        return *this;
    m_client_secret = client_secret;
    m_refresh_token = refresh_token;
    m_api.reset();
    close_market_data_locked();
    return *this;
}

std::shared_ptr<TastytradeAPI> ApiSession::peek() const
{
    QMutexLocker lock(&m_mutex);
    return m_api;
}

std::shared_ptr<TastytradeAPI> ApiSession::ensure()
{
    QMutexLocker lock(&m_mutex);
    if (m_api)
        return m_api;
    if (m_client_secret.isEmpty() || m_refresh_token.isEmpty())
        throw std::runtime_error("Tastytrade OAuth credentials are not set");
    // If the constructor throws, m_api stays null and the next call tries again.
    m_api = std::make_shared<TastytradeAPI>(m_client_secret, m_refresh_token, double(m_chain_ttl));
    return m_api;
}

std::shared_ptr<MarketDataSession> ApiSession::ensure_sdk()
{
    QMutexLocker lock(&m_mutex);
    if (m_market_data)
        return m_market_data;
    if (m_client_secret.isEmpty() || m_refresh_token.isEmpty())
        throw std::runtime_error("Tastytrade OAuth credentials are not set");
    m_market_data = std::make_shared<MarketDataSession>(m_client_secret, m_refresh_token);
    return m_market_data;
}

ApiSession& ApiSession::set_chain_ttl(double seconds)
{
    // Bounded before the conversion: a double past the integer range has no integer value.
    constexpr double longest = 1e15;
    // Zero, negative and NaN all fail the comparison and become 0, which also skips the disk seed
    // below.
    const qint64 ttl = seconds > 0 ? qint64(std::min(seconds, longest)) : 0;
    std::shared_ptr<TastytradeAPI> api;
    {
        QMutexLocker lock(&m_mutex);
        m_chain_ttl = ttl;
        // The pointer is copied so that loading the chains runs outside the mutex. Other threads
        // are not held up by it, and the client survives a reset() in the meantime.
        api = m_api;
    }
    if (api && ttl > 0 && !api->chains().loaded_from_disk()) {
        try {
            api->load_chains(double(ttl));
        } catch (const std::exception& e) {
            log().warning(u"Could not seed chain cache from disk: %1"_s.arg(QString::fromUtf8(e.what())));
        }
    }
    return *this;
}

void ApiSession::save_chain_cache()
{
    if (std::shared_ptr<TastytradeAPI> api = peek())
        api->save_chains();
}

void ApiSession::reset()
{
    // This has to come before the lock: it goes through peek(), which takes the same non-recursive
    // mutex and would deadlock.
    save_chain_cache();
    QMutexLocker lock(&m_mutex);
    m_api.reset();
    close_market_data_locked();
}

qint64 ApiSession::chain_ttl() const
{
    QMutexLocker lock(&m_mutex);
    return m_chain_ttl;
}

QString ApiSession::api_host()
{
    return QUrl(api_base_url()).host();
}

// The caller must hold m_mutex. Other holders may still share this session, so it is closed
// explicitly instead of relying on the last reference going away. The pointer is dropped even when
// close() throws.
void ApiSession::close_market_data_locked()
{
    if (!m_market_data)
        return;
    try {
        m_market_data->close();
    } catch (const std::exception& e) {
        log().debug(u"SDK session shutdown: %1"_s.arg(QString::fromUtf8(e.what())));
    }
    m_market_data.reset();
}

} // namespace kestrive
