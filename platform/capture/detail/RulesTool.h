#pragma once

// The packet-filter tools (nft, iptables-nft, ip, sysctl, sh) as both capture tables run them.

#include <cstdint>
#include <string>
#include <vector>

namespace muvelo::platform::capture::detail {

struct RulesToolResult {
    int exitCode = -1;
    std::string errors;
};

// Runs a tool with `input` on its standard input and its standard error captured (at most 64 KiB).
RulesToolResult runRulesTool(const std::vector<std::string>& argv, const std::string& input = {});

// A packet or conntrack mark as the rules write it: "0x" and eight hex digits.
std::string ruleMark(std::uint32_t value);

} // namespace muvelo::platform::capture::detail
