// Child process for the chain-cache file tests: `save N TAG` prints "ready",
// then saves a cache of entries tagged TAG N times and prints how many of the
// saves logged a failure ("failures K"). HOME is chosen by the parent.
#include "base/applog.h"
#include "broker/chain_cache.h"
#include "tagged_entries.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kestrive;

int main(int argc, char** argv)
{
    if (argc < 4 || std::strcmp(argv[1], "save") != 0)
        return 2;
    QCoreApplication app(argc, argv);
    log().setup(QStringLiteral("chain_child.log"));
    std::atomic<int> failures{0};
    QObject::connect(
        &log(), &AppLog::messageLogged, &log(),
        [&failures](const QString&, const QString& message) {
            if (message.startsWith(QStringLiteral("Could not save chain cache")))
                ++failures;
        },
        Qt::DirectConnection);
    const ChainCacheEntries entries = test::tagged_chain_cache_entries(QString::fromLocal8Bit(argv[3]));
    std::puts("ready");
    std::fflush(stdout);
    const int rounds = std::atoi(argv[2]);
    for (int i = 0; i < rounds; ++i)
        save_chain_cache(entries);
    std::printf("failures %d\n", failures.load());
    return 0;
}
