// The keyboard: the window's shortcuts driven by real key events, the actions
// that follow the positions selection, the chart windows' close keys and the
// sign-in window's tab order.

#include "ui/main_window.h"

#include "base/config.h"
#include "base/credentials.h"
#include "ui/charts.h"
#include "ui/login.h"
#include "ui/models.h"
#include "ui/theme.h"
#include "ui/trade_panel.h"

#include "gui_fixture.h"
#include "scan_result_builder.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>

using namespace kestrive;
using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// Sends real key events to the focused widget and checks which action follows. KeysTest supplies a
// window with two positions and two results, and its press() insists that the target holds the
// focus before a key goes out. Shortcuts, close keys and focus rings are tables of cases, each run
// by one parameterised test, so a new key or control is mostly a new row. Message boxes are
// collected or answered by callbacks that must be armed before the key that opens them. The focus
// ring and sign-in tests need no main window and build their widgets directly.
Position stored_position(const QString& id, const QString& ticker)
{
    Position p;
    p.id = id;
    p.ticker = ticker;
    p.strike = 100.0;
    // Expiries are counted from today, so the stored positions do not expire as the tests age.
    p.front_expiry = QDate::currentDate().addDays(30).toString(Qt::ISODate);
    p.back_expiry = QDate::currentDate().addDays(60).toString(Qt::ISODate);
    p.opened_on = QDate::currentDate().toString(Qt::ISODate);
    p.front_credit = 2.0;
    p.back_paid = 3.5;
    p.opened_underlying_price = 100.0;
    return p;
}

// A fully priced setup with the same strike and the same 30 and 60 day legs as the stored
// positions. Only the ticker tells two rows apart.
ScanResult result_row(const QString& ticker)
{
    return test::scan_result(ticker)
        .price(100)
        .strike(100)
        .dtes(30, 60)
        .front(2.0, 2.2)
        .back(3.4, 3.6)
        .ivs(0.32, 0.30, 0.28)
        .fwd_factor(0.14);
}

// Answers the next question box, keeping its title.
void answer_question(QMessageBox::StandardButton answer, QString* title)
{
    // Runs later, when the box is open, so call this before the key or click that opens it. The
    // title is written through a pointer, and the string must still exist at that time.
    test::when_modal([=](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        *title = box->windowTitle();
        box->button(answer)->click();
    });
}

// Counts only the visible windows of the given type. The list holds guarded pointers that turn
// null when a window is destroyed, so each is tested before use.
template <typename W>
int open_windows(MainWindow& w)
{
    int n = 0;
    for (const QPointer<QWidget>& c : w.chart_windows())
        n += c && c->isVisible() && qobject_cast<W*>(c.data()) ? 1 : 0;
    return n;
}

QTableView* results_table(MainWindow& w)
{
    return w.scanner_page()->ui()->table;
}

QTableView* positions_table(MainWindow& w)
{
    return w.positions_page()->widgets().table;
}

// Sets the current cell as well as the selection, so that neither a key acting on the current row
// nor an action tied to the selection is left without a target. The table needs at least one row.
void select_first(QTableView* table)
{
    table->setCurrentIndex(table->model()->index(0, 0));
    table->selectRow(0);
}

// Switches the page first, since a widget on a hidden page cannot take the focus. Its signature
// fits KeyCase::focus, so the case table uses it directly.
QWidget* on_positions_table(MainWindow& w)
{
    w.switch_view(MainWindow::POSITIONS);
    return positions_table(w);
}

class KeysTest : public test::WindowTest {
protected:
    void SetUp() override
    {
        test::WindowTest::SetUp();
        // Message boxes are recorded in m_boxes from here on, which lets a test assert that none
        // appeared.
        capture_boxes();
    }

    // The window active with two positions and two result rows, as shortcuts need it.
    MainWindow& active()
    {
        json raw = json::array();
        for (const Position& p : {stored_position(u"a"_s, u"AAPL"_s), stored_position(u"b"_s, u"MSFT"_s)})
            raw.push_back(p.to_dict());
        // Saved before the window is asked for, so that it finds the positions when it loads them.
        save_positions_raw(raw);
        MainWindow& w = window();
        w.results_model()->set_rows({result_row(u"SPY"_s), result_row(u"QQQ"_s)});
        // Comes last, because shortcuts reach only the active window.
        activate(&w);
        return w;
    }

