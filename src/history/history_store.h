#pragma once
// The forward-factor history: every completed scan and samples of the live
// re-priced rows, kept in history.sqlite in the state directory (SQLite in WAL
// mode, so the app and kestrive-scan can write at once).
//
// History never stops a scan or the app: nothing here throws. A file that is
// not a database, is damaged or has tables of the wrong shape is moved aside
// (that very file, never one another process has put there since) and a new
// one started; a store that cannot work at all (unwritable state directory) is
// disabled, and every failure is a warning in the log. A read-only store never
// moves or changes anything: it reports the damage.
//
// Threads: a HistoryStore holds one Qt SQL connection, which belongs to the
// thread that built the store; use it only there. The app reaches it through
// HistoryWriter's thread. Two stores (in one process or two) may share one file.

#include "base/clocks.h"
#include "core/data_models.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrive {

// Schema version written to PRAGMA user_version.
inline constexpr int HISTORY_SCHEMA_VERSION = 4;
// Damaged copies kept beside the store (history.sqlite.corrupt-*), newest first.
inline constexpr int HISTORY_CORRUPT_COPIES_KEPT = 3;
// A live row is sampled at most once per this many seconds.
inline constexpr qint64 HISTORY_SAMPLE_INTERVAL_SECS = 60;

struct FfPoint {
    QDateTime time;
    double fwd_factor = 0.0;
    bool live = false; // sampled from the stream; else a completed scan
};

// One stored figure with everything kept of its row.
struct HistoryPoint {
    QDateTime time;
    bool live = false;
    QString ticker;
    QString front_exp; // YYYY-MM-DD
    QString back_exp; // YYYY-MM-DD
    double strike = 0.0;
    double price = 0.0;
    double f_bid = 0.0;
    double f_ask = 0.0;
    double b_bid = 0.0;
    double b_ask = 0.0;
    double front_iv = 0.0;
    double back_iv = 0.0;
    double fwd_iv = 0.0;
    double fwd_factor = 0.0;
    double debit = 0.0;
};

enum class ScanKind { Full, Targeted };

// The front and back expiration dates (YYYY-MM-DD) of a row: read from its
// option symbols (".SPY240119C450" carries 2024-01-19); when a symbol cannot be
// read, the inverse of the scan's DTE count (whole days from the scan moment
// to the expiration's local midnight) at `scan_time`.
std::pair<QString, QString> row_expirations(const ScanResult& row, const QDateTime& scan_time);
// The date a streamer symbol of an option carries, if any.
std::optional<QDate> option_symbol_expiration(const QString& symbol);

// The "FF trend" figures by ticker_pair_key (core/ff_alerts.h), oldest first.
using TickerTrends = QHash<QString, QList<double>>;

// The last figure of one ticker and pair on one New York day (YYYY-MM-DD).
struct DayFigure {
    QString day;
    QString ticker;
    DtePair pair; // {0, 0}: stored before pairs
    double time = 0.0; // seconds since the epoch
    double figure = 0.0;
};

class HistoryStore {
public:
    struct Options {
        // Reads only: no file is created, migrated or moved aside.
        bool read_only = false;
        // How long a statement waits for another writer's lock.
        int busy_timeout_ms = 5000;
        // A busy or locked database is the caller's to report (it retries).
        bool quiet_busy = false;
    };

    static QString default_path(); // CONFIG_DIR()/"history.sqlite"

    explicit HistoryStore(const QString& path = default_path());
    // `clock` stands in for the current time (tests).
    HistoryStore(const QString& path, DateTimeClock clock);
    HistoryStore(const QString& path, DateTimeClock clock, Options options);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    bool ok() const;
    const QString& path() const { return m_path; }
    // The file could not be read (not a database, damaged, wrong table shape):
    // set by a read-only store, which leaves the file in place.
    bool damaged() const { return m_damaged; }
    const QString& damage() const { return m_damage; }
    // SQLite's primary result code of the last failure (0: none yet).
    int last_error_code() const { return m_last_code; }
    const QString& last_error() const { return m_last_error; }
    static bool is_busy_code(int code);
    // Queries the reading calls below have run (one per call).
    quint64 reads() const { return m_reads; }

    // ---- reading (empty when disabled or on a failure, which is logged)

