#pragma once

#include "base/clocks.h"
#include "broker/account_positions.h"
#include "broker/chain_cache.h"
#include "broker/http_client.h"
#include "broker/oauth.h"
#include "broker/quote_token.h"
#include "broker/rate_limiter.h"

#include <QMutex>
#include <QString>

#include <optional>

namespace kestrive {

inline constexpr double QUOTE_TOKEN_TTL_FALLBACK = 900.0;
inline constexpr double QUOTE_TOKEN_MARGIN = 60.0;

// The `data` object of a 200 answer of GET /api-quote-tokens, non-finite numbers
// as null; throws std::runtime_error when the body is not JSON or has no data object.
QuoteTokenRecord parse_quote_token_answer(const QByteArray& body);

// What tests and tools may change; a default-built value is the product.
struct TastytradeOptions {
    QString base_url; // empty: api_base_url() from the settings
    SecondsClock wall_clock = wall_clock_now; // token expiries and cache ages
    SleepFunction sleep = sleep_seconds; // backoff between failed chain attempts
};

// Authenticated client of the broker's REST API: access token, option chains
// (cached and paced), quote token. Shared by many threads.
class TastytradeAPI : public QuoteTokenSource {
public:
    // Seeds the chain cache from disk and performs the first OAuth refresh;
    // a failed refresh fails the construction.
    TastytradeAPI(const QString& client_secret, const QString& refresh_token,
                  double chain_ttl_seconds = CHAIN_TTL_DEFAULT_SECS, TastytradeOptions options = {});
    ~TastytradeAPI() override;

    // The compact chain, or an empty one when none was obtained. A failed
    // access-token refresh is thrown, and HttpCancelled once `cancelled` holds:
    // the request in flight and the backoff between attempts end within a second.
    CompactChain get_option_chain(const QString& symbol, int retries = 5, double timeout = 30.0, double cache_ttl = 0.0,
                                  const CancelCheck& cancelled = {});
    std::optional<QuoteTokenRecord> get_quote_token(bool force_refresh = false) override;

    // The signed-in customer's accounts, and the open option legs of one
    // (account_positions.cpp). Paced with the chains; a 429 or 5xx is retried.
    // Throws std::runtime_error whose text names the request ("Accounts: HTTP
    // 403 — …"), or the transport's own error.
    std::vector<BrokerAccount> get_accounts(double timeout = 30.0, int retries = 3);
    std::vector<AccountLeg> get_account_positions(const QString& account_number, double timeout = 30.0,
                                                  int retries = 3);

    void load_chains(double ttl_seconds);
    void save_chains();

    void ensure_access_token();
    void refresh_access_token();

    // Wall-clock deadline for a quote token whose `expires-at` is `value`.
    static double token_expiry(const nlohmann::ordered_json& value, double now);

    ChainCache& chains() { return m_chains; }
    RateLimiter& rate() { return m_rate; }
    const QString& base_url() const { return m_base_url; }

private:
    // GET `url` paced and retried like a chain; the 200 answer's body.
    QByteArray get_paced(const QString& url, const QString& what, double timeout, int retries);

    HttpClient m_http;
    QString m_base_url;
    TastytradeOptions m_options;
    ChainCache m_chains;
    RateLimiter m_rate;
    AccessToken m_token;
    QMutex m_quote_mutex;
    std::optional<QuoteTokenRecord> m_quote_record;
    double m_quote_expiry = 0.0;
};

} // namespace kestrive
