#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QProcess;
class QWidget;

#include <chrono>
#include <functional>

namespace kestrive::test {

// Points HOME at a fresh temporary directory for the life of the object, so
// state-directory code under test never sees another test's files.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return m_dir.path(); }
    // $HOME/.config/morrowfen
    QString state_dir() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_old_home;
};

// Spins the event loop until pred() holds or the timeout passes; returns pred().
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Absolute path of a file under tests/fixtures.
QString fixture_path(const QString& relative);
QByteArray read_fixture(const QString& relative);

// Directory of the build tree (for binaries such as kestrive-sim).
QString build_dir();

// Where a test leaves a picture of a window for people to look at:
// <build>/screenshots/<name> (the directory is made).
QString screenshot_path(const QString& name);

// Starts the built kestrive-sim in `process` with `args` and waits up to
// `timeout` for its first line, which must read "READY http://127.0.0.1:PORT".
// Returns that URL, or an empty string; the line read goes to *first_line.
QString start_sim_process(QProcess& process, const QStringList& args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30), QString* first_line = nullptr);

// Runs `act` on the next modal widget that appears (a question box, a dialog),
// from the event loop, so a test can answer a box that a call is about to open.
void when_modal(std::function<void(QWidget*)> act);

} // namespace kestrive::test
