#include "app/backup/ConfigBackup.h"

#include "app/snapshot/SnapshotSealing.h"
#include "platform/foundation/BoundedJSON.h"
#include "shared/json/Coding.h"
#include "shared/runtime/InterpreterNames.h"

#include <algorithm>
#include <map>

namespace muvelo {

namespace {

bool backupKnownMode(const std::string& mode) {
    return mode == "proxy" || mode == "direct" || mode == "block" || mode == "reject";
}

[[noreturn]] void backupFail(ConfigBackupError::Kind kind, std::optional<std::string> detail = std::nullopt) {
    throw ConfigBackupError{kind, std::move(detail)};
}

// A bundle identifier's prefix and path: "dir:" and "cli:", or a script runtime's name and ":"; none
// when the identifier is no path.
std::optional<std::pair<std::string, std::string>> backupSplitBundleID(const std::string& bundleID) {
    if (bundleID.starts_with("dir:") || bundleID.starts_with("cli:")) return std::pair{bundleID.substr(0, 4), bundleID.substr(4)};
    const std::size_t colon = bundleID.find(':');
    if (colon == std::string::npos || !normalizedInterpreterName(bundleID.substr(0, colon))) return std::nullopt;
    return std::pair{bundleID.substr(0, colon + 1), bundleID.substr(colon + 1)};
}

template <class Rewrite>
ConfigBackup backupRewritingPaths(ConfigBackup backup, const std::string& home, Rewrite rewrite) {
    for (ConfigSnapshot::Rule& rule : backup.configuration.rules) {
        if (auto split = backupSplitBundleID(rule.bundleID)) rule.bundleID = split->first + rewrite(split->second, home);
        if (rule.appPath) rule.appPath = rewrite(*rule.appPath, home);
    }
    return backup;
}

// The values of `value` as the bounded parser counts them, itself included. The value was built by
// the encoder, so its depth is small.
std::size_t backupValueCount(const nlohmann::json& value) {
    std::size_t count = 1;
    if (value.is_structured()) {
        for (const auto& element : value) count += backupValueCount(element);
    }
    return count;
}

std::string backupRuleName(const ConfigSnapshot::Rule& rule) {
    return rule.customName && !rule.customName->empty() ? *rule.customName : rule.appName;
}

// The second of two entries with one id, by name.
template <class Entry, class Name>
std::optional<std::string> backupRepeatedID(const std::vector<Entry>& entries, Name name) {
    std::map<UUID, const Entry*> seen;
    for (const Entry& entry : entries) {
        if (!seen.emplace(entry.id, &entry).second) return name(entry);
    }
    return std::nullopt;
}

} // namespace

void to_json(nlohmann::json& j, const ConfigBackup::Preferences& v) {
    j = nlohmann::json::object();
    json::Writer w(j);
    w.set("appearance", v.appearance);
    w.set("language", v.language);
    w.set("launchAtLogin", v.launchAtLogin);
    w.set("startProxyOnLaunch", v.startProxyOnLaunch);
    w.set("switchConfigurationsAutomatically", v.switchConfigurationsAutomatically);
    w.set("latencyTestURL", v.latencyTestURL);
    w.set("alwaysRealIPDomains", v.alwaysRealIPDomains);
    w.set("interruptsConnectionsOnGroupSwitch", v.interruptsConnectionsOnGroupSwitch);
}

void from_json(const nlohmann::json& j, ConfigBackup::Preferences& v) {
    json::Reader r(j);
    v.appearance = r.optional<std::string>("appearance");
    v.language = r.optional<std::string>("language");
    v.launchAtLogin = r.optional<bool>("launchAtLogin");
    v.startProxyOnLaunch = r.optional<bool>("startProxyOnLaunch");
    v.switchConfigurationsAutomatically = r.optional<bool>("switchConfigurationsAutomatically");
    v.latencyTestURL = r.optional<std::string>("latencyTestURL");
    v.alwaysRealIPDomains = r.optional<std::string>("alwaysRealIPDomains");
    v.interruptsConnectionsOnGroupSwitch = r.optional<bool>("interruptsConnectionsOnGroupSwitch");
}

void to_json(nlohmann::json& j, const ConfigBackup& v) {
    json::Writer w(j);
    w.set("format", v.format);
    w.set("formatVersion", v.formatVersion);
    w.set("exportedAt", snapshotDateText(v.exportedAt));
    w.set("appVersion", v.appVersion);
    w.set("configuration", v.configuration);
    w.set("preferences", v.preferences);
}

void from_json(const nlohmann::json& j, ConfigBackup& v) {
    json::Reader r(j);
    v.format = r.required<std::string>("format");
    v.formatVersion = r.required<std::int64_t>("formatVersion");
    std::optional<Date> exported = snapshotDateFromText(r.required<std::string>("exportedAt"));
    if (!exported) r.fail("exportedAt", json::DecodingError::Kind::dataCorrupted, "Expected date string to be ISO8601-formatted.");
    v.exportedAt = *exported;
    v.appVersion = r.required<std::string>("appVersion");
    v.configuration = r.required<ConfigSnapshot>("configuration");
    v.preferences = r.optional<ConfigBackup::Preferences>("preferences");
}

std::string ConfigBackup::encode(const ConfigBackup& backup) {
    const nlohmann::json document = json::encode(backup);
    if (backupValueCount(document) > maximumValues) backupFail(ConfigBackupError::Kind::tooLarge);
    std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > maximumFileSize) backupFail(ConfigBackupError::Kind::tooLarge);
    return text;
}

