#pragma once

// What a test gives the UDP carriers in place of the live reach: carriers built by a callable, rows
// kept in a list, names resolved by a callable, fixed DNS policy lists.

#include "extension/udp/UDPCarrierReach.h"
#include "extension/udp/UDPFlowSession.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::testing {

template <class Make>
class CarriersOf final : public UDPCarrierFactory {
public:
    explicit CarriersOf(Make make) : make_(std::move(make)) {}
    std::shared_ptr<UDPFlowCarrier> make(const PlannedUDPRoute& route, UDPFlowSession& session) const override {
        return make_(route, session);
    }

private:
    Make make_;
};

// The carriers a callable (route, session) -> carrier builds.
template <class Make>
std::shared_ptr<const UDPCarrierFactory> carriersOf(Make make) {
    return std::make_shared<const CarriersOf<Make>>(std::move(make));
}

// A window the app wrote at once, each text to its endpoint, handed to the carrier in one call.
inline void carryWindow(UDPFlowCarrier& carrier,
                        const std::vector<std::pair<std::string, platform::provider::HostEndpoint>>& window) {
    std::vector<Bytes> datagrams;
    std::vector<platform::provider::HostEndpoint> endpoints;
    for (const auto& [text, to] : window) {
        datagrams.emplace_back(text.begin(), text.end());
        endpoints.push_back(to);
    }
    carrier.carryDatagrams(std::move(datagrams), std::move(endpoints));
}

// Keeps every row while `logging` is on.
class RecordingRowLog final : public UDPFlowRowLog {
public:
    std::atomic<bool> logging{true};

    bool wantsRows() override { return logging; }
    void log(ConnectionLogDTO row) override {
        if (!logging) return;
        std::lock_guard lock(lock_);
        rows_.push_back(std::move(row));
    }
    std::vector<ConnectionLogDTO> rows() const {
        std::lock_guard lock(lock_);
        return rows_;
    }

private:
    mutable std::mutex lock_;
    std::vector<ConnectionLogDTO> rows_;
};

// Names resolved by the callable (name, bundle identifier); none answers when it is empty.
class NamesBy final : public FakeNameResolver {
public:
    using Resolve = std::function<asio::awaitable<std::optional<std::string>>(std::string name, std::string bundleID)>;
    Resolve resolveName;

    asio::awaitable<std::optional<std::string>> resolve(std::string name, std::string bundleID) override {
        if (!resolveName) co_return std::nullopt;
        auto resolving = resolveName(std::move(name), std::move(bundleID));
        co_return co_await std::move(resolving);
    }
    asio::awaitable<std::optional<std::string>> resolveThroughInterface(std::string name, platform::net::Interface,
                                                                        std::string bundleID) override {
        auto resolving = resolve(std::move(name), std::move(bundleID));
        co_return co_await std::move(resolving);
    }
};

class FixedPolicyLists final : public DNSPolicyLists {
public:
    FixedPolicyLists(std::optional<CompiledFilter> alwaysReal, Names names)
        : alwaysReal_(std::move(alwaysReal)), names_(std::move(names)) {}
    std::optional<CompiledFilter> alwaysReal() const override { return alwaysReal_; }
    Names names() const override { return names_; }

private:
    std::optional<CompiledFilter> alwaysReal_;
    Names names_;
};

// A fresh T kept until the test process ends: a carrier's last work may still run on the executor
// after the run that made it is gone, and reads what its seams point to.
template <class T>
T& keptForTheTestProcess() {
    static std::mutex lock;
    static std::vector<std::unique_ptr<T>> all;
    std::lock_guard guard(lock);
    return *all.emplace_back(std::make_unique<T>());
}

} // namespace muvelo::testing
