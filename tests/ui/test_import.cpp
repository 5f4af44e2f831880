// "Import from account…" through the window against the simulator's seeded book.
#include "broker/account_positions.h"
#include "ui/import_dialog.h"
#include "ui/main_window.h"
#include "ui/models.h"
#include "ui/positions_live.h"
#include "ui/positions_page.h"

#include "gui_fixture.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>

#include <gtest/gtest.h>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// Runs the import dialog against the simulator and compares its preview, the positions model and
// the saved file with the same account data. book() works out the expected calendars from the
// simulator's own positions, so prices and expiries are not written into the tests. The dialog is
// modal and blocks the call that opens it, so each test first hands its checks to when_modal and
// opens the dialog afterwards. Those checks must end by closing the dialog, through its import
// button or a reject, before the test can go on to the model.
class ImportFromAccount : public test::WindowTest {
protected:
    // The simulator's book of one account, grouped as the dialog groups it.
    AccountImport book(const QString& account)
    {
        // Wraps the positions the way the parser expects an answer, under "data", and passes them
        // on as bytes, so parsing and grouping are exercised too.
        const nlohmann::ordered_json answer{{"data", m_sim.market().account_positions(account)}};
        return group_calendars(parse_positions_answer(QByteArray::fromStdString(answer.dump()), account));
    }

    // Reads the text of each row in table order. Each cell must hold an item, even an empty one,
    // because item() returns null where none was set.
    QStringList column(QTableWidget* table, int col)
    {
        QStringList out;
        for (int row = 0; row < table->rowCount(); ++row)
            out << table->item(row, col)->text();
        return out;
    }
};

