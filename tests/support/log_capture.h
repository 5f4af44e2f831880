/*
 * Gathers log records into a list that a test can read while other threads are still logging. A
 * direct connection to the logger appends each record under a mutex, and the readers work on a
 * snapshot taken under the same mutex. The text searches all go through the joined form of a
 * record, so tag and message are matched as one line.
 */
#pragma once

#include "base/applog.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <vector>

namespace kestrive::test {

// Collects log records while alive. Delivered directly on the logging thread,
// so records from worker threads are there as soon as the call that logged returns.
class LogCapture {
public:
    struct Record {
        QString tag;
        QString message;
    };

    LogCapture()
    {
        m_connection = QObject::connect(
            &log(), &AppLog::messageLogged, &log(),
            [this](const QString& tag, const QString& msg) {
                QMutexLocker lock(&m_mutex);
                m_records.push_back({tag, msg});
            },
            Qt::DirectConnection);
    }
    ~LogCapture() { QObject::disconnect(m_connection); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const
    {
        // The copy is made under the lock, so callers can walk it while new records arrive.
        QMutexLocker lock(&m_mutex);
        return m_records;
    }
    // "TAG message" per record.
    QStringList lines() const
    {
        QStringList out;
        for (const Record& r : records())
            out << r.tag + QLatin1Char(' ') + r.message;
        return out;
    }
    // Counts records, not occurrences: a line holding the fragment twice adds 1.
    int count(const QString& fragment) const
    {
        int n = 0;
        for (const QString& line : lines())
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }
    bool has(const QString& fragment) const { return count(fragment) > 0; }
    bool any_starts_with(const QString& prefix) const
    {
        for (const QString& line : lines())
            if (line.startsWith(prefix))
                return true;
        return false;
    }

private:
    mutable QMutex m_mutex;
    std::vector<Record> m_records;
    QMetaObject::Connection m_connection;
};

} // namespace kestrive::test
