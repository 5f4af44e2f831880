/*
 * Keeps scan rows and live samples in an SQLite file and reads them back as time series and daily
 * trends. Opening checks the tables against the file's version, migrates an older file and moves a
 * damaged one aside. record_scan and offer_live_samples each write in one transaction through
 * _write_rows, which also updates the daily figures that daily_trends reads; fold_live_samples
 * thins old samples. Failures go through _failed, which remembers damage so that the next write
 * begins with a recovery. The connection belongs to the thread that made the store.
 */
#include "history/history_store.h"

#include "base/applog.h"
#include "core/ff_alerts.h"
#include "core/market_clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cmath>

#include <sys/stat.h>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// SQLite's primary result codes that matter here.
constexpr int SQLITE_BUSY_CODE = 5;
// A conflict inside one connection or a shared cache, where BUSY is a conflict with another
// connection; is_busy_code accepts both.
constexpr int SQLITE_LOCKED_CODE = 6;
// Also set by _check_shape when a table or column is absent, so a file with the wrong tables is
// handled like a broken one.
constexpr int SQLITE_CORRUPT_CODE = 11;
constexpr int SQLITE_NOTADB_CODE = 26;

// Settings keys that change which rows a scan finds and how they are priced.
const char* const SHAPING_KEYS[] = {
    "csv_path",
    "front_dte",
    "back_dte",
    "front_dte_flex",
    "back_dte_flex",
    "iv_method",
    "min_price",
    "min_market_cap_b",
    "filter_front_earnings",
    "filter_back_earnings",
    "filter_front_dividend",
    "filter_back_dividend",
    "filter_unknown_earnings",
    "structure",
    "extra_dte_pairs",
};

// Each step takes the schema from version i to i + 1, in one transaction.
// Version 1 kept the completed scans; version 2 added the live samples;
// version 3 the last figure of each ticker and New York day, so the trend
// column reads a few thousand rows rather than every sample, and a time index
// for folding old samples; version 4 the rows' expiration pair by target days,
// the daily figures then kept per ticker and pair. Rows from before it keep
// pair 0/0, read as the first pair of the settings in force.
// NOLINTBEGIN(bugprone-suspicious-missing-comma): long statements run over lines.
const char* const MIGRATIONS[][7] = {
    {
        "CREATE TABLE scans (id INTEGER PRIMARY KEY, time REAL NOT NULL, kind TEXT NOT NULL, source TEXT NOT NULL, "
        "settings TEXT NOT NULL, targets TEXT NOT NULL, row_count INTEGER NOT NULL)",
        "CREATE TABLE scan_rows (scan_id INTEGER NOT NULL REFERENCES scans(id) ON DELETE CASCADE, time REAL NOT NULL, "
        "ticker TEXT NOT NULL, front_exp TEXT NOT NULL, back_exp TEXT NOT NULL, strike REAL, price REAL, f_bid REAL, "
        "f_ask REAL, b_bid REAL, b_ask REAL, front_iv REAL, back_iv REAL, fwd_iv REAL, fwd_factor REAL, debit REAL)",
        "CREATE INDEX scan_rows_pair ON scan_rows (ticker, front_exp, back_exp, time)",
        "CREATE INDEX scan_rows_ticker ON scan_rows (ticker, time)",
        nullptr,
        nullptr,
        nullptr,
    },
    {
        "CREATE TABLE live_samples (time REAL NOT NULL, ticker TEXT NOT NULL, front_exp TEXT NOT NULL, "
        "back_exp TEXT NOT NULL, strike REAL, price REAL, f_bid REAL, f_ask REAL, b_bid REAL, b_ask REAL, "
        "front_iv REAL, back_iv REAL, fwd_iv REAL, fwd_factor REAL, debit REAL)",
        "CREATE INDEX live_samples_pair ON live_samples (ticker, front_exp, back_exp, time)",
        "CREATE INDEX live_samples_ticker ON live_samples (ticker, time)",
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    },
    {
        "CREATE TABLE ticker_days (day TEXT NOT NULL, ticker TEXT NOT NULL, time REAL NOT NULL, "
        "fwd_factor REAL NOT NULL, PRIMARY KEY (day, ticker)) WITHOUT ROWID",
        "CREATE INDEX live_samples_time ON live_samples (time)",
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    },
    {
        "ALTER TABLE scan_rows ADD COLUMN pair_front INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE scan_rows ADD COLUMN pair_back INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE live_samples ADD COLUMN pair_front INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE live_samples ADD COLUMN pair_back INTEGER NOT NULL DEFAULT 0",
        "CREATE TABLE ticker_pair_days (day TEXT NOT NULL, ticker TEXT NOT NULL, pair_front INTEGER NOT NULL, "
        "pair_back INTEGER NOT NULL, time REAL NOT NULL, fwd_factor REAL NOT NULL, "
        "PRIMARY KEY (day, ticker, pair_front, pair_back)) WITHOUT ROWID",
        "INSERT INTO ticker_pair_days SELECT day, ticker, 0, 0, time, fwd_factor FROM ticker_days",
        "DROP TABLE ticker_days",
    },
};
// NOLINTEND(bugprone-suspicious-missing-comma)
static_assert(std::size(MIGRATIONS) == HISTORY_SCHEMA_VERSION);

// The columns each table must have from the version that made it; a file of a
// known version whose tables lack one is treated as damaged.
struct TableShape {
    // The first schema version that has these columns.
    int since;
    int until; // the last version that has it
    const char* table;
    // Names separated by single blanks; _check_shape splits them and looks for each one. Extra
    // columns in the file do no harm.
    const char* columns;
};
// Follows the schema version, so an entry marked with it stays required when a migration is added.
// An entry for a table that a migration drops needs a fixed number instead.
constexpr int STILL = HISTORY_SCHEMA_VERSION;
// A table that gained columns has one entry per step. A version 3 file is held to the base columns
// of scans, scan_rows and live_samples and to ticker_days, but not to the pair columns, which
// begin at 4.
const TableShape SHAPES[] = {
    {1, STILL, "scans", "id time kind source settings targets row_count"},
    {1, STILL, "scan_rows",
     "scan_id time ticker front_exp back_exp strike price f_bid f_ask b_bid b_ask front_iv back_iv fwd_iv "
     "fwd_factor debit"},
    {2, STILL, "live_samples",
     "time ticker front_exp back_exp strike price f_bid f_ask b_bid b_ask front_iv back_iv fwd_iv fwd_factor debit"},
    {3, 3, "ticker_days", "day ticker time fwd_factor"},
    {4, STILL, "scan_rows", "pair_front pair_back"},
    {4, STILL, "live_samples", "pair_front pair_back"},
    {4, STILL, "ticker_pair_days", "day ticker pair_front pair_back time fwd_factor"},
};

