/*
 * Turns rule groups into JSON text and back. encode and decode each run groups and child rules
 * through one shared template for their common fields. decode bounds the size and nesting depth
 * first and then reads through helpers that throw, turning what they throw into a returned
 * failure. The path, identifier and mode helpers are not applied by either, so a caller shortens
 * or expands texts itself around the conversion.
 */
#include "app/rules/share/RuleShareFile.h"

#include "platform/foundation/BoundedJSON.h"
#include "platform/foundation/InternetDate.h"
#include "shared/runtime/InterpreterNames.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace muvelo {
namespace {

using nlohmann::json;

// Thrown by the reading helpers and caught in decode; those helpers must therefore run inside its
// try block.
struct ShareDecodeError {
    std::string detail;
};

// A JSON null counts as absent, so a required field holding null is reported as missing. The
// pointer leads into the parsed document and is valid only as long as that document is.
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
    // Optional means the key may be absent; a value of the wrong type still fails the whole file.
    if (!v->is_string()) throw ShareDecodeError{std::string("\"") + key + "\" is not a string"};
    return v->get<std::string>();
}

bool shareOptionalFlag(const json& object, const char* key) {
    const json* v = shareMember(object, key);
    // A file without the key reads as false, so leaving a flag out and switching it off are the
    // same.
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
    // "reject" is accepted as a second spelling on reading.
    if (text == "block" || text == "reject") return ProxyMode::block;
    return ProxyMode::proxy; // "proxy" and anything unknown: such a rule needs a proxy on import
}

// An unrecognised type does not fail the file; the rule is kept with type unknown.
AppType shareReadType(const std::string& text) { return appTypeFromRawValue(text).value_or(AppType::unknown); }

template <typename Record>
void shareReadCommon(const json& object, Record& r) {
    // Array elements may be any JSON value, so this test has to come before the first member
    // lookup.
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
    // An absent optional leaves its key out instead of writing null; shareOptionalText reads it
    // back as absent.
    if (r.appPath) o["appPath"] = *r.appPath;
    o["appType"] = std::string(rawValue(r.appType));
    o["proxyMode"] = std::string(rawValue(r.proxyMode));
    if (r.targetHosts) o["targetHosts"] = *r.targetHosts;
    if (r.targetPorts) o["targetPorts"] = *r.targetPorts;
    return o;
}


} // namespace

RuleSharePayload RuleSharePayload::make(std::vector<SharedRuleGroup> groups, Date exportedAt) {
    bool prefix = false;
    // One group whose bundleID holds a "*" is enough: "com.a" together with "com.b.*" makes the
    // file "1.2". Child rules are not looked at.
    for (const auto& g : groups) prefix = prefix || g.bundleID.find('*') != std::string::npos;
    return RuleSharePayload{prefix ? "1.2" : "1.1", exportedAt, std::move(groups)};
}

bool RuleSharePayload::isReadableVersion(std::string_view version) {
    return version == "1.0" || version == "1.1" || version == "1.2";
}

std::string RuleShareFile::internetDate(Date date) { return internetdate::format(date); }

std::optional<Date> RuleShareFile::parseInternetDate(std::string_view text) {
    return internetdate::parse(text, internetdate::Zone::anyOffset);
}

std::string RuleShareFile::shortenedPath(std::string_view path, std::string_view home) {
    // An empty home would otherwise match the start of each absolute path and turn "/etc/x" into
    // "~/etc/x".
    if (home.empty()) return std::string(path);
    if (path == home) return "~";
    // The character after the home text must be a slash. With home "/home/u", "/home/u/x" becomes
    // "~/x" while "/home/u2/x" stays as it is.
    if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
        return "~/" + std::string(path.substr(home.size() + 1));
    }
    return std::string(path);
}

std::string RuleShareFile::expandedPath(std::string_view path, std::string_view home) {
    // Dropping only the "~" keeps the slash, so "~/x" becomes "/home/u/x". A form such as
    // "~other/x" is left alone.
    if (path == "~" || path.starts_with("~/")) return std::string(home) + std::string(path.substr(1));
    return std::string(path);
}

