// The simulator as a server on loopback: REST shapes, auth, rate limit, faults and DXLink.
#include "sim_server.h"
#include "sim_test_client.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cmath>

using namespace kestrive::sim;
using namespace kestrive::sim::test;
using kestrive::test::wait_until;
using json = nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

// Pins the seed and the date so that two servers started from this config build the same market.
// Tests that need another setting change a copy of it, and SameSeedServesTheSameChains changes the
// seed alone to get different chains.
SimConfig static_config()
{
    SimConfig c;
    c.seed = 11;
    c.today = QDate(2026, 3, 2);
    return c;
}

// GoogleTest builds a fresh fixture for each test, so counters, faults and tokens left behind by
// one test cannot reach the next. A test may therefore end with a fault still switched on.
class SimServerTest : public ::testing::Test {
protected:
    // Must run before the other helpers, since they need the server's address and the bearer it
    // issues. It returns void because the ASSERT macros leave by a plain return; that return ends
    // this method, not the test that called it.
    void start(const SimConfig& c = static_config())
    {
        ASSERT_TRUE(sim.start(c)) << sim.error().toStdString();
        bearer = sign_in(nam, sim);
        ASSERT_FALSE(bearer.isEmpty());
    }
    // Takes the token explicitly, for calls that must not use the fixture's bearer. The path is
    // appended to the base URL as it stands, so it has to begin with a slash.
    HttpResult get(const QString& path, const QByteArray& token)
    {
        return http(nam, u"GET"_s, sim.base_url() + path, token);
    }
    HttpResult get(const QString& path) { return get(path, bearer); }

    // A liquid and an illiquid call of a ticker.
    std::pair<QString, QString> liquid_and_illiquid(const QString& ticker)
    {
        // Each string keeps the first match and ignores later ones, while the loops run through
        // all strikes. A kind that is not found stays empty, so callers check both strings before
        // subscribing.
        QString liquid, illiquid;
        // The pointer is used unchecked, so the ticker must be one that the simulated market
        // holds.
        const SimTicker* t = sim.market().ticker(ticker);
        for (const auto& e : t->expirations) {
            for (const auto& k : e.strikes) {
                if (sim.market().is_illiquid(k.call_streamer))
                    illiquid = illiquid.isEmpty() ? k.call_streamer : illiquid;
                else
                    liquid = liquid.isEmpty() ? k.call_streamer : liquid;
            }
        }
        return {liquid, illiquid};
    }

    // Members are destroyed in reverse order, so the network manager goes before the server it
    // talks to.
    SimServer sim;
    QNetworkAccessManager nam;
    QByteArray bearer;
};

// JSON has no NaN literal, so the feed sends a missing price as the string "NaN". That becomes a
// real NaN and a number passes through; anything else, such as the string "1.25", becomes -1 and
// then fails the price checks.
double as_number(const json& v)
{
    if (v.is_number())
        return v.get<double>();
    return v.is_string() && v.get<std::string>() == "NaN" ? std::nan("") : -1;
}

} // namespace

