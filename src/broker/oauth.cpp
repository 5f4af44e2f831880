/*
 * Exchanges an OAuth grant for a bearer token kept in the HTTP client's default headers, and works
 * out which REST host a base URL stands for. A refresh posts the grant, parses the answer, sets
 * the deadline and then installs the header, so a rejected or unreadable answer throws before any
 * of that state changes. ensure() and refresh() hold one mutex across the whole exchange: threads
 * that find the token due at the same moment queue up, and those behind a successful refresh see
 * the new deadline and send nothing.
 */
#include "broker/oauth.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/json_read.h"

#include <QMutexLocker>
#include <QUrl>

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

QString api_base_url(const nlohmann::ordered_json& settings)
{
    QString url;
    if (settings.is_object()) {
        const auto it = settings.find("api_base_url");
        if (it != settings.end() && it->is_string())
            url = QString::fromStdString(it->get<std::string>()).trimmed();
    }
    while (url.endsWith(u'/'))
        url.chop(1);
    return url.isEmpty() ? DEFAULT_API_BASE_URL : url;
}

QString api_base_url()
{
    return api_base_url(load_settings());
}

BrokerTarget broker_target(const QString& base_url)
{
    // Only the host decides, in lower case, so a different port, path or spelling such as
    // "API.Tastyworks.com" does not change the target.
    const QString host = QUrl(base_url.trimmed()).host().toLower();
    if (is_loopback_host(host))
        return BrokerTarget::Local;
    if (host == QUrl(DEFAULT_API_BASE_URL).host())
        return BrokerTarget::Production;
    if (host == QUrl(SANDBOX_API_BASE_URL).host())
        return BrokerTarget::Sandbox;
    return BrokerTarget::Other;
}

QString broker_target_label(const QString& base_url, bool simulator)
{
    switch (simulator ? BrokerTarget::Local : broker_target(base_url)) {
    case BrokerTarget::Production: return u"Tastytrade production"_s;
    case BrokerTarget::Sandbox: return u"Tastytrade sandbox"_s;
    case BrokerTarget::Local: return u"the local simulator"_s;
    case BrokerTarget::Other: break;
    }
    return QUrl(base_url.trimmed()).host();
}

qint64 access_token_lifetime(std::optional<double> expires_in)
{
    // NaN has to be caught before the clamp, because it fails every comparison and has no integer
    // value. Numbers out of range are moved to the nearer bound: 30 gives 60, and 100000 gives
    // 86400.
    if (!expires_in || std::isnan(*expires_in))
        return ACCESS_TOKEN_LIFETIME_DEFAULT;
    // Clamped before the conversion: a double past the integer range has no integer value.
    return qint64(std::clamp(*expires_in, double(ACCESS_TOKEN_LIFETIME_MIN), double(ACCESS_TOKEN_LIFETIME_MAX)));
}

// A lifetime of 900 gives 840 and one of 60 gives 30; the two terms meet at 120, where both are
// 60.
double access_token_refresh_after(qint64 lifetime)
{
    // A minute's margin, but never more than half a short lifetime, so that a
    // brief token is still used for a while instead of refreshed before every call.
    return std::max(double(lifetime) - 60.0, double(lifetime) / 2.0);
}

AccessToken::AccessToken(HttpClient& http, QString base_url, QString client_secret, QString refresh_token,
                         SecondsClock wall_clock)
    : m_http(http), m_base_url(std::move(base_url)), m_client_secret(std::move(client_secret)),
      m_refresh_token(std::move(refresh_token)), m_clock(std::move(wall_clock))
{
}

void AccessToken::refresh()
{
    QMutexLocker lock(&m_mutex);
    refresh_locked();
}

void AccessToken::ensure()
{
    QMutexLocker lock(&m_mutex);
    // The deadline starts at 0, so the first call on a new object refreshes without a separate
    // check for a missing token. A refresh that throws leaves the deadline reached, and the next
    // call tries again.
    if (m_clock() >= m_expiry) {
        log().info(u"Access token near/past expiry — refreshing"_s);
        refresh_locked();
    }
}

double AccessToken::expiry() const
{
    QMutexLocker lock(&m_mutex);
    return m_expiry;
}

bool AccessToken::has_token() const
{
    QMutexLocker lock(&m_mutex);
    return m_has_token;
}

// The caller must hold m_mutex. QMutex is not recursive here, so this body cannot lock it again,
// nor call expiry() or has_token().
void AccessToken::refresh_locked()
{
    const QString url = m_base_url + u"/oauth/token"_s;
    log().info(u"POST %1 (grant_type=refresh_token)"_s.arg(url));
    nlohmann::ordered_json body;
    body["grant_type"] = "refresh_token";
    body["client_secret"] = m_client_secret.toStdString();
    body["refresh_token"] = m_refresh_token.toStdString();
    // A stand-alone request: the bearer of the pooled requests must not ride along.
    const HttpResponse response =
        m_http.post(url, QByteArray::fromStdString(body.dump()), "application/json", 15.0, false);
    log().debug(u"OAuth response %1"_s.arg(response.status));
    if (response.status != 200)
        throw OAuthError("OAuth refresh failed (" + std::to_string(response.status)
                         + "): " + describe_error_answer(response, {m_client_secret, m_refresh_token}).toStdString());

    const OAuthAnswer answer = parse_oauth_answer(response.body);
    // The clock is read once the answer is in, so the time the request took is not counted: an
    // answer at 1000 with a lifetime of 900 makes the token due at 1840.
    m_expiry = m_clock() + access_token_refresh_after(answer.lifetime);
    m_http.set_default_header("Authorization", "Bearer " + answer.access_token);
    m_has_token = true;
    log().info(u"OAuth refresh OK — access_token acquired (expires_in=%1s)"_s.arg(answer.lifetime));
}

OAuthAnswer parse_oauth_answer(const QByteArray& body)
{
    rapidjson::Document doc;
    if (!parse_json(std::string_view(body.constData(), size_t(body.size())), doc) || !doc.IsObject())
        throw OAuthError("OAuth refresh failed: the answer is not a JSON object");
    const auto token = doc.FindMember("access_token");
    // An empty string is refused like a missing member, since it would install a bearer header
    // with nothing in it.
    if (token == doc.MemberEnd() || !token->value.IsString() || token->value.GetStringLength() == 0)
        throw OAuthError("OAuth refresh failed: the answer has no access_token");
    const auto exp = doc.FindMember("expires_in");
    OAuthAnswer answer;
    answer.access_token = std::string(token->value.GetString(), token->value.GetStringLength());
    // An expires_in sent as text, such as "900", is not a JSON number and takes the default
    // lifetime.
    answer.lifetime = access_token_lifetime(
        exp != doc.MemberEnd() && exp->value.IsNumber() ? std::optional<double>(exp->value.GetDouble()) : std::nullopt);
    return answer;
}

} // namespace kestrive
