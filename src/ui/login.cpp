/*
 * Runs the sign-in dialog: it collects a client secret and refresh token, gives them to the
 * session and lets an AuthWorker thread authenticate with them. attempt_sign_in starts the worker,
 * whose signals lead to on_success or on_failure; success stores or clears the saved credentials
 * and accepts the dialog after a short timer. m_worker being set, or the timer being active,
 * blocks another attempt, and m_closing makes late answers count for nothing. Closing waits a
 * limited time for the thread, and the destructor hands a thread that is still running over to its
 * own cleanup.
 */
#include "ui/login.h"
#include "base/credentials.h"

#include "base/applog.h"
#include "base/config.h"
#include "session/api_session.h"
#include "session/session_workers.h"
#include "ui/theme.h"
#include "ui/window_frame.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <array>
#include <atomic>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// Atomic, so it can be read from any thread without a lock.
std::atomic<bool> g_simulator{false};

QLabel* role_label(const QString& text, const char* role)
{
    auto* label = new QLabel(text);
    label->setProperty("role", QString::fromLatin1(role));
    return label;
}

// A 6 px square with a 3 px corner radius is drawn as a round dot.
QWidget* bullet_row(const QString& text)
{
    auto* row = new QWidget;
    row->setStyleSheet(u"background: transparent;"_s);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* dot = new QFrame;
    dot->setFixedSize(6, 6);
    dot->setStyleSheet(u"background: %1; border-radius: 3px;"_s.arg(T::ACCENT));
    layout->addWidget(dot, 0, Qt::AlignVCenter);
    auto* label = new QLabel(text);
    label->setStyleSheet(u"color: %1;"_s.arg(T::TEXT_DIM));
    layout->addWidget(label);
    layout->addStretch();
    return row;
}

} // namespace

// Must be called before a LoginWindow is built: the title and the subtitle read the flag during
// construction and are not refreshed later.
void mark_as_simulator(bool on)
{
    g_simulator = on;
}

bool marked_as_simulator()
{
    return g_simulator;
}

// With the flag set, "Sign in — Kestrive" becomes "Sign in — Kestrive (simulator)"; otherwise the
// title comes back unchanged.
QString window_title(const QString& title)
{
    return marked_as_simulator() ? title + u" (simulator)"_s : title;
}

// A session made here gets the dialog as its parent, and the destructor uses that parent to tell
// it from one the caller passed in and keeps.
LoginWindow::LoginWindow(ApiSession* session, QWidget* parent)
    : QDialog(parent), m_session(session ? session : new ApiSession(this))
{
    setWindowTitle(window_title(u"Sign in — Kestrive"_s));
    setModal(true);
    setFixedSize(LOGIN_WIDTH, LOGIN_HEIGHT);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(_brand_panel(), 1);
    root->addWidget(_form_panel(), 1);
    // Top to bottom as the form reads, set once the form is in the dialog's focus chain.
    const std::array<QWidget*, 6> tab_order = {m_secret, m_refresh, m_remember, m_reveal, m_sign_in, m_quit};
    for (std::size_t i = 1; i < tab_order.size(); ++i)
        setTabOrder(tab_order[i - 1], tab_order[i]);

    // The delay leaves the success message on screen for 320 ms before the dialog closes. As a
    // member the timer can be stopped by reject.
    m_accept_timer.setSingleShot(true);
    m_accept_timer.setInterval(ACCEPT_DELAY_MS);
    connect(&m_accept_timer, &QTimer::timeout, this, &QDialog::accept);

    // Comes last because it writes to the fields, the status label and the focus, which exist only
    // after _form_panel has run.
    _restore_credentials();
}

LoginWindow::~LoginWindow()
{
    if (!m_worker || !m_worker->isRunning())
        return;
    // A sign-in still running after the close wait: a running thread must not
    // be destroyed, and it works on the session, so both outlive the dialog
    // until the thread ends.
    AuthWorker* worker = m_worker;
    // Taken out of the dialog's children, as the QObject destructor would otherwise delete the
    // running thread. The cleanup lambda from attempt_sign_in has the dialog as its context and
    // goes away with it, so deletion is connected anew.
    worker->setParent(nullptr);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Only a session owned by the dialog is released this way; a caller's session keeps its own
    // lifetime.
    if (m_session->parent() == this) {
        m_session->setParent(nullptr);
        connect(worker, &QThread::finished, m_session, &QObject::deleteLater);
    }
}

