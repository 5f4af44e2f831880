/*
 * Runs the calendar scan from the command line and delivers its ranked rows, or prints a ticker's
 * stored history when the first positional argument is history. A scan goes from options to
 * settings, grant and sign-in; then run_scan works on a worker thread while the main thread's
 * event loop serves the quote stream. The worker hands back rows, exit code and failure text
 * through captured locals, which the main thread reads only after joining it. Results go to
 * standard output or a file, messages and progress to standard error, so the output can be piped.
 * An interrupt reaches the scan through one atomic flag that the reporter passes on.
 */
#include "scan_cli.h"
#include "base/credentials.h"

#include "base/applog.h"
#include "base/config.h"
#include "base/json_read.h"
#include "base/settings.h"
#include "broker/market_data.h"
#include "broker/oauth.h"
#include "broker/tastytrade_api.h"
#include "history/history_export.h"
#include "history/history_store.h"
#include "scan/results_export.h"
#include "scan/scanner.h"
#include "session/session_workers.h"
#include "stream/quote_stream.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

namespace kestrive {

using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

// Limit of 1 MiB for a file given with --settings, applied before its content is parsed.
constexpr qint64 SETTINGS_FILE_MAX = 1024 * 1024;
// Past this the log is moved to kestrive-scan.log.1 (one generation) at the next start.
constexpr qint64 SCAN_LOG_MAX_BYTES = 5 * 1024 * 1024;

// Set by the first SIGINT or SIGTERM: the scan stops at its next check and
// still saves the chains it fetched. A second signal ends the process at once.
std::atomic<bool> g_interrupted{false};

// Kept to a flag store and signal() calls, because a handler can break in anywhere, even while the
// reporter's mutex is held. Both signals return to their default action, so SIGINT followed by
// SIGTERM also ends the process.
extern "C" void on_interrupt(int)
{
    g_interrupted.store(true);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}
constexpr int BAR_WIDTH = 24;

// Text and newline go out in a single write, as UTF-8 whatever the locale. A failure to write here
// is ignored.
void print_err(const QString& text)
{
    const QByteArray bytes = (text + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// False, after saying so on standard error, when standard output cannot take
// the bytes (a full disk): a cron job must learn that its output is missing.
[[nodiscard]] bool print_out(const QByteArray& bytes)
{
    // Cleared so that a value left by an earlier call can't be reported as the cause of this
    // failure.
    errno = 0;
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size());
    // fwrite may do no more than fill the buffer; a full disk can first show up in the flush, so
    // both results count.
    if (written && std::fflush(stdout) == 0)
        return true;
    // Falls back to a general I/O error when the library set no code, so the message does not end
    // in "Success".
    const int code = errno != 0 ? errno : EIO;
    print_err(u"kestrive-scan: cannot write standard output: "_s + QString::fromLocal8Bit(std::strerror(code)));
    return false;
}

// The result on standard output, or in `path` when one is given: the file is
// replaced whole, so a reader (or a failed run) never sees half of it.
[[nodiscard]] bool deliver(const QByteArray& bytes, const QString& path)
{
    // The parser yields an empty string for an option that was not given, so empty stands for
    // standard output.
    if (path.isEmpty())
        return print_out(bytes);
    QString error;
    if (write_file_atomically(path, bytes, &error))
        return true;
    print_err(u"kestrive-scan: cannot write %1: %2"_s.arg(path, error));
    return false;
}

// Status and progress on standard error: one line redrawn in place on a
// terminal, plain status lines otherwise, nothing when quiet.
class TerminalReporter : public ScanReporter {
public:
    // The two flags are fixed for the reporter's life: quiet silences it, and tty picks the
    // redrawn line over plain ones.
    TerminalReporter(bool quiet, bool tty) : m_quiet(quiet), m_tty(tty) {}

    // Off a terminal each status becomes a line of its own; on one it only changes the text beside
    // the bar.
    void status(const QString& text) override
    {
        QMutexLocker lock(&m_mutex);
        m_status = text;
        if (m_quiet)
            return;
        if (m_tty)
            redraw_locked();
        else
            print_err(text);
    }
    void progress(int percent) override
    {
        QMutexLocker lock(&m_mutex);
        // The clamp keeps the bar's arithmetic in range: a percentage above 100 would ask for a
        // negative number of dots in redraw_locked().
        m_percent = std::clamp(percent, 0, 100);
        if (!m_quiet && m_tty)
            redraw_locked();
    }
    // While busy is set, the bar shows waves in place of a percentage. The last percentage is kept
    // and shows again once busy is cleared. Off a terminal this prints nothing, and neither does
    // progress().
    void indeterminate(bool busy) override
    {
        QMutexLocker lock(&m_mutex);
        m_busy = busy;
        if (!m_quiet && m_tty)
            redraw_locked();
    }
    // Takes no lock, as the flag is atomic. This is how a signal gets to the scan, which has to
    // ask for it.
    bool cancelled() override { return g_interrupted.load(); }

    // Ends the redrawn line so what follows starts on a fresh one.
    void finish()
    {
        QMutexLocker lock(&m_mutex);
        // m_drawn avoids a stray blank line when nothing was drawn, and makes a second call do
        // nothing.
        if (!m_quiet && m_tty && m_drawn)
            std::fputs("\n", stderr);
        m_drawn = false;
    }

private:
    // The caller must hold m_mutex. QMutex is not recursive, so locking it again here would
    // deadlock.
    void redraw_locked()
    {
        QString bar;
        if (m_busy) {
            bar = u"["_s + QString(BAR_WIDTH, u'~') + u"]  …"_s;
        } else {
            // Integer division rounds down: 50% fills 12 of 24 places and 99% fills 23, so the bar
            // is full only at 100%.
            const int filled = m_percent * BAR_WIDTH / 100;
            bar = u"["_s + QString(filled, u'#') + QString(BAR_WIDTH - filled, u'.') + u"] "_s
                + QString::number(m_percent).rightJustified(3) + u'%';
        }
        // The carriage return goes back to the first column and the escape sequence erases to the
        // end of the line, so a shorter status leaves nothing of a longer one behind. No newline
        // follows; finish() supplies it.
        const QByteArray line = (u"\r\x1b[K"_s + bar + u"  "_s + m_status).toUtf8();
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
        m_drawn = true;
    }

    // Guards the status, percentage, busy and drawn fields, and keeps redraws from mixing: the
    // scan is given this reporter on the worker thread, while the main thread calls status()
    // before it and finish() after it.
    QMutex m_mutex;
    const bool m_quiet;
    const bool m_tty;
    QString m_status;
    int m_percent = 0;
    bool m_busy = false;
    bool m_drawn = false;
};

// The settings of another file, over the defaults (extra keys survive).
std::optional<ordered_json> read_settings_file(const QString& path, QString* error)
{
    // On failure the reason goes into *error, which must not be null, and the result is nullopt;
    // the caller adds the file name.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    if (file.size() > SETTINGS_FILE_MAX) {
        *error = u"file is larger than %1 bytes"_s.arg(SETTINGS_FILE_MAX);
        return std::nullopt;
    }
    // The read is capped as well, so memory stays bounded even if the file grows after the size
    // check or is a pipe without a known length.
    const QByteArray bytes = file.read(SETTINGS_FILE_MAX + 1);
    ordered_json parsed;
    try {
        parsed = parse_ordered_json(std::string_view(bytes.constData(), size_t(bytes.size())));
    } catch (const std::exception& e) {
        *error = u"not valid JSON: "_s + QString::fromUtf8(e.what());
        return std::nullopt;
    }
    // Valid JSON may also be an array or a bare number, which has no keys to lay over the
    // defaults.
    if (!parsed.is_object()) {
        *error = u"not a JSON object"_s;
        return std::nullopt;
    }
    ordered_json settings = DEFAULT_SETTINGS();
    // Replaces whole top-level values: an object nested in the file takes the place of the default
    // one and is not merged with it. Keys absent from the file keep their defaults.
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        settings[it.key()] = it.value();
    return settings;
}

// Two lines: client secret, then refresh token.
std::pair<QString, QString> read_grant_from_stdin()
{
    // At end of input getline leaves the string empty, so a missing line comes back as an empty
    // half, which the caller rejects. Trimming also drops the carriage return of a Windows line
    // ending.
    std::string secret;
    std::string refresh;
    std::getline(std::cin, secret);
    std::getline(std::cin, refresh);
    return {QString::fromStdString(secret).trimmed(), QString::fromStdString(refresh).trimmed()};
}

// Ten years of 365 days, the largest value history_main() accepts for --days.
constexpr int HISTORY_DAYS_MAX = 3650;

// --structure and --pairs over the settings for this run: the first pair
// replaces front_dte/back_dte, the others become the extra pairs. False, after
// saying why on standard error, for a value the scan cannot use.
bool apply_scan_overrides(ordered_json& settings, const std::optional<QString>& structure_text,
                          const std::optional<QString>& pairs_text)
{
    // The structure is stored before the pairs are checked, so after a false return settings may
    // be half changed; the caller gives up on the run then.
    if (structure_text) {
        // Trimmed and lowered first, so " Put " is looked up as "put".
        const std::optional<Structure> structure = structure_from_key(structure_text->trimmed().toLower());
        if (!structure) {
            print_err(u"kestrive-scan: --structure must be call, put or double, not '%1'"_s.arg(*structure_text));
            return false;
        }
        settings[setting::STRUCTURE] = structure_key(*structure).toStdString();
    }
    if (pairs_text) {
        std::vector<DtePair> pairs;
        // split() returns at least one item, even for an empty text, and an item is either added
        // or ends the function. That is why pairs.front() exists further down.
        for (const QString& item : pairs_text->split(u',')) {
            const std::optional<DtePair> pair = parse_dte_pair(item);
            if (!pair) {
                print_err(u"kestrive-scan: --pairs needs FRONT/BACK days separated by commas (30/60,60/90), "
                          "not '%1'"_s.arg(item.trimmed()));
                return false;
            }
            // Checked against the pairs accepted so far, so the pair must be added only afterwards
            // or it would be compared with itself.
            if (const std::optional<QString> problem = dte_pair_problem(*pair, pairs)) {
                print_err(u"kestrive-scan: --pairs: "_s + *problem);
                return false;
            }
            pairs.push_back(*pair);
        }
        // One main pair plus the permitted extra ones.
        if (pairs.size() > size_t(1 + EXTRA_DTE_PAIRS_MAX)) {
            print_err(u"kestrive-scan: --pairs takes at most %1 pairs"_s.arg(1 + EXTRA_DTE_PAIRS_MAX));
            return false;
        }
        // For 30/60,60/90 this sets front_dte to 30 and back_dte to 60 and leaves 60/90 as the one
        // extra pair. A single pair writes an empty list, which also clears the extra pairs from
        // the settings.
        settings[setting::FRONT_DTE] = pairs.front().front;
        settings[setting::BACK_DTE] = pairs.front().back;
        settings[setting::EXTRA_DTE_PAIRS] = extra_dte_pairs_json({pairs.begin() + 1, pairs.end()});
    }
    return true;
}

// `kestrive-scan history TICKER`: the stored series, no network, no grant.
int history_main(const QString& ticker, const QString& days_text, bool csv, bool json, const QString& output)
{
    bool ok = true;
    // An empty text, as when --days is not given, means 90 and leaves ok true. Text that is no
    // number clears ok.
    const int days = days_text.isEmpty() ? 90 : days_text.toInt(&ok);
    if (!ok || days < 1 || days > HISTORY_DAYS_MAX) {
        print_err(u"kestrive-scan: --days needs a whole number from 1 to %1"_s.arg(HISTORY_DAYS_MAX));
        return SCAN_EXIT_FAILURE;
    }
    // Trimmed and put in capitals before the lookup: " spy " becomes SPY, and a blank argument
    // ends up empty and is refused.
    const QString symbol = ticker.trimmed().toUpper();
    if (symbol.isEmpty()) {
        print_err(u"kestrive-scan: history needs a ticker"_s);
        return SCAN_EXIT_FAILURE;
    }
    // Read-only: a damaged file is reported and left for the user (or the app) to deal with.
    HistoryStore::Options read_only;
    read_only.read_only = true;
    HistoryStore store(HistoryStore::default_path(), {}, read_only);
    // Prints the message and returns the exit code together, so both checks below can return its
    // result directly.
    const auto damaged = [&] {
        print_err(u"kestrive-scan: the history store %1 is damaged (%2); it was left in place"_s.arg(store.path(),
                                                                                                     store.damage()));
        return SCAN_EXIT_FAILURE;
    };
    // Asked before ok(), so that a damaged store gets its own message and not the general one
    // about opening.
    if (store.damaged())
        return damaged();
    if (!store.ok()) {
        print_err(u"kestrive-scan: cannot open the history store %1 (see kestrive-scan.log)"_s.arg(store.path()));
        return SCAN_EXIT_FAILURE;
    }
    const std::vector<HistoryPoint> points = store.ticker_series(symbol, days);
    // Asked again because the damage may come to light only when the series is read; without this
    // it could pass for a short or empty history.
    if (store.damaged())
        return damaged();
    bool written = true;
    // CSV and JSON are delivered even with no points, so a script still gets a document in the
    // format it asked for. Only the table form swaps an empty result for a note on standard error,
    // and it then leaves any --output file as it was. Neither case counts as a failure.
    if (csv) {
        written = deliver(history_csv(points), output);
    } else if (json) {
        written = deliver(history_json(points), output);
    } else if (points.empty()) {
        print_err(u"No history for %1 in the last %2 day(s)."_s.arg(symbol).arg(days));
    } else {
        written = deliver(history_table(points).toUtf8(), output);
    }
    return written ? SCAN_EXIT_OK : SCAN_EXIT_FAILURE;
}

} // namespace

