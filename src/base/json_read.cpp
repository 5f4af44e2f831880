#include "base/json_read.h"

#include <QFile>

#include <rapidjson/error/en.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace kestrive {

using namespace Qt::StringLiterals;

QString json_error_text(const rapidjson::ParseResult& result, bool too_deep)
{
    const QString what = too_deep ? u"nesting deeper than %1 levels"_s.arg(JSON_MAX_DEPTH)
                                  : QString::fromUtf8(rapidjson::GetParseError_En(result.Code()));
    return what + u" (offset "_s + QString::number(result.Offset()) + u')';
}

namespace {

// Whether a number the double range cannot hold is below it (a zero) rather than
// above: the decimal exponent of its first significant digit is negative.
bool below_double_range(std::string_view text)
{
    std::int64_t digits_before_point = 0;
    std::int64_t zeros_after_point = 0;
    bool point = false;
    bool significant = false;
    std::size_t i = text.starts_with('-') ? 1 : 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.')
            point = true;
        else if (significant || text[i] != '0') {
            significant = true;
            digits_before_point += point ? 0 : 1;
        } else if (point) {
            ++zeros_after_point;
        }
    }
    std::int64_t exponent = 0;
    if (i < text.size()) {
        ++i;
        const bool negative = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            ++i;
        for (; i < text.size(); ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), std::int64_t(1) << 40);
        exponent = negative ? -exponent : exponent;
    }
    return (digits_before_point > 0 ? digits_before_point : -zeros_after_point) + exponent <= 0;
}

// A lone UTF-16 surrogate, which RapidJSON 1.1 lets through from a unicode
// escape of a low surrogate (DC00 to DFFF) as bytes that are not UTF-8: ED
// followed by A0 to BF.
bool has_surrogate(std::string_view text)
{
    for (std::size_t i = text.find('\xED'); i != std::string_view::npos && i + 1 < text.size();
         i = text.find('\xED', i + 1))
        if (static_cast<unsigned char>(text[i + 1]) >= 0xA0)
            return true;
    return false;
}

// What the strict reader adds to RapidJSON 1.1. Numbers reach the handler
// exactly as RapidJSON would type them, but are read here: its exact reading
// gives garbage for a zero with a large exponent ("0.0e100" read 6.5e296), NaN
// for "1e-324", and reads out of bounds for "NaNe5"; std::from_chars is exact
// and ignores the locale. Text from a unicode escape must be a character, so
// that everything read is UTF-8 and can be written back.
template <typename Handler>
class StrictValues {
public:
    explicit StrictValues(Handler& handler) : m_handler(handler) {}

    bool Null() { return m_handler.Null(); }
    bool Bool(bool b) { return m_handler.Bool(b); }
    bool Int(int i) { return m_handler.Int(i); }
    bool Uint(unsigned u) { return m_handler.Uint(u); }
    bool Int64(std::int64_t i) { return m_handler.Int64(i); }
    bool Uint64(std::uint64_t u) { return m_handler.Uint64(u); }
    bool Double(double d) { return m_handler.Double(d); }
    bool String(const char* s, rapidjson::SizeType n, bool copy)
    {
        return character_text(s, n) && m_handler.String(s, n, copy);
    }
    bool Key(const char* s, rapidjson::SizeType n, bool copy)
    {
        return character_text(s, n) && m_handler.Key(s, n, copy);
    }
    bool StartObject() { return m_handler.StartObject(); }
    bool EndObject(rapidjson::SizeType n) { return m_handler.EndObject(n); }
    bool StartArray() { return m_handler.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { return m_handler.EndArray(n); }

    bool bad_escape() const { return m_bad_escape; }

    // The text has passed the reader's own syntax and range checks.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool)
    {
        const std::string_view text(s, n);
        const bool minus = text.starts_with('-');
        const std::string_view magnitude = text.substr(minus ? 1 : 0);
        if (magnitude == "NaN")
            return m_handler.Double(std::numeric_limits<double>::quiet_NaN());
        if (magnitude == "Infinity" || magnitude == "Inf")
            return m_handler.Double(minus ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity());
        if (magnitude.empty() || magnitude.front() < '0' || magnitude.front() > '9')
            return false; // NaN or Infinity with a fraction or an exponent
        const char* end = s + n;
        if (magnitude.find_first_of(".eE") == std::string_view::npos) {
            if (minus) {
                std::int64_t i = 0;
                if (const auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end)
                    return i >= std::numeric_limits<int>::min() ? m_handler.Int(int(i)) : m_handler.Int64(i);
            } else {
                std::uint64_t u = 0;
                if (const auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end)
                    return u <= std::numeric_limits<unsigned>::max() ? m_handler.Uint(unsigned(u))
                                                                     : m_handler.Uint64(u);
            }
        }
        double d = 0.0;
        const auto r = std::from_chars(s, end, d);
        if (r.ptr != end)
            return false;
        if (r.ec == std::errc::result_out_of_range) {
            d = below_double_range(text) ? 0.0 : std::numeric_limits<double>::infinity();
            d = minus ? -d : d;
        } else if (r.ec != std::errc()) {
            return false;
        }
        return m_handler.Double(d);
    }

private:
    bool character_text(const char* s, rapidjson::SizeType n)
    {
        m_bad_escape = has_surrogate(std::string_view(s, n));
        return !m_bad_escape;
    }

    Handler& m_handler;
    bool m_bad_escape = false;
};

} // namespace

