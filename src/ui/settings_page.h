#pragma once
// The Settings page: the session, a summary of the scan parameters, and the
// ticker and chain caches. Signing out and the filters dialog are the
// window's, asked for by signal.

#include <QWidget>

#include <nlohmann/json.hpp>

class QLabel;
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
};

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // `settings` is the window's and is read as it stands at each refresh.
    SettingsPage(ApiSession* session, const nlohmann::ordered_json& settings, QWidget* parent = nullptr);

    const SettingsViewWidgets& widgets() const { return m_set; }
    ViewHeader* header() const { return m_header; }

    void refresh_settings_summary();
    void clear_cache();

Q_SIGNALS:
    void signOutClicked();
    void filtersRequested();

private:
    ApiSession* m_session;
    const nlohmann::ordered_json& m_settings;
    ViewHeader* m_header = nullptr;
    SettingsViewWidgets m_set;
};

} // namespace kestrive