// Checks run from cheap to costly: options, settings, grant, sign-in, then the scan. Each failure
// returns at once, so a mistyped option ends the run before the credential store is read or a
// session is opened.
int scan_cli_main(int argc, char** argv)
{
    // The state directory is shared with the app: what this run creates there is private too.
    make_new_files_private();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"kestrive-scan"_s);
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRIVE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Runs Kestrive's calendar scan without a window and prints the ranked rows.\n"
        "Uses the same state directory, settings, ticker cache and chain cache as the app. "
        "The OAuth grant comes from the OS credential store (saved by signing in to Kestrive with "
        "\"Remember me\") or, with --grant-stdin, from two lines on standard input: the client secret, "
        "then the refresh token.\n"
        "Greeks are per contract of the long calendar; Size is the contracts that risk_per_trade_pct of "
        "account_size buys at the debit (empty while account_size is 0).\n"
        "Every scan is recorded in the forward-factor history (history.sqlite in the state directory) unless "
        "--no-history is given; \"kestrive-scan history TICKER\" prints a ticker's stored series (every "
        "expiration pair, completed scans and live samples of the app, oldest first) and needs no grant.\n"
        "Exit status: 0 on success (rows or none), 2 when the scan aborted, 1 on any other failure."_s);
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption settingsOpt(u"settings"_s,
                                         u"Read the settings from FILE instead of the state directory's "
                                         "settings.json (api_base_url included)."_s,
                                         u"FILE"_s);
    const QCommandLineOption grantOpt(u"grant-stdin"_s,
                                      u"Read the grant from standard input: client secret, then refresh token, "
                                      "one per line."_s);
    const QCommandLineOption tickerOpt(u"ticker"_s,
                                       u"Scan this ticker only, with every filter off (repeatable). "
                                       "Without it the watchlist is scanned."_s,
                                       u"SYM"_s);
    const QCommandLineOption csvOpt(u"csv"_s,
                                    u"Print CSV: the table's columns, then Front Symbol and Back Symbol, then a "
                                    "double calendar's two sides and the structure note (history: its own "
                                    "columns)."_s);
    const QCommandLineOption structureOpt(u"structure"_s,
                                          u"Scan for this structure instead of the settings' one: call (the "
                                          "at-the-money call calendar), put (the put calendar at that strike) or "
                                          "double (a call and a put calendar about 35 delta either side of the "
                                          "money, ranked by the at-the-money call's forward factor)."_s,
                                          u"KIND"_s);
    const QCommandLineOption pairsOpt(u"pairs"_s,
                                      u"Scan these expiration pairs instead of the settings' ones, as target "
                                      "days FRONT/BACK separated by commas (30/60,60/90): the first replaces "
                                      "front_dte/back_dte, the others are scanned too, each a row per ticker. "
                                      "The settings' flexes apply to every pair."_s,
                                      u"LIST"_s);
    const QCommandLineOption jsonOpt(u"json"_s, u"Print a JSON array of rows (or of history points)."_s);
    const QCommandLineOption quietOpt(u"quiet"_s, u"No phase or progress on standard error."_s);
    const QCommandLineOption noHistoryOpt(u"no-history"_s, u"Do not record this scan in the history."_s);
    const QCommandLineOption daysOpt(u"days"_s, u"With history: the last N days (default 90)."_s, u"N"_s);
    const QCommandLineOption outputOpt(u"output"_s,
                                       u"Write the rows to FILE instead of standard output. The file is replaced "
                                       "only once the scan has succeeded, so a failed run leaves the last good "
                                       "result in place."_s,
                                       u"FILE"_s);
    parser.addOptions({settingsOpt, grantOpt, tickerOpt, csvOpt, jsonOpt, quietOpt, noHistoryOpt, daysOpt, outputOpt,
                       structureOpt, pairsOpt});
    parser.addPositionalArgument(u"history"_s,
                                 u"history TICKER: print the ticker's stored forward-factor history "
                                 "(with --days N, --csv or --json)."_s,
                                 u"[history TICKER]"_s);

    // parse() only records what it found, whereas process() would print and exit by itself, so
    // errors and --help come back here to be given this program's exit codes.
    if (!parser.parse(app.arguments())) {
        print_err(u"kestrive-scan: "_s + parser.errorText());
        return SCAN_EXIT_FAILURE;
    }
    // Printed here rather than by the parser, which exits 0 whether or not the text got out.
    if (parser.isSet(u"help"_s))
        return print_out(parser.helpText().toUtf8()) ? SCAN_EXIT_OK : SCAN_EXIT_FAILURE;
    if (parser.isSet(u"version"_s))
        return print_out((QCoreApplication::applicationName() + u' ' + QCoreApplication::applicationVersion() + u'\n')
                             .toUtf8())
            ? SCAN_EXIT_OK
            : SCAN_EXIT_FAILURE;
    // Placed before the history branch so that it holds for both commands.
    if (parser.isSet(csvOpt) && parser.isSet(jsonOpt)) {
        print_err(u"kestrive-scan: choose one of --csv and --json"_s);
        return SCAN_EXIT_FAILURE;
    }
    // Only a run that does something writes the log: appended to, never emptied,
    // since another run may be writing it at this moment.
    log().setup_appending(u"kestrive-scan.log"_s, SCAN_LOG_MAX_BYTES);
    tighten_state_permissions();
    const QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty() && positional.constFirst() == u"history"_s) {
        // Exactly two words, the command and one ticker; options are not counted among them.
        if (positional.size() != 2) {
            print_err(u"kestrive-scan: usage: kestrive-scan history TICKER [--days N] [--csv|--json]"_s);
            return SCAN_EXIT_FAILURE;
        }
        // Returns before any settings or grant are loaded. Of the options, only --days, --csv,
        // --json and --output are passed on.
        return history_main(positional[1], parser.value(daysOpt), parser.isSet(csvOpt), parser.isSet(jsonOpt),
                            parser.value(outputOpt));
    }
    if (!positional.isEmpty()) {
        print_err(u"kestrive-scan: unexpected argument: "_s + positional.constFirst());
        return SCAN_EXIT_FAILURE;
    }
    // Refused, not ignored: a scan has no use for a number of days, and whoever gave one most
    // likely left out the history command.
    if (parser.isSet(daysOpt)) {
        print_err(u"kestrive-scan: --days goes with the history command"_s);
        return SCAN_EXIT_FAILURE;
    }

    ordered_json settings;
    // With --settings the state directory's own settings are not loaded at all; what the file
    // leaves out comes from the defaults.
    if (parser.isSet(settingsOpt)) {
        QString error;
        const std::optional<ordered_json> read = read_settings_file(parser.value(settingsOpt), &error);
        if (!read) {
            print_err(u"kestrive-scan: cannot read settings file %1: %2"_s.arg(parser.value(settingsOpt), error));
            return SCAN_EXIT_FAILURE;
        }
        settings = *read;
    } else {
        settings = load_settings();
    }
    // Runs after loading so that the command line wins over either source. Only this run's copy in
    // memory changes.
    if (!apply_scan_overrides(settings,
                              parser.isSet(structureOpt) ? std::optional(parser.value(structureOpt)) : std::nullopt,
                              parser.isSet(pairsOpt) ? std::optional(parser.value(pairsOpt)) : std::nullopt))
        return SCAN_EXIT_FAILURE;

    // Only the chosen source is consulted: with --grant-stdin the credential store is not read,
    // and without it nothing is taken from standard input.
    const auto [secret, refresh] = parser.isSet(grantOpt) ? read_grant_from_stdin() : load_credentials();
    // Both halves are needed, so one line on standard input fails just as none does.
    if (secret.isEmpty() || refresh.isEmpty()) {
        print_err(parser.isSet(grantOpt)
                      ? u"kestrive-scan: --grant-stdin needs two lines on standard input: the client secret, then "
                        "the refresh token"_s
                      : u"kestrive-scan: no grant in the credential store; sign in to Kestrive with \"Remember me\" "
                        "ticked, or use --grant-stdin"_s);
        return SCAN_EXIT_FAILURE;
    }

    const QString base_url = api_base_url(settings);
    const bool quiet = parser.isSet(quietOpt);
    // Asks about standard error, not standard output, so the bar still shows when the rows are
    // piped elsewhere.
    TerminalReporter reporter(quiet, isatty(STDERR_FILENO) == 1);
    reporter.status(u"Authenticating with Tastytrade (OAuth)…"_s);

    // Declared outside the try block because the stream, the worker and the clean-up use them. api
    // is shared, since the stream's callback keeps a copy of its own.
    std::shared_ptr<TastytradeAPI> api;
    std::shared_ptr<MarketDataSession> market_data;
    // An exception from either constructor counts as a failed sign-in; no scan has started and
    // there is nothing to save.
    try {
        TastytradeOptions options;
        options.base_url = base_url;
        api = std::make_shared<TastytradeAPI>(secret, refresh, double(chain_ttl_seconds(settings)), options);
        MarketDataOptions market_data_options;
        market_data_options.base_url = base_url;
        market_data = std::make_shared<MarketDataSession>(secret, refresh, market_data_options);
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        log().warning(u"Authentication failed: %1"_s.arg(error));
        // Ends the redrawn status line first, or the message would be appended to it.
        reporter.finish();
        print_err(u"kestrive-scan: sign-in failed: "_s + auth_failure_message(error, QUrl(base_url).host()));
        return SCAN_EXIT_FAILURE;
    }

    // Left unset, it means the whole watchlist. Being set also marks the scan as targeted when it
    // is recorded in the history.
    std::optional<QStringList> tickers;
    if (parser.isSet(tickerOpt))
        tickers = parser.values(tickerOpt);

    // Installed only now: until this point an interrupt ends the process in the default way, which
    // loses nothing because no chains have been fetched.
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);

    // The stream lives on this thread, whose event loop runs while the scan blocks its own.
    QuoteStream stream([api]() -> std::shared_ptr<QuoteTokenSource> { return api; });
    // Starts as a failure, so only a scan that returns normally can turn it into success.
    int exit_code = SCAN_EXIT_FAILURE;
    QString failure;
    QList<ScanResult> rows;
    // The lambda captures locals by reference, so this function must not return before the thread
    // is joined. QThread::create leaves the thread object to its caller, hence the unique_ptr.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        // An exception that escaped a thread's function would end the process, so the handlers
        // turn it into an exit code and a text for the main thread to print. An abort gets a code
        // of its own, which lets a script tell it from other failures.
        try {
            // Its output carries every column of the results table, "Min OI" included.
            rows = run_scan(*api, *market_data, settings, &reporter, tickers, &stream, READY_WAIT_MS, true);
            exit_code = SCAN_EXIT_OK;
        } catch (const WatchlistError& e) {
            failure = e.message();
            exit_code = SCAN_EXIT_FAILURE;
        } catch (const ScanAborted& e) {
            failure = e.message();
            exit_code = SCAN_EXIT_ABORTED;
        } catch (const std::exception& e) {
            const QString error = QString::fromUtf8(e.what());
            log().error(u"Scan crashed: "_s + error);
            failure = u"Scan failed: "_s + error;
            exit_code = SCAN_EXIT_FAILURE;
        }
        // Runs after success, abort and failure alike, so fetched chains are kept for the next
        // run. It has its own try block because a failed save is only logged and must not change
        // the scan's exit code.
        try {
            api->save_chains();
        } catch (const std::exception& e) {
            log().warning(u"Could not persist chain cache: "_s + QString::fromUtf8(e.what()));
        }
    }));
    // Connected before start() so that the signal can't be missed. The queued connection covers a
    // scan that ends before exec() is entered: the call waits in the main thread's queue, while a
    // direct quit() at that point would have no effect and exec() would never return.
    QObject::connect(worker.get(), &QThread::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    worker->start();
    app.exec();
    // finished is emitted while the thread is still winding up. Only after this join may rows,
    // exit_code and failure be read here.
    worker->wait();
    // Stream and market data are closed only once the worker is done, since run_scan uses both.
    stream.stop();
    market_data->close();
    reporter.finish();

    // Leaves before anything is recorded or delivered, so a failed run adds nothing to the history
    // and does not touch the --output file.
    if (exit_code != SCAN_EXIT_OK) {
        print_err(u"kestrive-scan: "_s + failure);
        return exit_code;
    }
    if (!parser.isSet(noHistoryOpt)) {
        // A failure here is a warning in the log; the rows are printed regardless.
        HistoryStore history;
        // A targeted scan is recorded with its tickers, a full one with an empty list.
        history.record_scan(rows, tickers ? ScanKind::Targeted : ScanKind::Full, settings,
                            tickers.value_or(QStringList{}), u"cli"_s);
    }
    // Sizes as the app shows them; with no account size they stay empty.
    const SizingRule sizing{account_size(settings), risk_per_trade_pct(settings)};
    const QString output = parser.value(outputOpt);
    // At most one of the two flags is set, as checked above; with neither, the rows come out as a
    // text table.
    const bool written = parser.isSet(csvOpt) ? deliver(results_csv(rows, sizing), output)
        : parser.isSet(jsonOpt)               ? deliver(results_json(rows, sizing), output)
                                              : deliver(results_table(rows, sizing).toUtf8(), output);
    if (!written)
        return SCAN_EXIT_FAILURE;
    // Goes to standard error, so the count never ends up among the rows. Zero setups is still a
    // success.
    if (!quiet)
        print_err(u"%1 setups found"_s.arg(rows.size()));
    return SCAN_EXIT_OK;
}

} // namespace kestrive
