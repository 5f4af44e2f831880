#pragma once
// The app's way to the history: one thread per process owns the store's
// connection and runs every read and write there, so the GUI thread never
// waits on the file (another program's lock, a VACUUM, a slow disk).
//
// Writes go through a bounded queue. A scan stays queued until it is written,
// tried again while the file is locked; live samples wait behind it, and once
// too many wait the oldest are dropped. One warning per such episode, one line
// when writing works again. Reads answer through callbacks run on the thread
// that made the writer.

#include "base/config.h"
#include "history/history_store.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrive {

class HistoryWriter : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Batches of live samples that may wait; past it the oldest is dropped.
        int max_queued_samples = 64;
        int retention_days = HISTORY_RETENTION_DAYS_DEFAULT;
        // A locked file is tried again after this long…
        int retry_ms = 1000;
        // …and each try waits at most this long for the lock, so reads queued
        // meanwhile are served.
        int busy_timeout_ms = 250;
    };

    // `clock` stands in for the current time (tests); it is read on the
    // calling thread only, and every job carries its moment.
    explicit HistoryWriter(const QString& path, DateTimeClock clock = {}, QObject* parent = nullptr);
    HistoryWriter(const QString& path, DateTimeClock clock, Options options, QObject* parent = nullptr);
    // Writes what is queued (one try each, reads skipped), then ends the thread.
    ~HistoryWriter() override;
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    const QString& path() const { return m_path; }

    // ---- writing: queued, never waits
    void record_scan(const QList<ScanResult>& rows, ScanKind kind, const nlohmann::ordered_json& settings,
                     const QStringList& targets, const QString& source);
    // Rows as HistoryStore::offer_live_samples takes them, priced now.
    void offer_live_samples(std::vector<ScanResult> rows);
    void set_retention_days(int days);
    // Folds old live samples (once a New York day; the writer asks for it at
    // start and every few hours).
    void apply_retention();

    // ---- reading: queued; `done` runs later on this object's thread
    // Figures stored before pairs count as `first_pair`'s.
    void read_trends(const QStringList& tickers, int days, const DtePair& first_pair,
                     std::function<void(TickerTrends)> done);
    void read_series(const ScanResult& row, int days, std::function<void(std::vector<FfPoint>)> done);

    // Blocks until everything queued so far is done, a write the file's lock
    // holds up included: for tests and command-line tools, never the GUI.
    void sync();
    // Whether the store opened; meaningful once a job has run (sync).
    bool ok() const { return m_ok; }
    // Queries the store has run for reads.
    quint64 reads() const { return m_reads; }
    // Live samples dropped in all.
    int dropped_samples() const { return m_dropped_total; }

private:
    enum class Outcome { Written, Idle, Busy };
    enum class Kind { Write, Samples, Read, Barrier };
    struct Job {
        Kind kind = Kind::Write;
        QDateTime at;
        int rows = 0; // live samples in a Samples job
        std::function<Outcome(HistoryStore&)> run;
    };
    using Clock = std::chrono::steady_clock;

    QDateTime _now() const;
    void _push(Job job);
    void _run();
    // Under the lock: the next job to run, or none when the thread is to end.
    bool _take(std::unique_lock<std::mutex>& lock, Job* job);
    void _finished(Job job, Outcome outcome, const HistoryStore& store);

    const QString m_path;
    const DateTimeClock m_clock;
    const Options m_options;
    std::atomic<int> m_retention_days;
    std::atomic<bool> m_ok{false};
    std::atomic<quint64> m_reads{0};
    std::atomic<int> m_dropped_total{0};

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    bool m_stalled = false; // the front write waits for the lock until m_retry_at
    Clock::time_point m_retry_at;
    bool m_episode = false; // warned of a locked file or dropped samples
    int m_dropped = 0; // live samples dropped in this episode

    // Writer thread only.
    QDateTime m_job_time;
    QDate m_folded_on;

    QTimer m_retention_timer;
    QThread* m_thread = nullptr;
};

} // namespace kestrive
