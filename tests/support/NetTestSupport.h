/*
 * Turns a connection's callbacks into things a test can wait for. Sends and receives hand back
 * futures that their completion handlers fill, and the blocking forms wait on those through one
 * bounded get. State changes go into a log that other threads may search or wait on under its
 * mutex. Log first, start second, as both starting helpers here do: a state delivered before the
 * handler is set is not recorded.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/Connection.h"
#include "tests/support/Bytes.h"
#include "tests/support/TcpPeer.h"

namespace muvelo::platform::net::test {

// A wait for something sure to happen: only a hang gets this far, however loaded the machine is.
inline constexpr auto kWait = std::chrono::seconds(60);

inline constexpr auto bytes = testsupport::ascii;
// No data and empty data both give an empty string; a test that must tell them apart looks at the
// optional itself.
inline std::string text(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

// Every state a connection delivers, in order. Outlives the log object, so late deliveries are safe.
class StateLog {
public:
    void attach(Connection& c) {
        // The handler holds the shared inner part and not this, so it stays valid when the log
        // goes first.
        c.setStateUpdateHandler([inner = inner_](ConnectionState s) {
            std::lock_guard lock(inner->mutex);
            inner->states.push_back(s);
            inner->changed.notify_all();
        });
    }
    // Waits until a state of that kind has come; returns it.
    std::optional<ConnectionState> waitFor(ConnectionState::Kind kind, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(inner_->mutex);
        std::optional<ConnectionState> found;
        // Searches the whole history and not just new arrivals, so a state that came before the
        // call is found at once. With several of the kind, the first is returned; a timeout gives
        // nullopt.
        inner_->changed.wait_for(lock, timeout, [&] {
            for (const auto& s : inner_->states)
                if (s.kind == kind) return found = s, true;
            return false;
        });
        return found;
    }
    std::vector<ConnectionState> states() {
        std::lock_guard lock(inner_->mutex);
        return inner_->states;
    }
    std::size_t count(ConnectionState::Kind kind) {
        std::lock_guard lock(inner_->mutex);
        // Each comparison adds 0 or 1: for ready, waiting, ready, counting ready gives 2.
        std::size_t n = 0;
        for (const auto& s : inner_->states) n += s.kind == kind;
        return n;
    }

private:
    struct Inner {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<ConnectionState> states;
    };
    std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

struct Received {
    std::optional<Bytes> data;
    std::optional<ContentContext> context;
    bool isComplete = false;
    std::optional<NWError> error;
};

inline std::future<Received> receiveAsync(Connection& c, std::size_t minimum, std::size_t maximum) {
    // Shared between copies of the handler, and alive until the last copy goes, even if the test
    // has stopped waiting. The handler may run once only, as a second set_value throws.
    auto promise = std::make_shared<std::promise<Received>>();
    auto future = promise->get_future();
    c.receive(minimum, maximum, [promise](std::optional<Bytes> d, std::optional<ContentContext> ctx, bool complete,
                                          std::optional<NWError> e) {
        promise->set_value(Received{std::move(d), ctx, complete, e});
    });
    return future;
}

template <class T>
T get(std::future<T>& f, std::chrono::milliseconds timeout = kWait) {
    // A timeout both records a test failure and throws, since there is no T to return. A result
    // can be taken from a future once.
    if (f.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        throw std::runtime_error("timed out");
    }
    return f.get();
}

// Blocks the calling thread until the handler has run. Called on the very thread that is to run
// the handler, it could only time out; use receiveAsync there.
inline Received receive(Connection& c, std::size_t minimum, std::size_t maximum) {
    auto f = receiveAsync(c, minimum, maximum);
    return get(f);
}

inline std::future<std::optional<NWError>> sendAsync(Connection& c, std::optional<Bytes> data,
                                                      ContentContext context = ContentContext::defaultMessage,
                                                      bool isComplete = true) {
    auto promise = std::make_shared<std::promise<std::optional<NWError>>>();
    auto future = promise->get_future();
    c.send(std::move(data), context, isComplete, [promise](std::optional<NWError> e) { promise->set_value(e); });
    return future;
}

// nullopt means the handler reported no error. Blocks as receive does.
inline std::optional<NWError> send(Connection& c, std::optional<Bytes> data,
                                   ContentContext context = ContentContext::defaultMessage, bool isComplete = true) {
    auto f = sendAsync(c, std::move(data), context, isComplete);
    return get(f);
}

// A loopback port with nothing listening on it.
inline uint16_t closedPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose. The socket is bound but never listens, and closing it gives
    // the port back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

inline runtime::SerialQueue testQueue() { return runtime::SerialQueue("com.ravik.Muvelo.test"); }

// Starts the connection and waits for ready.
inline void startReady(Connection& c, StateLog& log) {
    log.attach(c);
    c.start(testQueue());
    auto ready = log.waitFor(ConnectionState::Kind::ready);
    // ASSERT leaves only this function: the calling test carries on after a failure unless it
    // checks for one.
    ASSERT_TRUE(ready.has_value()) << "never ready";
}

// A connection started on a queue that runs on the connection's own loop thread, as an application that
// works on the connection's thread does.
struct OnItsOwnQueue {
    OnItsOwnQueue(std::shared_ptr<Connection> connection, std::string label)
        : c(std::move(connection)), queue(c->makeSameThreadQueue(std::move(label))) {
        log.attach(*c);
        c->start(queue);
    }
    // The order matters: queue is made from c, so c has to be declared, and thus initialised,
    // before it.
    std::shared_ptr<Connection> c;
    runtime::SerialQueue queue;
    StateLog log;
};

}  // namespace muvelo::platform::net::test
