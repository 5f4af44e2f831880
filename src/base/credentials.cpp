/*
 * Reads, writes and deletes two secrets in the OS keyring by running asynchronous QtKeychain jobs
 * as blocking calls. Every read, write and delete builds a job and hands it to run_job, which
 * spins a local event loop until the job finishes or its time is up. Loading, saving and clearing
 * first ask KEYRING_AVAILABLE, whose answer is probed once and then kept in a file-level variable.
 * Loading falls back to the legacy JSON file when the keyring gives nothing, and a complete save
 * removes that file. Because the loop is nested, other events of the thread run during a call and
 * may re-enter this code.
 */
#include "base/credentials.h"

#include "base/applog.h"
#include "base/json_read.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <qt6keychain/keychain.h>

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
#define KESTRIVE_KEYRING_OVER_DBUS 1
#include <QDBusConnection>
#include <QDBusMessage>
#endif

namespace kestrive {

using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

QString legacy_credentials_path()
{
    return CONFIG_DIR() + u"/credentials.json"_s;
}

QString from_std(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

namespace {

constexpr int KEYRING_PROBE_TIMEOUT_MS = 3000;
constexpr int KEYRING_JOB_TIMEOUT_MS = 5000;

QString g_keyring_service; // empty: KEYRING_SERVICE
// Empty until the first probe finishes. A false answer is kept as well, so a keyring that starts
// later goes unnoticed until reprobe_keyring_for_tests resets this.
std::optional<bool> g_keyring_available;
bool g_probing = false;

QString keyring_service()
{
    return g_keyring_service.isEmpty() ? KEYRING_SERVICE : g_keyring_service;
}

// A missing entry has ok false and an error text too, so callers that accept absence must test
// missing as well. A time-out leaves both flags false.
struct JobOutcome {
    bool ok = false;
    bool missing = false; // the entry does not exist
    QString error;
    QString text;
};

// The back end's own message wins; the fixed phrases serve only when it gave none.
QString describe(QKeychain::Error code, const QString& text)
{
    if (!text.isEmpty())
        return text;
    switch (code) {
    case QKeychain::NoError: return u"no error"_s;
    case QKeychain::EntryNotFound: return u"entry not found"_s;
    case QKeychain::CouldNotDeleteEntry: return u"could not delete entry"_s;
    case QKeychain::AccessDeniedByUser: return u"access denied by user"_s;
    case QKeychain::AccessDenied: return u"access denied"_s;
    case QKeychain::NoBackendAvailable: return u"no keyring back end available"_s;
    case QKeychain::NotImplemented: return u"not implemented"_s;
    case QKeychain::OtherError: break;
    }
    return u"unknown keyring error"_s;
}

// Runs one keychain job on a local event loop with a time-out. Some back ends
// wait forever on a desktop password prompt; a job that outlives the wait is
// left to delete itself if it ever finishes.
JobOutcome run_job(QKeychain::Job* job, int timeout_ms)
{
    JobOutcome out;
    // Without an application object the loop cannot run. The job was never started and so will not
    // delete itself, hence the explicit delete.
    if (!QCoreApplication::instance()) {
        delete job;
        out.error = u"no application event loop"_s;
        return out;
    }
    // From here the job owns itself and must not be touched after it has finished.
    job->setAutoDelete(true);
    // Makes the job fail rather than store the secret as plain text when no secure back end
    // exists.
    job->setInsecureFallback(false);
    bool finished = false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The loop is the connection's context object: when it is destroyed on return, the connection
    // goes with it. A job finishing after the time-out therefore cannot write to these locals,
    // which the lambda holds by reference.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
        finished = true;
        out.ok = j->error() == QKeychain::NoError;
        out.missing = j->error() == QKeychain::EntryNotFound;
        if (!out.ok)
            out.error = describe(j->error(), j->errorString());
        // The cast gives null for write and delete jobs, which carry no text back.
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j))
            out.text = read->textData();
        loop.quit();
    });
    job->start();
    timer.start(timeout_ms);
    // A quit() sent before exec() has no effect, so a job that finished inside start() would
    // otherwise be waited on until the timer fired.
    if (!finished)
        loop.exec();
    if (!finished) {
        out.ok = false;
        // Whole seconds: 5000 ms reads "timed out after 5 s".
        out.error = u"timed out after %1 s"_s.arg(timeout_ms / 1000);
    }
    return out;
}

