// The forward-factor history store on real SQLite files.
#include "history/history_store.h"
#include "history/history_writer.h"

#include "base/applog.h"
#include "base/config.h"

#include "log_capture.h"
#include "scan_result_builder.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <tuple>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// The tables of a version 2 file (and of version 3 but its daily figures).
QStringList version_two_tables()
{
    // Tables only: a caller adds its own rows and sets user_version itself, because that number,
    // not the tables, says which version the file claims to be. The version 3 test appends its
    // ticker_days table to this list.
    return {
        u"CREATE TABLE scans (id INTEGER PRIMARY KEY, time REAL NOT NULL, kind TEXT NOT NULL, source TEXT NOT "
        "NULL, settings TEXT NOT NULL, targets TEXT NOT NULL, row_count INTEGER NOT NULL)"_s,
        u"CREATE TABLE scan_rows (scan_id INTEGER NOT NULL REFERENCES scans(id) ON DELETE CASCADE, time REAL NOT "
        "NULL, ticker TEXT NOT NULL, front_exp TEXT NOT NULL, back_exp TEXT NOT NULL, strike REAL, price REAL, "
        "f_bid REAL, f_ask REAL, b_bid REAL, b_ask REAL, front_iv REAL, back_iv REAL, fwd_iv REAL, fwd_factor "
        "REAL, debit REAL)"_s,
        u"CREATE TABLE live_samples (time REAL NOT NULL, ticker TEXT NOT NULL, front_exp TEXT NOT NULL, "
        "back_exp TEXT NOT NULL, strike REAL, price REAL, f_bid REAL, f_ask REAL, b_bid REAL, b_ask REAL, "
        "front_iv REAL, back_iv REAL, fwd_iv REAL, fwd_factor REAL, debit REAL)"_s,
    };
}

// A clock the test moves by hand.
struct ManualClock {
    // This is 10:00 in New York on the same date. The expirations used in the rows lie in 2027,
    // after this start.
    QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(15, 0), QTimeZone::utc());
    DateTimeClock fn()
    {
        // The lambda reads now through this pointer, so a store sees a moved clock at its next
        // call without being reopened. The clock object must therefore stay in place and outlive
        // the stores that were given the function.
        return [this] { return now; };
    }
};

// Only the ticker, expirations, forward factor and strike vary; the rest is fixed so tests can
// compare exact values. The dtes of 20 and 48 do not follow the expirations passed in: the store
// takes dates from the symbols when it can read them, and the dtes count only when it cannot.
ScanResult make_row(const QString& ticker, const QString& front, const QString& back, double ff, double strike = 100.0)
{
    // The number is written without trailing zeros, so 452.5 with front 270108 gives
    // .SPY270108C452.5 and 100.0 gives a symbol ending in C100.
    const QString strike_text = QString::number(strike);
    return test::scan_result(ticker)
        .price(101.25)
        .market_cap(2.5e12)
        .strike(strike)
        .dtes(20, 48)
        .front(2.1, 2.3)
        .back(3.4, 3.7)
        .ivs(0.41, 0.33, 0.29)
        .fwd_factor(ff)
        .debit(1.35)
        .symbols(u"."_s + ticker + front + u"C"_s + strike_text, u"."_s + ticker + back + u"C"_s + strike_text);
}

// Runs one statement on its own connection and returns the first column of every row.
QVariantList raw(const QString& path, const QString& sql)
{
    // A fresh number per call gives a fresh connection name. Qt replaces an existing connection
    // when a name is added again, so sharing a name would disturb an earlier one.
    static int n = 0;
    const QString name = u"raw-%1"_s.arg(++n);
    QVariantList out;
    {
        // The braces end the life of db and q before removeDatabase runs. Qt requires that:
        // removing a connection that still has a handle or query alive gives a warning and leaves
        // them unusable.
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, name);
        db.setDatabaseName(path);
        // EXPECT and not ASSERT, since an ASSERT macro returns without a value and so cannot stand
        // in a function that returns a list.
        EXPECT_TRUE(db.open());
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
        // A statement without a result set, such as CREATE or INSERT, leaves the list empty.
        // Callers that need several columns join them in SQL, because just column 0 is kept.
        while (q.next())
            out << q.value(0);
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

// Shared ground for the store tests: a temporary home, a history path inside its state directory
// and one hand-moved clock for the stores that open() makes. HistoryWriterTest builds on it too.
class HistoryStoreTest : public ::testing::Test {
protected:
    QString path() const { return m_home.state_dir() + u"/history.sqlite"_s; }
    // Calling this again while an earlier store lives gives a second connection to the same file,
    // as another process would have. The store holds a function that points into m_clock, so it
    // must not outlive the fixture.
    std::unique_ptr<HistoryStore> open() { return std::make_unique<HistoryStore>(path(), m_clock.fn()); }
    // The captured log goes to stderr only for a failed test, where it usually tells why the store
    // refused something.
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << m_log.lines().join(u'\n').toStdString() << '\n';
    }

    test::LogCapture m_log;

    test::TempHome m_home;
    ManualClock m_clock;
};

// Ties path(), which the other tests build by hand, to the location the store itself chooses.
TEST_F(HistoryStoreTest, DefaultPathIsInTheStateDirectory)
{
    EXPECT_EQ(HistoryStore::default_path(), m_home.state_dir() + u"/history.sqlite"_s);
}

TEST_F(HistoryStoreTest, ScanRoundTripKeepsEveryRowFieldAndTheScanItself)
{
    test::LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store->ok()) << logs.lines().join(u'\n').toStdString();
    // The WAL mode is stored in the database file, so a separate connection can see what the store
    // set up.
    EXPECT_EQ(raw(path(), u"PRAGMA journal_mode"_s).value(0).toString(), u"wal"_s);
    EXPECT_EQ(raw(path(), u"PRAGMA user_version"_s).value(0).toInt(), HISTORY_SCHEMA_VERSION);

    // Two SPY rows with different expirations and one AAPL row: ticker_series must find two for
    // SPY, while series must find just the one whose expirations match.
    const QList<ScanResult> rows{make_row(u"SPY"_s, u"270108"_s, u"270205"_s, 0.31, 452.5),
                                 make_row(u"AAPL"_s, u"270108"_s, u"270212"_s, 0.12),
                                 make_row(u"SPY"_s, u"270115"_s, u"270219"_s, 0.08, 455.0)};
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    settings["front_dte"] = 21;
    settings["iv_method"] = "Midpoint";
    settings["chain_fetch_workers"] = 35; // does not shape the result
    ASSERT_TRUE(store->record_scan(rows, ScanKind::Targeted, settings, {u"SPY"_s, u"AAPL"_s}, u"cli"_s));

    // Read back through a second store, as another process would.
    HistoryStore reader(path(), m_clock.fn());
    // Both SPY rows carry the same time, so the checks on spy[0] and spy[1] also fix the order
    // within one scan: the January 8 pair comes before the January 15 pair.
    const std::vector<HistoryPoint> spy = reader.ticker_series(u"SPY"_s);
    ASSERT_EQ(spy.size(), 2u);
    const HistoryPoint& p = spy[0];
    EXPECT_EQ(p.time, m_clock.now);
    EXPECT_FALSE(p.live);
    EXPECT_EQ(p.ticker, u"SPY"_s);
    EXPECT_EQ(p.front_exp, u"2027-01-08"_s);
    EXPECT_EQ(p.back_exp, u"2027-02-05"_s);
    // Exact comparison of doubles is right here: SQLite stores a REAL as the same 8-byte value, so
    // nothing is rounded on the way through the file.
    EXPECT_EQ(p.strike, 452.5);
    EXPECT_EQ(p.price, 101.25);
    EXPECT_EQ(p.f_bid, 2.1);
    EXPECT_EQ(p.f_ask, 2.3);
    EXPECT_EQ(p.b_bid, 3.4);
    EXPECT_EQ(p.b_ask, 3.7);
    EXPECT_EQ(p.front_iv, 0.41);
    EXPECT_EQ(p.back_iv, 0.33);
    EXPECT_EQ(p.fwd_iv, 0.29);
    EXPECT_EQ(p.fwd_factor, 0.31);
    EXPECT_EQ(p.debit, 1.35);
    EXPECT_EQ(spy[1].front_exp, u"2027-01-15"_s);

    // series() is one pair only.
    const std::vector<FfPoint> pair = reader.series(rows[0]);
    ASSERT_EQ(pair.size(), 1u);
    EXPECT_EQ(pair[0].fwd_factor, 0.31);
    EXPECT_EQ(pair[0].time, m_clock.now);
    EXPECT_FALSE(pair[0].live);

    // Targets are joined with a comma in the order given, and row_count is 3 because it counts the
    // rows of the scan, not its tickers. The parts are glued into one string because raw() returns
    // a single column.
    EXPECT_EQ(raw(path(), u"SELECT kind || ' ' || source || ' ' || targets || ' ' || row_count FROM scans"_s),
              QVariantList{u"targeted cli SPY,AAPL 3"_s});
    const auto kept =
        nlohmann::json::parse(raw(path(), u"SELECT settings FROM scans"_s).value(0).toString().toStdString());
    // chain_fetch_workers was passed in but must be gone: the scan keeps the settings that shape
    // its result.
    EXPECT_EQ(kept, nlohmann::json::parse(R"({"front_dte":21,"iv_method":"Midpoint"})"));

    // Older than the window: left out.
    m_clock.now = m_clock.now.addDays(91);
    // The scan is now 91 days old, so a 90-day window misses it and a 92-day window holds it. The
    // reader was opened before the clock moved, which shows that the window is measured at the
    // time of the call.
    EXPECT_TRUE(reader.series(rows[0], 90).empty());
    EXPECT_EQ(reader.series(rows[0], 92).size(), 1u);
}