    // The row's ticker and expiration pair, oldest first, the last `days` days.
    std::vector<FfPoint> series(const ScanResult& row, int days = 90) const;
    // Every stored figure of a ticker (any pair), oldest first, the last `days` days.
    std::vector<HistoryPoint> ticker_series(const QString& ticker, int days = 90) const;
    // One figure per day with data (that day's last figure for the ticker and
    // pair), oldest first, at most `days` of them, from the last `days` trading
    // days: New York dates from the oldest of the last `days` weekdays (today
    // counts when it is one) on; a weekend day with data counts as a day.
    // Figures stored before pairs are `first_pair`'s (with none given, the
    // pair {0, 0}'s alone).
    std::vector<double> daily_trend(const QString& ticker, int days = 10, const DtePair& pair = {},
                                    const DtePair& first_pair = {}) const;
    // daily_trend of every pair of every ticker in `tickers` that has one, by
    // ticker_pair_key, in one query over the per-day figures kept as rows are
    // written. `at` stands for now (invalid: the clock).
    TickerTrends daily_trends(const QStringList& tickers, int days = 10, const QDateTime& at = {},
                              const DtePair& first_pair = {}) const;

    // ---- writing (false when nothing was written; never throws)

    // Records a completed scan and all its rows in one transaction, at the
    // clock's time. `settings` is the scan's settings copy; the keys that shape
    // the result are kept, with `targets` for a targeted scan. `source` says who
    // ran it ("app", "cli"). Live samples of these rows then start from the
    // scan's figures.
    // `at` is the scan's moment (invalid: the clock).
    bool record_scan(const QList<ScanResult>& rows, ScanKind kind, const nlohmann::ordered_json& settings,
                     const QStringList& targets = {}, const QString& source = QStringLiteral("app"),
                     const QDateTime& at = {});

    // Offers re-priced live rows; a row is written when its forward factor
    // differs from the last one kept for it (scan or sample) and its last
    // sample is at least HISTORY_SAMPLE_INTERVAL_SECS old. Everything kept goes
    // in one transaction. Returns how many samples were written.
    // `at` is when the rows were priced (invalid: the clock).
    int offer_live_samples(const std::vector<ScanResult>& rows, const QDateTime& at = {});
    bool offer_live_sample(const ScanResult& row) { return offer_live_samples({row}) == 1; }

    // Folds live samples of New York days older than `retention_days` into one
    // per row and day (its last); scans are kept. One statement per day, so
    // other writers wait for milliseconds only. Returns the samples removed, or
    // -1 when a statement failed (the rest waits for the next run).
    int fold_live_samples(int retention_days, const QDateTime& at = {});

private:
    struct FileId {
        quint64 device = 0;
        quint64 inode = 0;
        bool valid = false;
        bool operator==(const FileId&) const = default;
    };
    static FileId file_id(const QString& path);

    struct LastSample {
        qint64 time = 0; // seconds since the epoch; 0 = never sampled
        double fwd_factor = 0.0;
    };

    QDateTime _now() const;
    bool _open();
    bool _open_connection(QString* error, int* code);
    bool _migrate(QString* error, int* code);
    bool _fill_ticker_days(QString* error, int* code);
    bool _check_shape(int version, QString* error, int* code);
    std::optional<int> _user_version(QString* error, int* code);
    bool _exec(const QString& sql, QString* error = nullptr, int* code = nullptr) const;
    bool _upsert_ticker_days(const std::vector<DayFigure>& days, QString* error, int* code);
    void _move_aside(const QString& why);
    void _prune_corrupt_copies();
    // After damage met by an earlier call: the file moved aside and a new one
    // opened. Whether writing may go on.
    bool _recover();
    void _close();
    // A failure from SQLite: logged (once per kind until a write succeeds); a
    // damaged file is moved aside and a new one started.
    void _failed(const QString& what, const QString& error, int code) const;
    struct PendingRow {
        const ScanResult* row;
        std::pair<QString, QString> expirations;
    };
    bool _write_rows(const char* table, const std::vector<PendingRow>& rows, qint64 time_ms, qint64 scan_id,
                     QString* error, int* code);

    QString m_path;
    Options m_options;
    QString m_connection;
    // Qt SQL connections belong to the thread that made them.
    QThread* const m_thread;
    DateTimeClock m_clock;
    bool m_ok = false;
    bool m_missing = false; // read-only and no file yet: nothing to read
    int m_version = HISTORY_SCHEMA_VERSION;
    // The file this connection opened, so only that one is ever moved aside.
    FileId m_file;
    mutable bool m_warned = false;
    mutable bool m_recover = false;
    mutable bool m_damaged = false;
    mutable QString m_damage;
    mutable int m_last_code = 0;
    mutable QString m_last_error;
    mutable quint64 m_reads = 0;
    // Last kept figure per live row (ticker, front and back symbol).
    QHash<QString, LastSample> m_last;
};

} // namespace kestrive
