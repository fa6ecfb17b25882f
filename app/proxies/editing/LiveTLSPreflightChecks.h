#pragma once

// The preflight's checks as the app runs them: its own connection through the shared transport code,
// and the extension's check through the message channel for a proxy behind a front proxy.

#include "app/proxies/editing/TLSPreflight.h"
#include "shared/ipc/ProxyTest.h"

#include <memory>

namespace muvelo {

class TLSClientIdentityCache;

class IPCClient;

// The extension's proxy test, as the preflight sends it.
class ExtensionProxyTests {
public:
    virtual ~ExtensionProxyTests() = default;
    // Throws IPCError when the request fails (no extension, no reply, a time-out, an error reply).
    virtual asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest request) = 0;
};

// Over the app's client of the message channel, which waits up to the test's timeout and its grace.
class IPCExtensionProxyTests final : public ExtensionProxyTests {
public:
    explicit IPCExtensionProxyTests(IPCClient& client) : client_(client) {}
    asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest request) override;

private:
    IPCClient& client_;
};

class LiveTLSPreflightChecks final : public TLSPreflightChecks {
public:
    // `timeout`: the time the app's own check and the extension's test each get; the own check builds
    // the client identity through `identities`.
    LiveTLSPreflightChecks(ExtensionProxyTests& extension, std::shared_ptr<TLSClientIdentityCache> identities,
                           double timeout = TLSPreflight::checkTimeout)
        : extension_(extension), identities_(std::move(identities)), timeout_(timeout) {}

    asio::awaitable<void> validateTransport(ProxyTransportEndpoint endpoint) override;
    asio::awaitable<bool> checkTransportThroughFrontProxy(ProxyTransportEndpoint endpoint, UUID id, std::string name) override;

private:
    ExtensionProxyTests& extension_;
    std::shared_ptr<TLSClientIdentityCache> identities_;
    double timeout_;
};

} // namespace muvelo
