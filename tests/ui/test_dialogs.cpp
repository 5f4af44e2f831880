/*
 * Works the filters dialog and the position dialog as a user would, setting fields and clicking
 * buttons, then checks the dialog's result, its record and the settings file on disk. Message
 * boxes go to a hook that appends to a list in the fixture, so a refusal never blocks on a modal
 * window and expect_refused() can read it. Tests that loop over cases clear that list first,
 * because a refusal must have produced exactly one message. Option chains arrive through promises
 * held by the test, which decides when a lookup finishes and then waits for the dialog's signal.
 */
#include "ui/dialogs.h"

#include "base/config.h"
#include "base/settings.h"
#include "ui/theme.h"

#include "scan_result_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPromise>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>

using namespace kestrive;
using namespace Qt::StringLiterals;
using test::screenshot_path;
using json = nlohmann::ordered_json;

namespace {

// One message box as the hook received it, kept in the order of arrival.
struct Shown {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

// Base of the dialog tests. gtest builds a new object for each test, so the message list starts
// empty and each test has its own TempHome.
class DialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { apply_theme(*qApp); }
    void SetUp() override
    {
        // The lambda keeps a pointer to this fixture, so it must not outlive it; TearDown() takes
        // it out again.
        set_message_box_hook([this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text) {
            shown.push_back({icon, title, text});
        });
    }
    void TearDown() override
    {
        set_message_box_hook({});
        // The picker hook set by the browse test refers to local variables of that test, so it may
        // not stay installed after it.
        set_file_picker_hook({});
    }

    // Its existence is the sign that a save took place: refused and cancelled dialogs are checked
    // by its absence.
    QString settings_path() const { return home.state_dir() + u"/settings.json"_s; }

    test::TempHome home;
    std::vector<Shown> shown;
};

void expect_refused(const QDialog& d, const std::vector<Shown>& shown, const QString& title, const QString& text)
{
    // The dialogs are never run with exec(), so a refused one simply keeps a result other than
    // Accepted.
    EXPECT_NE(d.result(), QDialog::Accepted);
    // Ends the helper before shown[0] is read from an empty list. It returns from this function
    // only; the calling test goes on.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].icon, QMessageBox::Warning);
    EXPECT_EQ(shown[0].title, title);
    EXPECT_EQ(shown[0].text, text);
}

} // namespace

// ------------------------------------------------------------------ FiltersDialog

TEST_F(DialogTest, FiltersOpenOnTheSettingsAndSaveFifteenKeys)
{
    // Starts from the defaults, so back_dte stays 45. The last two keys set here have no control
    // in the dialog and serve to show that saving keeps them.
    json s = DEFAULT_SETTINGS();
    s["front_dte"] = 30;
    s["iv_method"] = "Bid Front / Ask Back";
    // The market cap is stored as text, since blank is a valid value meaning no filter.
    s["min_market_cap_b"] = "10";
    s["chain_fetch_workers"] = 12;
    s["api_base_url"] = "http://127.0.0.1:9";
    FiltersDialog d(s);
    EXPECT_EQ(d.windowTitle(), u"Filters & Scan Settings"_s);
    EXPECT_EQ(d.minimumWidth(), 520);
    EXPECT_EQ(d.front_dte_spin()->value(), 30);
    EXPECT_EQ(d.back_dte_spin()->value(), 45);
    EXPECT_EQ(d.iv_method_combo()->currentText(), u"Bid Front / Ask Back"_s);
    EXPECT_EQ(d.iv_method_combo()->count(), 3);
    EXPECT_EQ(d.market_cap_edit()->text(), u"10"_s);
    EXPECT_EQ(d.market_cap_edit()->placeholderText(), u"blank = no filter"_s);
    EXPECT_TRUE(d.filter_check(u"filter_front_earnings"_s)->isChecked());
    EXPECT_FALSE(d.filter_check(u"filter_front_dividend"_s)->isChecked());
    // The screenshot test at the end ties this property to the accent colour of the button.
    EXPECT_EQ(d.save_button()->property("variant").toString(), u"primary"_s);
    EXPECT_EQ(d.front_dte_spin()->maximum(), 3650);
    EXPECT_EQ(d.chain_ttl_spin()->maximum(), 90);
    EXPECT_TRUE(d.chain_ttl_spin()->toolTip().contains(u"0 disables the cache.\n\nLonger"_s));
    EXPECT_EQ(d.filter_check(u"filter_unknown_earnings"_s)->text(),
              u"Exclude tickers with no recorded earnings date  (ETFs, leveraged funds)"_s);

    // The leading space is deliberate input: the path must come back with it, unlike the number
    // fields, which are trimmed.
    d.csv_edit()->setText(u" /tmp/list.csv"_s);
    d.back_dte_spin()->setValue(60);
    d.front_flex_spin()->setValue(3);
    // The third entry, saved under its text "Provided Data" and not under its index.
    d.iv_method_combo()->setCurrentIndex(2);
    d.min_price_spin()->setValue(25.5);
    d.filter_check(u"filter_back_dividend"_s)->setChecked(true);
    d.ticker_ttl_spin()->setValue(0);
    // click() runs the connected slots before it returns, so result, messages and file can be
    // checked at once.
    d.save_button()->click();

    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(shown.empty());
    const json& out = d.settings();
    EXPECT_EQ(out["csv_path"], " /tmp/list.csv") << "the path is saved untrimmed";
    EXPECT_EQ(out["front_dte"], 30);
    EXPECT_EQ(out["back_dte"], 60);
    EXPECT_EQ(out["front_dte_flex"], 3);
    EXPECT_EQ(out["iv_method"], "Provided Data");
    EXPECT_EQ(out["min_price"], 25.5);
    EXPECT_EQ(out["filter_back_dividend"], true);
    EXPECT_EQ(out["ticker_info_ttl_days"], 0);
    EXPECT_EQ(out["chain_fetch_workers"], 12) << "a key without a control survives";
    EXPECT_EQ(out["api_base_url"], "http://127.0.0.1:9") << "an unknown key survives";

    ASSERT_TRUE(QFile::exists(settings_path()));
    // Read back from disk, which shows that the keys without a control were written and not merely
    // kept in the dialog's memory.
    const json reread = load_settings();
    EXPECT_EQ(reread["back_dte"], 60);
    EXPECT_EQ(reread["chain_fetch_workers"], 12);
    EXPECT_EQ(reread["api_base_url"], "http://127.0.0.1:9");
}

TEST_F(DialogTest, FiltersAlertThresholdIsOffByDefaultAndSavedAsAFraction)
{
    // Settings from before alerts existed: off, the level box disabled.
    FiltersDialog off(DEFAULT_SETTINGS());
    EXPECT_FALSE(off.alert_check()->isChecked());
    EXPECT_FALSE(off.alert_spin()->isEnabled());
    EXPECT_EQ(off.alert_check()->text(), u"Alert when a row's forward factor rises above"_s);
    off.save_button()->click();
    // Off is stored as an absent key, not as 0, so the threshold reads as an empty optional.
    EXPECT_FALSE(off.settings().contains(FF_ALERT_THRESHOLD_KEY));
    EXPECT_FALSE(ff_alert_threshold(load_settings()));

    FiltersDialog on(DEFAULT_SETTINGS());
    on.alert_check()->setChecked(true);
    EXPECT_TRUE(on.alert_spin()->isEnabled());
    // The box is in percent and the file holds a fraction: 35.5 / 100 = 0.355.
    on.alert_spin()->setValue(35.5);
    on.save_button()->click();
    ASSERT_EQ(on.result(), QDialog::Accepted);
    // value_or(0) turns a missing threshold into a plain mismatch instead of reading an empty
    // optional.
    EXPECT_DOUBLE_EQ(ff_alert_threshold(load_settings()).value_or(0), 0.355);

    // Reopened on the saved file it shows the percentage; switching it off removes the key.
    FiltersDialog again(load_settings());
    EXPECT_TRUE(again.alert_check()->isChecked());
    EXPECT_DOUBLE_EQ(again.alert_spin()->value(), 35.5);
    again.alert_check()->setChecked(false);
    again.save_button()->click();
    // Save has to take the key out of settings that already contain it, not just avoid adding it.
    EXPECT_FALSE(load_settings().contains(FF_ALERT_THRESHOLD_KEY));
    EXPECT_TRUE(shown.empty());
}

