// The main window under streaming load: 300 live result rows and 50 live
// positions while the in-process simulator moves prices 10 times a second.
// Prints one JSON line: GUI-thread CPU share, 99th-percentile delay from the
// simulator sending a quote to the repaint of the result row showing it, and RSS.
//
//     build/release/bench/gui_load [--seconds N] [--rows N] [--positions N] [--tick-hz HZ] [--warmup S]
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
//
// How a delay is measured: the bench moves the simulator's prices itself and,
// after each move, records every streamed symbol's new bid/ask with the time.
// A quote reaching the GUI is matched to the move that produced it by value;
// its send is the simulator's first feed frame after the move (the simulator
// reports each frame as it sends it; when no frame is known to have gone out
// before the quote arrived, the move's own time stands in). The rows become due
// once the results feed flushes them (the window has refreshed them by then),
// and the delay is taken when the delegate next paints such a row. Only rows on
// screen are painted, so only they give samples. A quote that the GUI happens
// to read before its own signal arrives is counted against the later flush:
// the figure errs on the slow side.

#include "base/applog.h"
#include "base/config.h"
#include "base/credentials.h"
#include "session/api_session.h"
#include "sim_server.h"
#include "stream/live.h"
#include "stream/quote_stream.h"
#include "ui/main_window.h"
#include "ui/models.h"
#include "ui/results_live.h"
#include "ui/scanner_page.h"
#include "ui/theme.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace kestrive;
using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int seconds = 600;
    int rows = 300;
    int positions = 50;
    double tick_hz = 10;
    int warmup_s = 10;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const double v = std::atof(argv[i + 1]);
        if (k == "--seconds")
            o.seconds = int(v);
        else if (k == "--rows")
            o.rows = int(v);
        else if (k == "--positions")
            o.positions = int(v);
        else if (k == "--tick-hz")
            o.tick_hz = v;
        else if (k == "--warmup")
            o.warmup_s = int(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return o;
}

double thread_cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double rss_mb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

bool same(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) == std::isnan(b);
    return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(a));
}

// Each streamed symbol's recent bid/ask values with the time the move that
// produced them happened. Written by the tick thread, read by the GUI thread.
class TickLedger {
public:
    struct Entry {
        double bid, ask;
        Clock::time_point at;
    };

    void add_symbol(const QString& symbol, std::optional<sim::OptionRef> ref)
    {
        m_symbols.push_back({symbol, ref, {}});
        m_index.emplace(symbol.toStdString(), m_symbols.size() - 1);
    }

    // After a price move: appends every value that changed.
    void record(const sim::MarketModel& market, Clock::time_point at)
    {
        std::lock_guard lock(m_mutex);
        for (Tracked& t : m_symbols) {
            sim::SimQuote q;
            if (t.ref)
                q = market.quote(*t.ref);
            else if (auto e = market.quote(t.symbol))
                q = *e;
            if (!t.history.empty() && same(t.history.back().bid, q.bid) && same(t.history.back().ask, q.ask))
                continue;
            t.history.push_back({q.bid, q.ask, at});
            if (t.history.size() > 64)
                t.history.pop_front();
        }
    }

    // The latest move that produced these values.
    std::optional<Clock::time_point> find(const QString& symbol, double bid, double ask) const
    {
        const auto it = m_index.find(symbol.toStdString());
        if (it == m_index.end())
            return std::nullopt;
        std::lock_guard lock(m_mutex);
        const auto& h = m_symbols[it->second].history;
        for (auto e = h.rbegin(); e != h.rend(); ++e) {
            if (same(e->bid, bid) && same(e->ask, ask))
                return e->at;
        }
        return std::nullopt;
    }

private:
    struct Tracked {
        QString symbol;
        std::optional<sim::OptionRef> ref;
        std::deque<Entry> history;
    };
    mutable std::mutex m_mutex;
    std::vector<Tracked> m_symbols;
    std::unordered_map<std::string, size_t> m_index;
};

