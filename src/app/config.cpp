#include "app/config.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>

#include <qt6keychain/keychain.h>

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
#define KESTRIVE_KEYRING_OVER_DBUS 1
#include <QDBusConnection>
#include <QDBusMessage>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace kestrive {

using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

QString settings_path()
{
    return CONFIG_DIR() + u"/settings.json"_s;
}
QString positions_path()
{
    return CONFIG_DIR() + u"/positions.json"_s;
}
QString ticker_cache_path()
{
    return CONFIG_DIR() + u"/ticker_info.json"_s;
}
QString legacy_credentials_path()
{
    return CONFIG_DIR() + u"/credentials.json"_s;
}

QString from_std(const std::string& s)
{
    return QString::fromStdString(s);
}

bool ensure_dir(const QString& dir, QString* error)
{
    std::error_code ec;
    std::filesystem::create_directories(QFile::encodeName(dir).toStdString(), ec);
    if (ec) {
        *error = QString::fromLocal8Bit(ec.message().c_str());
        return false;
    }
    return true;
}

bool read_file(const QString& path, QByteArray* data, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return false;
    }
    *data = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        *error = f.errorString();
        return false;
    }
    return true;
}

} // namespace

bool write_file_atomically(const QString& path, const QByteArray& data, QString* error)
{
    if (!ensure_dir(QFileInfo(path).absolutePath(), error))
        return false;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        *error = f.errorString();
        return false;
    }
    if (f.write(data) != data.size()) {
        *error = f.errorString();
        f.cancelWriting();
        return false;
    }
    if (!f.commit()) {
        *error = f.errorString();
        return false;
    }
    return true;
}

namespace {

// Parses a whole file; throws on anything unreadable.
ordered_json parse_json_file(const QString& path)
{
    QByteArray data;
    QString error;
    if (!read_file(path, &data, &error))
        throw std::runtime_error(error.toStdString());
    return ordered_json::parse(data.constData(), data.constData() + data.size());
}

QByteArray pretty(const ordered_json& value)
{
    return QByteArray::fromStdString(value.dump(2, ' ', true));
}

const QString NOT_AN_OBJECT = u"top-level value is not a JSON object"_s;

QString executable_dir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Before the application object exists, ask the kernel.
    const QFileInfo self(u"/proc/self/exe"_s);
    if (self.exists())
        return QFileInfo(self.canonicalFilePath()).absolutePath();
    return {};
}

std::atomic<bool> g_positionsNeedBackup{false};

} // namespace

// ---------------------------------------------------------------- resources

QString resource_path(const QString& name)
{
    QStringList dirs;
    const QString exeDir = executable_dir();
    if (!exeDir.isEmpty()) {
        dirs << exeDir + u"/../share/kestrive"_s // installed under a prefix
             << exeDir + u"/../data"_s // build tree: binaries in bin/, data copied beside
             << exeDir << exeDir + u"/data"_s;
    }
    dirs << QStringLiteral(KESTRIVE_SOURCE_DIR "/data");
    for (const QString& dir : std::as_const(dirs)) {
        const QFileInfo candidate(dir + QLatin1Char('/') + name);
        if (candidate.isFile())
            return candidate.canonicalFilePath();
    }
    return QFileInfo(dirs.constLast() + QLatin1Char('/') + name).absoluteFilePath();
}

QString DEFAULT_CSV_PATH()
{
    return resource_path(u"full.csv"_s);
}

// ---------------------------------------------------------------- settings

ordered_json DEFAULT_SETTINGS()
{
    ordered_json s = ordered_json::object();
    s["csv_path"] = DEFAULT_CSV_PATH().toStdString();
    s["front_dte"] = 21;
    s["back_dte"] = 45;
    s["front_dte_flex"] = 0;
    s["back_dte_flex"] = 0;
    s["iv_method"] = "Midpoint";
    s["min_price"] = 10.0;
    s["min_market_cap_b"] = "";
    s["filter_front_earnings"] = true;
    s["filter_back_earnings"] = true;
    s["filter_front_dividend"] = false;
    s["filter_back_dividend"] = false;
    s["filter_unknown_earnings"] = false;
    s["ticker_info_ttl_days"] = 7;
    s["chain_cache_ttl_days"] = 7;
    s["chain_fetch_workers"] = 35;
    return s;
}