TEST_F(DialogTest, FiltersRefuseEqualDtes)
{
    FiltersDialog d(DEFAULT_SETTINGS());
    // Equal values are the boundary case: the back DTE has to be strictly greater.
    d.front_dte_spin()->setValue(45);
    d.back_dte_spin()->setValue(45);
    d.save_button()->click();
    expect_refused(d, shown, u"Invalid DTEs"_s, u"Back DTE must be greater than Front DTE."_s);
    EXPECT_FALSE(QFile::exists(settings_path()));
    EXPECT_EQ(d.front_dte_spin()->value(), 45) << "input stays as typed";
}

TEST_F(DialogTest, FiltersStructureAndExtraPairsSaveOnlyWhenChosen)
{
    // Saving untouched defaults must leave both keys out, as the checks on the file show.
    FiltersDialog fresh(DEFAULT_SETTINGS());
    EXPECT_EQ(fresh.structure_combo()->currentText(), u"Call calendar (at the money)"_s);
    EXPECT_EQ(fresh.structure_combo()->count(), 3);
    EXPECT_EQ(fresh.pairs_list()->count(), 0);
    EXPECT_FALSE(fresh.remove_pair_button()->isEnabled());
    fresh.save_button()->click();
    ASSERT_EQ(fresh.result(), QDialog::Accepted);
    EXPECT_FALSE(load_settings().contains("structure")) << "the default call calendar writes no key";
    EXPECT_FALSE(load_settings().contains("extra_dte_pairs"));

    FiltersDialog d(DEFAULT_SETTINGS());
    // Goes through the spin boxes and the button, so each pair passes the dialog's own checks.
    const auto add = [&d](int front, int back) {
        d.pair_front_spin()->setValue(front);
        d.pair_back_spin()->setValue(back);
        d.add_pair_button()->click();
    };
    add(30, 60);
    add(60, 90);
    EXPECT_TRUE(shown.empty());
    // A row must be current before the remove button is enabled. Removing 30/60 and adding it
    // again puts it behind 60/90, which shows that the list keeps the order of adding and does not
    // sort.
    d.pairs_list()->setCurrentRow(0);
    ASSERT_TRUE(d.remove_pair_button()->isEnabled());
    d.remove_pair_button()->click();
    add(30, 60);
    EXPECT_EQ(d.extra_pairs(), (std::vector<DtePair>{{60, 90}, {30, 60}}));
    EXPECT_EQ(d.pairs_list()->item(0)->text(), u"60/90"_s);
    d.structure_combo()->setCurrentIndex(2);
    EXPECT_EQ(d.structure_combo()->currentText(), u"Double calendar (35 delta)"_s);
    apply_theme(*qApp);
    d.show();
    QApplication::processEvents();
    // The picture is taken while the dialog holds two pairs and the double structure, before Save
    // accepts it.
    EXPECT_TRUE(d.grab().save(screenshot_path(u"trade-filters-dialog.png"_s)));
    d.save_button()->click();
    ASSERT_EQ(d.result(), QDialog::Accepted);

    const json saved = load_settings();
    EXPECT_EQ(saved["structure"], "double");
    // Each pair is stored as an array of front and back, in list order.
    EXPECT_EQ(saved["extra_dte_pairs"], json::parse("[[60, 90], [30, 60]]"));
    const auto scan = read_scan_settings(saved);
    ASSERT_TRUE(scan) << scan.error().toStdString();
    EXPECT_EQ(scan.value().structure, Structure::Double);
    // The target pair 21/45 from the defaults comes first and the extra pairs follow in their
    // saved order.
    EXPECT_EQ(scan.value().pairs(), (std::vector<DtePair>{{21, 45}, {60, 90}, {30, 60}}));

    // Reopened on the file, it shows them; back to the call calendar with no pairs, the keys go.
    FiltersDialog again(saved);
    EXPECT_EQ(again.structure_combo()->currentIndex(), 2);
    ASSERT_EQ(again.pairs_list()->count(), 2);
    EXPECT_EQ(again.pairs_list()->item(1)->text(), u"30/60"_s);
    again.structure_combo()->setCurrentIndex(0);
    // Row 0 is removed twice because the remaining pair moves up after the first removal.
    for (int i = 0; i < 2; ++i) {
        again.pairs_list()->setCurrentRow(0);
        again.remove_pair_button()->click();
    }
    again.save_button()->click();
    EXPECT_FALSE(load_settings().contains("structure"));
    EXPECT_FALSE(load_settings().contains("extra_dte_pairs"));
    EXPECT_TRUE(shown.empty());
}

TEST_F(DialogTest, FiltersRefuseABadExtraPairWithItsReason)
{
    struct Case {
        const char* name;
        int front;
        int back;
        QString message;
    };
    // 0 and 3651 lie just outside the accepted 1 to 3650. The messages quote them unchanged, so
    // the spin boxes have to let them through for the dialog's check to see them; a box clamping
    // to the range would hide these cases.
    const Case cases[] = {
        {"BackNotAfterFront", 60, 30, u"The back DTE must be after the front DTE (60/30)."_s},
        {"BackEqualsFront", 30, 30, u"The back DTE must be after the front DTE (30/30)."_s},
        {"NoDays", 0, 60, u"Days must be from 1 to 3650 (0/60)."_s},
        {"PastTenYears", 30, 3651, u"Days must be from 1 to 3650 (30/3651)."_s},
        {"TheTargetPair", 21, 45, u"The pair 21/45 is already listed."_s},
        {"AlreadyAdded", 30, 60, u"The pair 30/60 is already listed."_s},
    };
    json s = DEFAULT_SETTINGS();
    // The stored pair 30/60 makes the last case a duplicate, while 21/45 collides with the target
    // DTEs of the defaults.
    s["extra_dte_pairs"] = json::parse("[[30, 60]]");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dialog opens on the same settings in each round, so only the message list carries
        // over and has to be emptied.
        shown.clear();
        FiltersDialog d(s);
        d.pair_front_spin()->setValue(c.front);
        d.pair_back_spin()->setValue(c.back);
        d.add_pair_button()->click();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].icon, QMessageBox::Warning);
        EXPECT_EQ(shown[0].title, u"Invalid Pair"_s);
        EXPECT_EQ(shown[0].text, c.message);
        // A refused pair leaves the list as it was, both in the data and in the widget.
        EXPECT_EQ(d.extra_pairs(), (std::vector<DtePair>{{30, 60}}));
        EXPECT_EQ(d.pairs_list()->count(), 1);
    }

    // At most eight.
    shown.clear();
    FiltersDialog full(s);
    // Fronts 31 to 37 add seven pairs to the stored 30/60, which makes eight, the maximum.
    // Reaching it must raise no message.
    for (int front = 31; front < 38; ++front) {
        full.pair_front_spin()->setValue(front);
        full.pair_back_spin()->setValue(90);
        full.add_pair_button()->click();
    }
    EXPECT_TRUE(shown.empty());
    ASSERT_EQ(full.extra_pairs().size(), std::size_t(EXTRA_DTE_PAIRS_MAX));
    // This pair would be new and in range, so the limit alone can refuse it.
    full.pair_front_spin()->setValue(40);
    full.add_pair_button()->click();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"At most 8 extra pairs can be scanned: remove one first."_s);
    EXPECT_EQ(full.pairs_list()->count(), EXTRA_DTE_PAIRS_MAX);

    // The target DTEs moved onto an extra pair: refused at Save, nothing written.
    shown.clear();
    // Adding a pair checks it against the target DTEs of that moment. Moving the target afterwards
    // can still create a duplicate, so Save has to check again.
    FiltersDialog moved(s);
    moved.front_dte_spin()->setValue(30);
    moved.back_dte_spin()->setValue(60);
    moved.save_button()->click();
    expect_refused(moved, shown, u"Invalid Pair"_s,
                   u"The pair 30/60 is already listed: remove it from the extra pairs or change the target DTEs."_s);
    EXPECT_FALSE(QFile::exists(settings_path()));
}

