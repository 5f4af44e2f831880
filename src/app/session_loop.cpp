/*
 * Lets one process own the state directory, then alternates the sign-in dialog with the main
 * window until the user leaves. The lock file decides who runs; the local socket, named after the
 * same directory, only carries the request to come forward, so the program still runs when it
 * cannot be opened. The lock has to be taken before listening, because listening first removes
 * whatever socket bears the name. A grant from the environment travels in StartupOptions to the
 * loop, which creates a new session for each round.
 */
#include "app/session_loop.h"

#include "base/applog.h"
#include "session/api_session.h"
#include "ui/login.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QWidget>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// Per state directory, short enough for a socket path.
QString knock_name()
{
    // Both sides must hash the same bytes, so doubled slashes and dot segments are folded first;
    // symbolic links are not resolved.
    const QByteArray dir = QDir::cleanPath(CONFIG_DIR()).toUtf8();
    // 20 hex digits after the 9-character prefix make 29 characters, however long the directory
    // is.
    return u"kestrive-"_s
        + QString::fromLatin1(QCryptographicHash::hash(dir, QCryptographicHash::Sha256).toHex().left(20));
}

// Spent separately on connecting and on writing, so a knock can block for about two seconds at
// worst.
constexpr int KNOCK_WAIT_MS = 1000;

} // namespace

// Defined here because the header only forward-declares QLockFile, and unique_ptr needs the
// complete type to delete it.
InstanceLock::InstanceLock() = default;
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

InstanceLock lock_state_directory()
{
    InstanceLock out;
    const QString dir = CONFIG_DIR();
    // Private, like everything else in it.
    if (!QDir(dir).exists()
        && (!QDir().mkpath(QFileInfo(dir).absolutePath())
            || !QDir().mkdir(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))) {
        out.error = u"cannot create "_s + QDir::toNativeSeparators(dir);
        return out;
    }
    auto file = std::make_unique<QLockFile>(dir + u'/' + INSTANCE_LOCK_FILE);
    // Held for hours: only a dead owner makes it stale, never its age.
    file->setStaleLockTime(0);
    if (file->tryLock(0)) {
        // QLockFile unlocks in its destructor, so the lock lasts as long as the object returned
        // here.
        out.file = std::move(file);
        return out;
    }
    switch (file->error()) {
    case QLockFile::LockFailedError: out.held_elsewhere = true; break;
    case QLockFile::PermissionError:
        out.error = u"no permission to create "_s + QDir::toNativeSeparators(file->fileName());
        break;
    default: out.error = u"cannot create "_s + QDir::toNativeSeparators(file->fileName()); break;
    }
    return out;
}

std::unique_ptr<QLocalServer> listen_for_second_starts()
{
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = knock_name();
    // We hold the lock, so a socket left under this name is a dead instance's.
    QLocalServer::removeServer(name);
    if (!server->listen(name)) {
        log().warning(u"Could not listen for a second start ("_s + server->errorString()
                      + u"); it will only be told that Kestrive is already running"_s);
        return nullptr;
    }
    QObject::connect(server.get(), &QLocalServer::newConnection, server.get(), [s = server.get()] {
        // Several starts may be waiting behind one signal, so the queue is emptied. The connection
        // itself is the message: the bytes sent are not read.
        while (QLocalSocket* knock = s->nextPendingConnection()) {
            knock->disconnectFromServer();
            knock->deleteLater();
        }
        log().info(u"A second start of Kestrive was refused; bringing this window forward"_s);
        // A modal dialog blocks input to the other windows, so it takes precedence over them.
        QWidget* target = QApplication::activeModalWidget();
        if (!target) {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && w->isWindow() && !w->parentWidget()) {
                    target = w;
                    break;
                }
            }
        }
        if (!target)
            return;
        if (target->isMinimized())
            target->showNormal();
        target->raise();
        target->activateWindow();
    });
    return server;
}

bool knock_on_running_instance()
{
    QLocalSocket socket;
    socket.connectToServer(knock_name());
    if (!socket.waitForConnected(KNOCK_WAIT_MS))
        return false;
    // The connection already settles the answer: a write that fails or times out still returns
    // true.
    socket.write("show\n");
    socket.waitForBytesWritten(KNOCK_WAIT_MS);
    socket.disconnectFromServer();
    return true;
}

void take_grant_from_environment(StartupOptions& options)
{
    const QString secret = qEnvironmentVariable(CLIENT_SECRET_ENV).trimmed();
    const QString token = qEnvironmentVariable(REFRESH_TOKEN_ENV).trimmed();
    if (options.simulator) {
        options.client_secret = secret;
        options.refresh_token = token;
    } else if (!secret.isEmpty() || !token.isEmpty()) {
        log().warning(QStringLiteral("Ignoring KESTRIVE_CLIENT_SECRET and KESTRIVE_REFRESH_TOKEN: they are read only "
                                     "with --simulator; sign in with the window or the credential store"));
    }
    qunsetenv(CLIENT_SECRET_ENV);
    qunsetenv(REFRESH_TOKEN_ENV);
}

int run_session_loop(const StartupOptions& options)
{
    for (;;) {
        auto* session = new ApiSession;
        {
            // The inner scope destroys the dialog before the main window is built.
            LoginWindow login(session);
            if (!options.client_secret.isEmpty() || !options.refresh_token.isEmpty())
                login.prefill(options.client_secret, options.refresh_token);
            if (login.exec() != QDialog::Accepted) {
                // A sign-in still running after the close wait keeps using the
                // session; the process ends before it matters.
                if (!login.sign_in_in_flight())
                    delete session;
                return 0;
            }
        }

        auto* window = new MainWindow(session);
        bool signed_out = false;
        const auto on_sign_out =
            QObject::connect(window, &MainWindow::signOutRequested, window, [&signed_out] { signed_out = true; });
        const auto on_quit = QObject::connect(qApp, &QCoreApplication::aboutToQuit, window, &MainWindow::shutdown);
        window->show();
        const int code = QApplication::exec();
        // The sign-out handler writes to a local of this round, so it must be cut before
        // `signed_out` goes out of scope.
        QObject::disconnect(on_quit);
        QObject::disconnect(on_sign_out);
        release_when_idle(window, session);
        if (!signed_out)
            return code;
    }
}

} // namespace kestrive
