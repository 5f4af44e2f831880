#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <string_view>

namespace kestrive {

// Deepest nesting any reader takes. Real frames, answers and state files stay
// within a handful of levels; the cap keeps every recursive walk of a parsed
// value (conversion, dump, copy) far from the stack's end.
inline constexpr unsigned JSON_MAX_DEPTH = 64;

// The vectorised string scanner loads aligned 16-byte blocks and may read up
// to 15 bytes past the terminating NUL; text parsed in place needs that slack.
inline constexpr qsizetype JSON_SIMD_SLACK = 16;

// Every reader: iterative (no recursion, whatever the input) and NaN/Infinity
// accepted as numbers.
inline constexpr unsigned JSON_BASE_FLAGS = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag;
// Files and REST answers: text must be UTF-8 and numbers are read exactly.
inline constexpr unsigned JSON_STRICT_FLAGS =
    JSON_BASE_FLAGS | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

// Forwards SAX events and refuses anything nested deeper than JSON_MAX_DEPTH.
template <typename Handler>
class JsonDepthLimit {
public:
    explicit JsonDepthLimit(Handler& handler) : m_handler(handler) {}

    bool Null() { return m_handler.Null(); }
    bool Bool(bool b) { return m_handler.Bool(b); }
    bool Int(int i) { return m_handler.Int(i); }
    bool Uint(unsigned u) { return m_handler.Uint(u); }
    bool Int64(std::int64_t i) { return m_handler.Int64(i); }
    bool Uint64(std::uint64_t u) { return m_handler.Uint64(u); }
    bool Double(double d) { return m_handler.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return m_handler.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return m_handler.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return m_handler.Key(s, n, copy); }
    bool StartObject() { return enter() && m_handler.StartObject(); }
    bool EndObject(rapidjson::SizeType n)
    {
        --m_depth;
        return m_handler.EndObject(n);
    }
    bool StartArray() { return enter() && m_handler.StartArray(); }
    bool EndArray(rapidjson::SizeType n)
    {
        --m_depth;
        return m_handler.EndArray(n);
    }

    bool too_deep() const { return m_too_deep; }

private:
    bool enter()
    {
        if (++m_depth <= JSON_MAX_DEPTH)
            return true;
        m_too_deep = true;
        return false;
    }

    Handler& m_handler;
    unsigned m_depth = 0;
    bool m_too_deep = false;
};

// The reader's failure in words, with where it happened.
QString json_error_text(const rapidjson::ParseResult& result, bool too_deep);

// Parses `stream` into `doc` with the depth cap; on failure `doc` is null and
// `error` says why.
template <unsigned Flags, typename Stream>
bool parse_json_stream(Stream& stream, rapidjson::Document& doc, QString* error)
{
    rapidjson::ParseResult result;
    bool too_deep = false;
    auto generate = [&](rapidjson::Document& handler) {
        JsonDepthLimit<rapidjson::Document> limited(handler);
        rapidjson::Reader reader;
        result = reader.Parse<Flags | rapidjson::kParseIterativeFlag>(stream, limited);
        too_deep = limited.too_deep();
        return !result.IsError();
    };
    doc.SetNull();
    doc.Populate(generate);
    if (!result.IsError())
        return true;
    doc.SetNull();
    if (error)
        *error = json_error_text(result, too_deep);
    return false;
}

// A whole text, read by length: it need not end in a NUL and nothing past it is read.
template <unsigned Flags>
bool parse_json_text(std::string_view text, rapidjson::Document& doc, QString* error)
{
    rapidjson::MemoryStream memory(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
    return parse_json_stream<Flags>(stream, doc, error);
}

// A whole text with JSON_STRICT_FLAGS.
bool parse_json(std::string_view text, rapidjson::Document& doc, QString* error = nullptr);

// In place over `buffer`, which must outlive `doc`; the buffer is given the
// slack the scanner reads past its end first.
template <unsigned Flags>
bool parse_json_insitu(QByteArray& buffer, rapidjson::Document& doc, QString* error)
{
    buffer.reserve(buffer.size() + JSON_SIMD_SLACK);
    rapidjson::InsituStringStream stream(buffer.data());
    return parse_json_stream<Flags | rapidjson::kParseInsituFlag>(stream, doc, error);
}

// A parsed value as the ordered JSON we hold (member order kept, the last of
// duplicate members wins, whole numbers typed as nlohmann's own reader types
// them). Non-finite numbers are kept, or become null where a caller must
// never see them as text.
enum class NonFinite { Keep, AsNull };
nlohmann::ordered_json to_ordered_json(const rapidjson::Value& value, NonFinite non_finite = NonFinite::Keep);

// Bytes to ordered JSON through parse_json; throws std::runtime_error with the
// reader's message.
nlohmann::ordered_json parse_ordered_json(std::string_view text);

// Largest JSON file read whole; the state files hold kilobytes.
inline constexpr qint64 JSON_FILE_MAX_BYTES = 64 * 1024 * 1024;
// A whole file through parse_ordered_json; throws std::runtime_error when it
// cannot be read, is larger than JSON_FILE_MAX_BYTES or does not parse.
nlohmann::ordered_json read_json_file(const QString& path);

} // namespace kestrive
