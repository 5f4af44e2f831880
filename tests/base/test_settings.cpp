/*
 * Checks how a JSON settings map becomes typed values: the defaults, the strict and lenient
 * SettingsReader calls, read_scan_settings, the DTE pair helpers and the summary line. Strict
 * reads give either a value or an error text, while lenient ones fall back, clamp or format. The
 * tests are largely tables in which a row stores one value under one key, in an otherwise empty
 * map or over the defaults, and compares the outcome as text, so that successes and errors share a
 * column. A change to a default, a bound or an error wording has to be made here too.
 */
#include "base/config.h"
#include "base/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace kestrive;
using namespace Qt::StringLiterals;
using nlohmann::ordered_json;

namespace {

// nlohmann stores these as floats but dumps them as null, so rows holding them expect "null" in
// the error text although the stored value is not a JSON null.
const double NaN = std::nan("");
const double INF = std::numeric_limits<double>::infinity();

// A map with the one key "k" holding `value`, or an empty map when there is none.
ordered_json with_k(const std::optional<ordered_json>& value)
{
    // A default-constructed ordered_json is null, so the object is made explicitly; otherwise the
    // "absent" rows would test a map that is no object instead of an object without the key.
    ordered_json s = ordered_json::object();
    if (value)
        s["k"] = *value;
    return s;
}

// A strict read as "value" or "error text", so one table covers both outcomes.
template <typename T>
std::string outcome(const SettingRead<T>& read)
{
    // The error is taken before value() is touched, because a failed read has no value to return.
    if (!read)
        return read.error().toStdString();
    // Text is returned without the quotes dump() would add. Numbers and flags do go through
    // dump(), which keeps the type visible: an int 30 gives "30" while a double 0 gives "0.0".
    if constexpr (std::is_same_v<T, QString>)
        return read.value().toStdString();
    else
        return ordered_json(read.value()).dump();
}

const std::string MISSING = "setting 'k' is missing";
// Takes the JSON form of the value, so a text must arrive with its quotes: the word ten is passed
// as "\"ten\"".
std::string unusable(const std::string& json)
{
    return "setting 'k' has an unusable value: " + json;
}

} // namespace

TEST(Defaults, SixteenKeysInOrderWithTheirValues)
{
    const ordered_json d = DEFAULT_SETTINGS();
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so this loop sees the keys as the defaults list
    // them. A plain nlohmann::json would sort them and hide a change of order.
    for (auto it = d.begin(); it != d.end(); ++it)
        keys.push_back(it.key());
    // Comparing whole vectors checks names, order and count at once, so adding, removing or moving
    // a default fails here until the list is updated.
    EXPECT_EQ(
        keys,
        (std::vector<std::string>{"csv_path", "front_dte", "back_dte", "front_dte_flex", "back_dte_flex", "iv_method",
                                  "min_price", "min_market_cap_b", "filter_front_earnings", "filter_back_earnings",
                                  "filter_front_dividend", "filter_back_dividend", "filter_unknown_earnings",
                                  "ticker_info_ttl_days", "chain_cache_ttl_days", "chain_fetch_workers"}));
    EXPECT_EQ(d["csv_path"], DEFAULT_CSV_PATH().toStdString());
    EXPECT_EQ(d["front_dte"], 21);
    EXPECT_EQ(d["back_dte"], 45);
    EXPECT_EQ(d["iv_method"], "Midpoint");
    // The type is checked apart from the value because nlohmann treats 10 and 10.0 as equal, so
    // the next line would pass for an integer as well.
    EXPECT_TRUE(d["min_price"].is_number_float());
    EXPECT_EQ(d["min_price"], 10.0);
    // The market cap default is an empty text, not a number; read_scan_settings turns it into "no
    // minimum".
    EXPECT_EQ(d["min_market_cap_b"], "");
    EXPECT_EQ(d["filter_front_earnings"], true);
    EXPECT_EQ(d["filter_unknown_earnings"], false);
    EXPECT_EQ(d["chain_fetch_workers"], 35);
    EXPECT_EQ(IV_METHODS, (QStringList{u"Midpoint"_s, u"Bid Front / Ask Back"_s, u"Provided Data"_s}));
}

