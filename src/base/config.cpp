/*
 * Reads and writes the JSON state files (settings, positions, ticker cache) and locates the data
 * files the program needs. Loading gives defaults or an empty container when a file is missing or
 * cannot be used; saving builds the whole text first and then replaces the file in one step.
 * Positions get extra care through a process-wide flag: while it is set, the next write copies the
 * existing file to a backup before replacing it. Only load_positions_raw and
 * mark_positions_backup_needed set that flag, so a save without either replaces the file with no
 * copy.
 */
#include "base/config.h"

#include "base/json_read.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

QString settings_path()
{
    return CONFIG_DIR() + u"/settings.json"_s;
}
QString positions_path()
{
    return CONFIG_DIR() + u"/positions.json"_s;
}
QString ticker_cache_path()
{
    return CONFIG_DIR() + u"/ticker_info.json"_s;
}

QString from_std(const std::string& s)
{
    return QString::fromStdString(s);
}

bool ensure_dir(const QString& dir, QString* error)
{
    return ensure_private_dir(dir, error);
}

// On a read error or an oversized file, `data` still holds the part read so far, so callers must
// go by the return value.
bool read_file(const QString& path, QByteArray* data, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return false;
    }
    // In steps of the file's own size, up to one byte past the cap: one read of
    // the cap would set aside 64 MB for a few bytes.
    data->clear();
    // The extra byte lets a file of the reported size arrive in one read: 10000 bytes give a step
    // of 10001, and the next read comes back empty and ends the loop. A reported size of 0 still
    // reads in steps of 4097.
    const qint64 step = std::clamp<qint64>(f.size(), 4096, JSON_FILE_MAX_BYTES) + 1;
    // The limit counts bytes actually read, not the size asked for at the start, so a file that
    // grows meanwhile stays bounded too. A file of exactly the cap is accepted.
    while (data->size() <= JSON_FILE_MAX_BYTES) {
        const QByteArray chunk = f.read(std::min(step, JSON_FILE_MAX_BYTES + 1 - data->size()));
        if (f.error() != QFileDevice::NoError) {
            *error = f.errorString();
            return false;
        }
        if (chunk.isEmpty())
            break;
        *data += chunk;
    }
    if (data->size() > JSON_FILE_MAX_BYTES) {
        *error = u"file is larger than %1 MB"_s.arg(JSON_FILE_MAX_BYTES >> 20);
        return false;
    }
    return true;
}

} // namespace

bool write_file_atomically(const QString& path, const QByteArray& data, QString* error)
{
    if (!ensure_dir(QFileInfo(path).absolutePath(), error))
        return false;
    // QSaveFile's temporary has a unique name beside the target, so two processes
    // saving the same file never write into, or rename, each other's temporary.
    QSaveFile f(path);
    // Until the commit, everything goes to the temporary, so each early return below leaves the
    // target with its old content.
    if (!f.open(QIODevice::WriteOnly)) {
        *error = f.errorString();
        return false;
    }
    // Private whatever the umask or the old file's mode: positions and caches are the user's own data.
    if (!f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || f.write(data) != data.size()) {
        *error = f.errorString();
        f.cancelWriting();
        return false;
    }
    if (!f.commit()) {
        *error = f.errorString();
        return false;
    }
    return true;
}

