#pragma once
// The Logs page: the application log as it is written, and the log file.

#include <QWidget>

#include <functional>

class QPlainTextEdit;
class QPushButton;

namespace kestrive {

class ViewHeader;

inline constexpr int MAX_LOG_LINES = 5000;

// Hands a file to the desktop's default application; replaceable so a test
// can take the request instead. An empty opener restores the desktop's.
using FileOpener = std::function<bool(const QString& path)>;
void set_file_opener_hook(FileOpener opener);

class LogsPage : public QWidget {
    Q_OBJECT
public:
    // Shows every record the application log announces from now on.
    explicit LogsPage(QWidget* parent = nullptr);

    QPlainTextEdit* log_view() const { return m_log_view; }
    QPushButton* clear_button() const { return m_clear; }
    QPushButton* open_button() const { return m_open; }
    ViewHeader* header() const { return m_header; }

    void append_log(const QString& tag, const QString& message);
    void open_log_file();

private:
    ViewHeader* m_header = nullptr;
    QPlainTextEdit* m_log_view = nullptr;
    QPushButton* m_clear = nullptr;
    QPushButton* m_open = nullptr;
};

} // namespace kestrive
