// The REST client's shared parts under many threads: the pooled HTTP client,
// the access-token refresh, the quote-token cache and the chain path with its
// pacer and cache. The simulator runs as a separate process, so the only
// threads in this one are the test's and libcurl's: what ThreadSanitizer sees
// here is our own synchronisation, with no Qt event loop in between.
#include "base/config.h"
#include "broker/http_client.h"
#include "broker/oauth.h"
#include "broker/tastytrade_api.h"
#include "session/api_session.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

const QString SECRET = u"sim-client-secret"_s;
const QString REFRESH = u"sim-refresh-token"_s;
const QStringList TICKERS = {u"SPY"_s,  u"QQQ"_s,  u"IWM"_s,  u"AAPL"_s, u"MSFT"_s,
                             u"NVDA"_s, u"TSLA"_s, u"AMZN"_s, u"META"_s, u"GOOGL"_s};

// kestrive-sim in its own process, static prices, any free port.
class SimProcess {
public:
    SimProcess()
    {
        // The simulator serves from a Qt event loop; under ThreadSanitizer its
        // own reports are about that loop, not about the clients tested here.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"TSAN_OPTIONS"_s, u"report_bugs=0"_s);
        m_process.setProcessEnvironment(env);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_base_url = test::start_sim_process(
            m_process, {u"--port"_s, u"0"_s, u"--tick-rate"_s, u"0"_s, u"--seed"_s, u"3"_s}, std::chrono::seconds(60));
    }
    ~SimProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(10000);
    }

    const QString& base_url() const { return m_base_url; }

    int counter(const char* name) const
    {
        HttpClient http(1);
        const HttpResponse r = http.get(m_base_url + u"/_sim/stats"_s, 10.0, false);
        const auto stats = nlohmann::json::parse(r.body.toStdString(), nullptr, false);
        return stats.is_object() && stats.contains(name) ? stats[name].get<int>() : -1;
    }

private:
    QProcess m_process;
    QString m_base_url;
};

class BrokerStress : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_sim.base_url().isEmpty()) << "kestrive-sim did not start"; }

    test::TempHome m_home;
    SimProcess m_sim;
};

// Runs body(t) on `threads` threads released together; returns when all are done.
template <typename Body>
void crowd(int threads, Body body)
{
    std::latch go(1);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            go.wait();
            body(t);
        });
    go.count_down();
    for (auto& t : running)
        t.join();
}

