#pragma once

// The answer the DNS paths give an app's AAAA query themselves while a proxy's IPv6 is unhealthy:
// the query's header and question, flagged as a response with no records.

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <optional>

namespace muvelo {

// The offset just past the first question (name, type, class); none when the name runs off the
// message, uses a compression pointer or an invalid label length, or type and class are cut.
std::optional<std::size_t> dnsQuestionEnd(const Bytes& message);
// The empty response to a query with exactly one question of type AAAA; none for anything else.
std::optional<Bytes> emptyAAAAAnswer(const Bytes& query);

} // namespace muvelo
