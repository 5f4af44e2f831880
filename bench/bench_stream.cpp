// Quote-feed hot paths: decoding COMPACT frames and merging them into the
// store (the socket thread's work per payload), and the GUI thread's share of
// one quotesUpdated -> rowsDirty cycle for a full table.
#include "stream/dxlink.h"
#include "stream/live.h"
#include "stream/quote_store.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <random>
#include <vector>

using namespace kestrive;

namespace {

QStringList symbols(int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << (i % 3 == 0 ? QStringLiteral("SYM%1").arg(i)
                           : QStringLiteral(".SYM%1260116C%2").arg(i).arg(100 + i % 50));
    return out;
}

// Frames as the server sends them: COMPACT Quote groups with the eventType
// column, a few NaN asks, prices as numbers.
std::vector<std::string> compact_frames(const QStringList& syms, int frames, int events_per_frame)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> price(0.05, 500.0);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(syms.size()) - 1);
    std::vector<std::string> out;
    for (int f = 0; f < frames; ++f) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                          rapidjson::kWriteNanAndInfFlag>
            w(buffer);
        w.StartObject();
        w.Key("type");
        w.String("FEED_DATA");
        w.Key("channel");
        w.Int(1);
        w.Key("data");
        w.StartArray();
        w.String("Quote");
        w.StartArray();
        for (int e = 0; e < events_per_frame; ++e) {
            const QByteArray s = syms[pick(rng)].toUtf8();
            // Quotes come in cents (sub-penny below a dollar), not 17 significant digits.
            const double raw = price(rng);
            const double bid = raw < 1.0 ? std::round(raw * 1000.0) / 1000.0 : std::round(raw * 100.0) / 100.0;
            w.String("Quote");
            w.String(s.constData(), static_cast<rapidjson::SizeType>(s.size()));
            w.Double(bid);
            if (e % 10 == 0)
                w.String("NaN");
            else
                w.Double(std::round(bid * 101.0) / 100.0);
        }
        w.EndArray();
        w.EndArray();
        w.EndObject();
        out.emplace_back(buffer.GetString(), buffer.GetSize());
    }
    return out;
}

const FieldMap& server_fields()
{
    static const FieldMap fields{{"Quote", {"eventType", "eventSymbol", "bidPrice", "askPrice"}}};
    return fields;
}

// One payload the way the socket thread handles it: parse in place, decode
// into a fresh update map, one merge into the store.
void BM_DecodeAndMerge(benchmark::State& state)
{
    const int per_frame = static_cast<int>(state.range(0));
    const auto frames = compact_frames(symbols(900), 64, per_frame);
    QuoteStore store;
    SymbolCache cache;
    QByteArray buffer;
    size_t next = 0;
    int64_t events = 0;
    for (auto _ : state) {
        const std::string& frame = frames[next++ % frames.size()];
        buffer.truncate(0); // keeps the allocation
        buffer.append(frame.data(), qsizetype(frame.size()));
        rapidjson::Document doc;
        parse_frame_insitu(buffer, doc);
        QuoteMap updates;
        events += decode_feed_data(doc["data"], server_fields(), updates, nullptr, &cache);
        store.merge(updates);
        benchmark::DoNotOptimize(updates);
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndMerge)->Arg(20)->Arg(100)->Arg(500);

// Baseline in the same run: the JSON parse alone, so the figure above can be
// read as a share of what RapidJSON itself costs.
void BM_ParseOnly(benchmark::State& state)
{
    const int per_frame = static_cast<int>(state.range(0));
    const auto frames = compact_frames(symbols(900), 64, per_frame);
    QByteArray buffer;
    size_t next = 0;
    int64_t events = 0;
    for (auto _ : state) {
        const std::string& frame = frames[next++ % frames.size()];
        buffer.truncate(0); // keeps the allocation
        buffer.append(frame.data(), qsizetype(frame.size()));
        rapidjson::Document doc;
        parse_frame_insitu(buffer, doc);
        benchmark::DoNotOptimize(doc);
        events += per_frame;
    }
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOnly)->Arg(100);

// GUI thread: a payload touching all 900 symbols of a table arrives, the
// controller maps it to rows, the flush emits rowsDirty, and the table reads
// each dirty row's quote back from the store.
void BM_FeedCycle900(benchmark::State& state)
{
    const bool read_back = state.range(0) != 0;
    const QStringList syms = symbols(900);
    // No signed-in client: the stream never connects, its signal is driven here.
    QuoteStream stream([] { return std::shared_ptr<QuoteTokenSource>(); });
    stream.set_timer_scale(1e6);
    SymbolRowMap map;
    QuoteMap updates;
    for (int i = 0; i < syms.size(); ++i) {
        map[syms[i]].insert(QString::number(i / 3)); // three symbols per row, as in the results table
        Quote q;
        q.bid = 1.0 + i;
        q.ask = 1.1 + i;
        q.provided.bid = q.provided.ask = true;
        updates.insert(syms[i], q);
    }
    stream.store().merge(updates);
    LiveFeedController table(&stream, QStringLiteral("results"), 0);
    table.start(map);
    int rows_seen = 0;
    double sink = 0.0;
    QObject::connect(&table, &LiveFeedController::rowsDirty, &table, [&](const RowKeys& rows) {
        rows_seen += static_cast<int>(rows.size());
        if (read_back) {
            for (const QString& s : syms)
                sink += table.quote(s).bid;
        }
    });
    for (auto _ : state) {
        Q_EMIT stream.quotesUpdated(updates);
        while (rows_seen == 0)
            QCoreApplication::processEvents();
        rows_seen = 0;
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_FeedCycle900)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
