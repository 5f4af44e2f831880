#pragma once

#include "base/config.h"
#include "sim_server.h"
#include "test_support.h"

#include <QEventLoop>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QSemaphore>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace kestrive::test {

// A private HOME and a fresh simulator with static prices for each test.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::SimConfig config;
        config.tick_rate_hz = 0;
        ASSERT_TRUE(m_sim.start(config)) << m_sim.error().toStdString();
    }

    // Points the settings' broker URL at `url` (the simulator by default).
    void point_settings_at(const QString& url = {})
    {
        nlohmann::ordered_json settings = load_settings();
        settings["api_base_url"] = (url.isEmpty() ? m_sim.base_url() : url).toStdString();
        save_settings(settings);
    }

    QString secret() const { return m_sim.config().client_secret; }
    QString refresh() const { return m_sim.config().refresh_token; }

    TempHome m_home;
    sim::SimServer m_sim;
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
