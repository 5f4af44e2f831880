#pragma once
// "Import from account…": reads the signed-in customer's open option legs off
// the GUI thread, previews them grouped into calendars, and hands the checked
// ones back as new positions. Read-only: it never sends anything to the broker.

#include "core/account_import.h"

#include <QDialog>
#include <QList>
#include <QPointer>

#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace kestrive {

class AccountImportWorker;
class ApiSession;

class ImportDialog : public QDialog {
    Q_OBJECT
public:
    // Columns of the calendars table.
    enum Column { CHECK, ACCOUNT, TICKER, STRIKE, FRONT, BACK, CONTRACTS, FRONT_CREDIT, BACK_PAID, STATUS, COLUMNS };

    // Starts reading at once; `tracked` marks the calendars already held.
    ImportDialog(ApiSession* session, QList<Position> tracked, QWidget* parent = nullptr);
    ~ImportDialog() override;

    // The checked calendars as new positions, once "Import" was pressed.
    const QList<Position>& positions() const { return m_positions; }
    const AccountImport& grouped() const { return m_grouped; }

    QTableWidget* calendars_table() const { return m_calendars; }
    QTableWidget* refused_table() const { return m_refused; }
    QLabel* status_label() const { return m_status; }
    QLabel* error_label() const { return m_error; }
    QProgressBar* progress_bar() const { return m_progress; }
    QPushButton* import_button() const { return m_import; }
    // Whether the read has ended (shown or failed).
    bool loaded() const { return m_done; }

private:
    void _on_legs(const std::vector<AccountLeg>& legs, const QStringList& accounts);
    void _on_failed(const QString& message);
    void _update_import_button();
    void _import();

    QList<Position> m_tracked;
    QPointer<AccountImportWorker> m_worker;
    AccountImport m_grouped;
    QList<Position> m_positions;
    bool m_done = false;
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_error = nullptr;
    QTableWidget* m_calendars = nullptr;
    QLabel* m_refused_caption = nullptr;
    QTableWidget* m_refused = nullptr;
    QPushButton* m_import = nullptr;
};

} // namespace kestrive
