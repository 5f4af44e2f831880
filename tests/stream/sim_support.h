#pragma once

// The simulator and a real REST client against it, for the socket tests.
#include "broker/tastytrade_api.h"
#include "sim_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QStringList>

#include <atomic>
#include <memory>
#include <vector>

namespace kestrive::test {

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

class SimTest : public ::testing::Test {
protected:
    // Tests adjust m_config before calling start_sim().
    void start_sim()
    {
        ASSERT_TRUE(m_sim.start(m_config)) << m_sim.error().toStdString();
        TastytradeOptions options;
        options.base_url = m_sim.base_url();
        m_api = std::make_shared<TastytradeAPI>(m_config.client_secret, m_config.refresh_token, 0.0, options);
        m_tokens = std::make_shared<RecordingTokenSource>(m_api);
    }

    // Liquid call symbols (a bid on the feed) from the simulator's chains.
    QStringList liquid_options(int count, bool liquid = true);
    QStringList equities(int count) const { return m_sim.market().tickers().mid(0, count); }

    TempHome m_home;
    sim::SimConfig m_config;
    sim::SimServer m_sim;
    std::shared_ptr<TastytradeAPI> m_api;
    std::shared_ptr<RecordingTokenSource> m_tokens;
};

} // namespace kestrive::test
