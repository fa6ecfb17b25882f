#pragma once

// Reading a fetched body into a subscription's nodes. Least version: YAML lists of the kinds
// socks5, http, ss and trojan with their plain fields, through the app's own YAML reader; share links
// and the other list formats come later and read as unrecognised until then.

#include "app/subscriptions/SubscriptionContent.h"
#include "app/subscriptions/SubscriptionNameFilter.h"
#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

struct SubscriptionFormat {
    enum class Failure { unsupportedFormat, empty, notText, webPage, unrecognized, tooManyNodes };
};

// What reading one body gave: the nodes kept, the entries skipped, the node secrets by node name.
struct SubscriptionImportResult {
    std::vector<SubscriptionNode> nodes;
    std::vector<SubscriptionSkippedNode> skipped;
    std::map<std::string, std::string> secrets;
    std::optional<std::int64_t> nodesNotKept;
    std::optional<std::int64_t> skippedNotListed;
    friend bool operator==(const SubscriptionImportResult&, const SubscriptionImportResult&) = default;
};

struct SubscriptionImport {
    SubscriptionImport() = delete;
    static constexpr std::size_t entryLimit = 50'000;
    static constexpr std::size_t nodeLimit = 10'000;

    struct Candidate {
        SubscriptionNode node;
        std::optional<std::string> secret;
    };
    using Entry = std::variant<Candidate, SubscriptionSkippedNode>;

    // Never throws; a leading byte-order mark is ignored.
    static std::variant<std::vector<Entry>, SubscriptionFormat::Failure> entries(const Bytes& body);
    // Duplicate names are skipped; past 10000 nodes, those the filters let through are kept first.
    static SubscriptionImportResult collect(std::vector<Entry> entries, const std::optional<SubscriptionNameFilter>& include,
                                            const std::optional<SubscriptionNameFilter>& exclude);
};

} // namespace muvelo
