/*
 * Turns a checked proxy into a line of blank-separated fields, a compact JSON object, or a key
 * that tells proxies apart. Both output forms read the same verdict but mark a missing exit
 * address or latency differently: the line writes "-", the JSON null. Both write "Unknown" for a
 * missing country. The line replaces control characters itself, while the JSON form leaves quoting
 * to Qt's writer. No state is kept between calls.
 */
#include "cli/proxy_output.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "engine/proxy_entry.h"

namespace {

// Terminal controls become '?': C0, DEL, and C1 as UTF-8 writes them (U+0080 to U+009F),
// which some terminals obey as CSI and the like. With `blanks` set, blanks do too, so that a
// field cannot split into two.
std::string Printable(const std::string& text, bool blanks) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0085 arrives as the bytes C2 85 and leaves as one '?'; the extra step past the second
        // byte keeps that byte from being handled again. C2 A0 lies outside the range, so both its
        // bytes are copied.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else if (c < 0x20 || c == 0x7F || (blanks && c == ' ')) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// An empty text still fills its place, so a script can split the line by position.
std::string Field(const std::string& text) {
    return text.empty() ? "-" : Printable(text, true);
}

QJsonValue StringOrNull(const std::string& text) {
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(text));
}

std::string CountryName(const std::string& country) {
    return country.empty() ? "Unknown" : country;
}

}  // namespace

std::string FormatProxyLine(const ReportedProxy& proxy) {
    const CheckVerdict& verdict = proxy.verdict;
    // Zero is a measured time and prints as "0ms"; only a negative latency counts as unknown.
    const std::string latency =
        verdict.latencyMs >= 0 ? std::to_string(verdict.latencyMs) + "ms" : "-";
    // The country alone keeps its blanks, which is why it has to stay the last field.
    return Field(proxy.address) + " " + std::to_string(proxy.port) + " " +
           Field(ProxyTypeText(proxy.type)) + " " + CheckLevelName(verdict.level) + " " +
           (verdict.verified ? "verified" : "unverified") + " " + latency + " " +
           Field(verdict.exitAddress) + " " + Printable(CountryName(proxy.country), false);
}

std::string FormatProxyJson(const ReportedProxy& proxy) {
    const CheckVerdict& verdict = proxy.verdict;
    QJsonObject object;
    object.insert(QStringLiteral("address"), QString::fromStdString(proxy.address));
    object.insert(QStringLiteral("port"), proxy.port);
    object.insert(QStringLiteral("type"), QString::fromStdString(ProxyTypeText(proxy.type)));
    object.insert(QStringLiteral("level"), QString::fromLatin1(CheckLevelName(verdict.level)));
    object.insert(QStringLiteral("verified"), verdict.verified);
    object.insert(QStringLiteral("latency_ms"), verdict.latencyMs >= 0
                                                    ? QJsonValue(verdict.latencyMs)
                                                    : QJsonValue(QJsonValue::Null));
    object.insert(QStringLiteral("exit"), StringOrNull(verdict.exitAddress));
    object.insert(QStringLiteral("country"), QString::fromStdString(CountryName(proxy.country)));
    object.insert(QStringLiteral("country_code"), StringOrNull(verdict.countryCode));
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

std::string ProxyKey(const ReportedProxy& proxy) {
    return proxy.address + " " + std::to_string(proxy.port) + " " + std::to_string(proxy.type);
}