// Checks row_expirations on its own, without a file. Dates come from the two option symbols; where
// these cannot be read, they are worked out from front_dte and back_dte and the time of the scan.
TEST_F(HistoryStoreTest, ExpirationsComeFromTheSymbolsOrElseFromTheDtes)
{
    struct Case {
        const char* name;
        QString front_sym;
        QString back_sym;
        QDateTime scan_time; // local time
        QString front;
        QString back;
    };
    // No time zone is given, so these are local times, and the midnights used in the dte cases are
    // local ones too.
    const QDateTime morning(QDate(2026, 12, 15), QTime(10, 0));
    const QDateTime midnight(QDate(2026, 12, 15), QTime(0, 0));
    // With dtes, the time of day matters. At 10:00 on December 15, January 5 is 20 days and 14
    // hours off, which is 20 whole days, so it is the front date. At midnight January 4 is exactly
    // 20 days off and is chosen instead. In the symbol AAPL1270108C150 the date must be the six
    // digits right before the C: taking the first six digits would read 127010.
    const std::vector<Case> cases{
        {"plain", u".SPY270108C450"_s, u".SPY270205C450"_s, morning, u"2027-01-08"_s, u"2027-02-05"_s},
        {"fractional strike", u".SPY270108C452.5"_s, u".SPY270205C452.5"_s, morning, u"2027-01-08"_s, u"2027-02-05"_s},
        {"adjusted root ending in a digit", u".AAPL1270108C150"_s, u".AAPL1270205C150"_s, morning, u"2027-01-08"_s,
         u"2027-02-05"_s},
        // front_dte 20, back_dte 48: whole days from the scan to each expiration's midnight.
        {"no symbols, during the day", QString(), QString(), morning, u"2027-01-05"_s, u"2027-02-02"_s},
        {"no symbols, at midnight", QString(), QString(), midnight, u"2027-01-04"_s, u"2027-02-01"_s},
        {"put side, root of one letter", u".F270108P12"_s, u".F270205P12"_s, morning, u"2027-01-08"_s, u"2027-02-05"_s},
        {"no strike, no dot, two dots", u".SPY270108C"_s, u"SPY270205C450"_s, morning, u"2027-01-05"_s,
         u"2027-02-02"_s},
        {"no root, a strike with two dots", u".270108C450"_s, u".SPY270205C4.5.0"_s, morning, u"2027-01-05"_s,
         u"2027-02-02"_s},
        {"impossible date in the symbol", u".SPY271332C450"_s, u"garbage"_s, morning, u"2027-01-05"_s, u"2027-02-02"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the symbols are replaced; the row keeps the dtes of 20 and 48, which the fallback
        // cases rely on.
        ScanResult row = make_row(u"SPY"_s, u"270108"_s, u"270205"_s, 0.2);
        row.front_sym = c.front_sym;
        row.back_sym = c.back_sym;
        EXPECT_EQ(row_expirations(row, c.scan_time), std::make_pair(c.front, c.back));
    }
}

TEST_F(HistoryStoreTest, MigratesFromAnEmptyFileAndFromTheFirstVersion)
{
    // Opening a QFile does not create missing directories, so the state directory has to exist
    // before the test can place a file in it.
    QDir().mkpath(m_home.state_dir());
    {
        // An empty file is a database with no schema yet.
        QFile empty(path());
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    {
        // The braces close the store before the file is removed and rebuilt further down, so no
        // open connection is left on the old file.
        auto store = open();
        ASSERT_TRUE(store->ok());
        ASSERT_TRUE(store->record_scan({make_row(u"KO"_s, u"270108"_s, u"270205"_s, 0.2)}, ScanKind::Full, {}));
        EXPECT_EQ(store->series(make_row(u"KO"_s, u"270108"_s, u"270205"_s, 0.2)).size(), 1u);
    }
    EXPECT_EQ(raw(path(), u"PRAGMA user_version"_s).value(0).toInt(), HISTORY_SCHEMA_VERSION);
    QFile::remove(path());
    // The side files go with the database. A -wal left behind would belong to the removed file and
    // must not be found next to the version 1 file built under the same name.
    QFile::remove(path() + u"-wal"_s);
    QFile::remove(path() + u"-shm"_s);

    // A version 1 file: completed scans only, no live samples yet.
    for (const char* sql : {
             "CREATE TABLE scans (id INTEGER PRIMARY KEY, time REAL NOT NULL, kind TEXT NOT NULL, source TEXT NOT "
             "NULL, settings TEXT NOT NULL, targets TEXT NOT NULL, row_count INTEGER NOT NULL)",
             "CREATE TABLE scan_rows (scan_id INTEGER NOT NULL REFERENCES scans(id) ON DELETE CASCADE, time REAL NOT "
             "NULL, ticker TEXT NOT NULL, front_exp TEXT NOT NULL, back_exp TEXT NOT NULL, strike REAL, price REAL, "
             "f_bid REAL, f_ask REAL, b_bid REAL, b_ask REAL, front_iv REAL, back_iv REAL, fwd_iv REAL, fwd_factor "
             "REAL, debit REAL)",
             "CREATE INDEX scan_rows_pair ON scan_rows (ticker, front_exp, back_exp, time)",
             "CREATE INDEX scan_rows_ticker ON scan_rows (ticker, time)",
             "INSERT INTO scans VALUES (1, 1796900000, 'full', 'app', '{}', '', 1)",
             "INSERT INTO scan_rows VALUES (1, 1796900000, 'KO', '2027-01-08', '2027-02-05', 100, 60, 1, 1.1, 2, 2.2, "
             "0.3, 0.25, 0.2, 0.5, 1.05)",
             "PRAGMA user_version = 1",
         })
        raw(path(), QString::fromLatin1(sql));
    // Capture starts after the file is built, so what it holds comes from the upgrade and the
    // calls after it.
    test::LogCapture logs;
    // One hour after the stored scan: the scan is inside the series window, and the minute that
    // must pass before a live sample has long gone by.
    m_clock.now = QDateTime::fromSecsSinceEpoch(1796900000 + 3600, QTimeZone::utc());
    auto store = open();
    ASSERT_TRUE(store->ok());
    // The target version is spelled out as 4 here and in the other message checks, while the file
    // checks use HISTORY_SCHEMA_VERSION. Raising the constant means updating these texts as well.
    EXPECT_TRUE(logs.has(u"History store "_s + path() + u" upgraded from schema 1 to 4"_s))
        << logs.lines().join(u'\n').toStdString();
    EXPECT_EQ(raw(path(), u"PRAGMA user_version"_s).value(0).toInt(), HISTORY_SCHEMA_VERSION);
    const ScanResult ko = make_row(u"KO"_s, u"270108"_s, u"270205"_s, 0.61);
    ASSERT_TRUE(store->offer_live_sample(ko)); // the new table works
    const std::vector<FfPoint> s = store->series(ko);
    // The series runs from oldest to newest and mixes both tables: the old scan's 0.5 first, then
    // the new live sample's 0.61.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].fwd_factor, 0.5);
    EXPECT_FALSE(s[0].live);
    EXPECT_EQ(s[1].fwd_factor, 0.61);
    EXPECT_TRUE(s[1].live);
}

TEST_F(HistoryStoreTest, NewerSchemaTurnsHistoryOffAndLeavesTheFileAlone)
{
    QDir().mkpath(m_home.state_dir());
    raw(path(), u"PRAGMA user_version = 9"_s);
    test::LogCapture logs;
    auto store = open();
    EXPECT_FALSE(store->ok());
    EXPECT_TRUE(logs.has(u"WARN History is off: could not open "_s + path()
                         + u" (schema version 9 is newer than this program's 4)"_s))
        << logs.lines().join(u'\n').toStdString();
    // With history off a write reports false and does nothing else; the check below confirms that
    // the number in the file is still 9.
    EXPECT_FALSE(store->record_scan({make_row(u"KO"_s, u"270108"_s, u"270205"_s, 0.2)}, ScanKind::Full, {}));
    EXPECT_EQ(raw(path(), u"PRAGMA user_version"_s).value(0).toInt(), 9);
}

TEST_F(HistoryStoreTest, UnreadableFileIsMovedAsideAndANewOneStarted)
{
    struct Case {
        const char* name;
        // Makes the content of the bad file from the bytes of a good one, so a case can damage a
        // real database or ignore it.
        std::function<QByteArray(const QByteArray& good)> bytes;
    };
    const std::vector<Case> cases{
        {"not a database", [](const QByteArray&) { return QByteArray("this is not a database\n").repeated(200); }},
        {"damaged pages",
         [](const QByteArray& good) {
             // The header survives; the schema page and everything after it do not.
             QByteArray bad = good;
             // SQLite's file header takes the first 100 bytes, so the loop starts right behind it
             // and the file still looks like a database. The fill depends on the offset alone,
             // which makes the damage the same on each run.
             for (qsizetype i = 100; i < bad.size(); ++i)
                 bad[i] = char(0xA5 ^ (i & 0xff));
             return bad;
         }},
    };
    QByteArray good;
    {
        // Closing the last connection folds the journal into the file.
        {
            // The good file lies in the home directory and not in the state directory, because the
            // loop below wipes the latter for each case.
            HistoryStore store(m_home.path() + u"/good.sqlite"_s);
            ASSERT_TRUE(store.record_scan({make_row(u"KO"_s, u"270108"_s, u"270205"_s, 0.2)}, ScanKind::Full, {}));
        }
        QFile f(m_home.path() + u"/good.sqlite"_s);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        good = f.readAll();
        // More than SQLite's default page size of 4096 bytes, so the damage reaches past the first
        // page.
        ASSERT_GT(good.size(), 4096);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A clean directory per case lets the test expect exactly one moved copy.
        QDir(m_home.state_dir()).removeRecursively();
        QDir().mkpath(m_home.state_dir());
        const QByteArray bytes = c.bytes(good);
        {
            QFile f(path());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        test::LogCapture logs;
        auto store = open();
        ASSERT_TRUE(store->ok());
        // The end of the copy's name is made by the store, so the test finds it by pattern and
        // then uses the name found in the log check.
        const QStringList aside = QDir(m_home.state_dir()).entryList({u"history.sqlite.corrupt-*"_s}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << QDir(m_home.state_dir()).entryList().join(u' ').toStdString();
        QFile moved(m_home.state_dir() + u'/' + aside[0]);
        ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
        // The copy must hold the same bytes as before: the file is set aside as it was, so that
        // its data can still be examined or recovered.
        EXPECT_EQ(moved.readAll(), bytes);
        // The reason in the brackets depends on the kind of damage, so this check stops before it
        // and the next one picks up the message behind it.
        EXPECT_TRUE(logs.any_starts_with(u"WARN History store "_s + path() + u" cannot be read ("_s))
            << logs.lines().join(u'\n').toStdString();
        EXPECT_TRUE(
            logs.has(u") — moved it to "_s + m_home.state_dir() + u'/' + aside[0] + u" and started a new one"_s));
        EXPECT_TRUE(store->record_scan({make_row(u"KO"_s, u"270108"_s, u"270205"_s, 0.2)}, ScanKind::Full, {}));
        EXPECT_EQ(store->ticker_series(u"KO"_s).size(), 1u);
    }
    // Another unreadable file at once: the first copy is kept beside the second.
    {
        // The loop's last store is closed by now, so the new file it started can be overwritten.
        // The directory still holds that case's moved copy.
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray("again not a database\n").repeated(200));
    }
    auto again = open();
    EXPECT_TRUE(again->ok());
    // Both copies are made in quick succession and the manual clock has not moved between them, so
    // the second needs a name of its own even if a time stamp would be the same. Reusing the name
    // would lose the first copy.
    EXPECT_EQ(QDir(m_home.state_dir()).entryList({u"history.sqlite.corrupt-*"_s}, QDir::Files).size(), 2);
}

TEST_F(HistoryStoreTest, UnwritableStateDirectoryWarnsAndNeverThrows)
{
    struct Case {
        const char* name;
        // Returns whether the directory really became unwritable; on false the loop skips the
        // case, since the store would then open normally.
        std::function<bool()> make_unwritable; // false: not possible for this user
    };
    const std::vector<Case> cases{
        {"state directory is a file",
         [&] {
             // The parent directory is made again, then a plain file takes the name of the state
             // directory, so no path below it can be created.
             QDir(m_home.path() + u"/.config"_s).removeRecursively();
             QDir().mkpath(m_home.path() + u"/.config"_s);
             QFile f(m_home.state_dir());
             return f.open(QIODevice::WriteOnly);
         }},
        {"read-only state directory",
         [&] {
             QDir(m_home.path() + u"/.config"_s).removeRecursively();
             QDir().mkpath(m_home.state_dir());
             // Without the write bit the directory can be entered and listed, but no entry can be
             // added, so SQLite cannot create the database.
             QFile::setPermissions(m_home.state_dir(), QFile::ReadOwner | QFile::ExeOwner);
             // The superuser writes anyway: nothing to show then.
             QFile probe(m_home.state_dir() + u"/probe"_s);
             return !probe.open(QIODevice::WriteOnly);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.make_unwritable())
            continue;
        test::LogCapture logs;
        auto store = open();
        EXPECT_FALSE(store->ok());
        EXPECT_TRUE(logs.any_starts_with(u"WARN History is off: could not open "_s + path() + u" ("_s))
            << logs.lines().join(u'\n').toStdString();
        const ScanResult row = make_row(u"KO"_s, u"270108"_s, u"270205"_s, 0.2);
        // A store that is off still answers: false for a scan, 0 for samples and empty lists for
        // reads, so callers need no check of ok() before a call.
        EXPECT_FALSE(store->record_scan({row}, ScanKind::Full, {}));
        EXPECT_EQ(store->offer_live_samples({row}), 0);
        EXPECT_TRUE(store->series(row).empty());
        EXPECT_TRUE(store->daily_trend(u"KO"_s).empty());
        // Write permission comes back so that the directory can be cleared away afterwards.
        QFile::setPermissions(m_home.state_dir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

// A live figure is kept when at least 60 seconds have passed since the row's last kept figure and
// it differs from that figure. A scan's row counts as a kept figure, and the limits are held for
// each row on its own.
TEST_F(HistoryStoreTest, LiveRowsAreSampledAtMostOncePerMinuteAndOnlyWhenTheFigureChanged)
{
    auto store = open();
    const ScanResult base = make_row(u"SPY"_s, u"270108"_s, u"270205"_s, 0.30);
    const ScanResult other = make_row(u"QQQ"_s, u"270108"_s, u"270205"_s, 0.20);
    // The scan gives both rows their starting figure at t0; the steps below are measured from it.
    ASSERT_TRUE(store->record_scan({base, other}, ScanKind::Full, {}));
    const QDateTime t0 = m_clock.now;

    struct Step {
        int at; // seconds after the scan
        double spy;
        double qqq;
        int written;
    };
    // A refused figure leaves no trace. SPY's 0.31 at 10 s is not kept, so at 61 s the figure 0.30
    // is compared with the scan's 0.30 and dropped, and at 62 s the wait counts from the scan, not
    // from the offer at 10 s. At 200 s SPY is old enough again but still at 0.33, so just QQQ is
    // written.
    const std::vector<Step> steps{
        {10, 0.31, 0.20, 0}, // changed, but within the scan's minute
        {61, 0.30, 0.20, 0}, // a minute on, but back at the scan's figure
        {62, 0.32, 0.20, 1}, // SPY changed and its minute is over; QQQ unchanged
        {90, 0.33, 0.21, 1}, // SPY sampled 28 s ago; QQQ's first change
        {121, 0.33, 0.22, 0}, // SPY's minute not over (59 s); QQQ sampled 31 s ago
        {122, 0.33, 0.22, 1}, // SPY: 60 s and changed (0.32 -> 0.33)
        {200, 0.33, 0.22, 1}, // QQQ: its last kept figure is 0.21 (at 90 s)
    };
    std::vector<std::pair<int, double>> spy_expected{{0, 0.30}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        m_clock.now = t0.addSecs(s.at);
        ScanResult spy = base;
        spy.fwd_factor = s.spy;
        ScanResult qqq = other;
        qqq.fwd_factor = s.qqq;
        // The same row twice in one batch is still one sample.
        EXPECT_EQ(store->offer_live_samples({spy, qqq, spy}) > 0, s.written > 0);
    }
    const std::vector<FfPoint> spy = store->series(base);
    // Times become seconds since the scan, so they can be compared directly with the steps: SPY
    // was kept at 0, 62 and 122.
    std::vector<std::pair<qint64, double>> got;
    for (const FfPoint& p : spy)
        got.emplace_back(t0.secsTo(p.time), p.fwd_factor);
    EXPECT_EQ(got, (std::vector<std::pair<qint64, double>>{{0, 0.30}, {62, 0.32}, {122, 0.33}}));
    std::vector<std::pair<qint64, double>> qqq;
    for (const FfPoint& p : store->series(other))
        qqq.emplace_back(t0.secsTo(p.time), p.fwd_factor);
    // 0.22 was offered at 121 s and 122 s, too soon after the sample at 90 s, and was kept at 200
    // s when it was offered again.
    EXPECT_EQ(qqq, (std::vector<std::pair<qint64, double>>{{0, 0.20}, {90, 0.21}, {200, 0.22}}));
    EXPECT_TRUE(spy[1].live);
    EXPECT_FALSE(spy[0].live);
}

// The window counts weekdays back from the clock's date, today included: from December 15 ten of
// them reach back to Wednesday December 2. Days are New York days, and a day without figures adds
// no entry.
TEST_F(HistoryStoreTest, DailyTrendIsEachDaysLastFigureOverTheLastTradingDays)
{
    // Tuesday 2026-12-15, 16:00 New York.
    m_clock.now = QDateTime(QDate(2026, 12, 15), QTime(16, 0), QTimeZone("America/New_York"));
    auto store = open();
    const QDateTime end = m_clock.now;
    // Records through the clock, so it leaves m_clock at the day of the last call; the test sets
    // it back to end before it reads.
    const auto at = [&](int days_back, int hour, const ScanResult& row) {
        m_clock.now = QDateTime(end.date().addDays(-days_back), QTime(hour, 0), QTimeZone("America/New_York"));
        ASSERT_TRUE(store->record_scan({row}, ScanKind::Full, {}));
    };
    const auto spy = [](double ff) { return make_row(u"SPY"_s, u"270108"_s, u"270205"_s, ff); };
    at(14, 10, spy(0.90)); // Tuesday two weeks back: outside 10 weekdays
    at(13, 10, spy(0.10)); // Wednesday 2026-12-02: the first of the 10 weekdays
    at(13, 15, spy(0.11)); // same day, later: the day's figure
    at(9, 12, spy(0.20)); // Sunday: a day with data counts too
    at(1, 9, make_row(u"SPY"_s, u"270115"_s, u"270219"_s, 0.30)); // another pair
    at(1, 11, make_row(u"QQQ"_s, u"270115"_s, u"270219"_s, 0.99)); // another ticker
    at(0, 10, spy(0.40));
    // Six hours after the 10:00 scan of the same day, so the minute limit does not hold back the
    // live sample.
    m_clock.now = end;
    ASSERT_TRUE(store->offer_live_sample(spy(0.41))); // live samples count as well

    // December 1 is out, 0.11 replaced 0.10 on the 2nd, Sunday the 6th gives 0.20, the 14th gives
    // 0.30 and the live 0.41 replaced 0.40 on the 15th. The 0.30 comes from other expirations, so
    // this trend is per ticker and not per expiration pair.
    EXPECT_EQ(store->daily_trend(u"SPY"_s), (std::vector<double>{0.11, 0.20, 0.30, 0.41}));
    // Two weekdays are Monday the 14th and Tuesday the 15th.
    EXPECT_EQ(store->daily_trend(u"SPY"_s, 2), (std::vector<double>{0.30, 0.41}));
    EXPECT_TRUE(store->daily_trend(u"IWM"_s).empty());
}

TEST_F(HistoryStoreTest, TwoProcessesWritingAtOnceLoseNothing)
{
    // 40 scans of 120 rows make 4800 rows for each process, enough for the two to meet at the
    // write lock many times.
    constexpr int SCANS = 40;
    constexpr int ROWS = 120;
    auto store = open(); // creates the schema; the children open an existing file
    ASSERT_TRUE(store->ok());
    QProcess child;
    // The path of the child program comes from the build as a string literal. The four arguments
    // stand in the order the child reads them: path, source, scans, rows.
    child.start(QStringLiteral(KESTRIVE_HISTORY_CHILD),
                {path(), u"CHILD"_s, QString::number(SCANS), QString::number(ROWS)});
    ASSERT_TRUE(child.waitForStarted(30000));
    // This process writes meanwhile: scans and live samples.
    int written = 0;
    // Each round is made so that all 120 samples qualify: the clock moves 61 s past the scan, and
    // the figure grows by 0.001. In round 3, for example, the scan holds 0.03 and the sample
    // 0.031. Any sample lost to a busy file would show up as a lower total.
    for (int s = 0; s < SCANS; ++s) {
        QList<ScanResult> rows;
        for (int r = 0; r < ROWS; ++r)
            rows << make_row(u"APP"_s + QString::number(r), u"270108"_s, u"270205"_s, 0.01 * s);
        ASSERT_TRUE(store->record_scan(rows, ScanKind::Full, {}));
        m_clock.now = m_clock.now.addSecs(61);
        std::vector<ScanResult> live(rows.begin(), rows.end());
        for (ScanResult& row : live)
            row.fwd_factor += 0.001;
        written += store->offer_live_samples(live);
    }
    // The counts below need the child to be done; its exit code then says whether it recorded all
    // its scans.
    ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    EXPECT_EQ(written, SCANS * ROWS);
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM scans WHERE source = 'CHILD'"_s).value(0).toInt(), SCANS);
    // No source was passed in this process, so its scans carry the default name app.
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM scans WHERE source = 'app'"_s).value(0).toInt(), SCANS);
    // The ticker prefixes keep the two writers' rows apart, so a loss can be traced to one side.
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM scan_rows WHERE ticker LIKE 'CHILD%'"_s).value(0).toInt(),
              SCANS * ROWS);
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM scan_rows WHERE ticker LIKE 'APP%'"_s).value(0).toInt(), SCANS * ROWS);
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM live_samples"_s).value(0).toInt(), SCANS * ROWS);
}

// A disk that fills up under a working store: the write fails with a
// warning (once, not per attempt), nothing throws, and once there is room
// again the next scan is recorded. SQLite's page limit on the store's own
// connection gives the same "database or disk is full" as a full disk.
TEST_F(HistoryStoreTest, FullDiskIsAWarningAndTheNextWriteRecovers)
{
    auto store = open();
    ASSERT_TRUE(store->ok());
    // The page limit belongs to a connection and is not stored in the file, so it has to be set on
    // the very connection the store uses. One match proves that it is the right one.
    const QStringList names = QSqlDatabase::connectionNames().filter(u"kestrive-history-"_s);
    ASSERT_EQ(names.size(), 1);
    // The false keeps Qt from opening the connection by itself: the test wants the store's open
    // connection, not a new one.
    QSqlDatabase db = QSqlDatabase::database(names[0], false);
    const auto limit_pages = [&](const QString& limit) {
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(u"PRAGMA max_page_count = "_s + limit));
    };
    QSqlQuery pages(db);
    ASSERT_TRUE(pages.exec(u"PRAGMA page_count"_s) && pages.next());
    const QString full = pages.value(0).toString();
    // Ends the query so that it does not keep a read open on the store's connection during the
    // writes that follow.
    pages.finish();
    // With the limit at the present page count the file cannot grow, and 200 rows need more room
    // than its pages have left.
    limit_pages(full);

    QList<ScanResult> rows;
    for (int i = 0; i < 200; ++i)
        rows << make_row(u"T%1"_s.arg(i), u"270108"_s, u"270205"_s, 0.2);
    test::LogCapture logs;
    EXPECT_FALSE(store->record_scan(rows, ScanKind::Full, {}));
    EXPECT_FALSE(store->record_scan(rows, ScanKind::Full, {}));
    // Two minutes on and with a changed figure, the samples would be due, so the 0 below comes
    // from the full file and not from the sampling limits.
    m_clock.now = m_clock.now.addSecs(120);
    std::vector<ScanResult> live(rows.begin(), rows.end());
    for (ScanResult& r : live)
        r.fwd_factor = 0.3;
    EXPECT_EQ(store->offer_live_samples(live), 0);
    // Three writes fail here, two scans and one batch of samples, and the log holds just the first
    // one's warning.
    EXPECT_EQ(logs.count(u"WARN Could not record the scan in history: database or disk is full"_s), 1)
        << logs.lines().join(u'\n').toStdString();
    EXPECT_EQ(logs.lines().size(), 1) << "one warning, not one per attempt";
    // The scan and its rows stand or fall together, so a write that runs out of room midway is
    // undone as a whole.
    EXPECT_TRUE(store->ticker_series(u"T1"_s).empty()) << "a failed scan leaves no partial rows";
    // Running out of space does not turn history off; otherwise the write after the limit is
    // lifted could not succeed.
    EXPECT_TRUE(store->ok());

    // A limit far above anything the test writes, which stands for a disk with room again. The
    // same store then records without being reopened.
    limit_pages(u"1073741823"_s);
    EXPECT_TRUE(store->record_scan(rows, ScanKind::Full, {}));
    EXPECT_EQ(store->ticker_series(u"T1"_s).size(), 1u);
    // Gives up the test's own handle on the store's connection; Qt warns when a connection is
    // removed while a handle to it is still in use.
    db = QSqlDatabase();
}

// A file of the current layout written before the per-day figures existed:
// they are filled from every scan and sample, by New York day.
TEST_F(HistoryStoreTest, VersionTwoFileGainsEachTickersDailyFiguresByNewYorkDay)
{
    QDir().mkpath(m_home.state_dir());
    const QTimeZone ny("America/New_York");
    // Turns a New York wall-clock time in December 2026 into epoch seconds, the form of the time
    // columns, as text for the SQL.
    const auto secs = [&](int day, int hour, int minute) {
        return QString::number(QDateTime(QDate(2026, 12, day), QTime(hour, minute), ny).toSecsSinceEpoch());
    };
    // The columns from front_exp to fwd_iv, which are the same in all rows; each statement puts
    // fwd_factor and debit after them.
    const QString pair = u"'2027-01-08', '2027-02-05', 100, 60, 1, 1.1, 2, 2.2, 0.3, 0.25, 0.2"_s;
    for (const QString& sql : version_two_tables()
             + QStringList{
                 u"INSERT INTO scans VALUES (1, %1, 'full', 'app', '{}', '', 2)"_s.arg(secs(14, 10, 0)),
                 u"INSERT INTO scan_rows VALUES (1, %1, 'SPY', %2, 0.10, 1.05)"_s.arg(secs(14, 10, 0), pair),
                 u"INSERT INTO scan_rows VALUES (1, %1, 'QQQ', %2, 0.50, 1.05)"_s.arg(secs(14, 10, 0), pair),
                 u"INSERT INTO live_samples VALUES (%1, 'SPY', %2, 0.12, 1.05)"_s.arg(secs(14, 15, 59), pair),
                 // 03:30 UTC on the 15th, still the 14th in New York: that day's last figure.
                 u"INSERT INTO live_samples VALUES (%1, 'SPY', %2, 0.13, 1.05)"_s.arg(secs(14, 22, 30), pair),
                 u"INSERT INTO live_samples VALUES (%1, 'SPY', %2, 0.20, 1.05)"_s.arg(secs(15, 9, 45), pair),
                 u"INSERT INTO live_samples VALUES (%1, 'SPY', %2, NULL, 1.05)"_s.arg(secs(15, 10, 0), pair),
                 u"PRAGMA user_version = 2"_s,
             })
        raw(path(), sql);
    m_clock.now = QDateTime(QDate(2026, 12, 15), QTime(16, 0), ny);
    test::LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store->ok());
    EXPECT_TRUE(logs.has(u"History store "_s + path() + u" upgraded from schema 2 to 4"_s))
        << logs.lines().join(u'\n').toStdString();
    // On the 14th SPY has 0.10, 0.12 and, at 22:30, 0.13, which wins. On the 15th the NULL at
    // 10:00 is later than 0.20 but is no figure, so it must not replace it. Grouping by UTC day
    // would put 0.13 on the 15th and leave 0.12 for the 14th.
    EXPECT_EQ(store->daily_trend(u"SPY"_s), (std::vector<double>{0.13, 0.20}));
    EXPECT_EQ(store->daily_trend(u"QQQ"_s), (std::vector<double>{0.50}));
    // New figures go on from there.
    ASSERT_TRUE(store->offer_live_sample(make_row(u"QQQ"_s, u"270108"_s, u"270205"_s, 0.55)));
    EXPECT_EQ(store->daily_trend(u"QQQ"_s), (std::vector<double>{0.50, 0.55}));
}

// Asking for many tickers at once must cost one read, not one per ticker. The counter from reads()
// is taken before the call and compared after it.
TEST_F(HistoryStoreTest, TrendsOfEveryTickerAreOneRead)
{
    const QTimeZone ny("America/New_York");
    auto store = open();
    // The scan time is passed in, so the rows land on past days while the clock stays where it is.
    const auto scan_at = [&](int day, int hour, const QList<ScanResult>& rows) {
        ASSERT_TRUE(store->record_scan(rows, ScanKind::Full, {}, {}, u"app"_s,
                                       QDateTime(QDate(2026, 12, day), QTime(hour, 0), ny)));
    };
    const auto row = [](const QString& ticker, double ff) { return make_row(ticker, u"270108"_s, u"270205"_s, ff); };
    scan_at(11, 10, {row(u"SPY"_s, 0.1), row(u"QQQ"_s, 0.2)});
    scan_at(14, 10, {row(u"SPY"_s, 0.3), row(u"QQQ"_s, 0.4), row(u"KO"_s, 0.5)});
    scan_at(14, 12, {row(u"SPY"_s, 0.35)});
    const quint64 before = store->reads();
    const TickerTrends trends =
        store->daily_trends({u"SPY"_s, u"QQQ"_s, u"IWM"_s}, 10, QDateTime(QDate(2026, 12, 15), QTime(9, 0), ny));
    EXPECT_EQ(store->reads(), before + 1);
    // SPY's noon figure 0.35 replaces the 0.3 of 10:00 on the 14th. A ticker without history has
    // no entry at all, so callers must not expect an empty list for it.
    EXPECT_EQ(trends, (TickerTrends{{u"SPY"_s, {0.1, 0.35}}, {u"QQQ"_s, {0.2, 0.4}}}))
        << "KO was not asked for; IWM has no history";
}

// Folding thins out live samples older than the given number of days: for each row and New York
// day the last one stays. Scans, daily figures and newer samples are left as they are.
TEST_F(HistoryStoreTest, OldLiveSamplesFoldIntoEachRowsLastOfItsNewYorkDay)
{
    const QTimeZone ny("America/New_York");
    m_clock.now = QDateTime(QDate(2026, 12, 15), QTime(16, 0), ny);
    auto store = open();
    // Two rows of one ticker with different expirations and strikes: folding by ticker alone would
    // leave one sample a day for both together.
    const ScanResult a = make_row(u"SPY"_s, u"270108"_s, u"270205"_s, 0.1, 100.0);
    const ScanResult b = make_row(u"SPY"_s, u"270115"_s, u"270219"_s, 0.1, 105.0);
    // The scan comes 20 minutes before the first sample, so that sample is not held back by the
    // minute limit.
    ASSERT_TRUE(
        store->record_scan({a, b}, ScanKind::Full, {}, {}, u"app"_s, QDateTime(QDate(2026, 11, 5), QTime(9, 40), ny)));
    double ff = 0.1;
    const auto sample = [&](const QDate& day, int hour, int minute) {
        ScanResult ra = a;
        ScanResult rb = b;
        // The figure rises with each call, 0.11, then 0.12 and so on, so no sample is dropped as
        // unchanged, and the check for 2 can hold.
        ra.fwd_factor = rb.fwd_factor = (ff += 0.01);
        ASSERT_EQ(store->offer_live_samples({ra, rb}, QDateTime(day, QTime(hour, minute), ny)), 2);
    };
    // Two days past the 30-day window, and one inside it. 23:30 in New York
    // is the next day in UTC: it still closes its New York day.
    const QDate old1(2026, 11, 5), old2(2026, 11, 6), recent(2026, 12, 10);
    // November 5 has 10:00, 10:05 and 23:30; November 6 has 00:30 and 10:00. In UTC the 23:30
    // sample is at 04:30 on the 6th, so folding by UTC day would delete it in favour of the 10:00
    // one.
    for (const auto& [day, hour, minute] : std::vector<std::tuple<QDate, int, int>>{{old1, 10, 0},
                                                                                    {old1, 10, 5},
                                                                                    {old1, 23, 30},
                                                                                    {old2, 0, 30},
                                                                                    {old2, 10, 0},
                                                                                    {recent, 10, 0},
                                                                                    {recent, 10, 5}})
        ASSERT_NO_FATAL_FAILURE(sample(day, hour, minute));
    // Taken before folding to show that the daily figures lose no row when the samples they came
    // from are deleted.
    const QVariantList days_before = raw(path(), u"SELECT count(*) FROM ticker_pair_days"_s);

    // Reads 90 days back, so that the samples past the 30-day fold limit are still in view, and
    // converts the times to New York for the comparison.
    const auto live_times = [&](const ScanResult& row) {
        std::vector<QDateTime> out;
        for (const FfPoint& p : store->series(row, 90))
            if (p.live)
                out.push_back(p.time.toTimeZone(ny));
        return out;
    };
    // Each row loses two samples on November 5 and one on November 6, and there are two rows: 2 x
    // 3 = 6. December 10 is five days old and keeps both of its samples.
    EXPECT_EQ(store->fold_live_samples(30), 6);
    const std::vector<QDateTime> kept{QDateTime(old1, QTime(23, 30), ny), QDateTime(old2, QTime(10, 0), ny),
                                      QDateTime(recent, QTime(10, 0), ny), QDateTime(recent, QTime(10, 5), ny)};
    EXPECT_EQ(live_times(a), kept);
    EXPECT_EQ(live_times(b), kept);
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM scan_rows"_s).value(0).toInt(), 2) << "scans are kept";
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM ticker_pair_days"_s), days_before);
    EXPECT_EQ(store->fold_live_samples(30), 0) << "folded days stay as they are";
    // Forty days on, the recent day folds too.
    m_clock.now = m_clock.now.addDays(40);
    // December 10 is now 45 days old and each row loses its 10:00 sample, 2 in all. November 5 is
    // 80 days old, still inside the 90 days that live_times reads, so three samples remain to be
    // seen.
    EXPECT_EQ(store->fold_live_samples(30), 2);
    EXPECT_EQ(live_times(a).size(), 3u);
}

// The history file must hold its version's tables with their columns; one
// that does not is damaged: the writer starts a new file, a reader reports it.
TEST_F(HistoryStoreTest, WrongTableShapeIsDamaged)
{
    struct Case {
        const char* name;
        // Statements that turn a good current file into the damaged one; they run after the store
        // has closed it.
        QStringList sql;
        QString damage;
    };
    // The file is judged by the tables of the version it claims. That is why the older cases also
    // drop the later tables: version 1 has no live_samples, so its absence is no damage there and
    // the missing row_count is what gets reported.
    const std::vector<Case> cases{
        {"a row column missing",
         {u"ALTER TABLE scan_rows DROP COLUMN debit"_s},
         u"table scan_rows has no column debit"_s},
        {"version 2 without its samples",
         {u"DROP TABLE ticker_pair_days"_s, u"DROP TABLE live_samples"_s, u"PRAGMA user_version = 2"_s},
         u"schema version 2 without its table live_samples"_s},
        {"version 1, a scan column missing",
         {u"DROP TABLE ticker_pair_days"_s, u"DROP TABLE live_samples"_s, u"ALTER TABLE scans DROP COLUMN row_count"_s,
          u"PRAGMA user_version = 1"_s},
         u"table scans has no column row_count"_s},
    };
    const ScanResult ko = make_row(u"KO"_s, u"270108"_s, u"270205"_s, 0.2);
    HistoryStore::Options read_only;
    read_only.read_only = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_home.state_dir()).removeRecursively();
        {
            auto store = open();
            ASSERT_TRUE(store->record_scan({ko}, ScanKind::Full, {}));
        }
        for (const QString& sql : c.sql)
            raw(path(), sql);
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Read after the last connection has closed, when SQLite has moved the journal into the
        // main file, so these bytes are the whole database.
        const QByteArray bytes = file.readAll();
        file.close();

        test::LogCapture logs;
        {
            // The reader comes first, because the writer further down moves the same file away. It
            // must report the damage and answer reads with nothing, but leave the file for a
            // writer to deal with.
            HistoryStore reader(path(), m_clock.fn(), read_only);
            EXPECT_FALSE(reader.ok());
            EXPECT_TRUE(reader.damaged());
            EXPECT_EQ(reader.damage(), c.damage);
            EXPECT_TRUE(reader.ticker_series(u"KO"_s).empty());
        }
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), bytes) << "a reader leaves the file as it found it";
        file.close();
        EXPECT_TRUE(QDir(m_home.state_dir()).entryList({u"history.sqlite.corrupt-*"_s}).isEmpty());
        // The two modes share the start of the message and differ in its end: a reader says left
        // in place, a writer names the copy it made.
        EXPECT_TRUE(
            logs.has(u"WARN History store "_s + path() + u" cannot be read ("_s + c.damage + u"); left in place"_s))
            << logs.lines().join(u'\n').toStdString();

        // The same file opened for writing: the damage is the same, but now the file is set aside
        // and history goes on in a new one.
        auto writer = open();
        ASSERT_TRUE(writer->ok());
        EXPECT_TRUE(logs.any_starts_with(u"WARN History store "_s + path() + u" cannot be read ("_s + c.damage
                                         + u") — moved it to "_s));
        EXPECT_EQ(QDir(m_home.state_dir()).entryList({u"history.sqlite.corrupt-*"_s}).size(), 1);
        EXPECT_TRUE(writer->record_scan({ko}, ScanKind::Full, {}));
        EXPECT_EQ(writer->ticker_series(u"KO"_s).size(), 1u);
    }
}

