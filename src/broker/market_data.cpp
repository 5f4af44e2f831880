/*
 * Fetches market metrics and the holiday calendar from the broker and decodes them into typed
 * values, on a thread owned by the session. A caller's fetch becomes a task in a mutex-guarded
 * queue; the loop thread takes it, runs it against a client built at the first task, and hands the
 * result back through a promise the caller waits on. Metrics for many symbols are split into
 * chunks that share a limited number of slots, with retries driven by timers between polls. On
 * close the loop fails queued tasks, running requests and pending timers in that order, so that
 * waits end early.
 */
#include "broker/market_data.h"

#include "base/applog.h"
#include "base/json_read.h"
#include "core/dates.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>

#include <rapidjson/document.h>

#include <cmath>
#include <limits>
#include <random>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// Returns null for a non-object as well as for an absent name, and text_of(), number_of() and
// dates_of() accept null, so lookups can be nested without checks in between.
const rapidjson::Value* member(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

std::optional<QString> text_of(const rapidjson::Value* value)
{
    if (!value || !value->IsString())
        return std::nullopt;
    return QString::fromUtf8(value->GetString(), qsizetype(value->GetStringLength()));
}

// The broker sends most numbers as text ("2800000000000"); take either.
std::optional<double> number_of(const rapidjson::Value* value)
{
    if (!value)
        return std::nullopt;
    if (value->IsNumber()) {
        const double v = value->GetDouble();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    // Text is trimmed before conversion: " 12.5 " gives 12.5. Text that converts to NaN or
    // infinity is refused like text that is no number.
    if (value->IsString()) {
        bool ok = false;
        const double v =
            QString::fromUtf8(value->GetString(), qsizetype(value->GetStringLength())).trimmed().toDouble(&ok);
        if (ok && std::isfinite(v))
            return v;
    }
    return std::nullopt;
}

// `*data` points into memory owned by the returned document. Moving the document out keeps that
// memory in place, but the caller must hold on to it for as long as it reads `*data`.
rapidjson::Document parse_data_object(const QByteArray& body, rapidjson::Value const** data)
{
    rapidjson::Document doc;
    QString error;
    if (!parse_json(std::string_view(body.constData(), size_t(body.size())), doc, &error))
        throw std::runtime_error("malformed JSON answer: " + error.toStdString());
    if (!doc.IsObject())
        throw std::runtime_error("malformed JSON answer");
    *data = member(doc, "data");
    if (!*data || !(*data)->IsObject())
        throw std::runtime_error("answer has no data object");
    return doc;
}

// A missing list gives no dates rather than an error, and an entry that is not text or not an ISO
// date is skipped without failing the rest.
std::vector<QDate> dates_of(const rapidjson::Value* list)
{
    std::vector<QDate> out;
    if (!list || !list->IsArray())
        return out;
    for (const auto& item : list->GetArray()) {
        if (const auto text = text_of(&item))
            if (const auto date = parse_iso_date(*text))
                out.push_back(*date);
    }
    return out;
}

// An answer other than 200; the status decides whether a retry may help.
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(long status, const std::string& what) : std::runtime_error(what), status(status) {}
    const long status;
};

// A 200 whose body could not be read.
class MalformedAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Passes a 200 through unchanged. Any other status throws, 204 and redirects included, because the
// callers go on to parse the body.
HttpResponse checked(HttpResponse response)
{
    if (response.status != 200)
        throw HttpStatusError(response.status,
                              "HTTP " + std::to_string(response.status) + ": "
                                  + describe_error_answer(response).toStdString());
    return response;
}

// What the chain requests retry: server errors, throttling, transport failures
// and malformed answers. A refused grant or a 4xx will not change by asking again.
bool worth_retrying(const std::exception_ptr& failure)
{
    // An exception_ptr can only be told apart by type by throwing it again. So 429 and 503 give
    // true, 404 gives false, and types not named here, such as HttpUrlError, end in the last
    // handler.
    try {
        std::rethrow_exception(failure);
    } catch (const HttpStatusError& e) {
        return e.status == 429 || e.status >= 500;
    } catch (const HttpTransportError&) {
        return true;
    } catch (const MalformedAnswer&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Throws when the body is no JSON object or lacks data.items. Within the list it is lenient: an
// absent or unreadable field just leaves that field of the metric empty.
std::vector<MarketMetric> parse_market_metrics(const QByteArray& body)
{
    const rapidjson::Value* data = nullptr;
    const rapidjson::Document doc = parse_data_object(body, &data);
    const rapidjson::Value* items = member(*data, "items");
    if (!items || !items->IsArray())
        throw std::runtime_error("answer has no data.items array");
    std::vector<MarketMetric> out;
    for (const auto& item : items->GetArray()) {
        const std::optional<QString> symbol = text_of(member(item, "symbol"));
        // Results are keyed by symbol later on, so an item without one has no use. An item that is
        // not an object ends here too, as member() gives null for it.
        if (!symbol || symbol->isEmpty())
            continue;
        MarketMetric metric;
        metric.symbol = *symbol;
        metric.market_cap = number_of(member(item, "market-cap"));
        if (const rapidjson::Value* earnings = member(item, "earnings"))
            metric.earnings_expected_report_date = text_of(member(*earnings, "expected-report-date"));
        metric.dividend_next_date = text_of(member(item, "dividend-next-date"));
        metric.dividend_ex_date = text_of(member(item, "dividend-ex-date"));
        out.push_back(std::move(metric));
    }
    return out;
}

MarketCalendar parse_market_holidays(const QByteArray& body)
{
    const rapidjson::Value* data = nullptr;
    const rapidjson::Document doc = parse_data_object(body, &data);
    MarketCalendar calendar;
    calendar.holidays = dates_of(member(*data, "market-holidays"));
    calendar.half_days = dates_of(member(*data, "market-half-days"));
    return calendar;
}

// m_token is built from m_http and m_base_url, and members are initialised in declaration order,
// so the class must declare those two before it. `loop` may be null; then only the blocking calls
// work.
ReferenceDataClient::ReferenceDataClient(QString base_url, const QString& client_secret, const QString& refresh_token,
                                         HttpMulti* loop)
    : m_http(METRICS_CONCURRENCY), m_base_url(std::move(base_url)),
      m_token(m_http, m_base_url, client_secret, refresh_token), m_loop(loop)
{
}

namespace {

QString metrics_url(const QString& base_url, const QStringList& symbols)
{
    QStringList encoded;
    encoded.reserve(symbols.size());
    // Each symbol is encoded by itself and the commas are added afterwards, so that they stay
    // separators: BRK/B and SPY give "BRK%2FB,SPY".
    for (const QString& symbol : symbols)
        encoded << percent_encode(symbol);
    return base_url + u"/market-metrics?symbols="_s + encoded.join(u',');
}

QString holidays_url(const QString& base_url)
{
    return base_url + u"/market-time/equities/holidays"_s;
}

QString error_text(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return u"unknown error"_s;
    }
}

} // namespace

// Blocks on the client's own pool, without the loop and without a retry. A body that cannot be
// read surfaces here as a plain runtime_error, not as MalformedAnswer.
std::vector<MarketMetric> ReferenceDataClient::get_market_metrics(const QStringList& symbols)
{
    m_token.ensure();
    return parse_market_metrics(checked(m_http.get(metrics_url(m_base_url, symbols), 30.0)).body);
}

MarketCalendar ReferenceDataClient::get_market_holidays()
{
    m_token.ensure();
    return parse_market_holidays(checked(m_http.get(holidays_url(m_base_url), 30.0)).body);
}

void ReferenceDataClient::close()
{
    m_http.remove_default_header("Authorization");
}

// Starts a GET on the loop and reports through `done`, with either a decoded value or a failure
// beside an empty T. The token is ensured before the default headers are read for the request.
template <class T>
void ReferenceDataClient::get_async(const QString& url, T (*decode)(const QByteArray&), Done<T> done)
{
    if (!m_loop)
        throw std::logic_error("this session has no request loop");
    try {
        m_token.ensure();
    } catch (...) {
        // Posted instead of called at once, so that `done` runs from poll() and not inside this
        // call. TickerFetch::pump() starts requests in a loop and would otherwise be re-entered
        // through its own completion.
        m_loop->post([done, failure = std::current_exception()] { done(T{}, failure); });
        return;
    }
    m_loop->get(url, 30.0, m_http.default_headers(), [decode, done](HttpResponse response, std::exception_ptr failure) {
        if (failure) {
            done(T{}, failure);
            return;
        }
        T value;
        try {
            const HttpResponse answer = checked(std::move(response));
            // Only decoding errors are turned into MalformedAnswer. The status error thrown by
            // checked() keeps its type, so worth_retrying() can still refuse a 404 yet repeat a
            // 200 with a broken body.
            try {
                value = decode(answer.body);
            } catch (const std::exception& e) {
                throw MalformedAnswer(e.what());
            }
        } catch (...) {
            done(T{}, std::current_exception());
            return;
        }
        // Kept outside the try block: an exception thrown by `done` itself must not lead to a
        // second call of `done` with a failure.
        done(std::move(value), nullptr);
    });
}

void ReferenceDataClient::get_market_metrics_async(const QStringList& symbols, Done<std::vector<MarketMetric>> done)
{
    get_async(metrics_url(m_base_url, symbols), &parse_market_metrics, std::move(done));
}

void ReferenceDataClient::get_market_holidays_async(Done<MarketCalendar> done)
{
    get_async(holidays_url(m_base_url), &parse_market_holidays, std::move(done));
}

// Schedules `fn` for a later run_due_timers(), which passes true; drop_timers() passes false.
// Negative delays count as zero, and the upper limit of a day keeps the conversion to nanoseconds
// in range.
void ReferenceDataClient::after(double seconds, std::function<void(bool)> fn)
{
    const auto wait = std::chrono::duration<double>(std::clamp(seconds, 0.0, 86400.0));
    m_timers.emplace(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait),
                     std::move(fn));
}

// Runs what is due and returns the milliseconds until the next timer, or -1 when none is left.
int ReferenceDataClient::run_due_timers()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::function<void(bool)>> due;
    // Due timers are taken out before the first one runs, because a callback may call after() and
    // so change the map. A timer added with no delay waits for the next call, which keeps this
    // loop finite.
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        due.push_back(std::move(m_timers.begin()->second));
        m_timers.erase(m_timers.begin());
    }
    for (auto& fn : due)
        fn(true);
    if (m_timers.empty())
        return -1;
    // Rounded up: 0.4 ms left gives 1, not 0, so the caller's poll does not wake just short of the
    // due time and spin.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(m_timers.begin()->first - std::chrono::steady_clock::now());
    return int(std::clamp<qint64>(left.count(), 0, std::numeric_limits<int>::max()));
}

