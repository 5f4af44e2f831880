/*
 * Keeps the latest merged quote per symbol under one mutex and lets threads block until enough
 * symbols satisfy a predicate. merge() folds updates in and wakes the waiters, which count again
 * from the map; readers get copies. Predicates run with the mutex held, so they must be quick and
 * must not call back into the store, which would deadlock.
 */
#include "stream/quote_store.h"

#include "stream/condition_wait.h"

#include <algorithm>
#include <cmath>

namespace kestrive {

void QuoteStore::merge(const QuoteMap& updates)
{
    if (updates.isEmpty())
        return;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = updates.cbegin(); it != updates.cend(); ++it)
            m_quotes[it.key()].merge(it.value());
    }
    // Woken after the lock is released, so a waiter does not wake only to block on the mutex.
    m_changed.wakeAll();
}

Quote QuoteStore::get(const QString& symbol) const
{
    QMutexLocker lock(&m_mutex);
    return m_quotes.value(symbol);
}

QuoteMap QuoteStore::snapshot(const QStringList& symbols) const
{
    QuoteMap out;
    QMutexLocker lock(&m_mutex);
    for (const QString& s : symbols) {
        // Unknown symbols are left out of the result, not returned as empty quotes.
        const auto it = m_quotes.constFind(s);
        if (it != m_quotes.cend())
            out.insert(s, it.value());
    }
    return out;
}

QuoteMap QuoteStore::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    QuoteMap copy = m_quotes;
    // Forces the real copy while the lock is held, instead of leaving it to a later write on some
    // other thread.
    copy.detach();
    return copy;
}

void QuoteStore::clear()
{
    QMutexLocker lock(&m_mutex);
    m_quotes.clear();
}

int QuoteStore::retain(const QSet<QString>& symbols)
{
    QMutexLocker lock(&m_mutex);
    int dropped = 0;
    for (auto it = m_quotes.begin(); it != m_quotes.end();) {
        if (symbols.contains(it.key())) {
            ++it;
        } else {
            it = m_quotes.erase(it);
            ++dropped;
        }
    }
    return dropped;
}

int QuoteStore::priced(const QStringList& symbols, const Predicate& predicate) const
{
    const Quote empty;
    int n = 0;
    QMutexLocker lock(&m_mutex);
    for (const QString& s : symbols) {
        const auto it = m_quotes.constFind(s);
        // An unknown symbol is judged as an empty quote. Repeated symbols count each time here,
        // unlike in wait_for().
        if (predicate(it == m_quotes.cend() ? empty : it.value()))
            ++n;
    }
    return n;
}

int QuoteStore::size() const
{
    QMutexLocker lock(&m_mutex);
    return static_cast<int>(m_quotes.size());
}

int QuoteStore::coverage_need(int symbols, double coverage)
{
    // The product is rounded before the ceiling so 20 x 0.95 is 19, not 20.
    const double product = std::round(static_cast<double>(symbols) * coverage * 1e9) / 1e9;
    // 10 x 0.95 = 9.5 needs 10. The floor of 1 keeps a zero coverage from being met by nothing.
    return std::max(1, static_cast<int>(std::ceil(product)));
}

int QuoteStore::wait_for(const QStringList& symbols, const Predicate& predicate, double timeout_secs, double coverage,
                         double quiet_secs) const
{
    QStringList targets;
    {
        // Duplicates would raise both the target and the ready count, so one priced symbol could
        // stand for several.
        QSet<QString> seen;
        for (const QString& s : symbols) {
            if (!seen.contains(s)) {
                seen.insert(s);
                targets << s;
            }
        }
    }
    if (targets.isEmpty())
        return 0;
    const int need = coverage_need(static_cast<int>(targets.size()), coverage);

    using namespace std::chrono;
    const auto to_duration = [](double secs) {
        return duration_cast<Clock::duration>(duration<double>(std::max(0.0, secs)));
    };
    const auto quiet = to_duration(quiet_secs);
    auto now = Clock::now();
    const auto deadline = now + to_duration(timeout_secs);
    // No real count equals -1, so the first pass always records its own as the starting point.
    int last_count = -1;
    auto last_progress = now;

    const Quote empty;
    QMutexLocker lock(&m_mutex);
    for (;;) {
        int ready = 0;
        for (const QString& s : std::as_const(targets)) {
            const auto it = m_quotes.constFind(s);
            if (predicate(it == m_quotes.cend() ? empty : it.value()))
                ++ready;
        }
        if (ready >= need)
            return ready;
        now = Clock::now();
        if (ready != last_count) {
            last_count = ready;
            last_progress = now;
        }
        // With nothing ready the quiet rule is off: a feed that has not begun yet gets the full
        // timeout.
        if (ready > 0 && now - last_progress >= quiet)
            return ready;
        if (now >= deadline)
            return ready;
        // Sleeping no longer than the quiet period lets a stall be noticed without a merge. A
        // remainder under 1 ms would truncate to 0 and spin, hence the minimum.
        const auto slice = std::min(deadline - now, quiet);
        const auto ms = std::max<qint64>(1, duration_cast<milliseconds>(slice).count());
        wait_condition(m_changed, m_mutex, QDeadlineTimer(ms));
    }
}

} // namespace kestrive