TEST_F(ImportFromAccount, PreviewMarksWhatIsTrackedAndImportsTheCheckedCalendars)
{
    sign_in();
    // An AAPL put calendar, then two SPY call calendars.
    const std::vector<ImportCalendar> book1 = book(u"5WT00001"_s).calendars;
    // Fatal, because the fixed indexes below need all three calendars.
    ASSERT_EQ(book1.size(), 3u);
    const ImportCalendar& aapl = book1[0];
    const std::vector<ImportCalendar> spy{book1[1], book1[2]};
    EXPECT_EQ(aapl.structure, Structure::Put);
    EXPECT_EQ(spy[0].ticker, u"SPY"_s);
    // Tracks the first SPY calendar beforehand, so that the preview has one row to mark as known.
    window().positions_live()->add_position(spy[0].to_position(QDate::currentDate()));
    ASSERT_EQ(window().positions_model()->rowCount(), 1);
    // A position added while a resolve runs waits for the next one.
    ASSERT_TRUE(test::wait_until([&] { return window().resolve_worker() == nullptr; }));
    // Slow answers: the dialog shows its progress while the window stays live.
    m_sim.set_rest_latency_ms(150);

    // A failed ASSERT inside the callback leaves only the callback. This flag tells the test
    // whether its checks ran to the end.
    bool previewed = false;
    test::when_modal([&](QWidget* w) {
        auto* dialog = qobject_cast<ImportDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), u"Import from account"_s);
        EXPECT_FALSE(dialog->loaded());
        EXPECT_TRUE(dialog->progress_bar()->isVisible());
        EXPECT_FALSE(dialog->import_button()->isEnabled());
        ASSERT_TRUE(test::wait_until([&] { return dialog->loaded(); }));
        EXPECT_FALSE(dialog->progress_bar()->isVisible());
        EXPECT_EQ(dialog->status_label()->text(), u"3 calendar(s) in 2 account(s)"_s);

        QTableWidget* table = dialog->calendars_table();
        // Only one of the two accounts read has calendars that can be imported; the other
        // account's legs end up in the refused table.
        EXPECT_EQ(column(table, ImportDialog::ACCOUNT), (QStringList{u"5WT00001"_s, u"5WT00001"_s, u"5WT00001"_s}));
        EXPECT_EQ(column(table, ImportDialog::TICKER), (QStringList{u"AAPL"_s, u"SPY"_s, u"SPY"_s}));
        EXPECT_TRUE(table->item(0, ImportDialog::STRIKE)->text().endsWith(u" put"_s));
        EXPECT_FALSE(table->item(1, ImportDialog::STRIKE)->text().endsWith(u" put"_s));
        EXPECT_EQ(column(table, ImportDialog::FRONT),
                  (QStringList{aapl.front_expiry, spy[0].front_expiry, spy[1].front_expiry}));
        EXPECT_EQ(column(table, ImportDialog::CONTRACTS), (QStringList{u"1"_s, u"2"_s, u"1"_s}));
        EXPECT_EQ(column(table, ImportDialog::STATUS), (QStringList{QString(), u"Already tracked"_s, QString()}));
        EXPECT_EQ(table->item(0, ImportDialog::CHECK)->checkState(), Qt::Checked);
        // The tracked calendar starts unchecked, so importing with the default ticks does not add
        // it twice.
        EXPECT_EQ(table->item(1, ImportDialog::CHECK)->checkState(), Qt::Unchecked);
        EXPECT_EQ(table->item(2, ImportDialog::CHECK)->checkState(), Qt::Checked);

        QTableWidget* refused = dialog->refused_table();
        EXPECT_TRUE(refused->isVisible());
        EXPECT_EQ(column(refused, 0), (QStringList{u"5WT00002"_s, u"5WT00002"_s, u"5WT00002"_s}));
        // Each refused leg has its own row and reason, so the uneven pair appears twice.
        EXPECT_EQ(column(refused, 2),
                  (QStringList{u"unequal quantities (short 3, long 2)"_s, u"unequal quantities (short 3, long 2)"_s,
                               u"lone leg"_s}));
        EXPECT_TRUE(dialog->import_button()->isEnabled());
        previewed = true;
        // Accepting ends the modal loop, and only then does the click that opened the dialog
        // return.
        dialog->import_button()->click();
    });
    auto* button = window().positions_page()->widgets().import;
    EXPECT_EQ(button->text(), u"Import from account…"_s);
    button->click();
    ASSERT_TRUE(previewed);

    // One position tracked before plus two checked calendars. Imports are appended in preview
    // order, so the put is at index 1 and the second SPY calendar at index 2.
    ASSERT_EQ(window().positions_model()->rowCount(), 3);
    const Position put = window().positions_model()->rows()[1];
    EXPECT_TRUE(aapl.same_calendar(put));
    EXPECT_EQ(put.structure, Structure::Put);
    const Position added = window().positions_model()->rows()[2];
    EXPECT_TRUE(spy[1].same_calendar(added));
    EXPECT_EQ(added.contracts, 1);
    EXPECT_EQ(added.front_credit, spy[1].front_credit);
    EXPECT_EQ(added.back_paid, spy[1].back_paid);
    // The file must agree with the model, including the new id, or the import would not survive a
    // restart.
    const nlohmann::ordered_json saved = load_positions_raw();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[2]["id"].get<std::string>(), added.id.toStdString());
    EXPECT_EQ(saved[2]["notes"], "Imported from account 5WT00001");
    EXPECT_EQ(saved[1]["structure"], "put");
    // Resolved against the chain and streamed like a position added by hand, the put on its puts.
    const auto resolved = [&](const QString& id) {
        // Looks the row up by id on each poll, and an id that is not found counts as unresolved.
        const std::optional<int> row = window().positions_model()->index_of_id(id);
        return row && !window().positions_model()->rows()[size_t(*row)].front_sym.isEmpty();
    };
    ASSERT_TRUE(test::wait_until([&] { return resolved(added.id) && resolved(put.id); }));
    const Position& streamed = window().positions_model()->rows()[1];
    // The error text is read only when the expectation fails, which is exactly when the optional
    // holds a value.
    EXPECT_FALSE(streamed.resolve_error) << streamed.resolve_error->toStdString();
    // Six expiry digits followed by P mark a put symbol; a call has C in that place.
    EXPECT_TRUE(streamed.front_sym.contains(QRegularExpression(u"\\d{6}P"_s))) << streamed.front_sym.toStdString();
}

TEST_F(ImportFromAccount, AFailedReadIsShownInTheDialogAndImportsNothing)
{
    sign_in();
    // Set after signing in, so that only the dialog's read of the accounts meets the refusal.
    m_sim.force_status(u"/customers/me/accounts"_s, 403);
    test::when_modal([&](QWidget* w) {
        auto* dialog = qobject_cast<ImportDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        // A failed read also ends in the loaded state, so the same wait serves both outcomes.
        ASSERT_TRUE(test::wait_until([&] { return dialog->loaded(); }));
        EXPECT_TRUE(dialog->error_label()->isVisible());
        EXPECT_EQ(dialog->error_label()->text(), u"Accounts: HTTP 403 — simulated: Simulated failure"_s);
        EXPECT_EQ(dialog->status_label()->text(), u"Could not read the accounts"_s);
        EXPECT_EQ(dialog->calendars_table()->rowCount(), 0);
        EXPECT_FALSE(dialog->import_button()->isEnabled());
        // The import button is disabled, so the dialog has to be rejected for the call below to
        // return.
        dialog->reject();
    });
    window().positions_page()->pos_import();
    EXPECT_EQ(window().positions_model()->rowCount(), 0);
    // Exactly one request: a refused read is not repeated.
    EXPECT_EQ(m_sim.counters().account_requests, 1);
}

} // namespace
