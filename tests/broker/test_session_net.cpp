// ApiSession and its workers against kestrive-sim, with the settings pointing at it.
#include "session/api_session.h"
#include "session/session_workers.h"

#include "log_capture.h"
#include "sim_fixture.h"

#include <QSignalSpy>

#include <cmath>
#include <limits>
#include <thread>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

const QString REJECTED = u"Tastytrade rejected these credentials. Check the client secret and refresh token, "
                         "and that the grant hasn't been revoked."_s;

// The base SetUp runs first and the settings are rewritten after it, so an ApiSession built in a
// test body finds them already in place. AuthWorkerOutcomes and the server error test call
// point_settings_at() again with an address of their own before they build a session.
class SessionNet : public test::SimTest {
protected:
    void SetUp() override
    {
        test::SimTest::SetUp();
        point_settings_at();
    }
};

} // namespace

// Maps raw error text and a host name to the text shown to the user. A 400 or 401 carrying an
// OAuth error code becomes the credentials message, even with the code in mixed case as in
// INVALID_grant. The transport failures all become one message naming the host, and other text
// passes through.
TEST(AuthFailureMessage, KindsInOrder)
{
    const QString unreachable = u"Could not reach api.example.com. Check your connection."_s;
    // The prefix is 28 characters, so the text is 428 long and must come back cut to its first
    // 300. QString counts UTF-16 units, so each é counts as one although it takes two bytes in
    // UTF-8.
    const QString long_text = u"OAuth refresh failed (500): "_s + QString(400, u'é');
    const struct {
        QString error;
        QString message;
    } cases[] = {
        {u"OAuth refresh failed (401): {\"error_code\":\"invalid_client\"}"_s, REJECTED},
        {u"OAuth refresh failed (400): {\"error_code\":\"INVALID_grant\"}"_s, REJECTED},
        {u"request timed out: Timeout was reached"_s, unreachable},
        {u"connection failed: Couldn't connect to server"_s, unreachable},
        {u"could not resolve host: Couldn't resolve host name"_s, unreachable},
        {u"ssl error: SSL connect error"_s, unreachable},
        {u"network error: Failure when receiving data"_s, unreachable},
        {long_text, long_text.left(300)},
        {u"Tastytrade OAuth credentials are not set"_s, u"Tastytrade OAuth credentials are not set"_s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth_failure_message(c.error, u"api.example.com"_s), c.message) << c.error.toStdString();
}

// Setting an equal secret and refresh token again must leave both clients alone. Changing just the
// refresh token is enough to drop them, and the next ensure_sdk() builds a new one.
TEST_F(SessionNet, SameGrantKeepsClientsAndANewGrantDropsBoth)
{
    ApiSession session;
    // peek() reports the current client without building one, while ensure() builds on demand and
    // throws when no credentials are set.
    EXPECT_EQ(session.peek(), nullptr);
    EXPECT_THROW(session.ensure(), std::runtime_error);
    session.set_credentials(secret(), refresh());
    const auto api = session.ensure();
    const auto market_data = session.ensure_sdk();
    session.set_credentials(secret(), refresh());
    EXPECT_EQ(session.peek(), api);
    EXPECT_EQ(session.ensure_sdk(), market_data);
    EXPECT_EQ(m_sim.oauth_requests(), 1); // the reference session has not needed a token yet
    session.set_credentials(secret(), u"another"_s);
    EXPECT_EQ(session.peek(), nullptr);
    EXPECT_NE(session.ensure_sdk(), market_data);
}

// Both threads may find no client yet. The single OAuth request shows that the loser of the race
// gets the winner's client instead of building a second one and discarding it.
TEST_F(SessionNet, TwoThreadsEnsureBuildOneClientWithOneOAuthRequest)
{
    ApiSession session;
    session.set_credentials(secret(), refresh());
    std::shared_ptr<TastytradeAPI> a, b;
    std::thread first([&] { a = session.ensure(); });
    std::thread second([&] { b = session.ensure(); });
    // Each thread writes one of the two pointers, and they are read only after both joins, so the
    // test needs no lock of its own.
    first.join();
    second.join();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(m_sim.oauth_requests(), 1);
}

// A failed sign-in must not leave a half-built client for peek() to hand out, nor spoil the
// session. The same object succeeds once the secret is corrected.
TEST_F(SessionNet, FailedEnsureLeavesNothingAndACorrectedGrantSucceeds)
{
    ApiSession session;
    session.set_credentials(u"wrong"_s, refresh());
    EXPECT_THROW(session.ensure(), std::exception);
    EXPECT_EQ(session.peek(), nullptr);
    session.set_credentials(secret(), refresh());
    EXPECT_NE(session.ensure(), nullptr);
    EXPECT_NE(session.peek(), nullptr);
}

TEST_F(SessionNet, SetChainTtlSeedsTheCacheOnce)
{
    nlohmann::ordered_json settings = load_settings();
    // The setting is in days while chain_ttl() is in seconds. It has to be saved before the
    // session is built, and with zero the new client does not read the cache file.
    settings["chain_cache_ttl_days"] = 0;
    save_settings(settings);
    ApiSession session;
    EXPECT_EQ(session.chain_ttl(), 0);
    session.set_credentials(secret(), refresh());
    const auto api = session.ensure();
    EXPECT_FALSE(api->chains().loaded_from_disk());

    const QByteArray blob = deflate_level1("[]");
    const double now = wall_clock_now();
    save_chain_cache({{u"A"_s, ChainCacheEntry{blob, now}}, {u"B"_s, ChainCacheEntry{blob, now}}});
    session.set_chain_ttl(-5);
    EXPECT_FALSE(api->chains().loaded_from_disk());
    // The fraction is cut off, giving 86400 seconds, or one day. Going from zero to a positive
    // lifetime is what loads the two saved entries; the negative value before it loaded nothing.
    session.set_chain_ttl(86400.7);
    EXPECT_EQ(session.chain_ttl(), 86400);
    EXPECT_TRUE(api->chains().loaded_from_disk());
    EXPECT_EQ(api->chains().stats()["entries"], 2);
    // The file now holds only C. If the second raise read it again, the entry count would no
    // longer be 2.
    save_chain_cache({{u"C"_s, ChainCacheEntry{blob, now}}});
    session.set_chain_ttl(2 * 86400);
    EXPECT_EQ(api->chains().stats()["entries"], 2);
}

TEST_F(SessionNet, SetChainTtlTakesOutOfRangeNumbers)
{
    nlohmann::ordered_json settings = load_settings();
    settings["chain_cache_ttl_days"] = 0;
    save_settings(settings);
    ApiSession session;
    session.set_credentials(secret(), refresh());
    const auto api = session.ensure();
    // NaN and minus infinity have no usable integer value, and converting such a double to an
    // integer is undefined in C++, so they must be turned into 0 first.
    for (double nothing : {std::nan(""), -std::numeric_limits<double>::infinity(), 0.0}) {
        session.set_chain_ttl(nothing);
        EXPECT_EQ(session.chain_ttl(), 0);
    }
    EXPECT_FALSE(api->chains().loaded_from_disk());
    for (double forever : {1e300, std::numeric_limits<double>::infinity()}) {
        session.set_chain_ttl(forever);
        // A hundred years is 3,153,600,000 seconds, more than a 32-bit int holds, hence the LL.
        // Huge and infinite lifetimes must end as a large finite number and not wrap round to a
        // small or negative one.
        EXPECT_GT(session.chain_ttl(), 100LL * 365 * 86400);
    }
    EXPECT_TRUE(api->chains().loaded_from_disk());
}

// The chain fetched here exists only in the client's memory, so reset() has to write it out before
// letting the client go. The one entry read back from disk shows that order.
TEST_F(SessionNet, ResetSavesTheChainCacheAndDropsBothClients)
{
    ApiSession session;
    session.set_credentials(secret(), refresh());
    session.ensure()->get_option_chain(m_sim.market().tickers().at(0));
    session.ensure_sdk();
    session.reset();
    EXPECT_EQ(session.peek(), nullptr);
    EXPECT_EQ(load_chain_cache().size(), 1u);
}

TEST_F(SessionNet, AuthWorkerOutcomes)
{
    const quint16 dead = test::refused_port();
    const struct {
        const char* name;
        QString base_url;
        QString secret;
        QString failure; // empty: success
    } cases[] = {
        {"good", m_sim.base_url(), secret(), {}},
        {"rejected", m_sim.base_url(), u"wrong"_s, REJECTED},
        {"refused", u"http://127.0.0.1:%1"_s.arg(dead), secret(),
         u"Could not reach 127.0.0.1. Check your connection."_s},
    };
    for (const auto& c : cases) {
        point_settings_at(c.base_url);
        // The worker is given a pointer to the session, so the session is declared first and
        // destroyed last.
        ApiSession session;
        session.set_credentials(c.secret, refresh());
        AuthWorker worker(&session);
        QSignalSpy ok(&worker, &AuthWorker::succeeded);
        QSignalSpy failed(&worker, &AuthWorker::failed);
        worker.start();
        // Waits for the thread to end and for exactly one of the two signals, so a worker that
        // emitted both would time out here.
        ASSERT_TRUE(test::wait_until([&] { return worker.isFinished() && ok.size() + failed.size() == 1; },
                                     std::chrono::seconds(30)))
            << c.name;
        if (c.failure.isEmpty()) {
            EXPECT_EQ(ok.size(), 1) << c.name;
        } else {
            ASSERT_EQ(failed.size(), 1) << c.name;
            EXPECT_EQ(failed.at(0).at(0).toString(), c.failure) << c.name;
        }
    }
}

TEST_F(SessionNet, OAuthServerErrorOutsideTheBrokersFormShowsItsLength)
{
    // The body is valid JSON but has no error_code. It is 10 + 500 + 2 = 512 bytes long, and the
    // message gives that size instead of quoting the text.
    const QByteArray body = "{\"error\":\"" + QByteArray(500, 'x') + "\"}";
    test::FixedOAuthServer failing(500, body);
    point_settings_at(failing.base_url());
    ApiSession session;
    session.set_credentials(secret(), refresh());
    AuthWorker worker(&session);
    QSignalSpy failed(&worker, &AuthWorker::failed);
    worker.start();
    ASSERT_TRUE(test::wait_until([&] { return failed.size() == 1; }, std::chrono::seconds(30)));
    // The signal can arrive before run() has returned, and destroying a QThread that is still
    // running aborts the program.
    worker.wait();
    EXPECT_EQ(failed.at(0).at(0).toString(),
              u"OAuth refresh failed (500): answer of %1 bytes, not the broker's error form"_s.arg(body.size()));
}

TEST_F(SessionNet, CalendarWorkerWithAndWithoutCredentials)
{
    for (const bool with_grant : {false, true}) {
        ApiSession session;
        if (with_grant)
            session.set_credentials(secret(), refresh());
        test::LogCapture capture;
        MarketCalendarWorker worker(&session);
        // The outer optional tells whether the signal has come, the inner one whether it carried a
        // calendar. Without credentials the worker still emits, with an empty calendar.
        std::optional<std::optional<MarketCalendar>> got;
        // The worker object lives in the test's thread, so as the context it makes Qt queue a
        // signal emitted from run() and call the lambda here. got is therefore never written from
        // the other thread.
        QObject::connect(&worker, &MarketCalendarWorker::calendarReady, &worker,
                         [&](const std::optional<MarketCalendar>& calendar) { got = calendar; });
        worker.start();
        ASSERT_TRUE(test::wait_until([&] { return got.has_value() && worker.isFinished(); }, std::chrono::seconds(30)));
        EXPECT_EQ(got->has_value(), with_grant);
        if (with_grant)
            EXPECT_TRUE(capture.has(u"INFO Market calendar: %1 holidays, "_s.arg((*got)->holidays.size())));
        else
            EXPECT_TRUE(
                capture.has(u"WARN Market calendar: auth not ready (Tastytrade OAuth credentials are not set)"_s));
    }
}
