// The forward-factor history on a real file, seeded like two weeks of use:
// ten trading days, each with a 2,000-row scan and its top 300 rows streamed
// with one live sample a minute (10 x 300 x 390 = 1.17 M samples).
//   - the "FF trend" read for the 300 tickers of a table (target < 100 ms),
//     against the one query per ticker it replaced,
//   - recording a 2,000-row scan into that store (target < 50 ms), against a
//     bare prepared INSERT of the same rows as the baseline,
//   - one expiration pair's 90-day series,
//   - the file's size after 30 simulated calendar days of that use, with the
//     retention fold run each day (30 days, the default, and 10 days).
#include "core/market_clock.h"
#include "history/history_store.h"

#include <QCoreApplication>
#include <QFileInfo>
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
constexpr int STREAMED_ROWS = 300;
constexpr int MINUTES_PER_DAY = 390; // 09:30 to 16:00
constexpr int SEEDED_DAYS = 10;
constexpr int TICKERS = 400;

// A scan of `rows` rows: TICKERS tickers, five expiration pairs each; the
// first 300 rows are 300 tickers' first pair.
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

// One trading day of use: the morning scan, then a sample of each streamed row a minute.
void use_one_day(HistoryStore& store, const QDate& day, int day_index)
{
    const QList<ScanResult> scan = make_scan(ROWS_PER_SCAN, 0.001 * day_index);
    store.record_scan(scan, ScanKind::Full, {}, {}, u"app"_s, QDateTime(day, QTime(9, 30), NY));
    std::vector<ScanResult> live(scan.begin(), scan.begin() + STREAMED_ROWS);
    for (int minute = 1; minute <= MINUTES_PER_DAY; ++minute) {
        for (ScanResult& row : live)
            row.fwd_factor += 0.0001;
        store.offer_live_samples(live, QDateTime(day, QTime(9, 30), NY).addSecs(60 * minute));
    }
}

struct Seeded {
    QTemporaryDir dir;
    QDateTime now;
    std::unique_ptr<HistoryStore> store;
    QStringList tickers;
};

// Ten weekdays up to Tuesday 2026-12-15, built once per run.
Seeded& seeded()
{
    static Seeded* s = [] {
        auto* seeded = new Seeded;
        const QString path = seeded->dir.path() + u"/history.sqlite"_s;
        seeded->now = QDateTime(QDate(2026, 12, 15), QTime(16, 5), NY);
        seeded->store = std::make_unique<HistoryStore>(path, [seeded] { return seeded->now; });
        std::vector<QDate> days;
        for (QDate d = seeded->now.date(); int(days.size()) < SEEDED_DAYS; d = d.addDays(-1))
            if (d.dayOfWeek() <= 5)
                days.insert(days.begin(), d);
        for (int i = 0; i < SEEDED_DAYS; ++i)
            use_one_day(*seeded->store, days[std::size_t(i)], i);
        for (int i = 0; i < STREAMED_ROWS; ++i)
            seeded->tickers << make_scan(STREAMED_ROWS, 0.0)[i].ticker;
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"count"_s);
        db.setDatabaseName(path);
        db.open();
        QSqlQuery q(db);
        q.exec(u"SELECT count(*) FROM live_samples"_s);
        q.next();
        std::fprintf(stderr, "seeded %lld live samples, %.1f MB\n", q.value(0).toLongLong(),
                     double(QFileInfo(path).size() + QFileInfo(path + u"-wal"_s).size()) / 1e6);
        q.finish();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"count"_s);
        return seeded;
    }();
    return *s;
}

void BM_trends_300_tickers_of_1_17M_samples(benchmark::State& state)
{
    Seeded& s = seeded();
    qsizetype tickers = 0;
    for (auto _ : state) {
        const TickerTrends trends = s.store->daily_trends(s.tickers, 10, s.now);
        tickers = trends.size();
        benchmark::DoNotOptimize(trends);
    }
    state.counters["tickers"] = double(tickers);
}

// The read the trend column made before: one query per ticker over every scan
// row and live sample of its last ten weekdays.
void BM_baseline_trends_one_query_per_ticker(benchmark::State& state)
{
    Seeded& s = seeded();
    QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"per-ticker"_s);
    db.setDatabaseName(s.store->path());
    db.open();
    const double since = double(QDateTime(QDate(2026, 12, 2), QTime(0, 0), NY).toSecsSinceEpoch());
    std::size_t points = 0;
    for (auto _ : state) {
        points = 0;
        for (const QString& ticker : s.tickers) {
            QSqlQuery query(db);
            query.setForwardOnly(true);
            query.prepare(u"SELECT time, fwd_factor FROM scan_rows WHERE ticker = ? AND time >= ? "
                          "UNION ALL SELECT time, fwd_factor FROM live_samples WHERE ticker = ? AND time >= ? "
                          "ORDER BY 1"_s);
            for (int i = 0; i < 2; ++i) {
                query.addBindValue(ticker);
                query.addBindValue(since);
            }
            query.exec();
            while (query.next())
                ++points;
        }
    }
    state.counters["rows_read"] = double(points);
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(u"per-ticker"_s);
}

void BM_record_scan_2000_rows(benchmark::State& state)
{
    Seeded& s = seeded();
    const QList<ScanResult> rows = make_scan(ROWS_PER_SCAN, 0.0);
    QDateTime at = s.now;
    for (auto _ : state) {
        at = at.addSecs(60);
        if (!s.store->record_scan(rows, ScanKind::Full, {}, {}, u"app"_s, at))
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

void BM_series_90_days_of_1_17M_samples(benchmark::State& state)
{
    Seeded& s = seeded();
    const ScanResult row = make_scan(ROWS_PER_SCAN, 0.0)[17];
    std::size_t points = 0;
    for (auto _ : state) {
        const std::vector<FfPoint> series = s.store->series(row, 90);
        points = series.size();
        benchmark::DoNotOptimize(series.data());
    }
    state.counters["points"] = double(points);
}

// 30 calendar days of use with the fold run each morning; the argument is the retention in days.
void BM_file_size_after_30_days(benchmark::State& state)
{
    const int retention = int(state.range(0));
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString path = dir.path() + u"/history.sqlite"_s;
        {
            HistoryStore store(path);
            const QDate first(2026, 11, 16);
            int trading = 0;
            for (QDate day = first; day < first.addDays(30); day = day.addDays(1)) {
                store.fold_live_samples(retention, QDateTime(day, QTime(9, 0), NY));
                if (day.dayOfWeek() <= 5)
                    use_one_day(store, day, trading++);
            }
        }
        // The last connection's close folds the journal into the file.
        state.counters["MB"] = double(QFileInfo(path).size()) / 1e6;
    }
}

} // namespace

BENCHMARK(BM_baseline_trends_one_query_per_ticker)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_trends_300_tickers_of_1_17M_samples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_bare_insert_2000_rows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_record_scan_2000_rows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_series_90_days_of_1_17M_samples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_file_size_after_30_days)->Arg(30)->Arg(10)->Unit(benchmark::kSecond)->Iterations(1);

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