// run_job takes over the job created here, as it does in write_entry and delete_entry.
JobOutcome read_entry(const QString& key, int timeout_ms = KEYRING_JOB_TIMEOUT_MS)
{
    auto* job = new QKeychain::ReadPasswordJob(keyring_service());
    job->setKey(key);
    return run_job(job, timeout_ms);
}

JobOutcome write_entry(const QString& key, const QString& text)
{
    auto* job = new QKeychain::WritePasswordJob(keyring_service());
    job->setKey(key);
    job->setTextData(text);
    return run_job(job, KEYRING_JOB_TIMEOUT_MS);
}

JobOutcome delete_entry(const QString& key)
{
    auto* job = new QKeychain::DeletePasswordJob(keyring_service());
    job->setKey(key);
    return run_job(job, KEYRING_JOB_TIMEOUT_MS);
}

#ifdef KESTRIVE_KEYRING_OVER_DBUS
// The Secret Service must be running or startable on the session bus;
// otherwise a keychain job may block on a prompt or on D-Bus activation.
bool secret_service_reachable(QString* why)
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        *why = u"no D-Bus session bus"_s;
        return false;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        *why = u"cannot connect to the D-Bus session bus: "_s + bus.lastError().message();
        return false;
    }
    const QString secrets = u"org.freedesktop.secrets"_s;
    // Puts a question to the bus daemon itself, not to the Secret Service, so asking does not
    // start the service. Each call blocks for up to 3 s.
    auto ask = [&](const QString& method, const QVariantList& args) {
        QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s,
                                                           u"org.freedesktop.DBus"_s, method);
        call.setArguments(args);
        return bus.call(call, QDBus::Block, KEYRING_PROBE_TIMEOUT_MS);
    };
    const QDBusMessage owner = ask(u"NameHasOwner"_s, {secrets});
    // A failed or timed-out call comes back as an error message, so the type is checked before the
    // arguments are used. Any such failure just moves on to the next question.
    if (owner.type() == QDBusMessage::ReplyMessage && !owner.arguments().isEmpty()
        && owner.arguments().constFirst().toBool())
        return true;
    const QDBusMessage activatable = ask(u"ListActivatableNames"_s, {});
    if (activatable.type() == QDBusMessage::ReplyMessage && !activatable.arguments().isEmpty()
        && activatable.arguments().constFirst().toStringList().contains(secrets))
        return true;
    *why = u"no Secret Service on the session bus"_s;
    return false;
}
#endif

bool probe_keyring()
{
    QString why;
#ifdef KESTRIVE_KEYRING_OVER_DBUS
    if (!secret_service_reachable(&why)) {
        log().info(u"OS keyring not available ("_s + why + u"); credentials will not be remembered"_s);
        return false;
    }
#endif
    // A read of an entry that may not exist tells whether the store answers at all.
    const JobOutcome probe = read_entry(u"client_secret"_s, KEYRING_PROBE_TIMEOUT_MS);
    // "Entry not found" counts as success, since only a working store can say so; a first run with
    // nothing saved passes here.
    if (probe.ok || probe.missing) {
        log().debug(u"OS keyring available"_s);
        return true;
    }
    log().info(u"OS keyring not available ("_s + probe.error + u"); credentials will not be remembered"_s);
    return false;
}

} // namespace

