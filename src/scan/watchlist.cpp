/*
 * Turns a watchlist file into upper-case tickers: it opens the file or decides why it cannot,
 * reads a bounded head, and takes the first comma-separated field of each line that is neither
 * blank nor a header.
 */
#include "scan/watchlist.h"

#include "base/applog.h"

#include <QByteArray>
#include <QFile>
#include <QTextStream>

#include <cerrno>

#include <sys/stat.h>

namespace kestrive {

using namespace Qt::StringLiterals;

std::pair<QStringList, bool> load_watchlist(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        struct stat info;
        // lstat looks at a link itself, so a dangling link counts as something there and throws.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            log().warning(u"CSV not found: "_s + path);
            return {FALLBACK_TICKERS, false};
        }
        const QString message = u"cannot read watchlist %1: %2"_s.arg(path, file.errorString());
        log().warning(message);
        throw WatchlistError(message);
    }
    // The extra byte tells a file of exactly the limit from a larger one.
    QByteArray bytes = file.read(WATCHLIST_MAX_BYTES + 1);
    // Without a newline in the head, lastIndexOf gives -1 and the cut leaves nothing.
    if (bytes.size() > WATCHLIST_MAX_BYTES) {
        // Whole lines only: a symbol cut at the limit would be a wrong one.
        bytes.truncate(bytes.lastIndexOf('\n', WATCHLIST_MAX_BYTES - 1) + 1);
        log().warning(u"Watchlist %1 is larger than %2 MB — reading only its first %3 lines"_s.arg(path)
                          .arg(WATCHLIST_MAX_BYTES >> 20)
                          .arg(bytes.count('\n')));
    }
    QStringList tickers;
    QTextStream in(bytes);
    QString line;
    while (in.readLineInto(&line)) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u"ticker"_s, Qt::CaseInsensitive))
            continue;
        // A line such as " spy , 5" yields "SPY".
        tickers << trimmed.section(u',', 0, 0).trimmed().toUpper();
    }
    log().info(u"Loaded %1 tickers from %2"_s.arg(tickers.size()).arg(path));
    return {tickers, true};
}

} // namespace kestrive
