/*
 * Turns the text `nft` prints into a summary line or a longer report. Both start by listing the
 * tables; the report then reads them one run at a time, splits the lines into NAT chains and the
 * rest, and indents them under headings. The tool and the clock come in as functions, so the
 * parsing itself starts no process. The report is bounded by the tables read, the time elapsed and
 * the lines kept.
 */
#include "extension/provider/PacketFilterReader.h"

#include "platform/runtime/Clock.h"
#include "platform/system/ChildProcess.h"
#include "shared/runtime/ToolRunner.h"

namespace muvelo {

namespace {

// The tables of `nft list tables` ("table inet muvelo" -> "inet muvelo").
std::vector<std::string> packetFilterTables(const std::optional<std::string>& output) {
    std::vector<std::string> tables;
    if (!output) return tables;
    for (std::string& line : packetFilterOutputLines(*output)) {
        if (!line.starts_with("table ")) continue;
        // "family name", spaces collapsed, without a trailing "{".
        std::string name;
        // Starts at 6, the length of "table ". Repeated blanks give empty words, which are
        // skipped: "table inet  muvelo {" becomes "inet muvelo".
        for (std::size_t from = 6; from < line.size();) {
            std::size_t end = line.find_first_of(" \t", from);
            if (end == std::string::npos) end = line.size();
            std::string word = line.substr(from, end - from);
            if (!word.empty() && word != "{") name += (name.empty() ? "" : " ") + word;
            from = end + 1;
        }
        if (!name.empty()) tables.push_back(std::move(name));
    }
    return tables;
}

std::string packetFilterJoined(const std::vector<std::string>& names, std::size_t limit) {
    std::string text;
    // Cuts at `limit` without marking it; the callers print the full count beside the names.
    for (std::size_t i = 0; i < names.size() && i < limit; ++i) text += (i ? ", " : "") + names[i];
    return text;
}

struct PacketFilterKinds {
    std::vector<std::string> filter;
    std::vector<std::string> nat;
};

// The table's lines sorted into its NAT chains ("type nat") and everything else; the table's own
// opening and closing lines are left out.
PacketFilterKinds packetFilterSplit(const std::vector<std::string>& lines) {
    PacketFilterKinds kinds;
    // Holds the chain being read: its kind shows on a line after the opening one, so the lines
    // wait here until the chain closes.
    std::vector<std::string> chain;
    bool isNat = false;
    int depth = 0;
    for (const std::string& line : lines) {
        int before = depth;
        // Counted over the whole line, so a set inside a rule, "{ 80, 443 }", nets to zero. In a
        // table with one chain, the table line takes the depth from 0 to 1, the chain line to 2,
        // the chain's "}" back to 1, which flushes it, and the last "}" to 0, which is left out.
        for (char c : line) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        bool tableLine = (before == 0 && line.starts_with("table ")) || (depth <= 0 && before == 1 && line == "}");
        if (tableLine) continue;
        if (chain.empty() && before <= 1 && line.starts_with("chain ")) isNat = false;
        if (!chain.empty() || (before <= 1 && line.starts_with("chain "))) {
            chain.push_back(line);
            if (line.find("type nat") != std::string::npos) isNat = true;
            if (depth <= 1) {
                auto& target = isNat ? kinds.nat : kinds.filter;
                target.insert(target.end(), chain.begin(), chain.end());
                chain.clear();
            }
            continue;
        }
        // Sets, maps and whatever else stands outside a chain are reported with the filter rules.
        kinds.filter.push_back(line);
    }
    // Output that stops inside a chain still keeps the lines read so far; otherwise `chain` is
    // empty and this adds nothing.
    auto& target = isNat ? kinds.nat : kinds.filter;
    target.insert(target.end(), chain.begin(), chain.end());
    return kinds;
}

} // namespace

PacketFilterTool PacketFilterTool::system(std::string toolPath) {
    PacketFilterTool tool;
    // The path is copied into the closure, which outlives this call. Only a failed launch becomes
    // none here; another exception would pass to the caller.
    tool.run = [toolPath](const std::vector<std::string>& arguments) -> std::optional<std::string> {
        try {
            return runToolCapturingOutput(toolPath, arguments, false, runSeconds);
        } catch (const platform::system::ChildProcessLaunchError&) {
            return std::nullopt;
        }
    };
    tool.uptime = [] {
        return std::chrono::duration<double>(platform::runtime::Clock::system().uptimeNow().time_since_epoch()).count();
    };
    return tool;
}

std::vector<std::string> packetFilterOutputLines(std::string_view output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // With `<=`, the end of the output is visited as one more, empty piece after a final newline
    // and dropped; `start` then passes the size and the loop ends.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view piece = output.substr(start, end - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (!piece.empty()) lines.emplace_back(piece);
        start = end + 1;
    }
    return lines;
}

