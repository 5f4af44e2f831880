// Whole scans against kestrive-sim with the broker's limits (20 chain
// requests/s, 30 ms REST latency, ticking prices), cold and warm caches.
// One JSON line per run: wall time, the floor the broker imposes (chains /
// rate + the quote round measured in the same run), peak RSS. Several
// expiration pairs still cost one chain request per ticker, so the floor is
// the same; only the quote round grows.
//
//   bench_scan [--tickers 500,2000] [--sim PATH] [--pairs 21/45,30/60,60/90] [--structure call|put|double]
#include "base/config.h"
#include "broker/market_data.h"
#include "broker/tastytrade_api.h"
#include "scan/scanner.h"
#include "stream/quote_stream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <optional>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// Passed to the simulator as its limit and used again for the floor in run_one; the two must be
// the same number.
constexpr double CHAIN_RATE = 20.0;
const QString SECRET = u"sim-client-secret"_s;
const QString REFRESH = u"sim-refresh-token"_s;

// Remembers when the quote phases start and end.
class TimingReporter : public ScanReporter {
public:
    // Keeps a reference, so the timer has to outlive the reporter. run_one declares the clock
    // first for that reason.
    explicit TimingReporter(const QElapsedTimer& clock) : m_clock(clock) {}
    // The start is taken from the first "Phase 3/4" text only, the end from the latest "Phase 4/4"
    // text. This depends on the wording of the scanner's messages: if a prefix never appears, its
    // mark stays empty and run_one counts the quote round as zero.
    void status(const QString& text) override
    {
        QMutexLocker lock(&m_mutex);
        if (text.startsWith(u"Phase 3/4"_s) && !quotes_start)
            quotes_start = m_clock.nsecsElapsed() / 1e9;
        if (text.startsWith(u"Phase 4/4"_s))
            quotes_end = m_clock.nsecsElapsed() / 1e9;
    }
    void progress(int) override {}
    void indeterminate(bool) override {}
    bool cancelled() override { return false; }
    std::optional<double> quotes_start;
    std::optional<double> quotes_end;

private:
    const QElapsedTimer& m_clock;
    QMutex m_mutex;
};

// Linux gives ru_maxrss in KiB, hence the division. It is the peak of the whole process and never
// falls, so a warm run reports at least the figure of the cold run before it.
double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

QString write_watchlist(const QString& dir, int count)
{
    // The shipped list first, then made-up symbols the simulator lists too.
    QStringList tickers;
    QFile shipped(DEFAULT_CSV_PATH());
    // If the list cannot be opened, the whole watchlist is made up below.
    if (shipped.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!shipped.atEnd() && tickers.size() < count) {
            // Takes the first CSV column and skips blank lines and the header.
            const QString t = QString::fromUtf8(shipped.readLine()).section(u',', 0, 0).trimmed();
            if (!t.isEmpty() && !t.startsWith(u"Ticker"_s, Qt::CaseInsensitive))
                tickers << t;
        }
    }
    // Letters only: a digit in the root would run into the date of its option symbols.
    for (int i = 0; tickers.size() < count; ++i) {
        QString name = u"QZ"_s;
        // Three base-26 digits, lowest first: 0 gives QZAAA, 1 gives QZBAA, 26 gives QZABA. Names
        // repeat after 26 x 26 x 26 = 17,576.
        for (int n = i, k = 0; k < 3; ++k, n /= 26)
            name += QChar(u'A' + n % 26);
        tickers << name;
    }
    const QString path = dir + u"/watchlist.csv"_s;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write((u"Ticker\n"_s + tickers.join(u'\n') + u'\n').toUtf8());
    return path;
}

