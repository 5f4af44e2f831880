// The session loop over the real windows, against the simulator. Each case is
// driven by a timer that acts on whichever window is up.
#include "app/credentials.h"
#include "app/session_loop.h"

#include "app/api_session.h"
#include "app/config.h"
#include "ui/login.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include "log_capture.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

LoginWindow* login_window()
{
    return qobject_cast<LoginWindow*>(QApplication::activeModalWidget());
}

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
    explicit Driver(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (m_next < m_steps.size() && m_steps[m_next]())
                ++m_next;
        });
        m_timer.start(20);
    }
    bool finished() const { return m_next == m_steps.size(); }

private:
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    QTimer m_timer;
};

class SessionLoop : public test::SimTest {
protected:
    static void SetUpTestSuite() { apply_theme(*qApp); }
    void SetUp() override
    {
        test::SimTest::SetUp();
        log().setup();
        point_settings_at();
        reprobe_keyring_for_tests(false); // nothing remembered between passes
    }
    void TearDown() override { reprobe_keyring_for_tests(); }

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
    for (const auto& c : cases) {
        if (c.set) {
            qputenv(CLIENT_SECRET_ENV, secret.toUtf8());
            qputenv(REFRESH_TOKEN_ENV, token.toUtf8());
        }
        StartupOptions options;
        options.simulator = c.simulator;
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
    QPointer<ApiSession> first_session;
    QPointer<MainWindow> first_window;
    QPointer<ApiSession> second_session;
    QPointer<MainWindow> second_window;
    bool signal_before_close = false;
    bool first_gone = false;

    Driver driver({
        [] {
            LoginWindow* login = login_window();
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
            QObject::connect(w, &MainWindow::signOutRequested, w, [&, w] { signal_before_close = w->isVisible(); });
            QTimer::singleShot(0, w, &MainWindow::_sign_out);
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
            qApp->exit(3);
            return true;
        },
    });
    EXPECT_EQ(run_session_loop(grant()), 3);
    EXPECT_TRUE(driver.finished());
    EXPECT_TRUE(signal_before_close);
    EXPECT_TRUE(first_gone);
    EXPECT_TRUE(second_window.isNull());
    EXPECT_TRUE(second_session.isNull());
}