namespace {

// The state files' JSON: nlohmann's forms, except that non-finite numbers are
// written as the bare NaN, Infinity and -Infinity the reader takes, so a value
// read from a file survives the next save. indent < 0: one line with ", " and
// ": " between items; else members one per line, indented by `indent` per level.
void append_json(std::string& out, const ordered_json& value, int indent, int level)
{
    const bool pretty = indent >= 0;
    const auto newline = [&](int depth) {
        out += '\n';
        out.append(size_t(indent * depth), ' ');
    };
    if (value.is_object() || value.is_array()) {
        const bool object = value.is_object();
        out += object ? '{' : '[';
        // An empty container closes at once, giving {} or [] without a line break inside, even in
        // the indented form.
        if (value.empty()) {
            out += object ? '}' : ']';
            return;
        }
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // On one line, [1,2] becomes [1, 2]. In the indented form a line break follows the
            // comma, so a blank there would trail at the end of the line.
            if (!first)
                out += pretty ? "," : ", ";
            first = false;
            if (pretty)
                newline(level + 1);
            // An iterator's key() is valid only for objects; on an array it throws.
            if (object) {
                out += ordered_json(it.key()).dump(-1, ' ', true);
                out += ": ";
            }
            append_json(out, it.value(), indent, level + 1);
        }
        if (pretty)
            newline(level);
        out += object ? '}' : ']';
    } else if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        // dump() would write null for these and lose the value.
        const double d = value.get<double>();
        out += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
    } else {
        out += value.dump(-1, ' ', true);
    }
}

QByteArray pretty(const ordered_json& value)
{
    std::string out;
    append_json(out, value, 2, 0);
    return QByteArray::fromStdString(out);
}

const QString NOT_AN_OBJECT = u"top-level value is not a JSON object"_s;

QString executable_dir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Before the application object exists, ask the kernel.
    const QFileInfo self(u"/proc/self/exe"_s);
    // The entry is a link to the running binary; resolving it yields the real directory even when
    // the program was started through a symbolic link.
    if (self.exists())
        return QFileInfo(self.canonicalFilePath()).absolutePath();
    // An empty result makes resource_path skip the places relative to the executable.
    return {};
}

// True while positions.json holds something that must be copied aside before the next write.
// save_positions_raw and every PositionsSaver share it.
std::atomic<bool> g_positions_need_backup{false};

} // namespace

// ---------------------------------------------------------------- resources

QString resource_path(const QString& name)
{
    // The order is the precedence: the first directory that has the file wins.
    QStringList dirs;
    const QString exe_dir = executable_dir();
    if (!exe_dir.isEmpty()) {
        dirs << exe_dir + u"/../share/kestrive"_s // installed under a prefix
             << exe_dir + u"/../data"_s // build tree: binaries in bin/, data copied beside
             << exe_dir << exe_dir + u"/data"_s;
    }
    // Added unconditionally, so the list is never empty and constLast() below is valid.
    dirs << QStringLiteral(KESTRIVE_SOURCE_DIR "/data");
    for (const QString& dir : std::as_const(dirs)) {
        const QFileInfo candidate(dir + QLatin1Char('/') + name);
        if (candidate.isFile())
            return candidate.canonicalFilePath();
    }
    // Nothing was found, yet the caller gets an absolute path rather than an empty one, so a
    // result does not prove that the file exists.
    return QFileInfo(dirs.constLast() + QLatin1Char('/') + name).absoluteFilePath();
}

QString DEFAULT_CSV_PATH()
{
    return resource_path(u"full.csv"_s);
}

// ---------------------------------------------------------------- settings

ordered_json load_settings()
{
    const QString path = settings_path();
    if (!QFileInfo::exists(path))
        return DEFAULT_SETTINGS();
    ordered_json merged = DEFAULT_SETTINGS();
    try {
        const ordered_json file = read_json_file(path);
        if (!file.is_object())
            throw std::runtime_error(NOT_AN_OBJECT.toStdString());
        // A shallow merge: a nested object in the file replaces the default one as a whole, and
        // keys without a default are kept.
        for (auto it = file.begin(); it != file.end(); ++it)
            merged[it.key()] = it.value();
    } catch (const std::exception& e) {
        log().warning(u"Could not read settings file: "_s + from_std(e.what()));
        // Fresh defaults rather than `merged`, so a failure part-way never hands out a mixture.
        return DEFAULT_SETTINGS();
    }
    // An empty or vanished path is replaced in the returned map only; the settings file stays as
    // it is until the next save.
    const QString csv = SettingsReader(merged).text_or(setting::CSV_PATH);
    if (csv.isEmpty() || !QFileInfo::exists(csv))
        merged[setting::CSV_PATH] = DEFAULT_CSV_PATH().toStdString();
    return merged;
}

