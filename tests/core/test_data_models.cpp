/*
 * Checks the plain data types that the program passes around: quotes, strikes, ticker facts, scan
 * results, positions and the market calendar. Most of it concerns Position, which holds saved
 * fields, a snapshot from the opening and live figures; the tests pin down which of these reach
 * the JSON, which are cleared and which are copied. sample() supplies a position with saved fields
 * only, and each test alters what it needs and compares whole objects. Dates are judged against
 * the fixed TODAY, never the clock. One test goes through a real positions file, under a temporary
 * home directory.
 */
#include "core/data_models.h"

#include "base/config.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

using namespace kestrive;
using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// With no flags given, the quote counts as hand-built, and merge() then judges each field by its
// value instead of by what was provided.
Quote quote(double bid, double ask, double last, Quote::Provided provided = {})
{
    return Quote{bid, ask, last, provided};
}

// A bid of 0.05 with no ask gives 0, not half the bid. With both sides, mid() is (1.0 + 1.2) / 2 =
// 1.1. price() prefers a positive last trade, even 1.5, which lies outside the two sides, and
// falls back on the mid.
TEST(QuoteTest, MidAndPriceNeedBothSides)
{
    EXPECT_EQ(quote(0.05, 0.0, 0.0).mid(), 0.0);
    EXPECT_EQ(quote(0.05, 0.0, 0.0).price(), 0.0);
    EXPECT_DOUBLE_EQ(quote(1.0, 1.2, 0.0).mid(), 1.1);
    EXPECT_DOUBLE_EQ(quote(1.0, 1.2, 0.0).price(), 1.1);
    EXPECT_DOUBLE_EQ(quote(1.0, 1.2, 1.5).price(), 1.5);
    // has() answers for the provided fields by name, and mid is a derived figure, so it is false
    // even with all three flags set.
    EXPECT_FALSE(quote(1, 1, 1, {true, true, true}).has("mid"));
}

// The flag makes the zero a real quote: the bid drops from 1.20 to 0. The ask is zero as well but
// not flagged, so the stored 1.30 stays. Flags already stored are kept.
TEST(QuoteTest, MergeOfAQuotedZeroBidReplacesTheBid)
{
    Quote stored = quote(1.20, 1.30, 0.0, {true, true, false});
    stored.merge(quote(0.0, 0.0, 0.0, {.bid = true}));
    EXPECT_EQ(stored.bid, 0.0);
    EXPECT_EQ(stored.ask, 1.30);
    EXPECT_TRUE(stored.has("bid"));
    EXPECT_TRUE(stored.has("ask"));
    EXPECT_FALSE(stored.has("last"));
}

// Without flags a zero can't be told from a field that was never filled in, so only the ask of
// 1.25 is taken. Its flag is added to the stored ones, so a later reader knows that the ask is
// present.
TEST(QuoteTest, MergeOfAHandBuiltQuoteAppliesOnlyPositiveFields)
{
    Quote stored = quote(1.20, 1.30, 1.25, {.bid = true});
    stored.merge(quote(0.0, 1.25, 0.0));
    EXPECT_EQ(stored.bid, 1.20);
    EXPECT_EQ(stored.ask, 1.25);
    EXPECT_EQ(stored.last, 1.25);
    EXPECT_EQ(stored.provided, (Quote::Provided{.bid = true, .ask = true}));

    Quote empty;
    empty.merge(Quote{});
    EXPECT_TRUE(empty.provided.empty());
}

// The whole text has to be a number: "150abc" is not read as 150. Junk gives NaN, which equals
// nothing, itself included, so callers have to test it with isnan() as done here.
TEST(StrikeValue, NumbersTextAndJunk)
{
    EXPECT_EQ(strike_value(150.0), 150.0);
    EXPECT_EQ(strike_value(std::string("452.5")), 452.5);
    EXPECT_EQ(strike_value(std::string("150")), 150.0);
    for (const StrikePrice& junk : {StrikePrice{}, StrikePrice{std::string()}, StrikePrice{std::string("abc")},
                                    StrikePrice{std::string("150abc")}})
        EXPECT_TRUE(std::isnan(strike_value(junk)));
}

