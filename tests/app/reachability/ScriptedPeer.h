#pragma once

// A scripted proxy server on an in-memory connection, and a prober whose waits run on virtual time: each
// receive the probe starts takes the next answer of the script (bytes, an end of stream, an error or
// silence), so that request and answer alternate as they do with a real server.

#include "app/reachability/ProxyProber.h"
#include "platform/net/testing/FakeConnection.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/ForwardingConnection.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace muvelo::reachabilitytest {

namespace net = platform::net;
namespace rt = platform::runtime;

struct Answer {
    enum class Kind { bytes, close, silence, error };
    Kind kind = Kind::bytes;
    Bytes bytes;
    std::optional<net::NWError> error;

    static Answer of(Bytes b) { return {Kind::bytes, std::move(b), {}}; }
    // The bytes, then the end of the stream.
    static Answer last(Bytes b) { return {Kind::close, std::move(b), {}}; }
    static Answer close() { return {Kind::close, {}, {}}; }
    static Answer silence() { return {Kind::silence, {}, {}}; }
    static Answer failure(net::NWError e) { return {Kind::error, {}, e}; }
};

class ScriptedConnection final : public testsupport::ForwardingConnection {
public:
    explicit ScriptedConnection(std::vector<Answer> script, net::testing::FakeConnectionBehavior behavior = {})
        : ForwardingConnection(std::make_shared<net::testing::FakeConnection>(behavior)),
          script_(script.begin(), script.end()) {}

    // Sends then never complete until the connection is cancelled: a peer that stops reading.
    bool holdSends = false;

    void send(std::optional<Bytes> content, net::ContentContext context, bool isComplete,
              net::SendCompletion completion) override {
        if (!holdSends) return ForwardingConnection::send(std::move(content), context, isComplete, std::move(completion));
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(completion));
    }
    void cancel() override {
        std::vector<net::SendCompletion> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& completion : held)
            if (completion) completion(net::NWError::posix(ECANCELED));
        ForwardingConnection::cancel();
    }

    net::testing::FakeConnection& fake() const { return static_cast<net::testing::FakeConnection&>(*inner()); }

    void receive(std::size_t minimum, std::size_t maximum, net::ReceiveCompletion completion) override {
        std::optional<Answer> next;
        {
            std::lock_guard lock(mutex_);
            ++receives_;
            if (!script_.empty()) {
                next = std::move(script_.front());
                script_.pop_front();
            }
        }
        ForwardingConnection::receive(minimum, maximum, std::move(completion));
        if (!next) return;
        switch (next->kind) {
        case Answer::Kind::bytes: fake().deliver(next->bytes); break;
        case Answer::Kind::close:
            if (!next->bytes.empty()) fake().deliver(next->bytes);
            fake().deliverEndOfStream();
            break;
        case Answer::Kind::silence: break;
        case Answer::Kind::error: fake().failWith(*next->error); break;
        }
    }
    int receives() const {
        std::lock_guard lock(mutex_);
        return receives_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Answer> script_;
    std::vector<net::SendCompletion> held_;
    int receives_ = 0;
};

// Hands out the connections a test prepared, in order; counts what it was asked for.
class ScriptedDialer final : public ProbeDialer {
public:
    explicit ScriptedDialer(rt::testing::VirtualTimeExecutor& vt) : vt_(vt) {}

    std::vector<std::shared_ptr<ScriptedConnection>> streams;  // ready when handed out
    std::vector<std::shared_ptr<ScriptedConnection>> datagrams;  // unstarted
    std::exception_ptr openFailure;
    mutable int opens = 0;
    mutable int udps = 0;

    asio::awaitable<std::shared_ptr<net::Connection>> open(ProxyTransportEndpoint, ProxyTransportConnection::Protocols,
                                                           std::shared_ptr<ProxyLayerRecord>, double) const override {
        const int index = opens++;
        if (openFailure) std::rethrow_exception(openFailure);
        if (index >= int(streams.size())) throw ProbeError("no scripted connection");
        auto connection = streams[std::size_t(index)];
        connection->start(vt_.makeQueue("scripted"));
        co_return connection;
    }
    std::shared_ptr<net::Connection> makeUDP(net::Endpoint, std::optional<net::Interface>) const override {
        const int index = udps++;
        if (index >= int(datagrams.size())) return std::make_shared<ScriptedConnection>(std::vector<Answer>{});
        return datagrams[std::size_t(index)];
    }

private:
    rt::testing::VirtualTimeExecutor& vt_;
};

// A prober on virtual time with a fixed question identifier (0xBEEF) and the scripted dialer.
inline ProxyProber virtualProber(rt::testing::VirtualTimeExecutor& vt, std::shared_ptr<const ProbeDialer> dialer,
                                 double ioTimeout = 5, double udpResponseTimeout = 3) {
    ProxyProber::Collaborators collaborators;
    collaborators.endpoints.egressHost = "check.test";
    collaborators.endpoints.resolverName = "resolver.test";
    collaborators.dialer = std::move(dialer);
    collaborators.clock = &vt.clock();
    collaborators.randomBytes = [](std::size_t n) {
        Bytes b(n, 0);
        if (n >= 2) b[n - 2] = 0xBE, b[n - 1] = 0xEF;
        return b;
    };
    return ProxyProber(ioTimeout, udpResponseTimeout, vt.executor(), std::move(collaborators));
}

// A ready scripted connection.
inline std::shared_ptr<ScriptedConnection> readyPeer(rt::testing::VirtualTimeExecutor& vt, std::vector<Answer> script) {
    auto c = std::make_shared<ScriptedConnection>(std::move(script));
    c->start(vt.makeQueue("peer"));
    vt.runUntilIdle();
    return c;
}

// Runs an awaitable on virtual time until it is done or the clock has moved `budget` seconds.
template <class T>
struct VirtualRun {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

template <class T>
std::shared_ptr<VirtualRun<T>> start(rt::testing::VirtualTimeExecutor& vt, asio::awaitable<T> awaitable) {
    auto run = std::make_shared<VirtualRun<T>>();
    auto held = std::make_shared<asio::awaitable<T>>(std::move(awaitable));
    rt::Task<>::spawn(vt.executor(), [run, held]() -> asio::awaitable<void> {
        try {
            run->value.emplace(co_await std::move(*held));
        } catch (...) {
            run->error = std::current_exception();
        }
        run->done = true;
    });
    vt.runUntilIdle();
    return run;
}

inline std::shared_ptr<VirtualRun<bool>> startVoid(rt::testing::VirtualTimeExecutor& vt, asio::awaitable<void> awaitable) {
    auto wrapped = [](asio::awaitable<void> a) -> asio::awaitable<bool> {
        co_await std::move(a);
        co_return true;
    };
    return start<bool>(vt, wrapped(std::move(awaitable)));
}

// Moves virtual time in steps until the run is done or `seconds` have passed.
template <class T>
void settle(rt::testing::VirtualTimeExecutor& vt, const std::shared_ptr<VirtualRun<T>>& run, double seconds = 0) {
    vt.runUntilIdle();
    for (double passed = 0; !run->done && passed < seconds; passed += 0.05) {
        vt.advance(rt::Seconds(0.05));
        vt.runUntilIdle();
    }
}

inline std::string errorText(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "?";
}

} // namespace muvelo::reachabilitytest