TEST_F(HistoryStoreTest, ReadOnlyStoreNeverCreatesOrMovesAFile)
{
    HistoryStore::Options read_only;
    read_only.read_only = true;
    {
        HistoryStore missing(path(), m_clock.fn(), read_only);
        // For a reader a missing file is an empty history and not an error: ok() holds, reads give
        // nothing and a write is refused.
        EXPECT_TRUE(missing.ok());
        EXPECT_FALSE(missing.damaged());
        EXPECT_TRUE(missing.ticker_series(u"KO"_s).empty());
        EXPECT_FALSE(missing.record_scan({make_row(u"KO"_s, u"270108"_s, u"270205"_s, 0.2)}, ScanKind::Full, {}));
    }
    EXPECT_FALSE(QFileInfo::exists(path()));
    QDir().mkpath(m_home.state_dir());
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("not a database\n").repeated(300));
    }
    HistoryStore garbage(path(), m_clock.fn(), read_only);
    EXPECT_TRUE(garbage.damaged());
    EXPECT_EQ(garbage.damage(), u"file is not a database"_s);
    // The pattern would also match a -wal, a -shm or a moved copy, so this shows that the reader
    // left no side file behind either.
    EXPECT_EQ(QDir(m_home.state_dir()).entryList({u"history*"_s}, QDir::Files), QStringList{u"history.sqlite"_s});
}

