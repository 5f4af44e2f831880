#pragma once

// kestrive-sim as a library: a local broker (REST) and DXLink quote feed on
// 127.0.0.1, served from a seeded synthetic market.
//
// In-process use from a test whose own thread blocks in network calls:
//
//     kestrive::sim::SimConfig cfg;          // port 0 = any free port
//     cfg.tick_rate_hz = 0;                   // static prices: exact expectations
//     kestrive::sim::SimServer sim;
//     ASSERT_TRUE(sim.start(cfg));
//     QString base = sim.base_url();          // "http://127.0.0.1:PORT"
//     ... blocking client calls against base ...
//     EXPECT_EQ(sim.chain_requests(), 3);
//     auto q = sim.market().quote(".AAPL240119C150");  // the value the feed sends
//
// The servers run on the SimServer's own QThread with its own event loop, so
// a test thread that blocks (even the main thread) never stalls them. Every
// public member is thread-safe. Fault setters take effect on the next request
// or frame.
//
// REST (every call needs a User-Agent; all but OAuth a valid bearer token):
//   POST /oauth/token                      JSON or form body {grant_type, refresh_token, client_secret}
//   GET  /option-chains/{symbol}/nested    404 for an unknown symbol; token-bucket rate limit -> 429
//   GET  /api-quote-tokens                 {token, dxlink-url, level, issued-at, expires-at}
//   GET  /market-metrics?symbols=A,B       also symbols[]=A&symbols[]=B
//   GET  /market-time/equities/holidays
//   GET  /customers/me/accounts            the demo customer's two accounts
//   GET  /accounts/{account}/positions     a seeded book of option legs (MarketModel::account_positions); 404 for
//   another account POST /_sim/faults                      loopback control: JSON object of fault members (see
//   apply_faults) GET  /_sim/stats                       counters as JSON
// DXLink on ws://127.0.0.1:PORT/dxlink (any path is accepted).

#include "market_model.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace kestrive::sim {

struct SimConfig {
    quint16 port = 0; // 0: any free port
    QString client_secret = QStringLiteral("sim-client-secret");
    QString refresh_token = QStringLiteral("sim-refresh-token");
    quint64 seed = 1;
    QString watchlist_path; // empty: the shipped data/full.csv
    QDate today; // invalid: the current date (expirations count from it)
    double tick_rate_hz = 0; // price moves per second; 0 = static prices
    int rest_latency_ms = 0; // added before every REST answer
    double chain_rate_per_s = 0; // sustained chain requests per second; 0 = unlimited
    double chain_burst = 0; // bucket size; 0 = max(1, chain_rate_per_s)
    bool retry_after = false; // send Retry-After (whole seconds) with each 429
    int oauth_expires_in_s = 900;
    int quote_token_ttl_s = 86400;
    double error_5xx_share = 0; // share of REST answers (OAuth excepted) replaced by a 503
    int close_feed_after_s = 0; // close each DXLink connection this long after it opened; 0 = never
    bool never_authorize = false; // DXLink AUTH answers only AUTH_STATE UNAUTHORIZED
    bool reject_next_quote_token = false; // the next issued quote token fails DXLink AUTH
    bool drop_oauth = false; // OAuth requests get their connection dropped, no answer
    int keepalive_timeout_s = 60; // a DXLink client silent this long gets ERROR TIMEOUT + close
    int server_keepalive_s = 30; // interval of the server's own KEEPALIVE (at most a quarter of the announced time-out)
    // The keepaliveTimeout the server's SETUP announces (seconds, fractions allowed):
    // how long a client may wait for a message before it gives the connection up.
    double feed_keepalive_timeout_s = 60;
    // Every DXLink connection, open or new, stops sending (data, KEEPALIVE,
    // answers) while its socket stays open and its input is still read: a feed
    // gone silent behind a relay.
    bool stall_feed = false;
    int max_frame_bytes = 65536; // larger DXLink frames get ERROR and a close (1009)
    double aggregation_period_s = 0; // 0: honour the client's acceptAggregationPeriod (at least 0.01 s)
    // Field order the server announces per event type (FEED_CONFIG eventFields).
    // Empty for a type: the client's requested order (all known fields when it
    // asked for none). Otherwise the listed fields that the client asked for
    // come in this order, then any other requested known field.
    QMap<QString, QStringList> field_order;
    bool announce_event_type = false; // prepend "eventType" to every announced field list
    bool verbose = false; // one stderr line per REST request and DXLink connection event
};

// Counters since start (reset by reset_counters()).
struct SimCounters {
    int oauth_requests = 0;
    int oauth_failures = 0;
    int chain_requests = 0; // every chain request, throttled ones included
    int chain_throttled = 0; // answered 429
    int quote_token_requests = 0;
    int metrics_requests = 0;
    int holidays_requests = 0;
    int account_requests = 0; // accounts and positions lists
    int unauthorized = 0; // answered 401 for a missing/bad bearer or User-Agent
    int errors_5xx = 0; // injected 5xx answers
    int ws_connections = 0;
    int ws_authorized = 0;
    int ws_auth_rejected = 0;
    int ws_timeouts = 0;
    int feed_subscriptions = 0; // FEED_SUBSCRIPTION messages
    int feed_data_frames = 0;
    int feed_keepalives = 0; // KEEPALIVE messages from clients
    int feed_injected = 0; // malformed frames sent on request (inject_feed_frame)
    int rest_max_delayed = 0; // most REST answers held back by rest_latency_ms at once
};

