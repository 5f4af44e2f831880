#include "test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace kestrive::test {

TempHome::TempHome() : m_oldHome(qgetenv("HOME"))
{
    qputenv("HOME", QFile::encodeName(m_dir.path()));
}

TempHome::~TempHome()
{
    qputenv("HOME", m_oldHome);
}

QString TempHome::stateDir() const
{
    return m_dir.path() + QStringLiteral("/.config/morrowfen");
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

QString fixturePath(const QString& relative)
{
    return QFile::decodeName(qgetenv("KESTRIVE_TEST_FIXTURES")) + QLatin1Char('/') + relative;
}

QByteArray readFixture(const QString& relative)
{
    QFile f(fixturePath(relative));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString buildDir()
{
    return QFile::decodeName(qgetenv("KESTRIVE_BUILD_DIR"));
}

} // namespace kestrive::test
