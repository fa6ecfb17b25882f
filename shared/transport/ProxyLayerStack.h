#pragma once

// The protocol layers of one proxy connection run as its framer: what the application writes goes down
// through every layer to the wire, what the server sends goes up through every layer to the application,
// and the connection is ready only once the TLS-type layers have finished their handshakes and the
// layers that await a first answer from the server have it.
// Layer lists are ordered from the wire upwards: index 0 touches the connection.

#include "platform/foundation/Bytes.h"
#include "platform/net/Framer.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/ProxyLayerSpec.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class ProxyLayerStack;

enum class ProxyLayerDirection { output, input };

// One layer. The stack calls it on the connection's queue only; a layer calls the stack back only from
// within such a call.
class ProxyLayer {
public:
    virtual ~ProxyLayer() = default;
    virtual void start(ProxyLayerStack&, int) {}
    virtual void firstWriteWindowElapsed(ProxyLayerStack&, int) {}
    virtual void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) = 0;
    virtual void handleInbound(Bytes data, ProxyLayerStack& stack, int index) = 0;
    virtual bool isHoldingOutput() const { return false; }
    // The stack is closing: the layer emits its closing bytes.
    virtual void wake(ProxyLayerStack&, int) {}
    // The server's bytes have ended. A layer left inside one of its own messages (a head, a chunk, a
    // frame, a record not closed by its protocol's end) fails: the stream was cut, it did not end.
    virtual void inputEnded(ProxyLayerStack&, int) {}
    virtual bool switchToDirectCopy(ProxyLayerDirection, ProxyLayerStack&, int) { return false; }
    // Whether the layer may ask the ones below, from inside a delivery, for their input raw; one that
    // may must say so, since a TLS layer below otherwise opens a whole read at once, not record by record.
    virtual bool mayReadBelowDirectly() const { return false; }
    virtual bool isTLSLayer() const { return false; }
};

class ProxyLayerStack final : public platform::net::FramerImplementation {
public:
    static constexpr const char* label = "ProxyLayers";
    // Options of this framer alone, so short names do: each fits in its string without an allocation
    // of its own, which every connection's options would otherwise keep.
    static constexpr const char* layersKey = "layers";
    static constexpr const char* recordKey = "record";
    static constexpr const char* departureWindowKey = "departure";
    static constexpr int64_t defaultDepartureWindow = 5000;

    // The one process-wide definition every options object is made from.
    static std::shared_ptr<const platform::net::FramerDefinition> definition();

    // Options entries: std::vector<ProxyLayerSpec>, std::shared_ptr<ProxyLayerRecord>, int64_t milliseconds.
    // Without `uptimeNanoseconds`, time is read from the clock the instance's wake-ups run on.
    explicit ProxyLayerStack(platform::net::FramerInstance& instance,
                             std::function<uint64_t()> uptimeNanoseconds = nullptr);

    StartResult start(platform::net::FramerInstance& instance) override;
    std::size_t handleInput(platform::net::FramerInstance& instance) override;
    void handleOutput(platform::net::FramerInstance& instance, const platform::net::FramerMessage& message,
                      std::size_t length, bool isComplete) override;
    void wakeup(platform::net::FramerInstance& instance) override;
    bool stop(platform::net::FramerInstance& instance) override;
    void cleanup(platform::net::FramerInstance& instance) override;

    // What layers call.
    void emitOutbound(Bytes data, int from);
    void emitInbound(Bytes data, int from, bool asDatagram);
    void armWindow(int index, int64_t milliseconds);
    // The layer waits for its window no more.
    void disarmWindow(int index);
    bool switchBelowToDirectCopy(ProxyLayerDirection direction, int from);
    bool anyAboveMayReadDirectly(int index) const;
    void handshakeCompleted(int index);
    // A layer whose server answers before any data (a WebSocket upgrade) keeps the connection from being
    // ready until it has that answer; unlike a TLS-type layer it lets the layers above start meanwhile.
    void awaitAnswer(int index);
    void answered(int index);
    // Ends the stack with a failure; the layer has recorded its error in the record first.
    void fail();
    // A buffer a layer is done with (a write it has sealed, input it has opened to the end): back to
    // the loop's pool of read buffers it may have come from, at the size it has.
    static void recycle(Bytes&& spent);

    bool isFinished() const { return finished_; }
    const std::shared_ptr<ProxyLayerRecord>& record() const { return record_; }

private:
    void startLayers();
    void deliveryPass();
    void updateHolding();
    bool anyHoldingOutput() const;
    void closeLayers();
    void finishDeparture();
    // Once the instance reports the end of its input: every started layer, from the wire up, is told.
    void noteInputEnd(platform::net::FramerInstance& instance);
    int topIndex() const { return static_cast<int>(layers_.size()) - 1; }
    uint64_t now() const;

    // What only a connection being set up needs: its layers' windows, the TLS-type layer whose
    // handshake holds the ones above, the answers awaited, and output held meanwhile. In a block of
    // its own, made when first needed and let go once all of it has passed.
    struct Opening {
        // A layer's window end, in ascending layer order; a few at most.
        std::vector<std::pair<int, uint64_t>> wakeups;
        std::optional<int> handshakeGate;
        std::vector<int> answersAwaited;
        Bytes waitingOutput;
        bool passed() const { return wakeups.empty() && !handshakeGate && answersAwaited.empty() && waitingOutput.empty(); }
    };
    Opening& opening();
    bool gated() const { return opening_ && opening_->handshakeGate; }
    bool awaitingAnswers() const { return opening_ && !opening_->answersAwaited.empty(); }

    // The instance once a platform callback has come and until its cleanup, else none.
    platform::net::FramerInstance* live() const { return attached_ ? &instance_ : nullptr; }
    void attach(platform::net::FramerInstance& instance);
    std::optional<uint64_t> departureDeadline() const {
        return departing_ ? std::optional<uint64_t>(departureDeadline_) : std::nullopt;
    }

    // Sizes and flags side by side: every layered connection keeps a stack.
    std::vector<std::shared_ptr<ProxyLayer>> layers_;
    std::shared_ptr<ProxyLayerRecord> record_;
    // Milliseconds, at most about 24 days.
    int32_t departureWindow_ = defaultDepartureWindow;
    int started_ = 0;
    uint64_t departureDeadline_ = 0;  // while departing_
    // The one this stack was made for; whose wake-up clock the time is read from, unless a clock
    // was given.
    platform::net::FramerInstance& instance_;
    std::unique_ptr<Opening> opening_;
    bool attached_ = false;
    bool departing_ = false;
    bool finished_ = false;
    bool inputEnded_ = false;
    bool reportedHolding_ = false;
    bool hasInbound_ = false;
    // The stream's one message, once it has one (hasInbound_).
    platform::net::FramerMessage inbound_;
    Bytes risingStream_;
    // Only while a pass has datagrams to hand up.
    std::unique_ptr<std::vector<Bytes>> risingDatagrams_;
    const std::unique_ptr<const std::function<uint64_t()>> givenClock_;
};

} // namespace muvelo
