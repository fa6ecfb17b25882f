/*
 * Hashes the SSH options into a digest text and maps them to and from JSON, where only the private
 * key is optional and the host-key fields have defaults.
 */
#include "shared/options/SSHOptions.h"

#include "shared/json/Coding.h"
#include "platform/crypto/Digest.h"
#include "shared/options/OptionText.h"

namespace muvelo {

std::string SSHOptions::sha256Digest() const {
    platform::crypto::SHA256 hash;
    for (const std::string& hostKey : hostKeys) {
        hash.update(optiontext::utf8(hostKey));
        // The line feed ends each key, so the lists "ab", "c" and "a", "bc" do not hash alike.
        hash.update(optiontext::utf8("\n"));
    }
    const uint8_t acceptsAny = acceptsAnyHostKey ? 1 : 0;
    hash.update({&acceptsAny, 1});
    if (privateKey) hash.update(optiontext::utf8(privateKey->sha256Digest()));
    return optiontext::hexLower(hash.finalize());
}

void to_json(nlohmann::json& j, const SSHOptions& v) {
    json::Writer w(j);
    w.set("hostKeys", v.hostKeys);
    w.set("acceptsAnyHostKey", v.acceptsAnyHostKey);
    w.set("privateKey", v.privateKey);
}

void from_json(const nlohmann::json& j, SSHOptions& v) {
    json::Reader r(j);
    // Missing host-key fields give no pins and no trust of any key.
    v.hostKeys = r.value<std::vector<std::string>>("hostKeys", {});
    v.acceptsAnyHostKey = r.value("acceptsAnyHostKey", false);
    v.privateKey = r.optional<ProxyKeyMaterial>("privateKey");
}

} // namespace muvelo