class SimHttpServer;
struct SimState;

class SimServer {
public:
    SimServer();
    ~SimServer(); // stops
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Builds the market and listens on 127.0.0.1:port. False (with error())
    // when the port cannot be bound or the server is already running.
    bool start(const SimConfig& config);
    void stop();
    bool running() const;
    QString error() const;

    quint16 port() const;
    QString base_url() const; // "http://127.0.0.1:PORT"
    QString dxlink_url() const; // "ws://127.0.0.1:PORT/dxlink"

    // The market the answers come from, for expected values; valid from the
    // first successful start() until the SimServer is destroyed. The setters
    // and counters do nothing / read zero before start().
    const MarketModel& market() const;
    MarketModel& market();
    SimConfig config() const;

    // Counters.
    SimCounters counters() const;
    void reset_counters();
    int oauth_requests() const { return counters().oauth_requests; }
    int chain_requests() const { return counters().chain_requests; }
    int chain_throttled() const { return counters().chain_throttled; }
    int quote_token_requests() const { return counters().quote_token_requests; }
    int metrics_requests() const { return counters().metrics_requests; }
    int ws_connections() const { return counters().ws_connections; }
    int open_ws_connections() const;
    // Called on the simulator's thread right after each FEED_DATA frame goes
    // out, for benchmarks that time the feed from its send; empty for none.
    void set_feed_frame_observer(std::function<void()> observer);

    // Faults, switchable while running.
    void set_never_authorize(bool on);
    void set_reject_next_quote_token(bool on);
    void set_error_5xx_share(double share);
    void set_rest_latency_ms(int ms);
    void set_drop_oauth(bool on);
    void set_close_feed_after_s(int seconds);
    void set_chain_rate(double per_second, double burst = 0, bool retry_after = false);
    void set_oauth_expires_in_s(int seconds);
    void set_keepalive_timeout_s(int seconds);
    void set_stall_feed(bool on);
    void set_feed_keepalive_timeout_s(double seconds);
    // The next `count` answers of requests whose path (with "?" and the decoded
    // query, when there is one) starts with `path_prefix` are `status` with
    // `body` (JSON text; empty gives the broker's error shape).
    // count < 0: until cleared. A Retry-After header is added when retry_after_s >= 0.
    void force_status(const QString& path_prefix, int status, int count = 1, const QByteArray& body = {},
                      int retry_after_s = -1);
    // The next `count` answers under `path_prefix` are 429 with a Retry-After
    // of exactly `retry_after` (seconds, a decimal, an HTTP date, garbage).
    void force_retry_after(const QString& path_prefix, const QByteArray& retry_after, int count = 1);
    void clear_forced_statuses();
    // Invalidates every access token issued so far (clients must refresh).
    void expire_access_tokens();
    // Closes every open DXLink connection (normal close).
    void close_feed_connections();
    // Sends one kind of malformed input on every DXLink connection whose feed
    // channel is open (the counter feed_injected counts the sessions served):
    //   "garbage"        a text frame that is not JSON
    //   "nested"         a FEED_DATA whose data nests 200,000 arrays deep
    //   "oversized"      a FEED_DATA of 17 MiB, past any client's sane limit
    //   "wrong_types"    frames whose members have the wrong JSON types
    //   "unknown_event"  an event type the client never asked for, announced and sent
    // False for an unknown kind.
    bool inject_feed_frame(const QString& kind);
    static const QStringList& feed_fault_kinds();
    // Messages the DXLink clients sent, in arrival order over all connections:
    // the message type, with ":<entries added>" for FEED_SUBSCRIPTION.
    QStringList feed_messages() const;
    // The symbols whose `event_type` events ("Quote", "Summary", …) some open
    // DXLink channel is subscribed to right now, sorted.
    QStringList feed_subscribed(const QString& event_type) const;

    // Applies fault members of a JSON object (the control endpoint's body):
    // never_authorize, reject_next_quote_token, error_5xx_share, rest_latency_ms,
    // drop_oauth, close_feed_after_s, chain_rate_per_s, chain_burst, retry_after,
    // oauth_expires_in_s, keepalive_timeout_s, stall_feed, feed_keepalive_timeout_s, expire_access_tokens,
    // close_feed_connections, inject_feed (a kind of inject_feed_frame), force_status {path, status,
    // count, body, retry_after (whole seconds, or a text sent as it stands)}.
    // Returns false with a reason for a malformed object.
    bool apply_faults(const QByteArray& json, QString* why = nullptr);

private:
    std::shared_ptr<SimState> m_state;
    std::unique_ptr<QThread> m_thread;
    SimHttpServer* m_server = nullptr; // lives on m_thread
    QString m_error;
};

} // namespace kestrive::sim
