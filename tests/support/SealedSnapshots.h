#pragma once

// Header-only; include as "tests/support/SealedSnapshots.h". A snapshot holding a secret of every kind
// sealing knows (its entries' identifiers one character apart, so a value moved between them stays
// close), a sealer whose nonces come from a counter (so a file sealed by it is the same in every run),
// the form files had before the record of sealed values came, and the verdict on a damaged file: refused,
// or every secret read as it was sealed or named as not carried; never one read otherwise.

#include "app/snapshot/SnapshotSealing.h"
#include "platform/crypto/AEAD.h"
#include "platform/foundation/Bytes.h"
#include "platform/store/ValueSealer.h"
#include "shared/json/Coding.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::testsupport {

// The store's sealed form ("MVS1", nonce, ciphertext, tag) under one key, each nonce the next count.
class CountingSealer final : public platform::store::ValueSealer {
public:
    explicit CountingSealer(std::uint8_t keyFill) : aead_(platform::crypto::AEADAlgorithm::aesGCM, Bytes(32, keyFill)) {}

    Bytes seal(std::span<const std::uint8_t> plain, std::string_view context) override {
        Bytes nonce(12, 0);
        for (std::size_t i = 0; i < 8; ++i) nonce[i] = std::uint8_t(count_ >> (8 * i));
        ++count_;
        Bytes out{'M', 'V', 'S', '1'};
        out.insert(out.end(), nonce.begin(), nonce.end());
        const std::size_t start = out.size();
        out.resize(start + plain.size() + 16);
        aead_.sealInto(nonce, plain, bytesOf(context), std::span(out).subspan(start));
        return out;
    }
    std::optional<Bytes> open(std::span<const std::uint8_t> sealed, std::string_view context) override {
        if (!isSealed(sealed)) return std::nullopt;
        Bytes plain(sealed.size() - 32);
        try {
            aead_.openInto(sealed.subspan(4, 12), sealed.subspan(16), bytesOf(context), plain);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return plain;
    }

private:
    static std::span<const std::uint8_t> bytesOf(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }
    platform::crypto::AEAD aead_;
    std::uint64_t count_ = 0;
};

struct SealedSnapshots {
    static UUID id(int n) { return *UUID::fromString("10000000-0000-0000-0000-00000000000" + std::to_string(n)); }

    // The pieces a snapshot with secrets is made of, each holding the secret given.
    static ConfigSnapshot::Configuration home(const UUID& id, bool active) {
        ConfigSnapshot::Configuration c;
        c.id = id;
        c.name = "Home";
        c.icon = "house";
        c.isActive = active;
        c.defaultMode = "direct";
        return c;
    }
    static ProxyKeyMaterial key(std::uint8_t fill) {
        ProxyKeyMaterial made;
        made.kind = ProxyKeyMaterial::Kind::ed25519;
        made.privateKey = Bytes(32, fill);
        return made;
    }
    static void withClientIdentity(ConfigSnapshot::Proxy& p, std::uint8_t fill) {
        p.tls = ProxyTLSOptions::defaultOptions();
        p.tls->clientIdentity = key(fill);
    }
    static void withShadowTLS(ConfigSnapshot::Proxy& p, std::string password) {
        p.shadowsocks = ShadowsocksOptions{};
        p.shadowsocks->method = ShadowsocksMethod::aes256GCM;
        p.shadowsocks->shadowTLS = ShadowTLSOptions{ShadowTLSVersion::v3, "cdn.example.org", std::move(password)};
    }
    static void withObfuscation(ConfigSnapshot::Proxy& p, std::string password) {
        p.hysteria2 = Hysteria2Options{};
        p.hysteria2->obfuscation = Hysteria2Obfuscation{Hysteria2Obfuscation::Kind::salamander, std::move(password), {}, {}};
    }
    static void withPrivateKey(ConfigSnapshot::Proxy& p, std::uint8_t fill) {
        p.username = "ann";
        p.ssh = SSHOptions{};
        p.ssh->privateKey = key(fill);
    }
    static ConfigSnapshot::Proxy server(const UUID& id, ProxyType type, const std::string& name, std::optional<std::string> password) {
        ConfigSnapshot::Proxy p;
        p.id = id;
        p.name = name;
        p.type = type;
        p.host = name + ".example.net";
        p.port = 443;
        p.password = std::move(password);
        p.passwordInKeychain = p.password.has_value();
        p.createdAt = p.updatedAt = *snapshotDateFromText("2025-01-01T00:00:00Z");
        return p;
    }
    static ConfigSnapshot::Proxy subscription(const UUID& id, std::string link) {
        ConfigSnapshot::Proxy sub;
        sub.id = id;
        sub.name = "Provider";
        sub.entryKind = "subscription";
        sub.passwordInKeychain = true;
        sub.subscription = ConfigSnapshot::Proxy::Subscription{};
        sub.subscription->link = std::move(link);
        sub.createdAt = sub.updatedAt = *snapshotDateFromText("2025-01-01T00:00:00Z");
        return sub;
    }

