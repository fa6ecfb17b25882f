#include "app/entities/SubscriptionUsage.h"

#include "app/entities/SubscriptionDates.h"
#include "shared/filters/UnicodeText.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace muvelo {

namespace {

std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The standard text of a double: optional sign, digits with an optional point, an optional exponent;
// hexadecimal forms too; the words of infinity and not-a-number read, and the caller refuses them.
std::optional<double> readDouble(std::string_view text) {
    if (text.empty() || text.size() > 400) return std::nullopt;
    const std::string copy(text);
    const char first = copy[0];
    if (first != '+' && first != '-' && first != '.' && (first < '0' || first > '9')) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

} // namespace

std::optional<std::int64_t> SubscriptionUsage::readNumber(std::string_view text) {
    text = trimSpacesAndTabs(text);
    if (text.empty()) return std::nullopt;
    {
        std::string_view digits = text;
        bool negative = false;
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
            std::int64_t value = 0;
            const std::string signedText = (negative ? "-" : "") + std::string(digits);
            auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
            if (error == std::errc() && end == signedText.data() + signedText.size()) {
                if (value < 0) return std::nullopt;
                return value;
            }
        }
    }
    auto value = readDouble(text);
    if (!value || !std::isfinite(*value) || *value < 0 || *value >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::optional<SubscriptionUsage> SubscriptionUsage::fromHeaderValue(std::string_view value) {
    std::optional<std::int64_t> upload, download, total, expire;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        std::string_view piece = value.substr(start, end - start);
        start = end + 1;
        // The first "=" after a non-empty key: leading "=" signs are skipped.
        std::size_t keyStart = 0;
        while (keyStart < piece.size() && piece[keyStart] == '=') ++keyStart;
        const std::size_t equals = piece.find('=', keyStart);
        if (piece.empty() || equals == std::string_view::npos) continue;
        const std::string_view rawKey = piece.substr(keyStart, equals - keyStart);
        const std::string_view rawValue = piece.substr(equals + 1);
        if (rawKey.empty() || rawValue.empty()) continue;
        auto number = readNumber(rawValue);
        if (!number) continue;
        const std::string key = unicode::lowercased(trimSpacesAndTabs(rawKey));
        if (key == "upload") upload = number;
        else if (key == "download") download = number;
        else if (key == "total") total = number;
        else if (key == "expire") expire = number;
    }
    if (!upload && !download && !total && !expire) return std::nullopt;
    SubscriptionUsage usage;
    usage.uploadBytes = upload;
    usage.downloadBytes = download;
    if (total && *total > 0) usage.totalBytes = total;
    if (expire && *expire > 0) usage.expiresAt = Date::fromTimeIntervalSince1970(static_cast<double>(*expire));
    return usage;
}

void to_json(nlohmann::json& json, const SubscriptionUsage& usage) {
    json = nlohmann::json::object();
    if (usage.uploadBytes) json["uploadBytes"] = *usage.uploadBytes;
    if (usage.downloadBytes) json["downloadBytes"] = *usage.downloadBytes;
    if (usage.totalBytes) json["totalBytes"] = *usage.totalBytes;
    if (usage.expiresAt) json["expiresAt"] = subscriptiondates::iso8601(*usage.expiresAt);
}

void from_json(const nlohmann::json& json, SubscriptionUsage& usage) {
    usage = SubscriptionUsage{};
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "a usage is an object", &json);
    auto number = [&](const char* key, std::optional<std::int64_t>& field) {
        if (auto it = json.find(key); it != json.end() && !it->is_null()) field = it->get<std::int64_t>();
    };
    number("uploadBytes", usage.uploadBytes);
    number("downloadBytes", usage.downloadBytes);
    number("totalBytes", usage.totalBytes);
    if (auto it = json.find("expiresAt"); it != json.end() && !it->is_null()) {
        auto date = subscriptiondates::fromISO8601(it->get<std::string>());
        if (!date) throw nlohmann::json::type_error::create(302, "expiresAt is not an ISO-8601 date", &json);
        usage.expiresAt = *date;
    }
}

} // namespace muvelo
