#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QRunnable>
#include <QSemaphore>
#include <QString>
#include <QThreadPool>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestrive {

// What one item of a fan-out gave: the function's value or the error it raised.
template <typename R>
class MapResult {
    static_assert(!std::is_void_v<R>, "the mapped function must return a value");
    static_assert(!std::is_same_v<R, std::exception_ptr>);

public:
    explicit MapResult(R value) : m_outcome(std::in_place_index<0>, std::move(value)) {}
    explicit MapResult(std::exception_ptr error) : m_outcome(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return m_outcome.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // The value; rethrows the error when there is none.
    const R& value() const
    {
        if (!has_value())
            std::rethrow_exception(std::get<1>(m_outcome));
        return std::get<0>(m_outcome);
    }
    R& value()
    {
        if (!has_value())
            std::rethrow_exception(std::get<1>(m_outcome));
        return std::get<0>(m_outcome);
    }
    const R* operator->() const { return &value(); }
    const R& operator*() const { return value(); }

    // Null when there is a value.
    std::exception_ptr error() const { return has_value() ? nullptr : std::get<1>(m_outcome); }

    // The error's own description (what()), empty when there is a value.
    QString error_message() const
    {
        if (has_value())
            return {};
        try {
            std::rethrow_exception(std::get<1>(m_outcome));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        } catch (...) {
            return QStringLiteral("unknown error");
        }
    }

private:
    std::variant<R, std::exception_ptr> m_outcome;
};

namespace detail {

// QThreadPool::start() happens before the runnable's run(), but the pool makes
// that hand-off under its own lock inside Qt, which ThreadSanitizer cannot see
// (the distribution's Qt is not instrumented). These state the edge for it.
inline void handoff_release([[maybe_unused]] const void* task)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(task));
#endif
}

inline void handoff_acquire([[maybe_unused]] const void* task)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(task));
#endif
}

template <typename Item, typename R>
struct MapSink {
    QMutex mutex;
    std::vector<std::pair<Item, MapResult<R>>> finished; // in completion order
    QSemaphore permits{0};
};

template <typename Fn, typename Item, typename R>
class MapTask final : public QRunnable {
public:
    MapTask(Fn& fn, Item item, MapSink<Item, R>& sink) : m_fn(fn), m_item(std::move(item)), m_sink(sink)
    {
        setAutoDelete(true);
    }

    void run() override
    {
        handoff_acquire(this);
        std::optional<MapResult<R>> result;
        try {
            result.emplace(std::invoke(m_fn, std::as_const(m_item)));
        } catch (...) {
            result.emplace(std::current_exception());
        }
        {
            QMutexLocker lock(&m_sink.mutex);
            m_sink.finished.emplace_back(std::move(m_item), std::move(*result));
        }
        m_sink.permits.release();
    }

private:
    Fn& m_fn;
    Item m_item;
    MapSink<Item, R>& m_sink;
};

} // namespace detail

// Runs fn over every item on a private thread pool of at most max_workers
// threads (at least one) and returns (item, result) pairs in the order the
// tasks finished. Blocks until all are done or should_cancel() says stop;
// progress_cb(completed, total) and should_cancel run on the calling thread
// after each completion. On cancellation, tasks not yet started never run and
// running ones are waited for. fn runs on several threads at once. Never call
// this from the GUI thread.
template <std::ranges::input_range Items, typename Fn, typename Item = std::ranges::range_value_t<Items>,
          typename R = std::decay_t<std::invoke_result_t<std::remove_reference_t<Fn>&, const Item&>>>
std::vector<std::pair<Item, MapResult<R>>> parallel_map(Fn&& fn, Items&& items, int max_workers = 10,
                                                        const std::function<void(int, int)>& progress_cb = {},
                                                        const std::function<bool()>& should_cancel = {})
{
    std::vector<Item> list;
    if constexpr (std::ranges::sized_range<Items>)
        list.reserve(std::ranges::size(items));
    for (auto&& item : items)
        list.push_back(item);
    if (list.empty())
        return {};

    using Task = detail::MapTask<std::remove_reference_t<Fn>, Item, R>;
    detail::MapSink<Item, R> sink;
    const int total = int(list.size());
    {
        // Never the global pool: callers' tasks may block on work that runs there.
        QThreadPool pool;
        pool.setMaxThreadCount(std::max(1, max_workers));
        for (Item& item : list) {
            auto* task = new Task(fn, std::move(item), sink);
            handoff_release(task);
            pool.start(task);
        }
        for (int completed = 1; completed <= total; ++completed) {
            sink.permits.acquire();
            if (progress_cb)
                progress_cb(completed, total);
            if (should_cancel && should_cancel()) {
                pool.clear();
                break;
            }
        }
        pool.waitForDone();
    }
    QMutexLocker lock(&sink.mutex);
    return std::move(sink.finished);
}

} // namespace kestrive
