#pragma once

// Gathers a flow's first bytes across reads until they hold its first whole TLS record, and reads the
// server name from the ClientHello in it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace muvelo {

struct TLSRecordAccumulation {
    enum class Kind { serverName, noServerName, needsMore, notTLS, overLimit };
    Kind kind = Kind::needsMore;
    std::optional<std::string> serverName;  // only with serverName

    friend bool operator==(const TLSRecordAccumulation&, const TLSRecordAccumulation&) = default;
};

// Appends `bytes` to `buffer` (never removes any) and judges the whole buffer. Bytes past the first
// record are not looked at.
TLSRecordAccumulation accumulateTLSRecord(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes,
                                          std::int64_t limit);

} // namespace muvelo
