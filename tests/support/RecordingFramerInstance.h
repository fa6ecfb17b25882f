#pragma once

// A framer instance that records every operation a framer makes on it, as one line each in order, and
// the bytes it writes and delivers as they are; tests drive a framer through it as the platform would.

#include "platform/foundation/Bytes.h"
#include "platform/net/Framer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::testsupport {

class RecordingFramerInstance final : public platform::net::FramerInstance {
public:
    struct Delivered {
        Bytes data;
        bool isComplete = false;
    };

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
        delivered.push_back({std::move(data), isComplete});
    }
    void writeOutput(Bytes data) override {
        events.push_back("wire " + text(data));
        written.push_back(std::move(data));
    }
    void markReady() override { events.push_back("ready"); }
    void markFailed(std::optional<platform::net::NWError> error) override {
        events.push_back(error ? "failed " + std::to_string(error->code) : "stopped");
    }
    void scheduleWakeup(uint64_t milliseconds) override { events.push_back("wake in " + std::to_string(milliseconds)); }
    platform::net::FramerMessage makeMessage() override { return platform::net::FramerMessage{++serial_}; }

    // What the platform does for one application send.
    void send(platform::net::FramerImplementation& framer, const Bytes& bytes) {
        output = bytes;
        framer.handleOutput(*this, platform::net::FramerMessage{}, output.size(), true);
    }
    void send(platform::net::FramerImplementation& framer, const std::string& chars) {
        send(framer, Bytes(chars.begin(), chars.end()));
    }
    std::size_t receive(platform::net::FramerImplementation& framer, const Bytes& bytes) {
        input.insert(input.end(), bytes.begin(), bytes.end());
        return framer.handleInput(*this);
    }
    std::size_t receive(platform::net::FramerImplementation& framer, const std::string& chars) {
        return receive(framer, Bytes(chars.begin(), chars.end()));
    }

    static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

    Bytes input;
    Bytes output;
    int inputPieces = 0;
    std::vector<std::string> events;
    std::vector<Bytes> written;
    std::vector<Delivered> delivered;

private:
    platform::net::FramerOptions options_;
    uint64_t serial_ = 0;
};

} // namespace muvelo::testsupport
