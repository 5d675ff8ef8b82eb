// A JSON echo of the request, as `get?show_env=1` answers it:
//
//   {"args": {"show_env": "1", "sk": "TOKEN", "a": ["1", "2"]},
//    "headers": {"Host": "...", "Via": "1.1 proxy", "X-Forwarded-For": "198.51.100.2"},
//    "origin": "198.51.100.2, 203.0.113.7",
//    "url": "http://host/get?show_env=1&sk=TOKEN"}
//
// Qt's parser reads it (it refuses invalid UTF-8, trailing bytes and deep nesting); nothing
// here walks JSON text by hand.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include "judges/judge_reply.h"

namespace judges {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Only a body that is an object at its top level is handed to the parser.
bool LooksLikeObject(std::string_view body) {
    const size_t first = body.find_first_not_of(" \t\r\n");
    const size_t last = body.find_last_not_of(" \t\r\n");
    return first != std::string_view::npos && body[first] == '{' && body[last] == '}';
}

// "a, b" -> {"a", "b"}: the addresses in the order the judge wrote them, as written.
std::vector<std::string> SplitOrigin(const std::string& origin) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= origin.size()) {
        size_t comma = origin.find(',', at);
        if (comma == std::string::npos)
            comma = origin.size();
        size_t begin = at;
        size_t end = comma;
        while (begin < end && IsBlank(origin[begin]))
            ++begin;
        while (end > begin && IsBlank(origin[end - 1]))
            --end;
        if (end > begin)
            parts.push_back(origin.substr(begin, end - begin));
        at = comma + 1;
    }
    return parts;
}

// A string as given; an array of strings as one value, joined as repeated HTTP fields are.
// Anything else holds no text the judge saw.
std::optional<std::string> TextOf(const QJsonValue& value) {
    if (value.isString())
        return value.toString().toStdString();
    if (!value.isArray())
        return std::nullopt;
    std::string joined;
    bool any = false;
    for (const QJsonValue item : value.toArray()) {
        if (!item.isString())
            continue;
        if (any)
            joined += ", ";
        joined += item.toString().toStdString();
        any = true;
    }
    if (!any)
        return std::nullopt;
    return joined;
}

void AppendEcho(std::string& echo, const std::string& piece) {
    if (!echo.empty())
        echo += '\n';
    echo += piece;
}

}  // namespace

std::optional<JudgeView> ParseJsonEcho(std::string_view body) {
    if (!LooksLikeObject(body))
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(body.data(), static_cast<qsizetype>(body.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    const QJsonValue origin = root.value(QStringLiteral("origin"));
    if (!origin.isString())
        return std::nullopt;

    JudgeView view;
    view.kind = ReplyKind::kJsonEcho;
    view.exitTexts = SplitOrigin(origin.toString().toStdString());

    const QJsonValue headers = root.value(QStringLiteral("headers"));
    if (headers.isObject()) {
        view.showsHeaders = true;
        const QJsonObject fields = headers.toObject();
        for (auto field = fields.begin(); field != fields.end(); ++field) {
            if (std::optional<std::string> value = TextOf(field.value()))
                view.headers.push_back({field.key().toStdString(), std::move(*value)});
        }
    }

    // The query comes back twice at most: parsed in "args" and whole in "url".
    view.echoesQuery = true;
    const QJsonValue args = root.value(QStringLiteral("args"));
    if (args.isObject()) {
        const QJsonObject parameters = args.toObject();
        for (auto parameter = parameters.begin(); parameter != parameters.end(); ++parameter) {
            if (parameter.value().isArray()) {
                for (const QJsonValue item : parameter.value().toArray()) {
                    if (item.isString())
                        AppendEcho(view.queryEcho, item.toString().toStdString());
                }
            } else if (parameter.value().isString()) {
                AppendEcho(view.queryEcho, parameter.value().toString().toStdString());
            }
        }
    }
    const QJsonValue url = root.value(QStringLiteral("url"));
    if (url.isString())
        AppendEcho(view.queryEcho, url.toString().toStdString());
    return view;
}

}  // namespace judges
