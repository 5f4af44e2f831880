#include "fuzz_support.h"

#include "base/applog.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kestrive::fuzz {

namespace {

constexpr const char* HOME_PREFIX = "kestrive-fuzz-";
std::filesystem::path g_home;

void remove_home()
{
    std::error_code ec;
    if (!g_home.empty())
        std::filesystem::remove_all(g_home, ec);
}

// A run that crashed never removed its directory: clear those of processes gone.
void remove_stale_homes(const std::filesystem::path& base)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(HOME_PREFIX, 0) != 0)
            continue;
        const long pid = std::strtol(name.c_str() + std::strlen(HOME_PREFIX), nullptr, 10);
        if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ec);
    }
}

} // namespace

void init()
{
    if (!g_home.empty())
        return;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
        ? std::filesystem::path("/dev/shm")
        : std::filesystem::temp_directory_path();
    remove_stale_homes(base);
    g_home = base / (HOME_PREFIX + std::to_string(::getpid()));
    std::filesystem::remove_all(g_home);
    std::filesystem::create_directories(g_home / ".config" / "morrowfen");
    ::setenv("HOME", g_home.c_str(), 1);
    std::atexit(remove_home);
    // Millions of runs would otherwise fill tmpfs with log lines.
    std::filesystem::create_symlink("/dev/null", g_home / ".config" / "morrowfen" / "debug.log");
    log().setup();
}

QString state_dir()
{
    return CONFIG_DIR();
}

void write_file(const QString& path, const std::uint8_t* data, std::size_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size)) {
        std::fprintf(stderr, "fuzz: cannot write %s\n", qPrintable(path));
        std::abort();
    }
}

} // namespace kestrive::fuzz
