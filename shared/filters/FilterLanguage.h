#pragma once

// The language of a rule's Target Hosts and Target Ports lists, and of the extension-wide host
// lists (always-real-address domains, private-network routes): entries, their terms and the exact
// error text with rewrite advice for every entry it refuses. Pure functions over values.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace muvelo {

// An IPv6 address as two words, the first group in the most significant bits of `high`.
struct IPv6Value {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    IPv6Value masked(std::uint8_t bits) const;
    friend bool operator==(const IPv6Value&, const IPv6Value&) = default;
};

struct HostTerm {
    struct Exact {
        std::string _0;
        friend bool operator==(const Exact&, const Exact&) = default;
    };
    // Stored with its leading dot: "*.a.b" is ".a.b".
    struct Suffix {
        std::string _0;
        friend bool operator==(const Suffix&, const Suffix&) = default;
    };
    struct IPLiteral {
        std::uint32_t _0 = 0;
        friend bool operator==(const IPLiteral&, const IPLiteral&) = default;
    };
    struct IPRange {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        friend bool operator==(const IPRange&, const IPRange&) = default;
    };
    struct IPv4Prefix {
        std::uint32_t network = 0;
        std::uint8_t bits = 0;
        friend bool operator==(const IPv4Prefix&, const IPv4Prefix&) = default;
    };
    struct IPv6Literal {
        IPv6Value _0;
        friend bool operator==(const IPv6Literal&, const IPv6Literal&) = default;
    };
    struct IPv6Prefix {
        IPv6Value network;
        std::uint8_t bits = 0;
        friend bool operator==(const IPv6Prefix&, const IPv6Prefix&) = default;
    };

    std::variant<Exact, Suffix, IPLiteral, IPRange, IPv4Prefix, IPv6Literal, IPv6Prefix> value;

    static HostTerm exact(std::string name);
    static HostTerm suffix(std::string dottedDomain);
    static HostTerm ipLiteral(std::uint32_t address);
    static HostTerm ipRange(std::uint32_t low, std::uint32_t high);
    static HostTerm ipv4Prefix(std::uint32_t network, std::uint8_t bits);
    static HostTerm ipv6Literal(IPv6Value address);
    static HostTerm ipv6Prefix(IPv6Value network, std::uint8_t bits);

    friend bool operator==(const HostTerm&, const HostTerm&) = default;
};

struct PortTerm {
    struct Single {
        std::uint16_t _0 = 0;
        friend bool operator==(const Single&, const Single&) = default;
    };
    struct Range {
        std::uint16_t _0 = 0;
        std::uint16_t _1 = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    std::variant<Single, Range> value;

    static PortTerm single(std::uint16_t port);
    static PortTerm range(std::uint16_t low, std::uint16_t high);
    bool contains(std::uint16_t port) const;

    friend bool operator==(const PortTerm&, const PortTerm&) = default;
};

// How a refused host entry should be written instead.
struct HostTokenRewrite {
    struct Replace {
        std::string _0;
        friend bool operator==(const Replace&, const Replace&) = default;
    };
    struct Split {
        std::vector<std::string> _0;
        friend bool operator==(const Split&, const Split&) = default;
    };
    struct Valid {
        friend bool operator==(const Valid&, const Valid&) = default;
    };
    struct Drop {
        friend bool operator==(const Drop&, const Drop&) = default;
    };
    struct Manual {
        friend bool operator==(const Manual&, const Manual&) = default;
    };

    std::variant<Replace, Split, Valid, Drop, Manual> value = Valid{};

    static HostTokenRewrite replace(std::string text);
    static HostTokenRewrite split(std::vector<std::string> pieces);
    static HostTokenRewrite valid();
    static HostTokenRewrite drop();
    static HostTokenRewrite manual();
    bool isValid() const { return std::holds_alternative<Valid>(value); }

