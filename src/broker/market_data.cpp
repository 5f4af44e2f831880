#include "broker/market_data.h"

#include "app/applog.h"
#include "app/json_read.h"
#include "core/dates.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <rapidjson/document.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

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
    if (value->IsString()) {
        bool ok = false;
        const double v =
            QString::fromUtf8(value->GetString(), qsizetype(value->GetStringLength())).trimmed().toDouble(&ok);
        if (ok && std::isfinite(v))
            return v;
    }
    return std::nullopt;
}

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

HttpResponse checked(HttpResponse response)
{
    if (response.status != 200)
        throw std::runtime_error("HTTP " + std::to_string(response.status) + ": "
                                 + response.body_head(200).toStdString());
    return response;
}

} // namespace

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

SdkSession::SdkSession(QString base_url, const QString& client_secret, const QString& refresh_token)
    : m_http(METRICS_CONCURRENCY), m_base_url(std::move(base_url)),
      m_token(m_http, m_base_url, client_secret, refresh_token)
{
}

std::vector<MarketMetric> SdkSession::get_market_metrics(const QStringList& symbols)
{
    m_token.ensure();
    QStringList encoded;
    encoded.reserve(symbols.size());
    for (const QString& symbol : symbols)
        encoded << percent_encode(symbol);
    const QString url = m_base_url + u"/market-metrics?symbols="_s + encoded.join(u',');
    return parse_market_metrics(checked(m_http.get(url, 30.0)).body);
}

MarketCalendar SdkSession::get_market_holidays()
{
    m_token.ensure();
    return parse_market_holidays(checked(m_http.get(m_base_url + u"/market-time/equities/holidays"_s, 30.0)).body);
}

void SdkSession::close()
{
    m_http.remove_default_header("Authorization");
}

// ---------------------------------------------------------------------------

MarketDataSession::MarketDataSession(const QString& client_secret, const QString& refresh_token,
                                     MarketDataOptions options)
    : m_state(std::make_shared<State>()), m_options(std::move(options))
{
    m_state->client_secret = client_secret;
    m_state->refresh_token = refresh_token;
    m_state->base_url = m_options.base_url.isEmpty() ? api_base_url() : m_options.base_url;
    std::shared_ptr<State> state = m_state;
    m_thread = QThread::create([state] { loop(state); });
    m_thread->setObjectName(u"kestrive-sdk-loop"_s);
    m_thread->start();
    if (!m_state->ready.tryAcquire(1, m_options.start_wait_ms)) {
        close();
        throw std::runtime_error("tastytrade SDK event loop failed to start");
    }
}

MarketDataSession::~MarketDataSession()
{
    close();
}

