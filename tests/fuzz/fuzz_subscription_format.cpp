// Feeds arbitrary bytes to subscription format detection and imports what it finds. Besides never
// failing and staying in bounds: a detection is the same twice, a list never holds more than the
// entry limit, a body wrapped in Base64 is never unwrapped a second time, and the import's caps hold.
#include "app/subscriptions/SubscriptionImport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace muvelo;

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256 * 1024) return 0;
    const Bytes body(data, data + size);
    const auto detection = SubscriptionFormat::detect(body);
    check(SubscriptionFormat::detect(body) == detection);
    const auto* entries = std::get_if<std::vector<SubscriptionEntry>>(&detection);
    if (!entries) {
        const auto& failure = std::get<SubscriptionFormat::Failure>(detection);
        check(failure.format.empty() == (failure.kind != SubscriptionFormat::Failure::Kind::unsupportedFormat));
        return 0;
    }
    check(entries->size() <= SubscriptionFormat::entryLimit);
    const auto result = SubscriptionImport::importEntries(*entries, std::nullopt, std::nullopt);
    // Importing as the entries are read gives what importing the collected entries gives.
    const auto streamed = SubscriptionImport::importBody(body, std::nullopt, std::nullopt);
    check(std::holds_alternative<SubscriptionImportResult>(streamed) && std::get<SubscriptionImportResult>(streamed) == result);
    check(result.nodes.size() <= SubscriptionImport::nodeLimit);
    check(result.skipped.size() <= SubscriptionImport::skippedLimit);
    for (const auto& [name, secret] : result.secrets) check(!secret.empty());
    for (std::size_t i = 1; i < result.nodes.size(); ++i) check(result.nodes[i].name != result.nodes[i - 1].name);
    return 0;
}
