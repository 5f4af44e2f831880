#pragma once
// The in-process simulator on loopback for the socket and window tests: a
// fixture per test with a private HOME, and the small servers and clients
// around it.

#include "base/config.h"
#include "broker/tastytrade_api.h"
#include "sim_server.h"
#include "test_support.h"

#include <QEventLoop>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace kestrive::test {

// A private HOME and a fresh simulator with static prices for each test.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_config.tick_rate_hz = 0;
        start_sim();
    }

    void start_sim() { ASSERT_TRUE(m_sim.start(m_config)) << m_sim.error().toStdString(); }

    // Points the settings' broker URL at `url` (the simulator by default).
    void point_settings_at(const QString& url = {})
    {
        nlohmann::ordered_json settings = load_settings();
        settings["api_base_url"] = (url.isEmpty() ? m_sim.base_url() : url).toStdString();
        save_settings(settings);
    }

    QString secret() const { return m_sim.config().client_secret; }
    QString refresh() const { return m_sim.config().refresh_token; }

    // Liquid call symbols (a bid on the feed) from the simulator's chains, or
    // illiquid ones with `liquid` false.
    QStringList liquid_options(int count, bool liquid = true)
    {
        QStringList out;
        for (const QString& ticker : m_sim.market().tickers()) {
            QStringList calls;
            collect_calls(m_sim.market().nested_chain(ticker), calls);
            for (const QString& s : calls) {
                const auto q = m_sim.market().quote(s);
                const bool has_bid = q && q->bid > 0.0;
                if (liquid ? (has_bid && !m_sim.market().is_illiquid(s)) : m_sim.market().is_illiquid(s))
                    out << s;
                if (out.size() >= count)
                    return out;
            }
        }
        return out;
    }
    QStringList equities(int count) const { return m_sim.market().tickers().mid(0, count); }

    TempHome m_home;
    sim::SimConfig m_config;
    sim::SimServer m_sim;

private:
    static void collect_calls(const nlohmann::ordered_json& node, QStringList& out)
    {
        if (node.is_object()) {
            for (auto it = node.begin(); it != node.end(); ++it) {
                if (it.key() == "call-streamer-symbol" && it->is_string())
                    out << QString::fromStdString(it->get<std::string>());
                else
                    collect_calls(*it, out);
            }
        } else if (node.is_array()) {
            for (const auto& child : node)
                collect_calls(child, out);
        }
    }
};

// Passes every request on to the real client and remembers the force flags.
class RecordingTokenSource : public QuoteTokenSource {
public:
    explicit RecordingTokenSource(std::shared_ptr<QuoteTokenSource> inner) : m_inner(std::move(inner)) {}

    std::optional<QuoteTokenRecord> get_quote_token(bool force_refresh = false) override
    {
        {
            QMutexLocker lock(&m_mutex);
            m_forces.push_back(force_refresh);
        }
        if (m_refuse.load())
            return std::nullopt;
        return m_inner->get_quote_token(force_refresh);
    }

    std::vector<bool> forces() const
    {
        QMutexLocker lock(&m_mutex);
        return m_forces;
    }
    void set_refuse(bool on) { m_refuse = on; }

private:
    std::shared_ptr<QuoteTokenSource> m_inner;
    mutable QMutex m_mutex;
    std::vector<bool> m_forces;
    std::atomic<bool> m_refuse{false};
};

// For the feed tests, which configure the simulator (m_config) before they
// start it: start_sim() then also makes a real REST client against it and a
// recorder of its quote-token requests.
class SimClientTest : public SimTest {
protected:
    void SetUp() override {}

    void start_sim()
    {
        SimTest::start_sim();
        TastytradeOptions options;
        options.base_url = m_sim.base_url();
        m_api = std::make_shared<TastytradeAPI>(m_config.client_secret, m_config.refresh_token, 0.0, options);
        m_tokens = std::make_shared<RecordingTokenSource>(m_api);
    }

    std::shared_ptr<TastytradeAPI> m_api;
    std::shared_ptr<RecordingTokenSource> m_tokens;
};

// A loopback port with nothing listening on it.
inline quint16 refused_port()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// A real HTTP server on its own thread that answers POST /oauth/token with a
// fixed status and body (the simulator answers OAuth only honestly).
class FixedOAuthServer {
public:
    FixedOAuthServer(int status, QByteArray body)
    {
        QSemaphore ready;
        m_thread.reset(QThread::create([this, status, body, &ready] {
            QHttpServer server;
            server.route(QStringLiteral("/oauth/token"), [status, body] {
                return QHttpServerResponse("application/json", body, QHttpServerResponse::StatusCode(status));
            });
            m_port = server.listen(QHostAddress::LocalHost, 0);
            ready.release();
            QEventLoop loop;
            loop.exec();
        }));
        m_thread->start();
        ready.acquire();
    }
    ~FixedOAuthServer()
    {
        m_thread->quit();
        m_thread->wait();
    }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    std::unique_ptr<QThread> m_thread;
    quint16 m_port = 0;
};

} // namespace kestrive::test