void MarketDataSession::loop(const std::shared_ptr<State>& state)
{
    state->ready.release();
    std::unique_ptr<SdkSession> session;
    for (;;) {
        Task task;
        {
            QMutexLocker lock(&state->mutex);
            while (!state->stop && state->queue.empty())
                state->wake.wait(&state->mutex);
            if (state->stop)
                break;
            task = std::move(state->queue.front());
            state->queue.pop_front();
        }
        std::exception_ptr failure;
        if (!session) {
            try {
                session = std::make_unique<SdkSession>(state->base_url, state->client_secret, state->refresh_token);
                log().info(u"tastytrade SDK session created (OAuth refresh grant)"_s);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        task(session.get(), failure);
    }
    // Jobs still queued will never run: fail their waits now instead of at their time-outs.
    std::deque<Task> dropped;
    {
        QMutexLocker lock(&state->mutex);
        dropped.swap(state->queue);
    }
    const auto stopped = std::make_exception_ptr(std::runtime_error("tastytrade SDK event loop stopped"));
    for (Task& task : dropped)
        task(nullptr, stopped);
    if (session) {
        try {
            session->close();
        } catch (const std::exception& e) {
            log().debug(u"SDK session close failed: %1"_s.arg(QString::fromUtf8(e.what())));
        }
        session.reset();
    }
    log().debug(u"tastytrade SDK event loop stopped"_s);
}

void MarketDataSession::submit(Task task)
{
    QMutexLocker lock(&m_state->mutex);
    if (m_state->stop)
        throw std::runtime_error("tastytrade SDK event loop stopped");
    m_state->queue.push_back(std::move(task));
    m_state->wake.wakeOne();
}

void MarketDataSession::close()
{
    if (!m_thread)
        return;
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->stop = true;
        m_state->wake.wakeAll();
    }
    if (m_thread->wait(QDeadlineTimer(m_options.close_wait_ms))) {
        delete m_thread;
    } else {
        // A job is still running on the loop; it owns its state through a shared
        // pointer, so the thread object is left to finish on its own.
        log().debug(u"tastytrade SDK event loop still busy after close; leaving it to finish"_s);
        QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    }
    m_thread = nullptr;
}

std::map<QString, TickerInfo> MarketDataSession::fetch_ticker_info(const QStringList& symbols,
                                                                   std::function<void(int, int)> progress,
                                                                   std::function<bool()> cancelled)
{
    if (symbols.isEmpty())
        return {};
    std::vector<QStringList> chunks;
    for (qsizetype i = 0; i < symbols.size(); i += METRICS_CHUNK)
        chunks.push_back(symbols.mid(i, METRICS_CHUNK));
    const QDate today = QDate::currentDate();
    const int total = int(symbols.size());

    struct Outcome {
        std::map<QString, TickerInfo> result;
        int failed = 0;
        QString last_error;
    };
    Outcome outcome = call(
        [chunks, today, total, progress, cancelled](SdkSession& session) {
            Outcome out;
            QMutex merge_mutex; // guards out and done across the chunk threads
            int done = 0;
            std::atomic<size_t> next{0};
            auto worker = [&] {
                for (;;) {
                    const size_t index = next.fetch_add(1);
                    if (index >= chunks.size())
                        return;
                    const QStringList& chunk = chunks[index];
                    if (cancelled && cancelled())
                        continue;
                    std::vector<MarketMetric> metrics;
                    bool ok = true;
                    QString error;
                    try {
                        metrics = session.get_market_metrics(chunk);
                    } catch (const std::exception& e) {
                        ok = false;
                        error = QString::fromUtf8(e.what());
                        log().debug(u"market-metrics chunk of %1 failed: %2"_s.arg(chunk.size()).arg(error));
                    }
                    QMutexLocker lock(&merge_mutex);
                    if (!ok) {
                        ++out.failed;
                        out.last_error = error;
                    }
                    for (const MarketMetric& metric : metrics)
                        out.result[metric.symbol] = TickerInfo::from_metric(metric, today);
                    done += int(chunk.size());
                    if (progress)
                        progress(done, total);
                }
            };
            std::vector<std::thread> threads;
            const size_t width = std::min<size_t>(METRICS_CONCURRENCY, chunks.size());
            for (size_t i = 0; i < width; ++i)
                threads.emplace_back(worker);
            for (std::thread& t : threads)
                t.join();
            return out;
        },
        SDK_CALL_TIMEOUT);

    if (outcome.failed > 0)
        log().warning(u"market-metrics: %1/%2 chunks failed"_s.arg(outcome.failed).arg(chunks.size()));
    if (outcome.failed > 0 && outcome.failed == int(chunks.size()))
        throw std::runtime_error("Tastytrade market metrics unavailable: " + outcome.last_error.toStdString());
    return std::move(outcome.result);
}

std::optional<MarketCalendar> MarketDataSession::fetch_market_calendar()
{
    try {
        return call([](SdkSession& session) { return session.get_market_holidays(); }, m_options.calendar_wait);
    } catch (const std::exception& e) {
        log().warning(u"Market calendar fetch failed: %1"_s.arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

} // namespace kestrive
