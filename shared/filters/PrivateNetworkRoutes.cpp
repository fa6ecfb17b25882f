/*
 * Turns the text of a proxy's private-network routes into a host filter, or throws at the first
 * entry it can't take. Each entry goes through the filter language's host parser alone, and its
 * term is kept only if it is neither an exact name nor a suffix.
 */
#include "shared/filters/PrivateNetworkRoutes.h"

#include "shared/filters/FilterLanguage.h"

#include <variant>
#include <vector>

namespace muvelo {

// The base class is initialised first, so the message reads entry before the last initialiser
// moves it away.
PrivateNetworkRoutesError::PrivateNetworkRoutesError(Kind kind, std::string entry)
    : Error("\"" + entry + "\"" +
            (kind == Kind::notAnAddress
                 ? " is not an address — this list takes IP addresses and networks only, such as 10.2.2.0/24"
                 : " means everything — leave this field empty to reach every private network except this computer's own")),
      kind_(kind), entry_(std::move(entry)) {}

PrivateNetworkRoutesError PrivateNetworkRoutesError::notAnAddress(std::string entry) {
    return PrivateNetworkRoutesError(Kind::notAnAddress, std::move(entry));
}

PrivateNetworkRoutesError PrivateNetworkRoutesError::matchAllNotAllowed(std::string entry) {
    return PrivateNetworkRoutesError(Kind::matchAllNotAllowed, std::move(entry));
}

std::optional<CompiledFilter> privateNetworkRoutesFilter(std::optional<std::string_view> routes) {
    if (!routes) return std::nullopt;
    CompiledFilter filter;
    for (const std::string& entry : splitListEntries(*routes)) {
        std::vector<HostTerm> terms;
        try {
            terms = parseHostTermList(entry);
        } catch (const HostPortMatcherError& error) {
            // The parser's rewrite advice tells the mistakes apart: Drop means the entry matches
            // everything, Valid or Manual that it is no address. Other complaints are rethrown
            // unchanged, so callers must expect both error types.
            const auto* unsupported = std::get_if<HostPortMatcherError::UnsupportedHostToken>(&error.value());
            if (unsupported && std::holds_alternative<HostTokenRewrite::Drop>(unsupported->rewrite.value))
                throw PrivateNetworkRoutesError::matchAllNotAllowed(entry);
            if (unsupported && (std::holds_alternative<HostTokenRewrite::Valid>(unsupported->rewrite.value) ||
                                std::holds_alternative<HostTokenRewrite::Manual>(unsupported->rewrite.value)))
                throw PrivateNetworkRoutesError::notAnAddress(entry);
            throw;
        }
        // Also guards the front() call below against an empty list.
        if (terms.size() != 1) throw PrivateNetworkRoutesError::matchAllNotAllowed(entry);
        const auto& term = terms.front().value;
        if (std::holds_alternative<HostTerm::Exact>(term) || std::holds_alternative<HostTerm::Suffix>(term))
            throw PrivateNetworkRoutesError::notAnAddress(entry);
        filter.hostTerms.push_back(terms.front());
    }
    // A returned filter therefore holds at least one host term.
    if (filter.hostTerms.empty()) return std::nullopt;
    return filter;
}

} // namespace muvelo
