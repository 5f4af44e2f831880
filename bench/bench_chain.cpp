// Chain compaction speed (against a DOM parse of the same text as the
// baseline), chain-cache put/get, and a cold chain phase of 2000 tickers
// against the simulator limited to 20 requests/s.
#include "broker/chain_cache.h"
#include "broker/tastytrade_api.h"
#include "sim_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// A nested answer shaped like an index chain: every member the broker sends,
// strike prices as text, about 1.5 MB.
const QByteArray& index_chain()
{
    // The lambda runs on the first call only, and later calls return the same bytes. Callers fetch
    // the text before their timing loop, so building it is not measured.
    static const QByteArray text = [] {
        // A fixed seed gives each run the same strike counts and first strikes, so timings from
        // separate runs compare the same input.
        std::mt19937_64 rng(20240119);
        nlohmann::ordered_json expirations = nlohmann::ordered_json::array();
        QDate day(2025, 1, 3);
        // One expiration a week: e = 0 is 2025-01-03, e = 1 is 2025-01-10, and so on for 82 dates.
        for (int e = 0; e < 82; ++e, day = day.addDays(7)) {
            const std::string date = day.toString(u"yyyy-MM-dd"_s).toStdString();
            const std::string yymmdd = day.toString(u"yyMMdd"_s).toStdString();
            nlohmann::ordered_json strikes = nlohmann::ordered_json::array();
            // 90 to 119 strikes for each expiration. This draw comes before the one for the first
            // strike; swapping them changes the generated text.
            const int count = 90 + int(rng() % 30);
            const double first = 4000.0 + double(rng() % 200);
            for (int s = 0; s < count; ++s) {
                const double k = first + 5.0 * s;
                char price[32], occ[32];
                std::snprintf(price, sizeof price, "%.1f", k);
                // The strike times 1000, padded to eight digits: 4005.0 becomes "04005000". The
                // strikes are whole numbers, so the cast to int loses nothing.
                std::snprintf(occ, sizeof occ, "%08d", int(k * 1000));
                const std::string ktext = std::to_string(int(k));
                strikes.push_back({{"strike-price", price},
                                   {"call", "SPXW  " + yymmdd + "C" + occ},
                                   {"call-streamer-symbol", ".SPXW" + yymmdd + "C" + ktext},
                                   {"put", "SPXW  " + yymmdd + "P" + occ},
                                   {"put-streamer-symbol", ".SPXW" + yymmdd + "P" + ktext}});
            }
            // Indices 2, 6, 10 and so on are "Regular", the rest "Weekly". The days count is a
            // plain series (3, 10, 17, ...) and does not depend on today's date.
            expirations.push_back({{"expiration-type", e % 4 == 2 ? "Regular" : "Weekly"},
                                   {"expiration-date", date},
                                   {"days-to-expiration", 7 * e + 3},
                                   {"settlement-type", "PM"},
                                   {"strikes", strikes}});
        }
        nlohmann::ordered_json item{{"underlying-symbol", "SPX"},
                                    {"root-symbol", "SPXW"},
                                    {"option-chain-type", "Standard"},
                                    {"shares-per-contract", 100},
                                    {"tick-sizes", {{{"value", "0.05"}, {"threshold", "3.0"}}, {{"value", "0.1"}}}},
                                    {"deliverables",
                                     {{{"id", 1},
                                       {"root-symbol", "SPXW"},
                                       {"deliverable-type", "Index"},
                                       {"amount", "100.0"},
                                       {"percent", "100"}}}},
                                    {"expirations", expirations}};
        const nlohmann::ordered_json answer{{"data", {{"items", {item}}}}, {"context", "/option-chains/SPX/nested"}};
        return QByteArray::fromStdString(answer.dump());
    }();
    return text;
}

void BM_CompactChain(benchmark::State& state)
{
    // Fetched outside the loop so that generating the text stays out of the timing. DoNotOptimize
    // below keeps the compiler from dropping a result nobody reads.
    const QByteArray& text = index_chain();
    for (auto _ : state)
        benchmark::DoNotOptimize(compact_chain(text));
    // Bytes are the total over all iterations, from which the library derives the throughput. The
    // baseline does the same with the same text, so the two rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
    state.counters["input_MB"] = double(text.size()) / 1e6;
}
BENCHMARK(BM_CompactChain)->Unit(benchmark::kMillisecond);