TEST(Defaults, ChainTtlInSeconds)
{
    // Days are cut to a whole number before the conversion, so 2.9 gives 2 * 86400 = 172800
    // seconds. Negative days give 0, numeric text counts as a number, and null gives the default
    // of 7 days.
    const std::pair<ordered_json, qint64> cases[] = {{7, 7 * 86400},   {0, 0},           {-3, 0},
                                                     {2.9, 2 * 86400}, {"3", 3 * 86400}, {nullptr, 7 * 86400}};
    for (const auto& [days, seconds] : cases) {
        ordered_json s = DEFAULT_SETTINGS();
        s["chain_cache_ttl_days"] = days;
        EXPECT_EQ(chain_ttl_seconds(s), seconds) << days.dump();
    }
    ordered_json missing = DEFAULT_SETTINGS();
    // A missing key has to behave like the null row above, so it needs its own map with the key
    // erased.
    missing.erase("chain_cache_ttl_days");
    EXPECT_EQ(chain_ttl_seconds(missing), 7 * 86400);
}

// ---------------------------------------------------------------- strict reads

TEST(SettingsReader, WholeNumbersFromNumbersTextAndBooleans)
{
    // One stored value with the expected outcome of three strict reads: without a fallback, with
    // one, and with one that also covers blank values.
    struct Case {
        std::optional<ordered_json> value;
        std::string whole, with_fallback, or_blank;
    };
    // A plain fallback replaces only a missing key; whole_or_blank also replaces null and blank
    // text. Numbers are cut toward zero (-2.9 gives -2) and held within plus or minus 1000000000,
    // so 5e12 gives 1000000000. Text must spell a whole number, so "2.5" is refused although the
    // number 2.9 is accepted.
    const Case cases[] = {
        {std::nullopt, MISSING, "5", "5"},
        {ordered_json(30), "30", "30", "30"},
        {ordered_json(2.9), "2", "2", "2"},
        {ordered_json(-2.9), "-2", "-2", "-2"},
        {ordered_json(" 14 "), "14", "14", "14"},
        {ordered_json(true), "1", "1", "1"},
        {ordered_json(5e12), "1000000000", "1000000000", "1000000000"},
        {ordered_json(-5e12), "-1000000000", "-1000000000", "-1000000000"},
        {ordered_json(18446744073709551615ULL), "1000000000", "1000000000", "1000000000"},
        {ordered_json(nullptr), unusable("null"), unusable("null"), "5"},
        {ordered_json("  "), unusable("\"  \""), unusable("\"  \""), "5"},
        {ordered_json("2.5"), unusable("\"2.5\""), unusable("\"2.5\""), unusable("\"2.5\"")},
        {ordered_json("ten"), unusable("\"ten\""), unusable("\"ten\""), unusable("\"ten\"")},
        {ordered_json(NaN), unusable("null"), unusable("null"), unusable("null")},
        {ordered_json(INF), unusable("null"), unusable("null"), unusable("null")},
        {ordered_json::array({1}), unusable("[1]"), unusable("[1]"), unusable("[1]")},
    };
    for (const Case& c : cases) {
        const ordered_json s = with_k(c.value);
        const SettingsReader read(s);
        // Names the row in a failure message; an absent value has nothing to dump, so it gets a
        // word of its own.
        const std::string shown = c.value ? c.value->dump() : "absent";
        EXPECT_EQ(outcome(read.whole("k")), c.whole) << shown;
        // The fallback 5 is not the expected reading of any stored value, so a 5 in the result
        // shows that the fallback was used.
        EXPECT_EQ(outcome(read.whole("k", 5)), c.with_fallback) << shown;
        EXPECT_EQ(outcome(read.whole_or_blank("k", 5)), c.or_blank) << shown;
    }
}

