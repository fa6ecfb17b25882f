#pragma once

// A rule's compiled Target Hosts and Target Ports, and the test of one destination against it.

#include "shared/filters/FilterLanguage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct CompiledFilter {
    std::vector<HostTerm> hostTerms;          // empty: any host
    std::vector<PortTerm> portTerms;          // empty: any port
    std::vector<HostTerm> excludedHostTerms;
    std::vector<PortTerm> excludedPortTerms;

    // Matches every destination; the fail-closed filter of a proxy or block rule whose lists do not
    // compile.
    static const CompiledFilter& empty();
    bool isEmpty() const {
        return hostTerms.empty() && portTerms.empty() && excludedHostTerms.empty() && excludedPortTerms.empty();
    }

    // A destination passed the filter; `attributedName` is the further name that the decisive hit
    // on the included host terms came through, absent for the destination's own host text.
    struct Match {
        std::optional<std::string> attributedName;
        friend bool operator==(const Match&, const Match&) = default;
    };

    // The host text normalised (without copying when it is already normal) and parsed as an address,
    // followed by the further names normalised the same way, never parsed. Names that are already
    // normal are not copied, and a few are held without allocating.
    class Candidates {
    public:
        Candidates(std::string_view host, std::span<const std::string> furtherNames);
        Candidates(const Candidates&) = delete;
        Candidates& operator=(const Candidates&) = delete;

        std::size_t count() const { return 1 + furtherCount_; }
        std::string_view name(std::size_t index) const {
            if (index == 0) return primary_;
            return index <= heldInline ? inline_[index - 1] : spilled_[index - 1 - heldInline];
        }
        std::optional<std::uint32_t> primaryIPv4;
        std::optional<IPv6Value> primaryIPv6;

    private:
        static constexpr std::size_t heldInline = 4;
        std::string primaryStorage_;
        std::string_view primary_;
        std::size_t furtherCount_ = 0;
        std::array<std::string_view, heldInline> inline_{};
        std::vector<std::string_view> spilled_;
        std::vector<std::string> storage_;  // reserved up front, so the views stay put
    };

    // Miss; a hit on the destination itself; or a hit through further name `index` (1 or more).
    struct HostHit {
        bool hit = false;
        std::size_t index = 0;
    };
    static HostHit matchHostTerms(const std::vector<HostTerm>& terms, const Candidates& candidates);

    // Excluded ports, excluded hosts, included ports, included hosts, in this order: whether the
    // destination passed, and through which candidate (0 for the host itself, else further name
    // `index - 1`). Allocates nothing for hosts and names already in normal form.
    std::optional<std::size_t> test(std::string_view host, std::uint16_t port,
                                    std::span<const std::string> furtherNames = {}) const;
    std::optional<Match> matches(std::string_view host, std::uint16_t port,
                                 std::span<const std::string> furtherNames = {}) const;

    friend bool operator==(const CompiledFilter&, const CompiledFilter&) = default;
};

// normalizeHostText without a copy when the text is already normal: returns a view of `text` or of
// `storage`.
std::string_view normalizeHostTextInto(std::string_view text, std::string& storage);

} // namespace muvelo