QWidget* LoginWindow::_brand_panel()
{
    auto* panel = new QFrame;
    panel->setObjectName(u"BrandPanel"_s);
    // The id selector keeps the background and border on this panel; a rule without a selector
    // would also apply to its child widgets.
    panel->setStyleSheet(
        u"#BrandPanel { background: %1; border-right: 1px solid %2; }"_s.arg(T::SURFACE, T::BORDER_SOFT));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(36, 36, 36, 36);
    layout->setSpacing(14);

    auto* logo = new QLabel;
    logo->setPixmap(make_icon(u"logo"_s, qcolor(T::ACCENT), 44).pixmap(44, 44));
    logo->setFixedSize(44, 44);
    layout->addWidget(logo);
    layout->addSpacing(6);

    auto* title = role_label(u"Kestrive"_s, "title");
    title->setStyleSheet(u"font-size: 26px; font-weight: 600; line-height: 130%;"_s);
    layout->addWidget(title);

    auto* blurb = role_label(u"Rank calendar spreads by forward factor across your watchlist, then track open "
                             "positions with live P/L."_s,
                             "subtitle");
    blurb->setWordWrap(true);
    layout->addWidget(blurb);
    layout->addStretch();

    for (const QString& text :
         {u"Live DXLink streaming quotes"_s, u"Earnings & dividend aware filtering"_s, u"Interactive P/L modelling"_s})
        layout->addWidget(bullet_row(text));
    layout->addStretch();
    layout->addWidget(role_label(u"Read-only. This app never places orders."_s, "hint"));
    return panel;
}

// Creates the input widgets and the status line that the other methods use through members, so it
// has to run before any of them. The wiring comes at the end, when all of these exist.
QWidget* LoginWindow::_form_panel()
{
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(40, 40, 40, 32);
    layout->setSpacing(0);

    layout->addWidget(role_label(u"Sign in"_s, "title"));
    QString subtitle = u"Enter your Tastytrade OAuth grant.\n"_s + DOCS_HINT;
    if (marked_as_simulator())
        subtitle += u"\nThis is the local simulator (kestrive-sim), not your Tastytrade account."_s;
    m_subtitle = role_label(subtitle, "subtitle");
    m_subtitle->setWordWrap(true);
    layout->addWidget(m_subtitle);
    layout->addSpacing(24);

    // Builds one caption and masked field and adds both to the form. The layout pointer is
    // captured by value; the panel becomes the owner of the widgets.
    const auto field = [layout](const QString& caption, const QString& placeholder) {
        auto* label = role_label(caption, "section");
        layout->addWidget(label);
        layout->addSpacing(6);
        auto* edit = new QLineEdit;
        edit->setPlaceholderText(placeholder);
        edit->setEchoMode(QLineEdit::Password);
        edit->setMinimumHeight(36);
        edit->setAccessibleName(placeholder);
        label->setBuddy(edit);
        layout->addWidget(edit);
        return edit;
    };
    m_secret = field(u"CLIENT SECRET"_s, u"Client secret"_s);
    layout->addSpacing(14);
    m_refresh = field(u"REFRESH TOKEN"_s, u"Refresh token"_s);
    layout->addSpacing(16);

    auto* options = new QHBoxLayout;
    options->setContentsMargins(0, 0, 0, 0);
    m_remember = new QCheckBox(u"Remember me"_s);
    m_remember->setChecked(true);
    options->addWidget(m_remember);
    options->addStretch();
    m_reveal = new QPushButton(u"Show"_s);
    m_reveal->setProperty("variant", u"ghost"_s);
    m_reveal->setCheckable(true);
    // Push buttons in a QDialog are auto-default, so a focused one would take the Enter key.
    // Switched off here and on Quit, so Enter stays with Sign in.
    m_reveal->setAutoDefault(false);
    options->addWidget(m_reveal);
    layout->addLayout(options);

    // m_keyring_hint stays null when a credential store exists, so users of keyring_hint() must
    // test for that.
    if (!KEYRING_AVAILABLE()) {
        layout->addSpacing(8);
        m_keyring_hint = new QLabel(u"No credential store is available on this system, so \"Remember me\" cannot "
                                    "keep your credentials: you will need to enter them again at the next start."_s);
        m_keyring_hint->setWordWrap(true);
        m_keyring_hint->setStyleSheet(u"color: %1;"_s.arg(T::WARNING));
        layout->addWidget(m_keyring_hint);
    }

    layout->addSpacing(20);
    m_sign_in = new QPushButton(u"Sign in"_s);
    m_sign_in->setProperty("variant", u"primary"_s);
    m_sign_in->setMinimumHeight(38);
    m_sign_in->setDefault(true);
    layout->addWidget(m_sign_in);
    layout->addSpacing(14);

    auto* status_row = new QHBoxLayout;
    status_row->setContentsMargins(0, 0, 0, 0);
    status_row->setSpacing(10);
    m_spinner = new Spinner(18, qcolor(T::ACCENT));
    status_row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    m_status = role_label(QString(), "hint");
    m_status->setWordWrap(true);
    m_status->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    status_row->addWidget(m_status, 1);
    layout->addLayout(status_row);
    set_status(QString());
    layout->addStretch();

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->addStretch();
    m_quit = new QPushButton(u"Quit"_s);
    m_quit->setProperty("variant", u"ghost"_s);
    m_quit->setAutoDefault(false);
    bottom->addWidget(m_quit);
    layout->addLayout(bottom);

    connect(m_sign_in, &QPushButton::clicked, this, &LoginWindow::attempt_sign_in);
    // Enter in a field can also reach the dialog's default button. The second call then changes
    // nothing: either m_worker is already set, or the same missing field is reported again.
    connect(m_secret, &QLineEdit::returnPressed, this, &LoginWindow::attempt_sign_in);
    connect(m_refresh, &QLineEdit::returnPressed, this, &LoginWindow::attempt_sign_in);
    // textEdited fires only for the user's typing, not for setText, so filling the fields in
    // _restore_credentials or prefill does not wipe the status message.
    connect(m_secret, &QLineEdit::textEdited, this, &LoginWindow::clear_errors);
    connect(m_refresh, &QLineEdit::textEdited, this, &LoginWindow::clear_errors);
    connect(m_reveal, &QPushButton::toggled, this, &LoginWindow::toggle_reveal);
    connect(m_quit, &QPushButton::clicked, this, &LoginWindow::reject);
    return panel;
}

