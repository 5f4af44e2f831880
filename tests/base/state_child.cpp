// Child process for the state tests. Modes:
//   write-positions N   save two alternating N-record position lists forever
//   no-store            probe the credential store, save, load; print what happened
//   log-fallback        set up the log (HOME chosen by the parent) and log one record
#include "base/applog.h"
#include "base/config.h"
#include "base/credentials.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

using namespace kestrive;
using nlohmann::ordered_json;

namespace {

ordered_json positions(int count, const char* tag)
{
    ordered_json list = ordered_json::array();
    for (int i = 0; i < count; ++i) {
        ordered_json p = ordered_json::object();
        p["id"] = std::string(tag) + "-" + std::to_string(i);
        p["symbol"] = "SPY";
        p["strike"] = 450.0 + i;
        p["note"] = "r\u00e9sum\u00e9 of a long note to make the file large enough to catch a write half done";
        list.push_back(std::move(p));
    }
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "write-positions") == 0) {
        const int count = std::atoi(argv[2]);
        const ordered_json a = positions(count, "A");
        const ordered_json b = positions(count, "B");
        log().setup();
        for (long round = 0;; ++round) {
            save_positions_raw(round % 2 == 0 ? a : b);
            if (round == 0) {
                std::puts("saved");
                std::fflush(stdout);
            }
        }
    }
    if (argc >= 2 && std::strcmp(argv[1], "no-store") == 0) {
        QCoreApplication app(argc, argv);
        log().setup();
        std::printf("%s\n", KEYRING_AVAILABLE() ? "available" : "unavailable");
        save_credentials(QStringLiteral("child-secret"), QStringLiteral("child-token"));
        const auto [secret, token] = load_credentials();
        std::printf("loaded [%s] [%s]\n", qPrintable(secret), qPrintable(token));
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "log-fallback") == 0) {
        log().setup();
        log().info(QStringLiteral("after the fallback"));
        return log().using_stderr() ? 0 : 3;
    }
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
