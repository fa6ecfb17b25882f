#pragma once

// The record each message type carries, read and written by the type.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"
#include "shared/ipc/ErrorPayload.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/ipc/IPCMessageType.h"
#include "shared/ipc/ProxyTest.h"
#include "shared/ipc/ReplyPayloads.h"
#include "shared/ipc/RequestPayloads.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/AppRuleDTO.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/traffic/TrafficRecords.h"

#include <optional>
#include <variant>

namespace muvelo {

// std::monostate for the types without payload; the UUID of deleteProxy and deleteRule is a bare JSON string.
using IPCPayload = std::variant<std::monostate, RoutingConfiguration, SyncRulesPayload, ProxyProfileDTO, AppRuleDTO,
                                UUID, DefaultRulePayload, SetLoggingPayload, SetDiscoveryModePayload,
                                DNSConfigPayload, ProxySettingsPayload, TestProxyGroupPayload, TrafficRequest,
                                ProxyTestRequest, StatsPayload, LogsPayload, ExtensionEventsPayload,
                                LastStopReasonPayload, OwnConnectionsProbePayload, TrafficCollection, TrafficLive,
                                PacketFilterPayload, ProxyTestOutcome, ErrorPayload, ExtensionEventsAcknowledgement>;

// Whether messages of this type carry a payload.
bool carriesPayload(IPCMessageType type);

// The message's payload read as the record its type calls for; std::monostate for a type without one, whose
// payload, if sent anyway, is not read. Throws IPCError noPayload when the payload is missing, and
// json::DecodingError when it is not that record.
IPCPayload readPayload(const IPCMessage& message);

// The JSON bytes of the record; none for std::monostate. Throws json::EncodingError.
std::optional<Bytes> encodePayload(const IPCPayload& payload);

} // namespace muvelo
