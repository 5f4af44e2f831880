#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrive {

class ApiSession;
class AuthWorker;
class Spinner;

// The broker's web portal and the way to a personal OAuth grant in it.
inline const QString PORTAL_HOST = QStringLiteral("my.tastytrade.com");
inline const QString DOCS_HINT =
    PORTAL_HOST + QStringLiteral(" → My Profile → Manage → OAuth Applications → Create Grant");

inline constexpr int LOGIN_WIDTH = 880;
inline constexpr int LOGIN_HEIGHT = 560;
inline constexpr int ACCEPT_DELAY_MS = 320;
inline constexpr int CLOSE_WAIT_MS = 3000;

// Set once at start when the windows talk to the local simulator instead of
// the broker, so nobody takes the demo for their own account.
void mark_as_simulator(bool on);
bool marked_as_simulator();
// The window title with the simulator marker when it is set.
QString window_title(const QString& title);

class LoginWindow : public QDialog {
    Q_OBJECT
public:
    // Without a session the dialog makes its own.
    explicit LoginWindow(ApiSession* session = nullptr, QWidget* parent = nullptr);
    ~LoginWindow() override;

    ApiSession* session() const { return m_session; }
    // Puts a grant handed over at start-up into the fields, over any stored one.
    void prefill(const QString& client_secret, const QString& refresh_token);
    bool sign_in_in_flight() const;

    QLineEdit* secret_edit() const { return m_secret; }
    QLineEdit* refresh_edit() const { return m_refresh; }
    QCheckBox* remember_check() const { return m_remember; }
    QPushButton* reveal_button() const { return m_reveal; }
    QPushButton* sign_in_button() const { return m_sign_in; }
    QPushButton* quit_button() const { return m_quit; }
    Spinner* spinner() const { return m_spinner; }
    QLabel* status_label() const { return m_status; }
    QLabel* subtitle_label() const { return m_subtitle; }
    QLabel* keyring_hint() const { return m_keyring_hint; }

    void attempt_sign_in();
    void on_success();
    void on_failure(const QString& message);
    void set_busy(bool busy);
    void mark_invalid(QLineEdit* edit);
    void clear_errors();
    void set_status(const QString& text, const QString& tone = {});
    void toggle_reveal(bool reveal);

    void reject() override;

private:
    QWidget* _brand_panel();
    QWidget* _form_panel();
    void _restore_credentials();
    void _wait_for_sign_in();

    ApiSession* m_session = nullptr;
    QPointer<AuthWorker> m_worker;
    QLineEdit* m_secret = nullptr;
    QLineEdit* m_refresh = nullptr;
    QCheckBox* m_remember = nullptr;
    QPushButton* m_reveal = nullptr;
    QPushButton* m_sign_in = nullptr;
    QPushButton* m_quit = nullptr;
    Spinner* m_spinner = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_subtitle = nullptr;
    QLabel* m_keyring_hint = nullptr;
    QTimer m_accept_timer;
    bool m_closing = false;
};

} // namespace kestrive