void save_settings(const ordered_json& settings)
{
    QString error;
    try {
        if (!settings.is_object())
            throw std::runtime_error(NOT_AN_OBJECT.toStdString());
        // Known keys in their fixed order, then whatever else the map holds.
        ordered_json out = ordered_json::object();
        // Only the order comes from the defaults, not missing values. With defaults a, b and
        // settings b, x, a, the file lists a, b, x.
        const ordered_json defaults = DEFAULT_SETTINGS();
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            if (settings.contains(it.key()))
                out[it.key()] = settings.at(it.key());
        }
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            if (!out.contains(it.key()))
                out[it.key()] = it.value();
        }
        if (write_file_atomically(settings_path(), pretty(out), &error))
            return;
    } catch (const std::exception& e) {
        error = from_std(e.what());
    }
    log().warning(u"Could not save settings file: "_s + error);
}

// ---------------------------------------------------------------- positions

void mark_positions_backup_needed()
{
    // Forces the copy even when the file parses as JSON. A later load that finds an array, or no
    // file, clears the flag again, so call this after loading.
    g_positions_need_backup = true;
}

bool positions_backup_needed()
{
    return g_positions_need_backup;
}

ordered_json load_positions_raw()
{
    const QString path = positions_path();
    if (!QFileInfo::exists(path)) {
        g_positions_need_backup = false;
        return ordered_json::array();
    }
    try {
        ordered_json file = read_json_file(path);
        // The caller receives an empty array, just as for a missing file;
        // positions_backup_needed() tells the two apart.
        if (!file.is_array()) {
            // Not ours to interpret, but not ours to overwrite unseen either.
            g_positions_need_backup = true;
            return ordered_json::array();
        }
        g_positions_need_backup = false;
        return file;
    } catch (const std::exception& e) {
        g_positions_need_backup = true;
        log().warning(u"Could not read positions file: "_s + from_std(e.what()));
        return ordered_json::array();
    }
}

namespace {

// Moves positions.json.bak to .bak.1, .bak.1 to .bak.2 and so on, the oldest
// beyond the count dropped, so a repair never overwrites an earlier one.
bool rotate_positions_backups(const QString& backup, QString* error)
{
    // Number 0 is the plain backup name, while 2 gives the name with ".2" appended.
    const auto name = [&backup](int n) {
        return QFile::encodeName(n == 0 ? backup : backup + u'.' + QString::number(n)).toStdString();
    };
    std::error_code ec;
    std::filesystem::remove(name(POSITIONS_BACKUPS - 1), ec);
    // Runs from the oldest to the newest so that each target name is already free. With a count of
    // 3, .bak.2 is removed, .bak.1 becomes .bak.2, then .bak becomes .bak.1. Gaps in the series
    // are skipped, and the first error stops the loop.
    for (int n = POSITIONS_BACKUPS - 2; n >= 0 && !ec; --n) {
        if (std::filesystem::exists(name(n), ec))
            std::filesystem::rename(name(n), name(n + 1), ec);
    }
    if (ec)
        *error = QString::fromLocal8Bit(ec.message().c_str());
    return !ec;
}

// The file's bytes for `records`; none, with the reason, when they cannot be written.
std::optional<QByteArray> positions_bytes(const ordered_json& records, QString* error)
{
    // The text is complete before write_positions touches the disk, so records that cannot be
    // serialized leave the file and its backups alone.
    try {
        if (!records.is_array())
            throw std::runtime_error("records are not a JSON array");
        return pretty(records);
    } catch (const std::exception& e) {
        *error = from_std(e.what());
        return std::nullopt;
    }
}

bool write_positions(const QByteArray& data, QString* error)
{
    const QString path = positions_path();
    try {
        if (g_positions_need_backup && QFileInfo::exists(path)) {
            const QString backup = path + u".bak"_s;
            QByteArray old;
            QString why;
            // The order matters: the old bytes are in memory before the rotation starts, and the
            // rotation frees the .bak name before it is written. A file over the read cap cannot
            // be copied, so the save is refused.
            if (!read_file(path, &old, &why) || !rotate_positions_backups(backup, &why)
                || !write_file_atomically(backup, old, &why)) {
                // Keep the unreadable file rather than lose it to this save.
                *error = u"could not back up the unreadable file ("_s + why + u")"_s;
                // The flag stays set, so the next save tries the backup again.
                return false;
            }
            log().warning(u"Copied the unreadable positions file to "_s + backup);
        }
        // Cleared before the write: the copy exists by now, and a retry after a failed write must
        // not rotate the backups once more.
        g_positions_need_backup = false;
        return write_file_atomically(path, data, error);
    } catch (const std::exception& e) {
        *error = from_std(e.what());
        return false;
    }
}

} // namespace

