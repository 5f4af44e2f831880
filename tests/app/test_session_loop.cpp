// The session loop over the real windows, against the simulator. Each case is
// driven by a timer that acts on whichever window is up.
#include "app/credentials.h"
#include "app/session_loop.h"

#include "app/api_session.h"
#include "app/config.h"
#include "ui/login.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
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

// Signing out keeps what "Remember me" stored: the next sign-in window is
// filled from the credential store, with nothing handed over at start.
TEST_F(SessionLoop, AfterSignOutTheSignInWindowIsFilledFromTheStore)
{
    set_keyring_service_for_tests(u"kestrive-loop-test-%1"_s.arg(QCoreApplication::applicationPid()));
    reprobe_keyring_for_tests();
    const auto restore = qScopeGuard([] {
        if (KEYRING_AVAILABLE())
            clear_credentials();
        set_keyring_service_for_tests({});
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
            secret_after = login->secret_edit()->text();
            refresh_after = login->refresh_edit()->text();
            status_after = login->status_label()->text();
            login->quit_button()->click();
            return true;
        },
    });
    EXPECT_EQ(run_session_loop(), 0);
    ASSERT_TRUE(driver.finished());
    EXPECT_TRUE(first_empty) << "the store starts empty and nothing was handed over";
    EXPECT_EQ(secret_after, secret());
    EXPECT_EQ(refresh_after, refresh());
    EXPECT_EQ(status_after, u"Saved credentials loaded."_s);
}
