// last_scan.json: the rows a completed scan left, kept exactly across a
// restart; every way the file can be unusable gives a warning and no rows.
#include "scan/last_scan.h"

#include "base/applog.h"
#include "base/config.h"

#include "log_capture.h"
#include "scan_result_builder.h"
#include "test_support.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

// Figures no decimal rounding keeps: the file must give back the same bits.
LastScan sample_scan()
{
    // Quotients like 451.1 / 3.0 and sums like 0.1 + 0.2 have no short decimal form, and
    // std::nextafter(0.18, 1.0) is the very next double above 0.18. A writer that rounds to too
    // few digits changes at least one of them, and the equality check on the loaded rows then
    // fails.
    ScanResult full = test::scan_result(u"SPY"_s)
                          .price(451.1 / 3.0)
                          .market_cap(4.0e11 + 0.5)
                          .strike(452.5)
                          .dtes(21, 45)
                          .front(3.0 / 7.0, 0.1 + 0.2)
                          .back(5.123456789012345, 5.2)
                          .ivs(0.2 / 3.0, 0.19, std::nextafter(0.18, 1.0))
                          .fwd_factor(1.0 / 3.0)
                          .debit(1.0e-9)
                          .earnings(u"2027-01-20"_s)
                          .symbols(u".SPY270115C452.5"_s, u".SPY270219C452.5"_s)
                          .expiries(u"2027-01-15"_s, u"2027-02-19"_s);
    full.ex_div = u"2027-01-08"_s;
    full.front_oi = 12'345;
    // Zero is a value here, not an absence: a reader or writer that took 0 for "unset" would give
    // back an empty optional and break the comparison.
    full.back_oi = 0;
    full.pair = {30, 60};
    full.structure = Structure::Double;
    full.call_side = CalendarSide{465.0,
                                  false,
                                  u".SPY270115C465"_s,
                                  u".SPY270219C465"_s,
                                  1.0 / 3.0,
                                  0.4,
                                  1.1,
                                  1.2,
                                  0.17,
                                  std::nextafter(0.16, 1.0),
                                  0.7 / 3.0};
    full.put_side = CalendarSide{
        440.5, true, u".SPY270115P440.5"_s, u".SPY270219P440.5"_s, 0.9, 1.0, 2.0 / 3.0, 1.7, 0.23, 0.21, 1.0e-9};
    // The second row covers the absent market cap. A row whose market_cap key is removed is
    // refused further down, yet this one must load, so the file has to keep "no value" apart from
    // "no key".
    ScanResult sparse = test::scan_result(u"BRK/B"_s).market_cap(std::nullopt).fwd_factor(-0.25);
    sparse.structure = Structure::Call;
    sparse.structure_note = u"35-delta strikes coincide: at-the-money call calendar"_s;
    return LastScan{QDateTime(QDate(2026, 12, 15), QTime(14, 31, 5, 250), Qt::UTC), {full, sparse}};
}

// ASSERT_TRUE can only be used in a function returning void, and it leaves just this helper: the
// calling test is marked failed but runs on.
void write_state(const QByteArray& bytes)
{
    QString error;
    ASSERT_TRUE(write_file_atomically(LAST_SCAN_PATH(), bytes, &error)) << error.toStdString();
}

class LastScanTest : public ::testing::Test {
protected:
    // m_home is a member, so it is already built when the log is set up here and is destroyed only
    // after the test has ended.
    void SetUp() override { log().setup(); }
    test::TempHome m_home;
};

} // namespace

TEST_F(LastScanTest, SavedRowsComeBackBitForBit)
{
    // This must come before the first save. GoogleTest builds a new fixture for each test, so the
    // test starts with its own m_home.
    EXPECT_FALSE(load_last_scan()) << "no file, no rows";
    const LastScan scan = sample_scan();
    ASSERT_TRUE(save_last_scan(scan));
    const std::optional<LastScan> back = load_last_scan();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, scan);
    // QDateTime equality compares instants, so a time that came back as local time could still
    // pass the line above; the time spec needs its own check.
    EXPECT_EQ(back->scanned_at.timeSpec(), Qt::UTC);

    QFile f(LAST_SCAN_PATH());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // Pins the header as text: key order, spacing, milliseconds and the Z suffix. A change here
    // changes the file format even if the round trip still works.
    EXPECT_TRUE(bytes.startsWith(R"({"version": 1, "scanned_at": "2026-12-15T14:31:05.250Z", "rows": [)"))
        << bytes.left(120).toStdString();
    EXPECT_EQ(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0) << "private like the rest";

    // A non-finite figure survives too (nlohmann's own dump would write null).
    LastScan odd = scan;
    // These two fields are checked one by one because NaN is unequal to itself, so comparing the
    // whole scan would fail even after a perfect round trip.
    odd.rows[1].fwd_iv = std::numeric_limits<double>::infinity();
    odd.rows[1].front_iv = std::nan("");
    ASSERT_TRUE(save_last_scan(odd));
    const std::optional<LastScan> odd_back = load_last_scan();
    ASSERT_TRUE(odd_back);
    EXPECT_TRUE(std::isinf(odd_back->rows[1].fwd_iv));
    EXPECT_TRUE(std::isnan(odd_back->rows[1].front_iv));

    const LastScan none{scan.scanned_at, {}};
    ASSERT_TRUE(save_last_scan(none));
    // An empty optional is unequal to any LastScan, so this tells a saved scan with zero rows from
    // a failed load.
    EXPECT_EQ(load_last_scan(), none) << "a scan that found nothing is a scan too";
}