// Fills in whatever was stored, but reports it and moves on to the Sign in button only when both
// values are there. With just one of them, focus goes to the secret field.
void LoginWindow::_restore_credentials()
{
    const auto [secret, refresh] = load_credentials();
    m_secret->setText(secret);
    m_refresh->setText(refresh);
    if (!secret.isEmpty() && !refresh.isEmpty()) {
        set_status(u"Saved credentials loaded."_s);
        m_sign_in->setFocus();
    } else {
        m_secret->setFocus();
    }
}

// Replaces the field contents only; it neither starts a sign-in nor stores anything, so the user
// still has to press the button.
void LoginWindow::prefill(const QString& client_secret, const QString& refresh_token)
{
    m_secret->setText(client_secret);
    m_refresh->setText(refresh_token);
    set_status(u"Grant filled in from the environment."_s);
    m_sign_in->setFocus();
}

// m_worker can be set while its thread has already ended, until the finished handler has run,
// hence the second test.
bool LoginWindow::sign_in_in_flight() const
{
    return m_worker && m_worker->isRunning();
}

// Only "error" and "success" have a colour of their own; any other tone, such as "hint" or an
// empty one, gets the muted colour.
void LoginWindow::set_status(const QString& text, const QString& tone)
{
    QLatin1String colour = T::TEXT_MUTED;
    if (tone == u"error"_s)
        colour = T::NEGATIVE;
    else if (tone == u"success"_s)
        colour = T::POSITIVE;
    m_status->setStyleSheet(u"color: %1; font-size: 11px;"_s.arg(colour));
    m_status->setText(text);
}

void LoginWindow::toggle_reveal(bool reveal)
{
    const auto mode = reveal ? QLineEdit::Normal : QLineEdit::Password;
    m_secret->setEchoMode(mode);
    m_refresh->setEchoMode(mode);
    m_reveal->setText(reveal ? u"Hide"_s : u"Show"_s);
}

// Qt does not reapply style sheet rules when a dynamic property changes, so the field has to be
// repolished to show the new state.
void LoginWindow::mark_invalid(QLineEdit* edit)
{
    edit->setProperty("state", u"error"_s);
    repolish(edit);
}

