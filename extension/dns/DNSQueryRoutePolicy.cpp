#include "extension/dns/DNSQueryRoutePolicy.h"

#include "shared/traffic/FakeRangeAddress.h"
#include "shared/transport/DomainNameText.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace muvelo {

std::string_view DNSQueryRoutePolicy::label(OriginalResolverReason reason) {
    switch (reason) {
    case OriginalResolverReason::alwaysRealIP: return "always-real-IP DNS";
    case OriginalResolverReason::ownMeasurement: return "own measurement DNS";
    case OriginalResolverReason::proxyServerName: return "proxy server name DNS";
    case OriginalResolverReason::localScope: return "local-scope DNS";
    case OriginalResolverReason::foreignFakeIPResolver: return "foreign fake-IP DNS";
    }
    return "";
}

DNSQueryRoutePolicy::Eligibility DNSQueryRoutePolicy::fakeAddressEligibility(std::string_view name) {
    std::string n(name);
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (n.find('.') == std::string::npos) return Eligibility::localScope;
    static constexpr std::array<std::string_view, 6> localSuffixes = {"local", "localhost", "lan", "internal",
                                                                      "home.arpa", "arpa"};
    for (std::string_view suffix : localSuffixes) {
        if (n == suffix) return Eligibility::localScope;
        if (n.size() > suffix.size() && n.ends_with(suffix) && n[n.size() - suffix.size() - 1] == '.')
            return Eligibility::localScope;
    }
    if (n.find("_dns-sd._udp") != std::string::npos) return Eligibility::localScope;
    if (n.starts_with("stun.")) return Eligibility::notForFakeAddress;
    return Eligibility::eligible;
}

DNSQueryRoutePolicy::Route DNSQueryRoutePolicy::route(const std::optional<DNSQueryResponder::Question>& question,
                                                      std::span<const std::uint8_t> query, const Inputs& in) {
    bool fakeAnswersOn = in.dnsRedirectMode != DNSRedirectMode::off;
    auto otherwise = [&]() {
        Route r;
        if (isForeignFakeIPAddress(in.resolverHost, in.virtualDNSIP, fakeAnswersOn)) {
            r.kind = Route::Kind::originalResolver;
            r.reason = OriginalResolverReason::foreignFakeIPResolver;
        }
        return r;
    };
    auto stays = [](OriginalResolverReason reason) {
        Route r;
        r.kind = Route::Kind::originalResolver;
        r.reason = reason;
        return r;
    };
    if (!question) return otherwise();
    const std::string& name = question->qname;
    if (in.alwaysReal && in.alwaysReal->matches(name, 0)) return stays(OriginalResolverReason::alwaysRealIP);
    std::string normalized = normalizeHostText(name);
    if (in.asker && *in.asker == ownAppBundleID && in.ownMeasurementNames && in.ownMeasurementNames->contains(normalized))
        return stays(OriginalResolverReason::ownMeasurement);
    if (in.proxyServerNames && in.proxyServerNames->contains(normalized))
        return stays(OriginalResolverReason::proxyServerName);
    Eligibility eligibility = fakeAddressEligibility(name);
    if (eligibility == Eligibility::localScope) return stays(OriginalResolverReason::localScope);

    if (fakeAnswersOn && question->qclass == 1) {
        Route r;
        r.kind = Route::Kind::answerLocally;
        if (name == DNSQueryResponder::applicationDNSCanary) {
            r.response = DNSQueryResponder::noSuchNameResponse(query, question->end);
            return r;
        }
        if (eligibility == Eligibility::eligible) {
            if (question->qtype == 28 || question->qtype == 65) {
                r.response = DNSQueryResponder::emptyResponse(query, question->end);
                return r;
            }
            if (question->qtype == 1 && validatedDomainName(name)) {
                FakeIPAllocator& allocator = *in.allocator;
                static const std::set<std::string> noKeys;
                auto address = allocator.allocate(name, in.holderKeys ? *in.holderKeys : noKeys,
                                                  ObservedResolvers::Endpoint{std::string(in.resolverHost), in.resolverPort},
                                                  in.now);
                if (address) {
                    r.response = DNSQueryResponder::addressResponse(query, question->end, *address);
                    r.fakeAddress = address;
                    return r;
                }
            }
        }
    }
    return otherwise();
}

} // namespace muvelo
