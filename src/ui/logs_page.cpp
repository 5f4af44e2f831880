/*
 * Mirrors the application log into a read-only text view of bounded length and opens the log file
 * on request. Records reach append_log through a signal connection made at the end of the
 * constructor, so the view holds nothing that was logged before the page existed. Opening goes
 * through one process-wide replaceable opener or, without one, the desktop; when either reports
 * false, a dialog shows the path instead.
 */
#include "ui/logs_page.h"

#include "base/applog.h"
#include "base/config.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "ui/window_frame.h"

#include <QDesktopServices>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringBuilder>
#include <QUrl>
#include <QVBoxLayout>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

FileOpener& file_opener()
{
    // Built on first use, so a hook can be set at any point in start-up; the setter and
    // open_with_desktop both reach this one object.
    static FileOpener opener;
    return opener;
}

bool open_with_desktop(const QString& path)
{
    // An unset or emptied std::function converts to false, which lets the call fall through to the
    // desktop.
    if (const FileOpener& hook = file_opener())
        return hook(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace

void set_file_opener_hook(FileOpener opener)
{
    file_opener() = std::move(opener);
}

LogsPage::LogsPage(QWidget* parent) : QWidget(parent)
{
    const ViewPage page = page_layout(this, u"Logs"_s, u"Every scan phase and DXLink frame · "_s + LOG_PATH());
    m_header = page.header;
    m_clear = new QPushButton(u"Clear"_s);
    m_open = new QPushButton(u"Open log file"_s);
    page.header->actions->addWidget(m_clear);
    page.header->actions->addWidget(m_open);

    m_log_view = new QPlainTextEdit;
    m_log_view->setReadOnly(true);
    // A long run with verbose feed logging must not grow without limit.
    m_log_view->setMaximumBlockCount(MAX_LOG_LINES);
    m_log_view->setStyleSheet(
        u"QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; padding: 12px; "
        "font-family: %5; font-size: 12px; }"_s.arg(QString(T::SURFACE), QString(T::TEXT_DIM), QString(T::BORDER_SOFT))
            .arg(T::RADIUS)
            .arg(T::MONO));
    page.layout->addWidget(m_log_view, 1);

    connect(m_clear, &QPushButton::clicked, m_log_view, &QPlainTextEdit::clear);
    connect(m_open, &QPushButton::clicked, this, &LogsPage::open_log_file);
    // Records from other threads arrive queued; only from here on does the view see them.
    connect(&log(), &AppLog::messageLogged, this, &LogsPage::append_log);
}

void LogsPage::append_log(const QString& tag, const QString& message)
{
    m_log_view->appendPlainText(u"["_s % tag % u"] "_s % message);
}

void LogsPage::open_log_file()
{
    const QString path = LOG_PATH();
    if (!open_with_desktop(path))
        show_message(window(), QMessageBox::Information, u"Log File"_s, u"Log location:\n"_s + path);
}

} // namespace kestrive