void save_positions_raw(const ordered_json& records)
{
    QString error;
    const std::optional<QByteArray> data = positions_bytes(records, &error);
    if (!data || !write_positions(*data, &error))
        log().warning(u"Could not save positions file: "_s + error);
}

bool PositionsSaver::save(const ordered_json& records)
{
    QString error;
    const std::optional<QByteArray> data = positions_bytes(records, &error);
    // Skips the disk when the bytes equal those this object last wrote. It does not look at the
    // file itself, and a previous failure or a pending backup forces a real write.
    if (data && m_error.isEmpty() && m_written == data && !g_positions_need_backup)
        return true;
    if (!data || !write_positions(*data, &error)) {
        // Only the first failure in a row is logged: three failed saves and then a good one give
        // one warning and one "saved again".
        if (m_error.isEmpty())
            log().warning(u"Could not save positions file: "_s + error);
        // A non-empty m_error also marks the last save as failed, so an error without text needs a
        // substitute.
        m_error = error.isEmpty() ? u"unknown error"_s : error;
        return false;
    }
    if (!m_error.isEmpty())
        log().info(u"Positions file saved again"_s);
    m_error.clear();
    m_written = data;
    return true;
}

// ---------------------------------------------------------------- ticker cache

std::string dump_one_line(const ordered_json& value)
{
    std::string out;
    append_json(out, value, -1, 0);
    return out;
}

ordered_json load_ticker_cache()
{
    const QString path = ticker_cache_path();
    if (!QFileInfo::exists(path))
        return ordered_json::object();
    try {
        ordered_json file = read_json_file(path);
        if (!file.is_object())
            throw std::runtime_error(NOT_AN_OBJECT.toStdString());
        return file;
    } catch (const std::exception& e) {
        log().warning(u"Could not read ticker cache: "_s + from_std(e.what()));
        // Unlike the positions, an unreadable cache gets no backup; the next save simply replaces
        // it.
        return ordered_json::object();
    }
}

void save_ticker_cache(const ordered_json& cache)
{
    QString error;
    try {
        if (!cache.is_object())
            throw std::runtime_error(NOT_AN_OBJECT.toStdString());
        if (write_file_atomically(ticker_cache_path(), QByteArray::fromStdString(dump_one_line(cache)), &error))
            return;
    } catch (const std::exception& e) {
        error = from_std(e.what());
    }
    // Reached after a failed write as well as after an exception; either way `error` holds the
    // reason.
    log().warning(u"Could not save ticker cache: "_s + error);
}

void clear_ticker_cache()
{
    const QString path = ticker_cache_path();
    QFile f(path);
    // remove() fails on a missing file, so existence is tested first; a cache that was never there
    // counts as cleared.
    if (f.exists() && !f.remove()) {
        log().warning(u"Could not clear ticker cache: "_s + f.errorString());
        return;
    }
    log().info(u"Cleared ticker cache: "_s + path);
}

} // namespace kestrive
