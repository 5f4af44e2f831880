#pragma once
// The scan and position-resolve jobs on their own threads; results reach the
// GUI only through queued signals.

#include "core/data_models.h"
#include "scan/chain_selection.h"
#include "scan/scanner.h"
#include "stream/quote_stream.h"

#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <nlohmann/json.hpp>

#include <optional>

namespace kestrive {

class ApiSession;
class QuoteStream;

// Registers the types the workers' signals carry across threads; called by
// the workers' constructors, safe to call again.
void register_scan_metatypes();

class ScanWorker : public QThread, public ScanReporter {
    Q_OBJECT
public:
    ScanWorker(ApiSession* session, nlohmann::ordered_json settings, std::optional<QStringList> tickers = std::nullopt,
               QuoteStream* stream = nullptr, QObject* parent = nullptr);

    // Reporter operations: any thread.
    void status(const QString& text) override;
    void progress(int percent) override;
    void indeterminate(bool busy) override;
    bool cancelled() override;

    // Any thread; the scan notices at its next check.
    void cancel();
    // Before start: how long each quote phase waits for the shared stream
    // before it takes the one-shot fetch instead.
    void set_ready_wait_ms(int ms) { m_ready_wait_ms = ms; }
    // Before start: the results table shows the legs' open interest, so the scan asks for it.
    void set_open_interest_shown(bool shown) { m_open_interest_shown = shown; }

Q_SIGNALS:
    void statusChanged(const QString& text);
    void progressChanged(int percent);
    void indeterminateChanged(bool busy);
    void scanFinished(const QList<kestrive::ScanResult>& rows);
    void scanFailed(const QString& message);

protected:
    void run() override;

private:
    ApiSession* m_session;
    const nlohmann::ordered_json m_settings;
    const std::optional<QStringList> m_tickers;
    QuoteStream* m_stream;
    int m_ready_wait_ms = READY_WAIT_MS;
    bool m_open_interest_shown = false;
    QMutex m_mutex;
    bool m_cancelled = false;
};

class PositionResolveWorker : public QThread {
    Q_OBJECT
public:
    PositionResolveWorker(ApiSession* session, QList<Position> positions,
                          std::optional<qint64> chain_ttl_secs = std::nullopt, QObject* parent = nullptr);

    qint64 chain_ttl() const { return m_chain_ttl; }

Q_SIGNALS:
    void statusChanged(const QString& text);
    // The position's legs, or why they could not be found (`legs` then empty).
    void positionResolved(const QString& id, const kestrive::PositionLegs& legs, const QString& error);
    void resolveFinished();
    void resolveFailed(const QString& message);

protected:
    void run() override;

private:
    // What the thread needs of a position; it never touches the Position itself.
    struct Snapshot {
        QString id;
        LegRequest legs;
    };
    ApiSession* m_session;
    qint64 m_chain_ttl;
    QList<Snapshot> m_positions;
};

} // namespace kestrive
