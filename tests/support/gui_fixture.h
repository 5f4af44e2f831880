#pragma once
// The windows offscreen against the in-process simulator: one way to open
// them, shared by every window test.
//
//     class ScanPageTest : public test::WindowTest {};
//     TEST_F(ScanPageTest, ...) { capture_boxes(); window().scanner_page()->ui()->run->click(); ... }

#include "sim_fixture.h"

#include <QByteArray>
#include <QMessageBox>
#include <QStringList>

#include <memory>
#include <vector>

namespace kestrive {
class ApiSession;
class MainWindow;
} // namespace kestrive

namespace kestrive::test {

// The app's theme, the log set up, and the settings pointing at a simulator
// with static prices, before each test.
class GuiTest : public SimTest {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
};

// A message box the window would have shown.
struct Box {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

// A GuiTest with a session for the window and the window itself, made and
// shown on first use; it is shut down (its workers waited for) after the test.
class WindowTest : public GuiTest {
protected:
    WindowTest();
    ~WindowTest() override;

    void SetUp() override;
    void TearDown() override;

    MainWindow& window();
    // Runs on the window between making it and showing it.
    virtual void before_show(MainWindow&) {}
    void close_window();

    // Message boxes go to m_boxes instead of the screen until the test ends.
    void capture_boxes();
    // Signs the session in with the simulator's grant.
    void sign_in();
    // The watchlist file (the tickers, or `raw` bytes as they are) with open
    // filters and four chain workers in the settings.
    void use_watchlist(const QStringList& tickers, const QByteArray& raw = {});

    std::unique_ptr<ApiSession> m_session;
    std::unique_ptr<MainWindow> m_window;
    std::vector<Box> m_boxes;
};

} // namespace kestrive::test
