#pragma once

// A framer instance that stands where the platform would under a proxy layer stack: it records every
// instance operation as one line, in order, and feeds the stack application sends and wire input.
// Header-only; include as "tests/support/LayerStackTestSupport.h".

#include "platform/foundation/Bytes.h"
#include "platform/net/Framer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::testsupport {

class RecordingFramerInstance final : public platform::net::FramerInstance {
public:
    explicit RecordingFramerInstance(platform::net::FramerOptions options) : options_(std::move(options)) {}

    const platform::net::FramerOptions& options() const override { return options_; }
    bool parseInput(std::size_t minimum, std::size_t maximum, const Parse& parse) override {
        if (input.size() < minimum || input.empty()) {
            parse(nullptr, 0, false);
            return false;
        }
        const std::size_t offered = std::min(maximum, input.size());
        const std::size_t used = parse(input.data(), offered, false);
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
        ++inputPieces;
        return true;
    }
    bool parseOutput(std::size_t, std::size_t maximum, const Parse& parse) override {
        const std::size_t offered = std::min(maximum, output.size());
        const std::size_t used = parse(output.data(), offered, true);
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    void deliverInput(Bytes data, const platform::net::FramerMessage& message, bool isComplete) override {
        events.push_back((isComplete ? "datagram " : "stream ") + text(data) + " #" + std::to_string(message.serial));
    }
    void writeOutput(Bytes data) override { events.push_back("wire " + text(data)); }
    void markReady() override { events.push_back("ready"); }
    void markFailed(std::optional<platform::net::NWError> error) override {
        events.push_back(error ? "failed " + std::to_string(error->code) : "stopped");
    }
    void scheduleWakeup(uint64_t milliseconds) override { events.push_back("wake in " + std::to_string(milliseconds)); }
    platform::net::FramerMessage makeMessage() override { return platform::net::FramerMessage{++serial_}; }

    // What the platform does for one application send.
    void send(platform::net::FramerImplementation& framer, const std::string& bytes) {
        output.assign(bytes.begin(), bytes.end());
        framer.handleOutput(*this, platform::net::FramerMessage{}, output.size(), true);
    }
    std::size_t receive(platform::net::FramerImplementation& framer, const std::string& bytes) {
        input.insert(input.end(), bytes.begin(), bytes.end());
        return framer.handleInput(*this);
    }

    Bytes input;
    Bytes output;
    int inputPieces = 0;
    std::vector<std::string> events;

private:
    static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    platform::net::FramerOptions options_;
    uint64_t serial_ = 0;
};

} // namespace muvelo::testsupport