TEST_F(DialogTest, FiltersMarketCapText)
{
    struct Case {
        QString typed;
        // The expected value is text: "  3 " is saved as "3" and blanks as an empty string, which
        // means no filter.
        std::optional<std::string> saved; // none: refused
    };
    // nan, -inf and 1e999 are in the table because number parsers may read them as a value or
    // overflow to infinity, and no market cap can be compared with those in a useful way.
    for (const Case& c : {Case{u"2.5"_s, "2.5"}, Case{u""_s, ""}, Case{u"  3 "_s, "3"}, Case{u"   "_s, ""},
                          Case{u"abc"_s, std::nullopt}, Case{u"2.5B"_s, std::nullopt}, Case{u"nan"_s, std::nullopt},
                          Case{u"-inf"_s, std::nullopt}, Case{u"1e999"_s, std::nullopt}}) {
        // expect_refused() wants exactly one message, so what the case before left behind has to
        // go.
        shown.clear();
        FiltersDialog d(DEFAULT_SETTINGS());
        d.market_cap_edit()->setText(c.typed);
        d.save_button()->click();
        if (c.saved) {
            EXPECT_EQ(d.result(), QDialog::Accepted) << c.typed.toStdString();
            EXPECT_EQ(d.settings()["min_market_cap_b"], *c.saved) << c.typed.toStdString();
        } else {
            expect_refused(d, shown, u"Invalid Input"_s, u"Min Market Cap must be a number (or blank)."_s);
        }
    }
}

TEST_F(DialogTest, FiltersLiquidityFieldsOpenOffAndSaveWhatIsTyped)
{
    FiltersDialog fresh(DEFAULT_SETTINGS());
    // The forward factor is blank when off, because 0 is a usable threshold for it. For the other
    // two fields 0 itself means no filter.
    EXPECT_EQ(fresh.min_fwd_factor_edit()->text(), u""_s);
    EXPECT_EQ(fresh.min_fwd_factor_edit()->placeholderText(), u"blank = no filter"_s);
    EXPECT_EQ(fresh.max_leg_spread_edit()->text(), u"0"_s);
    EXPECT_EQ(fresh.min_open_interest_edit()->text(), u"0"_s);

    // One set of typed texts with the saved values, or with the refusal message when saved is
    // null.
    struct Case {
        const char* name;
        QString ff, spread, oi;
        json saved; // {min_fwd_factor or null when absent, max_leg_spread_pct, min_open_interest}; null: refused
        QString message;
    };
    const QString ff_message = u"Min Fwd Factor must be a percentage from -1000 to 1000 (or blank for no filter)."_s;
    const QString spread_message = u"Max Leg Spread must be a percentage from 0 to 200 (0 = no filter)."_s;
    const QString oi_message = u"Min Open Interest must be a whole number of contracts, 0 or more (0 = no filter)."_s;
    // The forward factor is saved as a fraction, 20 becoming 0.2 and -5.5 becoming -0.055, whereas
    // the spread stays in percent. A blank spread or open interest is saved as 0. Each refused row
    // has a single bad field, so the message shows which check fired.
    const Case cases[] = {
        {"AllOff", u""_s, u"0"_s, u"0"_s, json::array({nullptr, 0.0, 0}), {}},
        {"AllSet", u"20"_s, u" 25 "_s, u"100"_s, json::array({0.2, 25.0, 100}), {}},
        {"BlankSpreadAndOiAreOff", u"-5.5"_s, u""_s, u""_s, json::array({-0.055, 0.0, 0}), {}},
        {"FfText", u"high"_s, u"0"_s, u"0"_s, nullptr, ff_message},
        {"FfHuge", u"5000"_s, u"0"_s, u"0"_s, nullptr, ff_message},
        {"SpreadNegative", u""_s, u"-1"_s, u"0"_s, nullptr, spread_message},
        {"SpreadPastTwoHundred", u""_s, u"250"_s, u"0"_s, nullptr, spread_message},
        {"SpreadNan", u""_s, u"nan"_s, u"0"_s, nullptr, spread_message},
        {"OiFraction", u""_s, u"0"_s, u"10.5"_s, nullptr, oi_message},
        {"OiNegative", u""_s, u"0"_s, u"-3"_s, nullptr, oi_message},
        {"OiText", u""_s, u"0"_s, u"many"_s, nullptr, oi_message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        // An accepted case leaves a settings file. Without removing it, the check that a refused
        // case writes nothing would find the old one.
        QFile::remove(settings_path());
        FiltersDialog d(DEFAULT_SETTINGS());
        d.min_fwd_factor_edit()->setText(c.ff);
        d.max_leg_spread_edit()->setText(c.spread);
        d.min_open_interest_edit()->setText(c.oi);
        d.save_button()->click();
        // A JSON null stands for a refusal here; inside the array of an accepted case it means
        // that the key is absent.
        if (c.saved.is_null()) {
            expect_refused(d, shown, u"Invalid Input"_s, c.message);
            EXPECT_FALSE(QFile::exists(settings_path()));
            EXPECT_EQ(d.min_open_interest_edit()->text(), c.oi) << "input stays as typed";
            continue;
        }
        ASSERT_EQ(d.result(), QDialog::Accepted);
        const json saved = load_settings();
        // Asking for the key's absence matters, as a stored 0 would be an active threshold.
        if (c.saved[0].is_null())
            EXPECT_FALSE(saved.contains("min_fwd_factor"));
        else
            EXPECT_DOUBLE_EQ(saved["min_fwd_factor"].get<double>(), c.saved[0].get<double>());
        EXPECT_DOUBLE_EQ(saved["max_leg_spread_pct"].get<double>(), c.saved[1].get<double>());
        EXPECT_EQ(saved["min_open_interest"], c.saved[2]);
    }

    // Reopened on what was saved, the fields read as typed: the forward factor in percent.
    json s = DEFAULT_SETTINGS();
    s["min_fwd_factor"] = 0.2;
    s["max_leg_spread_pct"] = 12.5;
    s["min_open_interest"] = 250;
    // Turning 0.2 into percent has to read as "20", with no trailing decimals from floating point.
    FiltersDialog again(s);
    EXPECT_EQ(again.min_fwd_factor_edit()->text(), u"20"_s);
    EXPECT_EQ(again.max_leg_spread_edit()->text(), u"12.5"_s);
    EXPECT_EQ(again.min_open_interest_edit()->text(), u"250"_s);
}

TEST_F(DialogTest, FiltersClampStoredValuesAndFillGaps)
{
    // One bad or missing value per key, each with its own outcome: numbers past a limit are
    // clamped to it, an empty text or a missing flex gives 0, a missing ticker lifetime gives 7,
    // an unknown method falls back to "Midpoint" and a missing checkbox key is off.
    json s = DEFAULT_SETTINGS();
    s["back_dte"] = 5000;
    s["front_dte_flex"] = "";
    s.erase("back_dte_flex");
    s.erase("ticker_info_ttl_days");
    s["chain_cache_ttl_days"] = 400;
    s["min_price"] = -3;
    s["iv_method"] = "Black magic";
    s.erase("filter_unknown_earnings");
    FiltersDialog d(s);
    EXPECT_EQ(d.back_dte_spin()->value(), 3650);
    EXPECT_EQ(d.front_flex_spin()->value(), 0);
    EXPECT_EQ(d.back_flex_spin()->value(), 0);
    EXPECT_EQ(d.ticker_ttl_spin()->value(), 7);
    EXPECT_EQ(d.chain_ttl_spin()->value(), 90);
    EXPECT_EQ(d.min_price_spin()->value(), 0.0);
    EXPECT_EQ(d.iv_method_combo()->currentText(), u"Midpoint"_s);
    EXPECT_FALSE(d.filter_check(u"filter_unknown_earnings"_s)->isChecked());
    // Save writes what the controls show, so clamped values such as 3650 for 5000 replace the
    // stored ones even if the user touched nothing.
    d.save_button()->click();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.settings()["back_dte"], 3650);
    EXPECT_EQ(d.settings()["chain_cache_ttl_days"], 90);
    EXPECT_EQ(d.settings()["iv_method"], "Midpoint");
    EXPECT_EQ(d.settings()["filter_unknown_earnings"], false);

    // A front DTE stored as 5000 shows as 3650, which no back DTE can exceed.
    json f = DEFAULT_SETTINGS();
    f["front_dte"] = 5000;
    FiltersDialog front(f);
    EXPECT_EQ(front.front_dte_spin()->value(), 3650);
}