// Returns the part of an identifier, colon included, after which a path follows. None means the
// identifier is to be treated as plain text.
std::optional<std::string> RuleShareFile::pathIdentifierPrefix(std::string_view identifier) {
    if (identifier.starts_with("dir:")) return "dir:";
    if (identifier.starts_with("cli:")) return "cli:";
    const auto colon = identifier.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name(identifier.substr(0, colon));
    // The name is lowercased only for the lookup; the returned prefix keeps its spelling, so
    // "Python3:/x" gives "Python3:".
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!normalizedInterpreterName(name)) return std::nullopt;
    return std::string(identifier.substr(0, colon + 1));
}

std::string RuleShareFile::shortenedIdentifier(std::string_view identifier, std::string_view home) {
    const auto prefix = pathIdentifierPrefix(identifier);
    if (!prefix) return std::string(identifier);
    // Only the part after the prefix is shortened: "cli:/home/u/bin/x" becomes "cli:~/bin/x".
    // expandedIdentifier reverses this when given the same home.
    return *prefix + shortenedPath(identifier.substr(prefix->size()), home);
}

std::string RuleShareFile::expandedIdentifier(std::string_view identifier, std::string_view home) {
    const auto prefix = pathIdentifierPrefix(identifier);
    if (!prefix) return std::string(identifier);
    return *prefix + expandedPath(identifier.substr(prefix->size()), home);
}

ProxyMode RuleShareFile::writtenMode(ProxyMode mode, std::optional<UUID> targetProxyID) {
    const auto outbound = OutboundReference::fromMode(mode, targetProxyID);
    // A rule bound to one particular proxy is reduced to plain "proxy", since the file has no
    // field for the proxy's ID. What is neither an entry nor direct is written as block.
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
    // Leaves room for about one escaped slash in sixteen characters. More slashes only cost a
    // reallocation.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '/') out += "\\/";
        else out += c;
    }
    return out;
}

std::variant<RuleSharePayload, RuleShareReadFailure> RuleShareFile::decode(std::string_view text) {
    using Failure = RuleShareReadFailure;
    // Tested before parsing, so an oversized text costs no parsing work or memory.
    if (text.size() > maximumBytes) return Failure{Failure::Kind::decodingFailed, "larger than the rule file's bound"};
    JSONParseFailure parseFailure;
    const auto parsed = parseBoundedJSON(text, &parseFailure, maximumDepth);
    if (!parsed) return Failure{Failure::Kind::decodingFailed, parseFailure.description()};
    try {
        const json& top = *parsed;
        if (!top.is_object()) throw ShareDecodeError{"the file is not an object"};
        RuleSharePayload payload;
        payload.schemaVersion = shareRequiredText(top, "schemaVersion");
        // A missing date and an unreadable one fail with different details: the first throws
        // inside the helper, the second just below.
        const auto date = parseInternetDate(shareRequiredText(top, "exportedAt"));
        if (!date) throw ShareDecodeError{"\"exportedAt\" is not an internet date-time"};
        payload.exportedAt = *date;
        const json& groups = shareRequiredArray(top, "groups");
        for (const auto& g : groups) {
            SharedRuleGroup group;
            shareReadCommon(g, group);
            // The array is required even for a group without child rules; it may be empty, but
            // leaving it out fails the file.
            for (const auto& c : shareRequiredArray(g, "children")) {
                SharedChildRule child;
                shareReadCommon(c, child);
                group.children.push_back(std::move(child));
            }
            group.spawnedProcessesInherit = shareOptionalFlag(g, "spawnedProcessesInherit");
            group.killSwitch = shareOptionalFlag(g, "killSwitch");
            // A "*" in the bundleID overrides the type given in the file. This must follow
            // shareReadCommon, which sets appType itself.
            if (group.bundleID.find('*') != std::string::npos) group.appType = AppType::bundlePrefix;
            payload.groups.push_back(std::move(group));
        }
        // The version is judged after the groups are read, so unsupportedVersion is returned only
        // for a file whose fields were all readable. A malformed file of an unknown version gives
        // decodingFailed.
        if (!RuleSharePayload::isReadableVersion(payload.schemaVersion)) {
            return Failure{Failure::Kind::unsupportedVersion, payload.schemaVersion};
        }
        return payload;
    } catch (const ShareDecodeError& e) {
        // The first problem ends the reading, and the groups gathered so far are discarded with
        // the payload.
        return Failure{Failure::Kind::decodingFailed, e.detail};
    }
}

} // namespace muvelo