// `excluded` is the row being offered. The WHERE clause makes the newest figure win whatever the
// order of writing: an older time leaves the stored row alone, an equal or later one replaces it.
const QString UPSERT_TICKER_DAY =
    u"INSERT INTO ticker_pair_days (day, ticker, pair_front, pair_back, time, fwd_factor) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (day, ticker, pair_front, pair_back) DO UPDATE SET time = excluded.time, "
    "fwd_factor = excluded.fwd_factor WHERE excluded.time >= ticker_pair_days.time"_s;

// Fifteen columns in the order in which _write_rows binds them and ticker_series reads them by
// index, time at 0 and debit at 14. A change here has to be made in both.
const QString ROW_COLUMNS = u"time, ticker, front_exp, back_exp, strike, price, f_bid, f_ask, b_bid, b_ask, "
                            "front_iv, back_iv, fwd_iv, fwd_factor, debit"_s;
// Version 4's columns after those.
const QString PAIR_COLUMNS = u"pair_front, pair_back"_s;

// SQLite's extended codes carry the primary one in their low byte: 517, a kind of BUSY, & 0xff
// gives 5. A code that is not a number gives 0, which counts as neither busy nor damaged.
int native_code(const QSqlError& error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? (code & 0xff) : 0;
}

// Prefers the database's own message over Qt's combined text, and never returns an empty string,
// so a log line has a reason to show.
QString error_text(const QSqlError& error)
{
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? u"unknown error"_s : text;
}

// These two codes alone lead to moving the file aside; any other failure leaves it where it is.
bool is_damaged(int code)
{
    return code == SQLITE_CORRUPT_CODE || code == SQLITE_NOTADB_CODE;
}

double epoch_secs(const QDateTime& t)
{
    return double(t.toMSecsSinceEpoch()) / 1000.0;
}

// Rounds to the nearest millisecond, because a time stored as a floating-point number of seconds
// can come back a hair below its value and truncation would then lose a millisecond.
QDateTime from_epoch_secs(double secs)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(secs * 1000.0)), QTimeZone::utc());
}

// Identifies one calendar for the sampling limits in m_last. Seventeen significant digits tell any
// two different strikes apart.
QString sample_key(const ScanResult& row)
{
    return row.ticker % u'|' % row.front_sym % u'|' % row.back_sym % u'|' % QString::number(row.strike, 'g', 17);
}

QString iso(const QDate& date)
{
    return date.toString(Qt::ISODate);
}

// The New York day that a moment falls on, which is what the daily figures are filed under: 02:00
// UTC in January still belongs to the day before.
QDate ny_date(double secs)
{
    return from_epoch_secs(secs).toTimeZone(NY).date();
}

// The last finite figure of each ticker and pair among `rows`.
template <typename Rows, typename RowOf>
std::vector<DayFigure> last_per_ticker(const Rows& rows, RowOf row_of, double secs)
{
    // All rows of one write share one moment, hence one day.
    const QString day = iso(ny_date(secs));
    QHash<QString, DayFigure> last;
    for (const auto& item : rows) {
        const ScanResult& row = row_of(item);
        // A later row with the same ticker and pair overwrites the earlier one, so the last finite
        // figure stands. Rows without a figure are passed over and cannot erase one.
        if (std::isfinite(row.fwd_factor))
            last.insert(row.ticker % u'|' % row.pair.label(),
                        DayFigure{day, row.ticker, row.pair, secs, row.fwd_factor});
    }
    return std::vector<DayFigure>(last.cbegin(), last.cend());
}

} // namespace

// Example: in ".SPY261218C500" the loop eats "500" and stops after the C, so i = 11; the date then
// starts at 11 - 7 = 4, and "261218" reads as 2026-12-18. Anything that does not fit this form
// gives nothing.
std::optional<QDate> option_symbol_expiration(const QString& symbol)
{
    // ".ROOT" + YYMMDD + C|P + strike, read from the end: the root may itself
    // end in digits (adjusted roots), the date never moves. A hand-written
    // reader: a scan records thousands of rows on the GUI thread.
    qsizetype i = symbol.size();
    // Tests the lower bound itself, so the scan may look to the left of the first character.
    const auto digit = [&](qsizetype at) { return at >= 0 && symbol[at] >= u'0' && symbol[at] <= u'9'; };
    bool dot = false;
    const qsizetype strike_end = i;
    // Moves left over the strike: digits, and at most one decimal point, which needs a digit
    // before it. "12.5" is taken whole, while in "C.5" the loop stops at the point and the symbol
    // is refused below.
    while (i > 0 && (digit(i - 1) || (symbol[i - 1] == u'.' && !dot && i - 1 > 0 && digit(i - 2)))) {
        dot = dot || symbol[i - 1] == u'.';
        --i;
    }
    // The order of the tests matters: with no strike i still equals the size, and symbol[i] would
    // lie past the end. The test i < 8 leaves room for the dot, six digits and the C or P.
    if (i == strike_end || symbol[i] == u'.' || i < 8 || (symbol[i - 1] != u'C' && symbol[i - 1] != u'P'))
        return std::nullopt;
    const qsizetype date_at = i - 7;
    for (qsizetype k = date_at; k < date_at + 6; ++k) {
        if (!digit(k))
            return std::nullopt;
    }
    // At least one root letter after the leading dot.
    if (symbol[0] != u'.' || date_at < 2 || !(symbol[1] >= u'A' && symbol[1] <= u'Z'))
        return std::nullopt;
    const auto two = [&](qsizetype at) {
        return (symbol[at].unicode() - u'0') * 10 + (symbol[at + 1].unicode() - u'0');
    };
    // Two-digit years are read as 20YY. QDate takes impossible values such as month 13 without
    // complaint, so the validity test after it is needed.
    const QDate date(2000 + two(date_at), two(date_at + 2), two(date_at + 4));
    if (!date.isValid())
        return std::nullopt;
    return date;
}

