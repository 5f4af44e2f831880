// Pure parts of the broker layer: chain compaction, the pacer on a test clock,
// the chain cache and its file, quote-token deadlines and answer decoding.
#include "broker/chain_cache.h"
#include "broker/http_client.h"
#include "broker/market_data.h"
#include "broker/oauth.h"
#include "broker/rate_limiter.h"
#include "broker/tastytrade_api.h"

#include "log_capture.h"
#include "tagged_entries.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <cmath>
#include <functional>
#include <limits>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// Builds the smallest chain that holds a symbol: one root, one expiration, one strike priced as
// the text "100.0", with the put symbol left at its default. The cache tests pass a different
// symbol for each chain, so an answer shows by its symbol which put or import it came from.
CompactChain one_strike_chain(const std::string& symbol)
{
    return {ChainRoot{{ChainExpiration{"2030-01-18", {StrikeEntry{std::string("100.0"), symbol}}}}}};
}

// Far past the 64 levels that the parsers' error texts give as their limit. A parser that recursed
// once per level could run out of stack here, so these tests also prove that the depth is refused
// before the nesting is followed.
constexpr int DEEP = 200000;

// The brackets balance, so nested(3) gives [[[]]] and the result is well-formed JSON as long as
// prefix and suffix match. A refusal is then about the depth and not about broken syntax.
QByteArray nested(int depth, const QByteArray& prefix = {}, const QByteArray& suffix = {})
{
    return prefix + QByteArray(depth, '[') + QByteArray(depth, ']') + suffix;
}

// count copies of `item`, comma-separated, between prefix and suffix.
std::string repeated(const std::string& prefix, const std::string& item, int count, const std::string& suffix)
{
    // Three copies of {} between [ and ] give [{},{},{}], and a count of zero gives [] because a
    // comma is written only before the second and later items. The result stays valid JSON for any
    // count the tests use.
    std::string out = prefix;
    // One extra byte per item makes room for its comma. The count is widened to size_t before the
    // multiplication, and reserving once spares repeated regrowth when a test asks for three
    // million items.
    out.reserve(prefix.size() + (item.size() + 1) * size_t(count) + suffix.size());
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            out += ',';
        out += item;
    }
    return out + suffix;
}

// Stands in for time in the limiter and cache tests. Sleeping only records the requested seconds
// and does not move now, so successive waits are all measured from the same instant and grow from
// call to call. Both functions capture this, so the clock must outlive the object it is handed to
// and must not be moved; the tests declare it first for that reason.
struct FakeClock {
    double now = 1000.0;
    std::vector<double> sleeps;
    SecondsClock clock()
    {
        return [this] { return now; };
    }
    SleepFunction sleeper()
    {
        return [this](double s) { sleeps.push_back(s); };
    }
};

} // namespace

// ---------------------------------------------------------------------------
// compact_chain

TEST(CompactChain, RealisticAnswerMatchesExpectedCompactForm)
{
    // The expected file is read with chain_from_json, so the comparison is between parsed chains
    // and not between texts. The checks after it spell out single strikes, so a rule that went
    // wrong in both the fixture and the code would still show.
    const CompactChain got = compact_chain(test::read_fixture(u"broker/nested_chain.json"_s));
    const QByteArray expected = test::read_fixture(u"broker/nested_chain.expected.json"_s);
    EXPECT_EQ(got, chain_from_json(expected.toStdString()));
    ASSERT_EQ(got.size(), 2u);
    const auto& strikes = got[0].expirations[0].strikes;
    // Strike prices keep their JSON type: text stays text, numbers stay numbers.
    EXPECT_EQ(std::get<std::string>(strikes[0].strike_price), "150.0");
    // std::get throws when the variant holds the other alternative, so this line checks that the
    // price is a number as well as its value.
    EXPECT_EQ(std::get<double>(strikes[1].strike_price), 152.5);
    EXPECT_EQ(strikes[2].call_streamer_symbol, "AAPL  240119C00155000"); // empty symbol -> call
    EXPECT_EQ(strikes[3].call_streamer_symbol, "AAPL  240119C00157500"); // missing symbol -> call
    EXPECT_EQ(strikes[4].call_streamer_symbol, ""); // neither
    // Puts follow the same rules: the streamer symbol, else the put's own symbol.
    EXPECT_EQ(strikes[0].put_streamer_symbol, ".AAPL240119P150");
    EXPECT_EQ(strikes[2].put_streamer_symbol, "AAPL  240119P00155000"); // null symbol -> put
    EXPECT_EQ(strikes[6].put_streamer_symbol, ""); // neither
    // An expiration without a date stays in the list with an empty optional instead of being
    // dropped, so the positions of its neighbours do not shift.
    EXPECT_FALSE(got[0].expirations[1].expiration_date.has_value());
}

TEST(CompactChain, JsonTextRoundTripsEveryStrikeType)
{
    // The fixture mixes text prices, number prices and a missing date, so one round trip covers
    // each of those forms. The text searches at the end look at the written form itself, which a
    // matching reader and writer could otherwise change together unnoticed.
    const CompactChain chain = compact_chain(test::read_fixture(u"broker/nested_chain.json"_s));
    const std::string text = chain_to_json(chain);
    EXPECT_EQ(chain_from_json(text), chain);
    // A strike without a put is written without the key; the root says the puts were kept.
    CompactChain calls_only(1);
    // The third member is the put symbol, left empty on purpose. The with-puts mark lets a reader
    // tell a strike that has no put from a chain stored without put symbols, which the cache
    // treats as absent.
    calls_only[0].expirations.push_back({"2024-01-19", {StrikeEntry{1.0, "C", ""}}});
    const std::string calls_text = chain_to_json(calls_only);
    EXPECT_EQ(calls_text.find("put-streamer-symbol"), std::string::npos);
    EXPECT_NE(calls_text.find("\"with-puts\":true"), std::string::npos);
    EXPECT_NE(text.find("\"strike-price\":\"150.0\""), std::string::npos);
    EXPECT_NE(text.find("\"strike-price\":152.5"), std::string::npos);
    EXPECT_NE(text.find("\"expiration-date\":null"), std::string::npos);
}

// An answer that must be refused as a whole. The name becomes part of the generated test's name,
// so it may hold only letters and digits.
struct BadAnswer {
    const char* name;
    QByteArray json;
};

class CompactChainRejects : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(CompactChainRejects, Throws)
{
    // Every case must end in ChainFormatError. Any other exception type fails the test, so callers
    // can rely on catching this one type for a malformed answer.
    EXPECT_THROW(compact_chain(GetParam().json), ChainFormatError);
}

