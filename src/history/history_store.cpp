#include "history/history_store.h"

#include "app/applog.h"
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

#include <atomic>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// SQLite's primary result codes that matter here.
constexpr int SQLITE_CORRUPT_CODE = 11;
constexpr int SQLITE_NOTADB_CODE = 26;

// Writers hold the lock for one transaction (milliseconds); the wait is
// bounded because the app waits on its GUI thread.
constexpr int BUSY_TIMEOUT_MS = 5000;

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
};

// Each step takes the schema from version i to i + 1, in one transaction.
// Version 1 kept the completed scans; version 2 added the live samples.
const char* const MIGRATIONS[][4] = {
    {
        "CREATE TABLE scans (id INTEGER PRIMARY KEY, time REAL NOT NULL, kind TEXT NOT NULL, source TEXT NOT NULL, "
        "settings TEXT NOT NULL, targets TEXT NOT NULL, row_count INTEGER NOT NULL)",
        "CREATE TABLE scan_rows (scan_id INTEGER NOT NULL REFERENCES scans(id) ON DELETE CASCADE, time REAL NOT NULL, "
        "ticker TEXT NOT NULL, front_exp TEXT NOT NULL, back_exp TEXT NOT NULL, strike REAL, price REAL, f_bid REAL, "
        "f_ask REAL, b_bid REAL, b_ask REAL, front_iv REAL, back_iv REAL, fwd_iv REAL, fwd_factor REAL, debit REAL)",
        "CREATE INDEX scan_rows_pair ON scan_rows (ticker, front_exp, back_exp, time)",
        "CREATE INDEX scan_rows_ticker ON scan_rows (ticker, time)",
    },
    {
        "CREATE TABLE live_samples (time REAL NOT NULL, ticker TEXT NOT NULL, front_exp TEXT NOT NULL, "
        "back_exp TEXT NOT NULL, strike REAL, price REAL, f_bid REAL, f_ask REAL, b_bid REAL, b_ask REAL, "
        "front_iv REAL, back_iv REAL, fwd_iv REAL, fwd_factor REAL, debit REAL)",
        "CREATE INDEX live_samples_pair ON live_samples (ticker, front_exp, back_exp, time)",
        "CREATE INDEX live_samples_ticker ON live_samples (ticker, time)",
        nullptr,
    },
};
static_assert(std::size(MIGRATIONS) == HISTORY_SCHEMA_VERSION);

const QString ROW_COLUMNS = u"time, ticker, front_exp, back_exp, strike, price, f_bid, f_ask, b_bid, b_ask, "
                            "front_iv, back_iv, fwd_iv, fwd_factor, debit"_s;

int native_code(const QSqlError& error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? (code & 0xff) : 0;
}

QString error_text(const QSqlError& error)
{
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? u"unknown error"_s : text;
}

bool is_damaged(int code)
{
    return code == SQLITE_CORRUPT_CODE || code == SQLITE_NOTADB_CODE;
}

double epoch_secs(const QDateTime& t)
{
    return double(t.toMSecsSinceEpoch()) / 1000.0;
}

QDateTime from_epoch_secs(double secs)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(secs * 1000.0)), QTimeZone::utc());
}

QString sample_key(const ScanResult& row)
{
    return row.ticker % u'|' % row.front_sym % u'|' % row.back_sym % u'|' % QString::number(row.strike, 'g', 17);
}

QString iso(const QDate& date)
{
    return date.toString(Qt::ISODate);
}

} // namespace

