/*
 * Checks the process-wide log() object by what reaches its outputs: the lines read back from the
 * file and the records a LogCapture receives. The file tests make a TempHome before the log is set
 * up, because set-up opens the file under the current home. When the file cannot be opened the log
 * goes to stderr; one test reads that text from a child process, others ask using_stderr(). As
 * log() keeps its state between tests, the two that use other file names set it up on debug.log
 * again before they end.
 */
#include "base/applog.h"

#include "log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <vector>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// Drops the final newline before splitting, so "a\nb\n" gives two entries and not a third, empty
// one. A log that cannot be opened gives an empty list.
QStringList file_lines()
{
    QFile f(LOG_PATH());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(f.readAll());
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

struct LineCase {
    AppLog::Level level;
    const char* expected;
};

} // namespace

// The level is padded to seven characters, the length of WARNING, and one blank follows: INFO is
// therefore trailed by four blanks and WARNING by one.
TEST(AppLogFormat, LevelColumnIsSevenWideThenOneBlank)
{
    const LineCase cases[] = {
        {AppLog::Level::Debug, "09:05:07 DEBUG   hello"},
        {AppLog::Level::Info, "09:05:07 INFO    hello"},
        {AppLog::Level::Warning, "09:05:07 WARNING hello"},
        {AppLog::Level::Error, "09:05:07 ERROR   hello"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppLog::format_line(QTime(9, 5, 7), c.level, u"hello"_s), QString::fromUtf8(c.expected));
    EXPECT_EQ(AppLog::format_line(QTime(23, 59, 0), AppLog::Level::Info, u"x"_s), u"23:59:00 INFO    x"_s);
}

TEST(AppLogFile, HoldsOnlyThisRunWithTagsForTheGui)
{
    test::TempHome home;
    QDir().mkpath(home.state_dir());
    {
        // The inner block closes the file, so the old line is on disk before setup() has to empty
        // it.
        QFile old(LOG_PATH());
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("12:00:00 INFO    from the last run\n");
    }
    log().setup();
    EXPECT_FALSE(log().using_stderr());

    test::LogCapture capture;
    log().debug(u"d"_s);
    log().info(u"i"_s);
    log().warning(u"w \u00e9"_s);
    log().error(u"two\nlines"_s);

    ASSERT_EQ(capture.records().size(), 4u);
    // The capture sees tags of four letters, cut from the level names, where the file has the
    // padded full name.
    const char* tags[] = {"DEBU", "INFO", "WARN", "ERRO"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(capture.records()[i].tag, QString::fromLatin1(tags[i]));
    EXPECT_EQ(capture.records()[3].message, u"two\nlines"_s);

    const QStringList lines = file_lines();
    // Four records make five lines, because the newline inside the last message goes to the file
    // as it is.
    ASSERT_EQ(lines.size(), 5) << lines.join(u'|').toStdString();
    const QRegularExpression time(u"^\\d\\d:\\d\\d:\\d\\d $"_s);
    const char* bodies[] = {"DEBUG   d", "INFO    i", "WARNING w \u00e9", "ERROR   two"};
    for (int i = 0; i < 4; ++i) {
        // The first nine characters are the time and its blank, "09:05:07 "; the level column
        // starts at index 9.
        EXPECT_TRUE(time.match(lines[i].left(9)).hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(lines[i].mid(9), QString::fromUtf8(bodies[i]));
    }
    EXPECT_EQ(lines[4], u"lines"_s); // a multi-line message is written unchanged
}

TEST(AppLogFile, RecordsFromManyThreadsNeverInterleave)
{
    test::TempHome home;
    log().setup();
    // 4 threads with 300 records each must give exactly 1200 lines. The count shows a lost or
    // split record, the pattern below a mixed one.
    constexpr int threads = 4, perThread = 300;
    std::vector<QThread*> workers;
    for (int t = 0; t < threads; ++t) {
        workers.push_back(QThread::create([t] {
            for (int i = 0; i < perThread; ++i)
                log().info(u"thread %1 record %2 "_s.arg(t).arg(i) + QString(40, QLatin1Char('x')));
        }));
        workers.back()->start();
    }
    for (QThread* w : workers) {
        // A QThread must not be deleted while it runs, and the file is complete only after the
        // last thread has ended.
        w->wait();
        delete w;
    }
    const QStringList lines = file_lines();
    ASSERT_EQ(lines.size(), threads * perThread);
    const QRegularExpression form(u"^\\d\\d:\\d\\d:\\d\\d INFO    thread \\d record \\d+ x{40}$"_s);
    for (const QString& line : lines)
        ASSERT_TRUE(form.match(line).hasMatch()) << line.toStdString();
}

TEST(AppLogFile, FallsBackToStderrWithOneWarningFirst)
{
    // A plain file where the state directory's parent should be makes set-up fail.
    test::TempHome home;
    {
        QFile blocker(home.path() + u"/.config"_s);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // Run in a child so that its stderr can be read as a whole. It exits with 0 only if its log
    // reports stderr in use, otherwise with 3.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home.path());
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(KESTRIVE_STATE_CHILD), {u"log-fallback"_s});
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(child.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    const QString expectedPath = home.path() + u"/.config/morrowfen/debug.log"_s;
    // The path is escaped because its dots would match any character. The reason in parentheses
    // comes from the system and is left open.
    const QRegularExpression warning(u"^\\d\\d:\\d\\d:\\d\\d WARNING Could not open "_s
                                     + QRegularExpression::escape(expectedPath)
                                     + u" \\(.+\\) \u2014 logging to stderr$"_s);
    EXPECT_TRUE(warning.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(lines[1].mid(9), u"INFO    after the fallback"_s);
}

TEST(AppLogFile, FallbackWarningNeverReachesTheGui)
{
    test::TempHome home;
    {
        QFile blocker(home.path() + u"/.config"_s);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // Installed before setup(), so a warning sent to the capture would be seen; the empty list is
    // then proof that none was.
    test::LogCapture capture;
    log().setup();
    EXPECT_TRUE(log().using_stderr());
    EXPECT_TRUE(capture.records().empty());
    log().info(u"still delivered"_s);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, u"still delivered"_s);
}

// A log is never opened through a symbolic link: one planted in the state
// directory would have the log overwrite (debug.log) or fill a file elsewhere.
TEST(AppLogFile, NeverFollowsASymlink)
{
    test::TempHome home;
    QDir().mkpath(home.state_dir());
    const QString target = home.path() + u"/elsewhere.txt"_s;
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("precious\n");
    }
    for (const QString& name : {u"debug.log"_s, u"kestrive-scan.log"_s}) {
        SCOPED_TRACE(name.toStdString());
        const QString path = home.state_dir() + u'/' + name;
        // The same target serves both passes, one for each way of opening a log, so its content is
        // checked after each.
        ASSERT_TRUE(QFile::link(target, path));
        if (name == u"debug.log"_s)
            log().setup(name);
        else
            log().setup_appending(name, 1024);
        EXPECT_TRUE(log().using_stderr());
        log().info(u"not into the target"_s);
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray("precious\n"));
        // Removes the link itself, not the file it points to.
        QFile::remove(path);
    }
    log().setup(u"debug.log"_s);
}

// kestrive-scan's own log: runs overlap, so it is appended to, never emptied,
// and a file past its bound moves to "<name>.1" when a run opens it.
TEST(AppLogFile, AppendingLogKeepsEarlierRunsAndRotatesPastItsBound)
{
    test::TempHome home;
    QDir().mkpath(home.state_dir());
    const QString path = home.state_dir() + u"/kestrive-scan.log"_s;
    const auto read = [](const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray earlier = "12:00:00 INFO    an earlier run\n";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(earlier);
    }
    // The earlier line has 32 bytes, below the bound of 100, so opening keeps the file and makes
    // no ".1".
    log().setup_appending(u"kestrive-scan.log"_s, 100);
    log().info(u"first"_s);
    EXPECT_TRUE(read(path).startsWith(earlier));
    EXPECT_TRUE(read(path).endsWith("INFO    first\n"));
    EXPECT_FALSE(QFile::exists(path + u".1"_s));

    // The 101 added bytes alone take the file past the bound, so the next opening has to move it.
    const QByteArray grown = read(path) + QByteArray(100, 'x') + '\n';
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(grown);
    }
    log().setup_appending(u"kestrive-scan.log"_s, 100);
    log().info(u"second"_s);
    EXPECT_EQ(read(path + u".1"_s), grown);
    EXPECT_TRUE(read(path).endsWith("INFO    second\n"));
    // The "second" line takes 24 bytes and another record would add at least 18, so a size below
    // 40 means the new file holds that one line.
    EXPECT_LT(read(path).size(), 40);
    log().setup(u"debug.log"_s);
}
