/*
 * Exercises saving, loading and clearing a pair of credentials against the Secret Service keyring,
 * a legacy JSON file and the absence of a store. The fixture gives each test a temporary home and
 * a fresh service name, then probes the keyring again so the test starts from its current state.
 * Tests that need the store skip themselves without one, while others force it off or start a
 * child process with no session bus. Captured log lines are part of the expected results.
 */
#include "base/credentials.h"

#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <atomic>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

QString legacy_path()
{
    return CONFIG_DIR() + u"/credentials.json"_s;
}

void write_legacy(const QByteArray& bytes)
{
    // QFile::open does not create missing directories, so in a fresh home the open would fail
    // without this.
    QDir().mkpath(CONFIG_DIR());
    QFile f(legacy_path());
    // A failed ASSERT returns from this helper only; the calling test carries on and fails later
    // on its own checks.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Every test uses its own service name, so parallel test processes (and a
// developer's real keyring, should these run outside a private session) never
// share entries.
class Credentials : public ::testing::Test {
protected:
    void SetUp() override
    {
        log().setup();
        static std::atomic<int> serial{0};
        // The process id separates parallel processes and the serial separates tests within one:
        // process 4711 uses kestrive-test-4711-0, then kestrive-test-4711-1.
        set_keyring_service(u"kestrive-test-%1-%2"_s.arg(QCoreApplication::applicationPid()).arg(serial++));
        reprobe_keyring_for_tests();
    }
    void TearDown() override
    {
        // A test may have forced the store off, so probe again before deciding whether there are
        // entries to clear. The service name must still be the test's own at that point, which is
        // why it is reset only afterwards.
        reprobe_keyring_for_tests();
        if (KEYRING_AVAILABLE())
            clear_credentials();
        set_keyring_service({});
        reprobe_keyring_for_tests();
    }
    test::TempHome home;
};

using Pair = std::pair<QString, QString>;

// This has to be a macro because GTEST_SKIP returns from the function it stands in. The empty if
// branch with an else lets the message stream on and keeps a surrounding if from capturing the
// else.
#define REQUIRE_STORE()                                                                                                \
    if (KEYRING_AVAILABLE()) {                                                                                         \
    } else                                                                                                             \
        GTEST_SKIP() << "no Secret Service on the session bus; run through scripts/test.sh for the keyring cases"

} // namespace

TEST_F(Credentials, StoreRoundTripThroughTheKeyring)
{
    REQUIRE_STORE();
    EXPECT_EQ(load_credentials(), Pair());
    test::LogCapture m;
    // The non-ASCII letter makes the round trip check text encoding too.
    save_credentials(u"secret \u00e9"_s, u"refresh-token"_s);
    EXPECT_TRUE(m.lines().contains(u"INFO Credentials saved to OS keyring"_s));
    EXPECT_FALSE(QFileInfo::exists(legacy_path())); // never a file
    EXPECT_EQ(load_credentials(), Pair(u"secret \u00e9"_s, u"refresh-token"_s));

    clear_credentials();
    EXPECT_TRUE(m.lines().contains(u"INFO Stored credentials cleared"_s));
    EXPECT_EQ(load_credentials(), Pair());
    clear_credentials(); // entries already gone: still quiet
    EXPECT_FALSE(m.any_starts_with(u"WARN"_s)) << m.lines().join(u'|').toStdString();
}

TEST_F(Credentials, LegacyFileCountsOnlyWhileTheStoreIsEmptyAndGoesOnSave)
{
    REQUIRE_STORE();
    write_legacy(R"({"client_secret": "file-secret", "refresh_token": "file-token"})");
    EXPECT_EQ(load_credentials(), Pair(u"file-secret"_s, u"file-token"_s));

    test::LogCapture m;
    save_credentials(u"store-secret"_s, u"store-token"_s);
    EXPECT_FALSE(QFileInfo::exists(legacy_path()));
    EXPECT_TRUE(m.lines().contains(u"INFO Removed legacy credentials file "_s + legacy_path()));

    // Now both sources hold values, so this load shows that the store wins over the file.
    write_legacy(R"({"client_secret": "file-secret", "refresh_token": "file-token"})");
    EXPECT_EQ(load_credentials(), Pair(u"store-secret"_s, u"store-token"_s));
}

TEST_F(Credentials, ClearRemovesStoreEntriesAndTheLegacyFile)
{
    REQUIRE_STORE();
    save_credentials(u"s"_s, u"t"_s);
    write_legacy(R"({"client_secret": "f"})");
    clear_credentials();
    EXPECT_FALSE(QFileInfo::exists(legacy_path()));
    EXPECT_EQ(load_credentials(), Pair());
}

TEST_F(Credentials, WithoutAStoreNothingIsWrittenAndTheLegacyFileIsStillRead)
{
    // Forces the store off even on a machine that has a keyring, so this test needs no skip.
    reprobe_keyring_for_tests(false);
    test::LogCapture m;
    save_credentials(u"s"_s, u"t"_s);
    EXPECT_FALSE(QFileInfo::exists(legacy_path()));
    EXPECT_EQ(load_credentials(), Pair());

    write_legacy(R"({"refresh_token": "only-token"})");
    // A key missing from the file loads as an empty string and does not spoil the other one.
    EXPECT_EQ(load_credentials(), Pair(QString(), u"only-token"_s));
    save_credentials(u"s"_s, u"t"_s);
    EXPECT_TRUE(QFileInfo::exists(legacy_path())); // untouched without a store
    EXPECT_EQ(load_credentials(), Pair(QString(), u"only-token"_s));

    clear_credentials();
    EXPECT_FALSE(QFileInfo::exists(legacy_path()));
    EXPECT_TRUE(m.lines().contains(u"INFO Stored credentials cleared"_s));

    // And the real store, if there is one, was not written either.
    reprobe_keyring_for_tests();
    if (KEYRING_AVAILABLE()) {
        EXPECT_EQ(load_credentials(), Pair());
    }
}

TEST_F(Credentials, BrokenLegacyFileIsAWarningAndNothing)
{
    reprobe_keyring_for_tests(false);
    // The first text is not JSON at all; the second parses but is an array, not an object. Both
    // must end in the same warning.
    for (const char* bad : {"{oops", "[\"a\", \"b\"]"}) {
        write_legacy(bad);
        // A new capture per round keeps the first warning from satisfying the second check.
        test::LogCapture m;
        EXPECT_EQ(load_credentials(), Pair()) << bad;
        EXPECT_TRUE(m.any_starts_with(u"WARN Could not read legacy credentials file: "_s)) << bad;
    }
}

// A process with no session bus at all finds no store and persists nothing.
TEST_F(Credentials, NoSessionBusMeansNoStore)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    env.insert(u"HOME"_s, home.path());
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(KESTRIVE_STATE_CHILD), {u"no-store"_s});
    // An exit code means something only once the child has finished, hence ASSERT here.
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().constData();
    EXPECT_EQ(QString::fromUtf8(child.readAllStandardOutput()), u"unavailable\nloaded [] []\n"_s);
    // Hidden files are listed too, so a stray dot file would also break the comparison.
    const QStringList files = QDir(home.state_dir()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(files, QStringList{u"debug.log"_s});
}