// SecondItems repeats a key: null alone counts as an empty chain, but a second items value after
// it is refused. DeeplyNestedElsewhere puts the depth under a key that holds no chain data, since
// a value that is merely skipped must not exhaust the stack either.
INSTANTIATE_TEST_SUITE_P(Answers, CompactChainRejects,
                         ::testing::Values(BadAnswer{"NotJson", "<html>busy</html>"},
                                           BadAnswer{"Truncated", R"({"data":{"items":[{"expirations":[)"},
                                           BadAnswer{"NoData", R"({"error":{"code":"x"}})"},
                                           BadAnswer{"NoItems", R"({"data":{}})"},
                                           BadAnswer{"ItemsNotArray", R"({"data":{"items":{}}})"},
                                           BadAnswer{"SecondItems", R"({"data":{"items":null,"items":[]}})"},
                                           BadAnswer{"TopArray", R"([])"},
                                           BadAnswer{"DeeplyNestedItems", nested(DEEP, R"({"data":{"items":)", "}}")},
                                           BadAnswer{"DeeplyNestedElsewhere", nested(DEEP, R"({"x":)", "}")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompactChain, EmptyItemsAndBareItems)
{
    // An empty list and a null are both a valid answer with no chain, while an object without
    // items is refused in the cases above. The bare form, without the data wrapper, also takes an
    // empty byte array as no chain.
    EXPECT_TRUE(compact_chain(QByteArray(R"({"data":{"items":[]}})")).empty());
    EXPECT_TRUE(compact_chain(QByteArray(R"({"data":{"items":null}})")).empty());
    EXPECT_TRUE(compact_chain_items(QByteArray("null")).empty());
    EXPECT_TRUE(compact_chain_items(QByteArray()).empty());
    // Only the price is given here. The missing symbol, date and streamer symbols do not make the
    // item malformed.
    const CompactChain bare =
        compact_chain_items(QByteArray(R"([{"expirations":[{"strikes":[{"strike-price":1}]}]}])"));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(std::get<double>(bare[0].expirations[0].strikes[0].strike_price), 1.0);
}

TEST(CompactChain, AcceptsNanTokens)
{
    // NaN and Infinity are not standard JSON, yet one such token must not cost the whole chain.
    // Infinity sits under a key the chain does not use, so skipped values have to accept it too.
    const CompactChain chain = compact_chain(
        QByteArray(R"({"data":{"items":[{"expirations":[{"strikes":[{"strike-price":NaN,"x":Infinity}]}]}]}})"));
    // NaN compares unequal to itself, so an equality check could never pass here.
    EXPECT_TRUE(std::isnan(std::get<double>(chain[0].expirations[0].strikes[0].strike_price)));
}

// Past any maximum a chain is refused, whether it came from the network or
// from a cached blob; at the maximum it is taken.
TEST(CompactChain, CountsAreBoundedToRealWorldMaxima)
{
    // Builds a chain text with exactly n things of one kind. The name is also searched for in the
    // error text, so it must match the word the parser uses there.
    struct Case {
        const char* name;
        std::function<std::string(int)> items;
        int maximum;
    };
    const Case cases[] = {
        {"roots", [](int n) { return repeated("[", "{}", n, "]"); }, CHAIN_MAX_ROOTS},
        {"expirations",
         [](int n) {
             // The count is split over two roots, n / 2 and n - n / 2, which add up to n for odd
             // numbers as well. Each half lies well below the maximum, so one past it is caught
             // only if the parser counts across the whole chain and not per root.
             return repeated("[{\"expirations\":[", "{}", n / 2, "]},")
                 + repeated("{\"expirations\":[", "{}", n - n / 2, "]}]");
         },
         CHAIN_MAX_EXPIRATIONS},
        {"strikes",
         [](int n) {
             // Strikes are split over two expirations of one root for the same reason: a counter
             // that started again at each expiration would let maximum + 1 through.
             return repeated("[{\"expirations\":[{\"strikes\":[", "{}", n / 2, "]},")
                 + repeated("{\"strikes\":[", "{}", n - n / 2, "]}]}]");
         },
         CHAIN_MAX_STRIKES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same builder is used for both sizes, so the only difference between the accepted and
        // the refused text is a single empty object.
        EXPECT_NO_THROW(chain_from_json(c.items(c.maximum)));
        try {
            chain_from_json(c.items(c.maximum + 1));
            ADD_FAILURE() << "one past the maximum was taken";
        } catch (const ChainFormatError& e) {
            // The text must name both the limit and the kind, so a refusal for some other cause
            // does not pass as a refusal for the count.
            EXPECT_NE(std::string(e.what()).find("more than " + std::to_string(c.maximum) + " " + c.name),
                      std::string::npos)
                << e.what();
        }
    }
}

// ---------------------------------------------------------------------------
// RateLimiter on a test clock

TEST(RateLimiter, CallersGetEvenlySpacedSlots)
{
    FakeClock t;
    // The numbers are the starting rate per second, the lowest rate and the highest rate. At 12
    // per second one slot is 1/12 s, about 0.083 s.
    RateLimiter pacer(12.0, 1.0, 50.0, t.clock(), t.sleeper());
    for (int i = 0; i < 30; ++i)
        pacer.acquire();
    // Thirty calls record 29 sleeps because the first does not call the sleeper at all. The clock
    // stands still, so the waits are 1/12, 2/12 and so on up to 29/12 s, each the distance from
    // now to that caller's own slot.
    ASSERT_EQ(t.sleeps.size(), 29u); // the first starts at once
    for (size_t i = 0; i < t.sleeps.size(); ++i)
        EXPECT_NEAR(t.sleeps[i], double(i + 1) / 12.0, 1e-9);
    EXPECT_NEAR(t.sleeps.back(), 29.0 / 12.0, 1e-9); // about 2.4 s after the first
}

TEST(RateLimiter, BurstOf429sCutsOnceAndPausesFromTheLatest)
{
    FakeClock t;
    RateLimiter pacer(12.0, 1.0, 50.0, t.clock(), t.sleeper());
    // Three throttles inside half a second count as one event for the rate: 12 * 0.7 = 8.4, not 12
    // * 0.7 * 0.7 * 0.7. The counter still goes up by three, and the pause is measured from the
    // last one, at 1000.5.
    for (double at : {0.0, 0.2, 0.5}) {
        t.now = 1000.0 + at;
        pacer.throttled();
    }
    EXPECT_NEAR(pacer.rate(), 8.4, 1e-9);
    EXPECT_EQ(pacer.throttles(), 3);
    EXPECT_DOUBLE_EQ(pacer.paused_until(), 1000.5 + RATE_PAUSE_SECS);
    // The window runs from the cut at 1000.0 and is not renewed by the throttles at 1000.2 and
    // 1000.5, which did not cut. Exactly one second is already enough for the next cut.
    t.now = 1001.0; // a second after the first cut: cuts again
    pacer.throttled();
    EXPECT_NEAR(pacer.rate(), 8.4 * 0.7, 1e-9);
    // The rate is now 8.4 * 0.7 = 5.88, and the statistics report it rounded to one decimal, hence
    // the exact comparison with 5.9.
    EXPECT_EQ(pacer.stats()["rate"].get<double>(), 5.9);
    EXPECT_EQ(pacer.stats()["throttles"].get<int>(), 4);
}

// Pairs the server's requested wait with the pause the limiter must really keep, both in seconds.
// An empty optional stands for an answer that named no wait.
struct PauseCase {
    const char* name;
    std::optional<double> retry_after;
    double pause;
};

class RateLimiterPause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(RateLimiterPause, HoldsBackEveryNextSlot)
{
    FakeClock t;
    RateLimiter pacer(12.0, 1.0, 50.0, t.clock(), t.sleeper());
    pacer.throttled(GetParam().retry_after);
    pacer.acquire();
    pacer.acquire();
    ASSERT_EQ(t.sleeps.size(), 2u);
    // The first slot falls at the end of the pause itself. The second follows one interval later
    // at the already reduced rate, so for a wait of 5 s the sleeps are 5.0 and 5.0 + 1/8.4, about
    // 5.119 s.
    EXPECT_NEAR(t.sleeps[0], GetParam().pause, 1e-9);
    EXPECT_NEAR(t.sleeps[1], GetParam().pause + 1.0 / 8.4, 1e-9);
}

// Zero, negative, missing and NaN waits fall back to one second, so a bad value cannot switch the
// pause off. Huge and infinite ones are held at RATE_PAUSE_MAX_SECS, or a single answer could
// stall requests for years. The value at the cap shows that the cap itself is allowed.
INSTANTIATE_TEST_SUITE_P(
    RetryAfter, RateLimiterPause,
    ::testing::Values(PauseCase{"Five", 5.0, 5.0}, PauseCase{"Decimal", 2.5, 2.5}, PauseCase{"Zero", 0.0, 1.0},
                      PauseCase{"None", std::nullopt, 1.0}, PauseCase{"Negative", -3.0, 1.0},
                      PauseCase{"NaN", std::numeric_limits<double>::quiet_NaN(), 1.0},
                      PauseCase{"AtTheCap", RATE_PAUSE_MAX_SECS, RATE_PAUSE_MAX_SECS},
                      PauseCase{"ThirtyOneYears", 1e9, RATE_PAUSE_MAX_SECS},
                      PauseCase{"Huge", 1e300, RATE_PAUSE_MAX_SECS},
                      PauseCase{"Infinite", std::numeric_limits<double>::infinity(), RATE_PAUSE_MAX_SECS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimiter, TenSuccessesStepUpAndA429ResetsTheCount)
{
    FakeClock t;
    RateLimiter pacer(8.4, 1.0, 50.0, t.clock(), t.sleeper());
    // Nine successes leave the rate alone and the tenth adds 1.0, from 8.4 to 9.4. The step is a
    // fixed amount, while a throttle multiplies by 0.7.
    for (int i = 0; i < 9; ++i)
        pacer.succeeded();
    EXPECT_NEAR(pacer.rate(), 8.4, 1e-9);
    pacer.succeeded();
    EXPECT_NEAR(pacer.rate(), 9.4, 1e-9);
    // Nine more successes bring the run one short of the next step. If the throttle did not reset
    // it, the first success after the cut would raise the rate, and the check for an unchanged
    // rate below would fail.
    for (int i = 0; i < 9; ++i)
        pacer.succeeded();
    pacer.throttled(); // resets the run of successes (and cuts)
    const double after_cut = pacer.rate();
    for (int i = 0; i < 9; ++i)
        pacer.succeeded();
    EXPECT_NEAR(pacer.rate(), after_cut, 1e-9);
    pacer.succeeded();
    EXPECT_NEAR(pacer.rate(), after_cut + 1.0, 1e-9);
}

TEST(RateLimiter, RateStaysWithinBounds)
{
    FakeClock t;
    RateLimiter pacer(12.0, 1.0, 50.0, t.clock(), t.sleeper());
    for (int i = 0; i < 20; ++i) {
        // The clock moves a full second each round so that every throttle may cut. Without that
        // only the first would count, and the rate would stop at 8.4 instead of reaching the lower
        // bound; with it, 12 * 0.7 to the seventh is about 0.99, already held at 1.0.
        t.now += 1.0;
        pacer.throttled();
    }
    EXPECT_DOUBLE_EQ(pacer.rate(), 1.0);
    // A thousand successes are a hundred steps of 1.0, which would reach 101 from the lower bound.
    // The rate stops at 50.
    for (int i = 0; i < 1000; ++i)
        pacer.succeeded();
    EXPECT_DOUBLE_EQ(pacer.rate(), 50.0);
}

TEST(RateLimiter, RateChangeLeavesHandedOutSlots)
{
    FakeClock t;
    RateLimiter pacer(10.0, 1.0, 50.0, t.clock(), t.sleeper());
    pacer.acquire(); // slot 0, next at 0.1
    pacer.acquire(); // slot 0.1, next at 0.2
    // Ten successes make one step, from 10 to 11 requests per second, while the next slot at 0.2
    // is already fixed.
    for (int i = 0; i < 10; ++i)
        pacer.succeeded(); // 11 req/s from now on
    pacer.acquire();
    pacer.acquire();
    ASSERT_EQ(t.sleeps.size(), 3u);
    // The first acquire does not sleep, so index 1 is the third call. It keeps the slot at 0.2
    // computed at the old rate, and only the call after it is spaced by 1/11 s.
    EXPECT_NEAR(t.sleeps[1], 0.2, 1e-9);
    EXPECT_NEAR(t.sleeps[2], 0.2 + 1.0 / 11.0, 1e-9);
}

// ---------------------------------------------------------------------------
// ChainCache

TEST(ChainCache, ZeroTtlBypassesWithoutCounting)
{
    ChainCache cache;
    // The entry is present and fresh, so the empty answers below come from the lifetime of zero or
    // less and not from a missing entry. Such lookups count neither as hits nor as misses, which
    // keeps the hit figures about real use of the cache.
    cache.put(u"AAPL"_s, one_strike_chain(".A"));
    EXPECT_FALSE(cache.get(u"AAPL"_s, 0).has_value());
    EXPECT_FALSE(cache.get(u"AAPL"_s, -5).has_value());
    EXPECT_EQ(cache.stats()["hits"], 0);
    EXPECT_EQ(cache.stats()["misses"], 0);
}

TEST(ChainCache, HitMissAndExpiryAtExactlyTheTtl)
{
    FakeClock t;
    ChainCache cache(CHAIN_CACHE_MAX, t.clock());
    EXPECT_FALSE(cache.get(u"AAPL"_s, 100).has_value());
    cache.put(u"AAPL"_s, one_strike_chain(".A"));
    // A chain without roots is not stored, so the entry count stays at 1. An empty answer kept
    // here would hide the symbol's chain until it expired.
    cache.put(u"EMPTY"_s, {});
    EXPECT_EQ(cache.stats()["entries"], 1);
    // At an age of 99 s with a lifetime of 100 s the entry still counts. The two lookups that
    // follow make up both hits in the statistics.
    t.now += 99.0;
    ASSERT_TRUE(cache.get(u"AAPL"_s, 100).has_value());
    EXPECT_EQ(*cache.get(u"AAPL"_s, 100), one_strike_chain(".A"));
    // Exporting hands out the entries only when something changed since the last export, and it
    // clears the dirty flag. The cache must be clean here for the check of the flag at the end to
    // mean anything.
    ASSERT_TRUE(cache.export_entries().has_value()); // clean from here
    // The age is now exactly 100 s, and a lifetime is over when the age equals it. The lookup
    // removes the entry, so entries and bytes drop to zero and the cache turns dirty, because a
    // saved copy would still hold it. The second miss is this one; the first was before the put.
    t.now += 1.0;
    EXPECT_FALSE(cache.get(u"AAPL"_s, 100).has_value());
    const auto stats = cache.stats();
    EXPECT_EQ(stats["hits"], 2);
    EXPECT_EQ(stats["misses"], 2);
    EXPECT_EQ(stats["entries"], 0);
    EXPECT_EQ(stats["bytes"], 0);
    EXPECT_TRUE(cache.dirty());
}

TEST(ChainCache, LeastRecentlyUsedIsEvictedAndAHitProtects)
{
    ChainCache cache(3);
    for (const char* s : {"A", "B", "C"})
        cache.put(QString::fromLatin1(s), one_strike_chain(s));
    // The hit moves A ahead of B, so B is now the least recently used and goes when D arrives.
    // Without this lookup A would be the one evicted.
    ASSERT_TRUE(cache.get(u"A"_s, 1e9).has_value());
    cache.put(u"D"_s, one_strike_chain("D"));
    EXPECT_FALSE(cache.get(u"B"_s, 1e9).has_value());
    for (const char* s : {"A", "C", "D"})
        EXPECT_TRUE(cache.get(QString::fromLatin1(s), 1e9).has_value()) << s;
    EXPECT_EQ(cache.stats()["evictions"], 1);
    // The count covers the entries really removed, so the unknown symbol adds nothing. C and D are
    // left, which is the 2 that clear() returns.
    EXPECT_EQ(cache.invalidate({u"A"_s, u"nope"_s}), 1);
    EXPECT_EQ(cache.clear(), 2);
    // Clearing also resets the counters: four lookups had hit by now. The cache then reports
    // itself as loaded from disk although this test never imported a file.
    EXPECT_EQ(cache.stats()["hits"], 0);
    EXPECT_TRUE(cache.loaded_from_disk());
}

TEST(ChainCache, ImportKeepsNewestUpToTheBoundAndStaysClean)
{
    FakeClock t;
    // Raised from the default 1000 so that a time of 0.0 is really stale. With the default, the
    // OLD entry would be only 1000 s old and would pass the limit of 86400 s.
    t.now = 1'000'000.0;
    ChainCacheEntries file;
    const QByteArray blob = deflate_level1(chain_to_json(one_strike_chain(".X")));
    for (int i = 0; i < 7000; ++i)
        file[u"S%1"_s.arg(i)] = ChainCacheEntry{blob, t.now - 7000.0 + i}; // S6999 newest
    file[u"OLD"_s] = ChainCacheEntry{blob, 0.0};
    ChainCache cache(6000, t.clock());
    // Entries S0 to S999 are dropped for lack of room and count neither as loaded nor as skipped;
    // skipped means too old. The survivors are the newest 6000, from S1000 to S6999.
    const auto [loaded, skipped] = cache.import_entries(file, 86400);
    EXPECT_EQ(loaded, 6000);
    EXPECT_EQ(skipped, 1);
    EXPECT_FALSE(cache.dirty());
    EXPECT_TRUE(cache.loaded_from_disk());
    EXPECT_FALSE(cache.get(u"S999"_s, 86400).has_value());
    EXPECT_TRUE(cache.get(u"S1000"_s, 86400).has_value());
    // Nothing differs from the file just read, so there is nothing to export. A cache that became
    // dirty on import would rewrite its file after every start.
    EXPECT_FALSE(cache.export_entries().has_value());
}

TEST(ChainCache, ImportPastTheBoundEvictsEntriesAlreadyInMemory)
{
    FakeClock t;
    ChainCache cache(3, t.clock());
    cache.put(u"MEM1"_s, one_strike_chain("m1"));
    cache.put(u"MEM2"_s, one_strike_chain("m2"));
    // Makes the cache clean after the two puts, so the last check shows whether the import itself
    // sets the dirty flag.
    ASSERT_TRUE(cache.export_entries().has_value());
    const QByteArray blob = deflate_level1(chain_to_json(one_strike_chain("file")));
    ChainCacheEntries file;
    // The file entries are about 100 s older than those in memory, yet the memory entries are the
    // ones evicted. Room is made by order of use and not by age: five entries against a bound of
    // three give two evictions.
    for (int i = 0; i < 3; ++i)
        file[u"F%1"_s.arg(i)] = ChainCacheEntry{blob, t.now - 100.0 + i};
    const auto [loaded, skipped] = cache.import_entries(file, 86400);
    EXPECT_EQ(loaded, 3);
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(cache.stats()["evictions"], 2);
    // The byte count must drop by the evicted blobs as well as grow by the imported ones, so it
    // equals three times the one shared blob.
    EXPECT_EQ(cache.stats()["bytes"], 3 * blob.size());
    for (const char* s : {"MEM1", "MEM2"})
        EXPECT_FALSE(cache.get(QString::fromLatin1(s), 86400).has_value()) << s;
    for (const char* s : {"F0", "F1", "F2"})
        EXPECT_TRUE(cache.get(QString::fromLatin1(s), 86400).has_value()) << s;
    EXPECT_FALSE(cache.dirty()); // seeding leaves the flag as it was
}

TEST(ChainCache, FileEntryNotNewerThanMemoryLosesImport)
{
    FakeClock t;
    ChainCache cache(CHAIN_CACHE_MAX, t.clock());
    cache.put(u"AAPL"_s, one_strike_chain("memory"));
    const QByteArray file_blob = deflate_level1(chain_to_json(one_strike_chain("file")));
    // Age 0 is the tie and age 10 an older file. Memory wins both times, since a chain fetched in
    // this run must not be replaced by a saved one unless that is strictly newer.
    for (double age : {0.0, 10.0}) {
        cache.import_entries({{u"AAPL"_s, ChainCacheEntry{file_blob, t.now - age}}}, 86400);
        EXPECT_EQ(cache.get(u"AAPL"_s, 86400)->at(0).expirations[0].strikes[0].call_streamer_symbol, "memory");
    }
    // One second newer is enough to replace the entry. Its time lies ahead of the clock, and the
    // lookup still accepts it.
    cache.import_entries({{u"AAPL"_s, ChainCacheEntry{file_blob, t.now + 1}}}, 86400);
    EXPECT_EQ(cache.get(u"AAPL"_s, 86400)->at(0).expirations[0].strikes[0].call_streamer_symbol, "file");
}

TEST(ChainCache, DamagedBlobReadsAsAbsent)
{
    ChainCache cache;
    // Importing does not unpack the blob, so the damage shows only at the lookup. The time has to
    // be the real one because this cache runs on the default clock, and an old time would be
    // skipped as stale before the blob was ever read.
    cache.import_entries({{u"BAD"_s, ChainCacheEntry{QByteArray("not zlib"), wall_clock_now()}}}, 86400);
    EXPECT_FALSE(cache.get(u"BAD"_s, 86400).has_value());
    // A chain an older build cached has no put symbols: fetched again rather than
    // pricing no put calendar until it expires.
    const std::string older = R"([{"expirations":[{"expiration-date":"2030-01-18","strikes":[)"
                              R"({"strike-price":"100.0","call-streamer-symbol":".C"}]}]}])";
    cache.import_entries({{u"OLDER"_s, ChainCacheEntry{deflate_level1(older), wall_clock_now()}}}, 86400);
    EXPECT_FALSE(cache.get(u"OLDER"_s, 86400).has_value());
    // The same chain handed in through put() is served, since putting it writes a new blob. Only
    // the imported text without the with-puts mark is taken as out of date.
    cache.put(u"OLDER"_s, chain_from_json(older));
    EXPECT_EQ(cache.get(u"OLDER"_s, 86400), chain_from_json(older));
    // Four MiB of spaces pack into a small blob. The limit applies to the unpacked size: 1 MiB
    // refuses it, while the default limit accepts it.
    const QByteArray bomb = deflate_level1(std::string(4 * 1024 * 1024, ' '));
    EXPECT_FALSE(inflate_bounded(bomb, 1024 * 1024).has_value());
    EXPECT_TRUE(inflate_bounded(bomb).has_value());
}

// Small blobs that inflate into something hostile: each reads as absent (and
// is fetched again) instead of exhausting the stack or memory.
TEST(ChainCache, HostileBlobsReadAsAbsent)
{
    // Each blob is meant to hit a different limit: the nesting depth, the number of strikes, and
    // the unpacked size. The last text is valid JSON and only two bytes over CHAIN_JSON_MAX_BYTES
    // because of its brackets, so nothing but its length can cause the refusal.
    const std::pair<const char*, QByteArray> blobs[] = {
        {"deeply nested", deflate_level1(nested(DEEP).toStdString())},
        {"strike bomb", deflate_level1(repeated("[{\"expirations\":[{\"strikes\":[", "{}", 3'000'000, "]}]}]"))},
        {"past the inflate bound", deflate_level1("[" + std::string(size_t(CHAIN_JSON_MAX_BYTES), ' ') + "]")},
    };
    for (const auto& [name, blob] : blobs) {
        SCOPED_TRACE(name);
        // Keeps the cases honest: the packed size must stay small, so that a check on the blob's
        // own length could not be what refuses it.
        EXPECT_LT(blob.size(), 256 * 1024);
        ChainCache cache;
        cache.import_entries({{u"X"_s, ChainCacheEntry{blob, wall_clock_now()}}}, 86400);
        test::LogCapture capture;
        EXPECT_FALSE(cache.get(u"X"_s, 86400).has_value());
        EXPECT_TRUE(capture.has(u"DEBU Chain cache: unreadable entry for X — refetching"_s));
    }
}

// The whole road of a small hostile file: read at start, unpacked at the first scan.
TEST(ChainCache, SmallFileWithADeeplyNestedBlobLoadsAndReadsAsAbsent)
{
    test::TempHome home;
    // The nested text is 400,000 bytes and packs to under 4096 with the header. Loading takes it
    // without complaint because blobs stay packed there; only the lookup unpacks and refuses it.
    save_chain_cache({{u"SPY"_s, ChainCacheEntry{deflate_level1(nested(DEEP).toStdString()), wall_clock_now()}}});
    EXPECT_LT(QFileInfo(chain_cache_path()).size(), 4096);
    ChainCache cache;
    cache.import_entries(load_chain_cache(), 86400);
    EXPECT_FALSE(cache.get(u"SPY"_s, 86400).has_value());
}

// ---------------------------------------------------------------------------
// chain_cache.bin

TEST(ChainCacheFile, BytesAndRoundTripWithFullPrecisionTimes)
{
    ChainCacheEntries entries;
    entries[u"AAPL"_s] = ChainCacheEntry{QByteArray("abc"), 1765765200.123456};
    entries[u"Ä/B"_s] = ChainCacheEntry{QByteArray("xy"), 1700000000.0};
    const QByteArray bytes = serialize_chain_cache(entries);
    // The layout is a magic line, a line with the index length in bytes, the index, then the blobs
    // back to back in index order, cut apart by n. Characters outside ASCII are written as
    // escapes, so the literal below really holds a backslash and u00c4.
    const QByteArray index =
        R"([{"s": "AAPL", "t": 1765765200.123456, "n": 3}, {"s": "\u00c4/B", "t": 1700000000.0, "n": 2}])";
    EXPECT_EQ(bytes, "KSVCHAIN1\n" + QByteArray::number(index.size()) + "\n" + index + "abcxy");
    const ChainCacheParse parsed = parse_chain_cache(bytes);
    EXPECT_EQ(parsed.entries, entries);
    EXPECT_FALSE(parsed.truncated_after.has_value());
    // No entries still give a complete file: an index of two bytes, [], and no blobs. It is not an
    // empty file, which the loader would report as unrecognised.
    EXPECT_EQ(serialize_chain_cache({}), QByteArray("KSVCHAIN1\n2\n[]"));
}

// A time the writer could not write back (it writes null) once made the next read fail whole.
TEST(ChainCacheFile, TimeThatIsNotFiniteReadsAsStaleAndSavesReadably)
{
    for (const char* t : {"NaN", "Infinity", "-Infinity"}) {
        SCOPED_TRACE(t);
        // Entry A has the bad time and B a good one after it. A must keep its place and its two
        // bytes, or B's blob would start at the wrong offset.
        const QByteArray index =
            R"([{"s": "A", "t": )" + QByteArray(t) + R"(, "n": 2}, {"s": "B", "t": 999999990.0, "n": 1}])";
        const ChainCacheParse parsed =
            parse_chain_cache("KSVCHAIN1\n" + QByteArray::number(index.size()) + "\n" + index + "abc");
        ASSERT_EQ(parsed.entries.size(), 2u);
        // The time becomes 0.0, which can be written and read back like any other time and is old
        // enough to be skipped at import.
        EXPECT_EQ(parsed.entries.at(u"A"_s), (ChainCacheEntry{QByteArray("ab"), 0.0}));
        EXPECT_EQ(parse_chain_cache(serialize_chain_cache(parsed.entries)).entries, parsed.entries);
        // With the clock at 1e9, B is 10 s old and is loaded, while A counts as 1e9 s old and is
        // skipped. That gives the pair of one loaded and one skipped.
        ChainCache cache(10, [] { return 1e9; });
        EXPECT_EQ(cache.import_entries(parsed.entries, 86400.0), std::make_pair(1, 1));
    }
}

TEST(ChainCacheFile, TruncatedBlobKeepsEntriesBeforeTheCut)
{
    ChainCacheEntries entries;
    for (int i = 0; i < 6; ++i)
        entries[u"S%1"_s.arg(i)] = ChainCacheEntry{QByteArray(10, char('a' + i)), 1.0 + i};
    QByteArray bytes = serialize_chain_cache(entries);
    // Six blobs of 10 bytes make 60, and 45 remain after the cut: four whole blobs and half of the
    // fifth. The index is untouched and still lists six, so the parser has to compare each length
    // with the bytes that are left.
    bytes.chop(15); // the 6th blob gone, the 5th cut short
    const ChainCacheParse parsed = parse_chain_cache(bytes);
    EXPECT_EQ(parsed.entries.size(), 4u);
    // Holds the number of entries read whole. A complete file leaves it empty, as the round-trip
    // test checks.
    EXPECT_EQ(parsed.truncated_after, 4);
}

// The warning is the beginning of the expected log line, not the whole of it, so a case may add as
// much detail as it wants to pin down.
struct BadFile {
    const char* name;
    QByteArray bytes;
    QString warning;
};

const QString UNRECOGNISED = u"WARN Chain cache file has an unrecognised format — ignoring"_s;
const QString UNREADABLE = u"WARN Could not read chain cache: "_s;

// Writes the correct index length, so a refusal comes from the index content and not from a header
// that disagrees with it.
QByteArray file_with_index(const QByteArray& index)
{
    return "KSVCHAIN1\n" + QByteArray::number(index.size()) + "\n" + index;
}

class ChainCacheFileRejects : public ::testing::TestWithParam<BadFile> {};

TEST_P(ChainCacheFileRejects, LoadsNothingWithAWarning)
{
    test::TempHome home;
    // The temporary home may not have the state directory yet, and opening the file for writing
    // does not create it.
    QDir().mkpath(home.state_dir());
    QFile file(home.state_dir() + u"/chain_cache.bin"_s);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(GetParam().bytes);
    file.close();
    test::LogCapture capture;
    EXPECT_TRUE(load_chain_cache().empty());
    EXPECT_TRUE(capture.any_starts_with(GetParam().warning)) << capture.lines().join(u'\n').toStdString();
    // A prefix test is used because a case may extend the UNREADABLE text with its own detail.
    // Whichever warning is expected, the other one must not appear, which keeps an unknown format
    // apart from a damaged file.
    const QString other = GetParam().warning.startsWith(UNRECOGNISED) ? UNREADABLE : UNRECOGNISED;
    EXPECT_FALSE(capture.any_starts_with(other)) << capture.lines().join(u'\n').toStdString();
}

// The first three fail at the magic line and count as an unknown format. The others have the right
// magic and fail later, at the length, the JSON or a record. In HeaderLongerThanFile the length
// also exceeds 32 bits, so it must be refused before it is used to take bytes.
INSTANTIATE_TEST_SUITE_P(
    Files, ChainCacheFileRejects,
    ::testing::Values(BadFile{"Empty", QByteArray(), UNRECOGNISED},
                      BadFile{"BadMagic", QByteArray("KSVCHAIN2\n2\n[]"), UNRECOGNISED},
                      BadFile{"ShortMagic", QByteArray("KSV"), UNRECOGNISED},
                      BadFile{"NoLengthLine", QByteArray("KSVCHAIN1\n12"), UNREADABLE},
                      BadFile{"NegativeLength", QByteArray("KSVCHAIN1\n-2\n[]"), UNREADABLE},
                      BadFile{"HeaderLongerThanFile", QByteArray("KSVCHAIN1\n99999999999\n[]"), UNREADABLE},
                      BadFile{"BadJson", QByteArray("KSVCHAIN1\n2\n[x"), UNREADABLE},
                      BadFile{"RecordWithoutN", file_with_index(R"([{"s": "A", "t": 1.0}])"), UNREADABLE},
                      BadFile{"DeeplyNestedIndex", file_with_index(nested(DEEP)),
                              UNREADABLE + u"bad index: nesting deeper than 64 levels"_s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChainCacheFile, SaveLoadClearInTheStateDirectory)
{
    test::TempHome home;
    test::LogCapture capture;
    // A missing file is the normal state on a first start, so it must stay silent, unlike the
    // empty file among the rejected ones.
    EXPECT_TRUE(load_chain_cache().empty()); // no file: no warning either
    EXPECT_FALSE(capture.has(u"WARN"_s));
    ChainCacheEntries entries{{u"AAPL"_s, ChainCacheEntry{QByteArray("blob"), 1.5}}};
    save_chain_cache(entries);
    EXPECT_TRUE(capture.has(u"INFO Chain cache saved: 1 chains, 0.0 MB → "_s));
    EXPECT_FALSE(QFile::exists(home.state_dir() + u"/chain_cache.tmp"_s));
    EXPECT_EQ(load_chain_cache(), entries);
    clear_chain_cache();
    EXPECT_FALSE(QFile::exists(chain_cache_path()));
    EXPECT_TRUE(capture.has(u"INFO Cleared chain cache: "_s));
}

// Whatever names the writer gives its temporaries, none may outlive a save.
QStringList chain_cache_files(const QString& dir)
{
    // Matches by prefix and includes hidden entries and directories, so a leftover with any suffix
    // appears in the list and breaks the comparison with the single expected name.
    return QDir(dir).entryList({u"chain_cache*"_s}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

TEST(ChainCacheFile, FailedSaveLeavesOldFileAndNoTemporary)
{
    test::TempHome home;
    // This good file is saved before the limit is set, as the content that the failed save must
    // leave in place.
    save_chain_cache({{u"A"_s, ChainCacheEntry{QByteArray("1"), 1.0}}});
    // A file-size limit fails the write part-way, also for root.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process when a write goes past the limit. Ignored, the write
    // fails with an error instead, which is the path under test.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays, so the process can raise the soft one
    // again afterwards without special rights.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    test::LogCapture capture;
    save_chain_cache({{u"B"_s, ChainCacheEntry{QByteArray(100000, 'b'), 2.0}}});
    // The limit and the signal handler apply to the whole process, so both are put back before any
    // check runs. Otherwise later tests and other files written by this process would be affected.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(capture.has(u"WARN Could not save chain cache: "_s));
    EXPECT_EQ(load_chain_cache().count(u"A"_s), 1u);
    EXPECT_EQ(chain_cache_files(home.state_dir()), QStringList{u"chain_cache.bin"_s});
}

TEST(ChainCacheFile, TwoProcessesSavingAtOnceEachPublishAWholeFile)
{
    test::TempHome home;
    const ChainCacheEntries mine = test::tagged_chain_cache_entries(u"A"_s);
    const ChainCacheEntries theirs = test::tagged_chain_cache_entries(u"B"_s);
    constexpr int ROUNDS = 50;
    QProcess child;
    // The child saves its own entries the same number of times, under the tag B. The final
    // comparison relies on both processes using the same state directory and on the tag alone
    // deciding the content.
    child.start(QStringLiteral(KESTRIVE_CHAIN_CACHE_CHILD), {u"save"_s, QString::number(ROUNDS), u"B"_s});
    ASSERT_TRUE(child.waitForReadyRead(60000));
    // The child reports ready before this loop starts, so its start-up time does not let the two
    // loops run one after the other.
    ASSERT_EQ(child.readLine().trimmed(), QByteArray("ready"));
    test::LogCapture capture;
    for (int i = 0; i < ROUNDS; ++i)
        save_chain_cache(mine);
    // Waits for the child's last save; a load before that could see a file that is about to be
    // replaced.
    ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.readAllStandardOutput().trimmed(), QByteArray("failures 0"));
    EXPECT_EQ(capture.count(u"Could not save chain cache"_s), 0);
    const ChainCacheEntries published = load_chain_cache();
    // Either process may win the last replacement, so both results are right. A mixture of the
    // two, or a shortened file, equals neither.
    EXPECT_TRUE(published == mine || published == theirs);
    EXPECT_EQ(chain_cache_files(home.state_dir()), QStringList{u"chain_cache.bin"_s});
}

TEST(BrokerTarget, ProductionSandboxLocalOrOther)
{
    // The host is compared as a whole and without regard to case. The last row begins with the
    // production host but is a different one, so it must be classed as Other and shown under its
    // full name.
    const struct {
        const char* url;
        BrokerTarget target;
        const char* label;
    } cases[] = {
        {"https://api.tastyworks.com", BrokerTarget::Production, "Tastytrade production"},
        {"https://API.tastyworks.com/", BrokerTarget::Production, "Tastytrade production"},
        {"https://api.cert.tastyworks.com", BrokerTarget::Sandbox, "Tastytrade sandbox"},
        {"http://127.0.0.1:8123", BrokerTarget::Local, "the local simulator"},
        {"http://localhost:9000", BrokerTarget::Local, "the local simulator"},
        {"http://[::1]:9000", BrokerTarget::Local, "the local simulator"},
        {"https://broker.example.com", BrokerTarget::Other, "broker.example.com"},
        {"https://api.tastyworks.com.example.com", BrokerTarget::Other, "api.tastyworks.com.example.com"},
    };
    for (const auto& c : cases) {
        const QString url = QString::fromLatin1(c.url);
        EXPECT_EQ(broker_target(url), c.target) << c.url;
        EXPECT_EQ(broker_target_label(url, false), QString::fromLatin1(c.label)) << c.url;
        // --simulator says so whatever the URL.
        EXPECT_EQ(broker_target_label(url, true), u"the local simulator"_s) << c.url;
    }
}

// ---------------------------------------------------------------------------
// Error answers

TEST(ErrorAnswer, OnlyTheBrokersErrorFormIsShownAndNeverTheGrant)
{
    // The values sent with the request. An answer that contains one of them is reduced to its
    // length, even when it has the broker's error form, so that it cannot reach a log or a dialog.
    const QStringList secrets{u"s3cret"_s, u"r3fresh"_s};
    const struct {
        const char* name;
        QByteArray body;
        QString shown; // empty: the length form
    } cases[] = {
        {"BrokerForm", R"({"error_code":"invalid_grant","error_description":"Invalid JWT"})",
         u"invalid_grant: Invalid JWT"_s},
        {"CodeOnly", R"({"error_code":"invalid_client"})", u"invalid_client"_s},
        {"RestForm", R"({"error":{"code":"not_found","message":"No chain"}})", u"not_found: No chain"_s},
        {"LineBreaksFlattened", R"({"error_code":"x","error_description":"a\nb"})", u"x: a b"_s},
        {"EchoedJsonRequest",
         R"({"grant_type":"refresh_token","client_secret":"s3cret","refresh_token":"r3fresh"})",
         {}},
        {"EchoedFormRequest", "grant_type=refresh_token&client_secret=s3cret&refresh_token=r3fresh", {}},
        {"ErrorFormHoldingTheGrant", R"({"error_code":"invalid_grant","error_description":"bad r3fresh"})", {}},
        {"ProxyPage", "<html><body>502 Bad Gateway</body></html>", {}},
        {"Empty", "", {}},
        {"CodeNotText", R"({"error_code":7,"error_description":"s"})", {}},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        response.status = 400;
        response.body = c.body;
        // An empty expected text selects the fallback, which tells only the number of bytes in the
        // body and nothing of its content.
        const QString expected =
            c.shown.isEmpty() ? u"answer of %1 bytes, not the broker's error form"_s.arg(c.body.size()) : c.shown;
        EXPECT_EQ(describe_error_answer(response, secrets), expected) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Quote-token deadline

TEST(TokenExpiry, ExpiresAtForms)
{
    // Whole seconds, because the texts below carry none of the fraction. Otherwise the deadline
    // could differ by up to a second, far more than the 1e-3 allowed.
    const double now = double(QDateTime::currentSecsSinceEpoch());
    const QDateTime hour = QDateTime::fromSecsSinceEpoch(qint64(now) + 3600, QTimeZone::utc());
    const std::string iso = hour.toString(u"yyyy-MM-ddTHH:mm:ss"_s).toStdString();
    // The deadline lies 60 s before the stated expiry, so for a token that ends 3600 s from now it
    // is now + 3540.
    const double deadline = double(hour.toSecsSinceEpoch()) - 60.0;
    struct Case {
        const char* name;
        nlohmann::ordered_json value;
        double expected;
    } cases[] = {
        {"TrailingZ", iso + "Z", deadline},   {"NoZoneIsUtc", iso, deadline},
        {"Offset", iso + "+00:00", deadline}, {"Millis", iso + ".000Z", deadline},
        {"Unreadable", "soon", now + 840.0},  {"Past", "2001-01-01T00:00:00Z", now + 840.0},
        {"Empty", "", now + 840.0},           {"Missing", nullptr, now + 840.0},
        {"Number", 12345, now + 840.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(TastytradeAPI::token_expiry(c.value, now), c.expected, 1e-3) << c.name;
}

TEST(TokenExpiry, LogsPastAndUnreadableValues)
{
    test::LogCapture capture;
    // The second argument is the current time, set far beyond 2001, so the first date is past
    // whatever the machine's clock says. Only the log lines matter here.
    TastytradeAPI::token_expiry("2001-01-01T00:00:00Z", 2e9);
    TastytradeAPI::token_expiry("garbage", 2e9);
    EXPECT_TRUE(
        capture.has(u"Quote token expires-at='2001-01-01T00:00:00Z' is already past — using the fallback TTL"_s));
    EXPECT_TRUE(capture.has(u"Unparseable quote-token expires-at='garbage'"_s));
}

// ---------------------------------------------------------------------------
// Reference-data answers, URLs and settings

TEST(MarketMetrics, NumbersAsTextAndMissingFields)
{
    const std::vector<MarketMetric> metrics = parse_market_metrics(test::read_fixture(u"broker/market_metrics.json"_s));
    ASSERT_EQ(metrics.size(), 3u); // the record without a symbol is dropped
    EXPECT_EQ(metrics[0].symbol, u"AAPL"_s);
    // Comparing the optional directly with a number also fails when it is empty, so presence and
    // value are checked in one step.
    EXPECT_EQ(metrics[0].market_cap, 2.8e12);
    EXPECT_EQ(metrics[0].earnings_expected_report_date, u"2099-01-30"_s);
    EXPECT_EQ(metrics[0].dividend_next_date, u"2099-02-09"_s);
    EXPECT_EQ(metrics[1].market_cap, 500000000000.5);
    EXPECT_FALSE(metrics[1].earnings_expected_report_date.has_value());
    EXPECT_FALSE(metrics[2].market_cap.has_value());
    // Missing items are an error here and not an empty list, so a changed answer format cannot
    // pass for a day without metrics.
    EXPECT_THROW(parse_market_metrics(QByteArray(R"({"data":{}})")), std::runtime_error);
}

TEST(ReferenceAnswers, DeeplyNestedAnswersAreMalformed)
{
    const QByteArray metrics = nested(DEEP, R"({"data":{"items":)", "}}");
    const QByteArray holidays = nested(DEEP, R"({"data":{"market-holidays":)", "}}");
    // Both parsers are wrapped as functions without arguments so that one loop can demand the same
    // error text from each. The lambdas refer to the two answers above, which outlive the loop.
    for (const auto& parse : {std::function<void()>([&] { parse_market_metrics(metrics); }),
                              std::function<void()>([&] { parse_market_holidays(holidays); })}) {
        try {
            parse();
            ADD_FAILURE() << "a nested answer was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(u"malformed JSON answer: nesting deeper than 64"_s))
                << e.what();
        }
    }
}

TEST(MarketHolidays, DatesFromBothLists)
{
    // The unreadable date in the middle is dropped and the one after it is kept, so one bad entry
    // does not cost the rest of the calendar.
    const MarketCalendar calendar = parse_market_holidays(QByteArray(
        R"({"data":{"market-holidays":["2026-12-25","bad","2027-01-01"],"market-half-days":["2026-11-27"]}})"));
    EXPECT_EQ(calendar.holidays, (std::vector<QDate>{QDate(2026, 12, 25), QDate(2027, 1, 1)}));
    EXPECT_EQ(calendar.half_days, std::vector<QDate>{QDate(2026, 11, 27)});
}

TEST(HttpClient, RefusesClearTextToRemoteHostsAndOddSchemes)
{
    HttpClient http;
    // Clear text is allowed only to this machine; a private network address such as the second one
    // counts as remote. The ftp address does point to this machine, which shows that the scheme is
    // checked on its own.
    for (const char* url :
         {"http://example.com/x", "http://10.0.0.1/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "nonsense"})
        EXPECT_THROW(http.get(QString::fromLatin1(url), 1.0), HttpUrlError) << url;
    EXPECT_TRUE(is_loopback_host(u"127.0.0.1"_s));
    EXPECT_TRUE(is_loopback_host(u"::1"_s));
    EXPECT_TRUE(is_loopback_host(u"LOCALHOST"_s));
    // Begins like a loopback address but is a name that could resolve to any host, so a prefix
    // check would be wrong.
    EXPECT_FALSE(is_loopback_host(u"127.example.com"_s));
    // The slash has to be encoded, or a symbol such as BRK/B would split into two path segments of
    // the URL.
    EXPECT_EQ(percent_encode(u"BRK/B"_s), u"BRK%2FB"_s);
    EXPECT_EQ(percent_encode(u"A B&C=D,E"_s), u"A%20B%26C%3DD%2CE"_s);
}

TEST(HttpClient, TransportErrorTextsCarryTheirKind)
{
    EXPECT_NE(describe_curl_error(CURLE_COULDNT_CONNECT, "h", "").find("connection"), std::string::npos);
    EXPECT_NE(describe_curl_error(CURLE_OPERATION_TIMEDOUT, "h", "").find("timed out"), std::string::npos);
    EXPECT_NE(describe_curl_error(CURLE_COULDNT_RESOLVE_HOST, "x.invalid", "").find("resolve"), std::string::npos);
    // The same error must not repeat the host name. The host was chosen to contain a word that the
    // message would not use by itself.
    EXPECT_EQ(describe_curl_error(CURLE_COULDNT_RESOLVE_HOST, "x.invalid", "").find("invalid"), std::string::npos);
    EXPECT_NE(describe_curl_error(CURLE_PEER_FAILED_VERIFICATION, "h", "").find("ssl"), std::string::npos);
}

TEST(HttpMulti, RefusalsArriveAsCompletionsAndCloseEndsEverything)
{
    HttpMulti multi;
    std::vector<std::string> failures;
    // For requests that are bound to fail: rethrowing a null exception pointer is undefined, so
    // this callback must not be used where a request could succeed.
    auto record = [&](HttpResponse, std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    };
    // Refused for its address, yet get() returns normally. The refusal is delivered by the next
    // poll(), so a caller's callback does not run while the caller is still inside get().
    multi.get(u"http://example.com/x"_s, 1.0, {}, record);
    EXPECT_TRUE(failures.empty()); // never from inside get()
    multi.poll(0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("plain http://"), std::string::npos) << failures[0];

    // A silent listener keeps the request running until close() ends it.
    QTcpServer silent;
    // Port 0 lets the system pick a free one. Nothing accepts or answers, but the system completes
    // the connection for a listening socket, so the request hangs instead of being refused.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    // The timeout of 60 s is far longer than the test, so only close() can end this request.
    multi.get(u"http://127.0.0.1:%1/x"_s.arg(silent.serverPort()), 60.0, {}, record);
    multi.poll(10);
    EXPECT_EQ(multi.running(), 1);
    multi.close("closed for the test");
    EXPECT_EQ(multi.running(), 0);
    // A request made after close() is not started. It too ends through its callback with the
    // reason given to close(), so a caller waiting for a completion is not left hanging.
    multi.get(u"http://127.0.0.1:%1/y"_s.arg(silent.serverPort()), 60.0, {}, record);
    multi.poll(0);
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[1], "closed for the test");
    EXPECT_EQ(failures[2], "closed for the test");
}

TEST(ApiBaseUrl, SettingOrDefault)
{
    // A missing, empty or non-text setting gives the default address, so a damaged settings file
    // does not leave the program without one.
    EXPECT_EQ(api_base_url(nlohmann::ordered_json::object()), DEFAULT_API_BASE_URL);
    EXPECT_EQ(api_base_url(nlohmann::ordered_json{{"api_base_url", ""}}), DEFAULT_API_BASE_URL);
    EXPECT_EQ(api_base_url(nlohmann::ordered_json{{"api_base_url", 5}}), DEFAULT_API_BASE_URL);
    // The final slash is dropped, so joining a path that starts with a slash does not produce two.
    EXPECT_EQ(api_base_url(nlohmann::ordered_json{{"api_base_url", "https://api.cert.tastyworks.com/"}}),
              u"https://api.cert.tastyworks.com"_s);
}

TEST(AccountAnswers, OnlyOpenOptionLegsAreReadWithNumbersOrNumericText)
{
    // Of the seven items only the first two count. The others are a share position, a zero
    // quantity, a missing quantity, a quantity that is not a number, and an item that is not an
    // object; each is passed over without failing the answer.
    const QByteArray positions = R"({"data":{"items":[
        {"symbol":"SPY   270115C00600000","instrument-type":"Equity Option","underlying-symbol":"SPY","quantity":"2",
         "quantity-direction":"Short","average-open-price":"5.1","multiplier":100},
        {"symbol":"SPY   270219C00600000","instrument-type":"Equity Option","underlying-symbol":"SPY","quantity":2.0,
         "quantity-direction":"Long","average-open-price":7.25},
        {"symbol":"SPY","instrument-type":"Equity","quantity":"100","quantity-direction":"Long"},
        {"symbol":"QQQ   270115C00500000","instrument-type":"Equity Option","quantity":"0","quantity-direction":"Zero"},
        {"symbol":"QQQ   270115C00510000","instrument-type":"Equity Option","quantity-direction":"Long"},
        {"symbol":"QQQ   270115C00520000","instrument-type":"Equity Option","quantity":"two","quantity-direction":"Long"},
        7]}})";
    const std::vector<AccountLeg> legs = parse_positions_answer(positions, u"5WT1"_s);
    ASSERT_EQ(legs.size(), 2u);
    // The account number comes from the caller's argument, since the position records here do not
    // carry one.
    EXPECT_EQ(legs[0].account_number, u"5WT1"_s);
    EXPECT_EQ(legs[0].underlying, u"SPY"_s);
    EXPECT_TRUE(legs[0].is_short);
    EXPECT_EQ(legs[0].quantity, 2.0);
    EXPECT_EQ(legs[0].average_open_price, 5.1);
    EXPECT_FALSE(legs[1].is_short);
    EXPECT_EQ(legs[1].quantity, 2.0);
    EXPECT_EQ(legs[1].average_open_price, 7.25);
    // The second record has no multiplier, so this 100 is the default and not a value from the
    // answer.
    EXPECT_EQ(legs[1].multiplier, 100.0);

    // Only the first item has an account number. The one with an empty account object and the one
    // without an account are dropped.
    const QByteArray accounts = R"({"data":{"items":[{"account":{"account-number":"5WT1","nickname":"Main"},
        "authority-level":"owner"},{"account":{}},{"authority-level":"owner"}]}})";
    const std::vector<BrokerAccount> read = parse_accounts_answer(accounts);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].number, u"5WT1"_s);
    EXPECT_EQ(read[0].nickname, u"Main"_s);
    EXPECT_EQ(read[0].authority, u"owner"_s);

    // Here null items are an error, unlike in a chain answer, where they mean an empty chain.
    for (const char* bad : {"", "[]", R"({"data":[]})", R"({"data":{"items":null}})"})
        EXPECT_THROW(parse_accounts_answer(bad), std::runtime_error) << bad;
}