bool parse_json(std::string_view text, rapidjson::Document& doc, QString* error)
{
    rapidjson::MemoryStream memory(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
    rapidjson::ParseResult result;
    bool too_deep = false;
    bool bad_escape = false;
    auto generate = [&](rapidjson::Document& handler) {
        StrictValues<rapidjson::Document> strict(handler);
        JsonDepthLimit<StrictValues<rapidjson::Document>> limited(strict);
        rapidjson::Reader reader;
        result = reader.Parse<JSON_STRICT_FLAGS | rapidjson::kParseNumbersAsStringsFlag>(stream, limited);
        too_deep = limited.too_deep();
        bad_escape = strict.bad_escape();
        return !result.IsError();
    };
    doc.SetNull();
    doc.Populate(generate);
    if (!result.IsError())
        return true;
    doc.SetNull();
    if (error)
        *error = bad_escape
            ? u"a \\u escape that is not a character (offset "_s + QString::number(result.Offset()) + u')'
            : json_error_text(result, too_deep);
    return false;
}

nlohmann::ordered_json to_ordered_json(const rapidjson::Value& value, NonFinite non_finite)
{
    switch (value.GetType()) {
    case rapidjson::kNullType: return nullptr;
    case rapidjson::kFalseType: return false;
    case rapidjson::kTrueType: return true;
    case rapidjson::kStringType: return std::string(value.GetString(), value.GetStringLength());
    case rapidjson::kNumberType:
        if (value.IsUint64())
            return value.GetUint64();
        if (value.IsInt64())
            return value.GetInt64();
        if (non_finite == NonFinite::AsNull && !std::isfinite(value.GetDouble()))
            return nullptr;
        return value.GetDouble();
    case rapidjson::kArrayType: {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& item : value.GetArray())
            out.push_back(to_ordered_json(item, non_finite));
        return out;
    }
    case rapidjson::kObjectType: {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& member : value.GetObject())
            out[std::string(member.name.GetString(), member.name.GetStringLength())] =
                to_ordered_json(member.value, non_finite);
        return out;
    }
    }
    return nullptr;
}

nlohmann::ordered_json parse_ordered_json(std::string_view text)
{
    rapidjson::Document doc;
    QString error;
    if (!parse_json(text, doc, &error))
        throw std::runtime_error(error.toStdString());
    return to_ordered_json(doc);
}

nlohmann::ordered_json read_json_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(file.errorString().toStdString());
    // One byte past the cap tells a file that is too large. Read in steps of the
    // file's own size: one read of the cap would set aside 64 MB for a few bytes.
    QByteArray data;
    const qint64 step = std::clamp<qint64>(file.size(), 4096, JSON_FILE_MAX_BYTES) + 1;
    while (data.size() <= JSON_FILE_MAX_BYTES) {
        const QByteArray chunk = file.read(std::min(step, JSON_FILE_MAX_BYTES + 1 - data.size()));
        if (file.error() != QFileDevice::NoError)
            throw std::runtime_error(file.errorString().toStdString());
        if (chunk.isEmpty())
            break;
        data += chunk;
    }
    if (data.size() > JSON_FILE_MAX_BYTES)
        throw std::runtime_error("file is larger than " + std::to_string(JSON_FILE_MAX_BYTES >> 20) + " MB");
    return parse_ordered_json(std::string_view(data.constData(), size_t(data.size())));
}

} // namespace kestrive
