#include "app/rules/share/RuleShareFile.h"

#include "platform/foundation/BoundedJSON.h"
#include "shared/runtime/InterpreterNames.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace muvelo {
namespace {

using nlohmann::json;

struct ShareDecodeError {
    std::string detail;
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t shareDaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void shareCivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool shareIsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned shareDaysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && shareIsLeap(y) ? 29 : days[m - 1];
}

const json* shareMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string shareRequiredText(const json& object, const char* key) {
    const json* v = shareMember(object, key);
    if (v == nullptr) throw ShareDecodeError{std::string("missing \"") + key + "\""};
    if (!v->is_string()) throw ShareDecodeError{std::string("\"") + key + "\" is not a string"};
    return v->get<std::string>();
}

std::optional<std::string> shareOptionalText(const json& object, const char* key) {
    const json* v = shareMember(object, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) throw ShareDecodeError{std::string("\"") + key + "\" is not a string"};
    return v->get<std::string>();
}

bool shareOptionalFlag(const json& object, const char* key) {
    const json* v = shareMember(object, key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) throw ShareDecodeError{std::string("\"") + key + "\" is not a boolean"};
    return v->get<bool>();
}

const json& shareRequiredArray(const json& object, const char* key) {
    const json* v = shareMember(object, key);
    if (v == nullptr) throw ShareDecodeError{std::string("missing \"") + key + "\""};
    if (!v->is_array()) throw ShareDecodeError{std::string("\"") + key + "\" is not an array"};
    return *v;
}

ProxyMode shareReadMode(const std::string& text) {
    if (text == "direct") return ProxyMode::direct;
    if (text == "block" || text == "reject") return ProxyMode::block;
    return ProxyMode::proxy; // "proxy" and anything unknown: such a rule needs a proxy on import
}

AppType shareReadType(const std::string& text) { return appTypeFromRawValue(text).value_or(AppType::unknown); }

template <typename Record>
void shareReadCommon(const json& object, Record& r) {
    if (!object.is_object()) throw ShareDecodeError{"a rule is not an object"};
    r.name = shareRequiredText(object, "name");
    r.bundleID = shareRequiredText(object, "bundleID");
    r.appPath = shareOptionalText(object, "appPath");
    r.appType = shareReadType(shareRequiredText(object, "appType"));
    r.proxyMode = shareReadMode(shareRequiredText(object, "proxyMode"));
    r.targetHosts = shareOptionalText(object, "targetHosts");
    r.targetPorts = shareOptionalText(object, "targetPorts");
}

template <typename Record>
json shareWriteCommon(const Record& r) {
    json o = json::object();
    o["name"] = r.name;
    o["bundleID"] = r.bundleID;
    if (r.appPath) o["appPath"] = *r.appPath;
    o["appType"] = std::string(rawValue(r.appType));
    o["proxyMode"] = std::string(rawValue(r.proxyMode));
    if (r.targetHosts) o["targetHosts"] = *r.targetHosts;
    if (r.targetPorts) o["targetPorts"] = *r.targetPorts;
    return o;
}

bool shareIsTwoDigits(std::string_view t, std::size_t at) {
    return at + 2 <= t.size() && t[at] >= '0' && t[at] <= '9' && t[at + 1] >= '0' && t[at + 1] <= '9';
}
unsigned shareTwo(std::string_view t, std::size_t at) { return unsigned(t[at] - '0') * 10 + unsigned(t[at + 1] - '0'); }

} // namespace

RuleSharePayload RuleSharePayload::make(std::vector<SharedRuleGroup> groups, Date exportedAt) {
    bool prefix = false;
    for (const auto& g : groups) prefix = prefix || g.bundleID.find('*') != std::string::npos;
    return RuleSharePayload{prefix ? "1.2" : "1.1", exportedAt, std::move(groups)};
}

bool RuleSharePayload::isReadableVersion(std::string_view version) {
    return version == "1.0" || version == "1.1" || version == "1.2";
}

std::string RuleShareFile::internetDate(Date date) {
    const auto seconds = static_cast<std::int64_t>(std::floor(date.timeIntervalSince1970()));
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    shareCivilFromDays(days, y, m, d);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

std::optional<Date> RuleShareFile::parseInternetDate(std::string_view t) {
    // YYYY-MM-DDThh:mm:ss then Z or ±hh:mm
    if (t.size() < 20) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    }
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') return std::nullopt;
    for (std::size_t at : {5u, 8u, 11u, 14u, 17u}) {
        if (!shareIsTwoDigits(t, at)) return std::nullopt;
    }
    const std::int64_t year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    const unsigned month = shareTwo(t, 5), day = shareTwo(t, 8), hour = shareTwo(t, 11), minute = shareTwo(t, 14),
                   second = shareTwo(t, 17);
    if (month < 1 || month > 12 || day < 1 || day > shareDaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::int64_t offset = 0;
    const std::string_view zone = t.substr(19);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && shareIsTwoDigits(zone, 1) && zone[3] == ':' &&
               shareIsTwoDigits(zone, 4) && shareTwo(zone, 1) <= 23 && shareTwo(zone, 4) <= 59) {
        offset = (zone[0] == '+' ? 1 : -1) * (std::int64_t(shareTwo(zone, 1)) * 3600 + std::int64_t(shareTwo(zone, 4)) * 60);
    } else {
        return std::nullopt;
    }
    const std::int64_t seconds = shareDaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return Date::fromTimeIntervalSince1970(static_cast<double>(seconds));
}