// Posts each grant body without a bearer and checks either the error members or the token members,
// depending on the case. A wrong value in a known grant gives 401, while an unsupported or
// incomplete request gives 400.
TEST_F(SimServerTest, OAuthChecksTheGrantAndAnswersInTheBrokersShapes)
{
    start();
    struct Case {
        const char* name;
        json body;
        int status;
        // Null marks a case that must succeed and selects the token checks below.
        const char* error_code;
    };
    const Case cases[] = {
        {"good",
         {{"grant_type", "refresh_token"},
          {"client_secret", "sim-client-secret"},
          {"refresh_token", "sim-refresh-token"}},
         200,
         nullptr},
        {"sdk adds scope",
         {{"grant_type", "refresh_token"},
          {"client_secret", "sim-client-secret"},
          {"refresh_token", "sim-refresh-token"},
          {"scope", "read"}},
         200,
         nullptr},
        {"bad refresh token",
         {{"grant_type", "refresh_token"}, {"client_secret", "sim-client-secret"}, {"refresh_token", "x"}},
         401,
         "invalid_grant"},
        {"bad secret",
         {{"grant_type", "refresh_token"}, {"client_secret", "x"}, {"refresh_token", "sim-refresh-token"}},
         401,
         "invalid_client"},
        {"other grant",
         {{"grant_type", "password"}, {"client_secret", "sim-client-secret"}, {"refresh_token", "sim-refresh-token"}},
         400,
         "unsupported_grant_type"},
        {"missing member", {{"grant_type", "refresh_token"}}, 400, "invalid_request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r =
            http(nam, u"POST"_s, sim.base_url() + u"/oauth/token"_s, {}, QByteArray::fromStdString(c.body.dump()));
        EXPECT_EQ(r.status, c.status);
        const json j = r.json();
        // The value() calls supply a default for an absent member, so a missing error code shows
        // up as a failed comparison with an empty string instead of an exception that would end
        // the loop.
        if (c.error_code) {
            EXPECT_EQ(j.value("error_code", std::string()), c.error_code);
            EXPECT_TRUE(j.contains("error_description"));
        } else {
            EXPECT_FALSE(j.value("access_token", std::string()).empty());
            EXPECT_EQ(j.value("expires_in", 0), 900);
            EXPECT_EQ(j.value("token_type", std::string()), "Bearer");
        }
    }
}

// Sends hand-written request bytes, because QNetworkAccessManager adds a User-Agent of its own and
// could not show what happens without one. The cases leave out one header at a time.
TEST_F(SimServerTest, EveryCallNeedsAUserAgentAndAllButOAuthABearer)
{
    start();
    // Shared header line with its own CRLF. Each request below must still end with an empty line,
    // or the server would keep waiting for more headers.
    const QByteArray host = "Host: 127.0.0.1\r\n";
    // Kept in one variable because the Content-Length headers are computed from its size; body and
    // length must agree for the server to read the whole grant.
    const QByteArray grant =
        R"({"grant_type":"refresh_token","client_secret":"sim-client-secret","refresh_token":"sim-refresh-token"})";
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    const Case cases[] = {
        {"no user agent", "GET /api-quote-tokens HTTP/1.1\r\n" + host + "Authorization: Bearer " + bearer + "\r\n\r\n",
         401},
        {"no user agent on oauth",
         "POST /oauth/token HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: "
             + QByteArray::number(grant.size()) + "\r\n\r\n" + grant,
         401},
        {"no bearer", "GET /api-quote-tokens HTTP/1.1\r\n" + host + "User-Agent: t\r\n\r\n", 401},
        {"accounts without bearer", "GET /customers/me/accounts HTTP/1.1\r\n" + host + "User-Agent: t\r\n\r\n", 401},
        {"positions without bearer", "GET /accounts/5WT00001/positions HTTP/1.1\r\n" + host + "User-Agent: t\r\n\r\n",
         401},
        {"wrong bearer",
         "GET /market-metrics?symbols=SPY HTTP/1.1\r\n" + host + "User-Agent: t\r\nAuthorization: Bearer nope\r\n\r\n",
         401},
        {"good",
         "GET /market-time/equities/holidays HTTP/1.1\r\n" + host + "User-Agent: t\r\nAuthorization: Bearer " + bearer
             + "\r\n\r\n",
         200},
        {"oauth without bearer",
         "POST /oauth/token HTTP/1.1\r\n" + host + "User-Agent: t\r\nContent-Type: application/json\r\nContent-Length: "
             + QByteArray::number(grant.size()) + "\r\n\r\n" + grant,
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw_status(sim.port(), c.request), c.status);
    }
    // Comes after the table because it makes the fixture's bearer useless: the token that the
    // "good" case had accepted now gets 401.
    sim.expire_access_tokens();
    EXPECT_EQ(get(u"/api-quote-tokens"_s).status, 401);
}

TEST_F(SimServerTest, RestAnswersCarryTheBrokersShapes)
{
    start();
    const auto chain = get(u"/option-chains/AAPL/nested"_s);
    ASSERT_EQ(chain.status, 200);
    const json items = chain.json()["data"]["items"];
    // Guards the indexing below. On a const json value, operator[] with a missing index or key is
    // undefined behaviour, not an exception.
    ASSERT_TRUE(items.is_array() && !items.empty());
    // Refers into items, which has to outlive it; that is why the parsed answer is kept in a
    // variable of its own.
    const json& exp = items[0]["expirations"][0];
    EXPECT_TRUE(exp["expiration-date"].is_string());
    EXPECT_TRUE(exp["days-to-expiration"].is_number());
    const json& k = exp["strikes"][0];
    // Strike prices are strings on the wire, as market caps are further down, whereas
    // days-to-expiration is a number.
    for (const char* f : {"strike-price", "call", "call-streamer-symbol", "put", "put-streamer-symbol"})
        EXPECT_TRUE(k[f].is_string()) << f;
    // An unknown ticker in the path is an error, unlike an unknown symbol in a metrics list, which
    // is left out of an answer that still succeeds.
    EXPECT_EQ(get(u"/option-chains/NOPE/nested"_s).status, 404);

    const json qt = get(u"/api-quote-tokens"_s).json()["data"];
    EXPECT_EQ(QString::fromStdString(qt["dxlink-url"]), sim.dxlink_url());
    for (const char* f : {"token", "level", "issued-at", "expires-at"})
        EXPECT_TRUE(qt[f].is_string()) << f;

    // The list may be written comma-separated or as a repeated symbols[] parameter. Both forms ask
    // for three symbols and must return two, in the order asked for.
    for (const QString& query : {u"symbols=AAPL,NOPE,SPY"_s, u"symbols[]=AAPL&symbols[]=NOPE&symbols[]=SPY"_s}) {
        const json metrics = get(u"/market-metrics?"_s + query).json()["data"]["items"];
        ASSERT_EQ(metrics.size(), 2u) << query.toStdString(); // unknown symbols are absent
        EXPECT_EQ(metrics[0]["symbol"], "AAPL");
        // The member is optional, so its type is checked just where it is present.
        if (metrics[0].contains("market-cap")) {
            EXPECT_TRUE(metrics[0]["market-cap"].is_string());
        }
    }
    const json hol = get(u"/market-time/equities/holidays"_s).json()["data"];
    EXPECT_FALSE(hol["market-holidays"].empty());
    EXPECT_TRUE(hol["market-half-days"].is_array());
    // One for each query form in the loop above: the counter counts requests, not symbols.
    EXPECT_EQ(sim.counters().metrics_requests, 2);
}

// Ties the two REST views together: the positions of each account are read over HTTP, and each
// option leg is looked up in the chain that the market builds for its underlying.
TEST_F(SimServerTest, AccountBookHoldsLegsOfTheServedChains)
{
    start();
    const json accounts = get(u"/customers/me/accounts"_s).json()["data"]["items"];
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0]["account"]["account-number"], "5WT00001");
    EXPECT_EQ(accounts[1]["authority-level"], "owner");
    int legs = 0;
    for (const char* account : {"5WT00001", "5WT00002"}) {
        const json items = get(u"/accounts/%1/positions"_s.arg(QLatin1String(account))).json()["data"]["items"];
        for (const json& p : items) {
            EXPECT_EQ(p["account-number"], account);
            // Positions of other instrument types have no chain entry to look for, so they are
            // checked for their account number alone and do not count as legs.
            if (p["instrument-type"] != "Equity Option")
                continue;
            ++legs;
            // Every leg is an option the chain of its underlying lists.
            const QString underlying = QString::fromStdString(p["underlying-symbol"].get<std::string>());
            // Searches the chain's serialized text for the symbol, which avoids walking through
            // expirations and strikes for both calls and puts.
            EXPECT_NE(sim.market().nested_chain(underlying).dump().find(p["symbol"].get<std::string>()),
                      std::string::npos)
                << p.dump();
        }
    }
    // The total over both accounts. It also keeps the test from passing when the position lists
    // are empty and the loop body never runs.
    EXPECT_EQ(legs, 9);
    EXPECT_EQ(get(u"/accounts/NOPE/positions"_s).status, 404);
    // One for the account list, two for the positions and one for the unknown account, so a
    // request answered with 404 is counted as well.
    EXPECT_EQ(sim.counters().account_requests, 4);
}

