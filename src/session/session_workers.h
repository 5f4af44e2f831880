#pragma once

#include "core/account_import.h"
#include "core/data_models.h"

#include <QString>
#include <QThread>

#include <optional>
#include <vector>

namespace kestrive {

class ApiSession;

// The sign-in message for a failed ensure(): a rejected grant, an unreachable
// broker, or the failure's own text cut to 300 characters.
QString auth_failure_message(const QString& error, const QString& host);

// Builds the REST client on its own thread, which verifies the grant.
class AuthWorker : public QThread {
    Q_OBJECT
public:
    explicit AuthWorker(ApiSession* session, QObject* parent = nullptr);

Q_SIGNALS:
    void succeeded();
    void failed(const QString& message);

protected:
    void run() override;

private:
    ApiSession* m_session;
};

// Fetches the market holidays for the status light.
class MarketCalendarWorker : public QThread {
    Q_OBJECT
public:
    explicit MarketCalendarWorker(ApiSession* session, QObject* parent = nullptr);

Q_SIGNALS:
    void calendarReady(const std::optional<kestrive::MarketCalendar>& calendar);

protected:
    void run() override;

private:
    ApiSession* m_session;
};

// Reads every account of the signed-in customer and the open option legs of
// each, read-only. Nothing is grouped here: that is the caller's, on its thread.
class AccountImportWorker : public QThread {
    Q_OBJECT
public:
    explicit AccountImportWorker(ApiSession* session, QObject* parent = nullptr);

Q_SIGNALS:
    void progress(const QString& text);
    void legsRead(const std::vector<kestrive::AccountLeg>& legs, const QStringList& accounts);
    void failed(const QString& message);

protected:
    void run() override;

private:
    ApiSession* m_session;
};

} // namespace kestrive