TEST_F(DialogTest, FiltersClearCacheSurvivesCancel)
{
    // A cache file has to exist first, or its absence after the click would prove nothing.
    json cache;
    cache["AAPL"] = {{"earnings", nullptr}, {"market_cap", 3e12}, {"ex_div", nullptr}, {"fetched_at", 1.0}};
    save_ticker_cache(cache);
    const QString cache_path = home.state_dir() + u"/ticker_info.json"_s;
    ASSERT_TRUE(QFile::exists(cache_path));

    {
        // The dialog lives in its own block, so the checks after it also cover its destruction.
        // The cache is cleared at the click and not at Save, which is why rejecting does not bring
        // it back.
        FiltersDialog d(DEFAULT_SETTINGS());
        d.clear_cache_button()->click();
        EXPECT_FALSE(QFile::exists(cache_path));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].icon, QMessageBox::Information);
        EXPECT_EQ(shown[0].title, u"Cache cleared"_s);
        EXPECT_EQ(shown[0].text,
                  u"Ticker info cache cleared. The next scan will refetch earnings, dividends and "
                  u"market caps for all tickers."_s);
        d.reject();
    }
    EXPECT_FALSE(QFile::exists(cache_path));
    EXPECT_FALSE(QFile::exists(settings_path())) << "cancel saves nothing";
}

TEST_F(DialogTest, FiltersClearCacheLeavesTheChainCacheAlone)
{
    save_ticker_cache(json::object({{"AAPL", {{"earnings", nullptr}, {"fetched_at", 1.0}}}}));
    const QString chain_path = home.state_dir() + u"/chain_cache.bin"_s;
    QFile chain(chain_path);
    ASSERT_TRUE(chain.open(QIODevice::WriteOnly));
    // Any bytes will do: the test compares the file before and after, and nothing has to parse it.
    chain.write("chain cache bytes");
    // Closing flushes the bytes to disk before the dialog runs and allows the same object to be
    // opened for reading later.
    chain.close();

    FiltersDialog d(DEFAULT_SETTINGS());
    d.clear_cache_button()->click();
    EXPECT_FALSE(QFile::exists(home.state_dir() + u"/ticker_info.json"_s));
    // Checked before the file is opened again, so a deleted cache is reported as such and not as a
    // failed read.
    ASSERT_TRUE(QFile::exists(chain_path)) << "the button says ticker info, and clears only that";
    ASSERT_TRUE(chain.open(QIODevice::ReadOnly));
    EXPECT_EQ(chain.readAll(), QByteArray("chain cache bytes"));
}

TEST_F(DialogTest, FiltersBrowse)
{
    QString asked_title, asked_dir, asked_filter;
    QString answer = u"/data/picked.csv"_s;
    // Captures by reference, so changing answer later changes what the next click receives.
    set_file_picker_hook([&](QWidget*, const QString& title, const QString& dir, const QString& filter) {
        asked_title = title;
        asked_dir = dir;
        asked_filter = filter;
        return answer;
    });
    FiltersDialog d(DEFAULT_SETTINGS());
    d.csv_edit()->setText(u"/start/here.csv"_s);
    d.browse_button()->click();
    EXPECT_EQ(asked_title, u"Select watchlist CSV"_s);
    // The path in the field is passed on as the starting place of the picker.
    EXPECT_EQ(asked_dir, u"/start/here.csv"_s);
    EXPECT_EQ(asked_filter, u"CSV files (*.csv);;All files (*)"_s);
    EXPECT_EQ(d.csv_edit()->text(), u"/data/picked.csv"_s);
    // An empty answer means the user cancelled, and the field must keep the path chosen before.
    answer.clear(); // cancelled
    d.browse_button()->click();
    EXPECT_EQ(d.csv_edit()->text(), u"/data/picked.csv"_s);
}

// ------------------------------------------------------------------ PositionDialog

namespace {

// Fills the fields that a single calendar needs. The default amounts are valid, so tests about
// other fields can leave them out. Structure, contracts, notes and the put fields are not touched.
void fill(PositionDialog& d, const QString& ticker, const QString& strike, const QString& front, const QString& back,
          const QString& credit = u"1.50"_s, const QString& paid = u"2.40"_s)
{
    d.ticker_edit()->setText(ticker);
    d.strike_edit()->setText(strike);
    d.front_expiry_edit()->setText(front);
    d.back_expiry_edit()->setText(back);
    d.front_credit_edit()->setText(credit);
    d.back_paid_edit()->setText(paid);
}

} // namespace

TEST_F(DialogTest, AddPositionMakesIdAndOpeningDate)
{
    PositionDialog d;
    EXPECT_EQ(d.windowTitle(), u"Add Position"_s);
    EXPECT_EQ(d.confirm_button()->text(), u"Add position"_s);
    EXPECT_EQ(d.confirm_button()->property("variant").toString(), u"primary"_s);
    EXPECT_EQ(d.contracts_spin()->value(), 1);
    EXPECT_TRUE(d.strike_edit()->text().isEmpty());

    // The input checks the clean-up: the ticker is trimmed and put in capitals, numbers may have
    // spaces around them, and a date with one-digit month and day is accepted.
    fill(d, u"  aapl "_s, u" 150 "_s, u" 2027-1-5"_s, u"2027-02-19"_s);
    d.contracts_spin()->setValue(3);
    d.notes_edit()->setText(u"  earnings play  "_s);
    d.confirm_button()->click();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    // The text is streamed only when the check fails, and then the list has an entry to read.
    ASSERT_TRUE(shown.empty()) << shown[0].text.toStdString();
    // position() is an optional that is filled on acceptance, so the ASSERT on the result has to
    // come before this dereference.
    const Position& p = *d.position();
    // New records get an id of 12 lowercase hex digits; the second dialog below shows that it
    // differs from one record to the next.
    EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{12}$"_s).match(p.id).hasMatch()) << p.id.toStdString();
    EXPECT_EQ(p.opened_on, QDate::currentDate().toString(Qt::ISODate));
    EXPECT_EQ(p.ticker, u"AAPL"_s);
    EXPECT_EQ(p.strike, 150.0);
    EXPECT_EQ(p.front_expiry, u"2027-1-5"_s) << "kept as typed (trimmed), not normalised";
    EXPECT_EQ(p.back_expiry, u"2027-02-19"_s);
    EXPECT_EQ(p.front_credit, 1.5);
    EXPECT_EQ(p.back_paid, 2.4);
    EXPECT_EQ(p.contracts, 3);
    EXPECT_EQ(p.notes, u"earnings play"_s);
    // The dialog has no field for the forward factor, so a new record carries none.
    EXPECT_FALSE(p.opened_fwd_factor);

    PositionDialog other;
    fill(other, u"MSFT"_s, u"400"_s, u"2027-01-15"_s, u"2027-02-19"_s);
    other.confirm_button()->click();
    EXPECT_NE(other.position()->id, p.id);
}

