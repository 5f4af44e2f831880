#include "test_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QWidget>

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

QString startSimProcess(QProcess& process, const QStringList& args, std::chrono::milliseconds timeout,
                        QString* first_line)
{
    process.start(buildDir() + QStringLiteral("/bin/kestrive-sim"), args);
    waitUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, timeout);
    const QString line = QString::fromUtf8(process.readLine()).trimmed();
    if (first_line)
        *first_line = line;
    static const QRegularExpression ready(QStringLiteral("^READY (http://127\\.0\\.0\\.1:\\d+)$"));
    const QRegularExpressionMatch m = ready.match(line);
    return m.hasMatch() ? m.captured(1) : QString();
}

QString screenshot_path(const QString& name)
{
    const QString dir = (buildDir().isEmpty() ? QDir::currentPath() : buildDir()) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

void whenModal(std::function<void(QWidget*)> act)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act)] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(modal);
        }
    });
    timer->start();
}

} // namespace kestrive::test
