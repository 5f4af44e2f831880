// The forward-factor history on a real file: recording a 2,000-row scan in one
// transaction (the window does it on the GUI thread; target < 50 ms), and
// reading one expiration pair's 90-day series and a ticker's 10-day trend out
// of a store that holds 1,000,000 rows (target < 5 ms for the series).
// The bare insert of the same rows through Qt SQL runs alongside as the
// baseline the store's recording is measured against.
#include "history/history_store.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QVariant>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

using namespace kestrive;
using namespace Qt::StringLiterals;

constexpr int ROWS_PER_SCAN = 2000;
constexpr int SEEDED_SCANS = 500; // 500 x 2,000 = 1,000,000 rows
constexpr int TICKERS = 400;

// A scan of `rows` rows: TICKERS tickers, five expiration pairs each.
QList<ScanResult> make_scan(int rows, double ff_shift)
{
    static const char* const fronts[] = {"270108", "270115", "270122", "270129", "270205"};
    static const char* const backs[] = {"270219", "270226", "270305", "270312", "270319"};
    QList<ScanResult> out;
    out.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        ScanResult r;
        r.ticker = u"T%1"_s.arg(i % TICKERS, 3, 10, QLatin1Char('0'));
        const int pair = (i / TICKERS) % 5;
        r.strike = 100.0 + pair;
        r.price = 101.0;
        r.f_bid = 2.0;
        r.f_ask = 2.2;
        r.b_bid = 3.0;
        r.b_ask = 3.3;
        r.front_iv = 0.4;
        r.back_iv = 0.32;
        r.fwd_iv = 0.28;
        r.fwd_factor = 0.1 + 0.0001 * i + ff_shift;
        r.debit = 1.05;
        r.front_sym = u"."_s + r.ticker + QLatin1String(fronts[pair]) + u"C100"_s;
        r.back_sym = u"."_s + r.ticker + QLatin1String(backs[pair]) + u"C100"_s;
        out << r;
    }
    return out;
}

struct Seeded {
    QTemporaryDir dir;
    QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(16, 0), QTimeZone::utc());
    std::unique_ptr<HistoryStore> store;
};

// One store with a million rows, spread over 180 days, built once per run.
Seeded& seeded()
{
    static Seeded* s = [] {
        auto* seeded = new Seeded;
        seeded->store =
            std::make_unique<HistoryStore>(seeded->dir.path() + u"/history.sqlite"_s, [seeded] { return seeded->now; });
        const QDateTime end = seeded->now;
        for (int i = 0; i < SEEDED_SCANS; ++i) {
            seeded->now = end.addSecs(-qint64(180) * 86400 + qint64(i) * 180 * 86400 / SEEDED_SCANS);
            seeded->store->record_scan(make_scan(ROWS_PER_SCAN, 0.001 * i), ScanKind::Full, {});
        }
        seeded->now = end;
        std::fprintf(stderr, "seeded %d rows\n", SEEDED_SCANS * ROWS_PER_SCAN);
        return seeded;
    }();
    return *s;
}

void BM_record_scan_2000_rows(benchmark::State& state)
{
    QTemporaryDir dir;
    QDateTime now = QDateTime::currentDateTimeUtc();
    HistoryStore store(dir.path() + u"/history.sqlite"_s, [&now] { return now; });
    const QList<ScanResult> rows = make_scan(ROWS_PER_SCAN, 0.0);
    for (auto _ : state) {
        now = now.addSecs(60);
        if (!store.record_scan(rows, ScanKind::Full, {}))
            state.SkipWithError("record_scan failed");
    }
    state.counters["rows"] = ROWS_PER_SCAN;
}

// The same rows through a bare prepared INSERT in one transaction.
void BM_baseline_bare_insert_2000_rows(benchmark::State& state)
{
    QTemporaryDir dir;
    {
        HistoryStore schema(dir.path() + u"/history.sqlite"_s); // creates the tables
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"bare"_s);
        db.setDatabaseName(dir.path() + u"/history.sqlite"_s);
        db.open();
        QSqlQuery(db).exec(u"PRAGMA synchronous=NORMAL"_s);
        const QList<ScanResult> rows = make_scan(ROWS_PER_SCAN, 0.0);
        for (auto _ : state) {
            QSqlQuery(db).exec(u"BEGIN IMMEDIATE"_s);
            QSqlQuery insert(db);
            insert.prepare(u"INSERT INTO scan_rows (scan_id, time, ticker, front_exp, back_exp, strike, price, f_bid, "
                           "f_ask, b_bid, b_ask, front_iv, back_iv, fwd_iv, fwd_factor, debit) "
                           "VALUES (0, ?, ?, '2027-01-08', '2027-02-19', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s);
            for (const ScanResult& r : rows) {
                int i = 0;
                insert.bindValue(i++, 1.8e9);
                insert.bindValue(i++, r.ticker);
                for (double v : {r.strike, r.price, r.f_bid, r.f_ask, r.b_bid, r.b_ask, r.front_iv, r.back_iv, r.fwd_iv,
                                 r.fwd_factor, r.debit})
                    insert.bindValue(i++, v);
                insert.exec();
            }
            QSqlQuery(db).exec(u"COMMIT"_s);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(u"bare"_s);
    state.counters["rows"] = ROWS_PER_SCAN;
}

void BM_series_90_days_of_1M_rows(benchmark::State& state)
{
    Seeded& s = seeded();
    const ScanResult row = make_scan(ROWS_PER_SCAN, 0.0)[TICKERS * 2 + 17];
    std::size_t points = 0;
    for (auto _ : state) {
        const std::vector<FfPoint> series = s.store->series(row, 90);
        points = series.size();
        benchmark::DoNotOptimize(series.data());
    }
    state.counters["points"] = double(points);
}

void BM_daily_trend_10_days_of_1M_rows(benchmark::State& state)
{
    Seeded& s = seeded();
    std::size_t days = 0;
    for (auto _ : state) {
        const std::vector<double> trend = s.store->daily_trend(u"T123"_s, 10);
        days = trend.size();
        benchmark::DoNotOptimize(trend.data());
    }
    state.counters["days"] = double(days);
}

} // namespace

BENCHMARK(BM_baseline_bare_insert_2000_rows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_record_scan_2000_rows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_series_90_days_of_1M_rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_daily_trend_10_days_of_1M_rows)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // Qt SQL loads its driver as a plugin
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