// Runs three servers side by side: the fixture's and the twin with seed 11, the other with seed
// 12. Whole bodies are compared byte by byte, so the order of members and the number formatting
// must repeat too, not just the values.
TEST_F(SimServerTest, SameSeedServesTheSameChains)
{
    start();
    SimServer twin, other;
    SimConfig c = static_config();
    ASSERT_TRUE(twin.start(c));
    c.seed = 12;
    ASSERT_TRUE(other.start(c));
    for (const char* s : {"AAPL", "SPY", "TSLA"}) {
        const QString path = u"/option-chains/%1/nested"_s.arg(QLatin1String(s));
        const QByteArray mine = get(path).body;
        // Each server issues its own access tokens, so the twin and the other one need a sign-in
        // of their own.
        EXPECT_EQ(http(nam, u"GET"_s, twin.base_url() + path, sign_in(nam, twin)).body, mine) << s;
        EXPECT_NE(http(nam, u"GET"_s, other.base_url() + path, sign_in(nam, other)).body, mine) << s;
    }
}

// Sends 16 chain requests back to back, once with and once without the Retry-After header, and
// compares the client's tally with a token bucket and with the server's counters.
TEST_F(SimServerTest, ChainEndpointThrottlesAtTheConfiguredRate)
{
    SimConfig c = static_config();
    c.chain_rate_per_s = 4;
    c.retry_after = true;
    start(c);
    for (const bool retryAfter : {true, false}) {
        SCOPED_TRACE(retryAfter);
        // Setting the rate again and resetting the counters gives each pass its own starting point
        // on the same server. Without the reset, the second pass would see 32 requests instead of
        // 16.
        sim.set_chain_rate(4, 4, retryAfter);
        sim.reset_counters();
        int ok = 0, throttled = 0;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 16; ++i) {
            const auto r = get(u"/option-chains/SPY/nested"_s);
            if (r.status == 200) {
                ++ok;
            } else {
                ASSERT_EQ(r.status, 429);
                ++throttled;
                // Both sides are booleans: the header must be there when it is configured and
                // absent when it is not.
                EXPECT_EQ(r.retry_after.isEmpty(), !retryAfter);
                if (retryAfter) {
                    // The header counts whole seconds. A wait of a quarter second at 4/s must
                    // still be announced as at least 1, since 0 would invite an immediate retry.
                    EXPECT_GE(r.retry_after.toInt(), 1);
                }
            }
        }
        const double elapsed = clock.elapsed() / 1000.0;
        // The bucket starts full (4) and refills at 4/s.
        EXPECT_GE(ok, 4);
        // The upper limit follows the measured time, so a slow machine does not fail the test.
        // After 0.5 s it is 4 + ceil(2) + 1 = 7, where the last 1 allows for timing at the edges.
        EXPECT_LE(ok, 4 + static_cast<int>(std::ceil(4 * elapsed)) + 1);
        EXPECT_EQ(sim.counters().chain_throttled, throttled);
        // Throttled requests count as requests too, so the total is 16 however many got through.
        EXPECT_EQ(sim.counters().chain_requests, 16);
    }
    // At 4/s a pause of 0.6 s refills about 2.4 requests, enough for the single one that follows.
    QThread::msleep(600);
    EXPECT_EQ(get(u"/option-chains/SPY/nested"_s).status, 200);
}