    // The window's own activation: a chart window counts as active while its owner is.
    static void activate(QWidget* w)
    {
        w->activateWindow();
        // Activation arrives through events, so it is waited for; a key sent too early would miss
        // its shortcut.
        ASSERT_TRUE(QTest::qWaitFor([w] { return QApplication::activeWindow() == w; }));
    }

    // Keys go where the focus is, as the keyboard sends them.
    static void press(QWidget* target, QKeyCombination keys)
    {
        target->setFocus(Qt::OtherFocusReason);
        // A widget that is hidden or disabled does not take the focus. Stopping here names the
        // widget and window that have it, instead of leaving a puzzling failure in the check
        // afterwards.
        ASSERT_EQ(QApplication::focusWidget(), target)
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none") << " "
            << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
        QTest::keyClick(target, keys.key(), keys.keyboardModifiers());
    }
};

// ------------------------------------------------------------------ shortcuts

using Boxes = std::vector<test::Box>;

// One shortcut with its setting and its expected effect. The name becomes part of the test's name,
// so it must be unique and made of letters and digits.
struct KeyCase {
    const char* name;
    QKeyCombination keys;
    // Prepares the window and returns the widget holding the focus.
    std::function<QWidget*(MainWindow&)> focus;
    // Runs right after the key, with the message boxes recorded so far.
    std::function<void(MainWindow&, const Boxes&)> check;
    bool scans = false; // signed in, with a watchlist
};

class ShortcutTest : public KeysTest, public ::testing::WithParamInterface<KeyCase> {};

// Shared by both scan keys. The run button reading "Cancel" shows that the page itself knows a
// scan is running, beyond the worker existing.
void scan_started_on_scanner(MainWindow& w, const Boxes&)
{
    EXPECT_EQ(w.stack()->currentIndex(), MainWindow::SCANNER);
    ASSERT_NE(w.scanner_page()->scan_worker(), nullptr);
    EXPECT_EQ(w.scanner_page()->ui()->run->text(), u"Cancel"_s);
}

// Builds the case for one page. The page number serves both as index in the stack and as index of
// the rail button, so the two orders must stay the same.
KeyCase page_case(const char* name, Qt::Key key, int page)
{
    return {name, Qt::CTRL | key,
            [page](MainWindow& w) -> QWidget* {
                // Start elsewhere, on a control of another page.
                w.switch_view(page == MainWindow::SCANNER ? MainWindow::LOGS : MainWindow::SCANNER);
                // The scanner case starts on the logs page, the others in the scanner's search
                // field, which also shows that a text field does not swallow the shortcut.
                return page == MainWindow::SCANNER ? static_cast<QWidget*>(w.logs_page())
                                                   : w.scanner_page()->ui()->search;
            },
            [page](MainWindow& w, const Boxes&) {
                EXPECT_EQ(w.stack()->currentIndex(), page);
                EXPECT_TRUE(w.rail()->button(page)->isChecked());
            }};
}