// Two processes meet the same damage: the first moves the file aside and
// starts a new one; the second must keep that new one, not move it too.
TEST_F(HistoryStoreTest, OnlyTheFileFoundDamagedIsMovedAside)
{
    // 300 rows spread the tables over several pages, so there is data beyond the first page to
    // damage.
    QList<ScanResult> rows;
    for (int i = 0; i < 300; ++i)
        rows << make_row(u"T%1"_s.arg(i), u"270108"_s, u"270205"_s, 0.2);
    {
        auto seed = open();
        ASSERT_TRUE(seed->record_scan(rows, ScanKind::Full, {}));
    }
    // A new store on the finished file: it has checked the schema but holds no rows yet, so the
    // damage is met at its first read.
    auto store = open();
    ASSERT_TRUE(store->ok());
    {
        // Every page past the schema's is garbage now; the store has read none of them yet.
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        ASSERT_GT(bytes.size(), 3 * 4096);
        // The first page, 4096 bytes at SQLite's default size, stays intact. Unlike in the test
        // above, the file therefore still opens, and the damage shows only when rows are read.
        for (qsizetype i = 4096; i < bytes.size(); ++i)
            bytes[i] = char(0xA5 ^ (i & 0xff));
        // readAll left the position at the end; without the seek the garbage would be appended and
        // the old pages would stay readable.
        f.seek(0);
        f.write(bytes);
    }
    test::LogCapture logs;
    EXPECT_TRUE(store->series(rows[7]).empty());
    // 11 is SQLite's code for a corrupt database. The read itself gives an empty list; the store
    // remembers the error, and the next write acts on it.
    ASSERT_EQ(store->last_error_code(), 11) << store->last_error().toStdString();

    // Meanwhile another process moves it aside and records a scan in a new file.
    const QString other_copy = path() + u".corrupt-20000101-000000"_s;
    // The store still has its connection to the renamed file, so the path and the connection now
    // stand for two different files. The -wal goes along because its content belongs to that
    // database.
    ASSERT_TRUE(QFile::rename(path(), other_copy));
    QFile::rename(path() + u"-wal"_s, other_copy + u"-wal"_s);
    QFile::remove(path() + u"-shm"_s);
    {
        // Plays the second process: it finds no file at the path, starts a new one and records KO
        // there.
        HistoryStore other(path(), m_clock.fn());
        ASSERT_TRUE(other.record_scan({make_row(u"KO"_s, u"270108"_s, u"270205"_s, 0.4)}, ScanKind::Full, {}));
    }
    // The store has to notice that the file at the path is no longer the one it found damaged,
    // open the new file and write PEP there, without moving anything.
    ASSERT_TRUE(store->record_scan({make_row(u"PEP"_s, u"270108"_s, u"270205"_s, 0.3)}, ScanKind::Full, {}));
    // Just the copy made by hand and its -wal are there; a further copy would mean that the other
    // process's new file had been moved as well.
    EXPECT_EQ(QDir(m_home.state_dir()).entryList({u"history.sqlite.corrupt-*"_s}, QDir::Files, QDir::Name),
              (QStringList{QFileInfo(other_copy).fileName(), QFileInfo(other_copy).fileName() + u"-wal"_s}));
    // KO from the other process and PEP from this store are in one file. The inner query sorts the
    // tickers, so that the joined text has a fixed order.
    EXPECT_EQ(raw(path(), u"SELECT group_concat(ticker) FROM (SELECT ticker FROM scan_rows ORDER BY ticker)"_s),
              QVariantList{u"KO,PEP"_s});
    EXPECT_TRUE(logs.has(u"WARN History store "_s + path()
                         + u" cannot be read (damaged database) — another process has already replaced it"_s))
        << logs.lines().join(u'\n').toStdString();
}