ConfigBackup ConfigBackup::decodeValidated(std::string_view data, platform::store::ValueSealer* sealer) {
    if (data.size() > maximumFileSize) backupFail(ConfigBackupError::Kind::tooLarge);
    JSONParseFailure failure;
    std::optional<nlohmann::json> parsed = parseBoundedJSON(data, &failure, maximumJSONDepth, maximumValues);
    if (!parsed) {
        backupFail(failure.kind == JSONParseFailure::Kind::tooManyValues ? ConfigBackupError::Kind::tooLarge
                                                                        : ConfigBackupError::Kind::unreadable);
    }
    nlohmann::json document = std::move(*parsed);
    if (!document.is_object()) backupFail(ConfigBackupError::Kind::unreadable);
    const auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = document.find(key);
        return it != document.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    };
    const std::optional<std::string> format = text("format");
    ConfigBackup backup;
    std::vector<SnapshotSealing::NotCarried> notCarried;
    if (format) {
        if (*format != formatMarker) backupFail(ConfigBackupError::Kind::unreadable);
        auto version = document.find("formatVersion");
        if (version != document.end() && version->is_number_integer()) {
            // An unsigned value beyond int64 is newer than anything we read, too.
            const bool newer = version->is_number_unsigned() ? version->get<std::uint64_t>() > std::uint64_t(currentFormatVersion)
                                                             : version->get<std::int64_t>() > currentFormatVersion;
            if (newer) backupFail(ConfigBackupError::Kind::newerVersion, text("appVersion"));
        }
        try {
            // The safety copy before an import keeps its configuration's secrets sealed.
            if (auto configuration = document.find("configuration"); configuration != document.end()) {
                notCarried = SnapshotSealing::openDocument(*configuration, sealer);
            }
            backup = json::decode<ConfigBackup>(document);
        } catch (const SealedFileDamaged& damaged) {
            backupFail(ConfigBackupError::Kind::damagedSecrets, damaged.entry());
        } catch (const json::DecodingError&) {
            backupFail(ConfigBackupError::Kind::unreadable);
        }
    } else {
        if (document.contains("groups")) backupFail(ConfigBackupError::Kind::ruleShareFile);
        try {
            notCarried = SnapshotSealing::openDocument(document, sealer);
            backup.configuration = json::decode<ConfigSnapshot>(document);
        } catch (const SealedFileDamaged& damaged) {
            backupFail(ConfigBackupError::Kind::damagedSecrets, damaged.entry());
        } catch (const json::DecodingError&) {
            backupFail(ConfigBackupError::Kind::unreadable);
        }
        backup.exportedAt = backup.configuration.exportedAt;
        backup.appVersion = backup.configuration.appVersion;
    }
    backup.notCarried = std::move(notCarried);
    if (backup.configuration.configurations.empty()) backupFail(ConfigBackupError::Kind::noConfiguration);
    for (const auto& configuration : backup.configuration.configurations) {
        if (!backupKnownMode(configuration.defaultMode)) backupFail(ConfigBackupError::Kind::unknownDefaultMode, configuration.name);
    }
    for (const auto& rule : backup.configuration.rules) {
        if (!backupKnownMode(rule.proxyMode)) backupFail(ConfigBackupError::Kind::unknownRuleMode, backupRuleName(rule));
    }
    // The store keys every entry by its id, so a repeated one would be dropped without a word.
    const ConfigSnapshot& snapshot = backup.configuration;
    const auto byName = [](const auto& entry) { return entry.name; };
    std::optional<std::string> repeated = backupRepeatedID(snapshot.proxies, byName);
    if (!repeated) repeated = backupRepeatedID(snapshot.configurations, byName);
    if (!repeated) repeated = backupRepeatedID(snapshot.rules, &backupRuleName);
    if (repeated) backupFail(ConfigBackupError::Kind::repeatedIdentifier, std::move(repeated));
    return backup;
}

