#pragma once

// The routing copy that the app hands to the content filter through the filter's vendor configuration,
// so that the filter can hold back the traffic of kill-switch apps while the proxy is not serving.
//
// The vendor configuration is kept by the system, so the copy is written with the proxies' secrets
// withheld, exactly as the stored startup configuration withholds them; the filter needs the rules, not
// the secrets. The record is generic over the routing type: the routing's own module supplies
// KillSwitchRoutingCoding<Routing> with
//   static Routing withholdingSecrets(const Routing&);  // the copy without any secret
//   static Bytes encode(const Routing&);                // JSON, default coder; throws json::EncodingError
//   static Routing decode(const Bytes&);                // JSON, default coder; throws json::DecodingError

#include "platform/foundation/Bytes.h"
#include "shared/json/CodingError.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {

// One value of the vendor-configuration dictionary, of the property-list kinds this record meets.
using VendorConfigurationValue = std::variant<bool, int64_t, double, std::string, Bytes>;
using VendorConfiguration = std::map<std::string, VendorConfigurationValue>;

template <class Routing>
struct KillSwitchRoutingCoding;

template <class Routing>
struct KillSwitchVendorConfigurationOf {
    using Coding = KillSwitchRoutingCoding<Routing>;

    static constexpr const char* routingKey = "routing";
    static constexpr const char* revisionKey = "revision";

    Routing routing;
    int64_t revision = 0;

    // {"routing": the JSON of the routing without its secrets, "revision": revision}. Throws the encoder's
    // error when the routing cannot be encoded; nothing is written then.
    VendorConfiguration vendorConfiguration() const {
        VendorConfiguration dictionary;
        dictionary[routingKey] = Coding::encode(Coding::withholdingSecrets(routing));
        dictionary[revisionKey] = revision;
        return dictionary;
    }

    // None for a missing, empty or damaged dictionary; a missing or non-integer revision reads as 0.
    static std::optional<KillSwitchVendorConfigurationOf> fromVendorConfiguration(
        const std::optional<VendorConfiguration>& dictionary) {
        if (!dictionary || dictionary->empty()) return std::nullopt;
        auto routingEntry = dictionary->find(routingKey);
        if (routingEntry == dictionary->end()) return std::nullopt;
        const Bytes* bytes = std::get_if<Bytes>(&routingEntry->second);
        if (!bytes) return std::nullopt;

        KillSwitchVendorConfigurationOf configuration;
        try {
            configuration.routing = Coding::decode(*bytes);
        } catch (const json::DecodingError&) {
            return std::nullopt;
        }
        auto revisionEntry = dictionary->find(revisionKey);
        if (revisionEntry != dictionary->end())
            if (const int64_t* number = std::get_if<int64_t>(&revisionEntry->second)) configuration.revision = *number;
        return configuration;
    }

    friend bool operator==(const KillSwitchVendorConfigurationOf&, const KillSwitchVendorConfigurationOf&) = default;
};

} // namespace muvelo
