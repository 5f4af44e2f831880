/*
 * Builds the JSON frames sent over a DXLink connection and decodes received frames into a quote
 * map. Outgoing messages share object_message, which writes the type and channel and lets a
 * callback add the rest. Incoming text goes through parse_frame or parse_frame_insitu.
 * install_event_fields then records the field order the server announced, which decode_feed_data
 * needs to cut compact arrays into events; compact data of a type without a recorded order is
 * skipped. Further helpers pick the token and URL out of a record, decide which URLs are
 * acceptable and word socket errors.
 */
#include "stream/dxlink.h"

#include "base/applog.h"
#include "base/json_read.h"

#include <QHostAddress>
#include <QMetaEnum>
#include <QUrl>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cmath>

namespace kestrive {

using namespace Qt::StringLiterals;

namespace {

// Socket text arrives as QString, so it is valid UTF-8 already; prices need
// no more than the fast number reader.
constexpr unsigned FRAME_FLAGS = JSON_BASE_FLAGS;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

QString to_qstring(const rapidjson::StringBuffer& buffer)
{
    return QString::fromUtf8(buffer.GetString(), static_cast<qsizetype>(buffer.GetSize()));
}

// A record value as text: strings as they are, other scalars in JSON form.
QString value_text(const QuoteTokenRecord& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // Never throws: bytes that are not UTF-8 are replaced, not reported.
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The order of keys sets the priority. A key whose value is null or an empty string is passed
// over, so a later key can still supply the text.
std::pair<QString, QString> first_present(const QuoteTokenRecord& record, const QStringList& keys)
{
    if (!record.is_object())
        return {};
    for (const QString& key : keys) {
        const auto it = record.find(key.toStdString());
        if (it == record.end())
            continue;
        QString text = value_text(*it);
        if (!text.isEmpty())
            return {key, text};
    }
    return {};
}

void write_string(Writer& w, std::string_view s)
{
    // The length is passed because a string_view need not end in a null character.
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// The callback writes into an object that is still open, so it must add names and values in pairs
// and close whatever it opens. With an empty callback, type "X" and channel 3, the result is
// {"type":"X","channel":3}.
template <typename Fill>
QString object_message(std::string_view type, int channel, Fill&& fill)
{
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    write_string(w, "type");
    write_string(w, type);
    write_string(w, "channel");
    w.Int(channel);
    fill(w);
    w.EndObject();
    return to_qstring(buffer);
}

// The view points into the parsed document and is good only as long as that is. The caller must
// have checked that the value is a string.
std::string_view string_of(const rapidjson::Value& v)
{
    return {v.GetString(), v.GetStringLength()};
}

QString qstring_of(const rapidjson::Value& v)
{
    return QString::fromUtf8(v.GetString(), static_cast<qsizetype>(v.GetStringLength()));
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads a whole text as one number. from_chars accepts neither leading blanks nor a plus sign, so
// both are taken off first: " +1.25 " gives 1.25, while "1.25x" is refused because the parse stops
// before the end. Texts for infinity or NaN may get through here, and quote_float refuses them.
std::optional<double> number_from_text(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // With the plus gone, "+-3" would otherwise read as -3.
        if (!s.empty() && (s.front() == '-' || s.front() == '+'))
            return std::nullopt;
    }
    if (s.empty())
        return std::nullopt;
    double out = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return out;
}

// The position of each wanted field inside one compact group; -1 means the announced field list
// does not have it.
struct EventLayout {
    int symbol = -1;
    int bid = -1;
    int ask = -1;
    int last = -1;
    int open_interest = -1;
};

enum class EventKind { Other, Quote, Trade, Summary };

EventKind kind_of(std::string_view type)
{
    if (type == "Quote")
        return EventKind::Quote;
    if (type == "Trade")
        return EventKind::Trade;
    if (type == "Summary")
        return EventKind::Summary;
    return EventKind::Other;
}

// The hot-path form of quote_float: numbers are by far the common case.
inline bool price_of(const rapidjson::Value* v, double& out)
{
    // Zero is a valid price, negative and non-finite values are not. On failure out keeps its old
    // value, so apply_update can pass the field of the update directly.
    if (v->IsNumber()) {
        const double d = v->GetDouble();
        if (!std::isfinite(d) || d < 0.0)
            return false;
        out = d;
        return true;
    }
    const auto parsed = quote_float(v);
    if (!parsed)
        return false;
    out = *parsed;
    return true;
}

// The fields of one event; null where the event type has no such field.
struct EventValues {
    const rapidjson::Value* symbol = nullptr;
    const rapidjson::Value* bid = nullptr;
    const rapidjson::Value* ask = nullptr;
    const rapidjson::Value* last = nullptr;
    const rapidjson::Value* open_interest = nullptr;
};

// Applies one decoded event; the update carries only the fields that had a value.
bool apply_update(QuoteMap& quotes, const EventValues& e, QSet<QString>* touched, SymbolCache* cache)
{
    // Without a non-empty text symbol there is no key to file the event under.
    if (!e.symbol || !e.symbol->IsString() || e.symbol->GetStringLength() == 0)
        return false;
    Quote update;
    if (e.bid && price_of(e.bid, update.bid))
        update.provided.bid = true;
    if (e.ask && price_of(e.ask, update.ask))
        update.provided.ask = true;
    if (e.last && price_of(e.last, update.last))
        update.provided.last = true;
    if (e.open_interest)
        update.open_interest = open_interest_value(e.open_interest);
    // Leaving before the map is touched keeps an event without usable values from creating an
    // empty quote for its symbol.
    if (update.provided.empty() && !update.open_interest)
        return false;
    // With a cache, repeated events for a symbol share one QString instead of converting the UTF-8
    // each time.
    const QString key = cache ? cache->get(string_of(*e.symbol)) : qstring_of(*e.symbol);
    quotes[key].merge(update);
    if (touched)
        touched->insert(key);
    return true;
}

// Null stands for an absent member; a member that is present with a JSON null still gives a
// pointer. The value passed in must be an object.
const rapidjson::Value* member(const rapidjson::Value& obj, const char* name)
{
    const auto it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

bool apply_full_event(const rapidjson::Value& obj, QuoteMap& quotes, QSet<QString>* touched, SymbolCache* cache)
{
    // A text eventType wins over type. If neither is there, the type stays empty and the event is
    // dropped as Other.
    std::string_view type;
    if (const auto* t = member(obj, "eventType"); t && t->IsString())
        type = string_of(*t);
    else if (const auto* t2 = member(obj, "type"); t2 && t2->IsString())
        type = string_of(*t2);
    EventValues e;
    e.symbol = member(obj, "eventSymbol");
    switch (kind_of(type)) {
    case EventKind::Quote:
        e.bid = member(obj, "bidPrice");
        e.ask = member(obj, "askPrice");
        break;
    case EventKind::Trade: e.last = member(obj, "price"); break;
    case EventKind::Summary: e.open_interest = member(obj, "openInterest"); break;
    case EventKind::Other: return false;
    }
    return apply_update(quotes, e, touched, cache);
}

// Decodes a flat array in which events of one type follow each other without separators. With the
// fields eventSymbol, bidPrice, askPrice and the values "A",1,2,"B",3,4, the width is 3 and the
// groups start at 0 and 3. The result is the number of groups that changed a quote, so a group
// without a usable value is not counted.
int apply_compact(std::string_view type, const rapidjson::Value& values, const FieldMap& fields, QuoteMap& quotes,
                  QSet<QString>* touched, SymbolCache* cache)
{
    const auto it = fields.find(type);
    if (it == fields.end() || it->second.empty())
        return 0;
    const EventKind kind = kind_of(type);
    if (kind == EventKind::Other)
        return 0;
    const auto& names = it->second;
    EventLayout layout;
    // The names are matched once per array, not once per event. A name that is not wanted leaves
    // the layout alone but still counts toward the width, which keeps the later groups aligned.
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        const std::string& n = names[static_cast<size_t>(i)];
        if (n == "eventSymbol")
            layout.symbol = i;
        else if (kind == EventKind::Quote && n == "bidPrice")
            layout.bid = i;
        else if (kind == EventKind::Quote && n == "askPrice")
            layout.ask = i;
        else if (kind == EventKind::Trade && n == "price")
            layout.last = i;
        else if (kind == EventKind::Summary && n == "openInterest")
            layout.open_interest = i;
    }
    if (layout.symbol < 0)
        return 0;
    const rapidjson::SizeType width = static_cast<rapidjson::SizeType>(names.size());
    const rapidjson::SizeType count = values.Size();
    int applied = 0;
    // The division is sound because an empty field list has already returned. The sum is an upper
    // bound, reached when each group brings a new symbol.
    quotes.reserve(quotes.size() + count / width);
    // A cut-off last group is left out: with width 3 and 7 values, the groups at 0 and 3 are read,
    // and 6 stops the loop because 9 exceeds 7.
    for (rapidjson::SizeType start = 0; start + width <= count; start += width) {
        const rapidjson::Value* group = &values[start];
        auto at = [group](int idx) -> const rapidjson::Value* { return idx < 0 ? nullptr : group + idx; };
        const EventValues e{at(layout.symbol), at(layout.bid), at(layout.ask), at(layout.last),
                            at(layout.open_interest)};
        if (apply_update(quotes, e, touched, cache))
            ++applied;
    }
    return applied;
}

QString error_kind_name(QAbstractSocket::SocketError kind)
{
    // valueToKey gives null for a number that the enum does not name.
    const char* key = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(kind);
    return key ? QString::fromLatin1(key) : QStringLiteral("UnknownSocketError");
}

} // namespace

QString record_keys(const QuoteTokenRecord& record)
{
    QStringList keys;
    if (record.is_object()) {
        for (auto it = record.begin(); it != record.end(); ++it)
            keys << QString::fromStdString(it.key());
    }
    return u"["_s % keys.join(u", "_s) % u"]"_s;
}

QString extract_token(const QuoteTokenRecord& record)
{
    const auto [key, token] = first_present(record, TOKEN_KEYS);
    if (token.isEmpty()) {
        log().error(u"No token key found in token_data. Keys present: "_s % record_keys(record));
        return {};
    }
    // The key and the length are enough to diagnose a wrong record, and the token itself stays out
    // of the log.
    log().info(u"DXLink token found under key='"_s % key % u"' (length="_s % QString::number(token.size()) % u")"_s);
    return token;
}

QString extract_url(const QuoteTokenRecord& record)
{
    const auto [key, url] = first_present(record, URL_KEYS);
    if (url.isEmpty()) {
        log().error(u"No URL key found in token_data. Keys present: "_s % record_keys(record));
        return {};
    }
    log().info(u"DXLink URL found under key='"_s % key % u"': "_s % url);
    return url;
}

// The first message of the DXLink handshake; authorisation, the channel request, the feed set-up
// and the subscriptions follow it. One constant feeds both timeout fields, so a change to it moves
// them together.
QString setup_message()
{
    return object_message("SETUP", DXLINK_CONTROL_CHANNEL, [](Writer& w) {
        write_string(w, "keepaliveTimeout");
        w.Int(DXLINK_KEEPALIVE_TIMEOUT);
        write_string(w, "acceptKeepaliveTimeout");
        w.Int(DXLINK_KEEPALIVE_TIMEOUT);
        write_string(w, "version");
        write_string(w, "0.1");
    });
}

QString auth_message(const QString& token)
{
    // The writer takes a view of these bytes, so they need a named owner that lives until
    // object_message has returned.
    const QByteArray utf8 = token.toUtf8();
    return object_message("AUTH", DXLINK_CONTROL_CHANNEL, [&](Writer& w) {
        write_string(w, "token");
        write_string(w, std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    });
}

// Opens the channel that the feed set-up and subscription frames below refer to, so it has to be
// sent before them.
QString channel_request_message()
{
    return object_message("CHANNEL_REQUEST", DXLINK_FEED_CHANNEL, [](Writer& w) {
        write_string(w, "service");
        write_string(w, "FEED");
        write_string(w, "parameters");
        w.StartObject();
        write_string(w, "contract");
        write_string(w, "AUTO");
        w.EndObject();
    });
}

// Asks for compact data and names the fields wanted for each event type. This is a request only:
// decoding follows the order in the server's eventFields, as stored by install_event_fields. A
// field added here also needs a case in apply_compact, otherwise it merely widens the group.
QString FEED_SETUP()
{
    return object_message("FEED_SETUP", DXLINK_FEED_CHANNEL, [](Writer& w) {
        write_string(w, "acceptAggregationPeriod");
        w.Double(AGGREGATION_PERIOD);
        write_string(w, "acceptDataFormat");
        write_string(w, "COMPACT");
        write_string(w, "acceptEventFields");
        w.StartObject();
        write_string(w, "Quote");
        w.StartArray();
        for (const char* f : {"eventSymbol", "bidPrice", "askPrice"})
            write_string(w, f);
        w.EndArray();
        write_string(w, "Trade");
        w.StartArray();
        for (const char* f : {"eventSymbol", "price"})
            write_string(w, f);
        w.EndArray();
        write_string(w, "Summary");
        w.StartArray();
        // If the server keeps this order, a Summary group is three wide, with the symbol at 1 and
        // the open interest at 2. The eventType at 0 is stepped over.
        for (const char* f : {"eventType", "eventSymbol", "openInterest"})
            write_string(w, f);
        w.EndArray();
        w.EndObject();
    });
}

QString keepalive_message()
{
    return object_message("KEEPALIVE", DXLINK_CONTROL_CHANNEL, [](Writer&) {});
}

namespace {

// Both members are borrowed pointers. The lists the symbols come from must outlive the entries,
// which holds here because the frames are built before the calling function returns.
struct SubscriptionEntry {
    const char* type;
    const QString* symbol;
};

// `member` ("add" or "remove") frames of at most `chunk` entries.
QStringList subscription_frames_of(const char* member, const std::vector<SubscriptionEntry>& entries, int chunk)
{
    // A chunk of 0 would leave start where it is and the loop would not end, so a frame takes at
    // least one entry.
    chunk = std::max(1, chunk);
    QStringList frames;
    // Five entries with a chunk of 2 make frames of 2, 2 and 1; no entries make no frames.
    for (size_t start = 0; start < entries.size(); start += static_cast<size_t>(chunk)) {
        const size_t end = std::min(entries.size(), start + static_cast<size_t>(chunk));
        frames << object_message("FEED_SUBSCRIPTION", DXLINK_FEED_CHANNEL, [&](Writer& w) {
            write_string(w, member);
            w.StartArray();
            for (size_t i = start; i < end; ++i) {
                const QByteArray sym = entries[i].symbol->toUtf8();
                w.StartObject();
                write_string(w, "type");
                write_string(w, entries[i].type);
                write_string(w, "symbol");
                write_string(w, std::string_view(sym.constData(), static_cast<size_t>(sym.size())));
                w.EndObject();
            }
            w.EndArray();
        });
    }
    return frames;
}

} // namespace

QStringList subscription_frames(const QStringList& quote_symbols, const QStringList& trade_symbols,
                                const QStringList& summary_symbols, int chunk)
{
    // The three lists are joined before they are cut, so one frame can mix event types and fewer
    // frames are left partly filled.
    std::vector<SubscriptionEntry> entries;
    entries.reserve(static_cast<size_t>(quote_symbols.size() + trade_symbols.size() + summary_symbols.size()));
    for (const QString& s : quote_symbols)
        entries.push_back({"Quote", &s});
    for (const QString& s : trade_symbols)
        entries.push_back({"Trade", &s});
    for (const QString& s : summary_symbols)
        entries.push_back({"Summary", &s});
    return subscription_frames_of("add", entries, chunk);
}

QStringList summary_removal_frames(const QStringList& symbols, int chunk)
{
    std::vector<SubscriptionEntry> entries;
    entries.reserve(static_cast<size_t>(symbols.size()));
    for (const QString& s : symbols)
        entries.push_back({"Summary", &s});
    return subscription_frames_of("remove", entries, chunk);
}

namespace {

// A parsed frame is usable only as a JSON object; the error says why not.
bool frame_is_object(const rapidjson::Document& doc, QString* error)
{
    if (!doc.IsObject()) {
        if (error)
            *error = QStringLiteral("message is not a JSON object");
        return false;
    }
    return true;
}

} // namespace

// The object check runs only after a successful parse, so a parser error is not overwritten by the
// message about objects.
bool parse_frame(const QByteArray& utf8, rapidjson::Document& doc, QString* error)
{
    return parse_json_text<FRAME_FLAGS>(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), doc,
                                        error)
        && frame_is_object(doc, error);
}

// Parsing in place rewrites the buffer, and strings in doc point into it. The caller must keep
// utf8 alive and unchanged for as long as doc is read, and cannot use its text afterwards.
bool parse_frame_insitu(QByteArray& utf8, rapidjson::Document& doc, QString* error)
{
    return parse_json_insitu<FRAME_FLAGS>(utf8, doc, error) && frame_is_object(doc, error);
}

// An empty view covers a message that is no object as well as a type that is missing or not text.
// Otherwise the view borrows from msg.
std::string_view message_type(const rapidjson::Value& msg)
{
    if (!msg.IsObject())
        return {};
    const auto* t = member(msg, "type");
    return (t && t->IsString()) ? string_of(*t) : std::string_view();
}

std::optional<int> message_channel(const rapidjson::Value& msg)
{
    if (!msg.IsObject())
        return std::nullopt;
    const auto* c = member(msg, "channel");
    if (c && c->IsInt())
        return c->GetInt();
    // A whole number written as 3.0 is not an int to the parser but still names channel 3, while
    // 3.5 is refused. The bound keeps the conversion within the range of int.
    if (c && c->IsNumber()) {
        const double d = c->GetDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e9)
            return static_cast<int>(d);
    }
    return std::nullopt;
}

QString message_text(const rapidjson::Value& msg, const char* name)
{
    if (!msg.IsObject())
        return {};
    const auto* v = member(msg, name);
    if (!v || v->IsNull())
        return {};
    // Text comes back without quotes, other values in their JSON form; an absent or null member
    // has already given an empty string.
    return v->IsString() ? qstring_of(*v) : json_text(*v);
}

QString json_text(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    // By default the writer gives up on a NaN or infinity, which would leave the text cut off at
    // that point. The flag makes it write them out.
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteNanAndInfFlag>
        w(buffer);
    value.Accept(w);
    return to_qstring(buffer);
}

// Takes over the field order the server announces per event type. Types that the message does not
// mention keep the list they had, and the result is true once at least one list was replaced.
bool install_event_fields(const rapidjson::Value& msg, FieldMap& fields)
{
    const auto* ef = msg.IsObject() ? member(msg, "eventFields") : nullptr;
    if (!ef || !ef->IsObject() || ef->MemberCount() == 0)
        return false;
    bool any = false;
    for (auto it = ef->MemberBegin(); it != ef->MemberEnd(); ++it) {
        if (!it->value.IsArray())
            continue;
        std::vector<std::string> names;
        names.reserve(it->value.Size());
        bool all_text = true;
        for (const auto& n : it->value.GetArray()) {
            all_text = all_text && n.IsString();
            if (all_text)
                names.emplace_back(string_of(n));
        }
        // A list that is not all names would garble every later event of the type: keep the old one.
        if (!all_text)
            continue;
        // The new list replaces the old one whole. An empty list is stored too, and apply_compact
        // then skips that type.
        fields[std::string(string_of(it->name))] = std::move(names);
        any = true;
    }
    return any;
}

QString field_map_keys(const FieldMap& fields)
{
    QStringList keys;
    for (const auto& [type, names] : fields)
        keys << QString::fromStdString(type);
    return u"["_s % keys.join(u", "_s) % u"]"_s;
}

// Accepts a number or a text holding one: 12.5 and "12.50" give the same value and 0 is kept,
// while -1, "NaN", null and other JSON types give nullopt.
std::optional<double> quote_float(const rapidjson::Value* value)
{
    if (!value)
        return std::nullopt;
    double d = 0.0;
    if (value->IsNumber()) {
        d = value->GetDouble();
    } else if (value->IsString()) {
        const auto parsed = number_from_text(string_of(*value));
        if (!parsed)
            return std::nullopt;
        d = *parsed;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d) || d < 0.0)
        return std::nullopt;
    return d;
}

std::optional<double> quote_float(const rapidjson::Value& value)
{
    return quote_float(&value);
}

std::optional<qint64> open_interest_value(const rapidjson::Value* value)
{
    // Integers are checked as integers, without a detour through double.
    if (value && value->IsInt64()) {
        const int64_t n = value->GetInt64();
        return n >= 0 && n <= MAX_OPEN_INTEREST ? std::optional<qint64>(n) : std::nullopt;
    }
    // Fractions and numeric texts come this way and are rounded, so "1250.6" becomes 1251. The
    // upper bound is tested first because llround has no defined result for a value outside its
    // range.
    const std::optional<double> d = quote_float(value);
    if (!d || *d > double(MAX_OPEN_INTEREST))
        return std::nullopt;
    return static_cast<qint64>(std::llround(*d));
}

// Walks a mixed array in which compact data is a type name followed by its value array, and a full
// event is an object of its own. The count is of events, not symbols: two quotes for one symbol
// add 2 but leave one name in touched.
int decode_feed_data(const rapidjson::Value& data, const FieldMap& fields, QuoteMap& quotes, QSet<QString>* touched,
                     SymbolCache* symbols)
{
    if (!data.IsArray())
        return 0;
    int applied = 0;
    const rapidjson::SizeType n = data.Size();
    rapidjson::SizeType i = 0;
    while (i < n) {
        const rapidjson::Value& item = data[i];
        if (item.IsString()) {
            ++i;
            // A name without an array behind it is skipped alone, so whatever follows is still
            // examined as an item in its own right. For ["Quote", ["A",1,2]] the index goes from 0
            // to 1 to 2.
            if (i < n && data[i].IsArray()) {
                applied += apply_compact(string_of(item), data[i], fields, quotes, touched, symbols);
                ++i;
            }
        } else if (item.IsObject()) {
            if (apply_full_event(item, quotes, touched, symbols))
                ++applied;
            ++i;
        } else {
            ++i;
        }
    }
    return applied;
}

QString SymbolCache::get(std::string_view utf8)
{
    // The probe borrows the bytes without copying them, so a hit costs no allocation for the key.
    const QByteArray probe = QByteArray::fromRawData(utf8.data(), static_cast<qsizetype>(utf8.size()));
    const auto it = m_map.constFind(probe);
    if (it != m_map.cend())
        return it.value();
    // A feed only sends what was subscribed; the cap guards against one that does not.
    if (m_map.size() >= 50000)
        m_map.clear();
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    // The stored key gets its own copy of the bytes. Inserting the probe would leave the map
    // pointing into a frame buffer that is soon gone.
    m_map.insert(QByteArray(utf8.data(), static_cast<qsizetype>(utf8.size())), text);
    return text;
}

QSet<QString> parse_feed_data(const rapidjson::Value& data, const FieldMap& fields, QuoteMap& quotes)
{
    // This form decodes without a symbol cache and returns the symbols touched instead of the
    // event count.
    QSet<QString> touched;
    decode_feed_data(data, fields, quotes, &touched);
    return touched;
}

// Short wording for a connection error. A close by the server gets a fixed sentence, and its text
// appears only in ws_error_repr; other errors use their own text, or the name of the error kind
// when that text is blank.
QString describe_ws_error(const WsError& error)
{
    if (error.close_frame)
        return QStringLiteral("connection closed by server");
    const QString text = error.text.trimmed();
    return text.isEmpty() ? error_kind_name(error.kind) : text;
}

// Keeps the kind and the text together, for example ConnectionRefusedError(Connection refused).
QString ws_error_repr(const WsError& error)
{
    if (error.close_frame)
        return u"WebSocketConnectionClosed(opcode=8, "_s % error.text.trimmed() % u")"_s;
    return error_kind_name(error.kind) % u"("_s % error.text.trimmed() % u")"_s;
}

} // namespace kestrive

namespace kestrive {

// TLS is accepted for any host, plain ws only for this machine, and other schemes are refused. The
// token is sent over this connection, so without TLS it would cross the network readable.
bool dxlink_url_allowed(const QString& url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme == u"wss")
        return true;
    if (scheme != u"ws")
        return false;
    const QString host = parsed.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // QHostAddress parses literal addresses and looks nothing up. Any other host name therefore
    // gives a null address and is refused, even if it would resolve to this machine.
    const QHostAddress addr(host);
    return !addr.isNull() && addr.isLoopback();
}

QString insecure_url_message(const QString& url)
{
    return QStringLiteral("Refusing DXLink URL without TLS to a non-local host: ") + url;
}

} // namespace kestrive