// Prefers the dates in the option symbols and counts days from the scan for a side whose symbol
// does not parse. The two sides are judged separately, so one can come from its symbol and the
// other from its day count.
std::pair<QString, QString> row_expirations(const ScanResult& row, const QDateTime& scan_time)
{
    const std::optional<QDate> front = option_symbol_expiration(row.front_sym);
    const std::optional<QDate> back = option_symbol_expiration(row.back_sym);
    if (front && back)
        return {iso(*front), iso(*back)};
    // The scan counts whole days from its moment to the expiration's local
    // midnight, so past midnight the count is one short of the date difference.
    const QDateTime local = scan_time.toLocalTime();
    // Example: a scan on the 15th at 10:00 sees 2 whole days to midnight of the 18th, so 15 + 2 +
    // 1 gives the 18th. Exactly at midnight the count is 3 and nothing is added.
    const int past_midnight = local.time().msecsSinceStartOfDay() > 0 ? 1 : 0;
    const auto pick = [&](const std::optional<QDate>& date, int dte) {
        return iso(date ? *date : local.date().addDays(dte + past_midnight));
    };
    return {pick(front, row.front_dte), pick(back, row.back_dte)};
}

// ------------------------------------------------------------------ opening

QString HistoryStore::default_path()
{
    return CONFIG_DIR() + u"/history.sqlite"_s;
}

HistoryStore::HistoryStore(const QString& path) : HistoryStore(path, DateTimeClock{}) {}

HistoryStore::HistoryStore(const QString& path, DateTimeClock clock) : HistoryStore(path, std::move(clock), Options{})
{
}

// Qt allows a database connection to be used only from the thread that created it. The check is a
// Q_ASSERT_X, so it vanishes in builds without assertions.
#define KESTRIVE_ASSERT_STORE_THREAD()                                                                                 \
    Q_ASSERT_X(QThread::currentThread() == m_thread, Q_FUNC_INFO, "history store used off the thread that made it")

// Opens the file at once; a failure does not throw but leaves m_ok false, and the other methods
// then do nothing.
HistoryStore::HistoryStore(const QString& path, DateTimeClock clock, Options options)
    : m_path(path), m_options(options), m_connection(), m_thread(QThread::currentThread()), m_clock(std::move(clock))
{
    // Qt's connection names are shared by the whole process, and adding a name that exists
    // replaces the older connection. The counter gives each store its own, even when stores are
    // made on several threads.
    static std::atomic<quint64> next{0};
    m_connection = u"kestrive-history-%1"_s.arg(next.fetch_add(1));
    m_ok = _open();
}

HistoryStore::~HistoryStore()
{
    KESTRIVE_ASSERT_STORE_THREAD();
    _close();
}

bool HistoryStore::ok() const
{
    return m_ok;
}

bool HistoryStore::is_busy_code(int code)
{
    return code == SQLITE_BUSY_CODE || code == SQLITE_LOCKED_CODE;
}

// Device and inode identify the file itself, not its name, so _move_aside can tell whether the
// path still leads to the file that was opened. A failed stat leaves the result not valid.
HistoryStore::FileId HistoryStore::file_id(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return FileId{quint64(st.st_dev), quint64(st.st_ino), true};
}

// An empty clock function means the system's time.
QDateTime HistoryStore::_now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

// May be called at any time, also twice or after a failed opening: without a registered connection
// it returns at once.
void HistoryStore::_close()
{
    if (!QSqlDatabase::contains(m_connection))
        return;
    {
        // The handle has to be gone before removeDatabase, which warns about a connection still in
        // use; the inner block ends its life in time. The `false` keeps the call from opening the
        // connection again.
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

// Runs one statement that returns no rows. `error` and `code` may be null, as in the rollbacks,
// whose own failure must not overwrite the reason for rolling back.
bool HistoryStore::_exec(const QString& sql, QString* error, int* code) const
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (query.exec(sql))
        return true;
    if (error)
        *error = error_text(query.lastError());
    if (code)
        *code = native_code(query.lastError());
    return false;
}

// Reads the version number that SQLite keeps in the file's header; a new file says 0. Both
// pointers must be valid here, unlike in _exec.
std::optional<int> HistoryStore::_user_version(QString* error, int* code)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(u"PRAGMA user_version"_s) || !query.next()) {
        *error = error_text(query.lastError());
        *code = native_code(query.lastError());
        return std::nullopt;
    }
    const int v = query.value(0).toInt();
    // Ends the read now, so that it cannot hold up a later commit.
    query.finish();
    return v;
}

// Compares the tables in the file with the entries of SHAPES that apply to `version`. At version 0
// no entry applies, so a new file passes.
bool HistoryStore::_check_shape(int version, QString* error, int* code)
{
    for (const TableShape& shape : SHAPES) {
        if (shape.since > version || shape.until < version)
            continue;
        const QString table = QString::fromLatin1(shape.table);
        QSqlQuery query(QSqlDatabase::database(m_connection, false));
        if (!query.exec(u"PRAGMA table_info(%1)"_s.arg(table))) {
            *error = error_text(query.lastError());
            *code = native_code(query.lastError());
            return false;
        }
        QSet<QString> have;
        while (query.next())
            have.insert(query.value(1).toString());
        query.finish();
        // table_info returns no rows rather than an error for a table that does not exist.
        if (have.isEmpty()) {
            *error = u"schema version %1 without its table %2"_s.arg(version).arg(table);
            *code = SQLITE_CORRUPT_CODE;
            return false;
        }
        for (const QString& column : QString::fromLatin1(shape.columns).split(u' ')) {
            if (!have.contains(column)) {
                *error = u"table %1 has no column %2"_s.arg(table, column);
                *code = SQLITE_CORRUPT_CODE;
                return false;
            }
        }
    }
    return true;
}

