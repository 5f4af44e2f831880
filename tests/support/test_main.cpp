// Test entry point: one Qt application object for the whole run, made in a
// GoogleTest environment so that listing tests (discovery) never needs a display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#ifdef KESTRIVE_TEST_GUI
#include <QApplication>
#endif

namespace {

int g_argc = 1;
char g_arg0[] = "kestrive-tests";
char* g_argv[] = {g_arg0, nullptr};

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (QCoreApplication::instance())
            return;
#ifdef KESTRIVE_TEST_GUI
        m_app = std::make_unique<QApplication>(g_argc, g_argv);
#else
        m_app = std::make_unique<QCoreApplication>(g_argc, g_argv);
#endif
    }
    void TearDown() override
    {
        m_app.reset();
    }

private:
    std::unique_ptr<QCoreApplication> m_app;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);
    return RUN_ALL_TESTS();
}