TEST_F(HistoryStoreTest, OnlyTheLatestDamagedCopiesAreKept)
{
    QDir().mkpath(m_home.state_dir());
    // The content does not matter, since old copies are sorted out by their names.
    const auto touch = [&](const QString& name) {
        QFile f(m_home.state_dir() + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old copy");
    };
    const QString prefix = u"history.sqlite.corrupt-"_s;
    // Five old copies, one of them with a -wal. The stamp gives the order, and copies of the same
    // second are numbered, so 000002-2 and 000002-10 are the two latest of them.
    for (const char* stamp : {"20000101-000000", "20000101-000000-wal", "20000101-000001", "20000101-000002",
                              "20000101-000002-2", "20000101-000002-10"})
        touch(prefix + QLatin1String(stamp));
    {
        QFile garbage(path());
        ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray("not a database\n").repeated(300));
    }
    test::LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store->ok());
    QStringList left = QDir(m_home.state_dir()).entryList({prefix + u'*'}, QDir::Files, QDir::Name);
    // Counts all files with the prefix, so the -wal of the oldest copy must have gone together
    // with it.
    ASSERT_EQ(left.size(), HISTORY_CORRUPT_COPIES_KEPT) << left.join(u' ').toStdString();
    // The listing is in name order, where -10 stands before -2, and not in the order in which the
    // copies were made.
    EXPECT_EQ(left[0], prefix + u"20000101-000002-10"_s);
    EXPECT_EQ(left[1], prefix + u"20000101-000002-2"_s);
    EXPECT_FALSE(left[2].startsWith(prefix + u"2000"_s)) << "the copy just made";
    EXPECT_TRUE(logs.has(u"INFO Removed an older damaged history copy "_s + m_home.state_dir() + u'/' + prefix
                         + u"20000101-000000"_s))
        << logs.lines().join(u'\n').toStdString();
}

