#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QTime>

namespace kestrive {

// $HOME/.config/morrowfen, read from the environment on every call.
QString CONFIG_DIR();
// CONFIG_DIR()/debug.log
QString LOG_PATH();

// Creates `dir` with its parents; the directory itself is made private (0700),
// whatever the umask. False with the system's reason.
bool ensure_private_dir(const QString& dir, QString* error);
// Files created from now on by this process are private (umask 077): SQLite and
// the log create theirs without asking us for a mode. Once, at program start.
void make_new_files_private();
// Makes CONFIG_DIR() 0700 and every file in it 0600 where group or others had
// any access, and logs "Tightened permissions of {n} state file(s)" when it
// changed something. Returns n.
int tighten_state_permissions();

// The process-wide log: every record goes to debug.log (or stderr when the
// file cannot be opened) and is announced through messageLogged. Callable
// from any thread; the instance exists before any QCoreApplication.
class AppLog : public QObject {
    Q_OBJECT
public:
    enum class Level { Debug, Info, Warning, Error };

    // (Re)opens LOG_PATH(), truncating it. Done once at program start; tests
    // call it again after pointing HOME elsewhere. A record logged before any
    // set-up triggers it.
    void setup();
    // The same for another file of the state directory: kestrive-scan keeps
    // its own log so a run from cron never empties a running app's debug.log.
    void setup(const QString& file_name);
    // Another file of the state directory, appended to: several processes may
    // write it at once. A file already past max_bytes is first moved to
    // "<name>.1" (replacing the one there).
    void setup_appending(const QString& file_name, qint64 max_bytes);

    void debug(const QString& message) { write(Level::Debug, message); }
    void info(const QString& message) { write(Level::Info, message); }
    void warning(const QString& message) { write(Level::Warning, message); }
    void error(const QString& message) { write(Level::Error, message); }

    void write(Level level, const QString& message);

    // One record as it appears in the file, without the line break.
    static QString format_line(const QTime& time, Level level, const QString& message);
    static QString level_name(Level level);
    // DEBU, INFO, WARN, ERRO
    static QString level_tag(Level level);

    // True while records go to stderr because the file could not be opened.
    bool using_stderr() const;

    ~AppLog() override;

Q_SIGNALS:
    void messageLogged(const QString& tag, const QString& message);

private:
    friend AppLog& log();
    AppLog();
    void setup_locked();
    QString m_file_name = QStringLiteral("debug.log");
    qint64 m_append_bound = -1; // < 0: truncate at set-up instead of appending
    void close_locked();

    mutable QMutex m_mutex;
    int m_fd = -1; // the file, or 2 for stderr
    bool m_set_up = false;
};

// The single log instance.
AppLog& log();

} // namespace kestrive
