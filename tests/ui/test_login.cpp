/*
 * Drives the sign-in dialog against a simulated broker, from blank fields through refusal, an
 * unreachable host and success to closing in the middle of a sign-in. A test fills the two edits,
 * clicks the button, and reads the status text, the field marks and the simulator's request count.
 * The sign-in runs in the background, so the locked form is checked straight after the click and
 * the outcome only after a wait. Stored credentials are loaded as a dialog is constructed, so
 * keyring, settings and simulator marking have to be arranged before that.
 */
#include "base/credentials.h"
#include "ui/login.h"

#include "base/config.h"
#include "session/api_session.h"
#include "ui/theme.h"

#include "gui_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// Compared as a whole by the two tests in which the broker refuses a grant, so a change of wording
// in the dialog has to be made here too.
const QString REJECTED = u"Tastytrade rejected these credentials. Check the client secret and refresh token, "
                         "and that the grant hasn't been revoked."_s;

// The mark is the dynamic property "state". An edit that never had it yields an invalid variant,
// which reads as an empty string and so counts as unmarked.
bool marked(const QLineEdit* edit)
{
    return edit->property("state").toString() == u"error"_s;
}

// Returns the whole style sheet, so callers look for a theme colour inside it rather than compare
// for equality.
QString status_colour(const LoginWindow& w)
{
    return w.status_label()->styleSheet();
}

// Every test keeps its credentials under a service name of its own.
class LoginTest : public test::GuiTest {
protected:
    void SetUp() override
    {
        test::GuiTest::SetUp();
        // The process id keeps parallel runs apart and the counter keeps tests within one run
        // apart: process 4321 uses names ending in 4321-0, 4321-1 and so on.
        static std::atomic<int> serial{0};
        set_keyring_service(u"kestrive-login-test-%1-%2"_s.arg(QCoreApplication::applicationPid()).arg(serial++));
        reprobe_keyring_for_tests();
    }
    void TearDown() override
    {
        // Clearing comes before the service name is reset, or it would act on the entries of
        // another name. Without a store there is nothing to clear.
        if (KEYRING_AVAILABLE())
            clear_credentials();
        set_keyring_service({});
        reprobe_keyring_for_tests();
    }

    // setText() replaces the text without any key event, so it does not stand for typing; tests
    // that need the user's typing send a key instead.
    static void fill(LoginWindow& w, const QString& secret, const QString& refresh)
    {
        w.secret_edit()->setText(secret);
        w.refresh_edit()->setText(refresh);
    }
    // Also true before the first click, so wait for it only once a sign-in has been started.
    static bool idle(const LoginWindow& w) { return !w.sign_in_in_flight() && w.sign_in_button()->isEnabled(); }
};

// GTEST_SKIP returns from the function it stands in, so use this directly in a test body, not in a
// helper. The empty branch with a trailing else lets the caller end it with a semicolon and keeps
// a later else from binding to this if.
#define REQUIRE_STORE()                                                                                                \
    if (KEYRING_AVAILABLE()) {                                                                                         \
    } else                                                                                                             \
        GTEST_SKIP() << "no Secret Service on the session bus; run through scripts/test.sh for the keyring cases"

} // namespace

TEST_F(LoginTest, BlankFieldsAreMarkedAndNothingIsSent)
{
    struct Case {
        QString secret, refresh;
        bool secret_marked, refresh_marked;
    };
    // Text made of spaces or tabs alone counts as blank: three spaces with a filled token mark the
    // secret field only.
    const Case cases[] = {
        {u""_s, u""_s, true, true},
        {u"   "_s, u"token"_s, true, false},
        {u"secret"_s, u" \t"_s, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret.toStdString() + "|" + c.refresh.toStdString());
        // A new dialog for each case, so marks and focus don't carry over from the last one.
        LoginWindow w;
        w.show();
        fill(w, c.secret, c.refresh);
        w.sign_in_button()->click();
        EXPECT_EQ(marked(w.secret_edit()), c.secret_marked);
        EXPECT_EQ(marked(w.refresh_edit()), c.refresh_marked);
        EXPECT_EQ(w.status_label()->text(), u"Both the client secret and refresh token are required."_s);
        EXPECT_TRUE(status_colour(w).contains(QString(T::NEGATIVE)));
        // Focus goes to the first field that needs filling, which is the secret when both are
        // blank.
        EXPECT_EQ(w.focusWidget(), c.secret_marked ? w.secret_edit() : w.refresh_edit());
        EXPECT_FALSE(w.sign_in_in_flight());
    }
    // Checked after the loop, so it covers all three cases at once.
    EXPECT_EQ(m_sim.oauth_requests(), 0);
}