// Goes through the faults one after another on a running server. The order matters, because a
// fault stays on until its count is used up or it is switched off.
TEST_F(SimServerTest, FaultsSwitchWhileRunning)
{
    start();
    // Applies to paths beginning with the given text, for two matching requests. The quote-token
    // call in between does not match: it succeeds and uses up neither of the two, so the third
    // chain request is the first to succeed.
    sim.force_status(u"/option-chains/"_s, 500, 2);
    EXPECT_EQ(get(u"/option-chains/SPY/nested"_s).status, 500);
    EXPECT_EQ(get(u"/api-quote-tokens"_s).status, 200);
    EXPECT_EQ(get(u"/option-chains/SPY/nested"_s).status, 500);
    EXPECT_EQ(get(u"/option-chains/SPY/nested"_s).status, 200);

    // The last argument comes back as the Retry-After header, here "5".
    sim.force_status(u"/option-chains/"_s, 429, 1, {}, 5);
    const auto throttled = get(u"/option-chains/SPY/nested"_s);
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(throttled.retry_after, "5");

    // A share of 1.0 fails all ordinary requests, so the check does not depend on chance.
    sim.set_error_5xx_share(1.0);
    EXPECT_EQ(get(u"/market-metrics?symbols=SPY"_s).status, 503);
    sim.set_error_5xx_share(0);

    // The loopback control endpoint does the same for a separate process.
    EXPECT_EQ(http(nam, u"POST"_s, sim.base_url() + u"/_sim/faults"_s, {}, R"({"error_5xx_share":1})").status, 200);
    EXPECT_EQ(get(u"/option-chains/SPY/nested"_s).status, 503);
    // Sent while the error share is still 1, yet it gets 400 and not 503: the control endpoint is
    // exempt from the fault it controls, otherwise it could not be used to switch the fault off.
    EXPECT_EQ(http(nam, u"POST"_s, sim.base_url() + u"/_sim/faults"_s, {}, R"({"error_5xx_share":"x"})").status, 400);
    // Clears the errors and adds the delay in one call, so the next request is slow but succeeds.
    EXPECT_TRUE(sim.apply_faults(R"({"error_5xx_share":0,"rest_latency_ms":300})"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(get(u"/option-chains/SPY/nested"_s).status, 200);
    // Only a lower limit is checked, since a busy machine may add any amount of time on top.
    EXPECT_GE(clock.elapsed(), 300);
    sim.set_rest_latency_ms(0);

    sim.set_drop_oauth(true);
    const auto dropped = http(nam, u"POST"_s, sim.base_url() + u"/oauth/token"_s, {}, R"({})");
    // Status 0 means that no HTTP answer arrived at all, in contrast to an error status sent by
    // the server.
    EXPECT_EQ(dropped.status, 0);
}

TEST_F(SimServerTest, TokensEndpointListsEveryIssuedTokenEvenRefusedOnes)
{
    start();
    // Affects the next issued token alone, so the first one fetched below is marked for refusal
    // and the second is not. Both must be listed, in the order they were issued.
    sim.set_reject_next_quote_token(true);
    const std::string refused = get(u"/api-quote-tokens"_s).json()["data"]["token"].get<std::string>();
    const std::string accepted = get(u"/api-quote-tokens"_s).json()["data"]["token"].get<std::string>();
    sim.expire_access_tokens(); // expired access tokens stay listed too

    // Sent without a token: the control endpoint asks for no bearer, which matters here because
    // the access tokens have just expired.
    const auto r = http(nam, u"GET"_s, sim.base_url() + u"/_sim/tokens"_s);
    ASSERT_EQ(r.status, 200);
    const json j = r.json();
    EXPECT_EQ(j["access_tokens"], json::array({bearer.toStdString()}));
    EXPECT_EQ(j["quote_tokens"], json::array({refused, accepted}));
}

// Walks through the protocol step by step: SETUP, AUTH, CHANNEL_REQUEST, FEED_SETUP,
// FEED_SUBSCRIPTION. The probe keeps received messages in a list, and the waits return an index
// into it or a negative number, so comparing two indices proves which message came first.
TEST_F(SimServerTest, DXLinkHandshakeAnnouncesFieldsInTheConfiguredOrderBeforeData)
{
    SimConfig c = static_config();
    // Differs on purpose from the order the client asks for below (symbol, bid, ask), so a client
    // or server that assumes the requested order gets the prices wrong and fails.
    c.field_order.insert(u"Quote"_s, {u"askPrice"_s, u"eventSymbol"_s, u"bidPrice"_s});
    start(c);
    const auto [liquid, illiquid] = liquid_and_illiquid(u"SPY"_s);
    ASSERT_FALSE(liquid.isEmpty());
    ASSERT_FALSE(illiquid.isEmpty());
    const json qt = quote_token(nam, sim, bearer);

    WsProbe ws(QString::fromStdString(qt["dxlink-url"]));
    ASSERT_TRUE(ws.connected());
    ws.send({{"type", "SETUP"},
             {"channel", 0},
             {"keepaliveTimeout", 60},
             {"acceptKeepaliveTimeout", 60},
             {"version", "0.1"}});
    ASSERT_GE(ws.wait_type("AUTH_STATE"), 0);
    ASSERT_EQ(ws.messages()[0]["type"], "SETUP");
    EXPECT_EQ(ws.messages()[1]["state"], "UNAUTHORIZED"); // the greeting

    ws.send({{"type", "AUTH"}, {"channel", 0}, {"token", qt["token"]}});
    // Uses value() with a default because not all messages have a state member.
    const int authorized = ws.wait_for([](const json& m) { return m.value("state", std::string()) == "AUTHORIZED"; });
    ASSERT_GE(authorized, 0);
    EXPECT_TRUE(ws.messages()[static_cast<size_t>(authorized)].contains("userId"));

    ws.send({{"type", "CHANNEL_REQUEST"}, {"channel", 3}, {"service", "FEED"}, {"parameters", {{"contract", "AUTO"}}}});
    const int opened = ws.wait_type("CHANNEL_OPENED");
    ASSERT_GE(opened, 0);
    EXPECT_EQ(ws.messages()[static_cast<size_t>(opened)]["channel"], 3);

    ws.send({{"type", "FEED_SETUP"},
             {"channel", 3},
             {"acceptAggregationPeriod", 0.1},
             {"acceptDataFormat", "COMPACT"},
             {"acceptEventFields",
              {{"Quote", {"eventSymbol", "bidPrice", "askPrice"}}, {"Trade", {"eventSymbol", "price"}}}}});
    const int firstConfig = ws.wait_type("FEED_CONFIG");
    ASSERT_GE(firstConfig, 0);
    // The answer to FEED_SETUP confirms the data format only. Field lists follow later, for each
    // event type, before its first data.
    EXPECT_FALSE(ws.messages()[static_cast<size_t>(firstConfig)].contains("eventFields"));
    EXPECT_EQ(ws.messages()[static_cast<size_t>(firstConfig)]["dataFormat"], "COMPACT");

    ws.send({{"type", "FEED_SUBSCRIPTION"},
             {"channel", 3},
             {"add",
              {{{"type", "Quote"}, {"symbol", liquid.toStdString()}},
               {{"type", "Quote"}, {"symbol", illiquid.toStdString()}},
               {{"type", "Trade"}, {"symbol", "SPY"}},
               {{"type", "Quote"}, {"symbol", "SPY"}}}}});
    // In COMPACT format, data holds the event type followed by one flat list of values, so data[0]
    // names the type and data[1] carries the events without any field names.
    const auto is_data = [](const char* type) {
        return [type](const json& m) { return m["type"] == "FEED_DATA" && m["data"][0] == type; };
    };
    const int quoteData = ws.wait_for(is_data("Quote"));
    const int tradeData = ws.wait_for(is_data("Trade"));
    ASSERT_GE(quoteData, 0);
    ASSERT_GE(tradeData, 0);
    // Searches from the first message on, so it also finds an announcement that arrived before the
    // data already waited for.
    const auto announced = [&](const char* type) {
        return ws.wait_for([type](const json& m) {
            return m["type"] == "FEED_CONFIG" && m.contains("eventFields") && m["eventFields"].contains(type);
        });
    };
    const int quoteFields = announced("Quote");
    ASSERT_GE(quoteFields, 0);
    // A client cannot decode compact values before it knows their order, so the announcement must
    // have the smaller index.
    EXPECT_LT(quoteFields, quoteData);
    EXPECT_LT(announced("Trade"), tradeData);
    EXPECT_EQ(ws.messages()[static_cast<size_t>(quoteFields)]["eventFields"]["Quote"],
              json({"askPrice", "eventSymbol", "bidPrice"}));

    // Decode by the announced order: ask, symbol, bid.
    QHash<QString, std::pair<double, double>> quotes; // symbol -> (bid, ask)
    const json& values = ws.messages()[static_cast<size_t>(quoteData)]["data"][1];
    // Three announced fields make three values per event. A remainder would mean that the list and
    // the announcement do not match.
    ASSERT_EQ(values.size() % 3, 0u);
    // Steps from event to event: with nine values, i is 0, 3 and 6. The symbol is at i + 1, the
    // bid at i + 2 and the ask at i, and the pair is stored as bid, ask.
    for (size_t i = 0; i + 2 < values.size(); i += 3)
        quotes[QString::fromStdString(values[i + 1])] = {as_number(values[i + 2]), as_number(values[i])};
    // All three quotes must be in the first Quote message, because that is the only one decoded
    // here.
    ASSERT_TRUE(quotes.contains(liquid) && quotes.contains(illiquid) && quotes.contains(u"SPY"_s));
    const auto expected = sim.market().quote(liquid);
    EXPECT_DOUBLE_EQ(quotes[liquid].first, expected->bid);
    EXPECT_DOUBLE_EQ(quotes[liquid].second, expected->ask);
    EXPECT_TRUE(std::isnan(quotes[illiquid].first)) << "an illiquid contract has no bid";
    EXPECT_TRUE(std::isfinite(quotes[illiquid].second));
    // No order is configured for Trade, so its values follow the client's request: symbol, then
    // price.
    const json& trade = ws.messages()[static_cast<size_t>(tradeData)]["data"][1];
    EXPECT_EQ(trade[0], "SPY");
    EXPECT_DOUBLE_EQ(trade[1].get<double>(), sim.market().spot(u"SPY"_s));

    // A price move reaches the subscriber as a change at the aggregation period.
    const size_t before = ws.messages().size();
    sim.market().set_spot(u"SPY"_s, sim.market().spot(u"SPY"_s) + 1.0);
    // Starts at the message count taken before the move; otherwise the first Trade would satisfy
    // the wait at once.
    const int change = ws.wait_for(is_data("Trade"), before);
    ASSERT_GE(change, 0);
    EXPECT_DOUBLE_EQ(ws.messages()[static_cast<size_t>(change)]["data"][1][1].get<double>(),
                     sim.market().spot(u"SPY"_s));
}

// Each case makes authorization fail in a different way, then checks that no AUTHORIZED state
// appears and that a channel request is turned down.
TEST_F(SimServerTest, DXLinkRefusesBadTokensAndHonoursAuthFaults)
{
    start();
    struct Case {
        const char* name;
        // A function rather than a string, so that the token is fetched inside the loop, after the
        // fault switches of its case are set.
        std::function<std::string()> token;
        bool never;
        // Whether the server reports an ERROR. A refused token gets one; a server that never
        // authorizes stays quiet about it.
        bool error;
    };
    const Case cases[] = {
        {"unknown token", [] { return std::string("nope"); }, false, true},
        {"rejected quote token",
         [&] {
             sim.set_reject_next_quote_token(true);
             return quote_token(nam, sim, bearer)["token"].get<std::string>();
         },
         false, true},
        {"never authorize", [&] { return quote_token(nam, sim, bearer)["token"].get<std::string>(); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.set_never_authorize(c.never);
        const std::string token = c.token();
        WsProbe ws(sim.dxlink_url());
        ASSERT_TRUE(ws.connected());
        ws.send({{"type", "SETUP"},
                 {"channel", 0},
                 {"keepaliveTimeout", 60},
                 {"acceptKeepaliveTimeout", 60},
                 {"version", "0.1"}});
        ASSERT_GE(ws.wait_type("AUTH_STATE"), 0);
        ws.send({{"type", "AUTH"}, {"channel", 0}, {"token", token}});
        // The search starts at index 2 to skip the server's SETUP and the greeting AUTH_STATE,
        // which would otherwise pass for the answer to AUTH.
        ASSERT_GE(ws.wait_for([](const json& m) { return m["type"] == "AUTH_STATE"; }, 2), 0);
        EXPECT_EQ(ws.wait_type("ERROR") >= 0, c.error);
        for (const json& m : ws.messages())
            EXPECT_NE(m.value("state", std::string()), "AUTHORIZED");
        ws.send({{"type", "CHANNEL_REQUEST"}, {"channel", 1}, {"service", "FEED"}});
        // The refusal carries the requested channel number, 1, which tells it apart from an
        // authentication error reported earlier.
        EXPECT_GE(ws.wait_for([](const json& m) {
            return m["type"] == "ERROR" && m["error"] == "UNAUTHORIZED" && m["channel"] == 1;
        }),
                  0);
    }
    sim.set_never_authorize(false);
    // The token issued after a rejected one is good again.
    WsProbe ws(sim.dxlink_url());
    EXPECT_TRUE(ws.open_feed(quote_token(nam, sim, bearer)["token"]));
}

// Covers both sides of the keepalive rule: a client that goes silent gets a TIMEOUT error and is
// then closed, while one that keeps sending is left connected.
TEST_F(SimServerTest, DXLinkClosesASilentClientWithTimeout)
{
    SimConfig c = static_config();
    c.keepalive_timeout_s = 2;
    c.server_keepalive_s = 1;
    start(c);
    WsProbe ws(sim.dxlink_url());
    ASSERT_TRUE(ws.open_feed(quote_token(nam, sim, bearer)["token"]));
    const int err = ws.wait_for([](const json& m) { return m["type"] == "ERROR" && m["error"] == "TIMEOUT"; });
    ASSERT_GE(err, 0);
    EXPECT_TRUE(wait_until([&] { return ws.closed(); }));
    EXPECT_EQ(sim.counters().ws_timeouts, 1);
    // The server sent keepalives of its own while waiting.
    EXPECT_GE(ws.wait_type("KEEPALIVE"), 0);

    // A client that keeps answering stays connected.
    WsProbe alive(sim.dxlink_url());
    ASSERT_TRUE(alive.open_feed(quote_token(nam, sim, bearer)["token"]));
    // Ten rounds of 400 ms last 4 s, twice the 2 s limit, while each single gap stays well below
    // it. The connection can thus survive only if the messages restart the timeout.
    for (int i = 0; i < 10; ++i) {
        // The condition never holds, so this is simply a pause of 400 ms.
        wait_until([] { return false; }, std::chrono::milliseconds(400));
        alive.send({{"type", "KEEPALIVE"}, {"channel", 0}});
    }
    EXPECT_FALSE(alive.closed());
}

// A stalled feed must look alive at connection level: the socket stays open and input is still
// read, but nothing is sent until the stall ends.
TEST_F(SimServerTest, DXLinkStallSilencesConnectionsWithoutClosingThem)
{
    SimConfig c = static_config();
    c.feed_keepalive_timeout_s = 0.4; // announced; the server's own KEEPALIVE every 0.1 s
    start(c);
    WsProbe ws(sim.dxlink_url());
    ASSERT_TRUE(ws.open_feed(quote_token(nam, sim, bearer)["token"]));
    const int setup = ws.wait_type("SETUP");
    ASSERT_GE(setup, 0);
    EXPECT_EQ(ws.messages()[size_t(setup)]["keepaliveTimeout"], 0.4);
    ASSERT_GE(ws.wait_type("KEEPALIVE"), 0);

    ASSERT_TRUE(sim.apply_faults(R"({"stall_feed":true})"));
    wait_until([] { return false; }, std::chrono::milliseconds(300)); // what was on its way arrives
    // Everything up to this count was sent before the stall took hold, so any growth afterwards
    // would be a message that should have been held back.
    const size_t seen = ws.messages().size();
    const int keepalives = sim.counters().feed_keepalives;
    ws.send({{"type", "KEEPALIVE"}, {"channel", 0}});
    // Still reading, never answering, never closing.
    EXPECT_TRUE(wait_until([&] { return sim.counters().feed_keepalives == keepalives + 1; }));
    // Half a second covers about five of the server's 0.1 s keepalive periods, so an unchanged
    // message count is real silence.
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(ws.messages().size(), seen);
    EXPECT_FALSE(ws.closed());

    ASSERT_TRUE(sim.apply_faults(R"({"stall_feed":false})"));
    // Looks only past the old count, so keepalives from before the stall cannot satisfy it.
    EXPECT_GE(ws.wait_type("KEEPALIVE", seen), 0);
}

// Separates two kinds of bad input: a malformed message gets an ERROR and the connection lives on,
// while one over the size limit closes it.
TEST_F(SimServerTest, DXLinkReportsMalformedAndOversizedMessages)
{
    SimConfig c = static_config();
    c.max_frame_bytes = 2048;
    start(c);
    WsProbe ws(sim.dxlink_url());
    ASSERT_TRUE(ws.open_feed(quote_token(nam, sim, bearer)["token"]));
    struct Case {
        const char* name;
        QString text;
    };
    const Case cases[] = {
        {"not json", u"{nope"_s},
        {"no type", uR"({"channel":0})"_s},
        {"no channel", uR"({"type":"KEEPALIVE"})"_s},
        {"bad subscription", uR"({"type":"FEED_SUBSCRIPTION","channel":1,"add":5})"_s},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Taken anew for each case, so the error from the previous case is not mistaken for the
        // answer to this one.
        const size_t from = ws.messages().size();
        ws.send_raw(k.text);
        EXPECT_GE(
            ws.wait_for([](const json& m) { return m["type"] == "ERROR" && m["error"] == "INVALID_MESSAGE"; }, from),
            0);
    }
    EXPECT_FALSE(ws.closed());
    // This is valid JSON of a known type, so its size is the only reason to refuse it: 4096
    // padding characters against a limit of 2048 bytes.
    ws.send_raw(u"{\"type\":\"KEEPALIVE\",\"channel\":0,\"pad\":\"%1\"}"_s.arg(QString(4096, QLatin1Char('x'))));
    EXPECT_TRUE(wait_until([&] { return ws.closed(); }));
    EXPECT_EQ(ws.close_code(), QWebSocketProtocol::CloseCodeTooMuchData);
}

// Replays less tidy client behaviour: a repeated FEED_SETUP, eventType among the fields, and
// removing, re-adding and resetting subscriptions on one channel.
TEST_F(SimServerTest, DXLinkServesClientsThatBehaveLikeTheVendorsOwn)
{
    start();
    WsProbe ws(sim.dxlink_url());
    ASSERT_TRUE(ws.open_feed(quote_token(nam, sim, bearer)["token"], 7));
    // FEED_SETUP twice; the second one asks for eventType among the fields.
    ws.send(
        {{"type", "FEED_SETUP"}, {"channel", 7}, {"acceptAggregationPeriod", 0.1}, {"acceptDataFormat", "COMPACT"}});
    ASSERT_GE(ws.wait_type("FEED_CONFIG"), 0);
    ws.send({{"type", "FEED_SETUP"},
             {"channel", 7},
             {"acceptDataFormat", "COMPACT"},
             {"acceptEventFields", {{"Quote", {"eventType", "eventSymbol", "bidPrice", "askPrice"}}}}});
    // Puts a single Quote entry under the given member, "add" or "remove". The reset flag is left
    // out entirely unless asked for.
    const auto sub = [&](const char* member, const char* symbol, bool reset = false) {
        json m = {{"type", "FEED_SUBSCRIPTION"}, {"channel", 7}, {member, {{{"type", "Quote"}, {"symbol", symbol}}}}};
        if (reset)
            m["reset"] = true;
        ws.send(m);
    };
    // Compares each value with the symbol instead of looking at a fixed position, because the
    // position depends on the announced fields and on how many events share a message.
    const auto data_for = [&](const char* symbol, size_t from) {
        return ws.wait_for(
            [symbol](const json& m) {
                if (m["type"] != "FEED_DATA")
                    return false;
                for (const auto& v : m["data"][1])
                    if (v == symbol)
                        return true;
                return false;
            },
            from, std::chrono::milliseconds(1500));
    };
    // The start index is taken before each subscription, so a snapshot sent for an earlier one
    // does not count.
    size_t from = ws.messages().size();
    sub("add", "AAPL", true);
    const int snap = data_for("AAPL", from);
    ASSERT_GE(snap, 0);
    EXPECT_EQ(ws.messages()[static_cast<size_t>(snap)]["data"][1][0], "Quote"); // eventType is a value too
    const int fields = ws.wait_for([](const json& m) { return m.contains("eventFields"); });
    EXPECT_EQ(ws.messages()[static_cast<size_t>(fields)]["eventFields"]["Quote"],
              json({"eventType", "eventSymbol", "bidPrice", "askPrice"}));

    // Prices are static here: a remove and a re-add still get the latest event at once.
    sub("remove", "AAPL");
    from = ws.messages().size();
    sub("add", "AAPL");
    EXPECT_GE(data_for("AAPL", from), 0);
    // A reset starts afresh and snapshots again.
    from = ws.messages().size();
    sub("add", "AAPL", true);
    EXPECT_GE(data_for("AAPL", from), 0);
    // Greeks and Summary are accepted; an unknown type is reported.
    from = ws.messages().size();
    const QString option = sim.market().ticker(u"AAPL"_s)->expirations.front().strikes.front().call_streamer;
    ws.send(
        {{"type", "FEED_SUBSCRIPTION"},
         {"channel", 7},
         {"add", {{{"type", "Greeks"}, {"symbol", option.toStdString()}}, {{"type", "Summary"}, {"symbol", "AAPL"}}}}});
    // Both waits start from the same index, so Greeks and Summary may arrive in either order.
    EXPECT_GE(ws.wait_for([](const json& m) { return m["type"] == "FEED_DATA" && m["data"][0] == "Greeks"; }, from), 0);
    EXPECT_GE(ws.wait_for([](const json& m) { return m["type"] == "FEED_DATA" && m["data"][0] == "Summary"; }, from),
              0);
    ws.send({{"type", "FEED_SUBSCRIPTION"}, {"channel", 7}, {"add", {{{"type", "Bogus"}, {"symbol", "AAPL"}}}}});
    EXPECT_GE(ws.wait_for([](const json& m) { return m["type"] == "ERROR"; }, from), 0);
    EXPECT_FALSE(ws.closed());
}

// Follows an adjusted root through three views: the nested chain that lists it, the market's
// direct quote and the feed.
TEST_F(SimServerTest, DXLinkQuotesOptionsOfAdjustedRoots)
{
    start();
    QString ticker;
    for (const QString& t : sim.market().tickers()) {
        if (sim.market().ticker(t)->nonstandard_root) {
            ticker = t;
            break;
        }
    }
    ASSERT_FALSE(ticker.isEmpty()) << "no ticker with an adjusted root";
    const json chain = sim.market().nested_chain(ticker);
    // The adjusted root is a second item of its own beside the standard chain, which is why index
    // 1 is read next.
    ASSERT_EQ(chain["items"].size(), 2u);
    const json& adjusted = chain["items"][1];
    EXPECT_EQ(adjusted["option-chain-type"], "Non-standard");
    const json& strikes = adjusted["expirations"][0]["strikes"];
    ASSERT_FALSE(strikes.empty());
    const json& strike = strikes[strikes.size() / 2];
    const std::string call = strike["call-streamer-symbol"];
    const std::string put = strike["put-streamer-symbol"];
    EXPECT_TRUE(sim.market().quote(QString::fromStdString(call)).has_value()) << call;
    EXPECT_TRUE(sim.market().quote(QString::fromStdString(put)).has_value()) << put;
    // The adjusted root of a ticker that lists none is no option.
    for (const QString& t : sim.market().tickers()) {
        // The expirations must not be empty, because front() on an empty container is undefined
        // behaviour.
        if (!sim.market().ticker(t)->nonstandard_root && !sim.market().ticker(t)->expirations.empty()) {
            const QString standard = sim.market().ticker(t)->expirations.front().strikes.front().call_streamer;
            QString bogus = standard;
            // The streamer symbol has one leading character before the ticker, so 1 + t.size() is
            // the place right after the root. For SPY that is index 4, which turns the root into
            // SPY1.
            bogus.insert(1 + t.size(), QLatin1Char('1'));
            EXPECT_FALSE(sim.market().quote(bogus).has_value()) << bogus.toStdString();
            break;
        }
    }

    WsProbe ws(sim.dxlink_url());
    ASSERT_TRUE(ws.open_feed(quote_token(nam, sim, bearer)["token"]));
    ws.send({{"type", "FEED_SETUP"},
             {"channel", 1},
             {"acceptDataFormat", "COMPACT"},
             {"acceptEventFields", {{"Quote", {"eventSymbol", "bidPrice", "askPrice"}}}}});
    ws.send({{"type", "FEED_SUBSCRIPTION"}, {"channel", 1}, {"add", {{{"type", "Quote"}, {"symbol", call}}}}});
    // The symbol is the first field asked for and the sole subscription on the channel, so the
    // first value of the first event must be this call.
    EXPECT_GE(ws.wait_for([&](const json& m) { return m["type"] == "FEED_DATA" && m["data"][1][0] == call; }), 0);
}

// Checks the validation of injected feed faults: an unknown kind, a value of the wrong type and an
// absurdly nested body are all refused with a false result.
TEST_F(SimServerTest, FeedFaultKindsAreChecked)
{
    start();
    QString why;
    EXPECT_FALSE(sim.apply_faults(R"({"inject_feed":"bogus"})", &why));
    EXPECT_TRUE(why.contains(u"garbage"_s)) << why.toStdString();
    EXPECT_FALSE(sim.apply_faults(R"({"inject_feed":5})", &why));
    // A body nested far past any sane depth is refused, not followed down the stack.
    EXPECT_FALSE(sim.apply_faults(QByteArray(200000, '[') + QByteArray(200000, ']'), &why));
    EXPECT_EQ(why, u"Expected a JSON object"_s);
    // The result says that the kind is known, not that a frame went out; the counter below tells
    // the two apart.
    for (const QString& kind : SimServer::feed_fault_kinds())
        EXPECT_TRUE(sim.inject_feed_frame(kind)) << kind.toStdString();
    EXPECT_EQ(sim.counters().feed_injected, 0); // no feed channel open: nothing sent
}

// Covers closing by timer and closing by request. The first probe opens no channel, so the timer
// applies to a bare connection too.
TEST_F(SimServerTest, FeedConnectionsCloseOnRequest)
{
    SimConfig c = static_config();
    c.close_feed_after_s = 1;
    start(c);
    WsProbe timed(sim.dxlink_url());
    ASSERT_TRUE(timed.connected());
    EXPECT_TRUE(wait_until([&] { return timed.closed(); }));
    // Zero switches the timer off, so the second probe can be closed by the explicit call alone.
    sim.set_close_feed_after_s(0);
    WsProbe manual(sim.dxlink_url());
    ASSERT_TRUE(manual.connected());
    sim.close_feed_connections();
    EXPECT_TRUE(wait_until([&] { return manual.closed(); }));
    // The client may notice the close before the server has dropped the connection from its count,
    // hence a wait and not a direct comparison.
    EXPECT_TRUE(wait_until([&] { return sim.open_ws_connections() == 0; }));
}

// Runs the built program as a separate process, so it uses no fixture and reaches the server over
// HTTP alone.
TEST(SimExecutable, PrintsReadyAndServesUntilKilled)
{
    const QString exe = kestrive::test::build_dir() + u"/bin/kestrive-sim"_s;
    QProcess help;
    help.start(exe, {u"--help"_s});
    ASSERT_TRUE(help.waitForFinished(30000));
    const QString text = QString::fromUtf8(help.readAllStandardOutput());
    for (const char* flag :
         {"--port", "--client-secret", "--refresh-token", "--seed", "--watchlist", "--tick-rate", "--rest-latency-ms",
          "--chain-rate", "--retry-after", "--error-5xx-share", "--close-feed-after", "--never-authorize",
          "--reject-next-quote-token", "--drop-oauth", "--keepalive-timeout", "--field-order"})
        EXPECT_TRUE(text.contains(QLatin1String(flag))) << flag;

    // The QProcess destructor kills a child that is still running, so an ASSERT that leaves early
    // does not leave a server behind.
    QProcess sim;
    QString line;
    // Port 0 lets the system pick a free port, which keeps parallel test runs apart. The real
    // address is known only from the returned URL, and the line read from the program explains an
    // empty one.
    const QString url = kestrive::test::start_sim_process(
        sim, {u"--port"_s, u"0"_s, u"--tick-rate"_s, u"0"_s, u"--seed"_s, u"5"_s}, std::chrono::seconds(30), &line);
    ASSERT_FALSE(url.isEmpty()) << line.toStdString();
    QNetworkAccessManager nam;
    const auto r = http(
        nam, u"POST"_s, url + u"/oauth/token"_s, {},
        R"({"grant_type":"refresh_token","client_secret":"sim-client-secret","refresh_token":"sim-refresh-token"})");
    EXPECT_EQ(r.status, 200);
    // Asks the process to end instead of killing it, so the wait below also shows that it reacts
    // to the request within 10 s.
    sim.terminate();
    EXPECT_TRUE(sim.waitForFinished(10000));
}
