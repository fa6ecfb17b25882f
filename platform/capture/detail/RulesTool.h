#pragma once

// The packet-filter tools (nft, iptables-nft, ip, sysctl, sh) as both capture tables run them.

#include <string>
#include <vector>

namespace muvelo::platform::capture::detail {

struct RulesToolResult {
    int exitCode = -1;
    std::string errors;
};

// Runs a tool with `input` on its standard input and its standard error captured (at most 64 KiB).
RulesToolResult runRulesTool(const std::vector<std::string>& argv, const std::string& input = {});

} // namespace muvelo::platform::capture::detail
