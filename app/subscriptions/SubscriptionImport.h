#pragma once

// Reading a fetched body into a subscription's nodes. Least version: YAML lists through the app's own
// YAML reader; share links and the other list formats come later and read as unrecognised until then.
// Namespaces rather than classes, so the list-entry and share-link readers declare their parts of
// them in their own headers.

#include "app/subscriptions/SubscriptionContent.h"
#include "app/subscriptions/SubscriptionNameFilter.h"
#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <map>
#include <string_view>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

namespace SubscriptionFormat {
enum class Failure { unsupportedFormat, empty, notText, webPage, unrecognized, tooManyNodes };
// Lenient Base64: standard or URL-safe alphabet, padding optional, whitespace ignored.
std::optional<std::string> decodeBase64(std::string_view text);
} // namespace SubscriptionFormat

// What reading one body gave: the nodes kept, the entries skipped, the node secrets by node name.
struct SubscriptionImportResult {
    std::vector<SubscriptionNode> nodes;
    std::vector<SubscriptionSkippedNode> skipped;
    std::map<std::string, std::string> secrets;
    std::optional<std::int64_t> nodesNotKept;
    std::optional<std::int64_t> skippedNotListed;
    friend bool operator==(const SubscriptionImportResult&, const SubscriptionImportResult&) = default;
};

namespace SubscriptionImport {

inline constexpr std::size_t entryLimit = 50'000;
inline constexpr std::size_t nodeLimit = 10'000;

struct Candidate {
    SubscriptionNode node;
    std::optional<std::string> secret;
};
using Entry = std::variant<Candidate, SubscriptionSkippedNode>;

// Never throws; a leading byte-order mark is ignored.
std::variant<std::vector<Entry>, SubscriptionFormat::Failure> entries(const Bytes& body);
// Duplicate names are skipped; past 10000 nodes, those the filters let through are kept first.
SubscriptionImportResult collect(std::vector<Entry> entries, const std::optional<SubscriptionNameFilter>& include,
                                 const std::optional<SubscriptionNameFilter>& exclude);
// The name every reader gives its candidate: the trimmed name, else host and port (an IPv6 host in
// brackets).
std::string candidateName(const std::optional<std::string>& name, std::string_view host, std::int64_t port);

} // namespace SubscriptionImport

} // namespace muvelo