const KeyCase SHORTCUT_CASES[] = {
    {"CtrlRScansFromAnotherPage", Qt::CTRL | Qt::Key_R, on_positions_table, scan_started_on_scanner, true},
    {"F5Scans", QKeyCombination(Qt::Key_F5), [](MainWindow& w) -> QWidget* { return results_table(w); },
     scan_started_on_scanner, true},
    {"CtrlFFocusesAndSelectsTheSearch", Qt::CTRL | Qt::Key_F,
     [](MainWindow& w) -> QWidget* {
         // The text is set before leaving the page, so the key has to come back and select what
         // was already there.
         w.scanner_page()->ui()->search->setText(u"SPY"_s);
         return on_positions_table(w);
     },
     [](MainWindow& w, const Boxes&) {
         QLineEdit* search = w.scanner_page()->ui()->search;
         EXPECT_EQ(w.stack()->currentIndex(), MainWindow::SCANNER);
         EXPECT_EQ(QApplication::focusWidget(), search);
         EXPECT_EQ(search->selectedText(), u"SPY"_s);
     }},
    {"ReturnOnAResultRowOpensItsSetup", QKeyCombination(Qt::Key_Return),
     [](MainWindow& w) -> QWidget* {
         select_first(results_table(w));
         return results_table(w);
     },
     [](MainWindow& w, const Boxes&) {
         ASSERT_EQ(open_windows<SetupDetailWindow>(w), 1);
         const auto* detail = qobject_cast<SetupDetailWindow*>(w.chart_windows().back().data());
         // Reads the first row from the view's model, because sorting may put either ticker on
         // top.
         const QModelIndex first = results_table(w)->model()->index(0, 0);
         EXPECT_EQ(detail->record().ticker, first.data(Qt::DisplayRole).toString());
     }},
    {"EnterOnAResultRowOpensItsSetup", QKeyCombination(Qt::Key_Enter),
     [](MainWindow& w) -> QWidget* {
         select_first(results_table(w));
         return results_table(w);
     },
     [](MainWindow& w, const Boxes&) { EXPECT_EQ(open_windows<SetupDetailWindow>(w), 1); }},
    {"ReturnInTheTradePanelCalculatesOnly", QKeyCombination(Qt::Key_Return),
     [](MainWindow& w) -> QWidget* {
         // A result row is selected while the focus is in a price field, so opening its setup here
         // would mean that the table's key also works outside the table.
         select_first(results_table(w));
         return w.scanner_page()->ui()->trade_panel->back_paid;
     },
     [](MainWindow& w, const Boxes& boxes) {
         EXPECT_EQ(open_windows<SetupDetailWindow>(w), 0);
         // The single box shows that the calculation did run and turned down the input.
         ASSERT_EQ(boxes.size(), 1u);
         EXPECT_EQ(boxes[0].title, u"Invalid Input"_s);
     }},
    {"ReturnOnAPositionCharts", QKeyCombination(Qt::Key_Return),
     [](MainWindow& w) -> QWidget* {
         on_positions_table(w);
         select_first(positions_table(w));
         return positions_table(w);
     },
     [](MainWindow& w, const Boxes&) { EXPECT_EQ(open_windows<PLChartWindow>(w), 1); }},
    {"DeleteWithoutASelectionAsksNothing", QKeyCombination(Qt::Key_Delete), on_positions_table,
     [](MainWindow& w, const Boxes& boxes) {
         EXPECT_EQ(w.positions_model()->rowCount(), 2);
         EXPECT_TRUE(boxes.empty());
     }},
    {"DeleteInTheSearchFieldEdits", QKeyCombination(Qt::Key_Delete),
     [](MainWindow& w) -> QWidget* {
         on_positions_table(w);
         // A position stays selected on the hidden page, so a Delete that reached it would raise a
         // question or remove a row.
         select_first(positions_table(w));
         QLineEdit* search = w.scanner_page()->ui()->search;
         w.switch_view(MainWindow::SCANNER);
         search->setText(u"SPYX"_s);
         // With the cursor at 3 in "SPYX", Delete removes the X and leaves "SPY".
         search->setCursorPosition(3);
         return search;
     },
     [](MainWindow& w, const Boxes&) {
         EXPECT_EQ(w.scanner_page()->ui()->search->text(), u"SPY"_s);
         EXPECT_EQ(w.positions_model()->rowCount(), 2);
     }},
    page_case("Ctrl1ShowsScanner", Qt::Key_1, MainWindow::SCANNER),
    page_case("Ctrl2ShowsPositions", Qt::Key_2, MainWindow::POSITIONS),
    page_case("Ctrl3ShowsSettings", Qt::Key_3, MainWindow::SETTINGS),
    page_case("Ctrl4ShowsLogs", Qt::Key_4, MainWindow::LOGS),
};

TEST_P(ShortcutTest, KeyHasItsEffect)
{
    const KeyCase& c = GetParam();
    // Done before the window is made active, so that it already has its session and tickers when
    // the key arrives.
    if (c.scans) {
        sign_in();
        use_watchlist({u"SPY"_s, u"AAPL"_s});
    }
    MainWindow& w = active();
    // The focus function runs first, as an argument, and may switch pages or select rows; only
    // then is the key sent.
    press(c.focus(w), c.keys);
    c.check(w, m_boxes);
    // A scan case must not end with its worker still running. The other cases have no worker, and
    // the wait is over at once.
    EXPECT_TRUE(test::wait_until([&] { return w.scanner_page()->scan_worker() == nullptr; }, std::chrono::seconds(60)));
}

