/*
 * Builds a modal preview dialog and fills it from a worker thread's answer. The constructor makes
 * every widget, connects the worker and only then starts it; the answer comes back as _on_legs or
 * _on_failed, which both set m_done. Row n of the calendars table stands for
 * m_grouped.calendars[n], and _import relies on that to turn ticked rows into positions, so the
 * rows must not be sorted or removed on their own. The Import button follows m_done and the ticks
 * through _update_import_button.
 */
#include "ui/import_dialog.h"

#include "base/thread_affinity.h"
#include "core/pricing.h"
#include "session/session_workers.h"
#include "ui/dialogs.h"
#include "ui/theme.h"

#include <QDate>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStringBuilder>
#include <QTableWidget>
#include <QVBoxLayout>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// The table starts with no rows and no parent; the layout it is added to takes ownership. Edit
// triggers are off, but a checkable item can still be toggled, which the CHECK column needs.
QTableWidget* preview_table(const QStringList& headers)
{
    auto* table = new QTableWidget(0, int(headers.size()));
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->hide();
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

// Leaves out the selectable, editable and checkable flags, so a cell made here is plain text. The
// item belongs to the table once setItem has taken it.
QTableWidgetItem* cell(const QString& text, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(align);
    item->setFlags(Qt::ItemIsEnabled);
    return item;
}

QTableWidgetItem* number_cell(const QString& text)
{
    return cell(text, Qt::AlignRight | Qt::AlignVCenter);
}

} // namespace

ImportDialog::ImportDialog(ApiSession* session, QList<Position> tracked, QWidget* parent)
    : QDialog(parent), m_tracked(std::move(tracked))
{
    setWindowTitle(u"Import from account"_s);
    setMinimumSize(860, 480);
    // Room for both lists without scrolling on a 1280×800 screen.
    resize(900, 620);
    setModal(true);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 20, 24, 20);
    root->setSpacing(12);
    root->addLayout(title_block(u"Import from account"_s,
                                u"Calendars open in your Tastytrade accounts, read-only. Fills are each leg's average "
                                u"open price."_s));

    auto* status_row = new QHBoxLayout;
    m_status = new QLabel(u"Reading accounts…"_s);
    m_progress = new QProgressBar;
    // An equal minimum and maximum of 0 makes Qt show a busy bar with no percentage.
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(160);
    m_progress->setTextVisible(false);
    status_row->addWidget(m_status, 1);
    status_row->addWidget(m_progress);
    root->addLayout(status_row);

    m_error = new QLabel;
    m_error->setObjectName(u"ImportError"_s);
    m_error->setProperty("tone", u"warning"_s);
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_error->hide();
    root->addWidget(m_error);

    // The headers must stay in the order of the Column enum, because _on_legs places cells by
    // those values: CHECK is 0 and has the blank header, STATUS is 9 and has the tenth.
    m_calendars = preview_table({u""_s, u"Account"_s, u"Ticker"_s, u"Strike"_s, u"Front"_s, u"Back"_s, u"Contracts"_s,
                                 u"Front Credit"_s, u"Back Paid"_s, u"Status"_s});
    m_calendars->horizontalHeader()->setSectionResizeMode(CHECK, QHeaderView::ResizeToContents);
    root->addWidget(m_calendars, 2);

    m_refused_caption = section_caption(u"Not importable"_s);
    m_refused = preview_table({u"Account"_s, u"Symbol"_s, u"Reason"_s});
    root->addWidget(m_refused_caption);
    root->addWidget(m_refused, 1);
    m_refused_caption->hide();
    m_refused->hide();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    m_import = buttons->button(QDialogButtonBox::Ok);
    m_import->setText(u"Import"_s);
    m_import->setProperty("variant", u"primary"_s);
    m_import->setMinimumWidth(110);
    m_import->setEnabled(false);
    // OK goes to _import and not straight to accept, so the dialog closes as accepted only after
    // positions have been collected.
    connect(buttons, &QDialogButtonBox::accepted, this, &ImportDialog::_import);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);
    // A tick or untick by the user arrives as itemChanged. _on_legs blocks this signal while it
    // fills the table and calls the update itself.
    connect(m_calendars, &QTableWidget::itemChanged, this, [this] { _update_import_button(); });

    // The window, when there is one, outlives the dialog and lets a running
    // read finish at shutdown; a read still running when the dialog closes
    // ends on its own and its answer is dropped.
    QObject* owner = parent ? parent->window() : nullptr;
    m_worker = new AccountImportWorker(session, owner);
    connect(m_worker, &AccountImportWorker::progress, m_status, &QLabel::setText);
    connect(m_worker, &AccountImportWorker::legsRead, this, &ImportDialog::_on_legs);
    connect(m_worker, &AccountImportWorker::failed, this, &ImportDialog::_on_failed);
    // With no parent window the worker has no owner, and this connection is what frees it.
    // m_worker is a QPointer and turns null by itself then.
    connect(m_worker, &QThread::finished, m_worker, &QObject::deleteLater);
    m_worker->start();
}

