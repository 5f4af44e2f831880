#include "app/applog.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutexLocker>
#include <QTime>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace kestrive {

using namespace Qt::StringLiterals;

QString CONFIG_DIR()
{
    return QDir::homePath() + u"/.config/morrowfen"_s;
}

QString LOG_PATH()
{
    return CONFIG_DIR() + u"/debug.log"_s;
}

bool ensure_private_dir(const QString& dir, QString* error)
{
    std::error_code ec;
    const std::filesystem::path path(QFile::encodeName(dir).toStdString());
    const bool created = std::filesystem::create_directories(path, ec);
    if (!ec && created)
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    if (ec) {
        *error = QString::fromLocal8Bit(ec.message().c_str());
        return false;
    }
    return true;
}

void make_new_files_private()
{
#ifdef Q_OS_UNIX
    ::umask(077);
#endif
}

int tighten_state_permissions()
{
    constexpr auto open_to_others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    int tightened = 0;
    const QString dir = CONFIG_DIR();
    const QFileInfo dir_info(dir);
    if (!dir_info.isDir() || dir_info.isSymLink())
        return 0;
    if (dir_info.permissions() & open_to_others) {
        if (QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
            ++tightened;
    }
    // Links are left alone: chmod would follow one to a file that is not ours to change.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    while (it.hasNext()) {
        const QFileInfo file(it.next());
        if (!(file.permissions() & open_to_others))
            continue;
        if (QFile::setPermissions(file.filePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            ++tightened;
    }
    if (tightened > 0)
        log().info(u"Tightened permissions of %1 state file(s)"_s.arg(tightened));
    return tightened;
}

AppLog& log()
{
    // Leaked on purpose: worker threads may still log while statics are destroyed.
    static AppLog* instance = new AppLog;
    return *instance;
}

AppLog::AppLog()
{
    // Whoever logs first creates the instance; it belongs with the application.
    if (auto* app = QCoreApplication::instance())
        moveToThread(app->thread());
}

AppLog::~AppLog()
{
    QMutexLocker lock(&m_mutex);
    close_locked();
}

void AppLog::setup()
{
    QMutexLocker lock(&m_mutex);
    setup_locked();
}

void AppLog::setup(const QString& file_name)
{
    QMutexLocker lock(&m_mutex);
    m_fileName = file_name;
    setup_locked();
}

void AppLog::close_locked()
{
    if (m_file && m_file != stderr)
        std::fclose(m_file);
    m_file = nullptr;
}

void AppLog::setup_locked()
{
    close_locked();
    m_setUp = true;
    const QString path = CONFIG_DIR() + u'/' + m_fileName;
    QString failure;

    if (ensure_private_dir(CONFIG_DIR(), &failure)) {
        errno = 0;
#if defined(Q_OS_WIN)
        m_file = _wfopen(reinterpret_cast<const wchar_t*>(path.utf16()), L"wb");
#elif defined(Q_OS_LINUX)
        // Close-on-exec: child processes must not inherit the log.
        m_file = std::fopen(QFile::encodeName(path).constData(), "we");
#else
        m_file = std::fopen(QFile::encodeName(path).constData(), "w");
#endif
        if (!m_file)
            failure = QString::fromLocal8Bit(std::strerror(errno));
    }
    if (m_file)
        return;

    m_file = stderr;
    const QString warning = u"Could not open "_s + path + u" ("_s + failure + u") — logging to stderr"_s;
    const QByteArray line = format_line(QTime::currentTime(), Level::Warning, warning).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

bool AppLog::using_stderr() const
{
    QMutexLocker lock(&m_mutex);
    return m_file == stderr;
}

QString AppLog::level_name(Level level)
{
    switch (level) {
    case Level::Debug: return u"DEBUG"_s;
    case Level::Info: return u"INFO"_s;
    case Level::Warning: return u"WARNING"_s;
    case Level::Error: return u"ERROR"_s;
    }
    return {};
}

QString AppLog::level_tag(Level level)
{
    return level_name(level).left(4);
}

QString AppLog::format_line(const QTime& time, Level level, const QString& message)
{
    return time.toString(u"HH:mm:ss"_s) + QLatin1Char(' ') + level_name(level).leftJustified(7, QLatin1Char(' '))
        + QLatin1Char(' ') + message;
}

void AppLog::write(Level level, const QString& message)
{
    const QByteArray line = format_line(QTime::currentTime(), level, message).toUtf8() + '\n';
    {
        QMutexLocker lock(&m_mutex);
        if (!m_setUp)
            setup_locked();
        // Flushed per record so the file is complete up to a crash.
        std::fwrite(line.constData(), 1, size_t(line.size()), m_file);
        std::fflush(m_file);
    }
    Q_EMIT messageLogged(level_tag(level), message);
}

} // namespace kestrive