TEST_F(DialogTest, EditPositionKeepsIdentityAndShowsShortestNumbers)
{
    Position old;
    old.id = u"0123456789ab"_s;
    old.ticker = u"SPY"_s;
    old.strike = 452.5;
    old.front_expiry = u"2027-01-15"_s;
    old.back_expiry = u"2027-02-19"_s;
    old.front_credit = 1.0;
    // This sum is not exactly 0.3. The field has to show 0.30000000000000004, the shortest text
    // that reads back as the same double.
    old.back_paid = 0.1 + 0.2;
    old.contracts = 4;
    old.notes = u"hedge"_s;
    old.opened_on = u"2026-11-02"_s;
    // This and the bid below are set so that the test can show they do not come back from the
    // dialog.
    old.opened_fwd_factor = 0.3;
    old.f_bid = 1.1;

    PositionDialog d(old);
    EXPECT_EQ(d.windowTitle(), u"Edit Position"_s);
    EXPECT_EQ(d.confirm_button()->text(), u"Save"_s);
    EXPECT_EQ(d.strike_edit()->text(), u"452.5"_s);
    EXPECT_EQ(d.front_credit_edit()->text(), u"1.0"_s);
    EXPECT_EQ(d.back_paid_edit()->text(), u"0.30000000000000004"_s);
    EXPECT_EQ(d.contracts_spin()->value(), 4);
    EXPECT_EQ(d.notes_edit()->text(), u"hedge"_s);

    d.strike_edit()->setText(u"455"_s);
    d.confirm_button()->click();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    const Position& p = *d.position();
    // Identity and opening date come from the old record even though the strike was changed.
    EXPECT_EQ(p.id, old.id);
    EXPECT_EQ(p.opened_on, old.opened_on);
    EXPECT_EQ(p.strike, 455.0);
    EXPECT_FALSE(p.opened_fwd_factor) << "a fresh record: the view carries the rest across";
    EXPECT_FALSE(p.f_bid);
}

TEST_F(DialogTest, PositionNumbersNeverShowAnExponent)
{
    // The table covers what general number formatting gets differently: whole numbers keep ".0",
    // and very small or very large values are written out in full, so 1e-5 becomes 0.00001.
    const std::pair<double, QString> table[] = {
        {150.0, u"150.0"_s},       {100000.0, u"100000.0"_s},        {0.0001, u"0.0001"_s},
        {1e-5, u"0.00001"_s},      {1e16, u"10000000000000000.0"_s}, {-2.25, u"-2.25"_s},
        {0.0, u"0.0"_s},           {1234567.125, u"1234567.125"_s},  {0.1 + 0.2, u"0.30000000000000004"_s},
        {2.5e-7, u"0.00000025"_s},
    };
    for (const auto& [value, text] : table) {
        EXPECT_EQ(shortest_decimal(value), text) << value;
        // Exact comparison on purpose: a text that is off in the last digit would change a
        // position each time it is edited.
        EXPECT_EQ(shortest_decimal(value).toDouble(), value) << "the text reads back exactly";
    }

    // What the dialog shows, and that saving untouched fields keeps the numbers exactly.
    Position old;
    // The amounts are small and the strike is large, so that an exponent would show up in a field
    // if the dialog formatted them another way.
    old.id = u"00000000000a"_s;
    old.ticker = u"BRK.A"_s;
    old.strike = 100000.0;
    old.front_expiry = u"2027-01-15"_s;
    old.back_expiry = u"2027-02-19"_s;
    old.front_credit = 0.0001;
    old.back_paid = 1e-5;
    old.opened_on = u"2026-11-02"_s;
    PositionDialog d(old);
    EXPECT_EQ(d.strike_edit()->text(), u"100000.0"_s);
    EXPECT_EQ(d.front_credit_edit()->text(), u"0.0001"_s);
    EXPECT_EQ(d.back_paid_edit()->text(), u"0.00001"_s);
    // Nothing was typed, so the numbers go from double to text and back, and have to be equal
    // afterwards.
    d.confirm_button()->click();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.position()->strike, 100000.0);
    EXPECT_EQ(d.position()->front_credit, 0.0001);
    EXPECT_EQ(d.position()->back_paid, 1e-5);
}

// What "Add as position…" puts in the dialog: the fills given, else each leg's mid.
TEST_F(DialogTest, RowPrefillTakesTypedFillsElseTheLegsMids)
{
    // The mids follow from these quotes: (1.23 + 1.26) / 2 = 1.245 for the front and (2.40 + 2.50)
    // / 2 = 2.45 for the back.
    const ScanResult row = test::scan_result(u"SPY"_s)
                               .strike(452.5)
                               .front(1.23, 1.26)
                               .back(2.40, 2.50)
                               .expiries(u"2027-01-15"_s, u"2027-02-19"_s);
    struct Case {
        const char* name;
        QString back_typed, front_typed;
        double back_paid, front_credit;
    };
    // Each leg falls back by itself. Text that is no usable price, such as "abc" or "nan", counts
    // as not typed, so that leg takes its mid while the other keeps its fill.
    for (const Case& c :
         {Case{"none typed: mids", u""_s, u""_s, 2.45, 1.245}, Case{"both typed", u"2.60"_s, u" 1.10 "_s, 2.6, 1.1},
          Case{"back typed only", u"2.6"_s, u"abc"_s, 2.6, 1.245},
          Case{"front typed only", u"nan"_s, u"1.3"_s, 2.45, 1.3}}) {
        SCOPED_TRACE(c.name);
        // The back fill comes before the front fill in the arguments, and both are plain
        // optionals, so swapping them would still compile.
        const Position p = position_from_row(row, fill_value(c.back_typed), fill_value(c.front_typed));
        EXPECT_EQ(p.ticker, u"SPY"_s);
        EXPECT_EQ(p.strike, 452.5);
        EXPECT_EQ(p.front_expiry, u"2027-01-15"_s);
        EXPECT_EQ(p.back_expiry, u"2027-02-19"_s);
        EXPECT_EQ(p.back_paid, c.back_paid);
        EXPECT_EQ(p.front_credit, c.front_credit);
        EXPECT_EQ(p.contracts, 1);
    }

    PositionDialog d;
    // prefill() fills the fields but leaves the dialog in its adding state, as the title shows.
    // Without typed fills both legs take their mids.
    d.prefill(position_from_row(row));
    EXPECT_EQ(d.windowTitle(), u"Add Position"_s);
    EXPECT_EQ(d.ticker_edit()->text(), u"SPY"_s);
    EXPECT_EQ(d.strike_edit()->text(), u"452.5"_s);
    EXPECT_EQ(d.front_expiry_edit()->text(), u"2027-01-15"_s);
    EXPECT_EQ(d.back_expiry_edit()->text(), u"2027-02-19"_s);
    EXPECT_EQ(d.front_credit_edit()->text(), u"1.245"_s);
    EXPECT_EQ(d.back_paid_edit()->text(), u"2.45"_s);
    EXPECT_EQ(d.contracts_spin()->value(), 1);
    EXPECT_FALSE(d.chain_note()->isVisibleTo(&d)) << "no lookup: free text, nothing to say";
    d.confirm_button()->click();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.position()->back_paid, 2.45);
}