struct BadFileCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // characters GoogleTest accepts there.
    const char* name;
    QByteArray bytes;
    // An empty string adds nothing to that prefix, so such a case pins no particular reason.
    const char* warning; // the reason after "Could not read last scan: "
};

// WithParamInterface rather than TestWithParam, because LastScanTest already derives from
// ::testing::Test and a second copy of that base would be ambiguous.
class LastScanBadFileTest : public LastScanTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(LastScanBadFileTest, WarnsAndGivesNoRows)
{
    write_state(GetParam().bytes);
    test::LogCapture logs;
    EXPECT_FALSE(load_last_scan());
    EXPECT_TRUE(logs.has(u"Could not read last scan: "_s + QString::fromUtf8(GetParam().warning)))
        << logs.lines().join(u'\n').toStdString();
}

// The header cases keep the rest of the file valid, with empty rows where rows are not the point,
// so only the named fault can cause the refusal. NotUtf8 is an ordinary literal because a raw
// string would keep \xff as four characters; the byte 0xff never occurs in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Files, LastScanBadFileTest,
    ::testing::Values(
        BadFileCase{"Truncated", R"({"version": 1, "scanned_at": "2026-12-15T14:31:05Z", "rows": [{"tick)", ""},
        BadFileCase{"NotAnObject", "[]", "top-level value is not a JSON object"},
        BadFileCase{"NoVersion", R"({"scanned_at": "2026-12-15T14:31:05Z", "rows": []})", "no format version"},
        BadFileCase{"OtherVersion", R"({"version": 2, "scanned_at": "2026-12-15T14:31:05Z", "rows": []})",
                    "format version 2 is not 1"},
        BadFileCase{"NoTime", R"({"version": 1, "rows": []})", "no scan time"},
        BadFileCase{"BadTime", R"({"version": 1, "scanned_at": "at 9:31", "rows": []})",
                    "scan time is not an ISO date and time"},
        BadFileCase{"RowsNotArray", R"({"version": 1, "scanned_at": "2026-12-15T14:31:05Z", "rows": {}})",
                    "rows are not a JSON array"},
        BadFileCase{"TooDeep", QByteArray(200, '['), ""},
        BadFileCase{"NotUtf8", "{\"version\": 1, \"scanned_at\": \"\xff\"}", ""}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

TEST_F(LastScanTest, AnOversizedFileIsNotRead)
{
    // This content would not load at any size, so the warning text below, not the missing result,
    // is what proves the size limit was applied.
    write_state("{}");
    QFile f(LAST_SCAN_PATH());
    ASSERT_TRUE(f.resize(LAST_SCAN_MAX_BYTES + 1)); // sparse: nothing to read, only the size to see
    test::LogCapture logs;
    EXPECT_FALSE(load_last_scan());
    EXPECT_TRUE(logs.has(u"Could not read last scan: file is larger than 16 MB"_s))
        << logs.lines().join(u'\n').toStdString();
}

TEST_F(LastScanTest, ARowMissingOrMistypingAFieldIsLeftOutAndNamed)
{
    const LastScan scan = sample_scan();
    nlohmann::ordered_json file = nlohmann::ordered_json::parse(last_scan_bytes(scan).toStdString());
    nlohmann::ordered_json& rows = file["rows"];
    // A copy, not a reference: the push_back calls below can reallocate the array and leave a
    // reference to rows[0] dangling.
    const nlohmann::ordered_json good = rows[0];
    const struct {
        const char* field;
        nlohmann::ordered_json value; // null: the field is removed
        const char* why;
    } damage[] = {
        {"back_expiry", nullptr, "is missing"},
        {"front_sym", nullptr, "is missing"},
        {"market_cap", nullptr, "is missing"},
        {"fwd_factor", "0.3", "is not a number"},
        {"front_dte", 21.5, "is not a whole number in range"},
        {"ticker", 7, "is not text"},
        {"front_oi", -5, "is not a whole number of contracts"},
        {"ex_div", 20270108, "is not text"},
        {"pair", "30/60", "is not a [front, back] pair of days"},
        {"structure", "triple", "is not call, put or double"},
        {"call_side", 5, "is not an object"},
    };
    for (const auto& d : damage) {
        nlohmann::ordered_json row = good;
        if (d.value.is_null())
            row.erase(d.field);
        else
            row[d.field] = d.value;
        rows.push_back(row);
    }
    rows.push_back("not a row");
    // dump() writes doubles so that they parse back to the same value, so the two untouched rows
    // can still be compared exactly.
    write_state(QByteArray::fromStdString(file.dump()));

    test::LogCapture logs;
    const std::optional<LastScan> back = load_last_scan();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rows, scan.rows) << "the intact rows load";
    // Rows 0 and 1 are the intact ones, so the damaged rows are numbered from 2 in table order:
    // the first gives "skipped row 2: scan row field 'back_expiry' is missing". Eleven entries
    // fill rows 2 to 12, which makes the plain string row 13. Adding an entry moves that last
    // number.
    int index = 2;
    for (const auto& d : damage) {
        EXPECT_TRUE(logs.has(u"Last scan: skipped row %1: scan row field '%2' %3"_s.arg(index++).arg(
            QString::fromUtf8(d.field), QString::fromUtf8(d.why))))
            << d.field << "\n"
            << logs.lines().join(u'\n').toStdString();
    }
    EXPECT_TRUE(logs.has(u"Last scan: skipped row 13: scan row is not an object"_s));
}

