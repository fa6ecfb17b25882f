#pragma once

// What the UDP carriers reach outside themselves besides their relays: the lists their DNS plan
// reads, the resolution of names behind fake addresses outside the tunnel, and the connection log.
// Each is an interface the composition's live one implements once; tests give their own.

#include "platform/net/Interface.h"
#include "platform/runtime/Awaitable.h"
#include "shared/filters/CompiledFilter.h"
#include "shared/model/ConnectionLogDTO.h"

#include <optional>
#include <set>
#include <string>

namespace muvelo {

class AlwaysRealIPDomains;
class ConnectionLogger;
class RuleStoreSnapshot;
class FakeIPAllocator;
class ObservedResolvers;

// The lists the DNS plan reads: the always-real-address domains and the names that stay with the
// resolver the app asked.
class DNSPolicyLists {
public:
    struct Names {
        std::set<std::string> ownMeasurement;
        std::set<std::string> proxyServers;
    };
    virtual ~DNSPolicyLists() = default;
    virtual std::optional<CompiledFilter> alwaysReal() const = 0;
    virtual Names names() const = 0;
};

// The always-real list in force and the names the rule store published, each of which must outlive
// it.
class SnapshotDNSPolicyLists final : public DNSPolicyLists {
public:
    SnapshotDNSPolicyLists(const AlwaysRealIPDomains& alwaysReal, const RuleStoreSnapshot& snapshot)
        : alwaysReal_(alwaysReal), snapshot_(snapshot) {}
    std::optional<CompiledFilter> alwaysReal() const override;
    Names names() const override;

private:
    const AlwaysRealIPDomains& alwaysReal_;
    const RuleStoreSnapshot& snapshot_;
};

// The real address of a name behind a fake address, found outside the tunnel: through the system's
// resolvers, or through one interface; `bundleID` marks the outcome's log line. None when nothing
// answers.
class FakeNameResolver {
public:
    virtual ~FakeNameResolver() = default;
    virtual asio::awaitable<std::optional<std::string>> resolve(std::string name, std::string bundleID) = 0;
    virtual asio::awaitable<std::optional<std::string>> resolveThroughInterface(std::string name,
                                                                                platform::net::Interface interface,
                                                                                std::string bundleID) = 0;
};

// The direct resolver's, with its lines, over fake addresses and observed resolvers that must
// outlive it.
class DirectFakeNameResolver final : public FakeNameResolver {
public:
    DirectFakeNameResolver(FakeIPAllocator& fakeIPs, ObservedResolvers& observed)
        : fakeIPs_(fakeIPs), observed_(observed) {}
    asio::awaitable<std::optional<std::string>> resolve(std::string name, std::string bundleID) override;
    asio::awaitable<std::optional<std::string>> resolveThroughInterface(std::string name,
                                                                        platform::net::Interface interface,
                                                                        std::string bundleID) override;

private:
    FakeIPAllocator& fakeIPs_;
    ObservedResolvers& observed_;
};

// Where a carrier's connection-log rows go.
class UDPFlowRowLog {
public:
    virtual ~UDPFlowRowLog() = default;
    // Whether connection logging is on now, so that a once-per-flow row stays owed while it is off.
    virtual bool wantsRows() = 0;
    // Hands the row to the logger, which keeps it while logging is on.
    virtual void log(ConnectionLogDTO row) = 0;
};

// The rows of a connection logger, which must outlive it; each is appended on the caller's thread.
class ConnectionLoggerUDPRows final : public UDPFlowRowLog {
public:
    explicit ConnectionLoggerUDPRows(ConnectionLogger& logger) : logger_(logger) {}
    bool wantsRows() override;
    void log(ConnectionLogDTO row) override;

private:
    ConnectionLogger& logger_;
};

} // namespace muvelo