TEST_F(DialogTest, ExpirationsAndStrikeAreOfferedFromTheChainAndCheckedAgainstIt)
{
    ChainChoices chain;
    chain.ticker = u"SPY"_s;
    chain.expirations = {u"2027-01-15"_s, u"2027-02-19"_s, u"2027-03-19"_s};
    // Strikes are listed per expiration and differ on purpose: 452.5 exists in January alone, and
    // March has just 455.
    chain.strikes = {
        {u"2027-01-15"_s, {450.0, 452.5, 455.0}}, {u"2027-02-19"_s, {450.0, 455.0, 460.0}}, {u"2027-03-19"_s, {455.0}}};
    QStringList asked;
    // The test holds the promise, so the dialog can be examined while the chain is still loading.
    QPromise<ChainChoices> pending;
    // An empty optional means that no lookup is possible, which is not the same as a lookup that
    // returns an error.
    const ChainLookup lookup = [&](const QString& ticker) -> std::optional<QFuture<ChainChoices>> {
        asked << ticker;
        if (ticker == u"NONE"_s)
            return std::nullopt;
        return pending.future();
    };

    Position old;
    old.id = u"abc"_s;
    old.ticker = u"SPY"_s;
    old.strike = 455.0;
    old.front_expiry = u"2027-01-15"_s;
    old.back_expiry = u"2027-02-19"_s;
    PositionDialog d(old, nullptr, lookup);
    EXPECT_EQ(asked, QStringList{u"SPY"_s}) << "an edit asks for its ticker's chain at once";
    EXPECT_EQ(d.chain_note()->text(), u"Loading the SPY option chain…"_s);
    // While loading there is nothing to choose from, yet the fields already hold the values of the
    // position.
    EXPECT_EQ(d.front_expiry_combo()->count(), 0);
    EXPECT_EQ(d.strike_edit()->text(), u"455.0"_s);

    // This spy hides the fixture's message list of the same name for the rest of the test.
    QSignalSpy shown(&d, &PositionDialog::chainShown);
    pending.start();
    pending.addResult(chain);
    pending.finish();
    // The result reaches the dialog through the event loop, so the test has to let events run
    // until the signal arrives.
    ASSERT_TRUE(test::wait_until([&] { return shown.count() == 1; }));
    const auto items = [](const QComboBox* combo) {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i);
        return out;
    };
    EXPECT_EQ(items(d.front_expiry_combo()), chain.expirations);
    EXPECT_EQ(items(d.back_expiry_combo()), chain.expirations);
    // The strikes common to both expirations: 450, 452.5, 455 and 450, 455, 460 share 450 and 455.
    // A calendar needs its strike in both.
    EXPECT_EQ(items(d.strike_combo()), (QStringList{u"450.0"_s, u"455.0"_s})) << "listed on both expirations";
    EXPECT_EQ(d.front_expiry_edit()->text(), u"2027-01-15"_s) << "the fields keep their values";
    EXPECT_EQ(d.strike_edit()->text(), u"455.0"_s);
    EXPECT_FALSE(d.chain_note()->isVisibleTo(&d));

    // Another back expiration offers the strikes both list now.
    d.back_expiry_combo()->setCurrentIndex(2);
    // March lists 455 alone, so the choice shrinks when the back expiration changes.
    EXPECT_EQ(items(d.strike_combo()), QStringList{u"455.0"_s});

    struct Case {
        QString strike, front, back, note;
    };
    // In the first case both dates exist but 452.5 is missing in February. In the second the
    // unknown dates are named and the strike is not, as there is no list to check it against. In
    // the third everything is found and the note disappears.
    for (const Case& c : {Case{u"452.5"_s, u"2027-01-15"_s, u"2027-02-19"_s,
                               u"Not in the SPY chain: strike 452.5 on both expirations."_s},
                          Case{u"455"_s, u"2027-01-16"_s, u"2027-04-16"_s,
                               u"Not in the SPY chain: front expiry 2027-01-16, back expiry 2027-04-16."_s},
                          Case{u"450"_s, u"2027-01-15"_s, u"2027-02-19"_s, QString()}}) {
        d.front_expiry_edit()->setText(c.front);
        d.back_expiry_edit()->setText(c.back);
        d.strike_edit()->setText(c.strike);
        // A hidden note counts as an empty one. isVisibleTo() answers this although the dialog
        // itself was never shown.
        EXPECT_EQ(d.chain_note()->isVisibleTo(&d) ? d.chain_note()->text() : QString(), c.note);
    }

    // Saying so does not refuse it: today's rules decide.
    d.strike_edit()->setText(u"452.5"_s);
    d.confirm_button()->click();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.position()->strike, 452.5);

    // Without a session the fields stay free text and nothing is said.
    PositionDialog offline(std::nullopt, nullptr, lookup);
    offline.ticker_edit()->setText(u"NONE"_s);
    // Called directly, because setting the text from code is not the same as a user finishing the
    // field.
    offline.lookup_chain();
    EXPECT_EQ(asked.back(), u"NONE"_s);
    EXPECT_EQ(offline.front_expiry_combo()->count(), 0);
    EXPECT_FALSE(offline.chain_note()->isVisibleTo(&offline));
    fill(offline, u"NONE"_s, u"10"_s, u"2027-01-15"_s, u"2027-02-19"_s);
    offline.confirm_button()->click();
    EXPECT_EQ(offline.result(), QDialog::Accepted);

    // A missing chain is said, and the fields stay free.
    QPromise<ChainChoices> failing;
    PositionDialog missing(std::nullopt, nullptr,
                           [&](const QString&) -> std::optional<QFuture<ChainChoices>> { return failing.future(); });
    QSignalSpy missing_shown(&missing, &PositionDialog::chainShown);
    missing.ticker_edit()->setText(u"ZZZ"_s);
    // Takes the route by which typing leads to a lookup: the timer fires later and asks for the
    // chain. The promise may be finished by then, but its future still delivers the result.
    missing.ticker_timer().start();
    failing.start();
    // The last member is the reason, which the dialog puts behind its own words in the note.
    failing.addResult(ChainChoices{u"ZZZ"_s, {}, {}, u"No option chain returned for ZZZ"_s});
    failing.finish();
    ASSERT_TRUE(test::wait_until([&] { return missing_shown.count() == 1; }));
    EXPECT_EQ(missing.chain_note()->text(), u"No option chain for ZZZ: No option chain returned for ZZZ"_s);
}

// One structure with what is typed in the put fields, followed by the expected refusal.
struct StructureCase {
    const char* name;
    Structure structure;
    QString put_strike, put_credit, put_paid;
    QString refusal; // empty: saved
};

// Adds the parameter to DialogTest, so hooks, theme and temporary home work as in the other tests.
class PositionStructure : public DialogTest, public ::testing::WithParamInterface<StructureCase> {};

