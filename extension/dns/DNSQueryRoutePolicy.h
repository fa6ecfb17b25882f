#pragma once

// Where one DNS question of a proxied app goes: answered on the device with a fake address or an
// empty answer, left with the resolver the app asked (and why), or carried on the handler's way.

#include "extension/dns/DNSQueryResponder.h"
#include "extension/dns/FakeIPAllocator.h"
#include "shared/filters/CompiledFilter.h"
#include "platform/foundation/Date.h"
#include "shared/model/ProxySettings.h"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace muvelo {

struct DNSQueryRoutePolicy {
    enum class OriginalResolverReason { alwaysRealIP, ownMeasurement, proxyServerName, localScope, foreignFakeIPResolver };
    // The traffic label of each reason.
    static std::string_view label(OriginalResolverReason reason);

    enum class Eligibility { localScope, notForFakeAddress, eligible };

    struct Route {
        enum class Kind { answerLocally, originalResolver, carryOn };
        Kind kind = Kind::carryOn;
        Bytes response;                             // with answerLocally
        std::optional<IPv4Address> fakeAddress;     // with an A answer
        OriginalResolverReason reason = OriginalResolverReason::localScope;  // with originalResolver
    };

    // What one decision reads; the sets and the filter are copies taken once per datagram.
    struct Inputs {
        std::string_view resolverHost;
        std::uint16_t resolverPort = 53;
        DNSRedirectMode dnsRedirectMode = DNSRedirectMode::proxyAppsOnly;
        std::string_view virtualDNSIP;
        const CompiledFilter* alwaysReal = nullptr;
        std::optional<std::string_view> asker;
        const std::set<std::string>* holderKeys = nullptr;
        const std::set<std::string>* ownMeasurementNames = nullptr;
        const std::set<std::string>* proxyServerNames = nullptr;
        FakeIPAllocator* allocator = nullptr;  // required where a query may be answered locally
        Date now;
    };

    static Route route(const std::optional<DNSQueryResponder::Question>& question, std::span<const std::uint8_t> query,
                       const Inputs& inputs);

    static Eligibility fakeAddressEligibility(std::string_view name);

    // The bundle identifier of the app, whose own measurement lookups stay on the real resolver.
    static constexpr std::string_view ownAppBundleID = "com.ravik.Muvelo";
};

} // namespace muvelo