qint64 chain_ttl_seconds(const ordered_json& settings)
{
    constexpr qint64 fallbackDays = 7;
    qint64 days = fallbackDays;
    const auto it = settings.is_object() ? settings.find("chain_cache_ttl_days") : settings.end();
    if (settings.is_object() && it != settings.end()) {
        const ordered_json& v = *it;
        if (v.is_number_unsigned())
            days = qint64(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1'000'000'000));
        else if (v.is_number_integer())
            days = v.get<std::int64_t>();
        else if (v.is_number_float()) {
            const double d = v.get<double>();
            days = std::isfinite(d) ? qint64(std::clamp(std::trunc(d), -1e9, 1e9)) : 0;
        } else if (v.is_boolean())
            days = v.get<bool>() ? 1 : 0;
        else if (v.is_string()) {
            bool ok = false;
            const qint64 parsed = from_std(v.get<std::string>()).trimmed().toLongLong(&ok);
            if (ok)
                days = parsed;
        }
    }
    return std::clamp<qint64>(days, 0, 1'000'000'000) * 86400;
}

ordered_json load_settings()
{
    const QString path = settings_path();
    if (!QFileInfo::exists(path))
        return DEFAULT_SETTINGS();
    ordered_json merged = DEFAULT_SETTINGS();
    try {
        const ordered_json file = parse_json_file(path);
        if (!file.is_object())
            throw std::runtime_error(NOT_AN_OBJECT.toStdString());
        for (auto it = file.begin(); it != file.end(); ++it)
            merged[it.key()] = it.value();
    } catch (const std::exception& e) {
        log().warning(u"Could not read settings file: "_s + from_std(e.what()));
        return DEFAULT_SETTINGS();
    }
    const ordered_json& csv = merged["csv_path"];
    if (!csv.is_string() || csv.get<std::string>().empty() || !QFileInfo::exists(from_std(csv.get<std::string>())))
        merged["csv_path"] = DEFAULT_CSV_PATH().toStdString();
    return merged;
}

void save_settings(const ordered_json& settings)
{
    QString error;
    try {
        if (!settings.is_object())
            throw std::runtime_error(NOT_AN_OBJECT.toStdString());
        // Known keys in their fixed order, then whatever else the map holds.
        ordered_json out = ordered_json::object();
        const ordered_json defaults = DEFAULT_SETTINGS();
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            if (settings.contains(it.key()))
                out[it.key()] = settings.at(it.key());
        }
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            if (!out.contains(it.key()))
                out[it.key()] = it.value();
        }
        if (write_file_atomically(settings_path(), pretty(out), &error))
            return;
    } catch (const std::exception& e) {
        error = from_std(e.what());
    }
    log().warning(u"Could not save settings file: "_s + error);
}

// ---------------------------------------------------------------- positions

void mark_positions_backup_needed()
{
    g_positionsNeedBackup = true;
}

bool positions_backup_needed()
{
    return g_positionsNeedBackup;
}

ordered_json load_positions_raw()
{
    const QString path = positions_path();
    if (!QFileInfo::exists(path)) {
        g_positionsNeedBackup = false;
        return ordered_json::array();
    }
    try {
        ordered_json file = parse_json_file(path);
        if (!file.is_array()) {
            // Not ours to interpret, but not ours to overwrite unseen either.
            g_positionsNeedBackup = true;
            return ordered_json::array();
        }
        g_positionsNeedBackup = false;
        return file;
    } catch (const std::exception& e) {
        g_positionsNeedBackup = true;
        log().warning(u"Could not read positions file: "_s + from_std(e.what()));
        return ordered_json::array();
    }
}

void save_positions_raw(const ordered_json& records)
{
    const QString path = positions_path();
    QString error;
    try {
        if (!records.is_array())
            throw std::runtime_error("records are not a JSON array");
        const QByteArray data = pretty(records);
        if (g_positionsNeedBackup && QFileInfo::exists(path)) {
            const QString backup = path + u".bak"_s;
            QByteArray old;
            if (!read_file(path, &old, &error) || !write_file_atomically(backup, old, &error)) {
                // Keep the unreadable file rather than lose it to this save.
                log().warning(u"Could not save positions file: could not back up the unreadable file ("_s + error
                              + u")"_s);
                return;
            }
            log().warning(u"Copied the unreadable positions file to "_s + backup);
        }
        g_positionsNeedBackup = false;
        if (write_file_atomically(path, data, &error))
            return;
    } catch (const std::exception& e) {
        error = from_std(e.what());
    }
    log().warning(u"Could not save positions file: "_s + error);
}

// ---------------------------------------------------------------- ticker cache

namespace {

void append_one_line(std::string& out, const ordered_json& value)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            out += ordered_json(it.key()).dump(-1, ' ', true);
            out += ": ";
            append_one_line(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ", ";
            first = false;
            append_one_line(out, element);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true);
    }
}

} // namespace

std::string dump_one_line(const ordered_json& value)
{
    std::string out;
    append_one_line(out, value);
    return out;
}

ordered_json load_ticker_cache()
{
    const QString path = ticker_cache_path();
    if (!QFileInfo::exists(path))
        return ordered_json::object();
    try {
        ordered_json file = parse_json_file(path);
        if (!file.is_object())
            throw std::runtime_error(NOT_AN_OBJECT.toStdString());
        return file;
    } catch (const std::exception& e) {
        log().warning(u"Could not read ticker cache: "_s + from_std(e.what()));
        return ordered_json::object();
    }
}

