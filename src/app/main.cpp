// kestrive: the desktop application.
#include "app/session_loop.h"
#include "base/applog.h"
#include "base/config.h"
#include "base/credentials.h"
#include "ui/login.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLocalServer>
#include <QLockFile>
#include <QMessageBox>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

void describe(QCommandLineParser& parser)
{
    parser.setApplicationDescription(
        u"Kestrive: rank option calendar spreads by forward factor and follow them live (read-only; it never "
        "places orders).\n\n"
        "Configuration is ~/.config/morrowfen/settings.json; its key api_base_url chooses the broker's REST base "
        "URL (default https://api.tastyworks.com, sandbox https://api.cert.tastyworks.com).\n\n"
        "Environment: with --simulator only, KESTRIVE_CLIENT_SECRET and KESTRIVE_REFRESH_TOKEN fill in the "
        "sign-in fields with the simulator's throwaway grant (they are removed from the environment once read). "
        "Without --simulator they are ignored: a real grant is entered in the sign-in window or comes from the "
        "credential store."_s);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(
        u"demo"_s,
        u"Try Kestrive without an account: start the bundled broker simulator (kestrive-sim) on a free port and "
        "Kestrive on a throwaway state directory, signed in to it with the simulator's grant filled in. Your own "
        "settings, positions and remembered credentials are not touched; the simulator stops when Kestrive "
        "exits."_s));
    parser.addOption(
        QCommandLineOption(u"simulator"_s,
                           u"Say in every window that this is the local broker simulator (kestrive-sim), keep "
                           "remembered credentials apart from those of a real account, and take the simulator's "
                           "grant from KESTRIVE_CLIENT_SECRET and KESTRIVE_REFRESH_TOKEN."_s));
}

bool has_flag(int argc, char** argv, std::initializer_list<const char*> flags)
{
    for (int i = 1; i < argc; ++i) {
        for (const char* flag : flags) {
            if (std::strcmp(argv[i], flag) == 0)
                return true;
        }
    }
    return false;
}

bool wants_text_only(int argc, char** argv)
{
    return has_flag(argc, argv, {"-h", "--help", "-?", "--help-all", "-v", "--version"});
}

// The demo is the launcher script installed beside the program (the one
// `make run` runs): it starts kestrive-sim and this program with --simulator,
// and owns both until the window closes, so it takes over this process.
int exec_demo(int argc, char** argv)
{
    const QCoreApplication app(argc, argv);
    const QString bin_dir = QCoreApplication::applicationDirPath();
    const QString launcher = QFileInfo(bin_dir + u"/../libexec/kestrive/kestrive-demo"_s).absoluteFilePath();
    const QByteArray path = QFile::encodeName(launcher);
    const QByteArray dir = QFile::encodeName(bin_dir);
    char* const args[] = {const_cast<char*>(path.constData()), const_cast<char*>(dir.constData()), nullptr};
    ::execv(path.constData(), args);
    const int code = errno;
    std::fprintf(stderr, "kestrive: cannot start the demo (%s): %s\n", path.constData(), std::strerror(code));
    return 1;
}

// The same artwork as the menu's icon, in the sizes title bars and task switchers use.
void set_window_icon(QApplication& app)
{
    QIcon icon;
    const QFileInfoList sizes = QDir(u":/icons"_s).entryInfoList(QDir::Files);
    for (const QFileInfo& file : sizes)
        icon.addFile(file.filePath());
    app.setWindowIcon(icon);
    // Wayland compositors and docks find the icon and name through the desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral(KESTRIVE_APP_ID));
}

// Whether a message box can be seen: not on the offscreen or minimal
// platforms, nor on X11 or Wayland without a display to show it on.
bool can_show_box(int argc, char** argv)
{
    QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            platform = argv[i + 1];
    }
    if (platform.startsWith("offscreen") || platform.startsWith("minimal"))
        return false;
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

void identify(QCoreApplication& app)
{
    app.setApplicationName(u"Kestrive"_s);
    app.setOrganizationName(u"morrowfen"_s);
    app.setApplicationVersion(QStringLiteral(KESTRIVE_VERSION));
}

} // namespace

int main(int argc, char** argv)
{
    // Help and version need no display.
    if (wants_text_only(argc, argv)) {
        QCoreApplication app(argc, argv);
        identify(app);
        QCommandLineParser parser;
        describe(parser);
        parser.process(app);
        return 0;
    }
    if (has_flag(argc, argv, {"--demo"}))
        return exec_demo(argc, argv);

    // Positions, history and logs are private: whatever is created from here on
    // (SQLite's files and the lock included) is the user's alone.
    kestrive::make_new_files_private();

    // Before the log opens: a second start must leave the running one's debug.log alone.
    const kestrive::InstanceLock lock = kestrive::lock_state_directory();
    if (lock.held_elsewhere) {
        std::fprintf(stderr, "%s\n", qPrintable(kestrive::ALREADY_RUNNING));
        std::fflush(stderr);
        if (!can_show_box(argc, argv)) {
            QCoreApplication app(argc, argv);
            kestrive::knock_on_running_instance();
            return 1;
        }
        QApplication app(argc, argv);
        identify(app);
        set_window_icon(app);
        kestrive::apply_theme(app);
        QMessageBox box(QMessageBox::Warning, u"Kestrive"_s, kestrive::ALREADY_RUNNING, QMessageBox::Ok);
        if (kestrive::knock_on_running_instance())
            box.setInformativeText(u"Its window has been brought forward."_s);
        box.exec();
        return 1;
    }

    kestrive::log().setup();
    kestrive::tighten_state_permissions();
    if (!lock.error.isEmpty())
        kestrive::log().warning(u"Could not lock the state directory ("_s + lock.error
                                + u"); another Kestrive started on it would overwrite its files"_s);
    std::unique_ptr<QApplication> owned;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        owned = std::make_unique<QApplication>(argc, argv);
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    identify(*app);
    set_window_icon(*app);

    QCommandLineParser parser;
    describe(parser);
    parser.process(*app);

    kestrive::StartupOptions options;
    options.simulator = parser.isSet(u"simulator"_s);
    kestrive::take_grant_from_environment(options);
    if (options.simulator) {
        kestrive::mark_as_simulator(true);
        // "Remember me" in the demo must never replace or delete the user's real grant.
        kestrive::set_keyring_service(kestrive::KEYRING_SERVICE + u"-simulator"_s);
    }

    kestrive::apply_theme(*app);
    const std::unique_ptr<QLocalServer> knocks = kestrive::listen_for_second_starts();
    kestrive::log().info(u"Kestrive "_s + app->applicationVersion() + u" running on the state directory "_s
                         + QDir::toNativeSeparators(kestrive::CONFIG_DIR()));
    return kestrive::run_session_loop(options);
}
