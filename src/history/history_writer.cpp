/*
 * Every public call becomes a Job stamped with the caller's time and pushed onto m_jobs; one
 * thread, running _run, takes jobs out and runs them against a HistoryStore that lives on that
 * thread's stack. _take decides what runs next and _finished turns the outcome into a retry, a
 * cleared stall or a log line. m_mutex guards the queue and the stall and episode flags, while the
 * atomics carry settings and counters across threads. Read results return to this object's thread
 * through queued calls, so that thread needs a running event loop to receive them.
 */
#include "history/history_writer.h"

#include "base/applog.h"
#include "core/market_clock.h"

#include <QMetaObject>

#include <future>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// The writer asks for a fold this often; it runs once a New York day.
constexpr int RETENTION_CHECK_MS = 6 * 3600 * 1000;

} // namespace

HistoryWriter::HistoryWriter(const QString& path, DateTimeClock clock, QObject* parent)
    : HistoryWriter(path, std::move(clock), Options{}, parent)
{
}

HistoryWriter::HistoryWriter(const QString& path, DateTimeClock clock, Options options, QObject* parent)
    : QObject(parent), m_path(path), m_clock(std::move(clock)), m_options(options),
      m_retention_days(options.retention_days)
{
    // Set before the thread starts, because the store's clock returns m_job_time and may be asked
    // for it while the store opens, before the first job has run.
    m_job_time = _now();
    m_thread = QThread::create([this] { _run(); });
    m_thread->setObjectName(u"history-writer"_s);
    m_thread->start();
    apply_retention();
    m_retention_timer.setInterval(RETENTION_CHECK_MS);
    connect(&m_retention_timer, &QTimer::timeout, this, &HistoryWriter::apply_retention);
    m_retention_timer.start();
}

HistoryWriter::~HistoryWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // The thread must be finished before the members go, since the jobs and the store's clock use
    // this object. Callbacks still queued for it are discarded by Qt when the QObject is
    // destroyed.
    m_thread->wait();
    delete m_thread;
}

QDateTime HistoryWriter::_now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

void HistoryWriter::_push(Job job)
{
    QString warning;
    {
        std::lock_guard lock(m_mutex);
        // Only Samples jobs count towards the limit and only they are dropped, so scans and folds
        // are never lost here. With the default of 64, a 65th waiting batch pushes out the oldest
        // one and adds its row count, not 1, to the dropped totals.
        if (job.kind == Kind::Samples) {
            qsizetype waiting = 0;
            for (const Job& j : m_jobs)
                waiting += j.kind == Kind::Samples ? 1 : 0;
            if (waiting >= m_options.max_queued_samples) {
                const auto oldest =
                    std::find_if(m_jobs.begin(), m_jobs.end(), [](const Job& j) { return j.kind == Kind::Samples; });
                m_dropped += oldest->rows;
                m_dropped_total += oldest->rows;
                m_jobs.erase(oldest);
                if (!m_episode) {
                    m_episode = true;
                    warning = u"History writes are behind — dropping the oldest live samples until they catch up"_s;
                }
            }
        }
        m_jobs.push_back(std::move(job));
    }
    // Wakes the thread even during a stall, so that a newly queued read is noticed before
    // m_retry_at.
    m_wake.notify_all();
    if (!warning.isEmpty())
        log().warning(warning);
}

void HistoryWriter::record_scan(const QList<ScanResult>& rows, ScanKind kind, const nlohmann::ordered_json& settings,
                                const QStringList& targets, const QString& source)
{
    Job job;
    job.at = _now();
    // The moment is captured with the rows, so a scan written after several retries still carries
    // the time it was queued. Only a busy file gives Busy; another failure gives Idle and the scan
    // is not tried again.
    job.run = [rows, kind, settings, targets, source, at = job.at](HistoryStore& store) {
        if (store.record_scan(rows, kind, settings, targets, source, at))
            return Outcome::Written;
        return HistoryStore::is_busy_code(store.last_error_code()) ? Outcome::Busy : Outcome::Idle;
    };
    _push(std::move(job));
}

void HistoryWriter::offer_live_samples(std::vector<ScanResult> rows)
{
    if (rows.empty())
        return;
    Job job;
    job.kind = Kind::Samples;
    job.at = _now();
    // The count is taken before the rows are moved into the closure; _push needs it if this batch
    // is dropped.
    job.rows = int(rows.size());
    job.run = [rows = std::move(rows), at = job.at](HistoryStore& store) {
        if (store.offer_live_samples(rows, at) > 0)
            return Outcome::Written;
        return HistoryStore::is_busy_code(store.last_error_code()) ? Outcome::Busy : Outcome::Idle;
    };
    _push(std::move(job));
}

void HistoryWriter::set_retention_days(int days)
{
    // The fold reads this when it runs, not when it is queued. Once today's fold is done, a new
    // value takes effect at the next New York day's fold.
    m_retention_days = days;
}

void HistoryWriter::apply_retention()
{
    Job job;
    job.at = _now();
    job.run = [this, at = job.at](HistoryStore& store) {
        const QDate today = at.toTimeZone(NY).date();
        // m_folded_on is set only after the store reports success. A busy fold is therefore
        // retried, and one that failed otherwise gets another chance at the next timer check the
        // same day.
        if (m_folded_on == today)
            return Outcome::Idle;
        const int days = m_retention_days;
        const int removed = store.fold_live_samples(days, at);
        if (removed < 0)
            return HistoryStore::is_busy_code(store.last_error_code()) ? Outcome::Busy : Outcome::Idle;
        m_folded_on = today;
        if (removed == 0)
            return Outcome::Idle;
        log().info(
            u"History: folded %1 live sample(s) older than %2 day(s) into one figure per row and day"_s.arg(removed)
                .arg(days));
        return Outcome::Written;
    };
    _push(std::move(job));
}

