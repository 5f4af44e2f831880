#pragma once
// The watchlist: a CSV whose first column is the ticker, read with a size
// bound, or a short built-in list when no file is there.

#include "scan/scan_aborted.h"

#include <QString>
#include <QStringList>

#include <utility>

namespace kestrive {

inline const QStringList FALLBACK_TICKERS{
    QStringLiteral("SPY"),  QStringLiteral("QQQ"), QStringLiteral("AAPL"), QStringLiteral("TSLA"),
    QStringLiteral("NVDA"), QStringLiteral("IWM"), QStringLiteral("AMD"),
};

// A watchlist is a few thousand short lines; a file past this is not one (a
// dump or a binary picked by mistake), and only its head is read.
inline constexpr qint64 WATCHLIST_MAX_BYTES = 4 * 1024 * 1024;

// A watchlist path where something exists but cannot be read (a directory, no
// permission): the scan stops rather than quietly scanning the fallback list.
class WatchlistError : public ScanAborted {
public:
    using ScanAborted::ScanAborted;
};

// (tickers, found); the fallback list with false when nothing exists at path.
// Throws WatchlistError when something is there but cannot be read.
std::pair<QStringList, bool> load_watchlist(const QString& path);

} // namespace kestrive
