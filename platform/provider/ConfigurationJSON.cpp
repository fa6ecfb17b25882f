#include "platform/provider/ConfigurationJSON.h"

#include "platform/provider/PlistJSON.h"

namespace muvelo::platform::provider::wire {

namespace {

template <class T>
T value(const nlohmann::json& object, const char* key, T fallback) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : fallback;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return it->is_string() ? it->get<std::string>() : fallback;
    } else {
        return it->is_number_integer() ? it->get<T>() : fallback;
    }
}

} // namespace

nlohmann::json toJSON(const SavedTunnelConfiguration& c) {
    nlohmann::json json = {
        {"identifier", c.identifier.uuidString()},
        {"localizedDescription", c.localizedDescription},
        {"isEnabled", c.isEnabled},
        {"isOnDemandEnabled", c.isOnDemandEnabled},
    };
    if (c.onDemandRules) json["onDemandRules"] = plistToJSON(PlistValue(*c.onDemandRules));
    if (c.protocolConfiguration) {
        json["protocolConfiguration"] = {
            {"providerBundleIdentifier", c.protocolConfiguration->providerBundleIdentifier},
            {"serverAddress", c.protocolConfiguration->serverAddress},
            {"providerConfiguration", dictionaryToJSON(c.protocolConfiguration->providerConfiguration)},
        };
    }
    return json;
}

std::optional<SavedTunnelConfiguration> tunnelFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto id = UUID::fromString(value<std::string>(json, "identifier", ""));
    if (!id) return std::nullopt;
    SavedTunnelConfiguration c;
    c.identifier = *id;
    c.localizedDescription = value<std::string>(json, "localizedDescription", "");
    c.isEnabled = value<bool>(json, "isEnabled", false);
    c.isOnDemandEnabled = value<bool>(json, "isOnDemandEnabled", false);
    if (const auto it = json.find("onDemandRules"); it != json.end()) {
        const PlistValue rules = plistFromJSON(*it);
        if (const auto* array = rules.asArray()) c.onDemandRules = *array;
    }
    if (const auto it = json.find("protocolConfiguration"); it != json.end() && it->is_object()) {
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = value<std::string>(*it, "providerBundleIdentifier", "");
        protocol.serverAddress = value<std::string>(*it, "serverAddress", "");
        if (const auto pc = it->find("providerConfiguration"); pc != it->end()) {
            protocol.providerConfiguration = dictionaryFromJSON(*pc);
        }
        c.protocolConfiguration = std::move(protocol);
    }
    return c;
}

nlohmann::json toJSON(const SavedFilterConfiguration& c) {
    nlohmann::json json = {{"localizedDescription", c.localizedDescription}, {"isEnabled", c.isEnabled}};
    if (c.providerConfiguration) {
        const auto& p = *c.providerConfiguration;
        nlohmann::json provider = {
            {"filterSockets", p.filterSockets},
            {"filterPackets", p.filterPackets},
            {"filterDataProviderBundleIdentifier", p.filterDataProviderBundleIdentifier},
        };
        if (p.vendorConfiguration) provider["vendorConfiguration"] = dictionaryToJSON(*p.vendorConfiguration);
        json["providerConfiguration"] = std::move(provider);
    }
    return json;
}

std::optional<SavedFilterConfiguration> filterFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    SavedFilterConfiguration c;
    c.localizedDescription = value<std::string>(json, "localizedDescription", "");
    c.isEnabled = value<bool>(json, "isEnabled", false);
    if (const auto it = json.find("providerConfiguration"); it != json.end() && it->is_object()) {
        FilterProviderConfiguration p;
        p.filterSockets = value<bool>(*it, "filterSockets", false);
        p.filterPackets = value<bool>(*it, "filterPackets", false);
        p.filterDataProviderBundleIdentifier = value<std::string>(*it, "filterDataProviderBundleIdentifier", "");
        if (const auto vc = it->find("vendorConfiguration"); vc != it->end() && vc->is_object()) {
            p.vendorConfiguration = dictionaryFromJSON(*vc);
        }
        c.providerConfiguration = std::move(p);
    }
    return c;
}

nlohmann::json toJSON(const SavedConfigurations& configurations) {
    nlohmann::json tunnels = nlohmann::json::array();
    for (const auto& t : configurations.tunnels) tunnels.push_back(toJSON(t));
    nlohmann::json json = {{"version", 1}, {"tunnels", std::move(tunnels)}};
    json["filter"] = configurations.filter ? toJSON(*configurations.filter) : nlohmann::json(nullptr);
    return json;
}

SavedConfigurations configurationsFromJSON(const nlohmann::json& json) {
    SavedConfigurations configurations;
    if (!json.is_object()) return configurations;
    if (const auto it = json.find("tunnels"); it != json.end() && it->is_array()) {
        for (const auto& item : *it) {
            if (auto t = tunnelFromJSON(item)) configurations.tunnels.push_back(std::move(*t));
        }
    }
    if (const auto it = json.find("filter"); it != json.end()) configurations.filter = filterFromJSON(*it);
    return configurations;
}

nlohmann::json toJSON(const ProviderError& error) {
    return {{"domain", error.domain()}, {"code", error.code()}, {"text", error.description()}};
}

std::optional<ProviderError> errorFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    return ProviderError(value<std::string>(json, "domain", ""), value<std::int64_t>(json, "code", 0),
                         value<std::string>(json, "text", ""));
}

} // namespace muvelo::platform::provider::wire