// The number of days for which all live samples are kept. A usable value is a positive whole
// number; anything else in the table below falls back to 30 without an error.
TEST(HistorySettings, RetentionDaysIsAnOptionalKeyThatSurvivesSaving)
{
    struct Case {
        const char* name;
        nlohmann::ordered_json value; // null: key absent
        int days;
    };
    // nullptr leaves the key out. The text "10" is refused although it could be read as a number,
    // and 36500 shows that a very long time is still accepted.
    const std::vector<Case> cases{
        {"absent", nullptr, 30}, {"set", 12, 12},    {"zero", 0, 30},   {"negative", -3, 30},
        {"fraction", 2.5, 30},   {"text", "10", 30}, {"huge", 1e9, 30}, {"a century", 36500, 36500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::ordered_json settings = DEFAULT_SETTINGS();
        if (!c.value.is_null())
            settings[HISTORY_RETENTION_DAYS_KEY] = c.value;
        EXPECT_EQ(history_retention_days(settings), c.days);
    }
    test::TempHome home;
    nlohmann::ordered_json settings = load_settings();
    // Loading does not add the key by itself, so a user's file keeps following the default until a
    // value is set. Saving must then carry the key through.
    EXPECT_FALSE(settings.contains(HISTORY_RETENTION_DAYS_KEY));
    settings[HISTORY_RETENTION_DAYS_KEY] = 45;
    save_settings(settings);
    EXPECT_EQ(history_retention_days(load_settings()), 45);
}

// ------------------------------------------------------------------ the writer thread

class HistoryWriterTest : public HistoryStoreTest {
protected:
    // Holds the file's write lock, as `sqlite3 history.sqlite VACUUM` or another
    // program's long transaction would; reading stays possible (WAL).
    struct Lock {
        explicit Lock(const QString& path)
        {
            db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"lock"_s);
            db.setDatabaseName(path);
            EXPECT_TRUE(db.open());
            // BEGIN IMMEDIATE takes the write lock at once, before anything is written. The query
            // object is gone after the line, but the transaction belongs to the connection and
            // lasts until COMMIT.
            EXPECT_TRUE(QSqlQuery(db).exec(u"BEGIN IMMEDIATE"_s));
        }
        void release()
        {
            // Makes a second call harmless: the destructor calls release() again after a test has
            // already let go of the lock.
            if (!db.isOpen())
                return;
            EXPECT_TRUE(QSqlQuery(db).exec(u"COMMIT"_s));
            db.close();
        }
        ~Lock()
        {
            release();
            // The member would otherwise still hold the connection when it is removed, which Qt
            // does not allow. The fixed name means that one Lock can exist at a time.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(u"lock"_s);
        }
        QSqlDatabase db;
    };

    int count(const QString& sql) const { return raw(path(), sql).value(0).toInt(); }
};