bool KEYRING_AVAILABLE()
{
    if (g_keyring_available)
        return *g_keyring_available;
    if (g_probing) // asked again from inside the probe's event loop
        return false;
    // Set before the probe because its event loop can deliver an event that calls back in. The
    // catch below lets the flag be cleared after a std::exception too.
    g_probing = true;
    bool available = false;
    try {
        available = probe_keyring();
    } catch (const std::exception& e) {
        log().info(u"OS keyring not available ("_s + from_std(e.what()) + u")"_s);
    }
    g_probing = false;
    g_keyring_available = available;
    return available;
}

void reprobe_keyring_for_tests(std::optional<bool> forced)
{
    // An empty value makes the next KEYRING_AVAILABLE call probe again; true or false is returned
    // without a probe.
    g_keyring_available = forced;
}

void set_keyring_service(const QString& service)
{
    // Affects jobs created from now on; an availability answer already kept is not reset.
    g_keyring_service = service;
}

std::pair<QString, QString> load_credentials()
{
    if (KEYRING_AVAILABLE()) {
        const JobOutcome secret = read_entry(u"client_secret"_s);
        // After a failed first read the second is skipped, which spares another wait of up to 5 s.
        // The default outcome has both flags false, so control reaches the warning, which then
        // reports secret.error.
        const JobOutcome refresh = (secret.ok || secret.missing) ? read_entry(u"refresh_token"_s) : JobOutcome{};
        if ((secret.ok || secret.missing) && (refresh.ok || refresh.missing)) {
            // One stored text is enough to return the pair, the other being empty. With both empty
            // the legacy file gets its turn.
            if (!secret.text.isEmpty() || !refresh.text.isEmpty())
                return {secret.text, refresh.text};
        } else {
            log().warning(u"Could not read keyring: "_s + (secret.ok || secret.missing ? refresh.error : secret.error));
        }
    }
    const QString legacy = legacy_credentials_path();
    if (QFileInfo::exists(legacy)) {
        try {
            const ordered_json file = read_json_file(legacy);
            if (!file.is_object())
                throw std::runtime_error("top-level value is not a JSON object");
            // An absent or non-string member gives an empty text, so one bad value does not
            // discard the other.
            auto member = [&](const char* key) {
                const auto it = file.find(key);
                return it != file.end() && it->is_string() ? from_std(it->get<std::string>()) : QString();
            };
            return {member("client_secret"), member("refresh_token")};
        } catch (const std::exception& e) {
            log().warning(u"Could not read legacy credentials file: "_s + from_std(e.what()));
        }
    }
    return {};
}

void save_credentials(const QString& client_secret, const QString& refresh_token)
{
    if (!KEYRING_AVAILABLE()) {
        log().info(u"No OS keyring; credentials were not saved"_s);
        return;
    }
    for (const auto& [key, text] :
         {std::pair{u"client_secret"_s, client_secret}, std::pair{u"refresh_token"_s, refresh_token}}) {
        const JobOutcome written = write_entry(key, text);
        if (!written.ok) {
            log().warning(u"Could not save credentials to OS keyring: "_s + written.error);
            // Stopping at the first failed write also skips the removal below, so the legacy file
            // stays as long as the keyring does not hold both texts.
            return;
        }
    }
    log().info(u"Credentials saved to OS keyring"_s);
    const QString legacy = legacy_credentials_path();
    QFile file(legacy);
    if (file.exists()) {
        if (file.remove())
            log().info(u"Removed legacy credentials file "_s + legacy);
        else
            log().warning(u"Could not remove legacy credentials file: "_s + file.errorString());
    }
}

void clear_credentials()
{
    if (KEYRING_AVAILABLE()) {
        delete_entry(u"client_secret"_s);
        delete_entry(u"refresh_token"_s);
    }
    // Done with or without a keyring, because load_credentials would otherwise find the old values
    // in this file again.
    QFile file(legacy_credentials_path());
    if (file.exists() && !file.remove())
        log().warning(u"Could not remove credentials file: "_s + file.errorString());
    log().info(u"Stored credentials cleared"_s);
}

} // namespace kestrive
