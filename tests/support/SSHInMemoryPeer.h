#pragma once

// An SSH connection over an in-memory socket to the in-memory server, bytes moved by a pump thread, and
// the lines it logs. The server answers keepalives only when told to; its rekey answers can be held.

#include "platform/net/testing/FakeConnection.h"
#include "shared/protocols/ssh/SSHConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/SSHLogin.h"
#include "tests/support/SSHTestServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::ssh_test {

class LogLines {
public:
    std::function<void(std::string)> sink() {
        return [inner = inner_](std::string line) {
            std::lock_guard guard(inner->mutex);
            inner->lines.push_back(std::move(line));
        };
    }
    bool contains(const std::string& piece) const {
        std::lock_guard guard(inner_->mutex);
        for (const auto& line : inner_->lines)
            if (line.find(piece) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::lock_guard guard(inner_->mutex);
        std::string text;
        for (const auto& line : inner_->lines) text += line + "\n";
        return text;
    }

private:
    struct Inner {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

class InMemoryPeer {
public:
    // The connection's queue, and so its keepalives, run on `clock`.
    InMemoryPeer(SSHConnection::Tuning tuning, bool answersKeepalives,
                 SSHClientConfiguration configuration = configurationFor(std::nullopt, "unused"),
                 platform::runtime::Clock& clock = platform::runtime::Clock::system())
        : queue_("com.ravik.Muvelo.ssh.connection", platform::runtime::Executor::shared().executor(), clock),
          answers_(answersKeepalives) {
        fake_->start(queue_);
        connection = std::make_shared<SSHConnection>(1, fake_, queue_, std::make_unique<SSHClientSession>(configuration),
                                                     ProxyCodecEnvironment::system(), log.sink(), tuning);
        pump_ = std::thread([this] {
            while (!stop_) {
                {
                    std::lock_guard guard(lock_);
                    const Bytes sent = fake_->sentBytes();
                    if (sent.size() > taken_) {
                        server_.fromClient(SSHByteView(sent).subspan(taken_));
                        taken_ = sent.size();
                    }
                    const auto keepalives = static_cast<size_t>(std::count(server_.numbers.begin(), server_.numbers.end(), 80));
                    for (; answers_ && answered_ < keepalives; ++answered_) server_.send(SSHMessage{SSHMessage::RequestFailure{}});
                    const Bytes out = server_.takeToClient();
                    if (!out.empty()) fake_->deliver(out);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~InMemoryPeer() {
        stop_ = true;
        pump_.join();
    }
    int count(uint8_t number) {
        std::lock_guard guard(lock_);
        return static_cast<int>(std::count(server_.numbers.begin(), server_.numbers.end(), number));
    }
    // The connection's queue.
    const platform::runtime::SerialQueue& queue() const { return queue_; }
    // The client's side of the wire, as the connection sees it.
    platform::net::testing::FakeConnection& fake() { return *fake_; }
    // The message numbers the server took, in order.
    std::vector<uint8_t> numbers() {
        std::lock_guard guard(lock_);
        return server_.numbers;
    }
    // The payloads after the first key exchange, in order.
    std::vector<Bytes> received() {
        std::lock_guard guard(lock_);
        return server_.received;
    }
    void send(const SSHMessage& message) {
        std::lock_guard guard(lock_);
        server_.send(message);
    }
    // Several messages that reach the client in one delivery.
    void sendTogether(std::initializer_list<SSHMessage> messages) {
        std::lock_guard guard(lock_);
        for (const auto& message : messages) server_.send(message);
    }
    // Several messages whose bytes reach the client in two reads, the first of `firstBytes`: the second
    // is given once the client took the first and asked for more.
    bool sendSplit(std::initializer_list<SSHMessage> messages, size_t firstBytes) {
        Bytes out;
        {
            std::lock_guard guard(lock_);
            for (const auto& message : messages) server_.send(message);
            out = server_.takeToClient();
        }
        if (firstBytes >= out.size()) return false;
        fake_->deliver(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(firstBytes)));
        if (!testsupport::eventually([&] { return fake_->unreadBytes() == 0 && fake_->waitingReceives() == 1; }))
            return false;
        fake_->deliver(Bytes(out.begin() + static_cast<std::ptrdiff_t>(firstBytes), out.end()));
        return true;
    }
    // Whether the server answers a rekey the client starts, and the answer it held back.
    void answerRekeys(bool answers) {
        std::lock_guard guard(lock_);
        server_.answersRekeys = answers;
    }
    void answerHeldRekey() {
        std::lock_guard guard(lock_);
        server_.answerRekey();
    }
    // Key exchange, "none", then the password.
    std::exception_ptr logIn() {
        using testsupport::eventually;
        auto handshake = std::make_shared<std::promise<std::exception_ptr>>();
        auto done = handshake->get_future();
        connection->start([handshake](std::exception_ptr error) { handshake->set_value(error); });
        if (!eventually([&] { return count(5) == 1; })) return SSHConnection::closedError("no service request");
        send(SSHMessage{SSHMessage::ServiceAccept{"ssh-userauth"}});
        if (!eventually([&] { return count(50) == 1; })) return SSHConnection::closedError("no login");
        send(SSHMessage{SSHMessage::UserAuthFailure{{"password"}, false}});
        if (!eventually([&] { return count(50) == 2; })) return SSHConnection::closedError("no password");
        send(SSHMessage{SSHMessage::UserAuthSuccess{}});
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return SSHConnection::closedError("never completed");
        return done.get();
    }

    LogLines log;
    std::shared_ptr<SSHConnection> connection;

private:
    platform::runtime::SerialQueue queue_;
    std::shared_ptr<platform::net::testing::FakeConnection> fake_ = std::make_shared<platform::net::testing::FakeConnection>();
    std::mutex lock_;
    SSHTestServer server_{SSHKexMethod::curve25519};
    size_t taken_ = 0;
    size_t answered_ = 0;
    const bool answers_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

} // namespace muvelo::ssh_test