TEST_F(LoginTest, RejectedGrantMarksBothFieldsUntilTheUserTypes)
{
    // Holds the reply back so that the sign-in is still pending during the checks of the locked
    // form.
    m_sim.set_rest_latency_ms(300);
    LoginWindow w;
    w.show();
    fill(w, u"wrong-secret"_s, refresh());
    w.sign_in_button()->click();

    // In flight: the form is locked and says what it is doing.
    EXPECT_TRUE(w.sign_in_in_flight());
    EXPECT_FALSE(w.sign_in_button()->isEnabled());
    EXPECT_EQ(w.sign_in_button()->text(), u"Signing in…"_s);
    EXPECT_FALSE(w.secret_edit()->isEnabled());
    EXPECT_FALSE(w.refresh_edit()->isEnabled());
    EXPECT_FALSE(w.remember_check()->isEnabled());
    // Reveal and Quit stay usable during a sign-in, unlike the fields, the tick box and the
    // sign-in button.
    EXPECT_TRUE(w.reveal_button()->isEnabled());
    EXPECT_TRUE(w.quit_button()->isEnabled());
    EXPECT_TRUE(w.spinner()->is_running());
    EXPECT_EQ(w.status_label()->text(), u"Authenticating with Tastytrade…"_s);
    w.sign_in_button()->click(); // ignored while in flight

    ASSERT_TRUE(test::wait_until([&] { return idle(w); }));
    // One request for two clicks: click() does nothing on a disabled button.
    EXPECT_EQ(m_sim.oauth_requests(), 1);
    EXPECT_EQ(w.status_label()->text(), REJECTED);
    EXPECT_TRUE(status_colour(w).contains(QString(T::NEGATIVE)));
    EXPECT_TRUE(marked(w.secret_edit()) && marked(w.refresh_edit()));
    EXPECT_FALSE(w.spinner()->is_running());
    EXPECT_EQ(w.sign_in_button()->text(), u"Sign in"_s);
    EXPECT_NE(w.result(), QDialog::Accepted);

    // A real key press in one field clears the marks on both and the message, since the refusal
    // was about the pair.
    QTest::keyClick(w.refresh_edit(), Qt::Key_X);
    EXPECT_FALSE(marked(w.secret_edit()));
    EXPECT_FALSE(marked(w.refresh_edit()));
    EXPECT_EQ(w.status_label()->text(), QString());

    // The edited grant goes to the same session on the next attempt.
    fill(w, secret(), refresh());
    w.sign_in_button()->click();
    ASSERT_TRUE(test::wait_until([&] { return w.result() == QDialog::Accepted; }));
    EXPECT_NE(w.session()->peek(), nullptr);
}

