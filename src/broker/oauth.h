#pragma once

#include "base/clocks.h"
#include "broker/http_client.h"

#include <QMutex>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace kestrive {

inline const QString DEFAULT_API_BASE_URL = QStringLiteral("https://api.tastyworks.com");
inline const QString SANDBOX_API_BASE_URL = QStringLiteral("https://api.cert.tastyworks.com");

// Which broker a base URL reaches: the live one, its sandbox, a server on this
// machine (the simulator), or some other host.
enum class BrokerTarget { Production, Sandbox, Local, Other };
BrokerTarget broker_target(const QString& base_url);
// Its words for the user: "Tastytrade production", "Tastytrade sandbox", "the
// local simulator" (also whenever `simulator` is set), or the host itself.
QString broker_target_label(const QString& base_url, bool simulator);

// The broker's REST base URL: the optional setting "api_base_url" (no
// trailing slash), else the production host.
QString api_base_url(const nlohmann::ordered_json& settings);
QString api_base_url(); // from the settings file

// An access token's lifetime in whole seconds: the answer's `expires_in`
// clamped to [MIN, MAX], the default when absent or not a number.
inline constexpr qint64 ACCESS_TOKEN_LIFETIME_DEFAULT = 900;
inline constexpr qint64 ACCESS_TOKEN_LIFETIME_MIN = 60;
inline constexpr qint64 ACCESS_TOKEN_LIFETIME_MAX = 86400;
qint64 access_token_lifetime(std::optional<double> expires_in);
// Seconds from a refresh until the token counts as due.
double access_token_refresh_after(qint64 lifetime);

// A refresh the broker answered with something other than a token.
class OAuthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a token answer of POST /oauth/token carries.
struct OAuthAnswer {
    std::string access_token;
    qint64 lifetime = ACCESS_TOKEN_LIFETIME_DEFAULT; // access_token_lifetime of its expires_in
};
// Reads a 200 answer's body; throws OAuthError when it is not an object with an access token.
OAuthAnswer parse_oauth_answer(const QByteArray& body);

// The access token of one OAuth grant. Both broker clients hold one, so the
// refresh exchange exists once. The token lives only in `http`'s default
// Authorization header, which every request copies under the client's lock.
class AccessToken {
public:
    AccessToken(HttpClient& http, QString base_url, QString client_secret, QString refresh_token,
                SecondsClock wall_clock = wall_clock_now);

    // POST /oauth/token now; throws OAuthError, HttpTransportError or HttpUrlError.
    // The old token and expiry stay when it fails.
    void refresh();
    // Refreshes under the token mutex when the expiry has been reached.
    void ensure();

    double expiry() const;
    bool has_token() const;

private:
    void refresh_locked();

    HttpClient& m_http;
    QString m_base_url;
    QString m_client_secret;
    QString m_refresh_token;
    SecondsClock m_clock;
    mutable QMutex m_mutex;
    bool m_has_token = false;
    double m_expiry = 0.0;
};

} // namespace kestrive
