// The session loop over the real windows, against the simulator. Each case is
// driven by a timer that acts on whichever window is up.
#include "app/session_loop.h"
#include "base/credentials.h"

#include "base/config.h"
#include "session/api_session.h"
#include "ui/login.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include "gui_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>

#include <functional>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// Counts just the active modal widget. The cast gives null when nothing modal is up or when it is
// some other dialog, so a step that polls this simply tries again on the next tick.
LoginWindow* login_window()
{
    return qobject_cast<LoginWindow*>(QApplication::activeModalWidget());
}

// Looks among the top-level windows, since the main window is not found as a modal one. A window
// that exists but is hidden, as between its close and its deletion, does not count.
MainWindow* main_window()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* m = qobject_cast<MainWindow*>(w); m && m->isVisible())
            return m;
    }
    return nullptr;
}

// Runs each step on a 20 ms timer until it reports done, then the next one.
class Driver : public QObject {
public:
    using Step = std::function<bool()>;
    // The timer starts here but fires only while an event loop runs, so a test builds its Driver
    // first and then calls run_session_loop(), which brings that loop.
    explicit Driver(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        // One tick runs at most one step. A step that returns false is tried again on a later
        // tick, with no time limit; once m_next equals the size, the bounds check turns the
        // remaining ticks into nothing.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (m_next < m_steps.size() && m_steps[m_next]())
                ++m_next;
        });
        m_timer.start(20);
    }
    // Asked after the loop has returned: a loop that ended early could still give the expected
    // exit code with some steps never reached.
    bool finished() const { return m_next == m_steps.size(); }

private:
    std::vector<Step> m_steps;
    // Index of the step being tried; it moves on only after that step has returned true.
    std::size_t m_next = 0;
    QTimer m_timer;
};

class SessionLoop : public test::GuiTest {
protected:
    void SetUp() override
    {
        test::GuiTest::SetUp();
        reprobe_keyring_for_tests(false); // nothing remembered between passes
    }
    // Without an argument the call takes back the false from SetUp, which would otherwise stay in
    // force for later tests in this process.
    void TearDown() override { reprobe_keyring_for_tests(); }

    // The other options keep their defaults. Passed to run_session_loop(), this lets the sign-in
    // window come up filled, so the driver has nothing to type.
    StartupOptions grant() const
    {
        StartupOptions o;
        o.client_secret = secret();
        o.refresh_token = refresh();
        return o;
    }
};

} // namespace

TEST(GrantFromEnvironment, TakenOnlyWithTheSimulatorAndAlwaysRemoved)
{
    const QString secret = u"env-secret-value"_s;
    const QString token = u"env-refresh-value"_s;
    const struct {
        const char* name;
        bool simulator;
        bool set;
        bool taken;
        bool warned;
    } cases[] = {
        {"SimulatorTakesIt", true, true, true, false},
        {"RealBrokerIgnoresIt", false, true, false, true},
        {"NothingSetNothingSaid", false, false, false, false},
    };
    // The rows share one process environment and lean on each other: the third sets nothing, so it
    // finds nothing only if the call in the second removed both variables.
    for (const auto& c : cases) {
        if (c.set) {
            qputenv(CLIENT_SECRET_ENV, secret.toUtf8());
            qputenv(REFRESH_TOKEN_ENV, token.toUtf8());
        }
        StartupOptions options;
        options.simulator = c.simulator;
        // Made anew for each row and before the call, so the warning of the second row cannot be
        // counted in the third.
        test::LogCapture logs;
        take_grant_from_environment(options);
        EXPECT_EQ(options.client_secret, c.taken ? secret : QString()) << c.name;
        EXPECT_EQ(options.refresh_token, c.taken ? token : QString()) << c.name;
        EXPECT_FALSE(qEnvironmentVariableIsSet(CLIENT_SECRET_ENV)) << c.name;
        EXPECT_FALSE(qEnvironmentVariableIsSet(REFRESH_TOKEN_ENV)) << c.name;
        EXPECT_EQ(logs.has(u"WARN Ignoring KESTRIVE_CLIENT_SECRET and KESTRIVE_REFRESH_TOKEN: they are read only with "
                           "--simulator; sign in with the window or the credential store"_s),
                  c.warned)
            << c.name;
        // Neither value may appear in a log line, whether the grant was taken or ignored.
        for (const QString& line : logs.lines())
            EXPECT_FALSE(line.contains(secret) || line.contains(token)) << line.toStdString();
    }
}