void ReferenceDataClient::drop_timers()
{
    // The map is emptied first, so a callback that adds a timer does not disturb the iteration.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void(bool)>> timers;
    timers.swap(m_timers);
    for (auto& [when, fn] : timers)
        fn(false);
}

// ---------------------------------------------------------------------------

namespace {

// How long the idle loop sleeps between looks at its queue; a new job or a
// close wakes it at once, so this only bounds a lost wake-up.
constexpr int LOOP_IDLE_POLL_MS = 1000;

// Keeps one job's exception from ending the loop, so that the jobs and requests of other callers
// go on.
template <class Fn>
void run_guarded(Fn&& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        log().debug(u"tastytrade SDK job failed outside its caller: %1"_s.arg(QString::fromUtf8(e.what())));
    } catch (...) {
        log().debug(u"tastytrade SDK job failed outside its caller"_s);
    }
}

} // namespace

MarketDataSession::MarketDataSession(const QString& client_secret, const QString& refresh_token,
                                     MarketDataOptions options)
    : m_state(std::make_shared<State>()), m_options(std::move(options))
{
    m_state->client_secret = client_secret;
    m_state->refresh_token = refresh_token;
    m_state->base_url = m_options.base_url.isEmpty() ? api_base_url() : m_options.base_url;
    // The thread gets the shared state and not `this`, so it can go on running after the session
    // object is gone. The state is filled in before the thread starts.
    std::shared_ptr<State> state = m_state;
    m_thread = QThread::create([state] { loop(state); });
    m_thread->setObjectName(u"kestrive-sdk-loop"_s);
    // The thread object may outlive the worker thread that builds the session
    // (see close()); the application's thread runs as long as there is anything
    // left to delete.
    if (QCoreApplication* app = QCoreApplication::instance())
        m_thread->moveToThread(app->thread());
    m_thread->start();
    // A constructor that throws gets no destructor call, so the thread has to be stopped here by
    // hand.
    if (!m_state->ready.tryAcquire(1, m_options.start_wait_ms)) {
        close();
        throw std::runtime_error("tastytrade SDK event loop failed to start");
    }
}

