/*
 * Gives tests a private HOME, bounded waiting, paths taken from the environment and a way to start
 * the simulator or answer a modal box. The waiting is done by polling in the calling thread while
 * Qt events are processed, and starting the simulator relies on it too.
 */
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

TempHome::TempHome() : m_old_home(qgetenv("HOME"))
{
    // The old value was saved in the initialiser list, before this overwrites it.
    qputenv("HOME", QFile::encodeName(m_dir.path()));
}

TempHome::~TempHome()
{
    qputenv("HOME", m_old_home);
}

QString TempHome::state_dir() const
{
    return m_dir.path() + QStringLiteral("/.config/morrowfen");
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!pred()) {
        // One last check after the deadline catches a condition that the final round of events
        // made true.
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending, so the short sleep keeps the loop
        // from spinning.
        QThread::msleep(2);
    }
    return true;
}

QString fixture_path(const QString& relative)
{
    return QFile::decodeName(qgetenv("KESTRIVE_TEST_FIXTURES")) + QLatin1Char('/') + relative;
}

QByteArray read_fixture(const QString& relative)
{
    QFile f(fixture_path(relative));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString build_dir()
{
    return QFile::decodeName(qgetenv("KESTRIVE_BUILD_DIR"));
}

QString start_sim_process(QProcess& process, const QStringList& args, std::chrono::milliseconds timeout,
                          QString* first_line)
{
    process.start(build_dir() + QStringLiteral("/bin/kestrive-sim"), args);
    // Also stops when the process has ended, so a failed start does not use up the whole timeout.
    wait_until([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, timeout);
    const QString line = QString::fromUtf8(process.readLine()).trimmed();
    if (first_line)
        *first_line = line;
    static const QRegularExpression ready(QStringLiteral("^READY (http://127\\.0\\.0\\.1:\\d+)$"));
    const QRegularExpressionMatch m = ready.match(line);
    return m.hasMatch() ? m.captured(1) : QString();
}

QString screenshot_path(const QString& name)
{
    const QString dir = (build_dir().isEmpty() ? QDir::currentPath() : build_dir()) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

void when_modal(std::function<void(QWidget*)> act)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act)] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before `act` runs, since `act` may spin an event loop in which the timer
            // would fire again.
            timer->stop();
            timer->deleteLater();
            act(modal);
        }
    });
    timer->start();
}

} // namespace kestrive::test