TEST(SettingsReader, NumbersFlagsAndText)
{
    // The same layout for the number, flag and text reads; the flag is read both without a
    // fallback and with false as the fallback.
    struct Case {
        std::optional<ordered_json> value;
        std::string number, flag, flag_or_false, text;
    };
    // The three reads differ on null: a flag treats it as missing and so may fall back, while
    // number and text call it unusable. A flag takes any nonzero number as true but refuses text.
    // The number read trims " 7.25 ", while the text read returns it with its blanks. True is no
    // number here, although whole() above reads it as 1.
    const Case cases[] = {
        {std::nullopt, MISSING, MISSING, "false", MISSING},
        {ordered_json(nullptr), unusable("null"), MISSING, "false", unusable("null")},
        {ordered_json(10.5), "10.5", "true", "true", unusable("10.5")},
        {ordered_json(0), "0.0", "false", "false", unusable("0")},
        {ordered_json(" 7.25 "), "7.25", unusable("\" 7.25 \""), unusable("\" 7.25 \""), " 7.25 "},
        {ordered_json("cheap"), unusable("\"cheap\""), unusable("\"cheap\""), unusable("\"cheap\""), "cheap"},
        {ordered_json(true), unusable("true"), "true", "true", unusable("true")},
        {ordered_json::object(), unusable("{}"), unusable("{}"), unusable("{}"), unusable("{}")},
    };
    for (const Case& c : cases) {
        const ordered_json s = with_k(c.value);
        const SettingsReader read(s);
        const std::string shown = c.value ? c.value->dump() : "absent";
        EXPECT_EQ(outcome(read.number("k")), c.number) << shown;
        EXPECT_EQ(outcome(read.flag("k")), c.flag) << shown;
        EXPECT_EQ(outcome(read.flag("k", false)), c.flag_or_false) << shown;
        EXPECT_EQ(outcome(read.text("k")), c.text) << shown;
    }
    // A stored NaN is a number as far as the scan is concerned; so is the text "nan".
    EXPECT_TRUE(std::isnan(SettingsReader(with_k(ordered_json(NaN))).number("k").value()));
    // The temporary map lives to the end of the full expression, so it still exists while number()
    // runs.
    EXPECT_TRUE(std::isnan(SettingsReader(with_k(ordered_json("nan"))).number("k").value()));
}

TEST(SettingsReader, AMapThatIsNotAnObjectHoldsNothing)
{
    // A list instead of an object must not throw on lookup. Each read behaves as if the key were
    // absent: find gives a null pointer, the strict read reports it missing and the lenient one
    // returns its fallback.
    const ordered_json list = ordered_json::array({1, 2});
    const SettingsReader read(list);
    EXPECT_EQ(read.find("k"), nullptr);
    EXPECT_EQ(outcome(read.whole("k")), MISSING);
    // The fallback 3 lies inside the range 0 to 10, so clamping cannot be what produces the
    // result.
    EXPECT_EQ(read.number_in("k", 3, 0, 10), 3);
}

// ---------------------------------------------------------------- the scan's settings

TEST(ScanSettings, DefaultsReadAsTheyAre)
{
    const SettingRead<ScanSettings> read = read_scan_settings(DEFAULT_SETTINGS());
    // ASSERT stops the test here, since value() below needs a successful read; the message shows
    // which setting was refused.
    ASSERT_TRUE(read) << read.error().toStdString();
    const ScanSettings& s = read.value();
    EXPECT_EQ(std::tuple(s.front_dte, s.back_dte, s.front_flex, s.back_flex), std::tuple(21, 45, 0, 0));
    EXPECT_EQ(s.iv_method, u"Midpoint"_s);
    EXPECT_EQ(s.min_price, 10.0);
    // The two lifetimes use different units: the ticker one stays in days, while the chain one has
    // already been converted to seconds.
    EXPECT_EQ(std::tuple(s.ticker_ttl_days, s.chain_ttl, s.workers), std::tuple(7, qint64(7 * 86400), 35));
    EXPECT_EQ(std::tuple(s.front_earnings, s.back_earnings, s.front_dividend, s.back_dividend, s.unknown_earnings),
              std::tuple(true, true, false, false, false));
    // The empty text among the defaults arrives as an empty optional, not as a cap of zero.
    EXPECT_FALSE(s.min_market_cap);
    EXPECT_EQ(s.csv_path, DEFAULT_CSV_PATH());
}

