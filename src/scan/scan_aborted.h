#pragma once

#include <QString>

#include <stdexcept>

namespace kestrive {

// A scan stopped early; the message is the scan's final status line.
class ScanAborted : public std::runtime_error {
public:
    explicit ScanAborted(const QString& message) : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

} // namespace kestrive