// Runs one scan on a worker thread while this thread serves the event loop, then prints its JSON
// line. Returns false, with a message on stderr, if the scan threw.
bool run_one(QCoreApplication& app, const nlohmann::ordered_json& settings, const QString& base_url, int tickers,
             bool cold)
{
    QElapsedTimer clock;
    clock.start();
    TastytradeOptions api_options;
    api_options.base_url = base_url;
    auto api = std::make_shared<TastytradeAPI>(SECRET, REFRESH, double(chain_ttl_seconds(settings)), api_options);
    MarketDataOptions market_data_options;
    market_data_options.base_url = base_url;
    MarketDataSession market_data(SECRET, REFRESH, market_data_options);
    // The lambda holds its own shared_ptr, so the API object lives at least as long as the
    // stream's token callback.
    QuoteStream stream([api]() -> std::shared_ptr<QuoteTokenSource> { return api; });
    TimingReporter reporter(clock);
    // Stays -1 when the scan throws, which tells a failure from a scan that found no rows.
    int rows = -1;
    QString failure;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        // An exception must not leave the thread function, as that would end the process; its text
        // is kept for the main thread.
        try {
            rows = int(run_scan(*api, market_data, settings, &reporter, std::nullopt, &stream).size());
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
    }));
    // Connected before the start so the signal cannot be missed. Queued, because a direct quit
    // before app.exec() has begun would have no effect and the loop would then run for ever.
    QObject::connect(worker.get(), &QThread::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    worker->start();
    app.exec();
    // Once the thread has ended, rows, failure and the reporter's marks can be read here without a
    // lock.
    worker->wait();
    // Taken before the chains are saved and the connections closed, so that work is not part of
    // the scan's time.
    const double wall = clock.nsecsElapsed() / 1e9;
    // The warm run builds its own TastytradeAPI, so chains it is to reuse have to be saved before
    // this one goes away.
    api->save_chains();
    stream.stop();
    market_data.close();
    if (rows < 0) {
        std::fprintf(stderr, "bench_scan: scan of %d tickers failed: %s\n", tickers, qPrintable(failure));
        return false;
    }
    const double quote_round =
        reporter.quotes_start && reporter.quotes_end ? *reporter.quotes_end - *reporter.quotes_start : 0.0;
    // For 500 tickers with a quote round of 2 s, the cold floor is 500 / 20 + 2 = 27 s; the warm
    // one is just the 2 s.
    const double floor = (cold ? tickers / CHAIN_RATE : 0.0) + quote_round;
    nlohmann::ordered_json line;
    line["tickers"] = tickers;
    line["cache"] = cold ? "cold" : "warm";
    if (settings.contains("extra_dte_pairs"))
        line["extra_pairs"] = settings["extra_dte_pairs"];
    if (settings.contains("structure"))
        line["structure"] = settings["structure"];
    line["wall_s"] = std::round(wall * 100) / 100;
    line["floor_s"] = std::round(floor * 100) / 100;
    line["peak_rss_mb"] = std::round(peak_rss_mb() * 10) / 10;
    line["rows"] = rows;
    std::printf("%s\n", line.dump().c_str());
    // Output to a pipe is buffered; flushing shows each result as soon as its run ends.
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes{500, 2000};
    QString sim_exe = QStringLiteral(KESTRIVE_SIM_EXE);
    QString pairs_arg;
    QString structure_arg;
    const QStringList args = app.arguments();
    // Arguments are read as name and value pairs. An unknown name is skipped with its value, and a
    // last name without a value is ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--tickers"_s) {
            sizes.clear();
            for (const QString& n : args[i + 1].split(u','))
                sizes << n.toInt();
        } else if (args[i] == u"--sim"_s) {
            sim_exe = args[i + 1];
        } else if (args[i] == u"--pairs"_s) {
            pairs_arg = args[i + 1];
        } else if (args[i] == u"--structure"_s) {
            structure_arg = args[i + 1];
        }
    }

    bool ok = true;
    for (int n : sizes) {
        // One directory and one simulator per size, shared by its cold and warm runs.
        QTemporaryDir home; // fresh state directory: the first run is cold
        qputenv("HOME", QFile::encodeName(home.path()));
        const QString watchlist = write_watchlist(home.path(), n);
        QProcess sim;
        sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The port is given as 0, so the address to use is taken from the simulator's READY line
        // below.
        sim.start(sim_exe,
                  {u"--port"_s, u"0"_s, u"--tick-rate"_s, u"1"_s, u"--chain-rate"_s, QString::number(CHAIN_RATE),
                   u"--rest-latency-ms"_s, u"30"_s, u"--watchlist"_s, watchlist});
        if (!sim.waitForReadyRead(30000)) {
            std::fprintf(stderr, "bench_scan: %s did not start\n", qPrintable(sim_exe));
            return 1;
        }
        const auto m = QRegularExpression(u"READY (\\S+)"_s).match(QString::fromUtf8(sim.readAll()));
        if (!m.hasMatch()) {
            std::fprintf(stderr, "bench_scan: no READY line from the simulator\n");
            return 1;
        }
        nlohmann::ordered_json settings = DEFAULT_SETTINGS();
        settings["api_base_url"] = m.captured(1).toStdString();
        settings["csv_path"] = watchlist.toStdString();
        settings["min_price"] = 0.0;
        settings["filter_front_earnings"] = false;
        settings["filter_back_earnings"] = false;
        if (!pairs_arg.isEmpty()) {
            std::vector<DtePair> pairs;
            // A pair that does not parse, or that conflicts with those already kept, is dropped
            // without a message; only an empty result is an error.
            for (const QString& text : pairs_arg.split(u','))
                if (const std::optional<DtePair> p = parse_dte_pair(text); p && !dte_pair_problem(*p, pairs))
                    pairs.push_back(*p);
            if (pairs.empty()) {
                std::fprintf(stderr, "bench_scan: --pairs wants FRONT/BACK days, 21/45,30/60\n");
                return 1;
            }
            // The first pair fills the main settings and the rest become extras: 21/45,30/60 gives
            // front 21, back 45 and one extra pair.
            settings["front_dte"] = pairs.front().front;
            settings["back_dte"] = pairs.front().back;
            settings["extra_dte_pairs"] = extra_dte_pairs_json({pairs.begin() + 1, pairs.end()});
        }
        if (!structure_arg.isEmpty())
            settings["structure"] = structure_arg.toStdString();
        // The cold run must come first, as it fills the cache for the warm one. run_one stands
        // left of && so that it still runs after an earlier failure.
        ok = run_one(app, settings, m.captured(1), n, true) && ok;
        ok = run_one(app, settings, m.captured(1), n, false) && ok;
        sim.terminate();
        // Waits for the simulator to exit before the temporary directory holding its watchlist is
        // removed.
        sim.waitForFinished(10000);
    }
    return ok ? 0 : 1;
}
