// Risk where the trader decides and holds, offscreen: the trade panel's and
// the setup window's greeks, size and exit lines, the risk fields of the
// Settings page, and the positions' greeks, exit column, totals and exit-day
// notice.
#include "ui/charts.h"
#include "ui/main_window.h"
#include "ui/positions_live.h"
#include "ui/positions_page.h"
#include "ui/settings_page.h"
#include "ui/trade_panel.h"

#include "base/config.h"
#include "base/settings.h"
#include "core/market_clock.h"
#include "core/pricing.h"
#include "core/risk.h"
#include "ui/models.h"
#include "ui/theme.h"

#include "gui_fixture.h"
#include "scan_result_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cmath>

using namespace kestrive;
using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// The em dash a greek cell shows when its row lacks an input to the pricing, for instance an IV.
const QString DASH = QString(QChar(0x2014));
// A fixed date handed to the risk rules, so the expected exit lines do not move with the day the
// test runs.
const QDate TODAY(2026, 12, 1);

// S = K = 100, 30/60 DTE, front expiring on a Friday.
ScanResult row()
{
    // The quotes have mids of 3.10 for the front leg and 3.70 for the back, so a calendar filled
    // at the mids costs 0.60 per share, or $60.00 a contract.
    return test::scan_result(u"XYZ"_s)
        .price(100.0)
        .strike(100.0)
        .dtes(30, 60)
        .expiries(u"2026-12-18"_s, u"2027-01-15"_s)
        .front(3.00, 3.20)
        .back(3.60, 3.80)
        .solved("Midpoint")
        .symbols(u".XYZ261218C100"_s, u".XYZ270115C100"_s);
}

// An account of 0 means no account size is set, and pct is in percent, so 2.0 means 2%. The exit
// is one trading day before the front expiration; with no calendar given, 2026-12-18 leads to Thu
// 2026-12-17.
RiskRules rules(double account, double pct = 2.0, std::optional<MarketCalendar> calendar = std::nullopt)
{
    return {SizingRule{account, pct}, ExitRule{std::move(calendar), 1}, TODAY};
}

// Back minus front per share at the IVs the fills imply, times 100, from the
// legs' own greeks.
Greeks expected_greeks(const ScanResult& r, double front, double back)
{
    // The fills go in as front, then back, and come out as one IV per leg. Times are days over
    // 365, so 30 DTE is about 0.082 years, and the rate is 0.04. The panel must use the same
    // conventions, since its text is compared with these figures to the last digit shown.
    const auto ivs = solve_fills(r.price, r.strike, r.front_dte, r.back_dte, front, back);
    EXPECT_TRUE(ivs.has_value());
    const auto f = call_greeks(r.price, r.strike, r.front_dte / 365.0, ivs->front_iv, 0.04);
    const auto b = call_greeks(r.price, r.strike, r.back_dte / 365.0, ivs->back_iv, 0.04);
    // A calendar is long the back leg and short the front, hence the subtraction; the factor 100
    // turns a per-share greek into one for a contract. A back delta 0.01 above the front's gives
    // 1.00.
    return Greeks{(b->delta - f->delta) * 100, (b->gamma - f->gamma) * 100, (b->theta - f->theta) * 100,
                  (b->vega - f->vega) * 100};
}

// Builds the whole expected line with the formatters the app has, so only the numbers are under
// test. Gamma is left out because the trade panel does not show it; the setup window's test
// appends it.
QString greeks_words(const Greeks& g)
{
    return u"Per contract: Delta "_s + fmt_grouped(g.delta, 2) + u" · Theta "_s + fmt_money_grouped(g.theta)
        + u"/day · Vega "_s + fmt_money_grouped(g.vega);
}

// Real key events make the line edit emit textEdited, which setText does not. An empty text types
// nothing and leaves the field blank, which the NotTypedYet case relies on.
void type_into(QLineEdit* edit, const QString& text)
{
    edit->clear();
    QTest::keyClicks(edit, text);
}

// One sizing scenario: the account and risk percent, the two fills as typed, and the whole size
// line expected from them.
struct SizeCase {
    const char* name;
    double account;
    double pct;
    QString back;
    QString front;
    QString size;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// SizeCase. A failing case then prints its name and not the raw bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class TradePanelSize : public ::testing::TestWithParam<SizeCase> {};

} // namespace

