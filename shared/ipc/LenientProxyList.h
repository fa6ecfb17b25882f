#pragma once

// The proxy and policy-group lists of a routing, read leniently: an entry this build cannot read does not
// fail the whole routing. An unreadable proxy becomes a disabled placeholder at its position, so the rules
// naming it block; an unreadable group is left out. Both are recorded for the rule store to report.

#include "platform/foundation/UUID.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct UndecodableProxy {
    UUID id;
    // The entry's name, else "proxy " (or "group ") and the first 8 characters of the id.
    std::string name;
    // The printed decoding error.
    std::string reason;

    friend bool operator==(const UndecodableProxy&, const UndecodableProxy&) = default;
};

// Coded as a plain array of proxy objects; writing puts out wrappedValue only, placeholders included.
struct LenientProxyList {
    // What is read of an entry that failed.
    struct Identity {
        UUID id;
        std::optional<std::string> name;
    };

    std::vector<ProxyProfileDTO> wrappedValue;
    std::vector<UndecodableProxy> undecodable;

    friend bool operator==(const LenientProxyList&, const LenientProxyList&) = default;
};

// Coded as a plain array of group objects; writing puts out wrappedValue only.
struct LenientGroupList {
    std::vector<ProxyGroupDTO> wrappedValue;
    // Groups that failed but whose id could be read; the others are dropped without a record.
    std::vector<UndecodableProxy> undecodable;

    friend bool operator==(const LenientGroupList&, const LenientGroupList&) = default;
};

// Only a value that is no array fails, or a proxy entry whose id cannot be read either.
void to_json(nlohmann::json& json, const LenientProxyList& value);
void from_json(const nlohmann::json& json, LenientProxyList& value);
void to_json(nlohmann::json& json, const LenientGroupList& value);
void from_json(const nlohmann::json& json, LenientGroupList& value);

} // namespace muvelo
