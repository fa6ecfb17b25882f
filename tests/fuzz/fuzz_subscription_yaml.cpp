// Feeds arbitrary text to the subscription YAML reader. Besides never failing and staying in bounds:
// a body read with CRLF line endings gives what the same body with LF endings gives, and a reading
// is the same twice.
#include "app/subscriptions/SubscriptionYAML.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using muvelo::SubscriptionYAML;

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto items = SubscriptionYAML::items(body);
    check(SubscriptionYAML::items(body) == items);
    if (body.find('\r') == std::string::npos) {
        std::string crlf;
        for (char c : body) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        check(SubscriptionYAML::items(crlf) == items);
    }
    if (items) {
        for (const auto& item : *items) {
            if (const auto* failure = std::get_if<SubscriptionYAML::Unreadable>(&item)) check(!failure->reason.empty());
        }
    }
    return 0;
}
