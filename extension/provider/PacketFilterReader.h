#pragma once

// Reads the host's packet filter (nftables) for the log and the app's diagnostics: a one-line
// summary and a report of its tables and rules. Read only; run off latency-sensitive threads.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct PacketFilterTool {
    // Runs the tool with these arguments: its standard output, or none when it could not be started,
    // printed nothing or printed no UTF-8. A run is stopped at `runSeconds`.
    std::function<std::optional<std::string>(const std::vector<std::string>& arguments)> run;
    // Seconds since boot, for the reading budget.
    std::function<double()> uptime;

    static constexpr const char* path = "/usr/sbin/nft";
    static constexpr double runSeconds = 2;
    static constexpr std::size_t maxTables = 40;
    static constexpr double budgetSeconds = 5;
    static constexpr std::size_t maxReportLines = 400;

    // nft through the process runner, and the uptime clock.
    static PacketFilterTool system(std::string toolPath = path);
};

// Output lines, trimmed of spaces and tabs, empty ones dropped.
std::vector<std::string> packetFilterOutputLines(std::string_view output);

// "pf: Status: 3 tables; anchors: inet muvelo, ip nat" or "pf: nft answered nothing".
std::string packetFilterSummary(const PacketFilterTool& tool = PacketFilterTool::system());
std::vector<std::string> packetFilterReport(const PacketFilterTool& tool = PacketFilterTool::system());

} // namespace muvelo