void save_ticker_cache(const ordered_json& cache)
{
    QString error;
    try {
        if (!cache.is_object())
            throw std::runtime_error(NOT_AN_OBJECT.toStdString());
        if (write_file_atomically(ticker_cache_path(), QByteArray::fromStdString(dump_one_line(cache)), &error))
            return;
    } catch (const std::exception& e) {
        error = from_std(e.what());
    }
    log().warning(u"Could not save ticker cache: "_s + error);
}

void clear_ticker_cache()
{
    const QString path = ticker_cache_path();
    QFile f(path);
    if (f.exists() && !f.remove()) {
        log().warning(u"Could not clear ticker cache: "_s + f.errorString());
        return;
    }
    log().info(u"Cleared ticker cache: "_s + path);
}

// ---------------------------------------------------------------- credentials

namespace {

constexpr int KEYRING_PROBE_TIMEOUT_MS = 3000;
constexpr int KEYRING_JOB_TIMEOUT_MS = 5000;

QString g_keyringService; // empty: KEYRING_SERVICE
std::optional<bool> g_keyringAvailable;
bool g_probing = false;

QString keyring_service()
{
    return g_keyringService.isEmpty() ? KEYRING_SERVICE : g_keyringService;
}

struct JobOutcome {
    bool ok = false;
    bool missing = false; // the entry does not exist
    QString error;
    QString text;
};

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
    if (!QCoreApplication::instance()) {
        delete job;
        out.error = u"no application event loop"_s;
        return out;
    }
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    bool finished = false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
        finished = true;
        out.ok = j->error() == QKeychain::NoError;
        out.missing = j->error() == QKeychain::EntryNotFound;
        if (!out.ok)
            out.error = describe(j->error(), j->errorString());
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j))
            out.text = read->textData();
        loop.quit();
    });
    job->start();
    timer.start(timeout_ms);
    if (!finished)
        loop.exec();
    if (!finished) {
        out.ok = false;
        out.error = u"timed out after %1 s"_s.arg(timeout_ms / 1000);
    }
    return out;
}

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
    auto ask = [&](const QString& method, const QVariantList& args) {
        QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s,
                                                           u"org.freedesktop.DBus"_s, method);
        call.setArguments(args);
        return bus.call(call, QDBus::Block, KEYRING_PROBE_TIMEOUT_MS);
    };
    const QDBusMessage owner = ask(u"NameHasOwner"_s, {secrets});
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
    if (g_keyringAvailable)
        return *g_keyringAvailable;
    if (g_probing) // asked again from inside the probe's event loop
        return false;
    g_probing = true;
    bool available = false;
    try {
        available = probe_keyring();
    } catch (const std::exception& e) {
        log().info(u"OS keyring not available ("_s + from_std(e.what()) + u")"_s);
    }
    g_probing = false;
    g_keyringAvailable = available;
    return available;
}

void reprobe_keyring_for_tests(std::optional<bool> forced)
{
    g_keyringAvailable = forced;
}

void set_keyring_service_for_tests(const QString& service)
{
    g_keyringService = service;
}

std::pair<QString, QString> load_credentials()
{
    if (KEYRING_AVAILABLE()) {
        const JobOutcome secret = read_entry(u"client_secret"_s);
        const JobOutcome refresh = (secret.ok || secret.missing) ? read_entry(u"refresh_token"_s) : JobOutcome{};
        if ((secret.ok || secret.missing) && (refresh.ok || refresh.missing)) {
            if (!secret.text.isEmpty() || !refresh.text.isEmpty())
                return {secret.text, refresh.text};
        } else {
            log().warning(u"Could not read keyring: "_s + (secret.ok || secret.missing ? refresh.error : secret.error));
        }
    }
    const QString legacy = legacy_credentials_path();
    if (QFileInfo::exists(legacy)) {
        try {
            const ordered_json file = parse_json_file(legacy);
            if (!file.is_object())
                throw std::runtime_error(NOT_AN_OBJECT.toStdString());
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
    QFile file(legacy_credentials_path());
    if (file.exists() && !file.remove())
        log().warning(u"Could not remove credentials file: "_s + file.errorString());
    log().info(u"Stored credentials cleared"_s);
}

// ---------------------------------------------------------------- dates

std::optional<QDate> parse_iso_date(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$"));
    if (text.isEmpty())
        return std::nullopt;
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!d.isValid())
        return std::nullopt;
    return d;
}

std::optional<QDate> parse_iso_date(const nlohmann::ordered_json& value)
{
    if (!value.is_string())
        return std::nullopt;
    return parse_iso_date(QString::fromStdString(value.get<std::string>()));
}

} // namespace kestrive