std::string packetFilterSummary(const PacketFilterTool& tool) {
    std::vector<std::string> tables = packetFilterTables(tool.run({"list", "tables"}));
    // No output and output without a table line both end here.
    if (tables.empty()) return "pf: nft answered nothing";
    return "pf: Status: " + std::to_string(tables.size()) + " tables; anchors: " +
           packetFilterJoined(tables, PacketFilterTool::maxTables);
}

std::vector<std::string> packetFilterReport(const PacketFilterTool& tool) {
    // Taken before the first run, so listing the tables counts against the budget too.
    double start = tool.uptime();
    std::vector<std::string> tables = packetFilterTables(tool.run({"list", "tables"}));
    if (tables.empty()) return {"nft answered nothing (the packet filter is readable only as root)"};
    std::vector<std::string> report;
    report.push_back("Status: " + std::to_string(tables.size()) + " tables");
    report.push_back("Tables (" + std::to_string(tables.size()) + "): " + packetFilterJoined(tables, PacketFilterTool::maxTables));
    if (tables.size() > PacketFilterTool::maxTables)
        report.push_back("  … " + std::to_string(tables.size() - PacketFilterTool::maxTables) + " more tables not read");
    for (std::size_t i = 0; i < tables.size() && i < PacketFilterTool::maxTables; ++i) {
        // Checked between runs, not during one: a table begun at 4.9 s may still use its 2 s, so
        // reading can end near 7 s. The message spells out the 5 s and has to change with
        // budgetSeconds.
        if (tool.uptime() - start >= PacketFilterTool::budgetSeconds) {
            report.push_back("… stopped after 5 s: the remaining tables were not read");
            break;
        }
        const std::string& table = tables[i];
        std::vector<std::string> arguments = {"list", "table"};
        // Family and name go as separate arguments: "inet muvelo" gives list, table, inet, muvelo.
        for (std::size_t from = 0; from < table.size();) {
            std::size_t space = table.find(' ', from);
            if (space == std::string::npos) space = table.size();
            if (space > from) arguments.push_back(table.substr(from, space - from));
            from = space + 1;
        }
        std::optional<std::string> output = tool.run(arguments);
        // A table that can't be read, for instance one removed since the listing, is passed over
        // and the others are still tried.
        if (!output) continue;
        PacketFilterKinds kinds = packetFilterSplit(packetFilterOutputLines(*output));
        for (const auto& [label, lines] : {std::pair<const char*, const std::vector<std::string>*>{"filter", &kinds.filter},
                                           {"nat / rdr", &kinds.nat}}) {
            if (lines->empty()) continue;
            report.push_back("Table " + table + " — " + label + ":");
            for (const std::string& line : *lines) report.push_back("  " + line);
        }
    }
    // The notice comes on top of the limit: 450 lines become 400 plus one saying 50 were left out,
    // 401 in all.
    if (report.size() > PacketFilterTool::maxReportLines) {
        std::size_t dropped = report.size() - PacketFilterTool::maxReportLines;
        report.resize(PacketFilterTool::maxReportLines);
        report.push_back("… " + std::to_string(dropped) + " more lines left out");
    }
    return report;
}

} // namespace muvelo
