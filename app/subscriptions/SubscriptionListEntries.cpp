#include "app/subscriptions/SubscriptionListEntries.h"

#include "app/subscriptions/SubscriptionEntryReaders.h"
#include "shared/options/HopPortSet.h"
#include "shared/options/OptionText.h"

#include <algorithm>

#include <array>
#include <utility>

namespace muvelo {

namespace listentries {
namespace {

using Kind = SubscriptionSkipReason::Kind;

SubscriptionSkippedNode skipped(std::optional<std::string> name, std::optional<std::string> type, Kind kind, std::string text) {
    return SubscriptionSkippedNode{std::move(name), std::move(type), SubscriptionSkipReason{kind, std::move(text)}};
}

struct KindRow {
    std::string_view type;
    SubscriptionImport::EntryMapping map;
};

constexpr std::array<KindRow, 12> kinds{{
    {"ss", SubscriptionImport::mapShadowsocksEntry},
    {"shadowsocks", SubscriptionImport::mapShadowsocksEntry},
    {"trojan", SubscriptionImport::mapTrojanEntry},
    {"vmess", SubscriptionImport::mapVMessEntry},
    {"vless", SubscriptionImport::mapVLESSEntry},
    {"socks5", SubscriptionImport::mapSOCKSEntry},
    {"socks", SubscriptionImport::mapSOCKSEntry},
    {"http", SubscriptionImport::mapHTTPEntry},
    {"hysteria2", SubscriptionImport::mapHysteria2Entry},
    {"hy2", SubscriptionImport::mapHysteria2Entry},
    {"tuic", SubscriptionImport::mapTUICEntry},
    {"anytls", SubscriptionImport::mapAnyTLSEntry},
}};

// Options that hand the connection to a layer this system does not have; refused under these names
// however the entry writes them.
constexpr std::array<std::string_view, 4> refusedWrappers{"shadow-tls-opts", "restls-opts", "jls-opts", "tlsmirror-opts"};

} // namespace
} // namespace listentries

SubscriptionImport::Entry SubscriptionImport::parseListEntry(const SubscriptionYAMLValue& entry) {
    using listentries::Kind;
    using listentries::skipped;
    if (entry.kind() != SubscriptionYAMLValue::Kind::mapping) {
        return skipped(std::nullopt, std::nullopt, Kind::unreadable, "an entry that is not a mapping");
    }
    const auto type = entryText("type", entry);
    const auto server = entryServer(entry);
    const std::string lowered = lowercased(type.value_or(""));
    const bool hysteria2 = lowered == "hysteria2" || lowered == "hy2";
    const bool tuic = lowered == "tuic";
    const bool anytls = lowered == "anytls";

    auto port = entryInteger("port", entry);
    if (!port && (hysteria2 || tuic)) {
        // The set keeps its ranges sorted and merged, so its first port is the smallest it names.
        if (const auto ports = entryText("ports", entry)) {
            if (const auto set = HopPortSet::parse(*ports)) port = set->port(0);
        }
    }

    std::optional<std::string> written;
    if (const auto text = entryText("name", entry)) {
        const auto trimmed = optiontext::trimmed(*text, optiontext::Blanks::whitespaceAndNewlines);
        if (!trimmed.empty()) written = std::string(trimmed);
    }
    const std::optional<std::string> name = server && port ? candidateName(written, *server, *port) : written;

    if (!type) return skipped(name, std::nullopt, Kind::invalid, "no type");
    const auto row = std::find_if(listentries::kinds.begin(), listentries::kinds.end(),
                                  [&](const listentries::KindRow& r) { return r.type == lowered; });
    if (row == listentries::kinds.end()) return skipped(name, type, Kind::unsupportedType, *type);
    if (!server) return skipped(name, type, Kind::invalid, "no server");
    if (!port) return skipped(name, type, Kind::invalid, "no port");
    if (entryText("dialer-proxy", entry)) return skipped(name, type, Kind::unsupportedOption, "dialer-proxy");
    for (const auto key : listentries::refusedWrappers) {
        if (entryValue(key, entry)) return skipped(name, type, Kind::unsupportedOption, std::string(key));
    }
    if (entryValue("reality-opts", entry) && lowered != "vmess" && lowered != "vless" && lowered != "trojan") {
        return skipped(name, type, Kind::unsupportedOption, "REALITY");
    }
    if (entryText("certificate", entry) || entryText("private-key", entry)) {
        return skipped(name, type, Kind::unsupportedOption, "client certificate");
    }

    ListEntryCandidate candidate;
    candidate.name = *name;
    candidate.draft = ProxyDraft::blank();
    candidate.draft.kind = ProxyDraft::Kind::proxy;
    candidate.draft.name = *name;
    candidate.draft.type = ProxyType::socks5;
    candidate.draft.host = *server;
    candidate.draft.port = *port;
    candidate.statedUDP = entryFlag("udp", entry).value_or(hysteria2 || tuic || anytls);
    if (auto refusal = row->map(entry, candidate)) return skipped(name, type, refusal->kind, std::move(refusal->value));
    return candidate;
}

} // namespace muvelo
