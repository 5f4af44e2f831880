/*
 * Prepares theme, log and settings for window tests, then makes the main window on first request
 * and takes it down in order. Settings and sign-in can thus be arranged before the window exists.
 * TearDown closes the window before removing the message box hook, so boxes raised during shutdown
 * are still caught.
 */
#include "gui_fixture.h"

#include "base/applog.h"
#include "base/config.h"
#include "session/api_session.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>

namespace kestrive::test {

void GuiTest::SetUpTestSuite()
{
    apply_theme(*qApp);
}

void GuiTest::SetUp()
{
    SimTest::SetUp();
    log().setup();
    point_settings_at();
}

WindowTest::WindowTest() = default;
WindowTest::~WindowTest() = default;

void WindowTest::SetUp()
{
    GuiTest::SetUp();
    m_session = std::make_unique<ApiSession>();
}

void WindowTest::TearDown()
{
    close_window();
    set_message_box_hook({});
}

MainWindow& WindowTest::window()
{
    // After close_window() the next call makes a new window, and before_show runs again for it.
    if (!m_window) {
        m_window = std::make_unique<MainWindow>(m_session.get());
        before_show(*m_window);
        m_window->show();
    }
    return *m_window;
}

void WindowTest::close_window()
{
    if (!m_window)
        return;
    // Workers may still be finishing after shutdown(), so the window is kept until none runs.
    m_window->shutdown();
    EXPECT_TRUE(wait_until([&] { return !m_window->workers_running(); }, std::chrono::seconds(30)));
    m_window.reset();
}

void WindowTest::capture_boxes()
{
    set_message_box_hook([this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text) {
        m_boxes.push_back({icon, title, text});
    });
}

void WindowTest::sign_in()
{
    m_session->set_credentials(secret(), refresh());
}

void WindowTest::use_watchlist(const QStringList& tickers, const QByteArray& raw)
{
    const QString path = m_home.path() + QStringLiteral("/watchlist.csv");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    // Non-empty raw bytes win over the tickers, which allows malformed files.
    f.write(raw.isEmpty() ? (QStringLiteral("Ticker\n") + tickers.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()
                          : raw);
    f.close();
    nlohmann::ordered_json s = load_settings();
    s["csv_path"] = path.toStdString();
    s["min_price"] = 0.0;
    s["filter_front_earnings"] = false;
    s["filter_back_earnings"] = false;
    s["chain_fetch_workers"] = 4;
    save_settings(s);
}

} // namespace kestrive::test
