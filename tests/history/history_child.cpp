// A second process writing to a history file: records `scans` scans of `rows`
// rows each, ticker SRC<n>, with the given source name.
#include "history/history_store.h"

#include "scan_result_builder.h"

#include <QCoreApplication>

#include <cstdio>

using namespace kestrive;
using namespace Qt::StringLiterals;

// Exit codes tell the failures apart: 2 for a wrong argument count, 3 when the store did not open,
// 4 when a scan was not recorded. The parent test expects 0.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fputs("usage: history_child PATH SOURCE SCANS ROWS\n", stderr);
        return 2;
    }
    HistoryStore store(args[1]);
    if (!store.ok())
        return 3;
    const int scans = args[3].toInt();
    const int rows = args[4].toInt();
    for (int s = 0; s < scans; ++s) {
        QList<ScanResult> batch;
        for (int r = 0; r < rows; ++r) {
            // Row r has ticker SOURCE plus r, so CHILD gives CHILD0, CHILD1 and so on; the same
            // tickers come back in each scan.
            batch << test::scan_result(args[2] + QString::number(r))
                         .strike(100.0 + r)
                         .symbols(u".X260116C100"_s, u".X260220C100"_s)
                         .fwd_factor(0.01 * s)
                         .earnings({})
                         .build();
        }
        // The source name goes into the scan as well, so the parent can count scans by source.
        if (!store.record_scan(batch, ScanKind::Full, nlohmann::ordered_json::object(), {}, args[2]))
            return 4;
    }
    return 0;
}
