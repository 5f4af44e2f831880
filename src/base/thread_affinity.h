#pragma once

#include <QObject>
#include <QThread>
#include <QtGlobal>

namespace kestrive {

// True when the caller runs on the thread `object` belongs to.
inline bool on_owner_thread(const QObject* object)
{
    return QThread::currentThread() == object->thread();
}

// True inside a worker's own run(), with the worker object itself living on
// another thread, so that its signals reach that thread queued.
inline bool on_worker_thread(const QThread* worker)
{
    return QThread::currentThread() == worker && worker->thread() != worker;
}

} // namespace kestrive

// Entry points of objects that live on one thread (models, timers, the stream's
// connection work) state it with this. ThreadSanitizer cannot see hand-offs
// through Qt's event queue, so this check is what guards those objects. Active
// wherever Q_ASSERT is: every Debug build, the sanitizer test trees included.
#define KESTRIVE_ASSERT_OWNER_THREAD(object)                                                                           \
    Q_ASSERT_X(::kestrive::on_owner_thread(object), Q_FUNC_INFO, "called from a thread other than the object's own")

#define KESTRIVE_ASSERT_WORKER_THREAD(worker)                                                                          \
    Q_ASSERT_X(::kestrive::on_worker_thread(worker), Q_FUNC_INFO, "worker body running off its own thread")
