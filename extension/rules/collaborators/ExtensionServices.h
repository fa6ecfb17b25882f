#pragma once

// Small process-wide services of the extension that the rule store reaches: the traffic ledger's
// configuration, the event buffer shown in the app, the connection logger's discovery state, the
// DNS attributions of destination addresses and this machine's interface addresses. Each holds only
// what the rule store reads or writes until its own subsystem grows it.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/model/DiscoveryFallbackKind.h"
#include "shared/model/ExtensionEventDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class TrafficLedger {
public:
    static TrafficLedger& shared();
    void setConfigurationID(std::optional<UUID> id);
    std::optional<UUID> configurationID() const;

private:
    mutable std::mutex mutex_;
    std::optional<UUID> configurationID_;
};

class ExtensionEventLogger {
public:
    static constexpr std::size_t capacity = 200;
    static ExtensionEventLogger& shared();

    // Drops the oldest event once the buffer is full.
    void append(ExtensionEventDTO event);
    std::vector<ExtensionEventDTO> events() const;

    void ruleProxyMissing(std::optional<std::string> ruleName, std::optional<std::string> bundleID);
    void discoveryFallbackProxyMissing();

private:
    mutable std::mutex mutex_;
    std::deque<ExtensionEventDTO> buffer_;
};

class ConnectionLogger {
public:
    struct LoggingState {
        bool isDiscoveryMode = false;
        std::optional<DiscoveryFallbackKind> discoveryFallbackKind;
        std::optional<UUID> discoveryFallbackProxyID;
    };
    static ConnectionLogger& shared();

    // One field per locked read.
    bool isDiscoveryMode() const;
    std::optional<DiscoveryFallbackKind> discoveryFallbackKind() const;
    std::optional<UUID> discoveryFallbackProxyID() const;
    void setLoggingState(LoggingState state);

private:
    mutable std::mutex mutex_;
    LoggingState state_;
};

class DestinationAttributionCache {
public:
    static DestinationAttributionCache& shared();

    void record(const std::string& label, const std::string& address, const std::string& hostname, Date expiresAt);
    // Unexpired names for the app label and address, each once, in recording order.
    std::vector<std::string> candidateHostnames(const std::string& label, const std::string& address, Date now) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, Date>>> names_;
};

class LocalInterfaceAddressStore {
public:
    static LocalInterfaceAddressStore& shared();

    void replaceAddresses(std::set<std::string> addresses);
    // Ports 1 to 65535 of the proxies (and their XHTTP download servers) served on this machine: a
    // loopback host, or one of the addresses held.
    std::set<std::uint16_t> localProxyPorts(const std::vector<const ProxyProfileDTO*>& proxies) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> addresses_;
};

} // namespace muvelo