TEST(ScanSettings, TheFirstUnusableOrMissingSettingIsTheError)
{
    // One change to the defaults and the error it must cause.
    struct Case {
        const char* key;
        std::optional<ordered_json> value; // none: the key is removed
        std::string error;
    };
    // Null is reported differently by kind of setting: a filter flag counts it as missing, while
    // ticker_info_ttl_days calls it unusable even though an absent key there falls back to 7.
    const Case cases[] = {
        {"front_dte", std::nullopt, "setting 'front_dte' is missing"},
        {"back_dte", ordered_json("soon"), "setting 'back_dte' has an unusable value: \"soon\""},
        {"front_dte_flex", ordered_json::array(), "setting 'front_dte_flex' has an unusable value: []"},
        {"iv_method", ordered_json(3), "setting 'iv_method' has an unusable value: 3"},
        {"min_price", std::nullopt, "setting 'min_price' is missing"},
        {"ticker_info_ttl_days", ordered_json(nullptr), "setting 'ticker_info_ttl_days' has an unusable value: null"},
        {"filter_back_dividend", ordered_json(nullptr), "setting 'filter_back_dividend' is missing"},
        {"filter_front_earnings", ordered_json("yes"),
         "setting 'filter_front_earnings' has an unusable value: \"yes\""},
    };
    for (const Case& c : cases) {
        // Each row starts from fresh defaults, so that the changed key is the only possible source
        // of an error.
        ordered_json s = DEFAULT_SETTINGS();
        if (c.value)
            s[c.key] = *c.value;
        else
            s.erase(c.key);
        EXPECT_EQ(read_scan_settings(s).error().toStdString(), c.error) << c.key;
    }
    // Two bad ones: the earlier in reading order wins.
    ordered_json two = DEFAULT_SETTINGS();
    // Both keys already exist, so these assignments keep their places in the map; setting the
    // later one first does not make it the first to be reported.
    two["filter_front_earnings"] = "yes";
    two["back_dte"] = "soon";
    EXPECT_EQ(read_scan_settings(two).error().toStdString(), "setting 'back_dte' has an unusable value: \"soon\"");
}

TEST(ScanSettings, OptionalOnesFallBackAndWorkersStayInBounds)
{
    // This one map serves the whole test: the erased keys stay absent in the loops below, unless a
    // loop sets one itself, and the last worker value remains while the caps are tried.
    ordered_json s = DEFAULT_SETTINGS();
    for (const char* key : {"front_dte_flex", "back_dte_flex", "ticker_info_ttl_days", "filter_unknown_earnings",
                            "chain_fetch_workers", "csv_path", "min_market_cap_b"})
        s.erase(key);
    // Calling value() at once relies on the read succeeding with all seven optional keys gone.
    const ScanSettings absent = read_scan_settings(s).value();
    EXPECT_EQ(std::tuple(absent.front_flex, absent.back_flex, absent.ticker_ttl_days, absent.unknown_earnings,
                         absent.workers),
              std::tuple(0, 0, 7, false, 35));
    EXPECT_EQ(absent.csv_path, DEFAULT_CSV_PATH());

    // The worker count is held between 1 and 50, so -4 gives 1 and 80 gives 50. Unreadable values
    // give the default 35 and no error, unlike front_dte or back_dte.
    const std::pair<ordered_json, int> workers[] = {{0, 1}, {-4, 1}, {80, 50}, {"12", 12}, {"lots", 35}, {NaN, 35}};
    for (const auto& [value, expected] : workers) {
        s["chain_fetch_workers"] = value;
        EXPECT_EQ(read_scan_settings(s).value().workers, expected) << value.dump();
    }

    // The cap is typed as text in billions: " 2.5 " becomes 2.5 * 1e9 = 2.5e9. Blank, unreadable
    // and infinite text all mean no cap, and so does a bare number such as 5.
    const std::pair<ordered_json, std::optional<double>> caps[] = {
        {"", std::nullopt}, {" 2.5 ", 2.5e9}, {"big", std::nullopt}, {"inf", std::nullopt}, {5, std::nullopt}};
    for (const auto& [value, expected] : caps) {
        s["min_market_cap_b"] = value;
        EXPECT_EQ(read_scan_settings(s).value().min_market_cap, expected) << value.dump();
    }
}