// Registers the connection, opens the file and brings it to a usable state. On failure the
// connection stays registered, and the caller has to run _close before it tries again or touches
// the file.
bool HistoryStore::_open_connection(QString* error, int* code)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_connection);
    if (!db.isValid()) {
        *error = u"the Qt SQLite driver (libqt6sql6-sqlite) is not installed"_s;
        *code = 0;
        return false;
    }
    db.setDatabaseName(m_path);
    // The busy timeout makes SQLite wait for another process's lock that long before it reports
    // BUSY.
    db.setConnectOptions(u"%1QSQLITE_BUSY_TIMEOUT=%2"_s.arg(
        m_options.read_only ? u"QSQLITE_OPEN_READONLY;"_s : QString(), QString::number(m_options.busy_timeout_ms)));
    if (!db.open()) {
        *error = error_text(db.lastError());
        *code = native_code(db.lastError());
        return false;
    }
    // SQLite holds the file open from here: this is the file any damage found later is in.
    m_file = file_id(m_path);
    if (m_options.read_only) {
        const std::optional<int> version = _user_version(error, code);
        if (!version)
            return false;
        if (*version > HISTORY_SCHEMA_VERSION) {
            *error = u"schema version %1 is newer than this program's %2"_s.arg(*version).arg(HISTORY_SCHEMA_VERSION);
            *code = 0;
            return false;
        }
        m_version = *version;
        return _check_shape(m_version, error, code);
    }
    // The first statements read the file: a file that is no database fails here.
    QSqlQuery query(db);
    if (!query.exec(u"PRAGMA journal_mode=WAL"_s) || !query.next()) {
        *error = error_text(query.lastError());
        *code = native_code(query.lastError());
        return false;
    }
    const QString mode = query.value(0).toString();
    query.finish(); // an open statement would block the migration's commit
    if (mode.compare(u"wal"_s, Qt::CaseInsensitive) != 0)
        log().warning(u"History store %1 is not in WAL mode (%2)"_s.arg(m_path, mode));
    // A scan's rows and their indexes fit the page cache (8 MiB) in one go.
    return _exec(u"PRAGMA synchronous=NORMAL"_s, error, code) && _exec(u"PRAGMA foreign_keys=ON"_s, error, code)
        && _exec(u"PRAGMA cache_size=-8192"_s, error, code) && _migrate(error, code);
}

// Fills the daily figures from the rows already stored, for a file that had none. It runs inside
// the migration's transaction, after the step that creates ticker_pair_days, into which the result
// goes.
bool HistoryStore::_fill_ticker_days(QString* error, int* code)
{
    // Each ticker's last figure per hour first (New York's offset is whole
    // hours, so an hour never straddles two of its days), then per day.
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    // With a single max() SQLite takes the other plain columns from the row that holds the
    // maximum, so fwd_factor is the figure at that latest time. Grouping by hour leaves far fewer
    // rows to convert to New York days.
    if (!query.exec(u"SELECT ticker, CAST(time / 3600 AS INTEGER) AS hour, max(time), fwd_factor FROM ("
                    "SELECT ticker, time, fwd_factor FROM scan_rows WHERE fwd_factor IS NOT NULL UNION ALL "
                    "SELECT ticker, time, fwd_factor FROM live_samples WHERE fwd_factor IS NOT NULL) "
                    "GROUP BY ticker, hour"_s)) {
        *error = error_text(query.lastError());
        *code = native_code(query.lastError());
        return false;
    }
    // One time zone conversion per hour of history instead of one per row; tickers share the
    // hours.
    QHash<qint64, QString> day_of_hour;
    QHash<QString, DayFigure> last;
    while (query.next()) {
        const QString ticker = query.value(0).toString();
        const qint64 hour = query.value(1).toLongLong();
        const double time = query.value(2).toDouble();
        auto day = day_of_hour.constFind(hour);
        if (day == day_of_hour.cend())
            day = day_of_hour.insert(hour, iso(ny_date(double(hour) * 3600.0)));
        const QString key = *day % u'|' % ticker;
        const auto it = last.constFind(key);
        // Compares times, so the result does not depend on the order in which the groups arrive.
        if (it == last.cend() || it->time <= time)
            last.insert(key, DayFigure{*day, ticker, DtePair{}, time, query.value(3).toDouble()});
    }
    query.finish();
    return _upsert_ticker_days(std::vector<DayFigure>(last.cbegin(), last.cend()), error, code);
}

// Brings the file to the current schema in one transaction: all missing steps, the daily figures
// and the new version number are committed together, or a rollback leaves the file at its old
// version.
bool HistoryStore::_migrate(QString* error, int* code)
{
    std::optional<int> current = _user_version(error, code);
    if (!current)
        return false;
    // Code 0 marks this as no damage, so _open leaves a newer program's file in place instead of
    // moving it aside.
    if (*current > HISTORY_SCHEMA_VERSION) {
        *error = u"schema version %1 is newer than this program's %2"_s.arg(*current).arg(HISTORY_SCHEMA_VERSION);
        *code = 0;
        return false;
    }
    // A file of a known version must hold that version's tables before
    // anything is added to it or read from it.
    if (!_check_shape(*current, error, code))
        return false;
    if (*current == HISTORY_SCHEMA_VERSION)
        return true;
    // Another process may be migrating the same file: take the write lock,
    // then read the version again.
    if (!_exec(u"BEGIN IMMEDIATE"_s, error, code))
        return false;
    // If another process has finished the upgrade while this one waited for the lock, the version
    // is now current and the loop below has no step to run.
    current = _user_version(error, code);
    if (!current) {
        _exec(u"ROLLBACK"_s);
        return false;
    }
    const int from = *current;
    for (int v = from; v < HISTORY_SCHEMA_VERSION; ++v) {
        // MIGRATIONS[v] leads from v to v + 1: a version 2 file runs entries 2 and 3. The null
        // entries only pad the shorter steps.
        for (const char* sql : MIGRATIONS[v]) {
            if (sql && !_exec(QString::fromLatin1(sql), error, code)) {
                _exec(u"ROLLBACK"_s);
                return false;
            }
        }
    }
    // Rows from before the daily figures: theirs, all of pair 0/0.
    if (from < 3 && !_fill_ticker_days(error, code)) {
        _exec(u"ROLLBACK"_s);
        return false;
    }
    // The version number is part of the transaction, so it has to be set before the commit; set
    // afterwards, a crash in between would leave new tables under an old number.
    if (!_exec(u"PRAGMA user_version=%1"_s.arg(HISTORY_SCHEMA_VERSION), error, code)
        || !_exec(u"COMMIT"_s, error, code)) {
        _exec(u"ROLLBACK"_s);
        return false;
    }
    // A new file starts at 0 and is not reported as an upgrade.
    if (from > 0)
        log().info(
            u"History store %1 upgraded from schema %2 to %3"_s.arg(m_path).arg(from).arg(HISTORY_SCHEMA_VERSION));
    return true;
}