// The writer does its file work on its own thread. While the file is locked, scans wait without
// loss, samples wait up to a limit and reads go on.
TEST_F(HistoryWriterTest, ALockedFileNeverHoldsUpTheCallerAndLosesNoScan)
{
    // Three waiting batches make the limit easy to reach, and the short retry and timeout let the
    // writer report the lock and recover quickly.
    HistoryWriter::Options options;
    options.max_queued_samples = 3;
    options.retry_ms = 20;
    options.busy_timeout_ms = 10;
    HistoryWriter writer(path(), m_clock.fn(), options);
    // Waits until the writer has opened the file and made its tables; the lock taken below would
    // otherwise get in the way of that.
    writer.sync();
    ASSERT_TRUE(writer.ok());
    const ScanResult spy = make_row(u"SPY"_s, u"270108"_s, u"270205"_s, 0.30);

    test::LogCapture logs;
    Lock lock(path());
    // Every call only queues: each returns while the lock is still held.
    writer.record_scan({spy}, ScanKind::Full, {}, {}, u"app"_s);
    const QString busy = u"WARN History store "_s + path()
        + u" is locked (database is locked) — scans wait and are "
          "retried, live samples wait or are dropped"_s;
    // The warning proves that the scan's write has been tried and is stuck, so the batches offered
    // next really queue up behind it.
    ASSERT_TRUE(test::wait_until([&] { return logs.has(busy); })) << logs.lines().join(u'\n').toStdString();
    // 61 s and a new figure per batch, so no sample is refused by the sampling limits. Of 0.31 to
    // 0.36 the first three are dropped for lack of room, and 0.34 to 0.36 wait.
    for (int i = 1; i <= 6; ++i) {
        m_clock.now = m_clock.now.addSecs(61);
        ScanResult live = spy;
        live.fwd_factor = 0.30 + 0.01 * i;
        writer.offer_live_samples({live});
    }
    EXPECT_EQ(writer.dropped_samples(), 3) << "three batches may wait; the oldest went";
    // Reads do not wait behind the stalled write.
    std::optional<TickerTrends> trends;
    writer.read_trends({u"SPY"_s}, 10, {}, [&](TickerTrends t) { trends = std::move(t); });
    // The answer comes through this thread's event loop, so the wait has to go on until the
    // callback has filled trends.
    ASSERT_TRUE(test::wait_until([&] { return trends.has_value(); }));
    // An empty answer, not a missing one: the read ran and saw the file as it was before the stuck
    // scan.
    EXPECT_TRUE(trends->isEmpty());
    EXPECT_EQ(count(u"SELECT count(*) FROM scan_rows"_s), 0) << "nothing written while the lock is held";

    lock.release();
    // Lets the queue run dry before counting; the release alone does not mean that the waiting
    // writes are done.
    writer.sync();
    EXPECT_EQ(count(u"SELECT count(*) FROM scan_rows"_s), 1) << "the scan was kept and written";
    // The three batches that waited: 0.34, 0.35, 0.36, a minute apart.
    EXPECT_EQ(raw(path(), u"SELECT fwd_factor FROM live_samples ORDER BY time"_s),
              (QVariantList{0.30 + 0.01 * 4, 0.30 + 0.01 * 5, 0.30 + 0.01 * 6}));
    // The write was retried many times meanwhile, yet the lock is warned about once, and one line
    // on recovery sums up what was dropped.
    EXPECT_EQ(logs.lines().filter(u"WARN"_s).size(), 1) << logs.lines().join(u'\n').toStdString();
    EXPECT_TRUE(logs.has(u"INFO History writes work again (3 live sample(s) dropped meanwhile)"_s))
        << logs.lines().join(u'\n').toStdString();
}

TEST_F(HistoryWriterTest, TrendsAnswerOnTheCallersThreadAndRetentionRunsAtStart)
{
    const QTimeZone ny("America/New_York");
    m_clock.now = QDateTime(QDate(2026, 12, 15), QTime(16, 0), ny);
    {
        auto store = open();
        const ScanResult row = make_row(u"SPY"_s, u"270108"_s, u"270205"_s, 0.1);
        // Two samples of one New York day 75 days before the clock's date, well past the 30 days
        // kept by default, so folding must leave one of them.
        for (int minute : {0, 5}) {
            ScanResult r = row;
            r.fwd_factor += minute;
            ASSERT_EQ(store->offer_live_samples({r}, QDateTime(QDate(2026, 10, 1), QTime(10, minute), ny)), 1);
        }
    }
    test::LogCapture logs;
    // Opened with default options and no request to fold: the check on live_samples below shows
    // that the writer does it by itself.
    HistoryWriter writer(path(), m_clock.fn());
    QThread* asked_on = nullptr;
    std::optional<TickerTrends> trends;
    writer.read_trends({u"SPY"_s}, 10, {}, [&](TickerTrends t) {
        asked_on = QThread::currentThread();
        trends = std::move(t);
    });
    writer.sync();
    // sync() has waited for the writer thread, so the answer is ready, but the callback must not
    // run there. It is delivered when this thread handles its events, which lets a caller touch
    // its own objects without locking.
    EXPECT_FALSE(trends.has_value()) << "delivered through this thread's event loop";
    QCoreApplication::processEvents();
    ASSERT_TRUE(trends.has_value());
    EXPECT_EQ(asked_on, QThread::currentThread());
    EXPECT_EQ(count(u"SELECT count(*) FROM live_samples"_s), 1);
    EXPECT_TRUE(
        logs.has(u"INFO History: folded 1 live sample(s) older than 30 day(s) into one figure per row and day"_s))
        << logs.lines().join(u'\n').toStdString();
}

} // namespace

