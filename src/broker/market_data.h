#pragma once

#include "broker/http_client.h"
#include "broker/oauth.h"
#include "core/data_models.h"

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace kestrive {

inline constexpr int METRICS_CHUNK = 100;
inline constexpr int METRICS_CONCURRENCY = 8;
inline constexpr double SDK_CALL_TIMEOUT = 300.0;

class ReferenceDataTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reference-data client that lives on the loop thread: its own HTTP
// client and access token for the user's grant. Creating it does no I/O.
class ReferenceDataClient {
public:
    // `loop`: the loop thread's request driver that the *_async calls go through.
    ReferenceDataClient(QString base_url, const QString& client_secret, const QString& refresh_token,
                        HttpMulti* loop = nullptr);

    // GET /market-metrics?symbols=...; throws on transport failure or a status other than 200.
    std::vector<MarketMetric> get_market_metrics(const QStringList& symbols);
    // GET /market-time/equities/holidays
    MarketCalendar get_market_holidays();
    void close();

    // The same requests without blocking the loop: `done` runs later on the
    // loop thread with the answer or the failure. Only an access-token refresh,
    // when one is due, blocks.
    template <class T>
    using Done = std::function<void(T value, std::exception_ptr failure)>;
    void get_market_metrics_async(const QStringList& symbols, Done<std::vector<MarketMetric>> done);
    void get_market_holidays_async(Done<MarketCalendar> done);

    // Runs `fn(true)` on the loop thread once `seconds` have passed, or
    // `fn(false)` when the loop stops first.
    void after(double seconds, std::function<void(bool)> fn);
    // Runs the timers that are due; milliseconds until the next one, or -1.
    int run_due_timers();
    // The loop is stopping: every timer still waiting runs with false.
    void drop_timers();

private:
    template <class T>
    void get_async(const QString& url, T (*decode)(const QByteArray&), Done<T> done);

    HttpClient m_http;
    QString m_base_url;
    AccessToken m_token;
    HttpMulti* m_loop;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void(bool)>> m_timers;
};

// Decoders of the two answers (numbers may arrive as numeric text).
std::vector<MarketMetric> parse_market_metrics(const QByteArray& body);
MarketCalendar parse_market_holidays(const QByteArray& body);

struct MarketDataOptions {
    QString base_url; // empty: api_base_url() from the settings
    double calendar_wait = 30.0; // seconds fetch_market_calendar waits
    double call_timeout = SDK_CALL_TIMEOUT; // seconds fetch_ticker_info waits
    int start_wait_ms = 10000;
    int close_wait_ms = 5000;
    // A market-metrics chunk that fails with a 5xx, a 429, a transport failure
    // or a malformed answer is tried again up to this many attempts in all,
    // after metrics_backoff(attempt) seconds (empty: the chain requests' 2^attempt
    // plus up to 0.5 s of jitter).
    int metrics_attempts = 5;
    std::function<double(int attempt)> metrics_backoff;
};

// Blocking facade over the reference data: one loop thread owns the
// ReferenceDataClient and serves every job; callers on worker threads block with a
// time-out that abandons only the wait. The loop drives the jobs' requests
// asynchronously, so jobs interleave: a calendar request is answered while a
// long metrics fetch has chunks in flight.
class MarketDataSession {
public:
    MarketDataSession(const QString& client_secret, const QString& refresh_token, MarketDataOptions options = {});
    ~MarketDataSession();
    MarketDataSession(const MarketDataSession&) = delete;
    MarketDataSession& operator=(const MarketDataSession&) = delete;

    // Runs `job` on the loop thread; a job that blocks holds the loop up for
    // as long as it blocks.
    template <class Job>
    auto call(Job job, double timeout = SDK_CALL_TIMEOUT) -> std::invoke_result_t<Job, ReferenceDataClient&>;

    void close();

    // progress and cancelled are called on the loop thread, one call at a time.
    // `failed` receives the symbols of chunks that failed every attempt: they
    // are absent from the result like unknown symbols, but unknown they are not.
    std::map<QString, TickerInfo> fetch_ticker_info(const QStringList& symbols,
                                                    std::function<void(int, int)> progress = {},
                                                    std::function<bool()> cancelled = {},
                                                    QStringList* failed = nullptr);
    std::optional<MarketCalendar> fetch_market_calendar();

private:
    // A job receives the session, or the failure that prevented one.
    using Task = std::function<void(ReferenceDataClient*, std::exception_ptr)>;
    struct State {
        QMutex mutex;
        std::deque<Task> queue;
        bool stop = false;
        HttpMulti* loop = nullptr; // the loop thread's, while it runs; wakes it for new jobs
        QSemaphore ready;
        QString client_secret;
        QString refresh_token;
        QString base_url;
    };
    static void loop(const std::shared_ptr<State>& state);
    void submit(Task task);
    template <class R>
    static R await(std::future<R>& future, double timeout);

    std::shared_ptr<State> m_state;
    QThread* m_thread = nullptr;
    MarketDataOptions m_options;
};

template <class R>
R MarketDataSession::await(std::future<R>& future, double timeout)
{
    // Bounded before it becomes a clock duration: a huge double has no integer tick count.
    const double wait = timeout > 0 ? std::min(timeout, 1e7) : 0.0;
    if (future.wait_for(std::chrono::duration<double>(wait)) != std::future_status::ready)
        throw ReferenceDataTimeout("timed out after " + std::to_string(std::llround(wait)) + " s");
    return future.get();
}

template <class Job>
auto MarketDataSession::call(Job job, double timeout) -> std::invoke_result_t<Job, ReferenceDataClient&>
{
    using R = std::invoke_result_t<Job, ReferenceDataClient&>;
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    submit([promise, job = std::move(job)](ReferenceDataClient* session, std::exception_ptr failure) mutable {
        if (failure) {
            promise->set_exception(failure);
            return;
        }
        try {
            if constexpr (std::is_void_v<R>) {
                job(*session);
                promise->set_value();
            } else {
                promise->set_value(job(*session));
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return await(future, timeout);
}

} // namespace kestrive