void LoginWindow::clear_errors()
{
    for (QLineEdit* edit : {m_secret, m_refresh}) {
        edit->setProperty("state", QString());
        repolish(edit);
    }
    // While a worker is set, the status line belongs to the running sign-in and is left alone.
    if (!m_worker)
        set_status(QString());
}

// Show and Quit are not disabled, so the user can still leave during a sign-in. The locked fields
// keep the values that were sent, and on_success reads them again.
void LoginWindow::set_busy(bool busy)
{
    m_sign_in->setEnabled(!busy);
    m_sign_in->setText(busy ? u"Signing in…"_s : u"Sign in"_s);
    m_secret->setEnabled(!busy);
    m_refresh->setEnabled(!busy);
    m_remember->setEnabled(!busy);
    if (busy)
        m_spinner->start();
    else
        m_spinner->stop();
}

void LoginWindow::attempt_sign_in()
{
    // A second press while the accept is pending would start a sign-in the
    // dialog no longer waits for.
    if (m_worker || m_accept_timer.isActive())
        return;
    const QString secret = m_secret->text().trimmed();
    const QString refresh = m_refresh->text().trimmed();
    if (secret.isEmpty() || refresh.isEmpty()) {
        // Each field is tested separately so that both get marked when both are empty; focus then
        // goes to the first empty one. Text of spaces alone counts as empty after trimming.
        if (secret.isEmpty())
            mark_invalid(m_secret);
        if (refresh.isEmpty())
            mark_invalid(m_refresh);
        set_status(u"Both the client secret and refresh token are required."_s, u"error"_s);
        (secret.isEmpty() ? m_secret : m_refresh)->setFocus();
        return;
    }
    // Set before the thread starts, because the worker authenticates through this same session.
    m_session->set_credentials(secret, refresh);
    set_busy(true);
    set_status(u"Authenticating with Tastytrade…"_s, u"hint"_s);

    auto* worker = new AuthWorker(m_session, this);
    connect(worker, &AuthWorker::succeeded, this, &LoginWindow::on_success);
    connect(worker, &AuthWorker::failed, this, &LoginWindow::on_failure);
    // Runs in the dialog's thread. The comparison keeps the end of one worker from clearing a
    // pointer to another. Until this has run, attempt_sign_in returns at once, even if on_failure
    // has already enabled the button again.
    connect(worker, &QThread::finished, this, [this, worker] {
        if (m_worker == worker)
            m_worker = nullptr;
        worker->deleteLater();
    });
    m_worker = worker;
    worker->start();
}

void LoginWindow::on_success()
{
    // A round trip that ends after the user closed the dialog changes nothing.
    if (m_closing)
        return;
    const QString secret = m_secret->text().trimmed();
    const QString refresh = m_refresh->text().trimmed();
    // With the box unticked, a successful sign-in also removes credentials stored earlier. A
    // failed one leaves the store as it is.
    if (m_remember->isChecked())
        save_credentials(secret, refresh);
    else
        clear_credentials();
    set_busy(false);
    set_status(u"Authenticated — opening dashboard…"_s, u"success"_s);
    log().info(u"Login successful"_s);
    // During this wait attempt_sign_in refuses to start, and reject stops the timer.
    m_accept_timer.start();
}

// Marks both fields whatever the cause, since only a message arrives and not which value was
// refused.
void LoginWindow::on_failure(const QString& message)
{
    if (m_closing)
        return;
    set_busy(false);
    mark_invalid(m_secret);
    mark_invalid(m_refresh);
    set_status(message, u"error"_s);
}

// Blocks the calling thread for up to 3000 ms. The result of the wait is not used, because the
// destructor checks again whether the thread is still running.
void LoginWindow::_wait_for_sign_in()
{
    if (m_worker && m_worker->isRunning())
        m_worker->wait(CLOSE_WAIT_MS);
}

// Escape and the window's close button also end up here through QDialog. m_closing is set first,
// so an answer queued during the wait is ignored, and the timer is stopped so that a pending
// accept cannot follow the rejection. Nothing sets m_closing back, so a rejected dialog should not
// be shown again for another sign-in.
void LoginWindow::reject()
{
    m_closing = true;
    m_accept_timer.stop();
    _wait_for_sign_in();
    QDialog::reject();
}

} // namespace kestrive
