// Feeds arbitrary bytes to the rule file reader as a file the user imports. Besides staying in bounds:
// a reading is the same twice, what it reads is of a version it reads, and rules read
// are written by the writer and read back the same.
#include "app/rules/share/RuleShareFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

namespace {

using namespace muvelo;

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = RuleShareFile::decode(text);
    check(RuleShareFile::decode(text) == read);
    const auto* payload = std::get_if<RuleSharePayload>(&read);
    if (!payload) return 0;
    check(RuleSharePayload::isReadableVersion(payload->schemaVersion));
    const auto reread = RuleShareFile::decode(RuleShareFile::encode(*payload));
    const auto* again = std::get_if<RuleSharePayload>(&reread);
    check(again && *again == *payload);
    return 0;
}
