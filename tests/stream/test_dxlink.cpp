// Frame decoding, message building and the record lookups of the DXLink layer.
#include "stream/dxlink.h"

#include "base/applog.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>

using namespace kestrive;
using namespace Qt::StringLiterals;

namespace {

using Json = nlohmann::ordered_json;

// Json is ordered_json, so members keep the order of the text and a test can check what a frame
// puts first. Bad JSON throws nlohmann's parse_error, which gtest reports as a failure.
Json parse_json(const QByteArray& text)
{
    return Json::parse(text.constData(), text.constData() + text.size());
}

// Parameterised cases may run without the test environment, so fall back to the source tree.
QByteArray fixture(const QString& relative)
{
    QByteArray data = test::read_fixture(relative);
    if (data.isEmpty()) {
        QFile f(QStringLiteral(KESTRIVE_SOURCE_DIR "/tests/fixtures/") + relative);
        if (f.open(QIODevice::ReadOnly))
            data = f.readAll();
    }
    // Empty when neither place has the file; MatchesExpected asserts on that before it parses
    // anything.
    return data;
}

Json parse_json(const QString& text)
{
    return parse_json(text.toUtf8());
}

// ---------------------------------------------------------------------------
// Transcript fixtures: <name>.frames holds server frames one per line;
// <name>.expected.json the symbols each FEED_DATA touched and the final map.

class DecodeFixture : public ::testing::TestWithParam<const char*> {};

// Replays one transcript through two decoders. FEED_CONFIG frames fill the field map, and a later
// FEED_DATA frame is read with the columns installed by then, so frames must be handled in file
// order. parse_feed_data fills quotes and reports the touched symbols, decode_feed_data fills
// cached_quotes from the same document, and at the end the two maps must be equal and match the
// expected JSON.
TEST_P(DecodeFixture, MatchesExpected)
{
    const QString name = QString::fromLatin1(GetParam());
    const QByteArray frames = fixture(u"dxlink/"_s % name % u".frames"_s);
    const QByteArray expected_text = fixture(u"dxlink/"_s % name % u".expected.json"_s);
    ASSERT_FALSE(frames.isEmpty()) << "missing fixture " << name.toStdString();
    ASSERT_FALSE(expected_text.isEmpty());
    const Json expected = parse_json(expected_text);

    FieldMap fields;
    QuoteMap quotes;
    QuoteMap cached_quotes; // the socket thread's path, with interned symbols
    SymbolCache cache;
    std::vector<std::set<std::string>> touched_per_frame;
    for (const QByteArray& line : frames.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        // The sockets' path: the frame's text converted and parsed in place.
        QByteArray utf8 = QString::fromUtf8(line).toUtf8();
        // Declared after utf8 so that it is destroyed first: an in-place parse leaves strings in
        // doc that point into that buffer.
        rapidjson::Document doc;
        QString error;
        ASSERT_TRUE(parse_frame_insitu(utf8, doc, &error)) << error.toStdString() << " in " << line.toStdString();
        // The transcripts hold feed-channel frames only; one on channel 0, such as KEEPALIVE,
        // would stop the test here.
        ASSERT_EQ(message_channel(doc), 1);
        const std::string_view type = message_type(doc);
        if (type == "FEED_CONFIG") {
            install_event_fields(doc, fields);
        } else if (type == "FEED_DATA") {
            const QSet<QString> touched = parse_feed_data(doc["data"], fields, quotes);
            // The cache lasts for the whole transcript, so symbols repeated in later frames meet
            // entries made earlier. A wrong entry would show as a difference between the two maps.
            decode_feed_data(doc["data"], fields, cached_quotes, nullptr, &cache);
            std::set<std::string> names;
            for (const QString& s : touched)
                names.insert(s.toStdString());
            // Added even when the frame touched nothing, so that entry i still lines up with entry
            // i of the expected list.
            touched_per_frame.push_back(names);
        }
    }

    // Fatal on a mismatch, because the loop below indexes the expected list by this size.
    ASSERT_EQ(touched_per_frame.size(), expected["touched"].size());
    for (size_t i = 0; i < touched_per_frame.size(); ++i) {
        std::set<std::string> want;
        for (const auto& s : expected["touched"][i])
            want.insert(s.get<std::string>());
        EXPECT_EQ(touched_per_frame[i], want) << "FEED_DATA #" << i;
    }

    EXPECT_EQ(cached_quotes, quotes);
    // Equal sizes, together with a hit for each expected symbol below, prove that the map holds no
    // extra symbols.
    ASSERT_EQ(static_cast<size_t>(quotes.size()), expected["quotes"].size());
    for (const auto& [symbol, q] : expected["quotes"].items()) {
        SCOPED_TRACE(symbol);
        const auto it = quotes.constFind(QString::fromStdString(symbol));
        ASSERT_NE(it, quotes.cend());
        EXPECT_DOUBLE_EQ(it->bid, q["bid"].get<double>());
        EXPECT_DOUBLE_EQ(it->ask, q["ask"].get<double>());
        EXPECT_DOUBLE_EQ(it->last, q["last"].get<double>());
        // Rebuilt from a list of names: ["bid","last"] sets those two flags and leaves ask clear.
        // The flags tell a price that was sent as 0 from one that was never sent, which the number
        // alone cannot show.
        Quote::Provided want;
        for (const auto& f : q["provided"]) {
            const std::string n = f.get<std::string>();
            want.bid |= n == "bid";
            want.ask |= n == "ask";
            want.last |= n == "last";
        }
        EXPECT_EQ(it->provided, want);
        // A missing key means the value must be unset, which is not the same as an open interest
        // of 0.
        if (q.contains("open_interest"))
            EXPECT_EQ(it->open_interest, q["open_interest"].get<qint64>());
        else
            EXPECT_FALSE(it->open_interest);
    }
}

// Each name is both the stem of two fixture files and the suffix of the test name, so a new one
// needs a .frames and an .expected.json file and may use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transcripts, DecodeFixture,
                         ::testing::Values("compact_reordered", "full_objects", "mixed_payload", "type_without_fields",
                                           "short_trailing_group", "nan_values", "zero_bid_replaces", "negative_prices",
                                           "quote_and_trade_one_payload", "summary_open_interest"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------

struct FloatCase {
    const char* name;
    const char* json; // one JSON value, NaN/Infinity tokens allowed
    // nullopt means the value is no usable price; 0.0 is a price.
    std::optional<double> want;
};

class QuoteFloat : public ::testing::TestWithParam<FloatCase> {};

// The value is wrapped in an object because parse_frame refuses any other top level. The case
// "1e2" becomes {"v":"1e2"} and must come out as 100.0.
TEST_P(QuoteFloat, Converts)
{
    const FloatCase& c = GetParam();
    const QByteArray frame = QByteArray("{\"v\":") + c.json + "}";
    rapidjson::Document doc;
    ASSERT_TRUE(parse_frame(frame, doc));
    EXPECT_EQ(quote_float(doc["v"]), c.want);
}

// Numbers and numeric text follow the same rules: zero counts, while negative and non-finite
// values do not. Text may have blanks around it, a plus sign or an exponent, but it has to be a
// number to its end, so "1.5x" gives nothing rather than 1.5, and hex is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, QuoteFloat,
    ::testing::Values(FloatCase{"number", "1.25", 1.25}, FloatCase{"integer", "3", 3.0}, FloatCase{"zero", "0", 0.0},
                      FloatCase{"zero_text", "\"0\"", 0.0}, FloatCase{"text", "\"2.5\"", 2.5},
                      FloatCase{"text_blanks", "\"  2.5 \\t\"", 2.5}, FloatCase{"text_exponent", "\"1e2\"", 100.0},
                      FloatCase{"text_plus", "\"+4\"", 4.0}, FloatCase{"nan_text", "\"NaN\"", std::nullopt},
                      FloatCase{"nan_bare", "NaN", std::nullopt}, FloatCase{"inf_text", "\"Infinity\"", std::nullopt},
                      FloatCase{"inf_bare", "Infinity", std::nullopt},
                      FloatCase{"neg_inf_bare", "-Infinity", std::nullopt},
                      FloatCase{"neg_inf_text", "\"-Infinity\"", std::nullopt},
                      FloatCase{"negative", "-0.5", std::nullopt}, FloatCase{"negative_text", "\"-2\"", std::nullopt},
                      FloatCase{"garbage", "\"abc\"", std::nullopt}, FloatCase{"trailing", "\"1.5x\"", std::nullopt},
                      FloatCase{"empty", "\"\"", std::nullopt}, FloatCase{"null", "null", std::nullopt},
                      FloatCase{"bool", "true", std::nullopt}, FloatCase{"array", "[1]", std::nullopt},
                      FloatCase{"hex", "\"0x10\"", std::nullopt}),
    [](const ::testing::TestParamInfo<FloatCase>& info) { return std::string(info.param.name); });

struct OpenInterestCase {
    const char* name;
    const char* json;
    std::optional<qint64> want;
};

class OpenInterest : public ::testing::TestWithParam<OpenInterestCase> {};

// Wrapped in an object for the same reason as in QuoteFloat. The value goes in by pointer here.
TEST_P(OpenInterest, Converts)
{
    const OpenInterestCase& c = GetParam();
    const QByteArray frame = QByteArray("{\"v\":") + c.json + "}";
    rapidjson::Document doc;
    ASSERT_TRUE(parse_frame(frame, doc));
    EXPECT_EQ(open_interest_value(&doc["v"]), c.want);
}

// The cap is inclusive: 1000000000 passes and 1000000001 is dropped, not clamped. Fractions are
// rounded, so 12.6 gives 13. The huge cases would not fit a qint64, 18446744073709551615 being the
// largest unsigned 64-bit number, so they have to be refused rather than converted.
INSTANTIATE_TEST_SUITE_P(
    Values, OpenInterest,
    ::testing::Values(
        OpenInterestCase{"integer", "1234", 1234}, OpenInterestCase{"zero", "0", 0},
        OpenInterestCase{"double", "1234.0", 1234}, OpenInterestCase{"fraction_rounds", "12.6", 13},
        OpenInterestCase{"text", "\"567\"", 567}, OpenInterestCase{"cap", "1000000000", 1000000000},
        OpenInterestCase{"above_cap", "1000000001", std::nullopt}, OpenInterestCase{"huge", "1e300", std::nullopt},
        OpenInterestCase{"huge_integer", "18446744073709551615", std::nullopt},
        OpenInterestCase{"negative", "-1", std::nullopt}, OpenInterestCase{"negative_text", "\"-5\"", std::nullopt},
        OpenInterestCase{"nan_bare", "NaN", std::nullopt}, OpenInterestCase{"nan_text", "\"NaN\"", std::nullopt},
        OpenInterestCase{"inf_bare", "Infinity", std::nullopt}, OpenInterestCase{"garbage", "\"lots\"", std::nullopt},
        OpenInterestCase{"null", "null", std::nullopt}, OpenInterestCase{"bool", "true", std::nullopt},
        OpenInterestCase{"array", "[5]", std::nullopt}),
    [](const ::testing::TestParamInfo<OpenInterestCase>& info) { return std::string(info.param.name); });

TEST(OpenInterestMerge, APriceUpdateKeepsItAndAMissingOneNeverClearsIt)
{
    Quote q;
    Quote summary;
    summary.open_interest = 250;
    q.merge(summary);
    EXPECT_EQ(q.open_interest, 250);
    EXPECT_TRUE(q.provided.empty()) << "open interest is no price";
    Quote tick;
    tick.bid = 1.5;
    tick.provided.bid = true;
    q.merge(tick);
    EXPECT_EQ(q.open_interest, 250);
    EXPECT_DOUBLE_EQ(q.bid, 1.5);
}

// A null pointer stands for a field that the event did not carry.
TEST(QuoteFloatMissing, AbsentValueIsNoPrice)
{
    EXPECT_EQ(quote_float(nullptr), std::nullopt);
}

// The payload is valid JSON but an object where the decoder expects an array; it must be ignored
// without adding a quote.
TEST(ParseFeedData, NonArrayDataTouchesNothing)
{
    FieldMap fields{{"Quote", {"eventSymbol", "bidPrice", "askPrice"}}};
    QuoteMap quotes;
    rapidjson::Document doc;
    ASSERT_TRUE(parse_frame(R"({"data":{"x":1}})", doc));
    EXPECT_TRUE(parse_feed_data(doc["data"], fields, quotes).isEmpty());
    EXPECT_TRUE(quotes.isEmpty());
}

// "Trade" is followed by another name instead of its values. The decoder has to move on by one
// element, not two: skipping a pair would swallow "Quote" and leave ["A",1,2] without a type, and
// A would be lost.
TEST(ParseFeedData, TypeNameWithoutValuesConsumesOnlyTheName)
{
    FieldMap fields{{"Quote", {"eventSymbol", "bidPrice", "askPrice"}}};
    QuoteMap quotes;
    rapidjson::Document doc;
    ASSERT_TRUE(parse_frame(R"({"data":["Trade","Quote",["A",1,2]]})", doc));
    EXPECT_EQ(parse_feed_data(doc["data"], fields, quotes), QSet<QString>{u"A"_s});
}

// The error argument is optional, and a refusal fills it when it is given. The first text is valid
// JSON refused for its array top level, the second is cut off after the colon.
TEST(ParseFrame, RejectsNonObjectsAndBadJson)
{
    rapidjson::Document doc;
    QString error;
    EXPECT_FALSE(parse_frame("[1,2]", doc, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(parse_frame("{\"type\":", doc, &error));
    EXPECT_TRUE(parse_frame("{\"type\":\"KEEPALIVE\",\"channel\":0}", doc));
    EXPECT_EQ(message_type(doc), "KEEPALIVE");
    EXPECT_EQ(message_channel(doc), 0);
}

// Both parse paths refuse what they cannot use, whatever the input, without
// recursing (a deep frame used to overflow the socket thread's stack).
TEST(ParseFrame, BothPathsRefuseDeepNestingAndKeepTheCap)
{
    // nested(3) yields "data":[[[]]], so depth counts the arrays alone and the total nesting is
    // depth + 1.
    const auto nested = [](int depth) -> QByteArray {
        return R"({"type":"FEED_DATA","channel":1,"data":)" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
    };
    // Both parsers are put behind one signature so that the same checks run on each. The text is
    // taken by value, which gives the in-place parser a copy of its own to overwrite. That copy is
    // gone when the lambda returns, so afterwards only the type of doc may be looked at, not its
    // strings.
    const std::function<bool(QByteArray, rapidjson::Document&, QString*)> paths[] = {
        [](QByteArray text, rapidjson::Document& doc, QString* error) { return parse_frame(text, doc, error); },
        [](QByteArray text, rapidjson::Document& doc, QString* error) { return parse_frame_insitu(text, doc, error); },
    };
    for (const auto& parse : paths) {
        rapidjson::Document doc;
        QString error;
        // Deep enough that a parser using a stack frame per level would likely crash instead of
        // returning false.
        EXPECT_FALSE(parse(nested(200000), doc, &error));
        EXPECT_TRUE(error.startsWith(u"nesting deeper than 64 levels (offset "_s)) << error.toStdString();
        EXPECT_FALSE(doc.IsObject());
        // The message object is the first level.
        EXPECT_TRUE(parse(nested(63), doc, &error)) << error.toStdString();
        // One past the limit: 64 arrays plus the message object make 65 levels, while the 63
        // arrays above make exactly 64.
        EXPECT_FALSE(parse(nested(64), doc, &error));
    }
}

// In-place parsing must not read past the text the socket delivered, however
// its bytes fall (the vectorised scanner reads in 16-byte blocks). Meaningful
// under AddressSanitizer, which the test build uses.
TEST(ParseFrame, InPlaceParseStaysInsideTheConvertedText)
{
    // Each of these characters takes three bytes in UTF-8, so the first text is 1 + 5 * 3 = 16
    // bytes. The others end at different places in a block, some inside an open string or object,
    // some after a complete value.
    const QString texts[] = {
        u"\"中中中中中"_s, // 16 bytes, unterminated
        u"\"中中中中\""_s, u"{\"a\":\"中中中\"}"_s, u"{\"type\":\"中中中中中中中中中中\""_s, u"  中"_s,
    };
    for (const QString& text : texts) {
        // Repeating a text moves its end within the 16-byte blocks: the 14-byte one gives 14, 28,
        // 42 and 56 bytes.
        for (int repeat = 1; repeat <= 4; ++repeat) {
            QByteArray utf8 = text.repeated(repeat).toUtf8();
            rapidjson::Document doc;
            QString error;
            // The result is left unchecked on purpose, as the loop is there only for the memory
            // checker to watch the reads.
            parse_frame_insitu(utf8, doc, &error);
        }
    }
    // The text fills one block exactly and its string never closes, so a scanner looking for the
    // end quote has to stop at the terminator right behind byte 16.
    QByteArray sixteen = QString(u"\"中中中中中"_s).toUtf8();
    ASSERT_EQ(sixteen.size(), 16);
    rapidjson::Document doc;
    EXPECT_FALSE(parse_frame_insitu(sixteen, doc));
}

// ---------------------------------------------------------------------------

TEST(SubscriptionFrames, CutsAtTwoHundredAndMixesAtTheBoundary)
{
    // 450 quotes and 10 trades make 460 entries, cut into 200, 200 and 60. The last frame
    // therefore starts at Q400 and holds 50 quotes followed by the 10 trades.
    QStringList quotes;
    for (int i = 0; i < 450; ++i)
        quotes << u"Q%1"_s.arg(i);
    QStringList trades;
    for (int i = 0; i < 10; ++i)
        trades << u"Q%1"_s.arg(i);

    const QStringList frames = subscription_frames(quotes, trades);
    ASSERT_EQ(frames.size(), 3);
    std::vector<size_t> sizes;
    for (const QString& f : frames) {
        const auto j = parse_json(f);
        // Holds only because Json keeps member order; a sorting JSON type would put "add" first.
        EXPECT_EQ(j.begin().key(), "type");
        EXPECT_EQ(j["type"], "FEED_SUBSCRIPTION");
        EXPECT_EQ(j["channel"], 1);
        sizes.push_back(j["add"].size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 60}));

    const auto first = parse_json(frames[0]);
    // ordered_json also compares members in order, so this fails if "symbol" is written before
    // "type".
    EXPECT_EQ(first["add"][0], (Json{{"type", "Quote"}, {"symbol", "Q0"}}));
    const auto last = parse_json(frames[2]);
    int q = 0;
    int t = 0;
    for (const auto& e : last["add"])
        (e["type"] == "Quote" ? q : t)++;
    EXPECT_EQ(q, 50);
    EXPECT_EQ(t, 10);
    // Index 49 is the last quote and index 50 the first trade: the types share a frame, but their
    // entries are not interleaved.
    EXPECT_EQ(last["add"][49]["symbol"], "Q449");
    EXPECT_EQ(last["add"][50], (Json{{"type", "Trade"}, {"symbol", "Q0"}}));

    EXPECT_TRUE(subscription_frames({}, {}).isEmpty());
}

TEST(SubscriptionFrames, SummariesFollowTradesAndAreRemovedByType)
{
    // The arguments are quotes, trades and summaries, and the entries must come out in that order
    // within one frame.
    const QStringList frames = subscription_frames({u"SPY"_s, u".A"_s}, {u"SPY"_s}, {u".A"_s});
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(parse_json(frames[0])["add"],
              (Json::array({Json{{"type", "Quote"}, {"symbol", "SPY"}}, Json{{"type", "Quote"}, {"symbol", ".A"}},
                            Json{{"type", "Trade"}, {"symbol", "SPY"}}, Json{{"type", "Summary"}, {"symbol", ".A"}}})));

    QStringList many;
    for (int i = 0; i < 250; ++i)
        many << u".O%1"_s.arg(i);
    // Removals obey the same limit of 200 entries a frame, so 250 symbols need two frames of 200
    // and 50. They carry "remove" and no "add", and name the Summary type so that quotes of the
    // same symbols stay subscribed.
    const QStringList removals = summary_removal_frames(many);
    ASSERT_EQ(removals.size(), 2);
    const Json first = parse_json(removals[0]);
    EXPECT_EQ(first["type"], "FEED_SUBSCRIPTION");
    EXPECT_FALSE(first.contains("add"));
    EXPECT_EQ(first["remove"].size(), 200u);
    EXPECT_EQ(first["remove"][0], (Json{{"type", "Summary"}, {"symbol", ".O0"}}));
    EXPECT_EQ(parse_json(removals[1])["remove"].size(), 50u);
    EXPECT_TRUE(summary_removal_frames({}).isEmpty());
}

// Compared as raw text rather than parsed JSON, so member order, spacing and number format such as
// 0.1 are all fixed. The token contains a quote character to show that it is escaped and cannot
// end the string early.
TEST(Messages, MembersInProtocolOrder)
{
    const struct {
        QString text;
        const char* want;
    } cases[] = {
        {setup_message(),
         R"({"type":"SETUP","channel":0,"keepaliveTimeout":60,"acceptKeepaliveTimeout":60,"version":"0.1"})"},
        {auth_message(u"tok\"en"_s), R"({"type":"AUTH","channel":0,"token":"tok\"en"})"},
        {channel_request_message(),
         R"({"type":"CHANNEL_REQUEST","channel":1,"service":"FEED","parameters":{"contract":"AUTO"}})"},
        {FEED_SETUP(),
         R"({"type":"FEED_SETUP","channel":1,"acceptAggregationPeriod":0.1,"acceptDataFormat":"COMPACT",)"
         R"("acceptEventFields":{"Quote":["eventSymbol","bidPrice","askPrice"],"Trade":["eventSymbol","price"],)"
         R"("Summary":["eventType","eventSymbol","openInterest"]}})"},
        {keepalive_message(), R"({"type":"KEEPALIVE","channel":0})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text.toStdString(), c.want);
}

// The return value says whether the message brought any fields: a missing or an empty eventFields
// gives false. A type that is named replaces its old column list, and types that are not named
// stay as they were.
TEST(FieldMap, FeedConfigMergesTypeByType)
{
    FieldMap fields;
    rapidjson::Document doc;
    ASSERT_TRUE(parse_frame(R"({"type":"FEED_CONFIG","channel":1})", doc));
    EXPECT_FALSE(install_event_fields(doc, fields));
    ASSERT_TRUE(parse_frame(R"({"type":"FEED_CONFIG","channel":1,"eventFields":{}})", doc));
    EXPECT_FALSE(install_event_fields(doc, fields));
    // Starts Quote with two columns. The Trade message after it must leave them alone, and the
    // last message must replace them with three instead of appending.
    ASSERT_TRUE(parse_frame(R"({"eventFields":{"Quote":["eventSymbol","askPrice"]}})", doc));
    EXPECT_TRUE(install_event_fields(doc, fields));
    ASSERT_TRUE(parse_frame(R"({"eventFields":{"Trade":["eventSymbol","price"]}})", doc));
    EXPECT_TRUE(install_event_fields(doc, fields));
    ASSERT_TRUE(parse_frame(R"({"eventFields":{"Quote":["eventSymbol","bidPrice","askPrice"]}})", doc));
    EXPECT_TRUE(install_event_fields(doc, fields));
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields["Quote"], (std::vector<std::string>{"eventSymbol", "bidPrice", "askPrice"}));
    EXPECT_EQ(field_map_keys(fields), u"[Quote, Trade]"_s);
}

// ---------------------------------------------------------------------------

struct LookupCase {
    const char* name;
    const char* record;
    const char* token;
    // An empty string here, as for the token, means that no key gave a value.
    const char* url;
};

class RecordLookup : public ::testing::TestWithParam<LookupCase> {};

// Converted to std::string so that the comparison with the const char* goes by content and a
// failure prints readable text.
TEST_P(RecordLookup, FirstNonEmptyKeyWins)
{
    const LookupCase& c = GetParam();
    const QuoteTokenRecord record = QuoteTokenRecord::parse(c.record);
    EXPECT_EQ(extract_token(record).toStdString(), c.token);
    EXPECT_EQ(extract_url(record).toStdString(), c.url);
}

// Keys are tried in the lookup's own order, not the record's: "websocket-token" wins although
// "access-token" stands first. Null and empty values count as absent, so the search goes on to the
// next key, and a number such as 12345 is read as its text.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordLookup,
    ::testing::Values(
        LookupCase{"broker_shape", R"({"token":"abc","dxlink-url":"wss://x/realtime","level":"api"})", "abc",
                   "wss://x/realtime"},
        LookupCase{"empty_token_falls_through", R"({"token":"","dxlink-token":"dx","url":"wss://u"})", "dx", "wss://u"},
        LookupCase{"null_skipped",
                   R"({"streamer-token":null,"access-token":"acc","websocket-url":"","streamer-url":"wss://s"})", "acc",
                   "wss://s"},
        LookupCase{"order_of_keys_not_record", R"({"access-token":"late","websocket-token":"early"})", "early", ""},
        LookupCase{"number_as_text", R"({"token":12345,"url":"wss://n"})", "12345", "wss://n"},
        LookupCase{"none", R"({"level":"api","expires-at":"2026-01-01"})", "", ""}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// A value that is not usable text never throws out of a lookup.
TEST(RecordLookup, NonTextValueWithInvalidBytesIsReadNotThrown)
{
    // The URL is an array holding a string with the lone byte 0xBA, which is not valid UTF-8. The
    // lookup returns the array's JSON text, beginning with a bracket, and the URL policy is what
    // then turns it down.
    QuoteTokenRecord record = QuoteTokenRecord::object();
    record["token"] = "t";
    record["dxlink-url"] = QuoteTokenRecord::array({std::string("wss://x\xBA")});
    QString url;
    EXPECT_NO_THROW(url = extract_url(record));
    EXPECT_TRUE(url.startsWith(u"[\"wss://x"_s)) << url.toStdString();
    EXPECT_FALSE(dxlink_url_allowed(url));
}

TEST(RecordLookupLog, NeverLogsTheTokenAndListsKeysWhenMissing)
{
    test::TempHome home;
    kestrive::log().setup();
    QStringList lines;
    // The lambda refers to lines and has no context object that would end the connection, so it
    // must be disconnected before lines goes out of scope.
    const auto c = QObject::connect(&kestrive::log(), &AppLog::messageLogged,
                                    [&](const QString&, const QString& m) { lines << m; });
    extract_token(QuoteTokenRecord::parse(R"({"token":"s3cr3t-value"})"));
    extract_token(QuoteTokenRecord::parse(R"({"level":"api","x":1})"));
    QObject::disconnect(c);
    ASSERT_EQ(lines.size(), 2);
    // The log gives the key and the length, 12 characters here, in place of the value.
    EXPECT_EQ(lines[0], u"DXLink token found under key='token' (length=12)"_s);
    EXPECT_EQ(lines[1], u"No token key found in token_data. Keys present: [level, x]"_s);
    for (const QString& l : lines)
        EXPECT_FALSE(l.contains(u"s3cr3t"_s));
}

// ---------------------------------------------------------------------------

TEST(DescribeWsError, ClosesAndOwnTexts)
{
    // With the closed flag set, the wording is fixed and the raw close text is dropped. Otherwise
    // the socket's own text is used, trimmed, and if nothing is left of it the name of the error
    // code stands in, so the description is never blank.
    EXPECT_EQ(describe_ws_error({true, QAbstractSocket::RemoteHostClosedError, u"1011 going away raw"_s}),
              u"connection closed by server"_s);
    EXPECT_EQ(describe_ws_error({false, QAbstractSocket::ConnectionRefusedError, u"  Connection refused \n"_s}),
              u"Connection refused"_s);
    EXPECT_EQ(describe_ws_error({false, QAbstractSocket::SocketTimeoutError, u"   "_s}), u"SocketTimeoutError"_s);
}

// Encrypted wss may go to a remote host, plain ws only to this machine, whether given as an IPv4
// address, a name or a bracketed IPv6 address. The scheme counts too: http is refused even on
// loopback.
TEST(UrlPolicy, PlainSocketsOnlyToLoopback)
{
    const struct {
        const char* url;
        bool ok;
    } cases[] = {{"wss://tasty-openapi-ws.dxfeed.com/realtime", true},
                 {"ws://127.0.0.1:4000/realtime", true},
                 {"ws://localhost:4000/", true},
                 {"ws://[::1]:4000/", true},
                 {"ws://10.0.0.5/realtime", false},
                 {"ws://example.com/realtime", false},
                 {"http://127.0.0.1/", false},
                 {"not a url", false}};
    for (const auto& c : cases)
        EXPECT_EQ(dxlink_url_allowed(QString::fromLatin1(c.url)), c.ok) << c.url;
}

} // namespace