    // Advice for one normalised host entry.
    static HostTokenRewrite classify(std::string_view token);
    // "a.*.*.*" style patterns: the network they mean, drop for four wildcards, none otherwise.
    static std::optional<HostTokenRewrite> rewriteIPv4Wildcard(std::string_view token);

    friend bool operator==(const HostTokenRewrite&, const HostTokenRewrite&) = default;
};

// One refused entry; every token is the entry as it reached the parser, before normalisation.
class HostPortMatcherError : public Error {
public:
    struct InvalidHostToken {
        std::string _0;
        friend bool operator==(const InvalidHostToken&, const InvalidHostToken&) = default;
    };
    struct InvalidPortToken {
        std::string _0;
        friend bool operator==(const InvalidPortToken&, const InvalidPortToken&) = default;
    };
    struct PortOutOfRange {
        std::string _0;
        friend bool operator==(const PortOutOfRange&, const PortOutOfRange&) = default;
    };
    struct PortRangeReversed {
        std::string _0;
        friend bool operator==(const PortRangeReversed&, const PortRangeReversed&) = default;
    };
    struct UnsupportedHostToken {
        std::string token;
        HostTokenRewrite rewrite;
        friend bool operator==(const UnsupportedHostToken&, const UnsupportedHostToken&) = default;
    };
    struct ExclusionNotSupportedHere {
        std::string _0;
        friend bool operator==(const ExclusionNotSupportedHere&, const ExclusionNotSupportedHere&) = default;
    };
    struct EmptyToken {
        friend bool operator==(const EmptyToken&, const EmptyToken&) = default;
    };
    using Case = std::variant<InvalidHostToken, InvalidPortToken, PortOutOfRange, PortRangeReversed,
                              UnsupportedHostToken, ExclusionNotSupportedHere, EmptyToken>;

    explicit HostPortMatcherError(Case value);

    static HostPortMatcherError invalidHostToken(std::string token);
    static HostPortMatcherError invalidPortToken(std::string token);
    static HostPortMatcherError portOutOfRange(std::string token);
    static HostPortMatcherError portRangeReversed(std::string token);
    static HostPortMatcherError unsupportedHostToken(std::string token, HostTokenRewrite rewrite);
    static HostPortMatcherError exclusionNotSupportedHere(std::string token);
    static HostPortMatcherError emptyToken();

    const Case& value() const noexcept { return value_; }
    static std::string describe(const Case& value);

    friend bool operator==(const HostPortMatcherError& a, const HostPortMatcherError& b);

private:
    Case value_;
};

struct CompiledHostFilter {
    std::vector<HostTerm> hosts;
    std::vector<HostTerm> excludedHosts;
};
struct CompiledPortFilter {
    std::vector<PortTerm> ports;
    std::vector<PortTerm> excludedPorts;
};

// Lower-cased, trimmed, one pair of enclosing brackets and one trailing dot removed.
std::string normalizeHostText(std::string_view text);

// The entries of a host list: cut at ",", ";" and line breaks, trimmed, empty ones dropped.
std::vector<std::string> splitListEntries(std::string_view text);
// The entries of a port list: cut at "," and ";" only.
std::vector<std::string> splitPortListEntries(std::optional<std::string_view> text);

// A host list without exclusions; the first bad entry throws HostPortMatcherError.
std::vector<HostTerm> parseHostTermList(std::optional<std::string_view> text);
CompiledHostFilter compileTargetHostFilter(std::optional<std::string_view> text);
CompiledPortFilter compileTargetPortFilter(std::optional<std::string_view> text);

HostTerm parseHostTerm(std::string_view token);
PortTerm parsePortTerm(std::string_view token);

std::optional<std::uint32_t> parseIPv4Address(std::string_view text);
std::optional<std::pair<std::uint32_t, std::uint8_t>> parseIPv4Network(std::string_view text);
std::optional<IPv6Value> parseIPv6Address(std::string_view text);
std::optional<std::pair<IPv6Value, std::uint8_t>> parseIPv6Network(std::string_view text);

} // namespace muvelo