TEST_P(PositionStructure, ShowsAndSavesEachSide)
{
    const StructureCase& c = GetParam();
    PositionDialog d;
    d.show();
    fill(d, u"SPY"_s, u"455"_s, u"2027-01-15"_s, u"2027-02-19"_s);
    EXPECT_FALSE(d.put_strike_combo()->isVisibleTo(&d)) << "a call calendar by default";
    // Looked up by the stored key, so the test does not depend on the order of the entries.
    d.structure_combo()->setCurrentIndex(d.structure_combo()->findData(structure_key(c.structure)));
    const bool both = c.structure == Structure::Double;
    // The put fields share no common pointer type, hence the casts. They are visible for a double
    // alone.
    for (QWidget* field :
         {static_cast<QWidget*>(d.put_strike_combo()), static_cast<QWidget*>(d.put_front_credit_edit()),
          static_cast<QWidget*>(d.put_back_paid_edit())})
        EXPECT_EQ(field->isVisibleTo(&d), both);
    const auto* strike_label = d.findChild<QFormLayout*>()->labelForField(d.strike_combo());
    // With two strikes on screen the first needs a clearer name, so its label changes with the
    // structure.
    EXPECT_EQ(qobject_cast<const QLabel*>(strike_label)->text(), both ? u"Call strike ($):"_s : u"Strike ($):"_s);
    // Filled for all structures, even where the fields are hidden, to see what happens to leftover
    // text.
    d.put_strike_combo()->setEditText(c.put_strike);
    d.put_front_credit_edit()->setText(c.put_credit);
    d.put_back_paid_edit()->setText(c.put_paid);
    // The name is a char pointer, so it goes through string_view to compare text and not
    // addresses.
    if (std::string_view(c.name) == "Double") {
        d.resize(d.sizeHint());
        QApplication::processEvents();
        ASSERT_TRUE(d.grab().save(screenshot_path(u"position-dialog-double.png"_s)));
    }
    d.confirm_button()->click();
    if (!c.refusal.isEmpty()) {
        expect_refused(d, shown, u"Invalid Input"_s, c.refusal);
        return;
    }
    // The message list may be empty here, so its first entry is read only if there is one.
    ASSERT_EQ(d.result(), QDialog::Accepted) << (shown.empty() ? "" : shown[0].text.toStdString());
    const Position& p = *d.position();
    EXPECT_EQ(p.structure, c.structure);
    EXPECT_EQ(p.strike, 455.0);
    EXPECT_EQ(p.front_credit, 1.5);
    // Text left in hidden put fields must not reach the record; they stay 0 for a call or a put.
    EXPECT_EQ(p.put_strike, both ? 440.0 : 0.0) << "only a double keeps a put calendar";
    EXPECT_EQ(p.put_front_credit, both ? 1.25 : 0.0);
    EXPECT_EQ(p.put_back_paid, both ? 2.05 : 0.0);

    // Edited again, it opens as it was saved.
    PositionDialog again(p);
    // The constructor has to restore the structure as well as the put fields, which stay blank for
    // the single calendars.
    EXPECT_EQ(again.structure(), c.structure);
    EXPECT_EQ(again.put_strike_combo()->currentText(), both ? u"440.0"_s : QString());
    EXPECT_EQ(again.put_back_paid_edit()->text(), both ? u"2.05"_s : QString());
}

// The Call case types "x" in the hidden put fields and is still saved, so hidden fields are not
// even parsed. A double does need them: blank or unreadable text is refused. In DoubleOnOneStrike,
// "455.0" equals the call strike "455" typed by fill(), so the strikes are compared as numbers.
// The names become part of the test names and must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, PositionStructure,
    ::testing::Values(StructureCase{"Call", Structure::Call, u"x"_s, u"x"_s, u"x"_s, {}},
                      StructureCase{"Put", Structure::Put, u""_s, u""_s, u""_s, {}},
                      StructureCase{"Double", Structure::Double, u"440"_s, u"1.25"_s, u" 2.05"_s, {}},
                      StructureCase{"DoubleWithoutPutPaid", Structure::Double, u"440"_s, u"1.25"_s, u""_s,
                                    u"Check numeric fields: could not convert string to float: ''"_s},
                      StructureCase{"DoubleWithABadPutStrike", Structure::Double, u"44o"_s, u"1.25"_s, u"2.05"_s,
                                    u"Check numeric fields: could not convert string to float: '44o'"_s},
                      StructureCase{"DoubleOnOneStrike", Structure::Double, u"455.0"_s, u"1.25"_s, u"2.05"_s,
                                    u"A double calendar needs two strikes: the put strike must differ from the call "
                                    u"strike."_s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, PutStrikesAreOfferedFromThePutsTheChainLists)
{
    ChainChoices chain;
    chain.ticker = u"SPY"_s;
    chain.expirations = {u"2027-01-15"_s, u"2027-02-19"_s};
    chain.strikes = {{u"2027-01-15"_s, {440.0, 450.0, 455.0}}, {u"2027-02-19"_s, {440.0, 450.0, 455.0}}};
    // Both expirations list the puts 440 and 450. 445 is in February alone, and 455 exists only as
    // a call.
    chain.put_strikes = {{u"2027-01-15"_s, {440.0, 450.0}}, {u"2027-02-19"_s, {440.0, 445.0, 450.0}}};
    QPromise<ChainChoices> pending;
    PositionDialog d(std::nullopt, nullptr,
                     [&](const QString&) -> std::optional<QFuture<ChainChoices>> { return pending.future(); });
    QSignalSpy chain_shown(&d, &PositionDialog::chainShown);
    // The ticker and dates must be in place before the lookup, as the offered strikes depend on
    // both expirations.
    fill(d, u"SPY"_s, u"455"_s, u"2027-01-15"_s, u"2027-02-19"_s);
    d.lookup_chain();
    pending.start();
    pending.addResult(chain);
    pending.finish();
    ASSERT_TRUE(test::wait_until([&] { return chain_shown.count() == 1; }));
    const auto items = [](const QComboBox* combo) {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i);
        return out;
    };
    const QStringList calls{u"440.0"_s, u"450.0"_s, u"455.0"_s};
    const QStringList puts{u"440.0"_s, u"450.0"_s};
    const auto note = [&] { return d.chain_note()->isVisibleTo(&d) ? d.chain_note()->text() : QString(); };
    // The call calendar is the default, so the first strike is offered from the calls, and 455
    // gives no note.
    EXPECT_EQ(items(d.strike_combo()), calls);
    EXPECT_EQ(note(), QString());

    struct Case {
        Structure structure;
        QStringList strikes; // offered for the first strike
        QString note; // with 455 and a put strike of 445
    };
    // One dialog goes through all three structures, so each switch has to refill the strike list
    // and renew the note. A put calendar checks 455 against the puts and misses it. A double finds
    // 455 among the calls but misses the put strike 445. A call calendar ignores the put strike
    // altogether.
    for (const Case& c :
         {Case{Structure::Put, puts, u"Not in the SPY chain: put strike 455.0 on both expirations."_s},
          Case{Structure::Double, calls, u"Not in the SPY chain: put strike 445.0 on both expirations."_s},
          Case{Structure::Call, calls, QString()}}) {
        SCOPED_TRACE(structure_key(c.structure).toStdString());
        d.structure_combo()->setCurrentIndex(d.structure_combo()->findData(structure_key(c.structure)));
        d.put_strike_combo()->setEditText(u"445"_s);
        EXPECT_EQ(items(d.strike_combo()), c.strikes);
        // The put strikes are offered the same way whichever structure is chosen.
        EXPECT_EQ(items(d.put_strike_combo()), puts);
        EXPECT_EQ(note(), c.note);
    }
}

TEST_F(DialogTest, PrefillOfADoubleShowsBothCalendars)
{
    // No id or opening date is set, since prefill() describes a position that is yet to be added.
    Position both;
    both.ticker = u"SPY"_s;
    both.structure = Structure::Double;
    both.strike = 460.0;
    both.front_expiry = u"2027-01-15"_s;
    both.back_expiry = u"2027-02-19"_s;
    both.front_credit = 0.85;
    both.back_paid = 1.75;
    both.put_strike = 440.0;
    both.put_front_credit = 1.0;
    both.put_back_paid = 1.95;

    PositionDialog d;
    d.prefill(both);
    EXPECT_EQ(d.structure(), Structure::Double);
    EXPECT_EQ(d.put_strike_combo()->currentText(), u"440.0"_s);
    d.confirm_button()->click();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.position()->put_front_credit, 1.0);
    // The amounts went through text fields and back. Exact equality holds because the fields show
    // numbers that read back unchanged.
    EXPECT_EQ(d.position()->entry_debit(), both.entry_debit());
}

// One complete set of typed fields and the message it must lead to.
struct Refusal {
    const char* name;
    QString ticker, strike, front, back, credit, paid;
    QString message;
};