// Delays in 0.5 ms bins up to 20 s: constant memory however long the run.
class Histogram {
public:
    void add(double ms)
    {
        const auto bin = size_t(std::clamp(ms, 0.0, 19999.0) * 2);
        ++m_bins[bin];
        ++m_count;
        m_max = std::max(m_max, ms);
    }
    void clear()
    {
        std::fill(m_bins.begin(), m_bins.end(), 0);
        m_count = 0;
        m_max = 0;
    }
    long long count() const { return m_count; }
    double max() const { return m_max; }
    // The upper edge of the bin holding the p-th percentile.
    double percentile(double p) const
    {
        if (m_count == 0)
            return std::nan("");
        const auto want = (long long)std::ceil(p / 100.0 * double(m_count));
        long long seen = 0;
        for (size_t i = 0; i < m_bins.size(); ++i) {
            seen += m_bins[i];
            if (seen >= want)
                return double(i + 1) / 2;
        }
        return m_max;
    }

private:
    std::vector<long long> m_bins = std::vector<long long>(40000, 0);
    long long m_count = 0;
    double m_max = 0;
};

// When the simulator sent its feed frames, as it reports them right after
// each send (on its own thread). No polling thread competes for a core with
// the threads being measured.
class EmissionLog {
public:
    void add(Clock::time_point at)
    {
        std::lock_guard lock(m_mutex);
        m_times.push_back(at);
        while (m_times.size() > 2 && at - m_times.front() > std::chrono::seconds(10))
            m_times.pop_front();
    }
    // The first frame sent at or after `moved`: the one carrying that move.
    std::optional<Clock::time_point> after(Clock::time_point moved) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::lower_bound(m_times.begin(), m_times.end(), moved);
        if (it == m_times.end())
            return std::nullopt;
        return *it;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Clock::time_point> m_times;
};

// A price move on its way to the screen.
struct Stamp {
    Clock::time_point moved, arrived, flushed;
};

struct Delays {
    Histogram emit_to_paint, move_to_paint, emit_to_arrival, arrival_to_flush, flush_to_paint;
    long long no_emission = 0;
    void clear()
    {
        for (Histogram* h : {&emit_to_paint, &move_to_paint, &emit_to_arrival, &arrival_to_flush, &flush_to_paint})
            h->clear();
        no_emission = 0;
    }
};

// Paints through the table's own delegate, then takes the samples of a row
// that was due.
class StampingDelegate : public QAbstractItemDelegate {
public:
    StampingDelegate(QAbstractItemDelegate* inner, QSortFilterProxyModel* proxy,
                     std::unordered_map<int, std::vector<Stamp>>* due, const EmissionLog* emissions, Delays* delays,
                     QObject* parent)
        : QAbstractItemDelegate(parent), m_inner(inner), m_proxy(proxy), m_due(due), m_emissions(emissions),
          m_delays(delays)
    {
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        m_inner->paint(painter, option, index);
        if (m_due->empty())
            return;
        const auto it = m_due->find(m_proxy->mapToSource(index).row());
        if (it == m_due->end())
            return;
        const auto now = Clock::now();
        for (const Stamp& s : it->second) {
            m_delays->move_to_paint.add(ms_between(s.moved, now));
            m_delays->arrival_to_flush.add(ms_between(s.arrived, s.flushed));
            m_delays->flush_to_paint.add(ms_between(s.flushed, now));
            // No frame known to have gone out before the quote arrived: the
            // move itself stands in for the send, which errs on the slow side.
            auto sent = m_emissions->after(s.moved);
            if (!sent || *sent > s.arrived) {
                ++m_delays->no_emission;
                sent = s.moved;
            }
            m_delays->emit_to_paint.add(ms_between(*sent, now));
            m_delays->emit_to_arrival.add(ms_between(*sent, s.arrived));
        }
        m_due->erase(it);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return m_inner->sizeHint(option, index);
    }

private:
    QAbstractItemDelegate* m_inner;
    QSortFilterProxyModel* m_proxy;
    std::unordered_map<int, std::vector<Stamp>>* m_due;
    const EmissionLog* m_emissions;
    Delays* m_delays;
};

struct Setup {
    std::vector<ScanResult> rows;
    nlohmann::ordered_json positions = nlohmann::ordered_json::array();
};

double mid(const sim::SimQuote& q)
{
    return std::isnan(q.bid) ? q.ask : (q.bid + q.ask) / 2;
}

