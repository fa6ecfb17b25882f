#include "shared/ipc/LenientProxyList.h"

#include "shared/ipc/LenientListCoding.h"

namespace muvelo {
namespace {

std::string defaultName(std::string_view prefix, const UUID& id) {
    return std::string(prefix) + id.uuidString().substr(0, 8);
}

// The placeholder of a proxy entry that failed; a second failure, the entry's identity, fails the whole list
// with its own error.
auto proxyFailureHandler(std::vector<UndecodableProxy>& undecodable) {
    return [&undecodable](const json::ElementFailure& failure) {
        LenientProxyList::Identity identity;
        try {
            json::Reader entry(failure.element);
            identity = {entry.required<UUID>("id"), entry.optional<std::string>("name")};
        } catch (json::DecodingError& e) {
            // The enclosing list and record add their own part of the path.
            e.prependPath(json::CodingKey::index(failure.index));
            throw;
        }
        std::string name = identity.name ? *identity.name : defaultName("proxy ", identity.id);
        undecodable.push_back(UndecodableProxy{identity.id, name, failure.error.description()});
        return std::optional(ProxyProfileDTO::placeholder(identity.id, std::move(name)));
    };
}

// A group entry that failed is left out; recorded when its id can be read.
auto groupFailureHandler(std::vector<UndecodableProxy>& undecodable) {
    return [&undecodable](const json::ElementFailure& failure) -> std::optional<ProxyGroupDTO> {
        std::optional<UUID> id;
        std::optional<std::string> name;
        try {
            json::Reader entry(failure.element);
            id = entry.optional<UUID>("id");
            name = entry.optional<std::string>("name");
        } catch (const json::DecodingError&) {
            return std::nullopt;
        }
        if (!id) return std::nullopt;
        undecodable.push_back(UndecodableProxy{*id, name ? *name : defaultName("group ", *id), failure.error.description()});
        return std::nullopt;
    };
}

} // namespace

LenientProxyList readLenientProxyList(const json::Reader& reader, std::string_view key) {
    LenientProxyList list;
    list.wrappedValue = reader.lenientList<ProxyProfileDTO>(key, proxyFailureHandler(list.undecodable));
    return list;
}

LenientGroupList readLenientGroupList(const json::Reader& reader, std::string_view key) {
    LenientGroupList list;
    if (!reader.has(key)) return list;
    list.wrappedValue = reader.lenientList<ProxyGroupDTO>(key, groupFailureHandler(list.undecodable));
    return list;
}

void to_json(nlohmann::json& json, const LenientProxyList& value) { json::encode(json, value.wrappedValue); }

void from_json(const nlohmann::json& json, LenientProxyList& value) {
    value.undecodable.clear();
    value.wrappedValue = json::decodeLenientList<ProxyProfileDTO>(json, proxyFailureHandler(value.undecodable));
}

void to_json(nlohmann::json& json, const LenientGroupList& value) { json::encode(json, value.wrappedValue); }

void from_json(const nlohmann::json& json, LenientGroupList& value) {
    value.undecodable.clear();
    value.wrappedValue = json::decodeLenientList<ProxyGroupDTO>(json, groupFailureHandler(value.undecodable));
}

} // namespace muvelo