// The two dates are raw text as the metric carries them, so a case can hold something that isn't a
// date.
struct MetricCase {
    const char* name;
    std::optional<QString> next, ex;
    std::optional<QDate> expected;
};

void PrintTo(const MetricCase& c, std::ostream* os)
{
    *os << c.name;
}

class FromMetricExDiv : public ::testing::TestWithParam<MetricCase> {};

// The tests for ex-dividend dates, earnings and days to expiration all count from this day, so
// changing it changes their expected values.
const QDate TODAY(2025, 3, 14);

TEST_P(FromMetricExDiv, TakesTheFirstCurrentDate)
{
    // The fields are filled by position: symbol, earnings date, market cap, then the next and the
    // plain ex-dividend date. Reordering the struct would swap the two dates without a compile
    // error, since they have the same type.
    MarketMetric m{u"AAPL"_s, std::nullopt, std::nullopt, GetParam().next, GetParam().ex};
    EXPECT_EQ(TickerInfo::from_metric(m, TODAY).ex_div, GetParam().expected);
}

// The next date is tried first and the plain one second, and the first that is readable and not
// before TODAY wins. It is not the earlier of the two: in BothFuture May 1 is taken although April
// 1 is sooner. A date equal to TODAY still counts.
INSTANTIATE_TEST_SUITE_P(
    ExDiv, FromMetricExDiv,
    ::testing::Values(MetricCase{"NextPastExFuture", u"2025-03-01"_s, u"2025-04-01"_s, QDate(2025, 4, 1)},
                      MetricCase{"BothFuture", u"2025-05-01"_s, u"2025-04-01"_s, QDate(2025, 5, 1)},
                      MetricCase{"BothPast", u"2025-03-01"_s, u"2025-02-01"_s, std::nullopt},
                      MetricCase{"TodayCounts", u"2025-03-14"_s, std::nullopt, TODAY},
                      MetricCase{"UnreadableNext", u"soon"_s, u"2025-04-01"_s, QDate(2025, 4, 1)},
                      MetricCase{"Missing", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FromMetric, EarningsAndMarketCap)
{
    MarketMetric m{u"AAPL"_s, u"2025-04-30"_s, 2.8e12, std::nullopt, std::nullopt};
    auto info = TickerInfo::from_metric(m, TODAY);
    EXPECT_EQ(info.earnings, QDate(2025, 4, 30));
    EXPECT_EQ(info.market_cap, 2.8e12);
    // January 30 lies before TODAY, so a past report date is dropped instead of being shown as the
    // coming one.
    m.earnings_expected_report_date = u"2025-01-30"_s;
    m.market_cap.reset();
    info = TickerInfo::from_metric(m, TODAY);
    EXPECT_FALSE(info.earnings);
    EXPECT_FALSE(info.market_cap);
}

TEST(ChainInfoTest, OkAndScanSpreads)
{
    ChainInfo c{.ticker = u"SPY"_s};
    EXPECT_TRUE(c.ok());
    c.skip_reason = u"too_few_expirations:1"_s;
    EXPECT_FALSE(c.ok());
    // The front spread is 1.00 - 1.10 = -0.10 and keeps its sign. These decimals have no exact
    // binary form, so the results are compared with a tolerance.
    ScanResult r{.f_bid = 1.10, .f_ask = 1.00, .b_bid = 2.0, .b_ask = 2.25};
    EXPECT_NEAR(r.f_spread(), -0.10, 1e-12); // crossed quotes are not hidden
    EXPECT_NEAR(r.b_spread(), 0.25, 1e-12);
}

// Leaves the live figures, the alert level and the put fields unset. Of the opening snapshot only
// opened_fwd_factor has a value, so the others show how an unset one is written. The entry debit
// is 3.70 - 3.10 = 0.60, which later tests rely on.
Position sample()
{
    Position p;
    p.id = u"0123456789ab"_s;
    p.ticker = u"AAPL"_s;
    p.strike = 150.0;
    p.front_expiry = u"2025-04-17"_s;
    p.back_expiry = u"2025-05-16"_s;
    p.front_credit = 3.10;
    p.back_paid = 3.70;
    p.contracts = 2;
    p.notes = u"earnings play \u00e9"_s;
    p.opened_on = u"2025-03-14"_s;
    p.opened_fwd_factor = 0.25;
    return p;
}

TEST(PositionDict, ToDictWritesThePersistedKeysInOrder)
{
    Position p = sample();
    // Gives some live fields a value, so that one of them leaking into the saved form would add a
    // key and fail the comparison of keys.
    p.front_sym = u".AAPL250417C150"_s;
    p.underlying_price = 151.0;
    p.f_bid = 1.0;
    p.cur_pl = 12.0;
    p.resolve_error = u"x"_s;

    const json d = p.to_dict();
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items())
        keys.push_back(k);
    // The order counts as well as the set of keys, because the JSON type keeps insertion order and
    // an older file has to be saved again byte for byte.
    const std::vector<std::string> expected{"id",
                                            "ticker",
                                            "strike",
                                            "front_expiry",
                                            "back_expiry",
                                            "front_credit",
                                            "back_paid",
                                            "contracts",
                                            "notes",
                                            "opened_on",
                                            "opened_underlying_price",
                                            "opened_front_iv",
                                            "opened_back_iv",
                                            "opened_fwd_iv",
                                            "opened_fwd_factor"};
    EXPECT_EQ(keys, expected);
    // A snapshot value that is not set keeps its key and is written as null, unlike the alert and
    // structure keys, which are left out.
    EXPECT_TRUE(d["opened_front_iv"].is_null());
    EXPECT_EQ(d["opened_fwd_factor"], 0.25);
    EXPECT_EQ(d["contracts"], 2);
    // The JSON text is UTF-8, so é is the two bytes c3 a9 here, while QString holds it as one
    // unit.
    EXPECT_EQ(d["notes"], "earnings play \xc3\xa9");

    const Position back = Position::from_dict(d);
    Position persisted = p;
    // The live fields set above are lost on the way through the JSON, so they are cleared from the
    // copy before comparing.
    persisted.clear_live_state();
    EXPECT_EQ(back, persisted);
    EXPECT_TRUE(back.front_sym.isEmpty());
    EXPECT_FALSE(back.underlying_price);
}

TEST(PositionDict, AlertLevelIsAnOptionalTrailingKey)
{
    Position p = sample();
    EXPECT_FALSE(p.to_dict().contains("ff_alert_below")); // no alert: the file keeps its old form

    p.ff_alert_below = -0.05;
    json d = p.to_dict();
    // back() is the last value, so the new key has to follow the 15 regular ones and make 16.
    EXPECT_EQ(d.back(), -0.05);
    EXPECT_EQ(d.size(), 16u);
    EXPECT_EQ(Position::from_dict(d), p);

    // A value this build cannot use drops the alert, never the position.
    for (const json& bad : {json("0.1"), json(nullptr), json::array(), json(std::nan(""))}) {
        // json(NaN) is still of number type, so checking the type alone would let it through; the
        // value has to be checked too.
        d["ff_alert_below"] = bad;
        const Position back = Position::from_dict(d);
        EXPECT_FALSE(back.ff_alert_below) << bad.dump();
        EXPECT_EQ(back.ticker, p.ticker);
    }
}

// Only contracts, notes and opened_on are removed here, as they have defaults: 1, empty and unset.
// Live keys are read when present although to_dict() doesn't write them.
TEST(PositionDict, FromDictDefaultsIgnoresUnknownAndTakesLiveKeys)
{
    json d = sample().to_dict();
    d.erase("contracts");
    d.erase("notes");
    d.erase("opened_on");
    d["strike"] = 150; // an integer in the file is still a strike
    d["colour"] = "blue";
    d["front_sym"] = ".AAPL250417C150";
    d["f_bid"] = 1.25;
    const Position p = Position::from_dict(d);
    EXPECT_EQ(p.contracts, 1);
    EXPECT_EQ(p.notes, QString());
    EXPECT_FALSE(p.opened_on);
    EXPECT_EQ(p.strike, 150.0);
    EXPECT_EQ(p.front_sym, u".AAPL250417C150"_s);
    EXPECT_EQ(p.f_bid, 1.25);
}

TEST(PositionDict, StructureKeysAreWrittenOnlyForPutsAndDoubles)
{
    Position p = sample();
    EXPECT_FALSE(p.to_dict().contains("structure")); // a call calendar keeps the file's old form

    p.structure = Structure::Put;
    json d = p.to_dict();
    EXPECT_EQ(d["structure"], "put");
    // put_strike belongs to doubles alone. A put calendar keeps its strike in the ordinary strike
    // field.
    EXPECT_FALSE(d.contains("put_strike"));
    EXPECT_EQ(Position::from_dict(d), p);

    p.structure = Structure::Double;
    p.put_strike = 140;
    p.put_front_credit = 2.1;
    p.put_back_paid = 3.4;
    d = p.to_dict();
    EXPECT_EQ(d["structure"], "double");
    EXPECT_EQ(d["put_strike"], 140.0);
    EXPECT_EQ(Position::from_dict(d), p);
    // A double costs both calendars together: 3.70 - 3.10 = 0.60 for the calls and 3.4 - 2.1 =
    // 1.30 for the puts, 1.90 in all.
    EXPECT_DOUBLE_EQ(p.entry_debit(), p.back_paid - p.front_credit + 3.4 - 2.1);

    // A double without its put calendar, or a structure this build does not
    // know, is not read as some other calendar.
    for (const char* key : {"put_strike", "put_front_credit", "put_back_paid"}) {
        // Works on a fresh copy each time, so exactly one of the three keys is missing and each is
        // shown to be required by itself.
        json missing = d;
        missing.erase(key);
        EXPECT_THROW(Position::from_dict(missing), PositionFormatError) << key;
    }
    d["structure"] = "butterfly";
    EXPECT_THROW(Position::from_dict(d), PositionFormatError);
}

// A positions file written before structures: every entry a call calendar,
// and saved again byte for byte.
TEST(PositionsFile, AnOlderFileLoadsUnchangedAndResavesByteForByte)
{
    QFile fixture(test::fixture_path(u"core/positions_calls.json"_s));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const QByteArray before = fixture.readAll();
    // The temporary home has to exist before the file is written and before the load and save
    // calls, which take no path, and has to outlive them.
    const test::TempHome home;
    ASSERT_TRUE(QDir().mkpath(home.state_dir()));
    QFile state(home.state_dir() + u"/positions.json"_s);
    ASSERT_TRUE(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
    state.write(before);
    // Closing flushes the buffered bytes, so that the load below sees the whole file, and frees
    // the object to be opened again for reading at the end.
    state.close();

    const json raw = load_positions_raw();
    ASSERT_EQ(raw.size(), 2u);
    json again = json::array();
    for (const json& entry : raw) {
        const Position p = Position::from_dict(entry);
        EXPECT_EQ(p.structure, Structure::Call);
        EXPECT_EQ(p.entry_debit(), p.back_paid - p.front_credit);
        again.push_back(p.to_dict());
    }
    // Equal JSON shows that no value was lost or added. The byte comparison below is stricter and
    // also covers indentation, number format and the end of the file.
    EXPECT_EQ(again, raw);
    save_positions_raw(again);
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_EQ(state.readAll(), before);
}

class PositionRequiredKey : public ::testing::TestWithParam<std::string> {};

TEST_P(PositionRequiredKey, MissingOrMistypedFailsNamingTheKey)
{
    const std::string key = GetParam();
    // Variant 0 removes the key, 1 sets it to null and 2 gives it an array, a type that fits none
    // of these fields.
    for (int variant = 0; variant < 3; ++variant) {
        json d = sample().to_dict();
        if (variant == 0)
            d.erase(key);
        else if (variant == 1)
            d[key] = nullptr;
        else
            d[key] = json::array();
        // EXPECT_THROW can't look at the message, so the exception is caught by hand to check that
        // it names the key. An exception of another type escapes and fails the test.
        try {
            (void)Position::from_dict(d);
            ADD_FAILURE() << key << " variant " << variant << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
        }
    }
}

// The key doubles as the test name, which works because GoogleTest allows letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Required, PositionRequiredKey,
                         ::testing::Values("id", "ticker", "strike", "front_expiry", "back_expiry", "front_credit",
                                           "back_paid"),
                         [](const auto& info) { return info.param; });

// The exceptions of the JSON library derive from std::exception and not from std::runtime_error,
// so letting one of them escape unchanged would fail here.
TEST(PositionDict, NonObjectFails)
{
    EXPECT_THROW(Position::from_dict(json::array()), std::runtime_error);
    EXPECT_THROW(Position::from_dict(json("x")), std::runtime_error);
}

// The snapshot records the state at opening and can't be fetched again, so clearing must not touch
// it. A live field added later has to be given a value here too, or the test will not cover it.
TEST(PositionTest, ClearLiveStateKeepsTheSnapshot)
{
    Position p = sample();
    p.opened_front_iv = 0.3;
    p.front_sym = u"a"_s;
    p.back_sym = u"b"_s;
    p.resolve_error = u"e"_s;
    p.underlying_price = p.f_bid = p.f_ask = p.b_bid = p.b_ask = 1.0;
    p.front_iv = p.back_iv = p.fwd_iv = p.fwd_factor = p.cur_debit = p.cur_pl = 1.0;
    p.clear_live_state();
    Position expected = sample();
    expected.opened_front_iv = 0.3;
    EXPECT_EQ(p, expected);
}

TEST(PositionTest, TakeLiveStateCopiesLiveFiguresAndSnapshotOnly)
{
    Position source = sample();
    // The ticker, credit, notes and alert differ from those of p, so copying one of them by
    // mistake would show in the final comparison. The live figures are 1 and 2 and the snapshot 3,
    // so mixing up these groups shows as well.
    source.ticker = u"OTHER"_s;
    source.front_credit = 9.0;
    source.notes = u"theirs"_s;
    source.ff_alert_below = 0.1;
    source.front_sym = u"a"_s;
    source.back_sym = u"b"_s;
    source.resolve_error = u"e"_s;
    source.underlying_price = source.f_bid = source.f_ask = source.b_bid = source.b_ask = 1.0;
    source.front_iv = source.back_iv = source.fwd_iv = source.fwd_factor = source.cur_debit = source.cur_pl = 2.0;
    source.opened_underlying_price = source.opened_front_iv = source.opened_back_iv = source.opened_fwd_iv =
        source.opened_fwd_factor = 3.0;

    Position p = sample();
    p.take_live_state(source);

    // The live state and the snapshot are source's; every other field is still p's own.
    const Position own = sample();
    // Starts from source and puts back what p must keep. The alert of p is unset and has to stay
    // unset, although source has one.
    Position expected = source;
    expected.id = own.id;
    expected.ticker = own.ticker;
    expected.strike = own.strike;
    expected.front_expiry = own.front_expiry;
    expected.back_expiry = own.back_expiry;
    expected.front_credit = own.front_credit;
    expected.back_paid = own.back_paid;
    expected.contracts = own.contracts;
    expected.notes = own.notes;
    expected.opened_on = own.opened_on;
    expected.ff_alert_below = own.ff_alert_below;
    EXPECT_EQ(p, expected);
}

// The expirations are text, as Position stores them, which lets a case hold a date that can't be
// read. The pair is front days, then back days.
struct DteCase {
    const char* name;
    QString front, back;
    std::pair<int, int> expected;
};

void PrintTo(const DteCase& c, std::ostream* os)
{
    *os << c.name;
}

class CurrentDtes : public ::testing::TestWithParam<DteCase> {};

TEST_P(CurrentDtes, FromAFixedDay)
{
    Position p = sample();
    p.front_expiry = GetParam().front;
    p.back_expiry = GetParam().back;
    EXPECT_EQ(p.current_dtes(TODAY), GetParam().expected);
}

// From March 14 to April 13 is 17 + 13 = 30 days. A date already past counts as 0, not -1, and
// leaves the other leg alone. If either date is unreadable both counts are 0, even when the other
// one is good, as in BadBack.
INSTANTIATE_TEST_SUITE_P(Dtes, CurrentDtes,
                         ::testing::Values(DteCase{"Normal", u"2025-04-13"_s, u"2025-05-13"_s, {30, 60}},
                                           DteCase{"FrontYesterday", u"2025-03-13"_s, u"2025-04-13"_s, {0, 30}},
                                           DteCase{"ExpiresToday", u"2025-03-14"_s, u"2025-03-15"_s, {0, 1}},
                                           DteCase{"ThirteenthMonth", u"2025-13-01"_s, u"2026-01-01"_s, {0, 0}},
                                           DteCase{"BadBack", u"2025-04-13"_s, u"next month"_s, {0, 0}},
                                           DteCase{"Empty", QString(), u"2025-04-13"_s, {0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PositionTest, HasFullLegsNeedsFourPositiveQuotes)
{
    Position p = sample();
    p.f_bid = p.f_ask = p.b_bid = p.b_ask = 1.0;
    EXPECT_TRUE(p.has_full_legs());
    // Goes through pointers to members, so each quote in turn is made unset and then zero while
    // the other three stay good. One bad quote is enough to refuse.
    for (auto leg : {&Position::f_bid, &Position::f_ask, &Position::b_bid, &Position::b_ask}) {
        for (const std::optional<double> bad : {std::optional<double>{}, std::optional<double>{0.0}}) {
            Position q = p;
            q.*leg = bad;
            EXPECT_FALSE(q.has_full_legs());
        }
    }
}

// The live price is used when it is positive, then the price at opening, then 0. A live price of 0
// therefore gives way to 101.5, and 102 takes over again.
TEST(PositionTest, ChartPrice)
{
    Position p = sample();
    EXPECT_EQ(p.chart_price(), 0.0);
    p.underlying_price = 0.0;
    p.opened_underlying_price = 101.5;
    EXPECT_EQ(p.chart_price(), 101.5);
    p.underlying_price = 102.0;
    EXPECT_EQ(p.chart_price(), 102.0);
    // NaN must not reach a chart. With the opening price unset as well, the result is 0.
    p.underlying_price = NaN;
    p.opened_underlying_price.reset();
    EXPECT_EQ(p.chart_price(), 0.0);
    EXPECT_DOUBLE_EQ(p.entry_debit(), 0.60);
}

TEST(MarketCalendarTest, Membership)
{
    // Holidays come first and half days second. The two sets are kept apart, so a day with an
    // early close does not count as a holiday.
    const MarketCalendar cal{{QDate(2024, 12, 25)}, {QDate(2024, 12, 24)}};
    EXPECT_TRUE(cal.is_holiday(QDate(2024, 12, 25)));
    EXPECT_FALSE(cal.is_holiday(QDate(2024, 12, 24)));
    EXPECT_TRUE(cal.is_half_day(QDate(2024, 12, 24)));
}

} // namespace
