#pragma once

// Reading a fetched body into a subscription's nodes: the format of a body split into entries
// (`SubscriptionFormat`), and the checks that turn candidates into nodes with unique names, their
// secrets kept apart and the lists capped (`SubscriptionImport`). Namespaces rather than classes, so
// the list-entry and share-link readers declare their parts of them in their own headers.

#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionNameFilter.h"
#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace muvelo {

class SubscriptionYAMLValue;

namespace SubscriptionFormat {

// Why a whole body was refused.
struct Failure {
    enum class Kind { unsupportedFormat, empty, notText, webPage, unrecognized, tooManyNodes };
    Kind kind = Kind::unrecognized;
    std::string format;  // the recognised format's name, for unsupportedFormat only

    Failure() = default;
    Failure(Kind k) : kind(k) {}
    Failure(Kind k, std::string f) : kind(k), format(std::move(f)) {}
    friend bool operator==(const Failure&, const Failure&) = default;
};

// The entries of a body in body order (possibly none), or why the body was refused.
using Detection = std::variant<std::vector<SubscriptionEntry>, Failure>;

inline constexpr std::size_t entryLimit = 50'000;

// Where a reading hands each entry as soon as it is read, in body order.
using EntrySink = std::function<void(SubscriptionEntry)>;
// Told, before the first entry, at most how many entries will follow.
using EntryCount = std::function<void(std::size_t)>;

// The entry point: UTF-8 bytes, a leading byte-order mark dropped. Never throws.
Detection detect(const Bytes& body);
// The same detection handing every entry to `sink` instead of collecting them, so that a reader of the
// entries need not hold them all. On a failure the entries already handed belong to a refused body
// and are to be dropped. Never throws.
std::optional<Failure> detect(const Bytes& body, const EntrySink& sink, const EntryCount& count = {});
// The detection proper; Base64 is unwrapped only when `allowsBase64`, so at most once.
Detection detectText(std::string_view text, bool allowsBase64);
// For text that begins with "{" or "[": none when it is not JSON of a kind read here.
std::optional<Detection> readJSON(std::string_view text);
// One SIP008 server, already carried into the list-entry value shape.
SubscriptionEntry sip008Entry(const SubscriptionYAMLValue& server);
// Every character a Base64 letter ("+/=_-" included) or white space; the empty text passes.
bool looksLikeBase64(std::string_view text);
// Lenient Base64: standard or URL-safe alphabet, padding optional, whitespace ignored.
std::optional<std::string> decodeBase64(std::string_view text);

} // namespace SubscriptionFormat

// What importing one body gave: the nodes kept, the entries skipped, the node secrets by node name.
struct SubscriptionImportResult {
    std::vector<SubscriptionNode> nodes;
    std::vector<SubscriptionSkippedNode> skipped;
    std::map<std::string, std::string> secrets;
    std::optional<std::int64_t> nodesNotKept;
    std::optional<std::int64_t> skippedNotListed;
    friend bool operator==(const SubscriptionImportResult&, const SubscriptionImportResult&) = default;
};

namespace SubscriptionImport {

using Result = SubscriptionImportResult;
using Candidate = SubscriptionCandidate;
using Entry = SubscriptionEntry;
// The outcome of checking one candidate.
using Checked = std::variant<SubscriptionNode, SubscriptionSkippedNode>;

inline constexpr std::size_t entryLimit = SubscriptionFormat::entryLimit;
inline constexpr std::size_t nodeLimit = 10'000;
inline constexpr std::size_t skippedLimit = 1'000;
// Bytes of a name or a shown text taken from a body. Real node names are a few dozen characters; a
// provider's megabyte-long name would otherwise be kept, stored and drawn in every list.
inline constexpr std::size_t textLimit = 512;

// `text` cut to at most `textLimit` bytes, on a character boundary.
std::string boundedText(std::string text);

// The names taken within one import, and for names asked for again the next number to try.
struct NameRegistry {
    std::unordered_set<std::string> taken;
    std::unordered_map<std::string, std::int64_t> next;
};

// The import of one body entry by entry: each candidate is checked into its node as it arrives, so
// only one draft is alive at a time however long the body.
class Importer {
public:
    // Room for that many nodes (at most the node limit), so the list of nodes is not copied as it grows.
    void expect(std::size_t entries);
    // Never fails: a refused candidate becomes a skipped entry with the first problem found.
    void add(SubscriptionEntry entry);
    // The nodes kept (see `keepNodes`), the secrets of those alone, and the counts of what was left out.
    Result finish(const std::optional<SubscriptionNameFilter>& include, const std::optional<SubscriptionNameFilter>& exclude) &&;

private:
    Result result_;
    std::int64_t skippedNotListed_ = 0;
    NameRegistry registry_;
    std::vector<SubscriptionNode> nodes_;
};

// Detects a body's format and imports its entries as they are read; the failure when the body is
// refused. Never throws.
std::variant<Result, SubscriptionFormat::Failure> importBody(const Bytes& body, const std::optional<SubscriptionNameFilter>& include,
                                                             const std::optional<SubscriptionNameFilter>& exclude);
// The entries of a detection imported in order, as `Importer` does.
Result importEntries(std::vector<SubscriptionEntry> entries, const std::optional<SubscriptionNameFilter>& include,
                     const std::optional<SubscriptionNameFilter>& exclude);
// The proxy editor's own validation of the draft, then the secret's presence and form.
Checked check(const SubscriptionCandidate& candidate);
// The short English text a skipped entry shows for a draft's problem.
std::string skipText(const ProxyDraft::Problem& problem);
// `name` when free, else `name` followed by a space and the first free number from 2 on.
std::string uniqueName(const std::string& name, NameRegistry& registry);
// All nodes up to the limit; past it, the nodes the filters let through first, in list order.
std::vector<SubscriptionNode> keepNodes(std::vector<SubscriptionNode> nodes, const std::optional<SubscriptionNameFilter>& include,
                                        const std::optional<SubscriptionNameFilter>& exclude);
// The name every reader gives its candidate: the trimmed name, else host and port (an IPv6 host in
// brackets).
std::string candidateName(const std::optional<std::string>& name, std::string_view host, std::int64_t port);

} // namespace SubscriptionImport

} // namespace muvelo
