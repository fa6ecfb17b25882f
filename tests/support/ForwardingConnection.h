/*
 * Each call reaches the wrapped connection with the arguments it came with, and the result goes
 * back unchanged, so a test derives from this class and overrides just the calls it wants to watch
 * or alter. Handlers and completions are moved straight through, which means they later run
 * without passing through this object.
 */
#pragma once

// A connection that passes every call on to another one, for tests that watch or change one thing of a
// real or fake connection (the sizes its receives ask for, the path it reports) and keep the rest.

#include "platform/net/Connection.h"

#include <memory>
#include <utility>

namespace muvelo::testsupport {

class ForwardingConnection : public platform::net::Connection {
public:
    // `inner` must not be null: the calls below use it without a check.
    explicit ForwardingConnection(std::shared_ptr<platform::net::Connection> inner) : inner_(std::move(inner)) {}

    void setStateUpdateHandler(StateHandler handler) override { inner_->setStateUpdateHandler(std::move(handler)); }
    void setViabilityUpdateHandler(std::function<void(bool)> handler) override {
        inner_->setViabilityUpdateHandler(std::move(handler));
    }
    void setBetterPathUpdateHandler(std::function<void(bool)> handler) override {
        inner_->setBetterPathUpdateHandler(std::move(handler));
    }
    void setPathUpdateHandler(std::function<void(platform::net::ConnectionPath)> handler) override {
        inner_->setPathUpdateHandler(std::move(handler));
    }
    void start(platform::runtime::SerialQueue queue) override { inner_->start(std::move(queue)); }
    platform::net::ConnectionState state() const override { return inner_->state(); }
    void send(std::optional<Bytes> content, platform::net::ContentContext context, bool isComplete,
              platform::net::SendCompletion completion) override {
        inner_->send(std::move(content), context, isComplete, std::move(completion));
    }
    // To see or change what arrives, an override has to wrap `completion` before passing it on; to
    // change the sizes asked for, it passes others here.
    void receive(std::size_t minimum, std::size_t maximum, platform::net::ReceiveCompletion completion) override {
        inner_->receive(minimum, maximum, std::move(completion));
    }
    void cancel() override { inner_->cancel(); }
    void forceCancel() override { inner_->forceCancel(); }
    // The reference comes straight from the wrapped connection, so its lifetime is set there and
    // not by this wrapper.
    const platform::net::Endpoint& endpoint() const override { return inner_->endpoint(); }
    const platform::net::Parameters& parameters() const override { return inner_->parameters(); }
    std::optional<platform::net::ConnectionPath> currentPath() const override { return inner_->currentPath(); }
    std::optional<platform::net::TLSMetadata> tlsMetadata() const override { return inner_->tlsMetadata(); }
    std::optional<platform::net::TCPMetadata> tcpMetadata() const override { return inner_->tcpMetadata(); }
    std::shared_ptr<platform::net::PendingDataTransferReport> startDataTransferReport() override {
        return inner_->startDataTransferReport();
    }

    const std::shared_ptr<platform::net::Connection>& inner() const { return inner_; }

private:
    // Shared ownership keeps the wrapped connection alive as long as the wrapper, and const means
    // it is never swapped under a running test.
    const std::shared_ptr<platform::net::Connection> inner_;
};

} // namespace muvelo::testsupport