TEST_F(LoginTest, OddGrantTextsAreSentAsTheyStandAndRefusedCleanly)
{
    // Pasted quotes, backslashes, a line break, non-ASCII text and a huge paste:
    // each travels as data, the broker refuses it, and none of it reaches the log.
    struct Case {
        const char* name;
        QString secret, refresh;
    };
    // The line break sits in the middle of the secret, so trimming the ends can't remove it and
    // turn the text back into the valid secret.
    const Case cases[] = {
        {"json quoting", u"se\"cret\\\",\"x\":\""_s, refresh()},
        {"line break inside", secret() + u"\nsecond line"_s, refresh()},
        {"non-ascii", u"s\u00e9cr\u00e8t-\u2603"_s, u"t\u00f6ken"_s},
        {"huge paste", QString(200000, u'x'), refresh()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        // The simulator counts on through all the cases, so each one looks at the difference.
        const int before = m_sim.oauth_requests();
        LoginWindow w;
        fill(w, c.secret, c.refresh);
        w.sign_in_button()->click();
        ASSERT_TRUE(test::wait_until([&] { return idle(w); }, std::chrono::seconds(30)));
        EXPECT_EQ(w.status_label()->text(), REJECTED);
        EXPECT_TRUE(marked(w.secret_edit()) && marked(w.refresh_edit()));
        EXPECT_NE(w.result(), QDialog::Accepted);
        EXPECT_EQ(m_sim.oauth_requests(), before + 1);
        // The first 40 characters are enough to find the secret even in a line that holds just the
        // beginning of the huge paste. Trimming matches the form in which a secret is sent.
        for (const QString& line : logs.lines())
            EXPECT_FALSE(line.contains(c.secret.trimmed().left(40))) << line.toStdString();
    }
}

TEST_F(LoginTest, UnreachableBrokerSaysSo)
{
    // Set before the dialog is made, so that its session starts with the address of a port that
    // refuses connections.
    point_settings_at(u"http://127.0.0.1:%1"_s.arg(test::refused_port()));
    LoginWindow w;
    fill(w, secret(), refresh());
    w.sign_in_button()->click();
    ASSERT_TRUE(test::wait_until([&] { return idle(w); }, std::chrono::seconds(30)));
    // The message names the host without its port. Both fields are marked here as well, though no
    // broker judged them.
    EXPECT_EQ(w.status_label()->text(), u"Could not reach 127.0.0.1. Check your connection."_s);
    EXPECT_TRUE(marked(w.secret_edit()) && marked(w.refresh_edit()));
}

TEST_F(LoginTest, SuccessShowsTheMessageThenAcceptsAfterTheDelay)
{
    test::LogCapture logs;
    LoginWindow w;
    w.show();
    // The broker knows the grant without the leading spaces and the final line break, so success
    // here depends on both being stripped.
    fill(w, u"  "_s + secret(), refresh() + u"\n"_s);
    // Invalid until start() is called, so isValid() doubles as the sign that the success message
    // was logged.
    QElapsedTimer since_success;
    // With the dialog as context object, the connection ends when the dialog is destroyed.
    QObject::connect(&log(), &AppLog::messageLogged, &w, [&](const QString&, const QString& message) {
        if (message == u"Login successful"_s)
            since_success.start();
    });
    w.sign_in_button()->click();
    ASSERT_TRUE(test::wait_until([&] { return since_success.isValid(); }));
    EXPECT_EQ(w.status_label()->text(), u"Authenticated — opening dashboard…"_s);
    EXPECT_TRUE(status_colour(w).contains(QString(T::POSITIVE)));
    // Success alone does not accept the dialog; the message stays up for ACCEPT_DELAY_MS first.
    EXPECT_NE(w.result(), QDialog::Accepted);
    ASSERT_TRUE(test::wait_until([&] { return w.result() == QDialog::Accepted; }));
    // The 20 ms of slack allow for a timer that fires a little early and for the small gap between
    // the log line and the start of the delay.
    EXPECT_GE(since_success.elapsed(), ACCEPT_DELAY_MS - 20);
    EXPECT_TRUE(logs.has(u"INFO Login successful"_s));
    EXPECT_NE(w.session()->peek(), nullptr);
}

// Three dialogs in a row share one keyring service: the first stores the grant, the second loads
// it and signs in unticked, and the third finds nothing. The inner blocks end each dialog before
// the store is read.
TEST_F(LoginTest, RememberMeSavesAndUntickedClears)
{
    REQUIRE_STORE();
    {
        LoginWindow w;
        EXPECT_TRUE(w.remember_check()->isChecked());
        fill(w, secret(), refresh());
        w.sign_in_button()->click();
        ASSERT_TRUE(test::wait_until([&] { return w.result() == QDialog::Accepted; }));
    }
    EXPECT_EQ(load_credentials(), std::make_pair(secret(), refresh()));
    {
        // Stored credentials fill the form and Return signs in.
        LoginWindow w;
        w.show();
        QApplication::setActiveWindow(&w);
        EXPECT_EQ(w.secret_edit()->text(), secret());
        EXPECT_EQ(w.refresh_edit()->text(), refresh());
        EXPECT_EQ(w.status_label()->text(), u"Saved credentials loaded."_s);
        EXPECT_EQ(w.focusWidget(), w.sign_in_button());
        // Unticking removes nothing by itself as far as this test goes; the store is checked after
        // the sign-in has been accepted.
        w.remember_check()->setChecked(false);
        // The key goes to the dialog itself, not to one of its fields.
        QTest::keyClick(&w, Qt::Key_Return);
        ASSERT_TRUE(test::wait_until([&] { return w.result() == QDialog::Accepted; }));
    }
    EXPECT_EQ(load_credentials(), std::make_pair(QString(), QString()));
    LoginWindow w;
    EXPECT_EQ(w.secret_edit()->text(), QString());
    EXPECT_EQ(w.status_label()->text(), QString());
    EXPECT_EQ(w.focusWidget(), w.secret_edit());
}

// One button switches both fields together, and its text names what the next click will do.
TEST_F(LoginTest, ShowRevealsBothFieldsAndHideHidesThemAgain)
{
    LoginWindow w;
    EXPECT_EQ(w.secret_edit()->echoMode(), QLineEdit::Password);
    w.reveal_button()->click();
    EXPECT_EQ(w.reveal_button()->text(), u"Hide"_s);
    EXPECT_EQ(w.secret_edit()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(w.refresh_edit()->echoMode(), QLineEdit::Normal);
    w.reveal_button()->click();
    EXPECT_EQ(w.reveal_button()->text(), u"Show"_s);
    EXPECT_EQ(w.secret_edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w.refresh_edit()->echoMode(), QLineEdit::Password);
}

TEST_F(LoginTest, WithoutACredentialStoreTheFormSaysSo)
{
    // The argument makes the store count as absent or present, so this test needs no real one. The
    // hint is settled at construction, which is why a second dialog is built after the switch
    // back.
    reprobe_keyring_for_tests(false);
    LoginWindow w;
    ASSERT_NE(w.keyring_hint(), nullptr);
    EXPECT_TRUE(w.keyring_hint()->text().contains(u"\"Remember me\" cannot keep your credentials"_s));
    reprobe_keyring_for_tests(true);
    EXPECT_EQ(LoginWindow().keyring_hint(), nullptr);
}

TEST_F(LoginTest, PrefilledGrantAndSimulatorMarking)
{
    mark_as_simulator(true);
    LoginWindow w;
    // Switched back at once, before any check. The first dialog keeps the simulator title it took
    // at construction, while the one built at the end has the plain title.
    mark_as_simulator(false);
    w.prefill(secret(), refresh());
    EXPECT_EQ(w.windowTitle(), u"Sign in — Kestrive (simulator)"_s);
    EXPECT_TRUE(w.subtitle_label()->text().contains(u"simulator"_s));
    EXPECT_EQ(w.secret_edit()->text(), secret());
    EXPECT_EQ(w.status_label()->text(), u"Grant filled in from the environment."_s);
    EXPECT_EQ(LoginWindow().windowTitle(), u"Sign in — Kestrive"_s);
}

TEST_F(LoginTest, ClosingWaitsForASignInInFlight)
{
    // Has to stay below CLOSE_WAIT_MS, so that the reply comes while close() is still waiting for
    // it.
    m_sim.set_rest_latency_ms(600);
    LoginWindow w;
    w.show();
    fill(w, secret(), refresh());
    w.sign_in_button()->click();
    ASSERT_TRUE(w.sign_in_in_flight());
    w.close();
    // The round trip ended inside the wait; its success arrives too late to accept.
    EXPECT_FALSE(w.sign_in_in_flight());
    EXPECT_EQ(w.result(), QDialog::Rejected);
    // Waits past the accept delay, so that an acceptance still scheduled by the late success would
    // show up in the result.
    QTest::qWait(ACCEPT_DELAY_MS + 100);
    EXPECT_EQ(w.result(), QDialog::Rejected);
}

TEST_F(LoginTest, ASignInOutlastingTheWaitOutlivesTheDialog)
{
    // The reply takes 1500 ms longer than the dialog is willing to wait, so the sign-in is still
    // running when reject() returns.
    m_sim.set_rest_latency_ms(CLOSE_WAIT_MS + 1500);
    // Observes the session without owning it and turns null once the session is destroyed.
    QPointer<ApiSession> session;
    {
        LoginWindow w; // owns its session
        session = w.session();
        fill(w, secret(), refresh());
        w.sign_in_button()->click();
        QElapsedTimer t;
        t.start();
        // Blocks for about CLOSE_WAIT_MS, then gives up on the thread. The check below allows 50
        // ms, as the timer starts only after the click.
        w.reject();
        EXPECT_GE(t.elapsed(), CLOSE_WAIT_MS - 50);
        EXPECT_TRUE(w.sign_in_in_flight());
    }
    // The thread still works on the session: neither is destroyed before it ends.
    EXPECT_FALSE(session.isNull());
    // About 1.5 s of the reply are left at this point, so 20 s leave ample room for the thread to
    // end and the session to be released.
    EXPECT_TRUE(test::wait_until([&] { return session.isNull(); }, std::chrono::seconds(20)));
}