TEST(ScanSettings, PostFiltersAreOffUnlessSetAndRefuseText)
{
    // One of the three optional filters set to one value, with all three expected back, so a row
    // also shows that the other two stay off.
    struct Case {
        const char* key;
        std::optional<ordered_json> value; // none: absent
        std::string want; // the three filters as read, or the error
    };
    // Renders the three filters as one line, such as "0.2 0 0", or gives the error text in their
    // place.
    const auto read = [](const ordered_json& s) -> std::string {
        const SettingRead<ScanSettings> r = read_scan_settings(s);
        if (!r)
            return r.error().toStdString();
        const ScanSettings& v = r.value();
        // The first filter is an optional and prints "off" when empty, because zero and negative
        // values are thresholds of their own; the other two use 0 for off.
        return (v.min_fwd_factor ? QString::number(*v.min_fwd_factor) : u"off"_s).toStdString() + " "
            + QString::number(v.max_leg_spread_pct).toStdString() + " " + std::to_string(v.min_open_interest);
    };
    // A negative forward factor is kept (-0.1), while a negative spread or open interest becomes
    // 0. Non-finite numbers switch a filter off without an error, whereas text that is no number,
    // a list and a boolean are refused. Open interest is cut to a whole number, so 99.9 gives 99.
    const Case cases[] = {
        {"min_fwd_factor", std::nullopt, "off 0 0"},
        {"min_fwd_factor", ordered_json(nullptr), "off 0 0"},
        {"min_fwd_factor", ordered_json(0.2), "0.2 0 0"},
        {"min_fwd_factor", ordered_json(-0.1), "-0.1 0 0"},
        {"min_fwd_factor", ordered_json(" 0.25 "), "0.25 0 0"},
        {"min_fwd_factor", ordered_json(""), "off 0 0"},
        {"min_fwd_factor", ordered_json(NaN), "off 0 0"},
        {"min_fwd_factor", ordered_json("high"), "setting 'min_fwd_factor' has an unusable value: \"high\""},
        {"max_leg_spread_pct", ordered_json(25), "off 25 0"},
        {"max_leg_spread_pct", ordered_json("12.5"), "off 12.5 0"},
        {"max_leg_spread_pct", ordered_json(-3), "off 0 0"},
        {"max_leg_spread_pct", ordered_json(INF), "off 0 0"},
        {"max_leg_spread_pct", ordered_json::array(), "setting 'max_leg_spread_pct' has an unusable value: []"},
        {"min_open_interest", ordered_json(100), "off 0 100"},
        {"min_open_interest", ordered_json(99.9), "off 0 99"},
        {"min_open_interest", ordered_json("250"), "off 0 250"},
        {"min_open_interest", ordered_json(-50), "off 0 0"},
        {"min_open_interest", ordered_json(true), "setting 'min_open_interest' has an unusable value: true"},
    };
    for (const Case& c : cases) {
        // The defaults hold none of these three keys, so an absent row needs no erase.
        ordered_json s = DEFAULT_SETTINGS();
        if (c.value)
            s[c.key] = *c.value;
        EXPECT_EQ(read(s), c.want) << c.key << " = " << (c.value ? c.value->dump() : "absent");
    }
}

