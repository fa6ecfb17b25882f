#pragma once

// Where a rule, the configuration default or a policy-group member sends traffic.

#include "platform/foundation/UUID.h"
#include "shared/model/DiscoveryFallbackKind.h"
#include "shared/model/ProxyMode.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

struct OutboundReference {
    // A proxy, a direct entry or a policy group.
    struct Entry {
        UUID _0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    struct Direct {
        friend bool operator==(const Direct&, const Direct&) = default;
    };
    struct Block {
        friend bool operator==(const Block&, const Block&) = default;
    };

    std::variant<Entry, Direct, Block> value = Block{};

    static OutboundReference entry(UUID id);
    static OutboundReference direct();
    static OutboundReference block();

    bool isEntry() const { return std::holds_alternative<Entry>(value); }
    bool isDirect() const { return std::holds_alternative<Direct>(value); }
    bool isBlock() const { return std::holds_alternative<Block>(value); }
    std::optional<UUID> entryID() const;

    // "DIRECT", "REJECT" or the UUID's upper-case text.
    std::string text() const;

    // Spaces and tabs trimmed (not line breaks); "DIRECT" or "REJECT" in any letter case, else a UUID.
    static std::optional<OutboundReference> fromText(std::string_view text);
    // proxy without an identifier gives block; direct and block ignore the identifier.
    static OutboundReference fromMode(ProxyMode mode, std::optional<UUID> proxyID);
    static OutboundReference fromDiscoveryFallback(DiscoveryFallbackKind kind, std::optional<UUID> proxyID);
    // Comma-separated pieces; pieces that name nothing are skipped.
    static std::vector<OutboundReference> list(std::optional<std::string_view> text);

    friend bool operator==(const OutboundReference&, const OutboundReference&) = default;
};

void to_json(nlohmann::json& json, const OutboundReference& value);
void from_json(const nlohmann::json& json, OutboundReference& value);

} // namespace muvelo

template <>
struct std::hash<muvelo::OutboundReference> {
    std::size_t operator()(const muvelo::OutboundReference& reference) const noexcept;
};
