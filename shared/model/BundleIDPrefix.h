#pragma once

// Prefix rules: a family of apps named by the start of their bundle identifiers ("org.sample.*"),
// the ordered table that answers by the longest prefix, and the identifier a flow presents to it.

#include "platform/foundation/Error.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace muvelo {

struct BundleIDPrefix {
    // The rule text without its "*": always ends with ".".
    std::string prefix;

    class ParseError : public Error {
    public:
        struct InvalidLabel {
            std::string _0;
            friend bool operator==(const InvalidLabel&, const InvalidLabel&) = default;
        };
        struct MatchesEverything {
            friend bool operator==(const MatchesEverything&, const MatchesEverything&) = default;
        };
        struct WildcardNotLast {
            friend bool operator==(const WildcardNotLast&, const WildcardNotLast&) = default;
        };
        using Case = std::variant<InvalidLabel, MatchesEverything, WildcardNotLast>;

        // Callers report a failed parse in their own words; the description only names the case.
        explicit ParseError(Case value);
        const Case& value() const noexcept { return value_; }
        friend bool operator==(const ParseError& a, const ParseError& b) { return a.value_ == b.value_; }

    private:
        Case value_;
    };

    // ASCII letters, digits, "-" and "_".
    static bool isAllowedLabelCharacter(char c);

    // Throws ParseError.
    static BundleIDPrefix parse(std::string_view text);

    // Strictly longer than the prefix and beginning with it, case-sensitively.
    bool matches(std::string_view bundleID) const {
        return prefix.size() < bundleID.size() && bundleID.compare(0, prefix.size(), prefix) == 0;
    }

    // The identifier a flow presents to a prefix table: the host's identifier inside an XPC service
    // with a known host, else the flow's own; none when empty or holding ":" or "*".
    static std::optional<std::string_view> matchKey(std::optional<std::string_view> bundleID, bool insideXPCService,
                                                    std::optional<std::string_view> hostBundleID);
    static std::optional<std::string> candidateIdentifier(std::optional<std::string> own,
                                                          std::optional<std::string> enclosingApp, bool suppressed);

    friend bool operator==(const BundleIDPrefix&, const BundleIDPrefix&) = default;
};

// Prefixes in match order: longer first, equal lengths in the order given.
template <class Value>
class PrefixRuleTable {
public:
    struct Entry {
        BundleIDPrefix prefix;
        Value value;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    PrefixRuleTable() = default;
    explicit PrefixRuleTable(std::vector<std::pair<BundleIDPrefix, Value>> entries) {
        entries_.reserve(entries.size());
        for (auto& [prefix, value] : entries) entries_.push_back(Entry{std::move(prefix), std::move(value)});
        std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return characterCount(a.prefix.prefix) > characterCount(b.prefix.prefix);
        });
    }

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    const Value* lookup(std::optional<std::string_view> bundleID) const {
        if (!bundleID) return nullptr;
        for (const auto& entry : entries_)
            if (entry.prefix.matches(*bundleID)) return &entry.value;
        return nullptr;
    }

    friend bool operator==(const PrefixRuleTable&, const PrefixRuleTable&) = default;

private:
    // Prefixes hold ASCII only, so bytes are characters.
    static std::size_t characterCount(const std::string& text) { return text.size(); }

    std::vector<Entry> entries_;
};

} // namespace muvelo