TEST(ScanSettings, StructureAndExtraPairsReadOrAreRefused)
{
    // Renders the structure and every pair to be scanned as one line, such as "call 21/45,30/60",
    // or gives the error text.
    const auto read = [](const ordered_json& s) -> std::string {
        const SettingRead<ScanSettings> r = read_scan_settings(s);
        if (!r)
            return r.error().toStdString();
        QStringList pairs;
        for (const DtePair& p : r.value().pairs())
            pairs << p.label();
        return QString(structure_key(r.value().structure) + u' ' + pairs.join(u',')).toStdString();
    };
    // Builds the JSON form of the setting, a list of two-element lists, from plain number pairs.
    const auto pairs = [](std::initializer_list<std::pair<int, int>> list) {
        ordered_json out = ordered_json::array();
        for (const auto& [f, b] : list)
            out.push_back(ordered_json::array({f, b}));
        return out;
    };
    struct Case {
        const char* key;
        std::optional<ordered_json> value; // none: absent
        std::string want;
    };
    // The pair from front_dte and back_dte comes first and the extra ones follow in their listed
    // order. Each day must be a whole number from 1 to 3650 and the back strictly after the front,
    // so 30/30 is refused. True is not taken as 1 here. The last row lists nine pairs against a
    // limit of eight. Structure names are matched with their case, so "Double" fails.
    const Case cases[] = {
        {"structure", std::nullopt, "call 21/45"},
        {"structure", ordered_json(nullptr), "call 21/45"},
        {"structure", ordered_json("put"), "put 21/45"},
        {"structure", ordered_json("double"), "double 21/45"},
        {"structure", ordered_json("Double"), "setting 'structure' must be \"call\", \"put\" or \"double\""},
        {"structure", ordered_json(2), "setting 'structure' must be \"call\", \"put\" or \"double\""},
        {"extra_dte_pairs", std::nullopt, "call 21/45"},
        {"extra_dte_pairs", ordered_json(nullptr), "call 21/45"},
        {"extra_dte_pairs", ordered_json::array(), "call 21/45"},
        {"extra_dte_pairs", pairs({{30, 60}, {60, 90}}), "call 21/45,30/60,60/90"},
        // A repeat of the first pair or of an earlier one adds nothing.
        {"extra_dte_pairs", pairs({{21, 45}, {30, 60}, {30, 60}}), "call 21/45,30/60"},
        {"extra_dte_pairs", pairs({{60, 30}}),
         "setting 'extra_dte_pairs' pair 60/30 has its back DTE not after its front DTE"},
        {"extra_dte_pairs", pairs({{30, 30}}),
         "setting 'extra_dte_pairs' pair 30/30 has its back DTE not after its front DTE"},
        {"extra_dte_pairs", pairs({{0, 60}}), "setting 'extra_dte_pairs' days must be whole numbers from 1 to 3650"},
        {"extra_dte_pairs", pairs({{30, 4000}}), "setting 'extra_dte_pairs' days must be whole numbers from 1 to 3650"},
        {"extra_dte_pairs", ordered_json::parse(R"([[true, 60]])"),
         "setting 'extra_dte_pairs' days must be whole numbers from 1 to 3650"},
        {"extra_dte_pairs", ordered_json::parse(R"([[30]])"),
         "setting 'extra_dte_pairs' must be a list of [front, back] day pairs"},
        {"extra_dte_pairs", ordered_json("30/60"),
         "setting 'extra_dte_pairs' must be a list of [front, back] day pairs"},
        {"extra_dte_pairs", pairs({{1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}}),
         "setting 'extra_dte_pairs' holds more than 8 pairs"},
    };
    for (const Case& c : cases) {
        ordered_json s = DEFAULT_SETTINGS();
        if (c.value)
            s[c.key] = *c.value;
        EXPECT_EQ(read(s), c.want) << c.key << " = " << (c.value ? c.value->dump() : "absent");
    }
    // The writer produces the same nested list form that the reader above accepts.
    EXPECT_EQ(extra_dte_pairs_json({{30, 60}, {60, 90}}).dump(), "[[30,60],[60,90]]");
}

TEST(DtePairs, ProblemsAndParsing)
{
    // The problem check takes the pairs already listed, so that it can report repeats; an empty
    // optional means the pair may be added.
    const std::vector<DtePair> listed{{21, 45}, {30, 60}};
    EXPECT_EQ(dte_pair_problem({60, 90}, listed), std::nullopt);
    EXPECT_EQ(dte_pair_problem({30, 60}, listed), u"The pair 30/60 is already listed."_s);
    EXPECT_EQ(dte_pair_problem({60, 30}, listed), u"The back DTE must be after the front DTE (60/30)."_s);
    // 0/30 has its back after its front, so only the range rule can explain this message.
    EXPECT_EQ(dte_pair_problem({0, 30}, listed), u"Days must be from 1 to 3650 (0/30)."_s);
    // Blanks around either number and around the whole text are ignored.
    EXPECT_EQ(parse_dte_pair(u" 30 / 60 "), (DtePair{30, 60}));
    // One number, three numbers, a non-number and empty text each give no pair, with no guess from
    // the readable part.
    for (const QString& bad : {u"30"_s, u"30/60/90"_s, u"a/60"_s, u""_s})
        EXPECT_EQ(parse_dte_pair(bad), std::nullopt) << bad.toStdString();
}