// Baseline: the same text through a DOM parser.
void BM_DomParseBaseline(benchmark::State& state)
{
    const QByteArray& text = index_chain();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text.constData(), text.constData() + text.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(BM_DomParseBaseline)->Unit(benchmark::kMillisecond);

void BM_ChainCachePut(benchmark::State& state)
{
    // Compacted once, before the loop: only the put and the formatting of its key are timed.
    const CompactChain chain = compact_chain(index_chain());
    ChainCache cache;
    // Keys cycle through S0 to S999, so from the 1001st iteration on a put meets a key that was
    // used before.
    int i = 0;
    for (auto _ : state)
        cache.put(u"S%1"_s.arg(i++ % 1000), chain);
    // The mean size of an entry in units of 1000 bytes. Being a mean, it does not depend on how
    // many iterations the library chose to run.
    state.counters["blob_KB"] =
        double(cache.stats()["bytes"].get<qint64>()) / double(cache.stats()["entries"].get<int>()) / 1e3;
}
BENCHMARK(BM_ChainCachePut)->Unit(benchmark::kMicrosecond);

void BM_ChainCacheGet(benchmark::State& state)
{
    const CompactChain chain = compact_chain(index_chain());
    ChainCache cache;
    // The single entry is stored before timing starts, and each iteration then reads this same
    // key.
    cache.put(u"SPX"_s, chain);
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.get(u"SPX"_s, 3600));
}
BENCHMARK(BM_ChainCacheGet)->Unit(benchmark::kMicrosecond);

// 2000 tickers, 35 chain workers (the default fan-out) or 8, the simulator's
// token bucket at 20 requests/s.
void BM_ColdChainPhase(benchmark::State& state)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8()); // no chain_cache.bin of the user's
    const QString watchlist = home.path() + u"/watchlist.csv"_s;
    QStringList symbols;
    {
        // The inner scope matters: the QFile is closed, and its buffer written out, before the
        // simulator is given the path.
        QFile file(watchlist);
        file.open(QIODevice::WriteOnly);
        file.write("Ticker\n");
        for (int i = 0; i < 2000; ++i) {
            // Zero-padded to four digits, K0000 to K1999, so the symbols all have the same length.
            symbols << u"K%1"_s.arg(i, 4, 10, QLatin1Char('0'));
            file.write(symbols.back().toLatin1() + '\n');
        }
    }
    // The same constant sets the simulator's limit and is the divisor for the share reached, so
    // the two cannot drift apart.
    constexpr double LIMIT = 20.0;
    for (auto _ : state) {
        // Server and API object are built anew inside the loop, so no iteration inherits them from
        // the one before.
        sim::SimConfig config;
        config.watchlist_path = watchlist;
        config.chain_rate_per_s = LIMIT;
        sim::SimServer server;
        // SkipWithError only marks the run as failed; the return is what leaves the loop.
        if (!server.start(config)) {
            state.SkipWithError("simulator did not start");
            return;
        }
        TastytradeOptions options;
        options.base_url = server.base_url();
        // The credentials come from the simulator's own config, so both sides agree. The 0 stands
        // where bench_scan.cpp passes chain_ttl_seconds.
        TastytradeAPI api(config.client_secret, config.refresh_token, 0, options);
        // Cleared after the API object exists and before the workers start, so the counters read
        // below cover just the timed phase.
        server.reset_counters();
        // Shared by the workers without a lock, hence atomic: next hands out the indices, fetched
        // counts the chains that came back non-empty.
        std::atomic<int> next{0}, fetched{0};
        // Started before the threads are created and read after the last join, so the time
        // includes starting them and the slowest worker's tail.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int w = 0; w < int(state.range(0)); ++w)
            workers.emplace_back([&] {
                // fetch_add gives each index to exactly one worker. A worker stops at its first
                // index past the end, so with 35 workers and 2000 symbols next finishes at 2035.
                for (int i; (i = next.fetch_add(1)) < int(symbols.size());)
                    fetched += api.get_option_chain(symbols[i]).empty() ? 0 : 1;
            });
        // The workers capture locals by reference, so they must be joined before those are read or
        // go out of scope.
        for (auto& t : workers)
            t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const sim::SimCounters counters = server.counters();
        // Reports the workers' span alone; starting the simulator and building the API are left
        // out. It pairs with UseManualTime in the registration below.
        state.SetIterationTime(seconds);
        state.counters["fetched"] = fetched.load();
        state.counters["req_per_s"] = double(fetched.load()) / seconds;
        // For example, 2000 chains in 125 s are 16 per second, which is 80 % of the limit of 20.
        // Empty answers do not count towards it.
        state.counters["share_of_limit_pct"] = 100.0 * double(fetched.load()) / seconds / LIMIT;
        // The max keeps the division defined when no chain request was counted.
        state.counters["throttled_pct"] = 100.0 * counters.chain_throttled / std::max(1, counters.chain_requests);
        state.counters["final_rate"] = api.rate().stats()["rate"].get<double>();
        state.counters["requests"] = counters.chain_requests;
        state.counters["throttled"] = counters.chain_throttled;
        // Tickers whose call returned an empty chain; together with fetched they add up to 2000.
        state.counters["without_chain"] = int(symbols.size()) - fetched.load();
    }
}
// One iteration per argument, since 2000 requests at 20 per second take around 100 s. The argument
// is the number of worker threads.
BENCHMARK(BM_ColdChainPhase)->Arg(35)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