ImportDialog::~ImportDialog() = default;

void ImportDialog::_on_legs(const std::vector<AccountLeg>& legs, const QStringList& accounts)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    m_done = true;
    m_progress->hide();
    m_grouped = group_calendars(legs);
    // Without the blocker each setItem below would emit itemChanged and rescan all rows. It holds
    // until the method returns, hence the explicit _update_import_button call at the end.
    const QSignalBlocker quiet(m_calendars);
    m_calendars->setRowCount(int(m_grouped.calendars.size()));
    for (int row = 0; row < int(m_grouped.calendars.size()); ++row) {
        const ImportCalendar& c = m_grouped.calendars[size_t(row)];
        const bool tracked = already_tracked(c, m_tracked);
        auto* check = new QTableWidgetItem;
        check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        // A calendar already held starts unticked but stays checkable, so the user can still
        // choose to import it again.
        check->setCheckState(tracked ? Qt::Unchecked : Qt::Checked);
        m_calendars->setItem(row, CHECK, check);
        m_calendars->setItem(row, ACCOUNT, cell(c.account_number));
        m_calendars->setItem(row, TICKER, cell(c.ticker));
        // Only puts get a suffix after the strike; any other structure shows the bare amount.
        const QString kind = c.structure == Structure::Put ? u" put"_s : QString();
        m_calendars->setItem(row, STRIKE, number_cell(fmt_money(c.strike) + kind));
        m_calendars->setItem(row, FRONT, cell(c.front_expiry));
        m_calendars->setItem(row, BACK, cell(c.back_expiry));
        m_calendars->setItem(row, CONTRACTS, number_cell(QString::number(c.contracts)));
        m_calendars->setItem(row, FRONT_CREDIT, number_cell(fmt_money(c.front_credit)));
        m_calendars->setItem(row, BACK_PAID, number_cell(fmt_money(c.back_paid)));
        m_calendars->setItem(row, STATUS, cell(tracked ? u"Already tracked"_s : QString()));
    }
    m_calendars->resizeColumnsToContents();

    m_refused->setRowCount(int(m_grouped.refused.size()));
    for (int row = 0; row < int(m_grouped.refused.size()); ++row) {
        const RefusedLeg& r = m_grouped.refused[size_t(row)];
        m_refused->setItem(row, 0, cell(r.account_number));
        m_refused->setItem(row, 1, cell(r.symbol));
        m_refused->setItem(row, 2, cell(r.reason));
    }
    m_refused->resizeColumnsToContents();
    m_refused_caption->setVisible(!m_grouped.refused.empty());
    m_refused->setVisible(!m_grouped.refused.empty());

    m_status->setText(u"%1 calendar(s) in %2 account(s)"_s.arg(m_grouped.calendars.size()).arg(accounts.size()));
    _update_import_button();
}

// Counts as a finished read too, so loaded() turns true. With no rows filled in, the Import button
// stays disabled and Cancel is the way out.
void ImportDialog::_on_failed(const QString& message)
{
    KESTRIVE_ASSERT_OWNER_THREAD(this);
    m_done = true;
    m_progress->hide();
    m_status->setText(u"Could not read the accounts"_s);
    m_error->setText(message);
    m_error->show();
    _update_import_button();
}

// Needs both a finished read and at least one tick: three rows with one ticked enable the button,
// an empty table does not. item() returns null for a cell that was not set, hence the pointer
// test.
void ImportDialog::_update_import_button()
{
    bool any = false;
    for (int row = 0; row < m_calendars->rowCount(); ++row) {
        const QTableWidgetItem* check = m_calendars->item(row, CHECK);
        any = any || (check && check->checkState() == Qt::Checked);
    }
    m_import->setEnabled(m_done && any);
}

// Starts from an empty list, so a repeated call does not add the same calendars twice. The date is
// read once, which gives all positions of one import the same day even across midnight.
void ImportDialog::_import()
{
    m_positions.clear();
    const QDate today = QDate::currentDate();
    for (int row = 0; row < m_calendars->rowCount(); ++row) {
        const QTableWidgetItem* check = m_calendars->item(row, CHECK);
        if (check && check->checkState() == Qt::Checked)
            m_positions.push_back(m_grouped.calendars[size_t(row)].to_position(today));
    }
    // Nothing ticked leaves the dialog open with an empty result.
    if (m_positions.isEmpty())
        return;
    accept();
}

} // namespace kestrive
