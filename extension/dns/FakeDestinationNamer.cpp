#include "extension/dns/FakeDestinationNamer.h"

#include "extension/dns/DNSNames.h"
#include "extension/dns/DestinationAttributionCache.h"

namespace muvelo {

FakeDestinationName FakeDestinationNamer::name(std::string_view host, Date now) const {
    using K = FakeDestinationName::Kind;
    if (!isFakeRangeAddress(host)) return {K::notFake, {}};
    FakeIPAllocator& fakes = *allocator;
    auto mapped = fakes.domainForIP(host, now);
    bool held = fakes.isHeld(host, holderKeys, now);
    if (!mapped) return {K::unmapped, {}};
    if (flowHostname) {
        FakeNameAgreement agreement = fakeNameAgreement(*flowHostname, *mapped);
        if (agreement.kind == FakeNameAgreement::Kind::same) {
            if (held) return {K::mapped, *mapped};
            fakes.addHolders(holderKeys, host, now);
            return {K::adopted, *mapped};
        }
        if (agreement.kind == FakeNameAgreement::Kind::otherName) return {K::systemHostname, agreement.otherName};
    }
    if (held) return {K::mapped, *mapped};
    return {K::unowned, {}};
}

std::vector<std::string> FakeDestinationNamer::names(std::string_view host, Date now) const {
    FakeDestinationName named = name(host, now);
    if (named.isNamed()) return {std::move(named.name)};
    if (!parseDottedIPv4(host) && host.find(':') == std::string_view::npos) return {};
    return attribution->candidateHostnames(bundleID, host, now);
}

} // namespace muvelo