void HistoryWriter::read_trends(const QStringList& tickers, int days, const DtePair& first_pair,
                                std::function<void(TickerTrends)> done)
{
    Job job;
    job.kind = Kind::Read;
    job.at = _now();
    job.run = [this, tickers, days, first_pair, done = std::move(done), at = job.at](HistoryStore& store) {
        TickerTrends trends = store.daily_trends(tickers, days, at, first_pair);
        QMetaObject::invokeMethod(
            this, [done, trends = std::move(trends)] { done(trends); }, Qt::QueuedConnection);
        return Outcome::Idle;
    };
    _push(std::move(job));
}

void HistoryWriter::read_series(const ScanResult& row, int days, std::function<void(std::vector<FfPoint>)> done)
{
    Job job;
    job.kind = Kind::Read;
    job.at = _now();
    job.run = [this, row, days, done = std::move(done)](HistoryStore& store) {
        // series takes no moment of its own; it counts back from the store's clock, which _run has
        // set to this job's time.
        std::vector<FfPoint> points = store.series(row, days);
        QMetaObject::invokeMethod(
            this, [done, points = std::move(points)] { done(points); }, Qt::QueuedConnection);
        return Outcome::Idle;
    };
    _push(std::move(job));
}

void HistoryWriter::sync()
{
    Q_ASSERT(QThread::currentThread() != m_thread);
    // std::function needs a copyable closure and a promise can only be moved, hence the shared
    // pointer.
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    Job job;
    // A Barrier is not a Read, so it cannot overtake a stalled write, and it still runs during
    // shutdown, which keeps a waiting caller from hanging.
    job.kind = Kind::Barrier;
    job.at = _now();
    job.run = [reached](HistoryStore&) {
        reached->set_value();
        return Outcome::Idle;
    };
    _push(std::move(job));
    done.wait();
}

bool HistoryWriter::_take(std::unique_lock<std::mutex>& lock, Job* job)
{
    // Each wake-up goes round the loop and checks everything again, which covers spurious
    // wake-ups, new jobs, shutdown and an expired retry time alike.
    for (;;) {
        if (m_jobs.empty()) {
            if (m_stop)
                return false;
            m_wake.wait(lock);
            continue;
        }
        if (m_stop) {
            // Shutting down: every write gets its one try, nothing else runs.
            *job = std::move(m_jobs.front());
            m_jobs.pop_front();
            if (job->kind == Kind::Read)
                continue;
            return true;
        }
        if (!m_stalled || Clock::now() >= m_retry_at) {
            *job = std::move(m_jobs.front());
            m_jobs.pop_front();
            return true;
        }
        // A write waits for the lock: reads go ahead of it (they do not need
        // the lock in WAL mode); everything else keeps its order.
        const auto read = std::find_if(m_jobs.begin(), m_jobs.end(), [](const Job& j) { return j.kind == Kind::Read; });
        if (read != m_jobs.end()) {
            *job = std::move(*read);
            m_jobs.erase(read);
            return true;
        }
        m_wake.wait_until(lock, m_retry_at);
    }
}

void HistoryWriter::_finished(Job job, Outcome outcome, const HistoryStore& store)
{
    QString warning;
    QString info;
    {
        std::lock_guard lock(m_mutex);
        // A busy job returns to the front of the queue, so later writes cannot pass it. During
        // shutdown it is let go instead, because putting it back would keep the thread from ending
        // while the file stays locked.
        if (outcome == Outcome::Busy) {
            if (m_stop) {
                if (job.kind == Kind::Write)
                    warning = u"Could not record the scan in history: %1 was still locked at exit"_s.arg(m_path);
            } else {
                m_jobs.push_front(std::move(job));
                m_stalled = true;
                m_retry_at = Clock::now() + std::chrono::milliseconds(m_options.retry_ms);
                if (!m_episode) {
                    m_episode = true;
                    warning = u"History store %1 is locked (%2) — scans wait and are retried, live samples wait or "
                              "are dropped"_s.arg(m_path, store.last_error());
                }
            }
        } else if (outcome == Outcome::Written) {
            // Only a real write ends the episode and resets its drop count. An Idle outcome lifts
            // the stall but proves nothing about writing, so the episode stays open and no second
            // warning is logged.
            m_stalled = false;
            if (m_episode) {
                m_episode = false;
                info = u"History writes work again (%1 live sample(s) dropped meanwhile)"_s.arg(m_dropped);
                m_dropped = 0;
            }
        } else {
            m_stalled = false;
        }
    }
    if (!warning.isEmpty())
        log().warning(warning);
    if (!info.isEmpty())
        log().info(info);
}

void HistoryWriter::_run()
{
    HistoryStore::Options options;
    options.busy_timeout_ms = m_options.busy_timeout_ms;
    options.quiet_busy = true;
    // Built here, not in the constructor, because its SQL connection belongs to the thread that
    // opens it. Its clock returns the current job's time, so the caller's clock is never called
    // from this thread.
    HistoryStore store(
        m_path, [this] { return m_job_time; }, options);
    m_ok = store.ok();
    std::unique_lock lock(m_mutex);
    Job job;
    while (_take(lock, &job)) {
        lock.unlock();
        m_job_time = job.at;
        const Outcome outcome = job.run(store);
        m_reads = store.reads();
        m_ok = store.ok();
        // Reads and barriers skip _finished, since their Idle outcome would clear m_stalled and
        // send the waiting write back to the locked file too early. Resetting the job frees its
        // captured data before the next wait.
        if (job.kind == Kind::Read || job.kind == Kind::Barrier)
            job = Job{};
        else
            _finished(std::move(job), outcome, store);
        lock.lock();
    }
}

} // namespace kestrive
