/*
 * Runs three broker jobs on their own threads: checking the sign-in, fetching the market calendar
 * and reading the accounts. Each run() asks the shared ApiSession for the client it needs, makes
 * its calls there and reports by signal. The calendar worker has one signal, so a failed sign-in
 * arrives as an empty optional, while the other two have a separate failed signal.
 * auth_failure_message turns the raw text of a failed sign-in into wording for the user.
 */
#include "session/session_workers.h"

#include "base/applog.h"
#include "base/thread_affinity.h"
#include "session/api_session.h"

namespace kestrive {

using namespace Qt::StringLiterals;

QString auth_failure_message(const QString& error, const QString& host)
{
    // The order of the tests matters: a text like "connection closed: 401" fits both groups and is
    // reported as a rejection because this test runs first.
    if (error.contains(u"401"_s) || error.contains(u"invalid"_s, Qt::CaseInsensitive))
        return u"Tastytrade rejected these credentials. Check the client secret and refresh token, "
               "and that the grant hasn't been revoked."_s;
    const QString lower = error.toLower();
    for (const QString& word : {u"timed out"_s, u"timeout"_s, u"connection"_s, u"resolve"_s, u"network"_s, u"ssl"_s}) {
        if (lower.contains(word))
            return u"Could not reach "_s + host + u". Check your connection."_s;
    }
    return error.left(300);
}

AuthWorker::AuthWorker(ApiSession* session, QObject* parent) : QThread(parent), m_session(session) {}

void AuthWorker::run()
{
    KESTRIVE_ASSERT_WORKER_THREAD(this);
    try {
        // The returned pointer is not needed here. The client stays in the session, so a later
        // ensure() returns it without signing in again.
        m_session->ensure();
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        log().warning(u"Authentication failed: %1"_s.arg(error));
        Q_EMIT failed(auth_failure_message(error, ApiSession::api_host()));
        return;
    }
    Q_EMIT succeeded();
}

MarketCalendarWorker::MarketCalendarWorker(ApiSession* session, QObject* parent) : QThread(parent), m_session(session)
{
}

void MarketCalendarWorker::run()
{
    KESTRIVE_ASSERT_WORKER_THREAD(this);
    std::shared_ptr<MarketDataSession> market_data;
    try {
        market_data = m_session->ensure_sdk();
    } catch (const std::exception& e) {
        log().warning(u"Market calendar: auth not ready (%1)"_s.arg(QString::fromUtf8(e.what())));
        // Listeners get calendarReady in this case too, and must check the optional before using
        // it.
        Q_EMIT calendarReady(std::nullopt);
        return;
    }
    std::optional<MarketCalendar> calendar = market_data->fetch_market_calendar();
    if (calendar)
        log().info(u"Market calendar: %1 holidays, %2 half days"_s.arg(calendar->holidays.size())
                       .arg(calendar->half_days.size()));
    Q_EMIT calendarReady(calendar);
}

AccountImportWorker::AccountImportWorker(ApiSession* session, QObject* parent) : QThread(parent), m_session(session) {}

void AccountImportWorker::run()
{
    KESTRIVE_ASSERT_WORKER_THREAD(this);
    // One try spans the whole import, so a failure on the third account also discards the legs of
    // the first two. legsRead therefore stands for a complete reading, not a partial one.
    try {
        const std::shared_ptr<TastytradeAPI> api = m_session->ensure();
        Q_EMIT progress(u"Reading accounts…"_s);
        const std::vector<BrokerAccount> accounts = api->get_accounts();
        std::vector<AccountLeg> legs;
        QStringList numbers;
        for (const BrokerAccount& account : accounts) {
            Q_EMIT progress(u"Reading positions of %1…"_s.arg(account.number));
            std::vector<AccountLeg> more = api->get_account_positions(account.number);
            legs.insert(legs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
            // Recorded even when the account has no legs, so the receiver can tell that it was
            // read.
            numbers << account.number;
        }
        log().info(u"Account import: %1 option leg(s) in %2 account(s)"_s.arg(legs.size()).arg(numbers.size()));
        Q_EMIT legsRead(legs, numbers);
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        log().warning(u"Account import failed: %1"_s.arg(error));
        Q_EMIT failed(error);
    }
}

} // namespace kestrive
