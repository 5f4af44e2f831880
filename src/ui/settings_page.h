#pragma once
// The Settings page: the session, a summary of the scan parameters, and the
// ticker and chain caches. Signing out and the filters dialog are the
// window's, asked for by signal.

#include <QWidget>

#include <nlohmann/json.hpp>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrive {

class ApiSession;
class ViewHeader;

// The page's widgets, for its own code and for tests.
struct SettingsViewWidgets {
    QLabel* session_text = nullptr;
    QPushButton* sign_out = nullptr;
    QLabel* summary = nullptr;
    QPushButton* open_filters = nullptr;
    QPushButton* clear_cache = nullptr;
    // The risk budget and the exit rule, saved together.
    QLineEdit* account_size = nullptr;
    QLineEdit* risk_per_trade = nullptr;
    QLineEdit* exit_days = nullptr;
    QPushButton* save_risk = nullptr;
    // Why the values were refused, or that they were saved.
    QLabel* risk_message = nullptr;
};

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // `settings` is the window's, read as it stands at each refresh; the risk
    // fields write their three keys into it and save the file.
    SettingsPage(ApiSession* session, nlohmann::ordered_json& settings, QWidget* parent = nullptr);

    const SettingsViewWidgets& widgets() const { return m_set; }
    ViewHeader* header() const { return m_header; }

    void refresh_settings_summary();
    void clear_cache();
    // Shows the stored account size, risk per trade and exit days.
    void refresh_risk_fields();
    // Checks the three fields; saves them all, or refuses them all saying why.
    bool save_risk_settings();

Q_SIGNALS:
    void signOutClicked();
    void filtersRequested();
    // account_size, risk_per_trade_pct or exit_days_before_front has a new value.
    void riskSettingsSaved();

private:
    ApiSession* m_session;
    nlohmann::ordered_json& m_settings;
    ViewHeader* m_header = nullptr;
    SettingsViewWidgets m_set;
};

} // namespace kestrive
