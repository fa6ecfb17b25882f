/*
 * Hands input up and output down unchanged through a framer, and builds TCP parameters with that
 * framer on top.
 */
#include "platform/net/testing/PassThroughLayer.h"

#include "platform/net/Framer.h"

#include <memory>

namespace muvelo::platform::net::testing {

namespace {

class PassThroughFramer final : public FramerImplementation {
public:
    StartResult start(FramerInstance& instance) override {
        message_ = instance.makeMessage();
        return StartResult::ready;
    }
    std::size_t handleInput(FramerInstance& instance) override {
        Bytes chunk = instance.takeInput();
        // The message made in start() labels each chunk; an empty take hands nothing up.
        if (!chunk.empty()) instance.deliverInput(std::move(chunk), message_, false);
        return 1;
    }
    void handleOutput(FramerInstance& instance, const FramerMessage&, std::size_t, bool) override {
        // The pending output goes out whatever message, length or completion flag was passed in.
        Bytes chunk = instance.takeOutput();
        if (!chunk.empty()) instance.writeOutput(std::move(chunk));
    }
    void wakeup(FramerInstance&) override {}
    bool stop(FramerInstance&) override { return true; }
    void cleanup(FramerInstance&) override {}

private:
    FramerMessage message_;
};

} // namespace

Parameters tcpWithPassThroughLayer() {
    // Built once, on the first call, and shared by all parameters made here. The factory returns a
    // new framer each time, so message_ is not shared.
    static const auto definition = std::make_shared<const FramerDefinition>(
        "com.ravik.Muvelo.testing.pass-through", [](FramerInstance&) { return std::make_unique<PassThroughFramer>(); });
    auto parameters = Parameters::tcp();
    parameters.applicationProtocols.push_back(std::make_shared<const FramerOptions>(definition));
    return parameters;
}

} // namespace muvelo::platform::net::testing