// Version 3 had one daily figure per ticker; version 4 keeps one per ticker and pair of dtes. Old
// rows know no pair, so they are stored with 0/0 and read as the first configured pair.
TEST_F(HistoryStoreTest, VersionThreeFileKeepsEveryRowAsTheFirstPair)
{
    QDir().mkpath(m_home.state_dir());
    const QTimeZone ny("America/New_York");
    const auto secs = [&](int day, int hour) {
        return QString::number(QDateTime(QDate(2026, 12, day), QTime(hour, 0), ny).toSecsSinceEpoch());
    };
    const QString legs = u"'2027-01-08', '2027-02-05', 100, 60, 1, 1.1, 2, 2.2, 0.3, 0.25, 0.2"_s;
    // A version 3 file is the version 2 tables plus ticker_days, filled here with the figures that
    // the scan and the sample would have given.
    for (const QString& sql : version_two_tables()
             + QStringList{
                 u"CREATE TABLE ticker_days (day TEXT NOT NULL, ticker TEXT NOT NULL, time REAL NOT NULL, "
                 "fwd_factor REAL NOT NULL, PRIMARY KEY (day, ticker)) WITHOUT ROWID"_s,
                 u"INSERT INTO scans VALUES (1, %1, 'full', 'app', '{}', '', 2)"_s.arg(secs(11, 10)),
                 u"INSERT INTO scan_rows VALUES (1, %1, 'SPY', %2, 0.10, 1.05)"_s.arg(secs(11, 10), legs),
                 u"INSERT INTO scan_rows VALUES (1, %1, 'QQQ', %2, 0.50, 1.05)"_s.arg(secs(11, 10), legs),
                 u"INSERT INTO live_samples VALUES (%1, 'SPY', %2, 0.20, 1.05)"_s.arg(secs(14, 10), legs),
                 u"INSERT INTO ticker_days VALUES ('2026-12-11', 'SPY', %1, 0.10)"_s.arg(secs(11, 10)),
                 u"INSERT INTO ticker_days VALUES ('2026-12-11', 'QQQ', %1, 0.50)"_s.arg(secs(11, 10)),
                 u"INSERT INTO ticker_days VALUES ('2026-12-14', 'SPY', %1, 0.20)"_s.arg(secs(14, 10)),
                 u"PRAGMA user_version = 3"_s,
             })
        raw(path(), sql);
    m_clock.now = QDateTime(QDate(2026, 12, 15), QTime(16, 0), ny);
    test::LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store->ok());
    EXPECT_TRUE(logs.has(u"History store "_s + path() + u" upgraded from schema 3 to 4"_s))
        << logs.lines().join(u'\n').toStdString();
    for (const QString& table : {u"scan_rows"_s, u"live_samples"_s, u"ticker_pair_days"_s}) {
        SCOPED_TRACE(table.toStdString());
        // Comparing the rows of pair 0/0 with all rows shows that none got another pair; the fixed
        // counts below rule out that both numbers are zero.
        EXPECT_EQ(raw(path(), u"SELECT count(*) FROM %1 WHERE pair_front = 0 AND pair_back = 0"_s.arg(table)),
                  raw(path(), u"SELECT count(*) FROM %1"_s.arg(table)))
            << "every row kept, of no pair";
    }
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM scan_rows"_s).value(0).toInt(), 2);
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM live_samples"_s).value(0).toInt(), 1);
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM ticker_pair_days"_s).value(0).toInt(), 3);

    // Read as the first pair, and that pair's new figures go on from them.
    const DtePair first{21, 45};
    const DtePair later{60, 90};
    // The third argument is the pair wanted, the fourth the pair that takes in rows stored without
    // one. As they are equal here, the old figures of the 11th and 14th appear under 21/45.
    EXPECT_EQ(store->daily_trend(u"SPY"_s, 10, first, first), (std::vector<double>{0.10, 0.20}));
    ScanResult near = make_row(u"SPY"_s, u"270108"_s, u"270205"_s, 0.30);
    near.pair = first;
    ScanResult far = make_row(u"SPY"_s, u"270219"_s, u"270319"_s, 0.70);
    far.pair = later;
    ASSERT_TRUE(store->record_scan({near, far}, ScanKind::Full, {}));
    EXPECT_EQ(store->daily_trend(u"SPY"_s, 10, first, first), (std::vector<double>{0.10, 0.20, 0.30}));
    // The old rows are not part of the later pair, so its trend begins with the new scan.
    EXPECT_EQ(store->daily_trend(u"SPY"_s, 10, later, first), (std::vector<double>{0.70}));
    const TickerTrends trends = store->daily_trends({u"SPY"_s, u"QQQ"_s}, 10, {}, first);
    // With pairs in use the key is the ticker followed by front/back, so one ticker can have
    // several entries. QQQ has just its old 0.50, which shows up under the first pair.
    EXPECT_EQ(trends,
              (TickerTrends{{u"SPY 21/45"_s, {0.10, 0.20, 0.30}}, {u"SPY 60/90"_s, {0.70}}, {u"QQQ 21/45"_s, {0.50}}}));
    // near carries the pair 21/45 while the old rows have 0/0; the series still joins them, since
    // their ticker and expirations are the same.
    EXPECT_EQ(store->series(near).size(), 3u) << "the old scan, the old sample and the new scan";
}

// Two pairs of one ticker must not overwrite each other's figure of the day, although their
// expirations are equal in this test. Rows without a pair are given to the first pair when read.
TEST_F(HistoryStoreTest, TrendsAreKeptPerTickerAndPair)
{
    const QTimeZone ny("America/New_York");
    auto store = open();
    const auto row = [](const QString& ticker, DtePair pair, double ff) {
        ScanResult r = make_row(ticker, u"270108"_s, u"270205"_s, ff);
        r.pair = pair;
        return r;
    };
    const auto scan_at = [&](int day, int hour, const QList<ScanResult>& rows) {
        ASSERT_TRUE(store->record_scan(rows, ScanKind::Full, {}, {}, u"app"_s,
                                       QDateTime(QDate(2026, 12, day), QTime(hour, 0), ny)));
    };
    // Both pairs are recorded at the same time for the same ticker, so nothing but the pair tells
    // their daily figures apart.
    scan_at(11, 10, {row(u"SPY"_s, {30, 60}, 0.1), row(u"SPY"_s, {60, 90}, 0.5)});
    // A row saved before pairs, later the same day: the first pair's figure of that day.
    scan_at(11, 12, {row(u"SPY"_s, {}, 0.15)});
    scan_at(14, 10, {row(u"SPY"_s, {30, 60}, 0.2), row(u"SPY"_s, {60, 90}, 0.6)});
    // Three for the 11th, namely 30/60, 60/90 and the row without a pair, and two for the 14th.
    // The pairless figure has a row of its own and did not replace the 0.1 of 30/60 in the file.
    EXPECT_EQ(raw(path(), u"SELECT count(*) FROM ticker_pair_days"_s).value(0).toInt(), 5);

    struct Case {
        const char* name;
        DtePair first;
        TickerTrends trends;
    };
    // The same file gives three answers, so the choice is made at reading. With 30/60 first, the
    // pairless 0.15 of 12:00 is later than that pair's 0.1 of 10:00 and takes its place; with
    // 60/90 first it takes the place of 0.5 instead. Without a first pair it stays apart, under
    // the bare ticker.
    const std::vector<Case> cases{
        {"first pair 30/60", {30, 60}, {{u"SPY 30/60"_s, {0.15, 0.2}}, {u"SPY 60/90"_s, {0.5, 0.6}}}},
        {"first pair 60/90", {60, 90}, {{u"SPY 30/60"_s, {0.1, 0.2}}, {u"SPY 60/90"_s, {0.15, 0.6}}}},
        {"no first pair", {}, {{u"SPY 30/60"_s, {0.1, 0.2}}, {u"SPY 60/90"_s, {0.5, 0.6}}, {u"SPY"_s, {0.15}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store->daily_trends({u"SPY"_s}, 10, QDateTime(QDate(2026, 12, 15), QTime(9, 0), ny), c.first),
                  c.trends);
    }
}