MarketDataSession::~MarketDataSession()
{
    close();
}

// Body of the loop thread. Each turn takes the queued tasks, runs them, fires due timers and then
// polls the network; once `stop` is seen it fails whatever is left and tears down.
void MarketDataSession::loop(const std::shared_ptr<State>& state)
{
    std::optional<HttpMulti> requests;
    try {
        // Built on this thread because HttpMulti belongs to the thread that creates it.
        requests.emplace();
    } catch (const std::exception& e) {
        // Without a loop the constructor times out on `ready` and reports it.
        log().debug(u"tastytrade SDK event loop failed to start: %1"_s.arg(QString::fromUtf8(e.what())));
        return;
    }
    {
        QMutexLocker lock(&state->mutex);
        // Set before `ready` is released, so a submit() made after construction finds a loop to
        // wake.
        state->loop = &*requests;
    }
    state->ready.release();
    std::unique_ptr<ReferenceDataClient> session;
    for (;;) {
        std::deque<Task> tasks;
        {
            QMutexLocker lock(&state->mutex);
            // Stop flag and queue are read under one lock, so a task that submit() accepted is
            // either run or found again in the clean-up below. The tasks themselves run unlocked,
            // so submit() need not wait for them.
            if (state->stop)
                break;
            tasks.swap(state->queue);
        }
        for (Task& task : tasks) {
            std::exception_ptr failure;
            // Client creation is tried again for each task until it succeeds. The task at hand
            // receives the failure with a null client, so tasks must check `failure` before using
            // the pointer.
            if (!session) {
                try {
                    session = std::make_unique<ReferenceDataClient>(state->base_url, state->client_secret,
                                                                    state->refresh_token, &*requests);
                    log().info(u"tastytrade SDK session created (OAuth refresh grant)"_s);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            run_guarded([&] { task(session.get(), failure); });
        }
        // The run above leaves `tasks` filled, so this tells whether the turn had work. After work
        // the poll does not wait; an idle loop with a timer due in 250 ms waits 250 instead of
        // 1000.
        int wait_ms = tasks.empty() ? LOOP_IDLE_POLL_MS : 0;
        if (session) {
            int due_in = -1;
            run_guarded([&] { due_in = session->run_due_timers(); });
            if (due_in >= 0)
                wait_ms = std::min(wait_ms, due_in);
        }
        run_guarded([&] { requests->poll(wait_ms); });
    }
    // Jobs still queued will never run, and requests in flight are given up:
    // fail their waits now instead of at their time-outs.
    std::deque<Task> dropped;
    {
        QMutexLocker lock(&state->mutex);
        dropped.swap(state->queue);
        // Cleared under the lock while `requests` still exists, so that submit() and close()
        // cannot wake a destroyed object.
        state->loop = nullptr;
    }
    const auto stopped = std::make_exception_ptr(std::runtime_error("tastytrade SDK event loop stopped"));
    for (Task& task : dropped)
        run_guarded([&] { task(nullptr, stopped); });
    run_guarded([&] { requests->close("tastytrade SDK event loop stopped"); });
    // Comes after requests->close(), as a completion run there may have scheduled a retry. The
    // timer is then called with false and its fetch settles instead of leaving the caller waiting.
    if (session)
        run_guarded([&] { session->drop_timers(); });
    if (session) {
        try {
            session->close();
        } catch (const std::exception& e) {
            log().debug(u"SDK session close failed: %1"_s.arg(QString::fromUtf8(e.what())));
        }
        // The client holds a pointer to `requests`, so it goes first.
        session.reset();
    }
    requests.reset();
    log().debug(u"tastytrade SDK event loop stopped"_s);
}

// Throws once `stop` is set, so no task can slip in after the loop has emptied the queue for the
// last time. The wake-up stays under the lock, which keeps the loop object alive during the call.
void MarketDataSession::submit(Task task)
{
    QMutexLocker lock(&m_state->mutex);
    if (m_state->stop)
        throw std::runtime_error("tastytrade SDK event loop stopped");
    m_state->queue.push_back(std::move(task));
    if (m_state->loop)
        m_state->loop->wakeup();
}

// Can be called again, as the destructor does after an explicit close: m_thread is null by then.
// It waits at most close_wait_ms for the loop to end.
void MarketDataSession::close()
{
    if (!m_thread)
        return;
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->stop = true;
        if (m_state->loop)
            m_state->loop->wakeup();
    }
    if (m_thread->wait(QDeadlineTimer(m_options.close_wait_ms))) {
        delete m_thread;
    } else {
        // A job still blocks the loop; it owns its state through a shared
        // pointer, so the thread is left to finish and deleted once it has, by
        // the thread the object lives on (the application's, see the constructor).
        log().debug(u"tastytrade SDK event loop still busy after close; leaving it to finish"_s);
        QThread* thread = m_thread;
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        // Both this and the connection may ask for deletion; a second deleteLater() has no further
        // effect.
        if (thread->isFinished()) // finished before the connection was made
            thread->deleteLater();
    }
    m_thread = nullptr;
}

namespace {

struct TickerOutcome {
    std::map<QString, TickerInfo> result;
    // Counts chunks, while failed_symbols lists the symbols in them.
    int failed = 0;
    QString last_error;
    QStringList failed_symbols;
};

// One fetch_ticker_info on the loop thread: chunk requests start as gate
// slots free up, and everything here runs on that thread, one completion at a time.
struct TickerFetch : std::enable_shared_from_this<TickerFetch> {
    using Clock = std::chrono::steady_clock;

    ReferenceDataClient* session = nullptr;
    std::vector<QStringList> chunks;
    QDate today;
    int total = 0;
    // Total tries per chunk, the first one included.
    int attempts = 1;
    // Called with the 0-based retry number; when empty, retry_backoff_seconds() is used.
    std::function<double(int)> backoff;
    std::function<void(int, int)> progress;
    std::function<bool()> cancelled;
    std::promise<TickerOutcome> promise;
    // The caller's callbacks may point into its stack: once it has stopped
    // waiting they are never called again. Held while one runs.
    QMutex callbacks_mutex;
    bool abandoned = false;

    size_t next = 0;
    int in_flight = 0; // a chunk waiting to be tried again keeps its slot
    // Counts symbols, not chunks, and includes those of failed chunks, so that progress can reach
    // `total`.
    int done = 0;
    // Once set, late completions and timers return without effect, and the promise is not set a
    // second time, which would throw.
    bool settled = false;
    TickerOutcome outcome;

    // Fills the free slots, and settles the fetch when no chunk is left to start and none is in
    // flight. A cancelled fetch therefore ends normally with the chunks it has, not with an error.
    void pump()
    {
        try {
            while (!settled && in_flight < METRICS_CONCURRENCY && next < chunks.size()) {
                const size_t index = next++;
                // Checked as the chunk's turn comes: a cancel lets the chunks in flight finish.
                if (is_cancelled())
                    continue;
                ++in_flight;
                request(index, 1);
            }
        } catch (...) {
            settle(std::current_exception());
            return;
        }
        if (!settled && in_flight == 0 && next >= chunks.size())
            settle(nullptr);
    }

    void request(size_t index, int attempt)
    {
        session->get_market_metrics_async(
            chunks[index],
            [self = shared_from_this(), index, attempt](std::vector<MarketMetric> metrics, std::exception_ptr failure) {
                self->chunk_done(index, attempt, std::move(metrics), failure);
            });
    }

    void chunk_done(size_t index, int attempt, std::vector<MarketMetric> metrics, const std::exception_ptr& failure)
    {
        if (settled)
            return;
        const QStringList& chunk = chunks[index];
        if (failure) {
            const QString error = error_text(failure);
            log().debug(u"market-metrics chunk of %1 failed: %2"_s.arg(chunk.size()).arg(error));
            // With attempts = 3, failures 1 and 2 are retried after backoff(0) and backoff(1), and
            // failure 3 is final. The early return leaves in_flight as it is, so the chunk keeps
            // its slot while it waits.
            if (attempt < attempts && worth_retrying(failure)) {
                const double wait = backoff ? backoff(attempt - 1) : retry_backoff_seconds(attempt - 1);
                retry_at(index, attempt + 1,
                         Clock::now()
                             + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(std::clamp(wait, 0.0, 3600.0))));
                return;
            }
            // Its symbols are not "unknown": the caller must not cache them as such.
            log().warning(
                u"market-metrics chunk %1/%2 (%3 … %4, %5 symbols) failed after %6 attempt(s): %7"_s.arg(index + 1)
                    .arg(chunks.size())
                    .arg(chunk.constFirst(), chunk.constLast())
                    .arg(chunk.size())
                    .arg(attempt)
                    .arg(error));
            ++outcome.failed;
            outcome.last_error = error;
            outcome.failed_symbols += chunk;
        }
        // A failed chunk arrives with an empty list and adds nothing here. A symbol the broker
        // left out of a good answer ends up neither in the result nor in failed_symbols.
        for (const MarketMetric& metric : metrics)
            outcome.result[metric.symbol] = TickerInfo::from_metric(metric, today);
        done += int(chunk.size());
        try {
            report_progress();
        } catch (...) {
            // An exception from the caller's progress callback ends the whole fetch and reaches
            // the caller through the promise.
            settle(std::current_exception());
            return;
        }
        release_slot();
    }

    // Waits in steps of at most a second, so that a cancel ends the wait soon.
    void retry_at(size_t index, int attempt, Clock::time_point due)
    {
        const auto left = due - Clock::now();
        // A wait of 2.3 s runs as steps of 1, 1 and 0.3 s, with is_cancelled() asked after each. A
        // due time already past gives a negative step, which after() treats as zero.
        const double step = std::min(std::chrono::duration<double>(left).count(), 1.0);
        session->after(step, [self = shared_from_this(), index, attempt, due](bool run) {
            if (self->settled)
                return;
            if (!run) {
                self->settle(std::make_exception_ptr(std::runtime_error("tastytrade SDK event loop stopped")));
                return;
            }
            if (self->is_cancelled()) {
                // Like a chunk whose turn never came: neither done nor failed.
                self->release_slot();
                return;
            }
            if (Clock::now() < due) {
                self->retry_at(index, attempt, due);
                return;
            }
            try {
                self->request(index, attempt);
            } catch (...) {
                self->settle(std::current_exception());
            }
        });
    }

    void release_slot()
    {
        --in_flight;
        pump();
    }

    // Runs on the loop thread while the caller blocks. The lock is held during the callback, so
    // abandon() cannot return in the middle of one, and afterwards `abandoned` stops further
    // calls.
    bool is_cancelled()
    {
        QMutexLocker lock(&callbacks_mutex);
        return abandoned || (cancelled && cancelled());
    }

    void report_progress()
    {
        QMutexLocker lock(&callbacks_mutex);
        if (!abandoned && progress)
            progress(done, total);
    }

    void abandon()
    {
        QMutexLocker lock(&callbacks_mutex);
        abandoned = true;
    }

    void settle(const std::exception_ptr& failure)
    {
        if (settled)
            return;
        settled = true;
        if (failure)
            promise.set_exception(failure);
        else
            promise.set_value(std::move(outcome));
    }
};

} // namespace

