// Feeds any bytes, as one line of a subscription body, to the share-link readers. The first byte picks
// a scheme to put in front (or none, so the line's own scheme is read), which steers the inputs to
// every reader. Besides never failing: a reading is the same twice, every text the readers give is
// bounded by the input, and a candidate always has a host and a port in range.
#include "app/subscriptions/SubscriptionLinkParts.h"
#include "app/subscriptions/SubscriptionImport.h"
#include "app/subscriptions/SubscriptionShareLinks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace muvelo;

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::array<const char*, 15> schemes{"",          "ss://",    "socks5://", "socks://", "http://",
                                              "https://",  "hysteria2://", "hy2://", "tuic://",  "anytls://",
                                              "vmess://",  "vless://", "trojan://", "trojan-go://", "wireguard://"};

bool sameEntry(const std::optional<SubscriptionImport::Entry>& a, const std::optional<SubscriptionImport::Entry>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->index() != b->index()) return false;
    if (const auto* skipped = std::get_if<SubscriptionSkippedNode>(&*a)) return *skipped == std::get<SubscriptionSkippedNode>(*b);
    return std::get<SubscriptionImport::Candidate>(*a) == std::get<SubscriptionImport::Candidate>(*b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 16 * 1024) return 0;
    const std::string line = std::string(schemes[data[0] % schemes.size()]) + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    // Decoding Base64 or a JSON number never makes a text longer than a few times the input.
    const std::size_t bound = 4 * line.size() + 64;

    const auto entry = SubscriptionImport::parseShareLink(line);
    check(sameEntry(entry, SubscriptionImport::parseShareLink(line)));
    if (entry) {
        if (const auto* skipped = std::get_if<SubscriptionSkippedNode>(&*entry)) {
            check(skipped->name.value_or("").size() <= bound && skipped->reason.value.size() <= bound);
            check(skipped->type && !skipped->type->empty());
        } else {
            const auto& candidate = std::get<SubscriptionImport::Candidate>(*entry);
            check(!candidate.draft.host.empty() && candidate.draft.port >= 1 && candidate.draft.port <= 65535);
            check(!candidate.name.empty() && candidate.name.size() <= bound && candidate.draft.name == candidate.name);
            check(candidate.secret.value_or("").size() <= bound);
            // The import's check of any candidate gives a node or a refusal, never a crash.
            const auto checked = SubscriptionImport::check(candidate);
            if (const auto* node = std::get_if<SubscriptionNode>(&checked)) check(node->name == candidate.name);
        }
    }

    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (const auto parts = LinkParts::parse(rest, 443)) {
        check(!parts->host.empty() && parts->port && *parts->port >= 1 && *parts->port <= 65535);
        check(parts->queryItems.size() <= rest.size());
        for (const auto& item : parts->queryItems) check(!item.key.empty());
    }
    if (const auto decoded = SubscriptionFormat::decodeBase64(rest)) check(decoded->size() <= rest.size());
    return 0;
}
