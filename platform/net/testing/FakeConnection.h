#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/Connection.h"
#include "platform/net/ConnectionHandlers.h"

namespace muvelo::platform::net::testing {

struct FakeConnectionBehavior {
    bool neverReady = false;             // start emits preparing and nothing after
    std::optional<NWError> failAtStart;  // start ends in failed(error)
    bool echo = false;                   // bytes sent come back as input
    bool doubleCompletion = false;       // every receive completion runs twice
    bool emptyReads = false;             // receives complete with no data, not complete, no error
};

// An in-memory connection for the system's unit tests. It behaves like a real one by default and
// can misbehave on purpose so that the system's gates can be tested.
class FakeConnection final : public Connection {
public:
    using Behavior = FakeConnectionBehavior;

    explicit FakeConnection(Behavior behavior = {}, Endpoint endpoint = Endpoint::hostPort("fake.invalid", 1),
                            Parameters parameters = Parameters::tcp());

    // Script the peer.
    void deliver(Bytes data);
    void deliverEndOfStream();
    void failWith(NWError error);
    void emitState(ConnectionState state);
    // The path events a watcher installed handlers for, delivered on the connection's queue; none
    // installed: nothing happens.
    void emitViability(bool viable);
    void emitBetterPath(bool better);

    // What the connection was given.
    Bytes sentBytes() const;
    // The size of each send that carried bytes, in order.
    std::vector<std::size_t> sendSizes() const;
    bool sentFinal() const;
    int cancelCount() const;
    // What the peer delivered that no receive took yet, and the receives waiting for more.
    std::size_t unreadBytes() const;
    std::size_t waitingReceives() const;

    void setStateUpdateHandler(StateHandler handler) override;
    void setViabilityUpdateHandler(std::function<void(bool)> handler) override;
    void setBetterPathUpdateHandler(std::function<void(bool)> handler) override;
    void setPathUpdateHandler(std::function<void(ConnectionPath)> handler) override;
    void start(runtime::SerialQueue queue) override;
    ConnectionState state() const override;
    void send(std::optional<Bytes> content, ContentContext context, bool isComplete, SendCompletion completion) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void cancel() override;
    void forceCancel() override;
    const Endpoint& endpoint() const override { return endpoint_; }
    const Parameters& parameters() const override { return parameters_; }
    std::optional<ConnectionPath> currentPath() const override { return std::nullopt; }
    std::optional<TLSMetadata> tlsMetadata() const override { return std::nullopt; }
    std::optional<TCPMetadata> tcpMetadata() const override { return std::nullopt; }
    std::shared_ptr<PendingDataTransferReport> startDataTransferReport() override { return nullptr; }

private:
    struct Pending {
        std::size_t minimum, maximum;
        ReceiveCompletion completion;
    };
    void setState(ConnectionState state) { handlers_.emit(state); }
    void serve();  // under mutex_; posts completions
    void post(std::function<void()> work) { handlers_.deliver(std::move(work)); }

    const Behavior behavior_;
    const Endpoint endpoint_;
    const Parameters parameters_;
    ConnectionHandlers handlers_;
    mutable std::mutex mutex_;
    std::function<void(bool)> viability_;
    std::function<void(bool)> betterPath_;
    std::deque<Pending> receives_;
    Bytes inbound_;
    bool ended_ = false;
    std::optional<NWError> error_;
    Bytes sent_;
    std::vector<std::size_t> sendSizes_;
    bool sentFinal_ = false;
    int cancels_ = 0;
};

}  // namespace muvelo::platform::net::testing