INSTANTIATE_TEST_SUITE_P(Keys, ShortcutTest, ::testing::ValuesIn(SHORTCUT_CASES),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Presses both scan keys in a row, the first to start and the second to cancel, and follows the
// button's text and tooltip back to where they began.
TEST_F(KeysTest, TheScanKeyCancelsARunningScanAsTheButtonDoes)
{
    sign_in();
    use_watchlist({u"SPY"_s, u"AAPL"_s, u"QQQ"_s});
    MainWindow& w = active();
    QPushButton* run = w.scanner_page()->ui()->run;
    EXPECT_TRUE(run->toolTip().endsWith(u"(Ctrl+R, F5)"_s)) << run->toolTip().toStdString();
    press(results_table(w), Qt::CTRL | Qt::Key_R);
    ASSERT_NE(w.scanner_page()->scan_worker(), nullptr);
    EXPECT_EQ(run->toolTip(), u"Cancel the running scan (Ctrl+R, F5)"_s);
    // No event is processed in between, so the scan is still running for the second key.
    QTest::keyClick(results_table(w), Qt::Key_F5);
    // The button is disabled while the cancel is under way, and it offers a new scan again once
    // the worker is gone.
    EXPECT_FALSE(run->isEnabled());
    EXPECT_EQ(w.scanner_page()->ui()->status->text(), u"Cancelling…"_s);
    ASSERT_TRUE(test::wait_until([&] { return w.scanner_page()->scan_worker() == nullptr; }, std::chrono::seconds(60)));
    EXPECT_EQ(run->text(), u"Run Scan"_s);
    EXPECT_EQ(run->toolTip(), u"Scan the watchlist (Ctrl+R, F5)"_s);
}

TEST_F(KeysTest, DeleteOnASelectedPositionAsksAsTheRemoveButtonDoes)
{
    MainWindow& w = active();
    on_positions_table(w);
    select_first(positions_table(w));
    // Taken from the view, since sorting decides which position is first and so which one the key
    // removes.
    const QString ticker = positions_table(w)->model()->index(0, 0).data().toString();
    QString title;
    answer_question(QMessageBox::No, &title);
    press(positions_table(w), QKeyCombination(Qt::Key_Delete));
    EXPECT_EQ(title, u"Remove Position"_s);
    // Answering No must leave both positions in place; the second round answers Yes.
    EXPECT_EQ(w.positions_model()->rowCount(), 2);

    answer_question(QMessageBox::Yes, &title);
    activate(&w); // the box had it
    press(positions_table(w), QKeyCombination(Qt::Key_Delete));
    ASSERT_EQ(w.positions_model()->rowCount(), 1);
    // Checks that the selected position went, not merely that one did.
    EXPECT_NE(w.positions_model()->rows()[0].ticker, ticker);
}

TEST_F(KeysTest, TooltipsNameTheKeys)
{
    MainWindow& w = window();
    EXPECT_EQ(w.scanner_page()->ui()->run->toolTip(), u"Scan the watchlist (Ctrl+R, F5)"_s);
    EXPECT_TRUE(w.scanner_page()->ui()->search->toolTip().endsWith(u"(Ctrl+F)"_s));
    EXPECT_TRUE(w.positions_page()->widgets().remove->toolTip().endsWith(u"(Delete)"_s));
    const char* labels[] = {"Scanner", "Positions", "Settings", "Logs"};
    // The labels are in page order, so index 0 pairs "Scanner" with Ctrl+1 and index 3 pairs
    // "Logs" with Ctrl+4.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(w.rail()->button(i)->toolTip(), u"%1 (Ctrl+%2)"_s.arg(QLatin1String(labels[i])).arg(i + 1));
}

// ------------------------------------------------------------------ selection

TEST_F(KeysTest, PositionActionsFollowTheSelection)
{
    MainWindow& w = active();
    const PositionsViewWidgets& ui = w.positions_page()->widgets();
    // Folds three button states into one string: "ERC" means edit, remove and chart are all
    // enabled, "---" means none is. A failure then shows at a glance which one is wrong.
    const auto enabled = [&] {
        return QString::fromLatin1("%1%2%3")
            .arg(ui.edit->isEnabled() ? 'E' : '-')
            .arg(ui.remove->isEnabled() ? 'R' : '-')
            .arg(ui.chart->isEnabled() ? 'C' : '-');
    };
    EXPECT_EQ(enabled(), u"---"_s);
    EXPECT_TRUE(ui.add->isEnabled());
    EXPECT_TRUE(ui.reconnect->isEnabled());
    // Called anyway (a stale signal), they do nothing and ask nothing.
    w.positions_page()->pos_edit();
    w.positions_page()->pos_remove();
    w.positions_page()->pos_chart();
    // Each slot has to check the selection itself, because a disabled button does not stop a
    // direct call.
    EXPECT_TRUE(m_boxes.empty());

    select_first(ui.table);
    EXPECT_EQ(enabled(), u"ERC"_s);
    ui.table->clearSelection();
    EXPECT_EQ(enabled(), u"---"_s);

    // The last row removed: nothing is left to act on.
    QString title;
    // Starts from two positions, so one is left after the first round and none after the second.
    // The row is selected again in each round to give the remove button a target.
    for (int left = 1; left >= 0; --left) {
        select_first(ui.table);
        answer_question(QMessageBox::Yes, &title);
        ui.remove->click();
        ASSERT_EQ(w.positions_model()->rowCount(), left);
    }
    EXPECT_EQ(enabled(), u"---"_s);
}

// ------------------------------------------------------------------ chart windows

struct CloseCase {
    const char* name;
    QKeyCombination keys;
    bool setup; // the setup window, else the P/L chart
};

// Each close key is tried on both kinds of chart window.
class CloseKeyTest : public KeysTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseKeyTest, ClosesTheWindow)
{
    const CloseCase& c = GetParam();
    MainWindow& w = active();
    if (c.setup)
        w.open_setup_detail(result_row(u"SPY"_s));
    else
        w.open_chart({.ticker = u"SPY"_s,
                      .price = 100,
                      .strike = 100,
                      .front_dte = 30,
                      .back_dte = 60,
                      .back_paid = 3.5,
                      .front_credit = 2.0,
                      .back_iv = 0.3,
                      .fwd_iv = 0.28});
    // Fatal, because the window is taken by index next.
    ASSERT_EQ(w.chart_windows().size(), 1u);
    QWidget* chart = w.chart_windows()[0];
    activate(chart);
    // From a field inside the window too: the setup's price field.
    auto* detail = qobject_cast<SetupDetailWindow*>(chart);
    // In the setup the key goes to an input field, which must not keep Escape or Ctrl+W for
    // itself. The chart window takes the key directly.
    press(detail ? static_cast<QWidget*>(detail->front_edit()) : chart, c.keys);
    EXPECT_FALSE(chart->isVisible());
    // The same key must not travel on and close the main window as well.
    EXPECT_TRUE(w.isVisible());
}