// A request answered by status, or the transport error's text.
QString outcome(HttpClient& http, const QString& url)
{
    try {
        return QString::number(http.get(url, 30.0).status);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

// More callers than pooled connections, while the bearer is replaced under
// them: every request gets through with a whole header and a pooled handle.
TEST_F(BrokerStress, PooledClientUnderManyThreadsWhileTheBearerChanges)
{
    HttpClient http(3);
    AccessToken token(http, m_sim.base_url(), SECRET, REFRESH);
    token.refresh();
    const QStringList paths = {u"/market-time/equities/holidays"_s, u"/api-quote-tokens"_s,
                               u"/market-metrics?symbols=AAPL,MSFT"_s};
    std::mutex failures_mutex;
    QStringList failures;
    std::atomic<int> answered{0};
    crowd(9, [&](int t) {
        for (int i = 0; i < 10; ++i) {
            if (t == 0 && i % 2 == 0) {
                token.refresh();
                continue;
            }
            const QString got = outcome(http, m_sim.base_url() + paths[(t + i) % paths.size()]);
            if (got == u"200"_s) {
                ++answered;
            } else {
                std::lock_guard lock(failures_mutex);
                failures << got;
            }
        }
    });
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u"; "_s).toStdString();
    EXPECT_EQ(answered.load(), 8 * 10 + 5);
    EXPECT_EQ(m_sim.counter("oauth_requests"), 1 + 5);
    EXPECT_EQ(m_sim.counter("unauthorized"), 0);
}

// Each time the wall clock passes the token's expiry, a crowd of callers
// makes exactly one refresh between them and every request carries a token.
TEST_F(BrokerStress, OneAccessTokenRefreshPerExpiryHoweverManyAsk)
{
    std::atomic<double> clock{0.0};
    HttpClient http(8);
    AccessToken token(http, m_sim.base_url(), SECRET, REFRESH, [&] { return clock.load(); });
    constexpr int ROUNDS = 5;
    std::atomic<int> ok{0};
    for (int round = 0; round < ROUNDS; ++round) {
        clock = 100000.0 * round;
        crowd(8, [&](int) {
            token.ensure();
            if (token.has_token() && token.expiry() > clock.load()
                && outcome(http, m_sim.base_url() + u"/market-time/equities/holidays"_s) == u"200"_s)
                ++ok;
        });
    }
    EXPECT_EQ(ok.load(), ROUNDS * 8);
    EXPECT_EQ(m_sim.counter("oauth_requests"), ROUNDS);
}

// Scan workers, the live client and the fetch all asking for quote tokens and
// chains at once, while saves and the GUI's cache actions run: one quote-token
// request per expiry, one access-token refresh per expiry, and every chain
// handed out whole and the same for one symbol.
TEST_F(BrokerStress, QuoteTokensChainsAndSavesFromManyThreads)
{
    const double start = double(QDateTime::currentSecsSinceEpoch());
    std::atomic<double> clock{start};
    TastytradeOptions options;
    options.base_url = m_sim.base_url();
    options.wall_clock = [&] { return clock.load(); };
    options.sleep = [](double) {};
    TastytradeAPI api(SECRET, REFRESH, CHAIN_TTL_DEFAULT_SECS, options);

    constexpr int ROUNDS = 4;
    std::mutex chains_mutex;
    std::map<QString, CompactChain> first_seen;
    std::atomic<int> tokens{0};
    std::atomic<int> chains{0};
    std::atomic<int> mismatched{0};
    for (int round = 0; round < ROUNDS; ++round) {
        // Past both tokens' expiries: each round refreshes each once.
        clock = start + 1e6 * (round + 1);
        crowd(8, [&](int t) {
            if (auto record = api.get_quote_token(); record && record->contains("token"))
                ++tokens;
            const QString& symbol = TICKERS[(t + round) % TICKERS.size()];
            const CompactChain chain = api.get_option_chain(symbol, 5, 30.0, 1e9);
            if (!chain.empty()) {
                ++chains;
                std::lock_guard lock(chains_mutex);
                const auto [it, inserted] = first_seen.emplace(symbol, chain);
                if (!inserted && it->second != chain)
                    ++mismatched;
            }
            switch (t) {
            case 0: api.save_chains(); break;
            case 1: api.chains().invalidate({TICKERS[round]}); break;
            case 2:
                api.chains().stats();
                api.rate().stats();
                break;
            case 3:
                if (round == 2)
                    api.chains().clear();
                break;
            default: break;
            }
        });
    }
    api.save_chains();

    EXPECT_EQ(tokens.load(), ROUNDS * 8);
    EXPECT_EQ(chains.load(), ROUNDS * 8);
    EXPECT_EQ(mismatched.load(), 0);
    EXPECT_EQ(m_sim.counter("quote_token_requests"), ROUNDS);
    EXPECT_EQ(m_sim.counter("oauth_requests"), 1 + ROUNDS);
    EXPECT_FALSE(load_chain_cache().empty());
}

// Workers building the REST client through the session while others peek
// at it and save its cache: one client and one sign-in round trip for all.
TEST_F(BrokerStress, SessionBuildsOneClientForTheWholeCrowd)
{
    nlohmann::ordered_json settings = load_settings();
    settings["api_base_url"] = m_sim.base_url().toStdString();
    save_settings(settings);
    ApiSession session;
    session.set_credentials(SECRET, REFRESH);
    std::mutex seen_mutex;
    std::set<TastytradeAPI*> built;
    crowd(8, [&](int t) {
        for (int i = 0; i < 5; ++i) {
            if (t % 2 == 0) {
                TastytradeAPI* api = session.ensure().get();
                std::lock_guard lock(seen_mutex);
                built.insert(api);
            } else {
                session.peek();
                session.save_chain_cache();
                session.chain_ttl();
            }
        }
    });
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(session.peek().get(), *built.begin());
    EXPECT_EQ(m_sim.counter("oauth_requests"), 1);
    session.reset();
    EXPECT_EQ(session.peek(), nullptr);
}

} // namespace
