#pragma once

#include "stream/dxlink.h"

#include <QMutex>
#include <QSet>
#include <QStringList>
#include <QWaitCondition>

#include <chrono>
#include <functional>

namespace kestrive {

inline constexpr double QUOTE_COVERAGE = 0.95;
inline constexpr double QUOTE_QUIET_SECS = 1.5;

// The one thread-safe symbol -> latest merged quote map behind the live stream.
// The socket thread merges into it, the GUI reads it, scan workers wait on it.
class QuoteStore {
public:
    using Predicate = std::function<bool(const Quote&)>;
    using Clock = std::chrono::steady_clock;

    QuoteStore() = default;
    QuoteStore(const QuoteStore&) = delete;
    QuoteStore& operator=(const QuoteStore&) = delete;

    // One lock per payload; wakes every waiter unless `updates` is empty.
    void merge(const QuoteMap& updates);
    Quote get(const QString& symbol) const;
    QuoteMap snapshot(const QStringList& symbols) const;
    QuoteMap snapshot() const;
    void clear();
    // Drops every symbol outside `symbols`; returns how many went.
    int retain(const QSet<QString>& symbols);
    int priced(const QStringList& symbols, const Predicate& predicate) const;
    int size() const;

    // Blocks until `coverage` of the distinct symbols satisfy the predicate, or
    // their priced count has not moved for `quiet_secs` (once at least one is
    // priced), or `timeout_secs` passed. Returns the priced count. Worker threads only.
    int wait_for(const QStringList& symbols, const Predicate& predicate, double timeout_secs,
                 double coverage = QUOTE_COVERAGE, double quiet_secs = QUOTE_QUIET_SECS) const;

    // The target count wait_for aims at.
    static int coverage_need(int symbols, double coverage = QUOTE_COVERAGE);

private:
    mutable QMutex m_mutex;
    mutable QWaitCondition m_changed;
    QuoteMap m_quotes;
};

} // namespace kestrive
