/*
 * Merges typed secrets into a copy of an import plan and works out which ones its backup still
 * lacks. answering() finds each text by proxy id and field name and writes it through a pointer to
 * the matching member. secretsStillMissing() inspects the proxies rather than the answers, so on
 * the answered plan it leaves out whatever was filled in.
 */
#include "app/backup/BackupImporting.h"

#include <algorithm>

namespace muvelo {

namespace {

// The text member a typed answer goes to; none for key material, which is not typed.
std::string* planTextOf(ConfigSnapshot::Proxy& proxy, std::string_view field) {
    if (field == "proxies.shadowsocks.shadowTLS.password") {
        if (proxy.shadowsocks && proxy.shadowsocks->shadowTLS) return &proxy.shadowsocks->shadowTLS->password;
    } else if (field == "proxies.hysteria2.obfuscation.password") {
        if (proxy.hysteria2 && proxy.hysteria2->obfuscation) return &proxy.hysteria2->obfuscation->password;
    }
    return nullptr;
}

// A field not listed here, or one whose protocol part the proxy does not have, counts as not
// lacking.
bool planLacks(const ConfigSnapshot::Proxy& proxy, std::string_view field) {
    if (field == "proxies.ssh.privateKey") return proxy.ssh && !proxy.ssh->privateKey;
    if (field == "proxies.tls.clientIdentity") return proxy.tls && !proxy.tls->clientIdentity;
    if (field == "proxies.shadowsocks.shadowTLS.password") {
        return proxy.shadowsocks && proxy.shadowsocks->shadowTLS && proxy.shadowsocks->shadowTLS->password.empty();
    }
    if (field == "proxies.hysteria2.obfuscation.password") {
        return proxy.hysteria2 && proxy.hysteria2->obfuscation && proxy.hysteria2->obfuscation->password.empty();
    }
    return false;
}

} // namespace

BackupImportPlan BackupImportPlan::answering(const Answers& answers) const {
    // Only the texts inside the copy's backup change; its secretsNotCarried list stays complete,
    // so secretsStillMissing() can check every entry again.
    BackupImportPlan plan = *this;
    for (ConfigSnapshot::Proxy& proxy : plan.backup.configuration.proxies) {
        for (const SecretNotCarried& secret : secretsNotCarried) {
            if (secret.id != proxy.id || !secret.typable) continue;
            auto answer = answers.find({secret.id, secret.field});
            if (answer == answers.end() || answer->second.empty()) continue;
            if (std::string* text = planTextOf(proxy, secret.field)) *text = answer->second;
        }
    }
    return plan;
}

std::vector<BackupImportPlan::SecretNotCarried> BackupImportPlan::secretsStillMissing() const {
    std::vector<SecretNotCarried> missing;
    for (const SecretNotCarried& secret : secretsNotCarried) {
        const auto& proxies = backup.configuration.proxies;
        auto proxy = std::find_if(proxies.begin(), proxies.end(), [&](const ConfigSnapshot::Proxy& p) { return p.id == secret.id; });
        // An entry whose proxy is not in the backup is dropped, as there is nothing the secret
        // could be added to.
        if (proxy != proxies.end() && planLacks(*proxy, secret.field)) missing.push_back(secret);
    }
    return missing;
}

} // namespace muvelo
