#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/net/NWError.h"
#include "platform/runtime/Clock.h"

namespace muvelo::platform::net {

class FramerInstance;

// A message of one framer instance; stream bytes reuse one, each datagram has its own.
struct FramerMessage {
    uint64_t serial = 0;
};

// What a protocol framer implements. Every callback runs on the connection's queue, one at a time;
// instance operations are called only from within these callbacks.
class FramerImplementation {
public:
    enum class StartResult { ready, willMarkReady };
    virtual ~FramerImplementation() = default;

    // The lower stack is ready; willMarkReady keeps the connection unready until markReady.
    virtual StartResult start(FramerInstance& instance) = 0;
    // Input arrived; returns the bytes wanted before the next call (0 once finished).
    virtual std::size_t handleInput(FramerInstance& instance) = 0;
    // One application send of `length` bytes, to be taken with parseOutput.
    virtual void handleOutput(FramerInstance& instance, const FramerMessage& message, std::size_t length,
                              bool isComplete) = 0;
    // A wake-up scheduled with scheduleWakeup.
    virtual void wakeup(FramerInstance& instance) = 0;
    // The connection is being cancelled; false = the stop completes later with markFailed(none).
    virtual bool stop(FramerInstance& instance) = 0;
    virtual void cleanup(FramerInstance& instance) = 0;
};

// One per implementation, process-wide. The factory is the implementation's init(instance).
class FramerDefinition {
public:
    using Factory = std::function<std::unique_ptr<FramerImplementation>(FramerInstance&)>;
    FramerDefinition(std::string label, Factory factory) : label_(std::move(label)), factory_(std::move(factory)) {}
    const std::string& label() const { return label_; }
    std::unique_ptr<FramerImplementation> make(FramerInstance& instance) const { return factory_(instance); }

private:
    std::string label_;
    Factory factory_;
};

// Framer options for one connection: the definition and a string-keyed map of values of any type.
class FramerOptions {
public:
    explicit FramerOptions(std::shared_ptr<const FramerDefinition> definition) : definition_(std::move(definition)) {}
    const FramerDefinition& definition() const { return *definition_; }

    void set(const std::string& key, std::any value) {
        for (auto& [name, held] : values_) {
            if (name == key) {
                held = std::move(value);
                return;
            }
        }
        values_.emplace_back(key, std::move(value));
    }
    // Room for `count` entries in one block: a connection's options are a handful, set once.
    void reserve(std::size_t count) { values_.reserve(count); }
    const std::any* value(const std::string& key) const {
        for (const auto& [name, held] : values_)
            if (name == key) return &held;
        return nullptr;
    }
    template <class T>
    const T* valueAs(const std::string& key) const {
        const std::any* v = value(key);
        return v ? std::any_cast<T>(v) : nullptr;
    }

private:
    std::shared_ptr<const FramerDefinition> definition_;
    // A few entries, looked up by name: a list in one block instead of a tree node each, which every
    // framed connection's options would keep.
    std::vector<std::pair<std::string, std::any>> values_;
};

// The operations a framer calls on its connection.
class FramerInstance {
public:
    // buffer is null when fewer than minimumIncompleteLength bytes are buffered; returns the number
    // of bytes consumed. isComplete: the lower stack has ended its input.
    using Parse = std::function<std::size_t(const uint8_t* buffer, std::size_t length, bool isComplete)>;

    virtual ~FramerInstance() = default;
    virtual const FramerOptions& options() const = 0;

    // Offers up to maximumLength buffered input bytes; true when parse was given a buffer.
    virtual bool parseInput(std::size_t minimumIncompleteLength, std::size_t maximumLength, const Parse& parse) = 0;
    // The same over the bytes of the send being handled.
    virtual bool parseOutput(std::size_t minimumIncompleteLength, std::size_t maximumLength, const Parse& parse) = 0;
    // Every buffered input byte at once (empty when none): the connection hands over its own buffer
    // when nothing of it was parsed yet, so that a framer that consumes whole reads copies nothing.
    virtual Bytes takeInput();
    // The same over the rest of the send being handled.
    virtual Bytes takeOutput();
    // Hands bytes to the application: stream bytes with isComplete false, a datagram with true.
    virtual void deliverInput(Bytes data, const FramerMessage& message, bool isComplete) = 0;
    virtual void writeOutput(Bytes data) = 0;
    virtual void markReady() = 0;
    // With an error the connection fails; without one a pending stop is complete.
    virtual void markFailed(std::optional<NWError> error) = 0;
    // Calls wakeup after the delay; only the earliest pending wake-up counts.
    virtual void scheduleWakeup(uint64_t milliseconds) = 0;
    // Lets the pending wake-up go, when nothing waits for it any more.
    virtual void cancelWakeup() {}
    virtual FramerMessage makeMessage() = 0;

    // Monotonic clock of the wake-ups (stops during sleep).
    static uint64_t uptimeNanoseconds();
    // The same clock as this instance's wake-ups run on: the connection's, when it was given one.
    virtual uint64_t wakeupClockNanoseconds() const { return uptimeNanoseconds(); }
};

}  // namespace muvelo::platform::net

namespace muvelo::platform::net {

class Connection;
// The framer above a lower connection (Connection::make does this for the parameters' framers).
// Its wake-ups run on `clock`.
std::shared_ptr<Connection> makeFramedConnection(std::shared_ptr<Connection> lower,
                                                 std::shared_ptr<const FramerOptions> options,
                                                 runtime::Clock& clock);

}  // namespace muvelo::platform::net