std::optional<QDate> option_symbol_expiration(const QString& symbol)
{
    // ".ROOT" + YYMMDD + C|P + strike, read from the end: the root may itself
    // end in digits (adjusted roots), the date never moves. A hand-written
    // reader: a scan records thousands of rows on the GUI thread.
    qsizetype i = symbol.size();
    const auto digit = [&](qsizetype at) { return at >= 0 && symbol[at] >= u'0' && symbol[at] <= u'9'; };
    bool dot = false;
    const qsizetype strike_end = i;
    while (i > 0 && (digit(i - 1) || (symbol[i - 1] == u'.' && !dot && i - 1 > 0 && digit(i - 2)))) {
        dot = dot || symbol[i - 1] == u'.';
        --i;
    }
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
    const QDate date(2000 + two(date_at), two(date_at + 2), two(date_at + 4));
    if (!date.isValid())
        return std::nullopt;
    return date;
}

std::pair<QString, QString> row_expirations(const ScanResult& row, const QDateTime& scan_time)
{
    const std::optional<QDate> front = option_symbol_expiration(row.front_sym);
    const std::optional<QDate> back = option_symbol_expiration(row.back_sym);
    if (front && back)
        return {iso(*front), iso(*back)};
    // The scan counts whole days from its moment to the expiration's local
    // midnight, so past midnight the count is one short of the date difference.
    const QDateTime local = scan_time.toLocalTime();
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

HistoryStore::HistoryStore(const QString& path) : HistoryStore(path, Clock{}) {}

#define KESTRIVE_ASSERT_STORE_THREAD()                                                                                 \
    Q_ASSERT_X(QThread::currentThread() == m_thread, Q_FUNC_INFO, "history store used off the thread that made it")

HistoryStore::HistoryStore(const QString& path, Clock clock)
    : m_path(path), m_connection(), m_thread(QThread::currentThread()), m_clock(std::move(clock))
{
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

QDateTime HistoryStore::_now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

void HistoryStore::_close()
{
    if (!QSqlDatabase::contains(m_connection))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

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

bool HistoryStore::_open_connection(QString* error, int* code)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_connection);
    if (!db.isValid()) {
        *error = u"the Qt SQLite driver (libqt6sql6-sqlite) is not installed"_s;
        *code = 0;
        return false;
    }
    db.setDatabaseName(m_path);
    db.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT=%1"_s.arg(BUSY_TIMEOUT_MS));
    if (!db.open()) {
        *error = error_text(db.lastError());
        *code = native_code(db.lastError());
        return false;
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

bool HistoryStore::_migrate(QString* error, int* code)
{
    const auto version = [&]() -> std::optional<int> {
        QSqlQuery query(QSqlDatabase::database(m_connection, false));
        if (!query.exec(u"PRAGMA user_version"_s) || !query.next()) {
            *error = error_text(query.lastError());
            *code = native_code(query.lastError());
            return std::nullopt;
        }
        const int v = query.value(0).toInt();
        query.finish();
        return v;
    };
    std::optional<int> current = version();
    if (!current)
        return false;
    if (*current == HISTORY_SCHEMA_VERSION)
        return true;
    if (*current > HISTORY_SCHEMA_VERSION) {
        *error = u"schema version %1 is newer than this program's %2"_s.arg(*current).arg(HISTORY_SCHEMA_VERSION);
        *code = 0;
        return false;
    }
    // Another process may be migrating the same file: take the write lock,
    // then read the version again.
    if (!_exec(u"BEGIN IMMEDIATE"_s, error, code))
        return false;
    current = version();
    if (!current) {
        _exec(u"ROLLBACK"_s);
        return false;
    }
    const int from = *current;
    for (int v = from; v < HISTORY_SCHEMA_VERSION; ++v) {
        for (const char* sql : MIGRATIONS[v]) {
            if (sql && !_exec(QString::fromLatin1(sql), error, code)) {
                _exec(u"ROLLBACK"_s);
                return false;
            }
        }
    }
    if (!_exec(u"PRAGMA user_version=%1"_s.arg(HISTORY_SCHEMA_VERSION), error, code)
        || !_exec(u"COMMIT"_s, error, code)) {
        _exec(u"ROLLBACK"_s);
        return false;
    }
    if (from > 0)
        log().info(
            u"History store %1 upgraded from schema %2 to %3"_s.arg(m_path).arg(from).arg(HISTORY_SCHEMA_VERSION));
    return true;
}

void HistoryStore::_move_aside(const QString& why)
{
    // Never over an earlier copy: it may be the only one of older data.
    const QString stem = m_path + u".corrupt-"_s + QDateTime::currentDateTime().toString(u"yyyyMMdd-HHmmss"_s);
    QString aside = stem;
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
}

bool HistoryStore::_open()
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QString error;
    int code = 0;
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

void HistoryStore::_failed(const QString& what, const QString& error, int code) const
{
    if (is_damaged(code))
        m_recover = true;
    if (m_warned)
        return;
    m_warned = true;
    log().warning(u"Could not %1 history: %2"_s.arg(what, error));
}

// ------------------------------------------------------------------ writing

bool HistoryStore::_write_rows(const char* table, const std::vector<PendingRow>& rows, qint64 time_ms, qint64 scan_id,
                               QString* error, int* code)
{
    const bool scan = scan_id >= 0;
    const QString sql = u"INSERT INTO %1 (%2%3) VALUES (%4?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s.arg(
        QString::fromLatin1(table), scan ? u"scan_id, "_s : QString(), ROW_COLUMNS, scan ? u"?, "_s : QString());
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
        for (double v : {row->strike, row->price, row->f_bid, row->f_ask, row->b_bid, row->b_ask, row->front_iv,
                         row->back_iv, row->fwd_iv, row->fwd_factor, row->debit})
            insert.bindValue(i++, std::isfinite(v) ? QVariant(v) : QVariant());
        if (!insert.exec()) {
            *error = error_text(insert.lastError());
            *code = native_code(insert.lastError());
            return false;
        }
    }
    return true;
}

bool HistoryStore::record_scan(const QList<ScanResult>& rows, ScanKind kind, const nlohmann::ordered_json& settings,
                               const QStringList& targets, const QString& source)
{
    KESTRIVE_ASSERT_STORE_THREAD();
    if (m_recover) {
        m_recover = false;
        _close();
        _move_aside(u"damaged database"_s);
        m_ok = _open();
    }
    if (!m_ok)
        return false;
    const QDateTime now = _now();
    nlohmann::ordered_json shaping = nlohmann::ordered_json::object();
    for (const char* key : SHAPING_KEYS) {
        if (settings.is_object() && settings.contains(key))
            shaping[key] = settings[key];
    }
    std::vector<PendingRow> prepared;
    prepared.reserve(std::size_t(rows.size()));
    for (const ScanResult& row : rows)
        prepared.push_back({&row, row_expirations(row, now)});

    QString error;
    int code = 0;
    const auto attempt = [&]() -> bool {
        if (!_exec(u"BEGIN IMMEDIATE"_s, &error, &code))
            return false;
        QSqlQuery insert(QSqlDatabase::database(m_connection, false));
        bool done = insert.prepare(u"INSERT INTO scans (time, kind, source, settings, targets, row_count) "
                                   "VALUES (?, ?, COALESCE(?, ''), ?, COALESCE(?, ''), ?)"_s);
        if (done) {
            insert.addBindValue(epoch_secs(now));
            insert.addBindValue(kind == ScanKind::Full ? u"full"_s : u"targeted"_s);
            insert.addBindValue(source);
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
        m_ok = _open();
        done = m_ok && attempt();
    }
    if (!done) {
        _failed(u"record the scan in"_s, error, code);
        return false;
    }
    m_warned = false;
    const qint64 secs = now.toSecsSinceEpoch();
    for (const ScanResult& row : rows)
        m_last.insert(sample_key(row), LastSample{secs, row.fwd_factor});
    return true;
}

int HistoryStore::offer_live_samples(const std::vector<ScanResult>& rows)
{
    KESTRIVE_ASSERT_STORE_THREAD();
    if (!m_ok)
        return 0;
    const QDateTime now = _now();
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
            if (it->fwd_factor == row.fwd_factor || secs - it->time < HISTORY_SAMPLE_INTERVAL_SECS)
                continue;
        }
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
    for (std::size_t i = 0; i < kept.size(); ++i)
        m_last.insert(keys[qsizetype(i)], LastSample{secs, kept[i].row->fwd_factor});
    return int(kept.size());
}

// ------------------------------------------------------------------ reading

std::vector<FfPoint> HistoryStore::series(const ScanResult& row, int days) const
{
    KESTRIVE_ASSERT_STORE_THREAD();
    std::vector<FfPoint> out;
    if (!m_ok || days <= 0)
        return out;
    const QDateTime now = _now();
    const auto [front, back] = row_expirations(row, now);
    const double since = epoch_secs(now.addDays(-days));
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    query.prepare(u"SELECT time, fwd_factor, 0 AS live FROM scan_rows "
                  "WHERE ticker = ? AND front_exp = ? AND back_exp = ? AND time >= ? "
                  "UNION ALL SELECT time, fwd_factor, 1 FROM live_samples "
                  "WHERE ticker = ? AND front_exp = ? AND back_exp = ? AND time >= ? "
                  "ORDER BY 1, 3"_s);
    for (int i = 0; i < 2; ++i) {
        query.addBindValue(row.ticker);
        query.addBindValue(front);
        query.addBindValue(back);
        query.addBindValue(since);
    }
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

std::vector<HistoryPoint> HistoryStore::ticker_series(const QString& ticker, int days) const
{
    KESTRIVE_ASSERT_STORE_THREAD();
    std::vector<HistoryPoint> out;
    if (!m_ok || days <= 0)
        return out;
    const double since = epoch_secs(_now().addDays(-days));
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    query.prepare(u"SELECT %1, 0 AS live FROM scan_rows WHERE ticker = ? AND time >= ? "
                  "UNION ALL SELECT %1, 1 FROM live_samples WHERE ticker = ? AND time >= ? "
                  "ORDER BY 1, 16"_s.arg(ROW_COLUMNS));
    for (int i = 0; i < 2; ++i) {
        query.addBindValue(ticker);
        query.addBindValue(since);
    }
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
    return out;
}

std::vector<double> HistoryStore::daily_trend(const QString& ticker, int days) const
{
    KESTRIVE_ASSERT_STORE_THREAD();
    std::vector<double> out;
    if (!m_ok || days <= 0)
        return out;
    // The window starts on the oldest of the last `days` weekdays (New York).
    QDate first = _now().toTimeZone(NY).date();
    for (int weekdays = 0;; first = first.addDays(-1)) {
        if (first.dayOfWeek() <= 5 && ++weekdays == days)
            break;
    }
    const double since = epoch_secs(QDateTime(first, QTime(0, 0), NY));
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.setForwardOnly(true);
    query.prepare(u"SELECT time, fwd_factor FROM scan_rows WHERE ticker = ? AND time >= ? "
                  "UNION ALL SELECT time, fwd_factor FROM live_samples WHERE ticker = ? AND time >= ? "
                  "ORDER BY 1"_s);
    for (int i = 0; i < 2; ++i) {
        query.addBindValue(ticker);
        query.addBindValue(since);
    }
    if (!query.exec()) {
        _failed(u"read"_s, error_text(query.lastError()), native_code(query.lastError()));
        return out;
    }
    QDate day;
    while (query.next()) {
        if (query.isNull(1))
            continue;
        const QDate d = from_epoch_secs(query.value(0).toDouble()).toTimeZone(NY).date();
        const double ff = query.value(1).toDouble();
        if (d == day && !out.empty())
            out.back() = ff;
        else
            out.push_back(ff);
        day = d;
    }
    // Weekend figures can add days beyond the weekdays counted.
    if (out.size() > std::size_t(days))
        out.erase(out.begin(), out.end() - days);
    return out;
}

} // namespace kestrive
