/*
 * Records the messages the application log emits between construction and destruction and lets a
 * test search them by fragment, one mutex guarding writers and readers.
 */
#pragma once

#include "app/applog.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace kestrive::test {

// Collects log records ("TAG message") while alive; safe from any thread.
class LogCapture {
public:
    LogCapture()
    {
        // With no receiver object the lambda runs directly in the emitting thread, so a line is
        // stored before the emit returns.
        m_connection = QObject::connect(&log(), &AppLog::messageLogged, [this](const QString& tag, const QString& msg) {
            QMutexLocker lock(&m_mutex);
            m_lines << tag + QLatin1Char(' ') + msg;
        });
    }
    ~LogCapture() { QObject::disconnect(m_connection); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    int count(const QString& fragment) const
    {
        int n = 0;
        // lines() copies under the lock, so the search holds none.
        for (const QString& line : lines())
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }
    bool has(const QString& fragment) const { return count(fragment) > 0; }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
    QMetaObject::Connection m_connection;
};

} // namespace kestrive::test