// ---------------------------------------------------------------- lenient reads

TEST(SettingsReader, EditingReadsFallBackAndClamp)
{
    // One stored value with what the lenient reads make of it; these reads have no error outcome.
    struct Case {
        std::optional<ordered_json> value;
        double number; // number_in("k", 7, 0, 100)
        bool on; // is_on("k", true)
        const char* text; // text_or_json
    };
    // Numbers are clamped to 0..100 and anything unreadable gives the fallback 7. Infinity still
    // counts as a number and clamps to 100, while NaN falls back. The flag read takes any
    // non-empty text as on, so "lots" is on and "" is off, and false is no number, so it reads as
    // 7.
    const Case cases[] = {
        {std::nullopt, 7, true, ""},
        {ordered_json(nullptr), 7, true, ""},
        {ordered_json(42.5), 42.5, true, "42.5"},
        {ordered_json(500), 100, true, "500"},
        {ordered_json(-3), 0, true, "-3"},
        {ordered_json(0), 0, false, "0"},
        {ordered_json(" 12 "), 12, true, " 12 "},
        {ordered_json(""), 7, false, ""},
        {ordered_json("lots"), 7, true, "lots"},
        {ordered_json(NaN), 7, true, "NaN"},
        {ordered_json(INF), 100, true, "Infinity"},
        {ordered_json(false), 7, false, "false"},
        {ordered_json::array(), 7, true, "[]"},
    };
    for (const Case& c : cases) {
        const ordered_json s = with_k(c.value);
        const SettingsReader read(s);
        const std::string shown = c.value ? c.value->dump() : "absent";
        EXPECT_EQ(read.number_in("k", 7, 0, 100), c.number) << shown;
        // whole_in must agree with number_in cut to an integer, so 42.5 gives 42.
        EXPECT_EQ(read.whole_in("k", 7, 0, 100), int(c.number)) << shown;
        EXPECT_EQ(read.is_on("k", true), c.on) << shown;
        if (c.value && c.value->is_number_float() && !std::isfinite(c.value->get<double>()))
            continue; // nlohmann writes non-finite numbers as null
        EXPECT_EQ(read.text_or_json("k"), QString::fromUtf8(c.text)) << shown;
    }
}

TEST(SettingsReader, DisplayReadsWriteNumbersAsTheUserWould)
{
    // One stored value with the text each display read gives, including its fallback when there is
    // nothing fit to show.
    struct Case {
        std::optional<ordered_json> value;
        const char* shown; // shown("k", "-")
        const char* number; // number_shown("k", 21)
        const char* money; // money_shown("k")
        const char* text; // text_or("k", "x")
    };
    // Whole floats lose their decimals (30.0 shows "30"), while money gets two. The text "12" is
    // passed on unchanged by money_shown, but number_shown accepts only real numbers and gives 21.
    // text_or accepts only text, so 30 gives "x". A value as large as 1e20 is shown with an
    // exponent, but as money it is written out in full.
    const Case cases[] = {
        {std::nullopt, "-", "21", "0.00", "x"},
        {ordered_json(nullptr), "-", "21", "0.00", "x"},
        {ordered_json(30), "30", "30", "30.00", "x"},
        {ordered_json(30.0), "30", "30", "30.00", "x"},
        {ordered_json(2.5), "2.5", "2.5", "2.50", "x"},
        {ordered_json(1e20), "1e+20", "1e+20", "100000000000000000000.00", "x"},
        {ordered_json("12"), "12", "21", "12", "12"},
        {ordered_json(true), "true", "21", "true", "x"},
    };
    for (const Case& c : cases) {
        const ordered_json s = with_k(c.value);
        const SettingsReader read(s);
        const std::string shown = c.value ? c.value->dump() : "absent";
        EXPECT_EQ(read.shown("k", u"-"_s), QString::fromUtf8(c.shown)) << shown;
        EXPECT_EQ(read.number_shown("k", 21), QString::fromUtf8(c.number)) << shown;
        EXPECT_EQ(read.money_shown("k"), QString::fromUtf8(c.money)) << shown;
        EXPECT_EQ(read.text_or("k", u"x"_s), QString::fromUtf8(c.text)) << shown;
    }
}

