#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestrive {

// QWaitCondition::wait releases and retakes the mutex inside Qt's own
// (uninstrumented) code; under ThreadSanitizer we announce both steps so the
// mutex's inline annotations stay balanced. A plain wait otherwise.
inline bool wait_condition(QWaitCondition& condition, QMutex& mutex, QDeadlineTimer deadline)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_unlock(&mutex, 0);
    __tsan_mutex_post_unlock(&mutex, 0);
#endif
    const bool woken = condition.wait(&mutex, deadline);
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(&mutex, 0);
    __tsan_mutex_post_lock(&mutex, 0, 0);
#endif
    return woken;
}

} // namespace kestrive
