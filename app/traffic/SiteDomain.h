#pragma once

// Host names reduced to sites (their registrable domain) by the Public Suffix List, so that traffic to
// every host of one site counts as that site.

#include <memory>
#include <set>
#include <string>
#include <string_view>

struct psl_ctx_st;

namespace muvelo {

class PublicSuffixRules {
public:
    // Where Debian's publicsuffix package puts the list.
    static constexpr const char* systemListPath = "/usr/share/publicsuffix/public_suffix_list.dat";

    // The rules of the list file at `path`; a missing or unreadable file gives the empty rules.
    static PublicSuffixRules load(const std::string& path);
    static PublicSuffixRules none();

    bool isEmpty() const noexcept { return context_ == nullptr; }
    // How many of the host's rightmost labels form its public suffix (1 without rules: the top-level label).
    std::size_t suffixLabelCount(const std::string& normalisedHost, std::size_t labelCount) const;

private:
    std::shared_ptr<const psl_ctx_st> context_;
};

// Domains whose next label down is a site of its own; none on this platform.
const std::set<std::string>& vendorSiteDomains();

// The host lower-cased (full Unicode), composed (NFC) and without trailing dots.
std::string normalisedHost(std::string_view host);
// Four dot-separated groups of one to three ASCII digits, or anything with a colon.
bool looksLikeIPAddress(std::string_view host);
// The site of `host`: always lower-case; the whole normalised host when no reduction applies (an IP
// literal, a single label, an empty label, or a host that is itself a public suffix).
std::string siteDomain(std::string_view host, const PublicSuffixRules& rules);

} // namespace muvelo
