/*
 * Runs a scan or a batch of position lookups inside run() and turns results and exceptions into
 * signals. Both workers first get their clients from the shared ApiSession and stop with a failure
 * signal if that throws. ScanWorker hands itself to run_scan as the reporter, so the scan's
 * progress calls come back as signals and its cancellation checks read the flag that cancel() sets
 * under the mutex. PositionResolveWorker copies what it needs in its constructor and then resolves
 * the positions one after another.
 */
#include "scan/workers.h"

#include "base/applog.h"
#include "session/api_session.h"

#include <QMutexLocker>

#include <algorithm>

namespace kestrive {

using namespace Qt::StringLiterals;

void register_scan_metatypes()
{
    qRegisterMetaType<kestrive::ScanResult>("kestrive::ScanResult");
    qRegisterMetaType<QList<kestrive::ScanResult>>("QList<kestrive::ScanResult>");
}

// ---------------------------------------------------------------- ScanWorker

ScanWorker::ScanWorker(ApiSession* session, nlohmann::ordered_json settings, std::optional<QStringList> tickers,
                       QuoteStream* stream, QObject* parent)
    : QThread(parent), m_session(session), m_settings(std::move(settings)),
      m_tickers(tickers && !tickers->isEmpty() ? std::move(tickers) : std::nullopt), m_stream(stream)
{
    // An empty ticker list was folded into no list above, so the scan sees either nullopt or at
    // least one symbol.
    register_scan_metatypes();
}

void ScanWorker::status(const QString& text)
{
    Q_EMIT statusChanged(text);
}

void ScanWorker::progress(int percent)
{
    Q_EMIT progressChanged(percent);
}

void ScanWorker::indeterminate(bool busy)
{
    Q_EMIT indeterminateChanged(busy);
}

bool ScanWorker::cancelled()
{
    QMutexLocker lock(&m_mutex);
    return m_cancelled;
}

void ScanWorker::cancel()
{
    // The flag is not cleared when the thread starts, so a cancel that comes before start() still
    // holds.
    QMutexLocker lock(&m_mutex);
    m_cancelled = true;
}

void ScanWorker::run()
{
    Q_EMIT statusChanged(u"Authenticating with Tastytrade (OAuth)…"_s);
    std::shared_ptr<TastytradeAPI> api;
    std::shared_ptr<MarketDataSession> market_data;
    // Both clients are needed, so a failure of either ends the run before any scanning and before
    // the chain save.
    try {
        api = m_session->ensure();
        market_data = m_session->ensure_sdk();
    } catch (const std::exception& e) {
        Q_EMIT scanFailed(u"Auth Error: "_s + QString::fromUtf8(e.what()));
        return;
    }
    try {
        QList<ScanResult> rows =
            run_scan(*api, *market_data, m_settings, this, m_tickers, m_stream, m_ready_wait_ms, m_open_interest_shown);
        Q_EMIT scanFinished(rows);
    } catch (const ScanAborted& e) {
        // An abort carries its own wording, so it goes out without the prefix and the crash log
        // entry that the handlers below add.
        Q_EMIT scanFailed(e.message());
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        log().error(u"Scan crashed: "_s + error);
        Q_EMIT scanFailed(u"Scan failed: "_s + error);
    } catch (...) {
        // An exception that leaves a QThread's run() ends the process, so types outside
        // std::exception are caught as well.
        log().error(u"Scan crashed: unknown error"_s);
        Q_EMIT scanFailed(u"Scan failed: unknown error"_s);
    }
    // After the outcome, whatever it was: chains an aborted scan fetched are kept too.
    try {
        // The outcome signal is already out, so a failed save is logged and changes nothing for
        // the receiver.
        api->save_chains();
    } catch (const std::exception& e) {
        log().warning(u"Could not persist chain cache: "_s + QString::fromUtf8(e.what()));
    }
}

// ---------------------------------------------------------------- PositionResolveWorker

PositionResolveWorker::PositionResolveWorker(ApiSession* session, QList<Position> positions,
                                             std::optional<qint64> chain_ttl_secs, QObject* parent)
    : QThread(parent), m_session(session),
      m_chain_ttl(chain_ttl_secs ? std::max<qint64>(*chain_ttl_secs, 0) : initial_chain_ttl())
{
    register_scan_metatypes();
    qRegisterMetaType<kestrive::PositionLegs>("kestrive::PositionLegs");
    // The copy is made on the constructing thread, so the caller may change its positions while
    // the worker runs.
    for (const Position& p : positions)
        m_positions << Snapshot{p.id, LegRequest::of(p)};
}

void PositionResolveWorker::run()
{
    std::shared_ptr<TastytradeAPI> api;
    try {
        api = m_session->ensure();
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        log().warning(u"Positions live: auth not ready (%1)"_s.arg(error));
        Q_EMIT resolveFailed(error);
        return;
    }
    for (const Snapshot& p : std::as_const(m_positions)) {
        Q_EMIT statusChanged(u"Resolving %1 chain…"_s.arg(p.legs.ticker));
        try {
            Q_EMIT positionResolved(p.id, resolve_position_legs(*api, p.legs, m_chain_ttl), QString());
        } catch (const std::exception& e) {
            const QString error = QString::fromUtf8(e.what());
            log().error(u"Position %1 chain resolve failed: %2"_s.arg(p.legs.ticker, error));
            // One bad chain does not stop the batch: this position reports empty legs with the
            // error, and the loop goes on to the next. After a failed sign-in, by contrast,
            // resolveFailed is the sole signal and resolveFinished does not follow.
            Q_EMIT positionResolved(p.id, PositionLegs{}, error);
        }
    }
    Q_EMIT resolveFinished();
}

} // namespace kestrive
