#pragma once

// How every key of a YAML or JSON list entry is read, so that all readers of one entry agree: keys
// match lowercased with "_" read as "-", the first match decides even when its value is unusable, and
// a scalar that is only spaces and tabs counts as no value.

#include "app/subscriptions/SubscriptionYAML.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo::SubscriptionImport {

// The value of the first entry whose key matches `key` (itself written lowercased with "-"); null when
// `in` is no mapping or nothing matches.
const SubscriptionYAMLValue* entryLookup(std::string_view key, const SubscriptionYAMLValue& in);

// A scalar's text trimmed of spaces and tabs; none when blank, not a scalar, or missing.
std::optional<std::string> entryText(std::string_view key, const SubscriptionYAMLValue& in);
// The "server" text without the square brackets around it; none when that leaves nothing.
std::optional<std::string> entryServer(const SubscriptionYAMLValue& in);
// A decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> entryInteger(std::string_view key, const SubscriptionYAMLValue& in);
// "true" and "1", "false" and "0", in any case.
std::optional<bool> entryFlag(std::string_view key, const SubscriptionYAMLValue& in);
// A scalar split at ",", or a sequence's scalar items; pieces trimmed, empty ones dropped.
std::vector<std::string> entryList(std::string_view key, const SubscriptionYAMLValue& in);
// The value itself when it is a non-blank scalar, a sequence or a mapping.
std::optional<SubscriptionYAMLValue> entryValue(std::string_view key, const SubscriptionYAMLValue& in);

// Whole megabits per second of a text such as "100", "1.5 gbps" or "500 kbps"; none for an unknown
// unit, a number that is not above 0, or a result that rounds to 0 or leaves 64 bits.
std::optional<std::int64_t> bandwidthMbps(std::string_view text);

// Full Unicode lowercase, the same in every locale.
std::string lowercased(std::string_view text);
// Trimmed of spaces and tabs (tab and the Unicode space separators).
std::string_view trimmedBlanks(std::string_view text);

} // namespace muvelo::SubscriptionImport
