#pragma once

// The options of each proxy kind of a YAML or JSON list entry: the credential moved apart from the
// draft, the kind's option group filled, and the options this system does not carry refused by name.

#include "app/entities/ProxyDraft.h"
#include "app/entities/SubscriptionContent.h"
#include "app/subscriptions/SubscriptionYAML.h"

#include <optional>
#include <string>

namespace muvelo::SubscriptionImport {

// One list entry on its way to a node: the draft holds no secret.
using ListEntryCandidate = SubscriptionCandidate;

// Each gives nothing when the candidate stands, else why the entry is refused.
using EntryMapping = std::optional<SubscriptionSkipReason> (*)(const SubscriptionYAMLValue&, ListEntryCandidate&);
std::optional<SubscriptionSkipReason> mapShadowsocksEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate);
std::optional<SubscriptionSkipReason> mapTrojanEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate);
std::optional<SubscriptionSkipReason> mapVMessEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate);
std::optional<SubscriptionSkipReason> mapVLESSEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate);
std::optional<SubscriptionSkipReason> mapSOCKSEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate);
std::optional<SubscriptionSkipReason> mapHTTPEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate);
std::optional<SubscriptionSkipReason> mapHysteria2Entry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate);
std::optional<SubscriptionSkipReason> mapTUICEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate);
std::optional<SubscriptionSkipReason> mapAnyTLSEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate);

// The common tail of VMess and VLESS: security, stream transport, packet encoding.
std::optional<SubscriptionSkipReason> mapV2RayEntryOptions(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate);
// They write only the draft's Shadowsocks options.
std::optional<SubscriptionSkipReason> mapShadowTLSPlugin(const SubscriptionYAMLValue& entry, ProxyDraft& draft);
std::optional<SubscriptionSkipReason> mapSimpleObfsPlugin(const SubscriptionYAMLValue& entry, ProxyDraft& draft);
// Replaces the draft's TLS options, a switched-off certificate check included.
void mapEntryTLSOptions(const SubscriptionYAMLValue& entry, ProxyDraft& draft);
// Whether the entry states REALITY; when it does, the draft's REALITY fields are written.
bool mapEntryRealityOptions(const SubscriptionYAMLValue& entry, ProxyDraft& draft);

} // namespace muvelo::SubscriptionImport