// Renames the damaged file out of the way so that _open can create a new one. The connection must
// be closed first. When the rename fails or the file is no longer the same one, the path is left
// alone.
void HistoryStore::_move_aside(const QString& why)
{
    // Only the file this store found damaged: another process may already
    // have moved it and started a new one under the same name.
    const FileId now = file_id(m_path);
    if (!m_file.valid || !now.valid || !(now == m_file)) {
        log().warning(
            u"History store %1 cannot be read (%2) — another process has already replaced it"_s.arg(m_path, why));
        return;
    }
    // Never over an earlier copy: it may be the only one of older data.
    const QString stem = m_path + u".corrupt-"_s + QDateTime::currentDateTime().toString(u"yyyyMMdd-HHmmss"_s);
    QString aside = stem;
    // The journal's name is checked too, since the journal moves along under the same stem. A
    // second copy within one second gets "-2", a third "-3".
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo::exists(aside + u"-wal"_s); ++n)
        aside = stem + u'-' + QString::number(n);
    if (!QFile::rename(m_path, aside)) {
        log().warning(u"History store %1 cannot be read (%2) and could not be moved aside"_s.arg(m_path, why));
        return;
    }
    // Journal files belong to the old database, never to the new one.
    QFile::rename(m_path + u"-wal"_s, aside + u"-wal"_s);
    QFile::remove(m_path + u"-shm"_s);
    log().warning(
        u"History store %1 cannot be read (%2) — moved it to %3 and started a new one"_s.arg(m_path, why, aside));
    _prune_corrupt_copies();
}

// Keeps the newest HISTORY_CORRUPT_COPIES_KEPT copies beside the store and removes older ones with
// their journals.
void HistoryStore::_prune_corrupt_copies()
{
    const QFileInfo info(m_path);
    const QString prefix = info.fileName() + u".corrupt-"_s;
    QDir dir = info.absoluteDir();
    // Names are prefix + yyyyMMdd-HHmmss [+ -N]; order by stamp, then N.
    std::vector<std::pair<std::pair<QString, int>, QString>> copies;
    for (const QString& name : dir.entryList({prefix + u'*'}, QDir::Files)) {
        // A journal belongs to its copy and must not count as a copy of its own.
        if (name.endsWith(u"-wal"_s) || name.endsWith(u"-shm"_s))
            continue;
        const QString rest = name.mid(prefix.size());
        // The stamp is 15 characters long, 8 + 1 + 6. In "20260105-101500-2" the number starts at
        // position 16; without one the copy is the first of its second. Comparing n as a number
        // puts 10 after 2.
        const QString stamp = rest.left(15);
        const int n = rest.size() > 16 ? rest.mid(16).toInt() : 1;
        copies.push_back({{stamp, n}, name});
    }
    if (copies.size() <= std::size_t(HISTORY_CORRUPT_COPIES_KEPT))
        return;
    std::sort(copies.begin(), copies.end());
    // Ascending order puts the oldest first: with 5 copies and a limit of 3, i = 0 and 1 are
    // removed. Adding on the left avoids an unsigned subtraction.
    for (std::size_t i = 0; i + HISTORY_CORRUPT_COPIES_KEPT < copies.size(); ++i) {
        const QString name = copies[i].second;
        dir.remove(name + u"-wal"_s);
        if (dir.remove(name))
            log().info(u"Removed an older damaged history copy %1"_s.arg(dir.filePath(name)));
    }
}

// Tries once and, for a writer that meets a damaged file, once more after moving it aside. There
// is no third try, so a failure that persists turns history off instead of looping.
bool HistoryStore::_open()
{
    QString error;
    int code = 0;
    if (m_options.read_only) {
        // For a reader an absent file is an empty history and not an error: no connection is made,
        // and m_missing makes the reading methods return before they would need one.
        if (!QFileInfo::exists(m_path)) {
            m_missing = true;
            return true;
        }
        if (_open_connection(&error, &code))
            return true;
        // Both paths close the connection before the file is judged or moved.
        _close();
        if (is_damaged(code)) {
            m_damaged = true;
            m_damage = error;
            log().warning(u"History store %1 cannot be read (%2); left in place"_s.arg(m_path, error));
        } else {
            log().warning(u"History is off: could not open %1 (%2)"_s.arg(m_path, error));
        }
        return false;
    }
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    if (_open_connection(&error, &code))
        return true;
    _close();
    if (is_damaged(code) && QFileInfo::exists(m_path)) {
        _move_aside(error);
        if (_open_connection(&error, &code))
            return true;
        _close();
    }
    log().warning(u"History is off: could not open %1 (%2)"_s.arg(m_path, error));
    return false;
}

// The common end of a failed read or write: it keeps the code and text for the caller, notes
// damage and logs. It is const because the reading methods use it too.
void HistoryStore::_failed(const QString& what, const QString& error, int code) const
{
    m_last_code = code;
    m_last_error = error;
    if (is_damaged(code)) {
        // Nothing is repaired here; the next write sees the flag in _recover. A reader never moves
        // the file and reports the damage instead.
        m_recover = true;
        if (m_options.read_only) {
            m_damaged = true;
            m_damage = error;
        }
    }
    // Leaves before m_warned is set, so a lock that was only busy does not use up the one warning.
    if (m_options.quiet_busy && is_busy_code(code))
        return;
    // One warning until a write succeeds and clears the flag, so a lasting fault does not fill the
    // log with every sample.
    if (m_warned)
        return;
    m_warned = true;
    log().warning(u"Could not %1 history: %2"_s.arg(what, error));
}

// ------------------------------------------------------------------ writing

bool HistoryStore::_upsert_ticker_days(const std::vector<DayFigure>& days, QString* error, int* code)
{
    if (days.empty())
        return true;
    QSqlQuery upsert(QSqlDatabase::database(m_connection, false));
    if (!upsert.prepare(UPSERT_TICKER_DAY)) {
        *error = error_text(upsert.lastError());
        *code = native_code(upsert.lastError());
        return false;
    }
    // Binds every position again for each row, in the order of the columns in UPSERT_TICKER_DAY.
    for (const DayFigure& d : days) {
        upsert.bindValue(0, d.day);
        upsert.bindValue(1, d.ticker);
        upsert.bindValue(2, d.pair.front);
        upsert.bindValue(3, d.pair.back);
        upsert.bindValue(4, d.time);
        upsert.bindValue(5, d.figure);
        if (!upsert.exec()) {
            *error = error_text(upsert.lastError());
            *code = native_code(upsert.lastError());
            return false;
        }
    }
    return true;
}

