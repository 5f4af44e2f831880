#pragma once

#include "core/data_models.h"

#include <QString>
#include <QThread>

#include <optional>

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

} // namespace kestrive
