#include "extension/tcp/TCPFlowRows.h"

#include "shared/runtime/ConnectionLogger.h"

namespace muvelo {

bool connectionLoggingEnabled(const ConnectionLogger& rows) { return rows.isEnabled(); }

ConnectionLogDTO tcpFlowRow(const FlowDecision& decision, ConnectionLogDTO::ConnectionAction action,
                            std::string destination) {
    ConnectionLogDTO row;
    // The log's reader keys rows by id: it need only differ, and every flow makes one.
    row.id = UUID::unique();
    row.timestamp = Date::now();
    row.bundleID = decision.bundleID.value_or("unknown");
    row.parentBundleID = decision.parentBundleID;
    row.appPath = decision.executablePath;
    row.protocolType = "TCP";
    row.destination = std::move(destination);
    row.action = action;
    row.matchedRuleID = decision.matchedRuleID;
    if (decision.matchLevel) {
        row.matchLevel = std::string(rawValue(*decision.matchLevel));
    }
    row.matchedVia = decision.matchedVia;
    if (!decision.groups.empty()) {
        std::string names;
        for (const auto& group : decision.groups) {
            if (!names.empty()) {
                names += " \u2192 ";
            }
            names += group.name;
        }
        row.proxyGroups = std::move(names);
    }
    return row;
}

asio::awaitable<void> appendConnectionRow(ConnectionLogger& rows, ConnectionLogDTO row) {
    co_await rows.log(std::move(row));
}

void appendConnectionRowDetached(ConnectionLogger& rows, ConnectionLogDTO row) {
    // The logger appends on the caller's thread: a task on the shared executor would only wake one
    // of its threads for every flow's row.
    rows.logNow(std::move(row));
}

void appendConnectionRowDetached(ConnectionLogger& rows, PackedConnectionRow row) { rows.logNow(std::move(row)); }

std::string flowTag(const FlowDecision& decision) {
    return decision.bundleID.value_or("unknown");
}

} // namespace muvelo