// Inserts the rows and then their daily figures. It opens no transaction itself: the caller holds
// one, so a failure halfway is undone by the caller's rollback. A negative scan_id means live
// samples, whose table has no scan_id column.
bool HistoryStore::_write_rows(const char* table, const std::vector<PendingRow>& rows, qint64 time_ms, qint64 scan_id,
                               QString* error, int* code)
{
    const bool scan = scan_id >= 0;
    // The 15 row columns and the 2 pair columns take 17 placeholders, and a scan row has one more
    // in front for its scan_id.
    const QString sql = u"INSERT INTO %1 (%2%3, %4) VALUES (%5?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s.arg(
        QString::fromLatin1(table), scan ? u"scan_id, "_s : QString(), ROW_COLUMNS, PAIR_COLUMNS,
        scan ? u"?, "_s : QString());
    QSqlQuery insert(QSqlDatabase::database(m_connection, false));
    if (!insert.prepare(sql)) {
        *error = error_text(insert.lastError());
        *code = native_code(insert.lastError());
        return false;
    }
    const double secs = double(time_ms) / 1000.0;
    for (const auto& [row, expirations] : rows) {
        int i = 0;
        if (scan)
            insert.bindValue(i++, scan_id);
        insert.bindValue(i++, secs);
        insert.bindValue(i++, row->ticker);
        insert.bindValue(i++, expirations.first);
        insert.bindValue(i++, expirations.second);
        // Same order as the numeric part of ROW_COLUMNS. NaN and infinity are stored as NULL,
        // which the reading methods turn back into a missing value.
        for (double v : {row->strike, row->price, row->f_bid, row->f_ask, row->b_bid, row->b_ask, row->front_iv,
                         row->back_iv, row->fwd_iv, row->fwd_factor, row->debit})
            insert.bindValue(i++, std::isfinite(v) ? QVariant(v) : QVariant());
        insert.bindValue(i++, row->pair.front);
        insert.bindValue(i++, row->pair.back);
        if (!insert.exec()) {
            *error = error_text(insert.lastError());
            *code = native_code(insert.lastError());
            return false;
        }
    }
    // The per-day figures the trend column reads.
    return _upsert_ticker_days(last_per_ticker(
                                   rows, [](const PendingRow& p) -> const ScanResult& { return *p.row; }, secs),
                               error, code);
}

// Runs at the start of each write. If an earlier call met damage, it replaces the file before
// writing; then it says whether writing is possible, which it is not for a read-only store even
// when it opened well.
bool HistoryStore::_recover()
{
    if (m_recover && !m_options.read_only) {
        // Cleared first, so a replacement that fails is not repeated by every later write.
        m_recover = false;
        _close();
        _move_aside(u"damaged database"_s);
        m_ok = _open();
    }
    return m_ok && !m_options.read_only;
}

// Stores a finished scan: one line in scans, its rows and their daily figures, in a single
// transaction. The work sits in `attempt` so that it can run a second time on a new file if the
// first run finds the old one damaged. Returns false when nothing was stored.
bool HistoryStore::record_scan(const QList<ScanResult>& rows, ScanKind kind, const nlohmann::ordered_json& settings,
                               const QStringList& targets, const QString& source, const QDateTime& at)
{
    KESTRIVE_ASSERT_STORE_THREAD();
    m_last_code = 0;
    if (!_recover())
        return false;
    const QDateTime now = at.isValid() ? at : _now();
    nlohmann::ordered_json shaping = nlohmann::ordered_json::object();
    // Copies only the settings that shape a scan's result, so others do not reach the history
    // file. A key that is absent is left out.
    for (const char* key : SHAPING_KEYS) {
        if (settings.is_object() && settings.contains(key))
            shaping[key] = settings[key];
    }
    // Holds pointers into `rows`, which the caller keeps alive for the call. The dates are worked
    // out before the transaction to keep the lock short, and serve both attempts.
    std::vector<PendingRow> prepared;
    prepared.reserve(std::size_t(rows.size()));
    for (const ScanResult& row : rows)
        prepared.push_back({&row, row_expirations(row, now)});

    QString error;
    int code = 0;
    const auto attempt = [&]() -> bool {
        // Takes the write lock at the start, so a wait for another process happens here and not in
        // the middle of the inserts.
        if (!_exec(u"BEGIN IMMEDIATE"_s, &error, &code))
            return false;
        QSqlQuery insert(QSqlDatabase::database(m_connection, false));
        // A null QString is bound as NULL, which these NOT NULL columns refuse; COALESCE makes it
        // an empty text.
        bool done = insert.prepare(u"INSERT INTO scans (time, kind, source, settings, targets, row_count) "
                                   "VALUES (?, ?, COALESCE(?, ''), ?, COALESCE(?, ''), ?)"_s);
        if (done) {
            insert.addBindValue(epoch_secs(now));
            insert.addBindValue(kind == ScanKind::Full ? u"full"_s : u"targeted"_s);
            insert.addBindValue(source);
            // Compact and pure ASCII. Invalid UTF-8 in a setting is replaced, where the default
            // handler would throw.
            insert.addBindValue(
                QString::fromStdString(shaping.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)));
            insert.addBindValue(targets.join(u','));
            insert.addBindValue(qint64(rows.size()));
            done = insert.exec();
        }
        if (!done) {
            error = error_text(insert.lastError());
            code = native_code(insert.lastError());
        } else {
            const qint64 scan_id = insert.lastInsertId().toLongLong();
            done = _write_rows("scan_rows", prepared, now.toMSecsSinceEpoch(), scan_id, &error, &code)
                && _exec(u"COMMIT"_s, &error, &code);
        }
        if (!done)
            _exec(u"ROLLBACK"_s);
        return done;
    };
    bool done = attempt();
    if (!done && is_damaged(code)) {
        // Damage found only now: start a new file and keep this scan in it.
        _close();
        _move_aside(error);
        // If the new file cannot be opened, `code` still says damaged, so _failed arms _recover
        // for the next write.
        m_ok = _open();
        done = m_ok && attempt();
    }
    if (!done) {
        _failed(u"record the scan in"_s, error, code);
        return false;
    }
    m_warned = false;
    const qint64 secs = now.toSecsSinceEpoch();
    // Tells the live sampler what is already stored, so that a quote just after the scan does not
    // repeat its figure.
    for (const ScanResult& row : rows)
        m_last.insert(sample_key(row), LastSample{secs, row.fwd_factor});
    return true;
}

