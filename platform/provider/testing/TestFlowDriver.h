#pragma once

#include "platform/provider/AppProxyFlow.h"
#include "platform/provider/FilterDataProvider.h"
#include "platform/provider/TransparentProxyProvider.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace muvelo::platform::provider::testing {

using Seconds = std::chrono::duration<double>;

// Misbehaviour a test scripts into a driver flow, so that the system's gates can be tested.
struct FlowScript {
    enum class Open { succeed, fail, never, twice };
    Open open = Open::succeed;
    // The error of Open::fail (refused when none).
    std::optional<ProviderError> openError;
    // UDP: this many reads first complete with two empty arrays.
    int emptyReads = 0;
    // Every write completes twice.
    bool duplicateWriteCompletions = false;
};

struct TestFlowOptions {
    FlowMetaData metaData;
    FlowOrigin origin;
    // TCP: where the app connected.
    HostEndpoint remoteEndpoint{"192.0.2.1", "443"};
    FlowScript script;
    // UDP: false counts the datagrams the provider wrote without keeping them (a benchmark's long
    // run, whose app would not hold every reply either): received() stays empty, waitForReceived counts.
    bool keepReceived = true;
};

// How the provider closed one side of a flow, as the app sees it: exactly, with the error given.
struct AppSideClosing {
    bool closed = false;
    std::optional<ProviderError> error;
    // The errno when the error is a POSIX one.
    std::optional<int> posixCode() const;
};

class TestTCPAppSide {
public:
    virtual ~TestTCPAppSide() = default;
    // The app sends bytes; the provider reads them.
    virtual void send(const Bytes& data) = 0;
    void send(std::string_view text) { send(Bytes(text.begin(), text.end())); }
    // The app shuts its sending side: after the bytes sent, the provider reads the end.
    virtual void finish() = 0;
    // The app's socket is gone: the provider's reads and writes fail with peerReset.
    virtual void reset() = 0;

    // What the provider wrote so far.
    virtual Bytes received() const = 0;
    std::string receivedText() const;
    // The waits' limits only end a hang: a loaded machine can take seconds for what is sure to come.
    virtual bool waitForReceived(std::size_t count, Seconds timeout = Seconds(60)) const = 0;
    // Until the provider closed its write side (the app reads the end, or a reset when with an error).
    virtual bool waitForWriteClosed(Seconds timeout = Seconds(60)) const = 0;
    virtual bool waitForOpen(Seconds timeout = Seconds(60)) const = 0;
    virtual bool opened() const = 0;
    virtual AppSideClosing readClosing() const = 0;
    virtual AppSideClosing writeClosing() const = 0;
};

class TestUDPAppSide {
public:
    struct Datagram {
        Bytes data;
        HostEndpoint endpoint; // destination when sent by the app; apparent source when received
        friend bool operator==(const Datagram&, const Datagram&) = default;
    };

    virtual ~TestUDPAppSide() = default;
    virtual void send(const Bytes& data, const HostEndpoint& destination) = 0;
    // The app's socket is gone: after the datagrams already sent, the provider reads the end of the flow.
    virtual void close() = 0;

    virtual std::vector<Datagram> received() const = 0;
    virtual bool waitForReceived(std::size_t count, Seconds timeout = Seconds(60)) const = 0;
    virtual bool waitForWriteClosed(Seconds timeout = Seconds(60)) const = 0;
    virtual bool opened() const = 0;
    virtual AppSideClosing readClosing() const = 0;
    virtual AppSideClosing writeClosing() const = 0;
};

// The in-process flow source of tests: makes TCP and UDP app flows with any metadata, plays the
// app's side of them, and hands them to a provider's entries.
//
//   TestFlowDriver driver(provider);
//   auto [flow, app] = driver.tcp({.metaData = meta});
//   ASSERT_TRUE(driver.offer(flow));
//   app->send("GET / HTTP/1.1\r\n\r\n");
//   app->waitForReceived(12);
class TestFlowDriver {
public:
    explicit TestFlowDriver(std::shared_ptr<TransparentProxyProviderBase> provider = nullptr);

    struct TCP {
        std::shared_ptr<AppProxyTCPFlow> flow;
        std::shared_ptr<TestTCPAppSide> app;
    };
    struct UDP {
        std::shared_ptr<AppProxyUDPFlow> flow;
        std::shared_ptr<TestUDPAppSide> app;
    };

    TCP tcp(TestFlowOptions options = {});
    UDP udp(TestFlowOptions options = {});

    // Calls the provider's entry synchronously on a driver thread and returns its answer.
    bool offer(const std::shared_ptr<AppProxyTCPFlow>& flow);
    bool offer(const std::shared_ptr<AppProxyUDPFlow>& flow, const HostEndpoint& initialRemoteEndpoint);
    FilterNewFlowVerdict offer(FilterDataProviderBase& filter, const FilterSocketFlow& flow);

private:
    std::shared_ptr<TransparentProxyProviderBase> provider_;
};

} // namespace muvelo::platform::provider::testing