// A file written before the dividend date, open interest, pairs and
// structures were kept still reads: without them, the first pair's call calendar.
TEST_F(LastScanTest, RowsFromBeforeTheLiquidityFieldsStillRead)
{
    const LastScan scan = sample_scan();
    nlohmann::ordered_json file = nlohmann::ordered_json::parse(last_scan_bytes(scan).toStdString());
    for (const char* key :
         {"ex_div", "front_oi", "back_oi", "pair", "structure", "structure_note", "call_side", "put_side"})
        file["rows"][0].erase(key);
    // A null open interest must read as unset, just like a missing key; the second row is expected
    // back unchanged.
    file["rows"][1]["back_oi"] = nullptr;
    write_state(QByteArray::fromStdString(file.dump()));
    const std::optional<LastScan> back = load_last_scan();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->rows.size(), 2);
    // The expected row is the saved one with the erased fields put back to their defaults. The
    // sample has Structure::Double and both sides set, so a reader that failed to apply a default
    // would show up.
    ScanResult old = scan.rows[0];
    old.ex_div.clear();
    old.front_oi.reset();
    old.back_oi.reset();
    old.pair = {};
    old.structure = Structure::Call;
    old.call_side.reset();
    old.put_side.reset();
    EXPECT_EQ(back->rows[0], old);
    EXPECT_EQ(back->rows[1], scan.rows[1]);
}

TEST(LastScanCaption, NewYorkTimeWithTheDateWhenNotToday)
{
    // Passed in as an argument, so the result does not depend on the day the test runs.
    const QDateTime now(QDate(2026, 12, 15), QTime(20, 0), Qt::UTC); // 15:00 in New York
    const auto utc = [](int month, int day, int hour, int minute) {
        return QDateTime(QDate(2026, month, day), QTime(hour, minute), Qt::UTC);
    };
    // Both times are compared as New York days. In December that is UTC-5, so 05:00 UTC is
    // midnight on the 15th and shows no date, while 04:59 UTC is 23:59 on the 14th and does. The
    // July case needs the offset of the scan's own date: 13:30 UTC is 09:30, where the December
    // offset of now would give 08:30.
    const struct {
        QDateTime scanned_at;
        int rows;
        const char* want;
    } cases[] = {
        {utc(12, 15, 14, 31), 126, "Scanned 09:31 ET · 126 setups"},
        {utc(12, 15, 14, 31), 1, "Scanned 09:31 ET · 1 setup"},
        {utc(12, 15, 14, 31), 0, "Scanned 09:31 ET · 0 setups"},
        {utc(12, 15, 5, 0), 3, "Scanned 00:00 ET · 3 setups"}, // the New York day, not the UTC one
        {utc(12, 15, 4, 59), 3, "Scanned Dec 14 23:59 ET · 3 setups"},
        {utc(12, 14, 14, 31), 126, "Scanned Dec 14 09:31 ET · 126 setups"},
        {utc(7, 1, 13, 30), 2, "Scanned Jul 1 09:30 ET · 2 setups"}, // summer time: UTC-4
    };
    for (const auto& c : cases)
        EXPECT_EQ(last_scan_caption(c.scanned_at, c.rows, now), QString::fromUtf8(c.want)) << c.want;
}