// Keeps the rows whose figure has changed since the last stored one and whose waiting time is
// over, and returns how many were stored; 0 also stands for a failure or nothing to keep.
int HistoryStore::offer_live_samples(const std::vector<ScanResult>& rows, const QDateTime& at)
{
    KESTRIVE_ASSERT_STORE_THREAD();
    m_last_code = 0;
    if (!_recover())
        return 0;
    const QDateTime now = at.isValid() ? at : _now();
    const qint64 secs = now.toSecsSinceEpoch();
    std::vector<PendingRow> kept;
    QList<QString> keys;
    QSet<QString> taken;
    for (const ScanResult& row : rows) {
        if (!std::isfinite(row.fwd_factor) || row.ticker.isEmpty())
            continue;
        const QString key = sample_key(row);
        const auto it = m_last.constFind(key);
        if (it != m_last.constEnd()) {
            // Either reason is enough to skip: the same figure, however old, or a new one too
            // soon. A scan may have left a NaN here, which equals nothing, so then the time alone
            // decides. A key without an entry is kept at once.
            if (it->fwd_factor == row.fwd_factor || secs - it->time < HISTORY_SAMPLE_INTERVAL_SECS)
                continue;
        }
        // m_last changes only after the commit, so a calendar that appears twice in one batch has
        // to be caught here; the first one stands.
        if (taken.contains(key))
            continue;
        kept.push_back({&row, row_expirations(row, now)});
        keys << key;
        taken.insert(key);
    }
    if (kept.empty())
        return 0;
    QString error;
    int code = 0;
    const bool done = _exec(u"BEGIN IMMEDIATE"_s, &error, &code)
        && _write_rows("live_samples", kept, now.toMSecsSinceEpoch(), -1, &error, &code)
        && _exec(u"COMMIT"_s, &error, &code);
    if (!done) {
        _exec(u"ROLLBACK"_s);
        _failed(u"record live samples in"_s, error, code);
        return 0;
    }
    m_warned = false;
    // Only now, with the rows committed: after a failure the same rows can be offered again
    // without waiting.
    for (std::size_t i = 0; i < kept.size(); ++i)
        m_last.insert(keys[qsizetype(i)], LastSample{secs, kept[i].row->fwd_factor});
    return int(kept.size());
}

// Thins live samples older than the retention to the last one per calendar, strike and New York
// day. Returns the number removed, or -1 on an error, in which case the days already folded stay
// folded. The daily trend is not affected, since it reads its own table.
int HistoryStore::fold_live_samples(int retention_days, const QDateTime& at)
{
    KESTRIVE_ASSERT_STORE_THREAD();
    m_last_code = 0;
    if (!_recover() || retention_days < 1)
        return 0;
    // Days strictly before this date are folded: 30 days back from March 31 is March 1, so
    // February 28 is folded and March 1 is kept whole.
    const QDate cutoff = (at.isValid() ? at : _now()).addDays(-retention_days).toTimeZone(NY).date();
    QSqlQuery oldest(QSqlDatabase::database(m_connection, false));
    if (!oldest.exec(u"SELECT min(time) FROM live_samples"_s) || !oldest.next()) {
        _failed(u"fold old live samples in"_s, error_text(oldest.lastError()), native_code(oldest.lastError()));
        return -1;
    }
    // min() over an empty table gives one row holding NULL, so an empty table shows here and not
    // as a failed next().
    if (oldest.isNull(0))
        return 0;
    QDate day = ny_date(oldest.value(0).toDouble());
    // Ends the read before the deletes begin.
    oldest.finish();
    // One statement per day: the write lock is held for one day's samples at a
    // time. A day already folded deletes nothing and writes nothing.
    QSqlQuery fold(QSqlDatabase::database(m_connection, false));
    // The inner query names the newest sample of each group, again by SQLite's rule that plain
    // columns beside max() come from the row with the maximum; the outer one deletes the rest of
    // that day.
    fold.prepare(u"DELETE FROM live_samples WHERE time >= ? AND time < ? AND rowid NOT IN (SELECT kept FROM ("
                 "SELECT rowid AS kept, max(time) FROM live_samples WHERE time >= ? AND time < ? "
                 "GROUP BY ticker, front_exp, back_exp, strike))"_s);
    int removed = 0;
    for (; day.isValid() && day < cutoff; day = day.addDays(1)) {
        // Both ends are New York midnights worked out for their own dates, so a day of 23 or 25
        // hours at a clock change is covered exactly. The end is exclusive.
        const double start = epoch_secs(QDateTime(day, QTime(0, 0), NY));
        const double end = epoch_secs(QDateTime(day.addDays(1), QTime(0, 0), NY));
        // The same range goes to the outer DELETE (0 and 1) and to the inner SELECT (2 and 3).
        for (int i = 0; i < 2; ++i) {
            fold.bindValue(2 * i, start);
            fold.bindValue(2 * i + 1, end);
        }
        if (!fold.exec()) {
            _failed(u"fold old live samples in"_s, error_text(fold.lastError()), native_code(fold.lastError()));
            return -1;
        }
        removed += fold.numRowsAffected();
    }
    m_warned = false;
    return removed;
}

// ------------------------------------------------------------------ reading

std::vector<FfPoint> HistoryStore::series(const ScanResult& row, int days) const
{
    // The points of one calendar, scans and live samples merged in time order, over the last
    // `days` days. The strike is not compared, so the series carries on when the row's strike
    // moves.
    KESTRIVE_ASSERT_STORE_THREAD();
    std::vector<FfPoint> out;
    // A version 0 file has no tables yet, so there is nothing to ask.
    if (!m_ok || m_missing || m_version < 1 || days <= 0)
        return out;
    const QDateTime now = _now();
    // Has to derive the dates just as the writing methods do, since rows are found by the stored
    // date text.
    const auto [front, back] = row_expirations(row, now);
    const double since = epoch_secs(now.addDays(-days));
    const bool live = m_version >= 2;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    // The ORDER BY applies to the whole union; column 3 puts a scan before a live sample of the
    // same moment. Without live_samples, which came with version 2, the second half is left out.
    query.prepare(u"SELECT time, fwd_factor, 0 AS live FROM scan_rows "
                  "WHERE ticker = ? AND front_exp = ? AND back_exp = ? AND time >= ? %1"
                  "ORDER BY 1, 3"_s.arg(live ? u"UNION ALL SELECT time, fwd_factor, 1 FROM live_samples "
                                               "WHERE ticker = ? AND front_exp = ? AND back_exp = ? AND time >= ? "_s
                                             : QString()));
    // Binds the four values once for each half of the union.
    for (int i = 0; i < (live ? 2 : 1); ++i) {
        query.addBindValue(row.ticker);
        query.addBindValue(front);
        query.addBindValue(back);
        query.addBindValue(since);
    }
    ++m_reads;
    if (!query.exec()) {
        _failed(u"read"_s, error_text(query.lastError()), native_code(query.lastError()));
        return out;
    }
    while (query.next()) {
        if (query.isNull(1))
            continue;
        out.push_back(FfPoint{from_epoch_secs(query.value(0).toDouble()), query.value(1).toDouble(),
                              query.value(2).toInt() != 0});
    }
    return out;
}

