#pragma once
// The broker's answers wrap their payload in a `data` object; both the token
// and the account readers unwrap it with the same bounded parse and texts.

#include "base/json_read.h"

#include <QByteArray>
#include <QString>

#include <rapidjson/document.h>

#include <stdexcept>
#include <string_view>

namespace kestrive {

// The answer's `data` object, parsed into `doc`; throws std::runtime_error with the text to show.
inline const rapidjson::Value& answer_data(const QByteArray& body, rapidjson::Document& doc)
{
    QString error;
    if (!parse_json(std::string_view(body.constData(), size_t(body.size())), doc, &error))
        throw std::runtime_error("the answer is not valid JSON: " + error.toStdString());
    if (!doc.IsObject())
        throw std::runtime_error("the answer is not a JSON object");
    const auto data = doc.FindMember("data");
    if (data == doc.MemberEnd() || !data->value.IsObject())
        throw std::runtime_error("the answer has no data object");
    return data->value;
}

} // namespace kestrive
