#pragma once

// Audit tokens for fake processes, as the flow metadata carries them. Header-only; include as
// "tests/support/AuditTokens.h".

#include "platform/foundation/Bytes.h"
#include "platform/system/AuditToken.h"

#include <cstdint>

namespace muvelo::testsupport {

// The token of process `pid`: the pid and generation words set, every other word zero. A fake
// process table entry starts at generation 1; a token of generation 0 names no start time a live
// process has.
inline Bytes fakeAuditToken(std::int64_t pid, std::uint32_t generation = 0) {
    namespace token = platform::system::auditToken;
    Bytes bytes(token::size, 0);
    token::setWord(bytes, token::processID, static_cast<std::uint32_t>(pid));
    token::setWord(bytes, token::generation, generation);
    return bytes;
}

// The token of process `pid` running as `uid` and `gid` (its effective ids); other words zero.
inline Bytes fakeAuditTokenAs(std::int64_t pid, std::uint32_t uid, std::uint32_t gid) {
    namespace token = platform::system::auditToken;
    Bytes bytes = fakeAuditToken(pid);
    token::setWord(bytes, token::effectiveUID, uid);
    token::setWord(bytes, token::effectiveGID, gid);
    return bytes;
}

} // namespace muvelo::testsupport
