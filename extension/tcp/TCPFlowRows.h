#pragma once

// The connection-log rows of TCP flows and their hand-over to the connection logger.

#include "extension/decision/FlowDecision.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/runtime/PackedConnectionRow.h"

#include <asio/awaitable.hpp>

#include <string>

namespace muvelo {

class ConnectionLogger;

// Whether `rows` keeps rows now; rows are built only when it does.
bool connectionLoggingEnabled(const ConnectionLogger& rows);

// A new row (new id, now) with the decision's attribution: app, parent, path, rule, match level and
// the groups it passed.
ConnectionLogDTO tcpFlowRow(const FlowDecision& decision, ConnectionLogDTO::ConnectionAction action,
                            std::string destination);

// Appended to `rows` while logging is still enabled; the awaiting caller goes on once the logger
// has it.
asio::awaitable<void> appendConnectionRow(ConnectionLogger& rows, ConnectionLogDTO row);
// The same for a caller that does not await: appended before it returns.
void appendConnectionRowDetached(ConnectionLogger& rows, ConnectionLogDTO row);
void appendConnectionRowDetached(ConnectionLogger& rows, PackedConnectionRow row);

// The label that heads every line about the flow.
std::string flowTag(const FlowDecision& decision);

} // namespace muvelo