TEST(SettingsSummary, OneLineOfTheScanSettings)
{
    ordered_json s = DEFAULT_SETTINGS();
    EXPECT_EQ(settings_summary(s), u"Front 21±0 DTE  ·  Back 45±0 DTE  ·  Midpoint  ·  min $10.00  ·  cache TTL 7d"_s);
    // These edits cover the odd forms a stored map may have: a whole float must show as 9, a text
    // flex as 3, and the two erased keys must show their defaults, Midpoint and 7d.
    s["front_dte"] = 9.0;
    s["back_dte_flex"] = "3";
    s["min_price"] = 2.5;
    s.erase("iv_method");
    s.erase("ticker_info_ttl_days");
    EXPECT_EQ(settings_summary(s), u"Front 9±0 DTE  ·  Back 45±3 DTE  ·  Midpoint  ·  min $2.50  ·  cache TTL 7d"_s);
}

TEST(SettingsSummary, NamesExtraPairsAndAStructureOtherThanTheCall)
{
    ordered_json s = DEFAULT_SETTINGS();
    // Spelling out the call structure and an empty pair list must give the same line as leaving
    // both keys out.
    s["structure"] = "call";
    s["extra_dte_pairs"] = ordered_json::array();
    EXPECT_EQ(settings_summary(s), u"Front 21±0 DTE  ·  Back 45±0 DTE  ·  Midpoint  ·  min $10.00  ·  cache TTL 7d"_s);
    s["structure"] = "double";
    s["extra_dte_pairs"] = ordered_json::array({ordered_json::array({30, 60}), ordered_json::array({60, 90})});
    // The extra parts go at the end, pairs before structure, and only when they differ from the
    // plain call calendar.
    EXPECT_EQ(settings_summary(s),
              u"Front 21±0 DTE  ·  Back 45±0 DTE  ·  Midpoint  ·  min $10.00  ·  cache TTL 7d"
              u"  ·  also 30/60, 60/90 DTE  ·  double calendars"_s);
    s["structure"] = "put";
    s["extra_dte_pairs"] = "30/60"; // unreadable: the scan reports it, the summary leaves it out
    EXPECT_EQ(settings_summary(s),
              u"Front 21±0 DTE  ·  Back 45±0 DTE  ·  Midpoint  ·  min $10.00  ·  cache TTL 7d"
              u"  ·  put calendars"_s);
}

TEST(OptionalSettings, AlertThresholdAndRetentionFallBack)
{
    // The threshold accepts only finite JSON numbers: the text "0.3" gives none, although the
    // strict number read would take it. Negative values are kept.
    const std::pair<ordered_json, std::optional<double>> thresholds[] = {
        {0.3, 0.3}, {-1, -1.0}, {"0.3", std::nullopt}, {nullptr, std::nullopt}, {NaN, std::nullopt}};
    // nlohmann reads a braced list of name and value pairs as an object, so this argument is a map
    // with one key.
    for (const auto& [value, expected] : thresholds)
        EXPECT_EQ(ff_alert_threshold({{"ff_alert_threshold", value}}), expected) << value.dump();
    EXPECT_FALSE(ff_alert_threshold(DEFAULT_SETTINGS()));

    // Only whole JSON numbers from 1 to 36500 are accepted. A value outside that range gives the
    // default 30 and is not clamped, so 36501 gives 30 and not 36500.
    const std::pair<ordered_json, int> days[] = {{90, 90},    {1, 1},    {36500, 36500}, {0, 30},
                                                 {36501, 30}, {2.5, 30}, {"90", 30},     {INF, 30}};
    for (const auto& [value, expected] : days)
        EXPECT_EQ(history_retention_days({{"history_retention_days", value}}), expected) << value.dump();
    EXPECT_EQ(history_retention_days(DEFAULT_SETTINGS()), 30);
}