TEST_F(SessionLoop, QuitAtSignInEndsWithZero)
{
    Driver driver({[] {
        if (LoginWindow* login = login_window()) {
            login->quit_button()->click();
            return true;
        }
        return false;
    }});
    EXPECT_EQ(run_session_loop(), 0);
    EXPECT_TRUE(driver.finished());
}

TEST_F(SessionLoop, SignOutStartsAFreshSessionAndQuitEndsWithTheLoopsCode)
{
    // A QPointer turns null when its object is destroyed, so the test can ask whether windows and
    // sessions are gone without touching freed memory.
    QPointer<ApiSession> first_session;
    QPointer<MainWindow> first_window;
    QPointer<ApiSession> second_session;
    QPointer<MainWindow> second_window;
    bool signal_before_close = false;
    bool first_gone = false;

    Driver driver({
        [] {
            LoginWindow* login = login_window();
            // Waits for the text as well as the window; a click before the field is filled would
            // submit an empty secret.
            if (!login || login->secret_edit()->text().isEmpty())
                return false;
            login->sign_in_button()->click();
            return true;
        },
        [&] {
            MainWindow* w = main_window();
            if (!w)
                return false;
            first_window = w;
            first_session = w->session();
            // Reads the visibility at the moment the signal is emitted, which shows that it comes
            // before the window closes. With w as context object the connection ends with the
            // window.
            QObject::connect(w, &MainWindow::signOutRequested, w, [&, w] { signal_before_close = w->isVisible(); });
            // Queued, so that this step returns and m_next advances before sign_out puts up its
            // question. The next step is the one that answers the box.
            QTimer::singleShot(0, w, &MainWindow::sign_out);
            return true;
        },
        [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return false;
            box->button(QMessageBox::Yes)->click();
            return true;
        },
        [&] {
            LoginWindow* login = login_window();
            if (!login)
                return false;
            // Sampled as soon as the second sign-in window is found and before anything is
            // clicked: the first window and session must be gone by then, not merely by the end of
            // the loop.
            first_gone = first_window.isNull() && first_session.isNull();
            second_session = login->session();
            login->sign_in_button()->click();
            return true;
        },
        [&] {
            MainWindow* w = main_window();
            if (!w)
                return false;
            second_window = w;
            // 3 differs from the 0 of a quit at sign-in, so the result shows that the event loop's
            // own code is passed on.
            qApp->exit(3);
            return true;
        },
    });
    EXPECT_EQ(run_session_loop(grant()), 3);
    EXPECT_TRUE(driver.finished());
    EXPECT_TRUE(signal_before_close);
    EXPECT_TRUE(first_gone);
    // The second pair is still in use when exit() is called, so null pointers here mean that
    // run_session_loop() destroyed both before it returned.
    EXPECT_TRUE(second_window.isNull());
    EXPECT_TRUE(second_session.isNull());
}

