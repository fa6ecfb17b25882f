#pragma once

// The parsed list of one fetch of a subscription, as its record keeps it: the usable nodes (without
// their secrets), the entries that did not become nodes, the provider's figures and the entity tag;
// and what a reader makes of one entry of a body before the import checks it (never stored).

#include "app/entities/ProxyDraft.h"
#include "app/entities/SubscriptionUsage.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/model/ProxyType.h"
#include "shared/options/AnyTLSOptions.h"
#include "shared/options/Hysteria2Options.h"
#include "shared/options/ProxyStreamOptions.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/ShadowsocksOptions.h"
#include "shared/options/TUICOptions.h"
#include "shared/options/V2RayPacketEncoding.h"
#include "shared/options/VLESSOptions.h"
#include "shared/options/VMessOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

struct SubscriptionNode {
    std::string name;  // unique within one content; the key of the node's secret
    ProxyType type = ProxyType::socks5;
    std::string host;
    std::int64_t port = 0;
    std::optional<std::string> username;
    std::optional<bool> statedUDP;  // none: the body said nothing
    // Always written; its skipsCertificateVerification marks a node whose entry turned checks off.
    ProxyTLSOptions tls;
    std::optional<ShadowsocksOptions> shadowsocks;
    std::optional<VMessOptions> vmess;
    std::optional<ProxyStreamOptions> stream;
    std::optional<V2RayPacketEncoding> packetEncoding;
    std::optional<Hysteria2Options> hysteria2;
    std::optional<TUICOptions> tuic;
    std::optional<VLESSOptions> vless;
    std::optional<AnyTLSOptions> anytls;

    friend bool operator==(const SubscriptionNode&, const SubscriptionNode&) = default;
};

struct SubscriptionSkipReason {
    enum class Kind { unsupportedType, unsupportedOption, invalid, unreadable, duplicateName };
    Kind kind = Kind::invalid;
    std::string value;  // empty for a duplicate name
    friend bool operator==(const SubscriptionSkipReason&, const SubscriptionSkipReason&) = default;
};

struct SubscriptionSkippedNode {
    std::optional<std::string> name;
    std::optional<std::string> type;  // as the body wrote it
    SubscriptionSkipReason reason;
    friend bool operator==(const SubscriptionSkippedNode&, const SubscriptionSkippedNode&) = default;
};

// One entry as a reader read it, still to be checked: the draft holds no secret, it travels beside it.
struct SubscriptionCandidate {
    std::string name;
    ProxyDraft draft;
    std::optional<std::string> secret;
    std::optional<bool> statedUDP;
    friend bool operator==(const SubscriptionCandidate&, const SubscriptionCandidate&) = default;
};

// A candidate, or an entry its reader already left out.
using SubscriptionEntry = std::variant<SubscriptionCandidate, SubscriptionSkippedNode>;

struct SubscriptionContent {
    std::vector<SubscriptionNode> nodes;
    std::vector<SubscriptionSkippedNode> skipped;
    std::optional<SubscriptionUsage> usage;
    std::optional<std::string> entityTag;
    Date fetchedAt;
    std::optional<std::int64_t> nodesNotKept;
    std::optional<std::int64_t> skippedNotListed;

    // Sorted keys, ISO-8601 dates in whole seconds; the same value always gives the same bytes, so a
    // reader may compare bytes. Empty when it cannot be encoded.
    Bytes encoded() const;
    // None for any other shape: a required key missing, null or of another JSON type, an unknown
    // proxy kind or packet encoding, a date not in whole seconds, or data past the parser's bounds.
    // Nothing is read partially.
    static std::optional<SubscriptionContent> decoded(const Bytes& json);

    friend bool operator==(const SubscriptionContent&, const SubscriptionContent&) = default;
};

// The name-based (version 5, SHA-1) UUID of `name` under `space`; the name is put in canonical
// composition first, so names that differ only in composition share one identifier.
UUID nameBasedUUID(const UUID& space, std::string_view name);

} // namespace muvelo
