#include "app/session_loop.h"

#include "app/api_session.h"
#include "app/applog.h"
#include "ui/login.h"
#include "ui/main_window.h"

#include <QApplication>

namespace kestrive {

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
        QObject::disconnect(on_quit);
        QObject::disconnect(on_sign_out);
        release_when_idle(window, session);
        if (!signed_out)
            return code;
    }
}

} // namespace kestrive