#ifdef KESTRIVE_APP_BINARY
namespace {

// A file that is missing or cannot be opened reads as empty, so the polls below treat it as a log
// without the awaited text yet.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The real kestrive, offscreen, three times on one state directory: the second
// start is refused while the first runs and leaves its log alone; once the
// first has died (its lock left behind) a third start takes over.
TEST_F(SessionLoop, OneKestrivePerStateDirectory)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The children resolve their state directory from HOME, so with the fixture's home they use
    // the same log and lock paths that this process computes below.
    env.insert(u"HOME"_s, m_home.path());
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    const auto start = [&env](QProcess& app) {
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(KESTRIVE_APP_BINARY), {});
        return app.waitForStarted(30000);
    };
    const QString log_path = LOG_PATH();
    const QString lock_path = CONFIG_DIR() + u'/' + INSTANCE_LOCK_FILE;
    // Removed so that the text waited for next can come only from the first process.
    QFile::remove(log_path);

    // Destroying a QProcess kills a child that still runs, so a failed ASSERT further down leaves
    // no application behind.
    QProcess first;
    ASSERT_TRUE(start(first));
    // Its log is open (and so its lock taken) and it listens for a second start.
    ASSERT_TRUE(test::wait_until([&] { return read_all(log_path).contains(" running on the state directory "); },
                                 std::chrono::seconds(60)))
        << read_all(log_path).toStdString();
    // Kept for a prefix comparison, not an equality: the first process goes on appending, if only
    // its line about the refused start.
    const QByteArray first_log = read_all(log_path);

    QProcess second;
    ASSERT_TRUE(start(second));
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("Kestrive is already running"));
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(read_all(log_path).startsWith(first_log)) << "the second start emptied the running one's log";
    ASSERT_TRUE(test::wait_until([&] {
        return read_all(log_path).contains("A second start of Kestrive was refused; bringing this window forward");
    }));

    first.kill();
    ASSERT_TRUE(first.waitForFinished(30000));
    ASSERT_TRUE(QFileInfo::exists(lock_path)) << "a killed process leaves its lock file";
    // With the old log gone, its reappearance shows that the third start got as far as opening its
    // own.
    QFile::remove(log_path);
    QProcess third;
    ASSERT_TRUE(start(third));
    ASSERT_TRUE(test::wait_until([&] { return QFileInfo::exists(log_path); }, std::chrono::seconds(60)));
    qint64 pid = 0;
    // This QLockFile never locks; it just reads the process id stored in the file, which must now
    // be that of the third process and not of the killed one.
    EXPECT_TRUE(QLockFile(lock_path).getLockInfo(&pid, nullptr, nullptr));
    EXPECT_EQ(pid, third.processId());
    EXPECT_EQ(third.state(), QProcess::Running);
    third.kill();
    third.waitForFinished(30000);
}
#endif

// Signing out keeps what "Remember me" stored: the next sign-in window is
// filled from the credential store, with nothing handed over at start.
TEST_F(SessionLoop, AfterSignOutTheSignInWindowIsFilledFromTheStore)
{
    // The process id in the service name keeps these entries apart from the user's own and from
    // those of a test run in parallel.
    set_keyring_service(u"kestrive-loop-test-%1"_s.arg(QCoreApplication::applicationPid()));
    reprobe_keyring_for_tests();
    // Set up before the skip below, so it runs on that path too. The entries are cleared first,
    // while the test's service name is still in force.
    const auto restore = qScopeGuard([] {
        if (KEYRING_AVAILABLE())
            clear_credentials();
        set_keyring_service({});
    });
    if (!KEYRING_AVAILABLE())
        GTEST_SKIP() << "no Secret Service on the session bus; run through scripts/test.sh for the keyring cases";
    clear_credentials();

    bool first_empty = false;
    QString secret_after, refresh_after, status_after;
    Driver driver({
        [&] {
            LoginWindow* login = login_window();
            if (!login)
                return false;
            first_empty = login->secret_edit()->text().isEmpty() && login->refresh_edit()->text().isEmpty();
            login->secret_edit()->setText(secret());
            login->refresh_edit()->setText(refresh());
            login->remember_check()->setChecked(true);
            login->sign_in_button()->click();
            return true;
        },
        [&] {
            MainWindow* w = main_window();
            if (!w)
                return false;
            QTimer::singleShot(0, w, &MainWindow::sign_out);
            return true;
        },
        [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return false;
            box->button(QMessageBox::Yes)->click();
            return true;
        },
        [&] {
            LoginWindow* login = login_window();
            if (!login)
                return false;
            secret_after = login->secret_edit()->text();
            refresh_after = login->refresh_edit()->text();
            status_after = login->status_label()->text();
            login->quit_button()->click();
            return true;
        },
    });
    EXPECT_EQ(run_session_loop(), 0);
    // Must hold before the checks below mean anything, since the last step is what fills the three
    // strings.
    ASSERT_TRUE(driver.finished());
    EXPECT_TRUE(first_empty) << "the store starts empty and nothing was handed over";
    EXPECT_EQ(secret_after, secret());
    EXPECT_EQ(refresh_after, refresh());
    EXPECT_EQ(status_after, u"Saved credentials loaded."_s);
}
