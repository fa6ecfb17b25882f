#pragma once

// Header-only; a framer instance for driving a proxy layer stack by hand, without a connection: the
// test (or fuzz target) puts the connection's input and the application's sends in its buffers and
// reads back what the stack wrote, handed up and reported.

#include "platform/net/Framer.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace muvelo::testsupport {

class StackDrivingInstance : public platform::net::FramerInstance {
public:
    explicit StackDrivingInstance(platform::net::FramerOptions options) : options_(std::move(options)) {}

    const platform::net::FramerOptions& options() const override { return options_; }
    bool parseInput(std::size_t, std::size_t maximum, const Parse& parse) override {
        if (input.empty()) {
            parse(nullptr, 0, false);
            return false;
        }
        const std::size_t used = parse(input.data(), std::min(maximum, input.size()), false);
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    bool parseOutput(std::size_t, std::size_t maximum, const Parse& parse) override {
        const std::size_t used = parse(output.data(), std::min(maximum, output.size()), true);
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    void deliverInput(Bytes data, const platform::net::FramerMessage&, bool isComplete) override {
        if (isComplete) datagrams.push_back(std::move(data));
        else delivered.insert(delivered.end(), data.begin(), data.end());
    }
    void writeOutput(Bytes data) override { wire.push_back(std::move(data)); }
    void markReady() override { ready = true; }
    void markFailed(std::optional<platform::net::NWError> error) override { failed = error.has_value(); }
    void scheduleWakeup(uint64_t) override {}
    platform::net::FramerMessage makeMessage() override { return platform::net::FramerMessage{++serial_}; }

    // The connection's next input, handed to the stack.
    void receive(platform::net::FramerImplementation& framer, const Bytes& bytes) {
        input.insert(input.end(), bytes.begin(), bytes.end());
        framer.handleInput(*this);
    }
    // One application send.
    void send(platform::net::FramerImplementation& framer, Bytes bytes) {
        output = std::move(bytes);
        framer.handleOutput(*this, platform::net::FramerMessage{}, output.size(), true);
    }

    Bytes input;
    Bytes output;
    Bytes delivered;               // the stream handed up
    std::vector<Bytes> datagrams;  // datagrams handed up
    std::vector<Bytes> wire;       // each write towards the server
    bool ready = false;
    bool failed = false;

private:
    platform::net::FramerOptions options_;
    uint64_t serial_ = 0;
};

} // namespace muvelo::testsupport