// The row is declared before the panel because the panel reads it through a lambda holding a
// reference. The exit line is the same in every case: it depends on the front expiration, not on
// the fills or the account.
TEST_P(TradePanelSize, SaysTheSizeOrWhyThereIsNone)
{
    const SizeCase& c = GetParam();
    ScanResult r = row();
    TradePanel panel([&r] { return &r; });
    panel.set_risk_rules([&c] { return rules(c.account, c.pct); });
    panel.show_selection(r);
    type_into(panel.back_paid, c.back);
    type_into(panel.front_credit, c.front);
    EXPECT_EQ(panel.size_line->text(), c.size);
    EXPECT_EQ(panel.exit_line->text(), u"Exit by Thu 2026-12-17"_s);
}

// Fills of 5.00 and 2.00 risk 3.00 x 100 = $300.00 a contract. 2% of 10,000 is $200.00, which buys
// none; 2% of 100,000 is $2,000.00, which buys 6.67, rounded down to 6 for $1,800.00. The case
// names become part of the test names, so they may hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Cases, TradePanelSize,
    ::testing::Values(SizeCase{"AccountSizeOff", 0, 2, u"5.00"_s, u"2.00"_s,
                               u"Size: set an account size in Settings"_s},
                      SizeCase{"CreditNoDebit", 25000, 2, u"2.00"_s, u"2.50"_s,
                               u"Size: no debit — the front credit covers the back leg"_s},
                      SizeCase{"RoundsToZero", 10000, 2, u"5.00"_s, u"2.00"_s,
                               u"Size: 0 contracts · one contract risks $300.00, above the $200.00 budget"_s},
                      SizeCase{"Normal", 100000, 2, u"5.00"_s, u"2.00"_s, u"Size: 6 contracts · max loss $1,800.00"_s},
                      SizeCase{"NotTypedYet", 100000, 2, u""_s, u"2.00"_s, u"Size: enter both leg prices"_s}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(TradePanelRisk, GreeksFollowTheTypedFillsAndTheStreamingRow)
{
    ScanResult r = row();
    TradePanel panel([&r] { return &r; });
    panel.set_risk_rules([] { return rules(50000); });
    panel.show_selection(r);
    EXPECT_EQ(panel.greeks->text(), u"Per contract: Delta — · Theta — · Vega —"_s) << "no fills typed";

    type_into(panel.back_paid, u"3.70"_s);
    type_into(panel.front_credit, u"3.10"_s);
    EXPECT_EQ(panel.greeks->text(), greeks_words(expected_greeks(r, 3.10, 3.70)));

    // The net debit with the front locked rewrites the back leg.
    type_into(panel.net_debit, u"0.80"_s);
    // 3.10 + 0.80 = 3.90, and the greeks must then be solved from the rewritten back price, not
    // from the 3.70 typed earlier.
    EXPECT_EQ(panel.back_paid->text(), u"3.90"_s);
    EXPECT_EQ(panel.greeks->text(), greeks_words(expected_greeks(r, 3.10, 3.90)));
    // 2% of 50,000 is a $1,000.00 budget and one contract risks $80.00: 12.5 rounds down to 12,
    // which is $960.00.
    EXPECT_EQ(panel.size_line->text(), u"Size: 12 contracts · max loss $960.00"_s);

    apply_theme(*qApp);
    panel.resize(1240, 170);
    panel.show();
    QApplication::processEvents();
    EXPECT_TRUE(panel.grab().save(test::screenshot_path(u"riskui-trade-panel.png"_s)));

    // The row streams a new price: the scanner page refreshes the panel.
    r.price = 100.8;
    // The fills stay at 3.10 and 3.90 while the spot moves from 100.0 to 100.8, so both IVs have
    // to be solved again. expected_greeks reads the same changed row, and equal text shows the
    // panel took the new price through its row callback.
    panel.refresh_flags();
    EXPECT_EQ(panel.greeks->text(), greeks_words(expected_greeks(r, 3.10, 3.90)));
}

TEST(TradePanelRisk, ExitSkipsTheMarketsHolidays)
{
    ScanResult r = row();
    MarketCalendar calendar;
    // Thu 2026-12-17 would be the exit day; as a holiday it is passed over and the exit moves back
    // to Wednesday. The account of 0 in these rules has no bearing on the exit line.
    calendar.holidays = {QDate(2026, 12, 17)};
    TradePanel panel([&r] { return &r; });
    panel.set_risk_rules([&calendar] { return rules(0, 2, calendar); });
    panel.show_selection(r);
    EXPECT_EQ(panel.exit_line->text(), u"Exit by Wed 2026-12-16"_s);
}

TEST(SetupWindowRisk, ShowsGammaSizeAndExitAtTheTypedPrices)
{
    apply_theme(*qApp);
    SetupDetailWindow window(row());
    // The rules arrive after construction, and the labels must already reflect them although no
    // price has been edited since.
    window.set_risk_rules([] { return rules(100000); });
    // Opens at the legs' mids: 3.10 credit, 3.70 paid.
    const Greeks g = expected_greeks(window.record(), 3.10, 3.70);
    EXPECT_EQ(window.greeks_label()->text(), greeks_words(g) + u" · Gamma "_s + fmt_grouped(g.gamma, 2));
    // The mids cost 0.60, or $60.00 a contract; a $2,000.00 budget covers 33.3 of them, rounded
    // down to 33, and 33 x 60 = 1,980.
    EXPECT_EQ(window.size_label()->text(), u"Size: 33 contracts · max loss $1,980.00"_s);
    EXPECT_EQ(window.exit_label()->text(), u"Exit by Thu 2026-12-17"_s);
    window.resize(1020, 720);
    window.show();
    QApplication::processEvents();
    EXPECT_TRUE(window.grab().save(test::screenshot_path(u"riskui-setup.png"_s)));

    // Letters in one price field leave that leg without a number. All four greeks fall back to
    // dashes, and the size line asks for prices just as it does for a blank field.
    window.front_edit()->clear();
    QTest::keyClicks(window.front_edit(), u"abc"_s);
    EXPECT_EQ(window.greeks_label()->text(), u"Per contract: Delta — · Theta — · Vega — · Gamma —"_s);
    EXPECT_EQ(window.size_label()->text(), u"Size: enter both leg prices"_s);
}

// ------------------------------------------------------------------ in the window

namespace {

struct Note {
    QString title;
    QString text;
};

// Expirations count from the real current date, so the position has not expired on any day the
// test runs. The underlying price and the IVs stay unset; the greeks test fills them in.
Position held(const QString& id, const QString& ticker, int contracts)
{
    Position p;
    p.id = id;
    p.ticker = ticker;
    p.strike = 100.0;
    const QDate today = QDate::currentDate();
    p.front_expiry = today.addDays(30).toString(Qt::ISODate);
    p.back_expiry = today.addDays(58).toString(Qt::ISODate);
    p.front_credit = 3.1;
    p.back_paid = 3.7;
    p.contracts = contracts;
    return p;
}

class RiskWindowTest : public test::WindowTest {
protected:
    // Installed before the window is shown, so a notice raised during start-up is recorded as
    // well. The exit-day test relies on that when it expects no notes at first.
    void before_show(MainWindow& w) override
    {
        w.set_alert_notifier([this](const QString& title, const QString& text) { m_notes.push_back({title, text}); });
    }

    // Held by the fixture, not the window, so the count of notices carries on across
    // close_window().
    std::vector<Note> m_notes;
};

} // namespace

TEST_F(RiskWindowTest, SettingsRiskFieldsSaveWithTheOtherKeys)
{
    // Puts an ordinary setting and a key the app does not know into the file first. Saving the
    // risk fields has to merge into what is there and leave both alone.
    json before = load_settings();
    before["front_dte"] = 28;
    before["someone_elses_key"] = "kept";
    save_settings(before);

    const SettingsViewWidgets& s = window().settings_page()->widgets();
    EXPECT_EQ(s.account_size->text(), u"0"_s);
    EXPECT_EQ(s.risk_per_trade->text(), u"2"_s);
    EXPECT_EQ(s.exit_days->text(), u"1"_s);

    // A dollar sign and a thousands comma are accepted: "$25,000" is stored as the number 25000.0.
    s.account_size->setText(u"$25,000"_s);
    s.risk_per_trade->setText(u"1.5"_s);
    s.exit_days->setText(u"2"_s);
    s.save_risk->click();
    EXPECT_EQ(s.risk_message->text(), u"Saved."_s);

    const json saved = load_settings();
    EXPECT_EQ(saved[setting::ACCOUNT_SIZE], 25000.0);
    EXPECT_EQ(saved[setting::RISK_PER_TRADE_PCT], 1.5);
    EXPECT_EQ(saved[setting::EXIT_DAYS_BEFORE_FRONT], 2);
    EXPECT_EQ(saved["front_dte"], 28);
    EXPECT_EQ(saved["someone_elses_key"], "kept");
    EXPECT_EQ(account_size(window().settings()), 25000.0) << "the window uses them at once";
    EXPECT_EQ(window().risk_rules().exit.days_before, 2);

    // The next window reads the values back from the settings file. The field shows the plain
    // number 25000, not the text that was typed.
    close_window();
    EXPECT_EQ(window().settings_page()->widgets().account_size->text(), u"25000"_s);
    EXPECT_EQ(window().settings_page()->widgets().risk_per_trade->text(), u"1.5"_s);
}

TEST_F(RiskWindowTest, BadRiskInputIsRefusedAndNothingIsSaved)
{
    // Each case breaks exactly one field and keeps the other two valid, so the message has to name
    // the field at fault.
    const struct {
        const char* name;
        QString account, pct, days, says;
    } cases[] = {
        {"NegativeAccount", u"-5"_s, u"2"_s, u"1"_s, u"Account size must be"_s},
        {"WordsForAccount", u"lots"_s, u"2"_s, u"1"_s, u"Account size must be"_s},
        {"ZeroRisk", u"1000"_s, u"0"_s, u"1"_s, u"Risk per trade must be"_s},
        {"RiskOver100", u"1000"_s, u"150"_s, u"1"_s, u"Risk per trade must be"_s},
        {"FractionalDays", u"1000"_s, u"2"_s, u"1.5"_s, u"Exit days must be"_s},
        {"TooManyDays", u"1000"_s, u"2"_s, u"31"_s, u"Exit days must be"_s},
    };
    const SettingsViewWidgets& s = window().settings_page()->widgets();
    const json before = load_settings();
    for (const auto& c : cases) {
        s.account_size->setText(c.account);
        s.risk_per_trade->setText(c.pct);
        s.exit_days->setText(c.days);
        EXPECT_FALSE(window().settings_page()->save_risk_settings()) << c.name;
        EXPECT_TRUE(s.risk_message->text().startsWith(u"Not saved. "_s)) << c.name;
        EXPECT_TRUE(s.risk_message->text().contains(c.says)) << c.name;
        EXPECT_EQ(s.account_size->text(), c.account) << c.name << ": the typed text stays";
        // The whole file is compared, which also rules out a partial save: in ZeroRisk the account
        // of 1000 is valid by itself and still must not be written.
        EXPECT_EQ(load_settings(), before) << c.name;
    }
}

TEST_F(RiskWindowTest, PositionGreeksAreTimesContractsAndTheFooterSumsTheKnownOnes)
{
    std::vector<Position> book{held(u"a"_s, u"AAA"_s, 3), held(u"b"_s, u"BBB"_s, 1), held(u"c"_s, u"CCC"_s, 2)};
    for (Position& p : book) {
        p.underlying_price = 101.0;
        p.front_iv = 0.32;
        p.back_iv = 0.27;
    }
    // Without its front IV this position has no greeks. It must show dashes and be left out of the
    // totals, not counted as zero without a word.
    book[1].front_iv.reset(); // no live IV yet
    book[2].underlying_price = 98.0;
    MainWindow& w = window();
    w.positions_model()->set_rows(book);
    PositionsModel& model = *w.positions_model();

    Greeks total;
    for (int row : {0, 2}) {
        const Position& p = book[row];
        // The days left as of now, not those at entry, feed the pricing.
        const auto [fd, bd] = p.current_dtes();
        const auto f = call_greeks(*p.underlying_price, p.strike, fd / 365.0, *p.front_iv, 0.04);
        const auto b = call_greeks(*p.underlying_price, p.strike, bd / 365.0, *p.back_iv, 0.04);
        // 100 shares times the contracts: 300 for the first position and 200 for the third.
        const double n = 100.0 * p.contracts;
        // Gamma stays 0 because neither the columns nor the footer checked here show it.
        const Greeks g{(b->delta - f->delta) * n, 0, (b->theta - f->theta) * n, (b->vega - f->vega) * n};
        total = total + g;
        EXPECT_EQ(model.data(model.index(row, int(PositionColumn::Delta))).toString(), fmt_grouped(g.delta, 2));
        EXPECT_EQ(model.data(model.index(row, int(PositionColumn::Theta))).toString(), fmt_money_grouped(g.theta));
        EXPECT_EQ(model.data(model.index(row, int(PositionColumn::Vega))).toString(), fmt_money_grouped(g.vega));
    }
    for (PositionColumn c : {PositionColumn::Delta, PositionColumn::Theta, PositionColumn::Vega})
        EXPECT_EQ(model.data(model.index(1, int(c))).toString(), DASH) << "no IV, no greek";

    const QLabel* footer = w.positions_page()->widgets().greeks;
    EXPECT_EQ(footer->text(),
              u"Δ "_s + fmt_grouped(total.delta, 2) + u" · Θ "_s + fmt_money_grouped(total.theta) + u"/day · V "_s
                  + fmt_money_grouped(total.vega));
    EXPECT_TRUE(footer->toolTip().contains(u"1 position(s) without greeks"_s)) << footer->toolTip().toStdString();

    // Exit: the last trading day before the front expiration, shown with its weekday.
    const QDate front = QDate::currentDate().addDays(30);
    const QDate exit = exit_date(front, std::nullopt, 1);
    // The sort role carries the bare ISO date, whose text order is also date order; the displayed
    // text puts the weekday in front of it.
    EXPECT_EQ(model.data(model.index(0, int(PositionColumn::Exit)), SORT_ROLE).toString(), exit.toString(Qt::ISODate));
    EXPECT_TRUE(model.data(model.index(0, int(PositionColumn::Exit))).toString().endsWith(exit.toString(Qt::ISODate)));

    // Wide enough for the columns after "P/L $"; at 1280 px they scroll into view.
    w.resize(1560, 800);
    w.switch_view(MainWindow::POSITIONS);
    QApplication::processEvents();
    EXPECT_TRUE(w.grab().save(test::screenshot_path(u"riskui-positions.png"_s)));
}

TEST_F(RiskWindowTest, TheExitDayBadgesTheRowAndNotifiesOnceAcrossARestart)
{
    // Fri 2030-01-18 front: the exit day is Thu 2030-01-17 from New York's morning.
    Position p = held(u"x"_s, u"XYZ"_s, 1);
    p.front_expiry = u"2030-01-18"_s;
    p.back_expiry = u"2030-02-15"_s;
    Position later = held(u"y"_s, u"LATER"_s, 1);
    later.front_expiry = u"2030-02-15"_s;
    later.back_expiry = u"2030-03-15"_s;
    json raw = json::array({p.to_dict(), later.to_dict()});
    // The test gives the model no rows itself: they have to come from the saved positions, as
    // after a normal start.
    save_positions_raw(raw);

    const auto at = [](const QDate& day, int hour) {
        return [day, hour] { return QDateTime(day, QTime(hour, 0), NY); };
    };
    // Sets the clock and runs the exit check directly, so no step waits for a timer or for the
    // real date.
    const auto check = [&](const QDate& day, int hour) {
        window().positions_live()->set_clock(at(day, hour));
        window().positions_live()->check_exit_days();
    };
    // Belongs to the first window. After close_window() the test asks window() for the model again
    // and leaves this reference alone.
    PositionsModel& model = *window().positions_model();
    QApplication::processEvents();
    ASSERT_TRUE(m_notes.empty()) << "nothing is due today";

    // 23:00 in New York on the 16th is already 04:00 UTC on the 17th, so a check made on the UTC
    // date would notify too early.
    check(QDate(2030, 1, 16), 23);
    EXPECT_TRUE(m_notes.empty());
    EXPECT_FALSE(model.data(model.index(0, int(PositionColumn::Ticker)), ALERT_ROLE).toBool());

    check(QDate(2030, 1, 17), 6);
    ASSERT_EQ(m_notes.size(), 1u);
    EXPECT_EQ(m_notes[0].title, u"Exit day"_s);
    EXPECT_TRUE(m_notes[0].text.startsWith(u"XYZ $100.00 2030-01-18/2030-02-15"_s)) << m_notes[0].text.toStdString();
    EXPECT_TRUE(model.data(model.index(0, int(PositionColumn::Ticker)), ALERT_ROLE).toBool());
    EXPECT_EQ(model.data(model.index(0, int(PositionColumn::Ticker)), Qt::ToolTipRole).toString(), EXIT_DAY_TIP);
    EXPECT_FALSE(model.data(model.index(1, int(PositionColumn::Ticker)), ALERT_ROLE).toBool());
    // The day of the notice is written to the position's saved record, which is what lets a later
    // window know it was given.
    EXPECT_EQ(load_positions_raw()[0]["exit_notified_on"], "2030-01-17");
    window().resize(1560, 800);
    window().switch_view(MainWindow::POSITIONS);
    QApplication::processEvents();
    EXPECT_TRUE(window().grab().save(test::screenshot_path(u"riskui-exit-day.png"_s)));

    check(QDate(2030, 1, 17), 15);
    window().positions_live()->kick_positions_live();
    check(QDate(2030, 1, 18), 9);
    EXPECT_EQ(m_notes.size(), 1u) << "once per exit, whatever re-streams";

    close_window();
    check(QDate(2030, 1, 17), 10);
    EXPECT_EQ(m_notes.size(), 1u) << "a restart remembers the notice";
    // The badge and the notice are separate: after the restart the row is still marked as due,
    // though no second notice is sent.
    EXPECT_TRUE(window().positions_model()->is_exit_due(0));

    check(QDate(2030, 1, 19), 9);
    EXPECT_FALSE(window().positions_model()->is_exit_due(0)) << "past the front expiration";
}
