/*
 * Turns JSON text or a file into an ordered_json tree. A file is read up to a size cap, its bytes
 * are parsed into a rapidjson document, and that document is then copied node by node. parse_json
 * reports failure through its return value and error text, while the two functions that return a
 * finished tree throw std::runtime_error instead.
 */
#include "app/json_read.h"

#include <QFile>

#include <rapidjson/error/en.h>

#include <cmath>
#include <stdexcept>

namespace kestrive {

using namespace Qt::StringLiterals;

QString json_error_text(const rapidjson::ParseResult& result, bool too_deep)
{
    const QString what = too_deep ? u"nesting deeper than %1 levels"_s.arg(JSON_MAX_DEPTH)
                                  : QString::fromUtf8(rapidjson::GetParseError_En(result.Code()));
    return what + u" (offset "_s + QString::number(result.Offset()) + u')';
}

bool parse_json(std::string_view text, rapidjson::Document& doc, QString* error)
{
    return parse_json_text<JSON_STRICT_FLAGS>(text, doc, error);
}

// Recurses once per nesting level, so stack use grows with the depth of the document.
nlohmann::ordered_json to_ordered_json(const rapidjson::Value& value, NonFinite non_finite)
{
    switch (value.GetType()) {
    case rapidjson::kNullType: return nullptr;
    case rapidjson::kFalseType: return false;
    case rapidjson::kTrueType: return true;
    case rapidjson::kStringType: return std::string(value.GetString(), value.GetStringLength());
    case rapidjson::kNumberType:
        // The order decides the stored type: 5 fits both tests and becomes unsigned, -5 passes
        // only the signed one, and 2.5 or an integer beyond 64 bits ends up as a double.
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
        // Members keep their document order. Assigning through the key makes a repeated name
        // overwrite the earlier value in its first position: {"a":1,"b":2,"a":3} gives a=3, b=2.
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
    // One byte past the cap tells a file that is too large.
    const QByteArray data = file.read(JSON_FILE_MAX_BYTES + 1);
    // Checked before parsing, since a failed read can return empty or partial data that would
    // otherwise be reported as a syntax error.
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(file.errorString().toStdString());
    if (data.size() > JSON_FILE_MAX_BYTES)
        throw std::runtime_error("file is larger than " + std::to_string(JSON_FILE_MAX_BYTES >> 20) + " MB");
    return parse_ordered_json(std::string_view(data.constData(), size_t(data.size())));
}

} // namespace kestrive
