/*
 * Checks how settings, positions and the ticker cache go to disk and come back, together with file
 * modes and the JSON reader beneath them. A typical test plants raw bytes with write_state(),
 * calls a load function, then compares the value, the captured log lines and the bytes left on
 * disk. Unusable content loads as defaults or an empty value; for positions it also marks a backup
 * as due, which the next save makes, so the order of load and save matters. StateTest gives each
 * of its tests a home of its own with the log already open.
 */
#include "base/config.h"
#include "base/json_read.h"

#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include <vector>

using namespace kestrive;
using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

QString state_path(const QString& name)
{
    return CONFIG_DIR() + QLatin1Char('/') + name;
}

// Replaces whatever the file held and creates the directory if needed. The ASSERT leaves only this
// helper: after a failed open the calling test is marked failed but runs on.
void write_state(const QString& name, const QByteArray& bytes)
{
    QDir().mkpath(CONFIG_DIR());
    QFile f(state_path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A missing file and an empty one look the same here; tests that must tell them apart ask
// QFileInfo::exists().
QByteArray read_state(const QString& name)
{
    QFile f(state_path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class StateTest : public ::testing::Test {
protected:
    // The home member is constructed with the fixture object, before SetUp runs, so the log opens
    // inside the temporary home.
    void SetUp() override { log().setup(); }
    test::TempHome home;
};

// ordered_json keeps its keys in the order of insertion, so the result can be compared for order
// and not just for content.
std::vector<std::string> keys_of(const ordered_json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// In their fixed order (the defaults' own test pins it).
std::vector<std::string> defaultKeys()
{
    return keys_of(DEFAULT_SETTINGS());
}

} // namespace

// ---------------------------------------------------------------- resources

TEST(Resources, ShippedWatchlistIsFoundFromTheBuildTree)
{
    const QFileInfo csv(DEFAULT_CSV_PATH());
    // Has to come first: canonicalFilePath() is empty for a missing file, and two empty paths
    // would compare equal below.
    ASSERT_TRUE(csv.isFile()) << csv.filePath().toStdString();
    EXPECT_EQ(csv.canonicalFilePath(), QFileInfo(test::build_dir() + u"/data/full.csv"_s).canonicalFilePath());
}

// ---------------------------------------------------------------- settings

TEST_F(StateTest, SettingsWithNoFileAreTheDefaults)
{
    test::LogCapture w;
    const ordered_json s = load_settings();
    EXPECT_EQ(s, DEFAULT_SETTINGS());
    EXPECT_EQ(keys_of(s), defaultKeys());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(s["csv_path"].get<std::string>())).fileName() == u"full.csv"_s);
    EXPECT_TRUE(w.lines().isEmpty());
}

TEST_F(StateTest, PartialFileTakesDefaultsForMissingKeys)
{
    // A single key on disk; it overrides its default and leaves the others in place.
    write_state(u"settings.json"_s, R"({"front_dte": 30})");
    ordered_json expected = DEFAULT_SETTINGS();
    expected["front_dte"] = 30;
    EXPECT_EQ(load_settings(), expected);
}

TEST_F(StateTest, UnknownKeySurvivesLoadAndSave)
{
    // The unknown key stands before back_dte here, yet the file is expected to end with it after
    // the save, behind the known keys in their default order.
    write_state(u"settings.json"_s, R"({"api_base_url": "http://127.0.0.1:1", "back_dte": 60})");
    ordered_json s = load_settings();
    EXPECT_EQ(s["api_base_url"], "http://127.0.0.1:1");
    EXPECT_EQ(s["back_dte"], 60);
    s["front_dte"] = 14;
    save_settings(s);

    const ordered_json again = load_settings();
    EXPECT_EQ(again, s);
    std::vector<std::string> keys = defaultKeys();
    keys.push_back("api_base_url");
    EXPECT_EQ(keys_of(ordered_json::parse(read_state(u"settings.json"_s).toStdString())), keys);
}

TEST_F(StateTest, AlertThresholdIsOffByDefaultAndRoundTrips)
{
    // An older file has no such key: alerts stay off and the defaults stay sixteen.
    write_state(u"settings.json"_s, R"({"front_dte": 30})");
    ordered_json s = load_settings();
    EXPECT_FALSE(ff_alert_threshold(s));
    EXPECT_EQ(keys_of(s), defaultKeys());

    s[FF_ALERT_THRESHOLD_KEY] = 0.3;
    save_settings(s);
    EXPECT_EQ(ff_alert_threshold(load_settings()), 0.3);

    // Only a real number switches alerts on. Null, a number in quotes, NaN and an array count as
    // off, and so do settings that are not an object at all.
    for (const ordered_json& off :
         {ordered_json(nullptr), ordered_json("0.3"), ordered_json(std::nan("")), ordered_json::array()}) {
        s[FF_ALERT_THRESHOLD_KEY] = off;
        EXPECT_FALSE(ff_alert_threshold(s)) << off.dump();
    }
    EXPECT_FALSE(ff_alert_threshold(ordered_json::array()));
}

TEST_F(StateTest, SavedSettingsAreIndentedAsciiInFixedKeyOrder)
{
    ordered_json s = ordered_json::object();
    s["zeta"] = "caf\u00e9"; // extra key first in the map, still written after the known ones
    s["front_dte"] = 10;
    s["csv_path"] = "/nowhere.csv";
    save_settings(s);
    const QByteArray file = read_state(u"settings.json"_s);
    EXPECT_EQ(file,
              QByteArray("{\n  \"csv_path\": \"/nowhere.csv\",\n  \"front_dte\": 10,\n  \"zeta\": \"caf\\u00e9\"\n}"));
}

TEST_F(StateTest, MissingWatchlistFallsBackToTheShippedOne)
{
    // A path that does not exist, an empty one and a value of the wrong type are treated alike,
    // and without an exception for the number.
    for (const char* csv : {R"({"csv_path": "/no/such/list.csv"})", R"({"csv_path": ""})", R"({"csv_path": 5})"}) {
        write_state(u"settings.json"_s, csv);
        EXPECT_EQ(load_settings()["csv_path"], DEFAULT_CSV_PATH().toStdString()) << csv;
    }
    const QString mine = home.path() + u"/mine.csv"_s;
    // The temporary QFile creates an empty file and closes it at once. That is enough, because the
    // load checks the path and not the content.
    QFile(mine).open(QIODevice::WriteOnly);
    write_state(u"settings.json"_s, QByteArray(R"({"csv_path": ")") + mine.toUtf8() + "\"}");
    EXPECT_EQ(load_settings()["csv_path"], mine.toStdString());
}

TEST_F(StateTest, UnreadableSettingsGiveDefaultsAWarningAndStayOnDisk)
{
    // Besides broken JSON these are valid texts whose top level is no object, and a file of zero
    // bytes.
    for (const char* bad : {"{not json", "[1, 2, 3]", "\"text\"", ""}) {
        write_state(u"settings.json"_s, bad);
        test::LogCapture w;
        EXPECT_EQ(load_settings(), DEFAULT_SETTINGS()) << bad;
        EXPECT_TRUE(w.any_starts_with(u"WARN Could not read settings file: "_s)) << bad;
        // A load does not write, so the user can still repair the file by hand.
        EXPECT_EQ(read_state(u"settings.json"_s), QByteArray(bad));
    }
}

TEST_F(StateTest, SettingsSaveFailureIsAWarning)
{
    QDir().mkpath(state_path(u"settings.json"_s)); // a directory where the file should go
    test::LogCapture w;
    save_settings(DEFAULT_SETTINGS());
    EXPECT_TRUE(w.any_starts_with(u"WARN Could not save settings file: "_s)) << w.lines().join(u'|').toStdString();
}

// ---------------------------------------------------------------- permissions

namespace {

// The process umask for one scope.
class Umask {
public:
    // umask() sets the new mask and returns the old one, which is kept for the destructor. The
    // mask belongs to the whole process, so without the restore it would carry over into later
    // tests.
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// Gives just the nine read, write and execute bits. A file that cannot be examined gives 0, which
// fails each comparison with 0600 or 0700.
mode_t mode_of(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
}

} // namespace

// A plain TEST, because StateTest's SetUp opens the log and would create the state directory
// before the saves get the chance to.
TEST(StatePermissions, SavedFilesAndTheDirectoryTheyCreateArePrivateUnderAnOpenUmask)
{
    test::TempHome home;
    // Under 022 a directory made with default modes would be 0755 and a file 0644, so the private
    // modes found below must come from the saving code itself.
    const Umask open(022);
    save_settings(DEFAULT_SETTINGS());
    save_positions_raw(ordered_json::array({ordered_json{{"id", "a"}}}));
    save_ticker_cache(ordered_json{{"AAPL", nullptr}});
    EXPECT_EQ(mode_of(CONFIG_DIR()), 0700u);
    for (const char* name : {"settings.json", "positions.json", "ticker_info.json"})
        EXPECT_EQ(mode_of(state_path(QString::fromLatin1(name))), 0600u) << name;
    // An existing file keeps no looser mode through a save.
    ASSERT_TRUE(QFile::setPermissions(state_path(u"positions.json"_s),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ReadOther));
    // The file was just loosened to 0644; the save must not take that mode over from the file it
    // replaces.
    save_positions_raw(ordered_json::array());
    EXPECT_EQ(mode_of(state_path(u"positions.json"_s)), 0600u);
}

TEST(StatePermissions, FilesCreatedAfterStartArePrivate)
{
    test::TempHome home;
    // Here for its destructor: it puts back the mask from before the test after
    // make_new_files_private() has changed it.
    const Umask restore(022);
    make_new_files_private();
    // What SQLite and the log do: create with 0666 and leave the rest to the umask.
    QDir().mkpath(CONFIG_DIR());
    const QByteArray path = QFile::encodeName(state_path(u"history.sqlite-wal"_s));
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // With the mask at 022 the file would be 0644; 0600 needs the group and other bits masked out
    // for a file no save function touched.
    EXPECT_EQ(mode_of(state_path(u"history.sqlite-wal"_s)), 0600u);
}

TEST(StatePermissions, ExistingStateIsTightenedOnceWithOneLine)
{
    test::TempHome home;
    const Umask open(022);
    QDir().mkpath(CONFIG_DIR());
    ASSERT_TRUE(QFile::setPermissions(CONFIG_DIR(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther));
    const QStringList loose{u"positions.json"_s,     u"history.sqlite"_s, u"history.sqlite-wal"_s,
                            u"history.sqlite-shm"_s, u"debug.log"_s,      u"chain_cache.bin"_s};
    // Under the 022 mask these are created as 0644, and the directory was set to 0755 above.
    for (const QString& name : loose)
        write_state(name, "x");
    // Already at 0600, so it must not be counted: the directory and the six loose files make 7.
    write_state(u"settings.json"_s, "{}");
    ASSERT_TRUE(
        QFile::setPermissions(state_path(u"settings.json"_s), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    test::LogCapture capture;
    EXPECT_EQ(tighten_state_permissions(), 7); // the directory and six files
    EXPECT_EQ(mode_of(CONFIG_DIR()), 0700u);
    for (const QString& name : loose)
        EXPECT_EQ(mode_of(state_path(name)), 0600u) << name.toStdString();
    EXPECT_EQ(capture.lines(), QStringList{u"INFO Tightened permissions of 7 state file(s)"_s});
    // Nothing is left to change, so the second call returns 0 and adds no line to the log.
    EXPECT_EQ(tighten_state_permissions(), 0);
    EXPECT_EQ(capture.lines().size(), 1);
}

// ---------------------------------------------------------------- positions

TEST_F(StateTest, PositionsRoundTrip)
{
    // No file yet is a normal state and loads as an empty array.
    EXPECT_EQ(load_positions_raw(), ordered_json::array());
    const ordered_json records = ordered_json::parse(R"([
        {"id": "a1", "ticker": "AAPL", "strike": 150.0, "note": "\u00e9t\u00e9", "opened": null},
        {"id": "b2", "ticker": "SPY", "strike": 452.5, "contracts": 2}
    ])");
    save_positions_raw(records);
    EXPECT_EQ(load_positions_raw(), records);
    const QByteArray file = read_state(u"positions.json"_s);
    EXPECT_TRUE(file.startsWith("[\n  {\n    \"id\": \"a1\",")) << file.constData();
    EXPECT_TRUE(file.contains("\"\\u00e9t\\u00e9\""));
    // A load that found no file marks no backup as due, so the save makes none.
    EXPECT_FALSE(QFileInfo::exists(state_path(u"positions.json.bak"_s)));
}

TEST_F(StateTest, PositionsFileThatIsNotAnArrayLoadsEmptyWithoutWarning)
{
    // Valid JSON of the wrong shape loads as empty without a word, but the next test shows that it
    // is still backed up before it is replaced.
    write_state(u"positions.json"_s, R"({"id": "x"})");
    test::LogCapture w;
    EXPECT_EQ(load_positions_raw(), ordered_json::array());
    EXPECT_TRUE(w.lines().isEmpty());
}

TEST_F(StateTest, UnreadablePositionsAreBackedUpBeforeTheFirstSave)
{
    struct Case {
        const char* name;
        QByteArray content;
        bool warns;
    };
    const Case cases[] = {
        {"invalid JSON", "[{\"id\": \"a\"", true},
        {"object", R"({"id": "a"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the copy left by the previous row, so the one found below was made by this row's
        // save.
        QFile::remove(state_path(u"positions.json.bak"_s));
        write_state(u"positions.json"_s, c.content);
        test::LogCapture w;
        // This load is what marks the backup as due; the save further down acts on that mark.
        EXPECT_EQ(load_positions_raw(), ordered_json::array());
        EXPECT_EQ(w.any_starts_with(u"WARN Could not read positions file: "_s), c.warns);
        EXPECT_EQ(read_state(u"positions.json"_s), c.content); // the load leaves it alone

        const ordered_json fresh = ordered_json::parse(R"([{"id": "new"}])");
        save_positions_raw(fresh);
        // The copy holds the rejected bytes exactly, although the load returned nothing of them.
        EXPECT_EQ(read_state(u"positions.json.bak"_s), c.content);
        EXPECT_EQ(load_positions_raw(), fresh);

        // Only the first save backs up: the next one must not clobber the copy.
        save_positions_raw(ordered_json::parse(R"([{"id": "newer"}])"));
        EXPECT_EQ(read_state(u"positions.json.bak"_s), c.content);
    }
}

TEST_F(StateTest, LoaderCanAskForABackupOfAFileItOnlyPartlyUsed)
{
    const QByteArray original = R"([{"id": "ok"}, 42])";
    write_state(u"positions.json"_s, original);
    // The raw load counts both entries, 42 included. It does not judge single entries, so it asks
    // for no backup; that is left to its caller.
    EXPECT_EQ(load_positions_raw().size(), 2u);
    EXPECT_FALSE(positions_backup_needed());
    mark_positions_backup_needed(); // the caller skipped the entry 42
    save_positions_raw(ordered_json::parse(R"([{"id": "ok"}])"));
    EXPECT_EQ(read_state(u"positions.json.bak"_s), original);
    // The save that made the copy also cleared the mark.
    EXPECT_FALSE(positions_backup_needed());
}

// Each repair moves the earlier copies back one place (.bak, .bak.1, ...)
// instead of overwriting the last one; the oldest beyond the count go.
TEST_F(StateTest, RepairedFilesKeepTheirEarlierBackups)
{
    std::vector<QByteArray> versions;
    // Makes two more broken versions than are kept. The bracket is left open, so each load fails
    // and each save makes a backup; the "fresh" file in between is overwritten without one.
    for (int i = 0; i < POSITIONS_BACKUPS + 2; ++i) {
        versions.push_back("[{\"id\": \"v" + QByteArray::number(i) + "\"");
        write_state(u"positions.json"_s, versions.back());
        EXPECT_EQ(load_positions_raw(), ordered_json::array());
        save_positions_raw(ordered_json::parse(R"([{"id": "fresh"}])"));
    }
    for (int n = 0; n < POSITIONS_BACKUPS; ++n) {
        const QString name = n == 0 ? u"positions.json.bak"_s : u"positions.json.bak.%1"_s.arg(n);
        // The newest version is in .bak and older ones follow. If POSITIONS_BACKUPS were 3, v0 to
        // v4 would be written, .bak would hold v4, .bak.1 v3 and .bak.2 v2, and .bak.3 must not
        // exist.
        EXPECT_EQ(read_state(name), versions[versions.size() - 1 - n]) << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(state_path(u"positions.json.bak.%1"_s.arg(POSITIONS_BACKUPS))));
}

// Saving through PositionsSaver: unchanged bytes are not written again; a run
// of failures (positions.json a directory, which stops root too) is warned
// about once, and its end said once.
TEST_F(StateTest, SaverWritesChangesOnlyAndWarnsOncePerRunOfFailures)
{
    // Relies on a save putting a new file in place: the same inode then means that nothing was
    // written. A failed stat gives 0, which the ASSERT_NE below rules out.
    const auto inode = [] {
        struct stat st {};
        return ::stat(QFile::encodeName(state_path(u"positions.json"_s)).constData(), &st) == 0 ? st.st_ino : 0;
    };
    const ordered_json one = ordered_json::parse(R"([{"id": "a"}])");
    const ordered_json two = ordered_json::parse(R"([{"id": "a"}, {"id": "b"}])");
    PositionsSaver saver;
    test::LogCapture logged;
    ASSERT_TRUE(saver.save(one));
    const auto written = inode();
    ASSERT_NE(written, 0u);
    EXPECT_TRUE(saver.save(one));
    EXPECT_EQ(inode(), written) << "unchanged bytes were written again";

    ASSERT_TRUE(QFile::remove(state_path(u"positions.json"_s)));
    ASSERT_TRUE(QDir().mkdir(state_path(u"positions.json"_s)));
    // Each attempt must fail and leave error() set, while the log gets its line for the first one
    // only.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(saver.save(two));
        EXPECT_FALSE(saver.error().isEmpty());
    }
    EXPECT_EQ(logged.count(u"WARN Could not save positions file: "_s), 1) << logged.lines().join(u'\n').toStdString();

    ASSERT_TRUE(QDir(state_path(u"positions.json"_s)).removeRecursively());
    EXPECT_TRUE(saver.save(two));
    EXPECT_TRUE(saver.error().isEmpty());
    EXPECT_EQ(load_positions_raw(), two);
    // Nothing has failed since the save before, so this one must not announce the recovery a
    // second time.
    EXPECT_TRUE(saver.save(two));
    EXPECT_EQ(logged.count(u"INFO Positions file saved again"_s), 1);
    // After a failure, the bytes of the last save that worked are written, not taken as saved.
    ASSERT_TRUE(QFile::remove(state_path(u"positions.json"_s)));
    ASSERT_TRUE(QDir().mkdir(state_path(u"positions.json"_s)));
    // Has to differ from the last saved content. Saving two again would count as unchanged and
    // return true without meeting the directory.
    EXPECT_FALSE(saver.save(one));
    ASSERT_TRUE(QDir(state_path(u"positions.json"_s)).removeRecursively());
    EXPECT_TRUE(saver.save(two));
    EXPECT_EQ(load_positions_raw(), two);
    // A second run of failures has begun and ended, so each message is now there twice: one pair
    // for each run.
    EXPECT_EQ(logged.count(u"WARN Could not save positions file: "_s), 2);
    EXPECT_EQ(logged.count(u"INFO Positions file saved again"_s), 2);
}

// A positions.json that can be neither read nor copied stays as it is: the
// save fails and says why.
TEST_F(StateTest, AFileThatCannotBeBackedUpIsNeverReplaced)
{
    ASSERT_TRUE(QDir().mkpath(state_path(u"positions.json"_s)));
    test::LogCapture logged;
    // The failed load marks a backup as due, which is why the save below tries to copy first and
    // stops when it cannot.
    EXPECT_EQ(load_positions_raw(), ordered_json::array());
    EXPECT_TRUE(logged.any_starts_with(u"WARN Could not read positions file: "_s));
    PositionsSaver saver;
    EXPECT_FALSE(saver.save(ordered_json::parse(R"([{"id": "a"}])")));
    EXPECT_TRUE(saver.error().startsWith(u"could not back up the unreadable file ("_s)) << saver.error().toStdString();
    // The directory is still there and no .bak was started, so a failed backup leaves both paths
    // as they were.
    EXPECT_TRUE(QFileInfo(state_path(u"positions.json"_s)).isDir());
    EXPECT_FALSE(QFileInfo::exists(state_path(u"positions.json.bak"_s)));
}

// A real process saving positions in a loop is killed at random moments; the
// file left behind must always be one complete version.
TEST_F(StateTest, KilledWriterNeverLeavesATornPositionsFile)
{
    // Enough records for a write to take a noticeable time, which raises the chance that a kill
    // lands inside one.
    constexpr int count = 4000;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home.path());
    for (int round = 0; round < 6; ++round) {
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(KESTRIVE_STATE_CHILD), {u"write-positions"_s, QString::number(count)});
        ASSERT_TRUE(child.waitForStarted(30000));
        // The child prints a line after its first save. Until then the file may be missing, or in
        // later rounds may be the one left by the round before.
        ASSERT_TRUE(child.waitForReadyRead(60000)) << "the writer never finished its first save";
        // Both versions have the same length; kill the moment the file looks
        // any other size (an in-place write caught half done), else after a while.
        const std::string path = QFile::encodeName(state_path(u"positions.json"_s)).toStdString();
        std::error_code ec;
        const auto fullSize = std::filesystem::file_size(path, ec);
        QElapsedTimer watch;
        watch.start();
        // The limit grows from 150 ms in the first round to 400 ms in the sixth, so the kills fall
        // at different points of the writer's loop.
        while (watch.elapsed() < 150 + 50 * round) {
            const auto size = std::filesystem::file_size(path, ec);
            // A file that is missing for a moment ends the wait too, as that would also be a bad
            // state to be killed in.
            if (ec || size != fullSize)
                break;
        }
        child.kill(); // SIGKILL
        ASSERT_TRUE(child.waitForFinished(30000));

        const QByteArray bytes = read_state(u"positions.json"_s);
        ordered_json parsed;
        ASSERT_NO_THROW(parsed = ordered_json::parse(bytes.toStdString())) << "round " << round;
        ASSERT_TRUE(parsed.is_array());
        ASSERT_EQ(parsed.size(), size_t(count));
        const std::string first = parsed.front()["id"].get<std::string>();
        ASSERT_TRUE(first == "A-0" || first == "B-0");
        // The first record tells which list was saved, and each further one must carry the same
        // tag. A mix of both lists could still parse and have the right count.
        const std::string tag = first.substr(0, 1);
        for (size_t i = 0; i < parsed.size(); ++i)
            ASSERT_EQ(parsed[i]["id"], tag + "-" + std::to_string(i));
    }
}

// ---------------------------------------------------------------- ticker cache

TEST_F(StateTest, TickerCacheRoundTripsOnOneLine)
{
    EXPECT_EQ(load_ticker_cache(), ordered_json::object());
    const ordered_json cache = ordered_json::parse(R"({
        "AAPL": {"earnings": "2024-01-25", "market_cap": 2800000000000.0, "ex_div": null, "fetched_at": 1700000000.5},
        "N\u00c9": {"earnings": null, "market_cap": null, "ex_div": "2024-02-09", "fetched_at": 1700000001.25}
    })");
    save_ticker_cache(cache);
    EXPECT_EQ(read_state(u"ticker_info.json"_s),
              QByteArray(R"({"AAPL": {"earnings": "2024-01-25", "market_cap": 2800000000000.0, "ex_div": null, )"
                         R"("fetched_at": 1700000000.5}, "N\u00c9": {"earnings": null, "market_cap": null, )"
                         R"("ex_div": "2024-02-09", "fetched_at": 1700000001.25}})"));
    EXPECT_EQ(load_ticker_cache(), cache);
    EXPECT_EQ(dump_one_line(ordered_json::parse("[1, [], {}, \"x\"]")), "[1, [], {}, \"x\"]");
}

TEST_F(StateTest, UnreadableTickerCacheIsAnEmptyMapWithAWarning)
{
    // The first and last are valid JSON but no object. Unlike the positions loader, this one warns
    // about a wrong shape as well.
    for (const char* bad : {"[1, 2]", "{broken", "null"}) {
        write_state(u"ticker_info.json"_s, bad);
        test::LogCapture w;
        EXPECT_EQ(load_ticker_cache(), ordered_json::object()) << bad;
        EXPECT_TRUE(w.any_starts_with(u"WARN Could not read ticker cache: "_s)) << bad;
    }
}

TEST_F(StateTest, ClearingTheTickerCacheDeletesTheFile)
{
    save_ticker_cache(ordered_json::parse(R"({"SPY": {"fetched_at": 1.0}})"));
    ASSERT_TRUE(QFileInfo::exists(state_path(u"ticker_info.json"_s)));
    test::LogCapture w;
    clear_ticker_cache();
    EXPECT_FALSE(QFileInfo::exists(state_path(u"ticker_info.json"_s)));
    EXPECT_TRUE(w.lines().contains(u"INFO Cleared ticker cache: "_s + state_path(u"ticker_info.json"_s)));
    // Loading after the file is gone gives an empty object, so no entries survive in memory
    // either.
    EXPECT_EQ(load_ticker_cache(), ordered_json::object());
}

// ---------------------------------------------------------------- hostile files

namespace {

// `depth` nested arrays between prefix and suffix.
QByteArray nested(int depth, const QByteArray& prefix = {}, const QByteArray& suffix = {})
{
    // A depth of 2 without prefix and suffix gives "[[]]"; the test of the cap counts on exactly
    // this many levels.
    return prefix + QByteArray(depth, '[') + QByteArray(depth, ']') + suffix;
}

// One row for each state file: its planted content, the function that loads it, the value expected
// in place of that content and the start of the warning.
struct StateFile {
    const char* name;
    QString file;
    QByteArray content;
    std::function<ordered_json()> load;
    ordered_json empty;
    QString warning;
    std::function<void()> save; // the save that follows a load in the app
};

} // namespace

// Deep nesting used to overflow the stack on load (recursive parse or copy) or
// on the next save (recursive dump); now it reads as unreadable, and the app
// carries on to its next save.
TEST_F(StateTest, DeeplyNestedStateFilesReadAsUnreadable)
{
    constexpr int deep = 200000;
    // The settings row also holds a valid front_dte. It must not come through: a file past the cap
    // is refused as a whole and gives plain defaults.
    const StateFile cases[] = {
        {"settings", u"settings.json"_s, nested(deep, R"({"front_dte": 30, "extra": )", "}"), load_settings,
         DEFAULT_SETTINGS(), u"WARN Could not read settings file: "_s, [] { save_settings(load_settings()); }},
        {"positions", u"positions.json"_s, nested(deep), load_positions_raw, ordered_json::array(),
         u"WARN Could not read positions file: "_s, [] { save_positions_raw(load_positions_raw()); }},
        {"ticker cache", u"ticker_info.json"_s, nested(deep, R"({"SPY": )", "}"), load_ticker_cache,
         ordered_json::object(), u"WARN Could not read ticker cache: "_s,
         [] { save_ticker_cache(load_ticker_cache()); }},
    };
    for (const StateFile& c : cases) {
        SCOPED_TRACE(c.name);
        write_state(c.file, c.content);
        test::LogCapture w;
        EXPECT_EQ(c.load(), c.empty);
        EXPECT_TRUE(w.any_starts_with(c.warning + u"nesting deeper than 64 levels"_s))
            << w.lines().join(u'|').toStdString();
        // Passes if it returns. For positions this save also goes through the backup of the deeply
        // nested file.
        c.save();
    }
}

TEST_F(StateTest, NestingUpToTheCapLoadsAndSaves)
{
    // The settings object is the first level.
    write_state(u"settings.json"_s, nested(63, R"({"deep": )", "}"));
    test::LogCapture w;
    ordered_json s = load_settings();
    EXPECT_TRUE(w.lines().isEmpty()) << w.lines().join(u'|').toStdString();
    ASSERT_TRUE(s["deep"].is_array());
    save_settings(s);
    EXPECT_EQ(load_settings(), s);

    // With the object as one level, 63 arrays make 64 and load, while the 64 here make 65 and the
    // file is refused.
    write_state(u"settings.json"_s, nested(64, R"({"deep": )", "}"));
    EXPECT_EQ(load_settings(), DEFAULT_SETTINGS());
}

TEST_F(StateTest, TextThatIsNotUtf8IsUnreadable)
{
    // 0xBA can only continue a character in UTF-8; after a plain "d" it has none to continue, so
    // the text is invalid.
    write_state(u"settings.json"_s, "{\"iv_method\": \"Mid\xBApoint\"}");
    test::LogCapture w;
    EXPECT_EQ(load_settings(), DEFAULT_SETTINGS());
    EXPECT_TRUE(w.any_starts_with(u"WARN Could not read settings file: "_s));
}

// Numbers are read exactly and typed as before. The reader once gave garbage for a zero
// with a large exponent (6.5e296 for "0.0e100"), NaN for "1e-324", and read out of
// bounds for NaN or Infinity with an exponent.
TEST(JsonNumbers, ReadExactlyWithTheirTypes)
{
    const double inf = std::numeric_limits<double>::infinity();
    // is_double tells whether the number must be stored as floating point. A fraction or exponent
    // makes it so; "-0" has neither, is read as an integer and loses its sign.
    // 18446744073709551615 is the largest unsigned 64-bit value, so one more no longer fits and
    // becomes a double. "1e-324" is below half the smallest double and rounds to zero, while
    // "5e-324" stays.
    const struct {
        const char* text;
        double value;
        bool is_double;
    } cases[] = {
        {"0e308", 0.0, true},
        {"0.0e100", 0.0, true},
        {"-0.000E+30", -0.0, true},
        {"0e-400", 0.0, true},
        {"0.0", 0.0, true},
        {"0", 0.0, false},
        {"-0", 0.0, false},
        {"1e2", 100.0, true},
        {"0.1", 0.1, true},
        {"1765765200.123456", 1765765200.123456, true},
        {"2.2250738585072011e-308", 2.2250738585072011e-308, true},
        {"1.7976931348623157e308", 1.7976931348623157e308, true},
        {"18446744073709551615", 18446744073709551615.0, false},
        {"-9223372036854775808", -9223372036854775808.0, false},
        {"18446744073709551616", 18446744073709551616.0, true},
        {"1e-324", 0.0, true},
        {"-0.0000001e-320", -0.0, true},
        {"5e-324", 5e-324, true},
        {"1.8e308", inf, true},
        {"Infinity", inf, true},
        {"-Infinity", -inf, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ordered_json read = parse_ordered_json(std::string("[") + c.text + "]");
        ASSERT_TRUE(read.is_array() && read.size() == 1u);
        EXPECT_EQ(read[0].is_number_float(), c.is_double);
        EXPECT_EQ(read[0].get<double>(), c.value);
        // Checked apart from the value because -0.0 == 0.0 holds, so the line above cannot see a
        // lost sign.
        EXPECT_EQ(std::signbit(read[0].get<double>()), std::signbit(c.value));
    }
    // NaN equals nothing, itself included, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(parse_ordered_json("NaN").get<double>()));
    EXPECT_EQ(parse_ordered_json(R"({"a": [1, 0e300, -2.5]})").dump(), R"({"a":[1,0.0,-2.5]})");
    // Refused, although "1.8e308" in the table reads as infinity.
    EXPECT_THROW(parse_ordered_json("[1e400]"), std::runtime_error);
    EXPECT_THROW(parse_ordered_json("[0e]"), std::runtime_error);
    EXPECT_THROW(parse_ordered_json("[NaNe5]"), std::runtime_error);
    EXPECT_THROW(parse_ordered_json("[-Infinity.5]"), std::runtime_error);
}

// Everything read is UTF-8, so it can always be written back: a unicode escape of a lone
// surrogate was let through as bytes that are not UTF-8, and the next save failed.
TEST(JsonText, EscapesMustBeCharacters)
{
    // A two-byte character, a surrogate pair that joins into one character beyond U+FFFF, and
    // U+FFFF itself: each can be written as UTF-8 and is accepted.
    EXPECT_EQ(parse_ordered_json(R"(["\u00e9\ud83d\ude00\uffff"])")[0].get<std::string>(), "\u00e9\U0001F600\uFFFF");
    // A low surrogate alone, one inside a string, one in a key, and a high surrogate with nothing
    // after it. The raw strings pass the escapes to the parser undecoded.
    for (const char* text : {R"(["\udc00"])", R"(["a\ude00b"])", R"({"\udfff": 1})", R"(["\ud800"])"}) {
        rapidjson::Document doc;
        QString error;
        EXPECT_FALSE(parse_json(text, doc, &error)) << text;
        EXPECT_FALSE(error.isEmpty());
    }
    QString error;
    rapidjson::Document doc;
    EXPECT_FALSE(parse_json(R"({"a": "x\udc00"})", doc, &error));
    EXPECT_TRUE(error.startsWith(u"a \\u escape that is not a character (offset "_s)) << error.toStdString();
}

// NaN and Infinity are numbers to the reader; a file holding them loads whole
// and keeps them through the next save.
TEST_F(StateTest, NanAndInfinityAreReadAndKept)
{
    write_state(u"settings.json"_s, R"({"front_dte": 30, "min_price": NaN, "x": Infinity, "y": -Infinity})");
    ordered_json s = load_settings();
    EXPECT_EQ(s["front_dte"], 30);
    EXPECT_TRUE(std::isnan(s["min_price"].get<double>()));
    EXPECT_EQ(s["x"].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(s["y"].get<double>(), -std::numeric_limits<double>::infinity());
    save_settings(s);
    const QByteArray file = read_state(u"settings.json"_s);
    // Written back as bare words, without quotes, so the next load reads numbers again and not
    // strings.
    EXPECT_TRUE(file.contains("\n  \"min_price\": NaN,\n")) << file.constData();
    EXPECT_TRUE(file.contains("\n  \"x\": Infinity,\n  \"y\": -Infinity\n}")) << file.constData();
    const ordered_json again = load_settings();
    EXPECT_TRUE(std::isnan(again["min_price"].get<double>()));
    // Compared key by key: a comparison of the whole objects would fail on the NaN even when
    // nothing was lost.
    EXPECT_EQ(again["y"], s["y"]);

    write_state(u"positions.json"_s, R"([{"id": "a", "strike": NaN, "opened_front_iv": Infinity}])");
    const ordered_json positions = load_positions_raw();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_TRUE(std::isnan(positions[0]["strike"].get<double>()));
    save_positions_raw(positions);
    // Positions and, below, the ticker cache have loaders and savers of their own, so the same
    // round trip is checked for each.
    EXPECT_TRUE(read_state(u"positions.json"_s).contains("\"strike\": NaN,\n    \"opened_front_iv\": Infinity\n"));

    write_state(u"ticker_info.json"_s, R"({"SPY": {"market_cap": NaN, "fetched_at": 1.5}})");
    save_ticker_cache(load_ticker_cache());
    EXPECT_EQ(read_state(u"ticker_info.json"_s), QByteArray(R"({"SPY": {"market_cap": NaN, "fetched_at": 1.5}})"));
}