std::int64_t ConfigBackup::requiredFormatVersion(const ConfigSnapshot& snapshot) {
    using Transport = ProxyStreamOptions::Transport;
    const auto anyProxy = [&](auto test) { return std::any_of(snapshot.proxies.begin(), snapshot.proxies.end(), test); };
    const auto transportIs = [](const ConfigSnapshot::Proxy& p, Transport t) { return p.stream && p.stream->transport == t; };
    const auto typeIs = [](const ConfigSnapshot::Proxy& p, std::initializer_list<ProxyType> types) {
        return std::find(types.begin(), types.end(), p.type) != types.end();
    };
    if (anyProxy([](const auto& p) { return p.frontProxyID.has_value(); })) return 22;
    if (std::any_of(snapshot.configurations.begin(), snapshot.configurations.end(),
                    [](const auto& c) { return c.switchesOnOtherWiFi.value_or(false); })) {
        return 21;
    }
    if (anyProxy([&](const auto& p) { return p.type == ProxyType::ssh || (p.tls && p.tls->clientIdentity); })) return 20;
    if (anyProxy([&](const auto& p) { return (p.vless && p.vless->encryption) || transportIs(p, Transport::xhttp); })) return 19;
    if (anyProxy([&](const auto& p) { return p.type == ProxyType::masque || (p.http2 && p.http2->usesHTTP3.value_or(false)); })) return 18;
    if (anyProxy([&](const auto& p) { return typeIs(p, {ProxyType::h2Connect, ProxyType::trustTunnel}) || transportIs(p, Transport::grpc); })) {
        return 17;
    }
    if (anyProxy([](const auto& p) { return p.shadowsocks && p.shadowsocks->obfs; })) return 16;
    if (anyProxy([&](const auto& p) { return transportIs(p, Transport::httpHeader); })) return 15;
    if (anyProxy([](const auto& p) { return p.shadowsocks && (p.shadowsocks->shadowTLS || p.shadowsocks->udpPort); })) return 14;
    if (anyProxy([](const auto& p) { return p.type == ProxyType::anytls; })) return 13;
    if (anyProxy([](const auto& p) { return p.type == ProxyType::socks5TLS; })) return 12;
    if (anyProxy([](const auto& p) { return (p.stream && p.stream->security.realityOptions()) || p.vless; })) return 11;
    if (anyProxy([](const auto& p) { return p.type == ProxyType::tuic; })) return 10;
    if (anyProxy([](const auto& p) { return p.type == ProxyType::hysteria2; })) return 9;
    if (anyProxy([](const auto& p) { return p.subscription || (p.group && p.group->sources && !p.group->sources->empty()); })) return 8;
    if (anyProxy([&](const auto& p) { return typeIs(p, {ProxyType::vmess, ProxyType::vless}) || p.stream; })) return 7;
    if (anyProxy([](const auto& p) { return p.group.has_value(); })) return 6;
    if (anyProxy([](const auto& p) { return p.type == ProxyType::shadowsocks; })) return 5;
    if (anyProxy([](const auto& p) { return p.tls && !(*p.tls == ProxyTLSOptions::defaultOptions()); })) return 4;
    if (anyProxy([&](const auto& p) { return !typeIs(p, {ProxyType::socks5, ProxyType::http, ProxyType::https}); })) return 3;
    if (std::any_of(snapshot.rules.begin(), snapshot.rules.end(), [](const auto& r) { return r.appType == AppType::bundlePrefix; })) {
        return 2;
    }
    return 1;
}

