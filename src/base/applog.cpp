#include "base/applog.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutexLocker>
#include <QTime>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

void write_all(int fd, const QByteArray& bytes)
{
    const char* at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere else to report it
        at += n;
        left -= n;
    }
}

} // namespace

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
    m_file_name = file_name;
    m_append_bound = -1;
    setup_locked();
}

void AppLog::setup_appending(const QString& file_name, qint64 max_bytes)
{
    QMutexLocker lock(&m_mutex);
    m_file_name = file_name;
    m_append_bound = std::max<qint64>(max_bytes, 0);
    setup_locked();
}

void AppLog::close_locked()
{
    if (m_fd > STDERR_FILENO)
        ::close(m_fd);
    m_fd = -1;
}

namespace {

// A log never follows a symbolic link: planted in the state directory, one
// would have the log overwrite or fill a file elsewhere.
int open_log(const QByteArray& path, bool append)
{
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    int fd = -1;
    do {
        fd = ::open(path.constData(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

QString open_error(int code)
{
    if (code == ELOOP)
        return u"it is a symbolic link, which a log never follows"_s;
    return QString::fromLocal8Bit(std::strerror(code));
}

// Moves a log grown past `bound` to "<path>.1"; `fd` is open on it. Only the
// file this process opened is moved: another run may have rotated it already.
int rotate_if_large(const QByteArray& path, int fd, qint64 bound)
{
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_size <= bound)
        return fd;
    struct stat named;
    if (::lstat(path.constData(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        ::rename(path.constData(), QByteArray(path + ".1").constData());
    const int fresh = open_log(path, true);
    if (fresh < 0)
        return fd; // keep appending to the old one rather than lose the records
    ::close(fd);
    return fresh;
}

} // namespace

void AppLog::setup_locked()
{
    close_locked();
    m_set_up = true;
    const QString path = CONFIG_DIR() + u'/' + m_file_name;
    QString failure;

    if (ensure_private_dir(CONFIG_DIR(), &failure)) {
        const QByteArray encoded = QFile::encodeName(path);
        m_fd = open_log(encoded, m_append_bound >= 0);
        if (m_fd < 0)
            failure = open_error(errno);
        else if (m_append_bound >= 0)
            m_fd = rotate_if_large(encoded, m_fd, m_append_bound);
    }
    if (m_fd >= 0)
        return;

    m_fd = STDERR_FILENO;
    const QString warning = u"Could not open "_s + path + u" ("_s + failure + u") — logging to stderr"_s;
    const QByteArray line = format_line(QTime::currentTime(), Level::Warning, warning).toUtf8() + '\n';
    write_all(m_fd, line);
}

bool AppLog::using_stderr() const
{
    QMutexLocker lock(&m_mutex);
    return m_fd == STDERR_FILENO;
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
        if (!m_set_up)
            setup_locked();
        // One write per record, unbuffered: complete up to a crash, and whole
        // lines between processes appending to the same file.
        write_all(m_fd, line);
    }
    Q_EMIT messageLogged(level_tag(level), message);
}

} // namespace kestrive