INSTANTIATE_TEST_SUITE_P(Keys, CloseKeyTest,
                         ::testing::Values(CloseCase{"EscapeClosesTheChart", QKeyCombination(Qt::Key_Escape), false},
                                           CloseCase{"CtrlWClosesTheChart", Qt::CTRL | Qt::Key_W, false},
                                           CloseCase{"EscapeClosesTheSetup", QKeyCombination(Qt::Key_Escape), true},
                                           CloseCase{"CtrlWClosesTheSetup", Qt::CTRL | Qt::Key_W, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ focus ring

struct RingCase {
    // Also used in the screenshot's file name, so it must be unique among the cases.
    const char* name;
    // Returns a new widget without a parent. The test adds it to a host's layout, and the host
    // then owns and deletes it.
    std::function<QWidget*()> make;
    // The colour the focus adds: the accent, or near-white on an accent-filled control.
    QLatin1String colour;
};

// The variant is a dynamic property for the style sheet to select on. It is set before the button
// is shown, so that the first styling already sees it; without one the button stays plain.
QPushButton* button(const char* variant = nullptr)
{
    auto* b = new QPushButton(u"Run Scan"_s);
    if (variant)
        b->setProperty("variant", QString::fromLatin1(variant));
    return b;
}

// Counts exact matches only, so blended edge pixels do not add to the figure.
int pixels_of(const QImage& image, const QColor& colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            n += image.pixelColor(x, y).rgb() == colour.rgb() ? 1 : 0;
    }
    return n;
}

const RingCase RING_CASES[] = {
    {"Button", [] { return button(); }, T::ACCENT},
    {"PrimaryButton", [] { return button("primary"); }, T::TEXT},
    {"DangerButton", [] { return button("danger"); }, T::ACCENT},
    {"GhostButton", [] { return button("ghost"); }, T::ACCENT},
    {"RailButton",
     [] {
         // The object name, not the variant, is what gives this button the rail's look.
         QPushButton* b = button();
         b->setObjectName(u"NavButton"_s);
         b->setCheckable(true);
         return b;
     },
     T::ACCENT},
    {"LineEdit", [] { return new QLineEdit(u"SPY"_s); }, T::ACCENT},
    {"SpinBox", [] { return new QDoubleSpinBox; }, T::ACCENT},
    {"ComboBox",
     [] {
         auto* c = new QComboBox;
         c->addItems({u"Midpoint"_s, u"Bid/Ask"_s});
         return c;
     },
     T::ACCENT},
    {"CheckBox", [] { return new QCheckBox(u"Live re-sort"_s); }, T::ACCENT},
    {"CheckedCheckBox",
     [] {
         auto* c = new QCheckBox(u"Remember me"_s);
         c->setChecked(true);
         return c;
     },
     T::TEXT},
    {"Slider",
     [] {
         auto* s = new QSlider(Qt::Horizontal);
         // The middle of the slider's default range of 0 to 99 keeps the handle clear of both
         // ends.
         s->setValue(50);
         return s;
     },
     T::TEXT},
    {"Table", [] { return new QTableWidget(3, 3); }, T::ACCENT},
};

class FocusRingTest : public test::GuiTest, public ::testing::WithParamInterface<RingCase> {};

// Takes the same control twice, without and with the focus, and compares the pictures. Equal sizes
// show that the ring takes no extra room, and the gain in ring-coloured pixels shows that it was
// painted.
TEST_P(FocusRingTest, FocusAddsARingAndMovesNothing)
{
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    // Holds the focus during the first picture; a lone control could receive it as soon as the
    // window shows.
    auto* elsewhere = new QPushButton(u"Elsewhere"_s);
    QWidget* control = GetParam().make();
    layout->addWidget(elsewhere);
    layout->addWidget(control);
    host.resize(320, 200);
    host.show();
    host.activateWindow();
    // A widget has the focus only while its window is active, so this wait comes before any focus
    // change.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));

    elsewhere->setFocus(Qt::TabFocusReason);
    const QImage before = control->grab().toImage();
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasFocus());
    const QImage after = control->grab().toImage();

    EXPECT_EQ(after.size(), before.size());
    const QColor ring = qcolor(GetParam().colour);
    // Compares the gain and not the total, since the colour may already be in the control, in its
    // label for example: 12 pixels before and 45 after gain 33 and pass, while 12 and 40 gain 28
    // and fail.
    EXPECT_GE(pixels_of(after, ring) - pixels_of(before, ring), 30)
        << "before " << pixels_of(before, ring) << ", after " << pixels_of(after, ring);

    // Puts both pictures side by side with an 8 pixel gap for viewing: at a width of 300 the image
    // is 608 wide and the second starts at 308.
    QImage pair(before.width() * 2 + 8, before.height(), QImage::Format_RGB32);
    pair.fill(qcolor(T::BG));
    QPainter painter(&pair);
    painter.drawImage(0, 0, before);
    painter.drawImage(before.width() + 8, 0, after);
    // The painter has to finish before the image it draws on is saved.
    painter.end();
    pair.save(test::screenshot_path(u"focus_ring_%1.png"_s.arg(QLatin1String(GetParam().name))));
}

INSTANTIATE_TEST_SUITE_P(Keys, FocusRingTest, ::testing::ValuesIn(RING_CASES),
                         [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ sign-in

class LoginKeysTest : public test::GuiTest {};

TEST_F(LoginKeysTest, TabWalksTheFormTopToBottomFromTheFirstField)
{
    // Called before the window is built, because the form decides from the stored sign-in where
    // the focus starts.
    reprobe_keyring_for_tests(false); // nothing stored
    LoginWindow login;
    login.show();
    login.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&login));
    // Nothing stored: the focus starts in the first field.
    ASSERT_EQ(QApplication::focusWidget(), login.secret_edit());
    // Begins with the second field and ends with the first, so the last of the six Tabs also
    // proves that the order wraps around.
    const std::vector<QWidget*> order = {login.refresh_edit(),   login.remember_check(), login.reveal_button(),
                                         login.sign_in_button(), login.quit_button(),    login.secret_edit()};
    for (QWidget* expected : order) {
        // Each Tab goes to whatever holds the focus at that moment, so the walk follows the real
        // chain; the first wrong stop is reported by its class name.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected) << expected->metaObject()->className();
    }
    reprobe_keyring_for_tests();
}

} // namespace