std::string ConfigBackup::abbreviatedPath(const std::string& path, const std::string& home) {
    if (path == home) return "~";
    if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') return "~/" + path.substr(home.size() + 1);
    return path;
}

std::string ConfigBackup::expandedPath(const std::string& path, const std::string& home) {
    if (path == "~" || path.starts_with("~/")) return home + path.substr(1);
    return path;
}

ConfigBackup ConfigBackup::abbreviatingHomePaths(const std::string& home) const {
    return backupRewritingPaths(*this, home, &ConfigBackup::abbreviatedPath);
}

ConfigBackup ConfigBackup::expandingHomePaths(const std::string& home) const {
    return backupRewritingPaths(*this, home, &ConfigBackup::expandedPath);
}

QString ConfigBackupError::errorDescription(AppLanguage::Case language) const {
    const auto text = [language](std::string_view key) { return AppLanguage::localized(key, language); };
    const QString value = QString::fromStdString(detail.value_or(""));
    switch (kind) {
    case Kind::newerVersion:
        if (!detail) return text("This backup was made by a newer version of Muvelo. Update Muvelo, then import it again.");
        return text("This backup was made by a newer version of Muvelo (%1). Update Muvelo, then import it again.").arg(value);
    case Kind::unknownRuleMode:
        return text("Rule \u201c%1\u201d uses a mode this version of Muvelo does not know. Update Muvelo, then import it again.")
            .arg(value);
    case Kind::unknownDefaultMode:
        return text("Configuration \u201c%1\u201d has a default mode this version of Muvelo does not know. Update Muvelo, then "
                    "import it again.")
            .arg(value);
    case Kind::unreadable:
        return text("This file is not an Muvelo backup, or it is damaged.");
    case Kind::ruleShareFile:
        return text("This file contains shared rules. Import it on the Rules page.");
    case Kind::noConfiguration:
        return text("This backup contains no configuration.");
    case Kind::repeatedIdentifier:
        return text("This backup is damaged: \u201c%1\u201d has the same id as another entry, and importing it would "
                    "lose one of them.")
            .arg(value);
    case Kind::damagedSecrets:
        if (!detail) {
            return text("This backup is damaged: its record of sealed passwords and keys does not match them, so none of it "
                        "is read. Import an older backup.");
        }
        return text("This backup is damaged: the sealed passwords and keys of \u201c%1\u201d do not match its record of them, "
                    "so none of it is read. Import an older backup.")
            .arg(value);
    case Kind::tooLarge:
        return text("This backup is larger than Muvelo can read (%1 MB or %2 values).")
            .arg(qulonglong(ConfigBackup::maximumFileSize >> 20))
            .arg(qulonglong(ConfigBackup::maximumValues));
    }
    return text("This file is not an Muvelo backup, or it is damaged.");
}

} // namespace muvelo
