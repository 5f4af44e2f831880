#pragma once

#include "broker/http_client.h"
#include "broker/oauth.h"
#include "core/data_models.h"

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace kestrive {

inline constexpr int METRICS_CHUNK = 100;
inline constexpr int METRICS_CONCURRENCY = 8;
inline constexpr double SDK_CALL_TIMEOUT = 300.0;

class SdkTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reference-data client that lives on the loop thread: its own HTTP
// client and access token for the user's grant. Creating it does no I/O.
class SdkSession {
public:
    SdkSession(QString base_url, const QString& client_secret, const QString& refresh_token);

    // GET /market-metrics?symbols=...; throws on transport failure or a status other than 200.
    std::vector<MarketMetric> get_market_metrics(const QStringList& symbols);
    // GET /market-time/equities/holidays
    MarketCalendar get_market_holidays();
    void close();

private:
    HttpClient m_http;
    QString m_base_url;
    AccessToken m_token;
};

// Decoders of the two answers (numbers may arrive as numeric text).
std::vector<MarketMetric> parse_market_metrics(const QByteArray& body);
MarketCalendar parse_market_holidays(const QByteArray& body);

struct MarketDataOptions {
    QString base_url; // empty: api_base_url() from the settings
    double calendar_wait = 30.0; // seconds fetch_market_calendar waits
    int start_wait_ms = 10000;
    int close_wait_ms = 5000;
};

// Blocking facade over the reference data: one loop thread serves jobs from a
// queue and is the only thread that owns the SdkSession; callers on worker
// threads block in call() with a time-out that abandons only the wait.
class MarketDataSession {
public:
    MarketDataSession(const QString& client_secret, const QString& refresh_token, MarketDataOptions options = {});
    ~MarketDataSession();
    MarketDataSession(const MarketDataSession&) = delete;
    MarketDataSession& operator=(const MarketDataSession&) = delete;

    template <class Job>
    auto call(Job job, double timeout = SDK_CALL_TIMEOUT) -> std::invoke_result_t<Job, SdkSession&>;

    void close();

    std::map<QString, TickerInfo> fetch_ticker_info(const QStringList& symbols,
                                                    std::function<void(int, int)> progress = {},
                                                    std::function<bool()> cancelled = {});
    std::optional<MarketCalendar> fetch_market_calendar();

private:
    // A job receives the session, or the failure that prevented one.
    using Task = std::function<void(SdkSession*, std::exception_ptr)>;
    struct State {
        QMutex mutex;
        QWaitCondition wake;
        std::deque<Task> queue;
        bool stop = false;
        QSemaphore ready;
        QString client_secret;
        QString refresh_token;
        QString base_url;
    };
    static void loop(const std::shared_ptr<State>& state);
    void submit(Task task);

    std::shared_ptr<State> m_state;
    QThread* m_thread = nullptr;
    MarketDataOptions m_options;
};

template <class Job>
auto MarketDataSession::call(Job job, double timeout) -> std::invoke_result_t<Job, SdkSession&>
{
    using R = std::invoke_result_t<Job, SdkSession&>;
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    submit([promise, job = std::move(job)](SdkSession* session, std::exception_ptr failure) mutable {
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
    if (future.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready)
        throw SdkTimeoutError("timed out after " + std::to_string(int(timeout)) + " s");
    return future.get();
}

} // namespace kestrive