// Each row runs as its own test with a new fixture, so the message list needs no clearing here.
class PositionRefusal : public DialogTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PositionRefusal, KeepsTheDialogOpen)
{
    const Refusal& r = GetParam();
    PositionDialog d;
    fill(d, r.ticker, r.strike, r.front, r.back, r.credit, r.paid);
    d.confirm_button()->click();
    expect_refused(d, shown, u"Invalid Input"_s, r.message);
    // A refused dialog must hand out no record, not even a partly filled one.
    EXPECT_FALSE(d.position());
    // Compared with the raw input: the trimming and capitals of the record must not be written
    // back into the field.
    EXPECT_EQ(d.ticker_edit()->text(), r.ticker);
}

// BadStrike has an unreadable credit too, and the message names the strike, so the strike is read
// first. Numeric messages quote the text as typed, including the leading space of " inf". 1e999 is
// refused because it overflows a double. February 30 fits the date pattern but is no real day, and
// equal expirations are refused along with reversed ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, PositionRefusal,
    ::testing::Values(Refusal{"NoTicker", u"  "_s, u"150"_s, u"2027-01-15"_s, u"2027-02-19"_s, u"1"_s, u"2"_s,
                              u"Ticker is required."_s},
                      Refusal{"BadStrike", u"AAPL"_s, u"15o"_s, u"2027-01-15"_s, u"2027-02-19"_s, u"x"_s, u"2"_s,
                              u"Check numeric fields: could not convert string to float: '15o'"_s},
                      Refusal{"BadPaid", u"AAPL"_s, u"150"_s, u"2027-01-15"_s, u"2027-02-19"_s, u"1"_s, u""_s,
                              u"Check numeric fields: could not convert string to float: ''"_s},
                      // Not a price, though they read as numbers: one such position would make the total nan.
                      Refusal{"NanCredit", u"AAPL"_s, u"150"_s, u"2027-01-15"_s, u"2027-02-19"_s, u"nan"_s, u"2"_s,
                              u"Check numeric fields: could not convert string to float: 'nan'"_s},
                      Refusal{"InfiniteStrike", u"AAPL"_s, u" inf"_s, u"2027-01-15"_s, u"2027-02-19"_s, u"1"_s, u"2"_s,
                              u"Check numeric fields: could not convert string to float: ' inf'"_s},
                      Refusal{"OverflowingPaid", u"AAPL"_s, u"150"_s, u"2027-01-15"_s, u"2027-02-19"_s, u"1"_s,
                              u"1e999"_s, u"Check numeric fields: could not convert string to float: '1e999'"_s},
                      Refusal{"CommaDecimal", u"AAPL"_s, u"150,5"_s, u"2027-01-15"_s, u"2027-02-19"_s, u"1"_s, u"2"_s,
                              u"Check numeric fields: could not convert string to float: '150,5'"_s},
                      Refusal{"SlashedDate", u"AAPL"_s, u"150"_s, u"2027/01/15"_s, u"2027-02-19"_s, u"1"_s, u"2"_s,
                              u"Expirations must be YYYY-MM-DD."_s},
                      Refusal{"ImpossibleDate", u"AAPL"_s, u"150"_s, u"2027-01-15"_s, u"2027-02-30"_s, u"1"_s, u"2"_s,
                              u"Expirations must be YYYY-MM-DD."_s},
                      Refusal{"SameExpiry", u"AAPL"_s, u"150"_s, u"2027-01-15"_s, u"2027-01-15"_s, u"1"_s, u"2"_s,
                              u"Back expiry must be after front expiry."_s},
                      Refusal{"BackBeforeFront", u"AAPL"_s, u"150"_s, u"2027-02-19"_s, u"2027-01-15"_s, u"1"_s, u"2"_s,
                              u"Back expiry must be after front expiry."_s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, CancelGivesNoPosition)
{
    PositionDialog d;
    fill(d, u"AAPL"_s, u"150"_s, u"2027-01-15"_s, u"2027-02-19"_s);
    // All fields are valid at this point, so it is the cancelling alone that leaves the record
    // empty.
    d.reject();
    EXPECT_FALSE(d.position());
}

// The pixel of a child widget's point in a grab of its window.
QColor pixel_in(const QImage& shot, const QWidget* window, const QWidget* child, QPoint at)
{
    // The point is relative to the child, while the grab starts at the window's corner, so it has
    // to be mapped first. The child must lie inside that window.
    const QPoint p = child->mapTo(window, at);
    return shot.pixelColor(p);
}

TEST_F(DialogTest, ScreenshotsOfBothDialogsShowTheTheme)
{
    FiltersDialog filters(DEFAULT_SETTINGS());
    filters.show();
    filters.resize(filters.sizeHint()); // adjustSize would cap at the small offscreen screen
    // Lets the pending layout and resize events run, so that the grab shows the final geometry.
    QApplication::processEvents();
    const QImage filters_shot = filters.grab().toImage();
    ASSERT_TRUE(filters_shot.save(screenshot_path(u"filters_dialog.png"_s)));

    // Filled in completely, as the strike field is read pixel by pixel below and must contain
    // text.
    Position p;
    p.id = u"0123456789ab"_s;
    p.ticker = u"AAPL"_s;
    p.strike = 230.0;
    p.front_expiry = u"2027-01-15"_s;
    p.back_expiry = u"2027-02-19"_s;
    p.front_credit = 3.1;
    p.back_paid = 5.05;
    p.contracts = 2;
    p.notes = u"pre-earnings calendar"_s;
    PositionDialog edit(p);
    edit.show();
    edit.resize(edit.sizeHint());
    QApplication::processEvents();
    const QImage edit_shot = edit.grab().toImage();
    ASSERT_TRUE(edit_shot.save(screenshot_path(u"position_dialog.png"_s)));

    // The dark window, its primary button in the accent colour and the others raised.
    const std::pair<const QDialog*, const QImage*> shots[] = {{&filters, &filters_shot}, {&edit, &edit_shot}};
    // Both dialogs go through the same checks, with the window title in the trace telling them
    // apart.
    for (const auto& [dialog, shot] : shots) {
        SCOPED_TRACE(dialog->windowTitle().toStdString());
        EXPECT_EQ(shot->pixelColor(3, 3), qcolor(T::BG)) << "the margin shows the window background";
        const auto* box = dialog->findChild<QDialogButtonBox*>();
        // The box is dereferenced next, so a dialog without one has to end the test here.
        ASSERT_TRUE(box);
        int primaries = 0;
        const auto buttons = box->buttons();
        for (const QAbstractButton* b : buttons) {
            const bool primary = b->property("variant").toString() == u"primary"_s;
            // The bool adds 1 for a primary button, and the total must be exactly one per dialog.
            primaries += primary;
            // 4 px from the left edge at half height lies inside the border and ahead of the
            // label, so the pixel holds the button's plain fill.
            EXPECT_EQ(pixel_in(*shot, dialog, b, QPoint(4, b->height() / 2)), qcolor(primary ? T::ACCENT : T::RAISED))
                << b->text().toStdString();
        }
        EXPECT_EQ(primaries, 1);
    }
    EXPECT_EQ(edit.confirm_button()->text(), u"Save"_s);

    // The strike field shows its text in the theme's text colour on its own background.
    const QLineEdit* strike = edit.strike_edit();
    // Taken near the right end, where the short text "230.0" does not reach, so it is the field's
    // own background.
    const QColor field = pixel_in(edit_shot, &edit, strike, QPoint(strike->width() - 4, strike->height() / 2));
    bool bright_text = false;
    // The text starts at the left, so half the width is enough, and both loops stop at the first
    // bright pixel. Asking for a lightness 120 above the background rules out faint edges and dark
    // text on a dark field.
    for (int x = 2; x < strike->width() / 2 && !bright_text; ++x) {
        for (int y = 2; y < strike->height() - 2 && !bright_text; ++y)
            bright_text = pixel_in(edit_shot, &edit, strike, QPoint(x, y)).lightness() > field.lightness() + 120;
    }
    EXPECT_TRUE(bright_text) << "the strike 230.0 is drawn in light text";
}