    // Five entries, each with a secret of its own kind, and the servers' passwords beside them.
    static ConfigSnapshot everySecret() {
        ConfigSnapshot s;
        s.appVersion = "3.0";
        s.exportedAt = *snapshotDateFromText("2025-06-01T00:00:00Z");
        s.configurations = {home(*UUID::fromString("20000000-0000-0000-0000-000000000001"), false)};
        const auto numbered = [](int n, ProxyType type, const char* name, std::optional<std::string> password) {
            return server(id(n), type, name, std::move(password));
        };
        auto trojan = numbered(1, ProxyType::trojan, "trojan", "trojan-pw-1");
        withClientIdentity(trojan, 0xA1);
        auto ss = numbered(2, ProxyType::shadowsocks, "shadow", "ss-pw-2");
        withShadowTLS(ss, "stls-pw-2");
        auto hy2 = numbered(3, ProxyType::hysteria2, "hy", "hy2-pw-3");
        withObfuscation(hy2, "obfs-pw-3");
        auto ssh = numbered(4, ProxyType::ssh, "ssh", std::nullopt);
        withPrivateKey(ssh, 0xB2);
        s.proxies = {trojan, ss, hy2, ssh, subscription(id(5), "https://sub.example.org/list?token=tok-5")};
        return s;
    }

    // By the entry's place in the list (damage may change its identifier, never its place) and field.
    using Secrets = std::map<std::pair<std::size_t, std::string>, nlohmann::json>;
    // Every secret the snapshot holds, as its document holds it in clear.
    static Secrets secretsOf(const ConfigSnapshot& snapshot) {
        Secrets secrets;
        const nlohmann::json document = json::encode(snapshot);
        for (std::size_t index = 0; index < document["proxies"].size(); ++index) {
            for (const std::string& field : SnapshotSealing::secretFields()) {
                if (std::optional<nlohmann::json> value = at(document["proxies"][index], field)) {
                    if (value->is_string() && value->get<std::string>().empty()) continue;
                    secrets[{index, field}] = *value;
                }
            }
        }
        return secrets;
    }

    // The form of a sealed file before the record of sealed values: each secret sealed under its
    // field's context alone, "sealedFields" naming them.
    static std::string namedForm(const ConfigSnapshot& snapshot, platform::store::ValueSealer& sealer) {
        nlohmann::json document = json::encode(snapshot);
        for (nlohmann::json& entry : document["proxies"]) {
            for (const std::string& field : SnapshotSealing::secretFields()) {
                nlohmann::json* value = slot(entry, field);
                if (!value) continue;
                const std::string plain = value->dump();
                *value = base64Encoded(sealer.seal(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                                                   "snapshot." + field));
            }
        }
        document["sealedFields"] = SnapshotSealing::secretFields();
        return document.dump(2);
    }