// Result rows and positions on real chains of the simulated market: a front
// expiration near 3 weeks out, a back one at least 3 weeks later, a call near
// the money listed in both. Tickers are reused at other strikes when the
// market has fewer than asked for.
Setup build_setup(const sim::MarketModel& market, int row_count, int position_count)
{
    struct Pick {
        const sim::SimTicker* t;
        const sim::SimExpiration* front;
        const sim::SimExpiration* back;
    };
    std::vector<Pick> picks;
    for (const QString& symbol : market.tickers()) {
        const sim::SimTicker* t = market.ticker(symbol);
        if (!t)
            continue;
        const sim::SimExpiration* front = nullptr;
        const sim::SimExpiration* back = nullptr;
        for (const auto& e : t->expirations) {
            if (!front && e.dte >= 14)
                front = &e;
            else if (front && !back && e.dte >= front->dte + 21)
                back = &e;
        }
        if (front && back)
            picks.push_back({t, front, back});
    }
    Setup s;
    if (picks.empty())
        return s;
    auto common_strikes = [](const Pick& p) {
        std::vector<std::pair<const sim::SimStrike*, const sim::SimStrike*>> out;
        for (const auto& f : p.front->strikes) {
            for (const auto& b : p.back->strikes) {
                if (f.strike == b.strike && !f.call_streamer.isEmpty() && !b.call_streamer.isEmpty())
                    out.emplace_back(&f, &b);
            }
        }
        return out;
    };
    auto nth_near_money = [&](const Pick& p, int offset) -> std::pair<const sim::SimStrike*, const sim::SimStrike*> {
        auto both = common_strikes(p);
        if (both.empty())
            return {nullptr, nullptr};
        const double spot = market.spot(p.t->symbol);
        std::stable_sort(both.begin(), both.end(), [spot](const auto& a, const auto& b) {
            return std::abs(a.first->strike - spot) < std::abs(b.first->strike - spot);
        });
        return both[size_t(offset) % both.size()];
    };
    for (int i = 0, guard = 0; int(s.rows.size()) < row_count && guard < row_count * 4; ++i, ++guard) {
        const Pick& p = picks[size_t(i) % picks.size()];
        const auto [f, b] = nth_near_money(p, i / int(picks.size()));
        if (!f)
            continue;
        const sim::SimQuote fq = market.quote(f->call_streamer).value_or(sim::SimQuote{});
        const sim::SimQuote bq = market.quote(b->call_streamer).value_or(sim::SimQuote{});
        ScanResult r;
        r.ticker = p.t->symbol;
        r.price = market.spot(p.t->symbol);
        r.market_cap = p.t->market_cap;
        r.strike = f->strike;
        r.front_dte = p.front->dte;
        r.back_dte = p.back->dte;
        r.f_bid = std::isnan(fq.bid) ? 0 : fq.bid;
        r.f_ask = fq.ask;
        r.b_bid = std::isnan(bq.bid) ? 0 : bq.bid;
        r.b_ask = bq.ask;
        r.fwd_factor = 1.0 - double(s.rows.size()) / 1000.0;
        r.debit = mid(bq) - mid(fq);
        r.earnings = p.t->earnings ? p.t->earnings->toString(Qt::ISODate) : u"N/A"_s;
        r.front_sym = f->call_streamer;
        r.back_sym = b->call_streamer;
        s.rows.push_back(r);
    }
    for (int i = 0; i < position_count; ++i) {
        const Pick& p = picks[size_t(i) % picks.size()];
        const auto [f, b] = nth_near_money(p, 1 + i / int(picks.size()));
        if (!f)
            continue;
        s.positions.push_back({
            {"id", "bench-" + std::to_string(i)},
            {"ticker", p.t->symbol.toStdString()},
            {"strike", f->strike},
            {"front_expiry", p.front->date.toString(Qt::ISODate).toStdString()},
            {"back_expiry", p.back->date.toString(Qt::ISODate).toStdString()},
            {"front_credit", mid(market.quote(f->call_streamer).value_or(sim::SimQuote{}))},
            {"back_paid", mid(market.quote(b->call_streamer).value_or(sim::SimQuote{}))},
        });
    }
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    const Options opt = parse(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + u"/.config"_s).toLocal8Bit());

    QApplication app(argc, argv);
    apply_theme(app);
    log().setup();
    reprobe_keyring_for_tests(false); // no credential store is needed: the grant is handed over

    sim::SimConfig config;
    config.tick_rate_hz = 0; // the bench moves the prices itself, so it knows when
    sim::SimServer sim;
    if (!sim.start(config)) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.error()));
        return 1;
    }
    const Setup setup = build_setup(sim.market(), opt.rows, opt.positions);

    nlohmann::ordered_json settings = load_settings();
    settings["api_base_url"] = sim.base_url().toStdString();
    save_settings(settings);
    QDir().mkpath(CONFIG_DIR());
    {
        QFile f(CONFIG_DIR() + u"/positions.json"_s);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write(QByteArray::fromStdString(setup.positions.dump(2)));
    }

    ApiSession session;
    session.set_credentials(config.client_secret, config.refresh_token);
    {
        // Signing in blocks, as it does on the sign-in window's worker.
        std::unique_ptr<QThread> signin(QThread::create([&session] { session.ensure(); }));
        signin->start();
        signin->wait();
        if (!session.peek()) {
            std::fprintf(stderr, "sign-in to the simulator failed\n");
            return 1;
        }
    }

    auto* window = new MainWindow(&session);
    window->resize(1500, 950);
    window->show();

    // Which result rows each symbol feeds, as the window keys them.
    const int live_rows = std::min<int>(int(setup.rows.size()), LIVE_MAX_ROWS);
    std::unordered_map<std::string, std::vector<int>> rows_of;
    TickLedger ledger;
    for (int i = 0; i < live_rows; ++i) {
        const ScanResult& r = setup.rows[size_t(i)];
        for (const QString& s : {r.ticker, r.front_sym, r.back_sym}) {
            auto& list = rows_of[s.toStdString()];
            if (list.empty())
                ledger.add_symbol(s, s.startsWith(u'.') ? sim.market().find_option(s) : std::nullopt);
            list.push_back(i);
        }
    }

    std::unordered_map<int, std::vector<Stamp>> pending, due;
    EmissionLog emissions;
    sim.set_feed_frame_observer([&emissions] { emissions.add(Clock::now()); });
    Delays delays;
    long long quote_events = 0, unmatched = 0, paints = 0;
    double instrument_cpu = 0;

    QTableView* table = window->scanner_page()->ui()->table;
    QSortFilterProxyModel* proxy = window->scanner_page()->ui()->proxy;
    table->setItemDelegate(new StampingDelegate(table->itemDelegate(), proxy, &due, &emissions, &delays, table));

    QObject::connect(window->quote_stream(), &QuoteStream::quotesUpdated, window, [&](const QuoteMap& updates) {
        const double c0 = thread_cpu_s();
        const auto now = Clock::now();
        for (auto it = updates.cbegin(); it != updates.cend(); ++it) {
            const auto rows = rows_of.find(it.key().toStdString());
            if (rows == rows_of.end())
                continue;
            ++quote_events;
            const Quote q = window->quote_stream()->quote(it.key());
            const auto t0 =
                ledger.find(it.key(), q.provided.bid ? q.bid : std::nan(""), q.provided.ask ? q.ask : std::nan(""));
            if (!t0) {
                ++unmatched;
                continue;
            }
            for (int row : rows->second)
                pending[row].push_back({*t0, now, {}});
        }
        instrument_cpu += thread_cpu_s() - c0;
    });
    // Connected after the window's own slot, so the rows have been refreshed.
    QObject::connect(window->results_feed(), &LiveFeedController::rowsDirty, window, [&](const RowKeys& keys) {
        const double c0 = thread_cpu_s();
        const QRect viewport = table->viewport()->rect();
        const auto now = Clock::now();
        for (const RowKey& key : keys) {
            const int row = key.toInt();
            const auto it = pending.find(row);
            if (it == pending.end())
                continue;
            const QModelIndex at = proxy->mapFromSource(window->results_model()->index(row, int(ScanColumn::Ticker)));
            if (table->visualRect(at).intersects(viewport)) {
                auto& d = due[row];
                for (Stamp s : it->second) {
                    s.flushed = now;
                    d.push_back(s);
                }
            }
            pending.erase(it);
        }
        instrument_cpu += thread_cpu_s() - c0;
    });
    struct PaintCounter : QObject {
        long long* n;
        explicit PaintCounter(long long* count) : n(count) {}
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                ++*n;
            return false;
        }
    } counter(&paints);
    table->viewport()->installEventFilter(&counter);

    window->results_model()->set_rows(setup.rows);
    window->results_live()->start_results_live(setup.rows);

    // The price mover: every tick moves the market, then records the values it produced.
    std::atomic<bool> ticking{true};
    std::atomic<double> rss_peak{0};
    std::atomic<bool> measuring{false};
    int measured_s = 0; // mover thread only
    std::mutex rss_mutex;
    std::vector<double> rss_by_minute;
    rss_by_minute.reserve(size_t(opt.seconds / 60 + 2));
    std::thread mover([&] {
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / opt.tick_hz));
        auto next = Clock::now();
        int n = 0;
        while (ticking) {
            next += period;
            const auto moved = Clock::now();
            sim.market().tick();
            ledger.record(sim.market(), moved);
            if (++n % int(std::max(1.0, opt.tick_hz)) == 0) {
                const double rss = rss_mb();
                rss_peak = std::max(rss_peak.load(), rss);
                if (measuring && ++measured_s % 60 == 0) {
                    std::lock_guard lock(rss_mutex);
                    rss_by_minute.push_back(rss);
                }
            }
            std::this_thread::sleep_until(next);
        }
    });

    double cpu0 = 0, rss_start = 0;
    Clock::time_point wall0;
    QTimer::singleShot(opt.warmup_s * 1000, window, [&] {
        delays.clear();
        due.clear();
        quote_events = unmatched = paints = 0;
        instrument_cpu = 0;
        cpu0 = thread_cpu_s();
        wall0 = Clock::now();
        rss_start = rss_mb();
        rss_peak = rss_start;
        measuring = true;
        QTimer::singleShot(opt.seconds * 1000, window, [&] {
            const double wall = ms_between(wall0, Clock::now()) / 1000.0;
            const double cpu = thread_cpu_s() - cpu0;
            const double rss_end = rss_mb();
            const auto round = [](double v, int places) {
                const double f = std::pow(10.0, places);
                return std::round(v * f) / f;
            };
            nlohmann::ordered_json out;
            out["rows"] = live_rows;
            out["positions"] = window->positions_model()->rowCount();
            out["ticks_per_s"] = opt.tick_hz;
            out["gui_cpu_share"] = round(cpu / wall, 4);
            out["p99_tick_to_paint_ms"] = delays.emit_to_paint.percentile(99);
            out["rss_start_mb"] = round(rss_start, 1);
            out["rss_end_mb"] = round(rss_end, 1);
            out["rss_peak_mb"] = round(std::max(rss_peak.load(), rss_end), 1);
            out["p50_tick_to_paint_ms"] = delays.emit_to_paint.percentile(50);
            out["max_tick_to_paint_ms"] = round(delays.emit_to_paint.max(), 1);
            out["samples"] = delays.emit_to_paint.count();
            out["p99_move_to_paint_ms"] = delays.move_to_paint.percentile(99);
            out["p99_emit_to_gui_ms"] = delays.emit_to_arrival.percentile(99);
            out["p99_gui_to_flush_ms"] = delays.arrival_to_flush.percentile(99);
            out["p99_flush_to_paint_ms"] = delays.flush_to_paint.percentile(99);
            out["no_emission_found"] = delays.no_emission;
            {
                std::lock_guard lock(rss_mutex);
                nlohmann::ordered_json minutes = nlohmann::ordered_json::array();
                for (double v : rss_by_minute)
                    minutes.push_back(round(v, 1));
                out["rss_by_minute_mb"] = minutes;
            }
            out["positions_streaming"] = window->positions_feed()->is_active();
            out["quote_events"] = quote_events;
            out["unmatched_quotes"] = unmatched;
            out["paints"] = paints;
            out["instrument_cpu_share"] = round(instrument_cpu / wall, 4);
            out["seconds"] = round(wall, 1);
            out["platform"] = QGuiApplication::platformName().toStdString();
            std::printf("%s\n", out.dump().c_str());
            std::fflush(stdout);
            app.quit();
        });
    });
    app.exec();

    ticking = false;
    mover.join();
    window->shutdown();
    delete window;
    sim.set_feed_frame_observer({});
    sim.stop();
    return 0;
}
