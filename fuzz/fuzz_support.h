#pragma once
// What every fuzz target shares: a private state directory on tmpfs and a
// silent log, so a run touches neither the user's files nor the disk.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace kestrive::fuzz {

// Points HOME at a fresh directory (under /dev/shm when there is one), creates
// the state directory in it and sends the log to /dev/null. Removed at exit.
void init();

// The state directory of init()'s HOME.
QString state_dir();

// Replaces `path` with the bytes (a plain write: the reader under test must
// see exactly them).
void write_file(const QString& path, const std::uint8_t* data, std::size_t size);

inline QByteArray bytes(const std::uint8_t* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

} // namespace kestrive::fuzz