// Blocks until the chunks are settled or call_timeout runs out. With no symbols it returns at once
// and leaves `failed` untouched.
std::map<QString, TickerInfo> MarketDataSession::fetch_ticker_info(const QStringList& symbols,
                                                                   std::function<void(int, int)> progress,
                                                                   std::function<bool()> cancelled, QStringList* failed)
{
    if (symbols.isEmpty())
        return {};
    auto fetch = std::make_shared<TickerFetch>();
    // mid() stops at the end of the list, so the last chunk may be shorter: with a chunk size of
    // 100, 250 symbols would give 100, 100 and 50.
    for (qsizetype i = 0; i < symbols.size(); i += METRICS_CHUNK)
        fetch->chunks.push_back(symbols.mid(i, METRICS_CHUNK));
    fetch->today = QDate::currentDate();
    fetch->total = int(symbols.size());
    fetch->progress = std::move(progress);
    fetch->cancelled = std::move(cancelled);
    fetch->attempts = std::max(m_options.metrics_attempts, 1);
    fetch->backoff = m_options.metrics_backoff;
    const int chunk_count = int(fetch->chunks.size());
    // Taken before submit(), since from then on the fetch belongs to the loop thread; the caller
    // touches it again only through abandon().
    std::future<TickerOutcome> future = fetch->promise.get_future();
    submit([fetch](ReferenceDataClient* session, std::exception_ptr failure) {
        if (failure) {
            fetch->settle(failure);
            return;
        }
        fetch->session = session;
        fetch->pump();
    });
    TickerOutcome outcome;
    try {
        outcome = await(future, m_options.call_timeout);
    } catch (const ReferenceDataTimeout&) {
        fetch->abandon(); // the job runs on; the chunks still waiting are skipped
        throw;
    }

    if (outcome.failed > 0)
        log().warning(u"market-metrics: %1/%2 chunks failed"_s.arg(outcome.failed).arg(chunk_count));
    // Three failed chunks out of three throw, whereas one of three still returns the others and
    // names its symbols in `failed`. After a cancel, skipped chunks count in chunk_count but not
    // as failed.
    if (outcome.failed > 0 && outcome.failed == chunk_count)
        throw std::runtime_error("Tastytrade market metrics unavailable: " + outcome.last_error.toStdString());
    if (failed)
        *failed = std::move(outcome.failed_symbols);
    // A member of a local object is not moved implicitly, so without std::move the map would be
    // copied.
    return std::move(outcome.result);
}

std::optional<MarketCalendar> MarketDataSession::fetch_market_calendar()
{
    try {
        // Shared, because the wait may time out and leave this function while the request is still
        // running; its completion then still has a promise to set.
        auto promise = std::make_shared<std::promise<MarketCalendar>>();
        std::future<MarketCalendar> future = promise->get_future();
        submit([promise](ReferenceDataClient* session, std::exception_ptr failure) {
            if (failure) {
                promise->set_exception(failure);
                return;
            }
            try {
                session->get_market_holidays_async([promise](MarketCalendar calendar, std::exception_ptr error) {
                    if (error)
                        promise->set_exception(error);
                    else
                        promise->set_value(std::move(calendar));
                });
            } catch (...) {
                // Without this the exception would stop at run_guarded() and the caller would sit
                // out the whole calendar_wait.
                promise->set_exception(std::current_exception());
            }
        });
        return await(future, m_options.calendar_wait);
    } catch (const std::exception& e) {
        log().warning(u"Market calendar fetch failed: %1"_s.arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

} // namespace kestrive