    enum class Verdict { refused, readRight, readWrong };
    struct Judged {
        Verdict verdict;
        std::string why;  // what was read wrong
    };
    // How `text` reads against the secrets `original` holds: a secret read must be the one sealed, one
    // not read must be named as not carried.
    static Judged judge(const Secrets& original, std::string_view text, platform::store::ValueSealer* sealer) {
        std::optional<SnapshotSealing::Read> read;
        try {
            read = SnapshotSealing::decodeOrThrow(text, sealer);
        } catch (const json::DecodingError&) {
            return {Verdict::refused, {}};
        }
        return judgeRead(original, *read);
    }
    static Judged judgeRead(const Secrets& original, const SnapshotSealing::Read& read) {
        const auto name = [](const std::pair<std::size_t, std::string>& key) {
            return key.second + " of entry " + std::to_string(key.first);
        };
        std::set<std::pair<std::size_t, std::string>> notCarried;
        for (const auto& item : read.notCarried) {
            for (std::size_t index = 0; index < read.snapshot.proxies.size(); ++index) {
                if (UUID::fromString(item.id) == std::optional<UUID>(read.snapshot.proxies[index].id)) notCarried.insert({index, item.field});
            }
        }
        const Secrets found = secretsOf(read.snapshot);
        for (const auto& [key, value] : found) {
            auto sealed = original.find(key);
            if (sealed == original.end()) return {Verdict::readWrong, name(key) + " came from nowhere"};
            if (sealed->second != value) return {Verdict::readWrong, name(key) + " reads as " + value.dump()};
        }
        for (const auto& [key, value] : original) {
            if (key.first >= read.snapshot.proxies.size()) return {Verdict::readWrong, name(key) + " is gone with its entry"};
            if (!found.contains(key) && !notCarried.contains(key)) return {Verdict::readWrong, name(key) + " is dropped without a word"};
        }
        return {Verdict::readRight, {}};
    }

    // Every byte position of `text` inside a member name, and inside the values of the members that
    // record what is sealed.
    static std::vector<std::size_t> recordAndNamePositions(const std::string& text) {
        std::vector<std::size_t> positions;
        bool inString = false, escaped = false;
        std::size_t start = 0;
        int recordDepth = -1, depth = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (inString) {
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') {
                    inString = false;
                    std::size_t next = i + 1;
                    while (next < text.size() && text[next] == ' ') ++next;
                    const bool isName = next < text.size() && text[next] == ':';
                    const std::string name = text.substr(start + 1, i - start - 1);
                    if (isName || recordDepth >= 0) {
                        for (std::size_t p = start + 1; p < i; ++p) positions.push_back(p);
                    }
                    if (isName && depth == 1 && (name == "sealing" || name == "sealedFields" || name == "notCarried")) recordDepth = depth;
                }
                continue;
            }
            if (c == '"') {
                inString = true;
                start = i;
            } else if (c == '{' || c == '[') {
                ++depth;
                if (recordDepth >= 0) positions.push_back(i);
            } else if (c == '}' || c == ']') {
                if (recordDepth >= 0) positions.push_back(i);
                --depth;
                if (depth == recordDepth) recordDepth = -1;
            } else if (recordDepth >= 0 && c != ' ' && c != '\n') {
                positions.push_back(i);
                if (c == ',' && depth == recordDepth) recordDepth = -1;
            }
        }
        return positions;
    }

private:
    static std::vector<std::string> steps(const std::string& field) {
        std::vector<std::string> out;
        std::string rest = field.substr(std::string("proxies.").size());
        for (std::size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1)) out.push_back(rest.substr(0, dot));
        out.push_back(rest);
        return out;
    }
    static std::optional<nlohmann::json> at(const nlohmann::json& entry, const std::string& field) {
        const nlohmann::json* here = &entry;
        for (const std::string& step : steps(field)) {
            if (!here->is_object() || !here->contains(step)) return std::nullopt;
            here = &(*here)[step];
        }
        if (here->is_null()) return std::nullopt;
        return *here;
    }
    static nlohmann::json* slot(nlohmann::json& entry, const std::string& field) {
        nlohmann::json* here = &entry;
        for (const std::string& step : steps(field)) {
            if (!here->is_object() || !here->contains(step)) return nullptr;
            here = &(*here)[step];
        }
        if (here->is_null() || (here->is_string() && here->get<std::string>().empty())) return nullptr;
        return here;
    }
};

} // namespace muvelo::testsupport
