/*
 * Decodes the key material record of the start options and puts the materials back into proxy
 * profiles. A lookup goes from the proxy id to its digests in heldByProxy, then from each digest
 * to the material in byDigest. The JSON functions at the end define the record that
 * decodeStartOption parses.
 */
#include "shared/ipc/ProxyKeyMaterials.h"

#include "shared/json/Coding.h"

#include <ostream>

namespace muvelo {

ProxyKeyMaterials ProxyKeyMaterials::decodeStartOption(const StartOptionValue* value) {
    const Bytes* data = value ? value->asData() : nullptr;
    // Covers both an option that was not given and one whose value is not bytes.
    if (!data) return {};
    try {
        return json::decodeJSON<ProxyKeyMaterials>(*data);
    } catch (const json::DecodingError&) {
        return {};
    }
}

std::optional<ProxyKeyMaterials::Held> ProxyKeyMaterials::held(const UUID& proxyID) const {
    // The keys are compared as exact text, so both the writer of the map and this lookup have to
    // form them with uuidString().
    auto it = heldByProxy.find(proxyID.uuidString());
    if (it == heldByProxy.end()) return std::nullopt;
    return it->second;
}

std::optional<ProxyProfileDTO> ProxyKeyMaterials::restoredProfile(const ProxyProfileDTO& profile) const {
    auto entry = held(profile.id);
    if (!entry) return std::nullopt;
    ProxyProfileDTO copy = profile;
    if (entry->sshPrivateKey) {
        auto material = byDigest.find(*entry->sshPrivateKey);
        // Only the SSH key needs a place check, because ssh is optional in the profile while tls
        // is a plain member. Returning none here means a caller never gets a profile with only
        // some of its materials: a found SSH key is dropped with the copy if the TLS identity is
        // then missing.
        if (material == byDigest.end() || !copy.ssh) return std::nullopt;
        copy.ssh->privateKey = material->second;
    }
    if (entry->tlsClientIdentity) {
        auto material = byDigest.find(*entry->tlsClientIdentity);
        if (material == byDigest.end()) return std::nullopt;
        copy.tls.clientIdentity = material->second;
    }
    return copy;
}

std::string ProxyKeyMaterials::description() const {
    return "ProxyKeyMaterials(" + std::to_string(byDigest.size()) + " material(s), " +
           std::to_string(heldByProxy.size()) + " proxy(ies))";
}

std::ostream& operator<<(std::ostream& out, const ProxyKeyMaterials& value) {
    return out << "ProxyKeyMaterials(materials: " << value.byDigest.size() << ", proxies: " << value.heldByProxy.size()
               << ")";
}

void to_json(nlohmann::json& json, const ProxyKeyMaterials::Held& value) {
    json::Writer w(json);
    w.set("sshPrivateKey", value.sshPrivateKey);
    w.set("tlsClientIdentity", value.tlsClientIdentity);
}

void from_json(const nlohmann::json& json, ProxyKeyMaterials::Held& value) {
    json::Reader r(json);
    value.sshPrivateKey = r.optional<std::string>("sshPrivateKey");
    value.tlsClientIdentity = r.optional<std::string>("tlsClientIdentity");
}

void to_json(nlohmann::json& json, const ProxyKeyMaterials& value) {
    json::Writer w(json);
    w.set("byDigest", value.byDigest);
    w.set("heldByProxy", value.heldByProxy);
}

void from_json(const nlohmann::json& json, ProxyKeyMaterials& value) {
    json::Reader r(json);
    value.byDigest = r.required<std::map<std::string, ProxyKeyMaterial>>("byDigest");
    value.heldByProxy = r.required<std::map<std::string, ProxyKeyMaterials::Held>>("heldByProxy");
}

} // namespace muvelo