// Like series, but for all calendars of a ticker and with every stored figure, for the export.
std::vector<HistoryPoint> HistoryStore::ticker_series(const QString& ticker, int days) const
{
    KESTRIVE_ASSERT_STORE_THREAD();
    std::vector<HistoryPoint> out;
    if (!m_ok || m_missing || m_version < 1 || days <= 0)
        return out;
    const double since = epoch_secs(_now().addDays(-days));
    const bool live = m_version >= 2;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    // ROW_COLUMNS has 15 columns, so the live flag is the 16th for ORDER BY, which counts from 1,
    // and index 15 for value(), which counts from 0.
    query.prepare(u"SELECT %1, 0 AS live FROM scan_rows WHERE ticker = ? AND time >= ? %2"
                  "ORDER BY 1, 16"_s.arg(ROW_COLUMNS,
                                         live ? u"UNION ALL SELECT %1, 1 FROM live_samples "
                                                "WHERE ticker = ? AND time >= ? "_s.arg(ROW_COLUMNS)
                                              : QString()));
    for (int i = 0; i < (live ? 2 : 1); ++i) {
        query.addBindValue(ticker);
        query.addBindValue(since);
    }
    ++m_reads;
    if (!query.exec()) {
        _failed(u"read"_s, error_text(query.lastError()), native_code(query.lastError()));
        return out;
    }
    const auto number = [&](int i) { return query.isNull(i) ? std::nan("") : query.value(i).toDouble(); };
    while (query.next()) {
        HistoryPoint p;
        p.time = from_epoch_secs(query.value(0).toDouble());
        p.ticker = query.value(1).toString();
        p.front_exp = query.value(2).toString();
        p.back_exp = query.value(3).toString();
        p.strike = number(4);
        p.price = number(5);
        p.f_bid = number(6);
        p.f_ask = number(7);
        p.b_bid = number(8);
        p.b_ask = number(9);
        p.front_iv = number(10);
        p.back_iv = number(11);
        p.fwd_iv = number(12);
        p.fwd_factor = number(13);
        p.debit = number(14);
        p.live = query.value(15).toInt() != 0;
        out.push_back(std::move(p));
    }
    // A damaged page met while reading: a read-only caller reports it.
    if (query.lastError().isValid())
        _failed(u"read"_s, error_text(query.lastError()), native_code(query.lastError()));
    return out;
}

// One ticker and pair out of daily_trends. The key is made by the same function with the same
// first pair, or the lookup would miss; no history gives an empty vector.
std::vector<double> HistoryStore::daily_trend(const QString& ticker, int days, const DtePair& pair,
                                              const DtePair& first_pair) const
{
    const TickerTrends trends = daily_trends({ticker}, days, {}, first_pair);
    const QList<double> trend = trends.value(ticker_pair_key(ticker, pair, first_pair));
    return std::vector<double>(trend.begin(), trend.end());
}

// One daily figure per New York day, oldest first, for each ticker and pair that has any. It reads
// the window in one query and picks the wanted tickers while looping, so many tickers cost one
// read.
TickerTrends HistoryStore::daily_trends(const QStringList& tickers, int days, const QDateTime& at,
                                        const DtePair& first_pair) const
{
    KESTRIVE_ASSERT_STORE_THREAD();
    TickerTrends out;
    if (!m_ok || m_missing || m_version < 3 || days <= 0 || tickers.isEmpty())
        return out;
    // The window starts on the oldest of the last `days` weekdays (New York).
    QDate first = (at.isValid() ? at : _now()).toTimeZone(NY).date();
    // With days = 5 on a Wednesday the count runs Wed, Tue, Mon, Fri, Thu and stops on that
    // Thursday; Saturday and Sunday are stepped over without counting.
    for (int weekdays = 0;; first = first.addDays(-1)) {
        if (first.dayOfWeek() <= 5 && ++weekdays == days)
            break;
    }
    const QSet<QString> wanted(tickers.begin(), tickers.end());
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    // A read-only store may meet a file from before pairs.
    query.prepare(m_version >= 4 ? u"SELECT ticker, day, time, fwd_factor, pair_front, pair_back FROM ticker_pair_days "
                                   "WHERE day >= ? ORDER BY ticker, day"_s
                                 : u"SELECT ticker, day, time, fwd_factor, 0, 0 FROM ticker_days WHERE day >= ? "
                                   "ORDER BY ticker, day"_s);
    // Days are stored as YYYY-MM-DD, so comparing the text compares the dates.
    query.addBindValue(iso(first));
    ++m_reads;
    if (!query.exec()) {
        _failed(u"read"_s, error_text(query.lastError()), native_code(query.lastError()));
        return out;
    }
    // Figures from before pairs and those of the first pair are one series:
    // the day's later figure stands.
    struct Last {
        QString day;
        double time = 0.0;
    };
    // The day and time of the latest entry per key, kept apart from the trend because the result
    // holds bare figures. Rows of other pairs can lie between two that share a key, so one
    // variable would not do.
    QHash<QString, Last> last;
    while (query.next()) {
        const QString ticker = query.value(0).toString();
        if (!wanted.contains(ticker))
            continue;
        const DtePair pair{query.value(4).toInt(), query.value(5).toInt()};
        const QString key = ticker_pair_key(ticker, pair, first_pair);
        const QString day = query.value(1).toString();
        const double time = query.value(2).toDouble();
        const double figure = query.value(3).toDouble();
        QList<double>& trend = out[key];
        Last& seen = last[key];
        // The same key twice on one day means a figure from before pairs beside one of the first
        // pair. With 0.20 at time 100 and 0.25 at 200 the result is 0.25 in either order, and the
        // day counts once.
        if (!trend.isEmpty() && seen.day == day) {
            if (time >= seen.time) {
                trend.back() = figure;
                seen.time = time;
            }
            continue;
        }
        trend.append(figure);
        seen = Last{day, time};
    }
    // Weekend figures can add days beyond the weekdays counted.
    for (QList<double>& trend : out) {
        // Drops the oldest: the five-weekday window from Thursday to Wednesday can hold seven
        // figures, of which the first two go.
        if (trend.size() > days)
            trend.remove(0, trend.size() - days);
    }
    return out;
}

} // namespace kestrive