std::string RuleShareFile::shortenedPath(std::string_view path, std::string_view home) {
    if (home.empty()) return std::string(path);
    if (path == home) return "~";
    if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
        return "~/" + std::string(path.substr(home.size() + 1));
    }
    return std::string(path);
}

std::string RuleShareFile::expandedPath(std::string_view path, std::string_view home) {
    if (path == "~" || path.starts_with("~/")) return std::string(home) + std::string(path.substr(1));
    return std::string(path);
}

std::optional<std::string> RuleShareFile::pathIdentifierPrefix(std::string_view identifier) {
    if (identifier.starts_with("dir:")) return "dir:";
    if (identifier.starts_with("cli:")) return "cli:";
    const auto colon = identifier.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name(identifier.substr(0, colon));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!normalizedInterpreterName(name)) return std::nullopt;
    return std::string(identifier.substr(0, colon + 1));
}

std::string RuleShareFile::shortenedIdentifier(std::string_view identifier, std::string_view home) {
    const auto prefix = pathIdentifierPrefix(identifier);
    if (!prefix) return std::string(identifier);
    return *prefix + shortenedPath(identifier.substr(prefix->size()), home);
}

std::string RuleShareFile::expandedIdentifier(std::string_view identifier, std::string_view home) {
    const auto prefix = pathIdentifierPrefix(identifier);
    if (!prefix) return std::string(identifier);
    return *prefix + expandedPath(identifier.substr(prefix->size()), home);
}

ProxyMode RuleShareFile::writtenMode(ProxyMode mode, std::optional<UUID> targetProxyID) {
    const auto outbound = OutboundReference::fromMode(mode, targetProxyID);
    if (outbound.isEntry()) return ProxyMode::proxy;
    return outbound.isDirect() ? ProxyMode::direct : ProxyMode::block;
}

std::string RuleShareFile::encode(const RuleSharePayload& payload) {
    json groups = json::array();
    for (const auto& g : payload.groups) {
        json o = shareWriteCommon(g);
        json children = json::array();
        for (const auto& c : g.children) children.push_back(shareWriteCommon(c));
        o["children"] = std::move(children);
        o["spawnedProcessesInherit"] = g.spawnedProcessesInherit;
        o["killSwitch"] = g.killSwitch;
        groups.push_back(std::move(o));
    }
    json top = json::object();
    top["schemaVersion"] = payload.schemaVersion;
    top["exportedAt"] = internetDate(payload.exportedAt);
    top["groups"] = std::move(groups);
    // Objects keep their keys sorted; a "/" can stand only inside a string, so every one is escaped.
    const std::string text = top.dump(2, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '/') out += "\\/";
        else out += c;
    }
    return out;
}

std::variant<RuleSharePayload, RuleShareReadFailure> RuleShareFile::decode(std::string_view text) {
    using Failure = RuleShareReadFailure;
    if (text.size() > maximumBytes) return Failure{Failure::Kind::decodingFailed, "larger than the rule file's bound"};
    JSONParseFailure parseFailure;
    const auto parsed = parseBoundedJSON(text, &parseFailure, maximumDepth);
    if (!parsed) return Failure{Failure::Kind::decodingFailed, parseFailure.description()};
    try {
        const json& top = *parsed;
        if (!top.is_object()) throw ShareDecodeError{"the file is not an object"};
        RuleSharePayload payload;
        payload.schemaVersion = shareRequiredText(top, "schemaVersion");
        const auto date = parseInternetDate(shareRequiredText(top, "exportedAt"));
        if (!date) throw ShareDecodeError{"\"exportedAt\" is not an internet date-time"};
        payload.exportedAt = *date;
        const json& groups = shareRequiredArray(top, "groups");
        for (const auto& g : groups) {
            SharedRuleGroup group;
            shareReadCommon(g, group);
            for (const auto& c : shareRequiredArray(g, "children")) {
                SharedChildRule child;
                shareReadCommon(c, child);
                group.children.push_back(std::move(child));
            }
            group.spawnedProcessesInherit = shareOptionalFlag(g, "spawnedProcessesInherit");
            group.killSwitch = shareOptionalFlag(g, "killSwitch");
            if (group.bundleID.find('*') != std::string::npos) group.appType = AppType::bundlePrefix;
            payload.groups.push_back(std::move(group));
        }
        if (!RuleSharePayload::isReadableVersion(payload.schemaVersion)) {
            return Failure{Failure::Kind::unsupportedVersion, payload.schemaVersion};
        }
        return payload;
    } catch (const ShareDecodeError& e) {
        return Failure{Failure::Kind::decodingFailed, e.detail};
    }
}

} // namespace muvelo
