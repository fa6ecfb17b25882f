// Feeds arbitrary bytes, as a proxy server sends them, into a layer stack whose layer cuts or undoes
// the server's stream: the Trojan UDP layer, or simple-obfs in http or tls mode (the first byte
// chooses; the second sets the size of the pieces the stream arrives in). Besides staying in bounds:
// every datagram the Trojan layer hands up is exactly one packet, and a layer fails only with its
// protocol's error, recorded once.
#include "shared/protocols/stream/SimpleObfs.h"
#include "shared/protocols/stream/SimpleObfsError.h"
#include "shared/protocols/vless/TrojanError.h"
#include "shared/protocols/vless/TrojanUDPStreamRecord.h"
#include "shared/transport/ProxyLayerStack.h"
#include "shared/transport/TrojanUDPPacket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using muvelo::Bytes;
namespace net = muvelo::platform::net;

void check(bool condition) {
    if (!condition) std::abort();
}

class FuzzInstance final : public net::FramerInstance {
public:
    explicit FuzzInstance(net::FramerOptions options) : options_(std::move(options)) {}
    const net::FramerOptions& options() const override { return options_; }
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
    void deliverInput(Bytes data, const net::FramerMessage&, bool isComplete) override {
        if (isComplete) datagrams.push_back(std::move(data));
    }
    void writeOutput(Bytes) override {}
    void markReady() override {}
    void markFailed(std::optional<net::NWError>) override {}
    void scheduleWakeup(uint64_t) override {}
    net::FramerMessage makeMessage() override { return net::FramerMessage{++serial_}; }

    Bytes input;
    Bytes output;
    std::vector<Bytes> datagrams;

private:
    net::FramerOptions options_;
    uint64_t serial_ = 0;
};

template <class Failure>
void checkFailure(std::exception_ptr stored, int reported) {
    check(reported <= 1);
    if (!stored) return;
    try {
        std::rethrow_exception(stored);
    } catch (const Failure&) {
    } catch (...) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int kind = data[0] % 3;
    const std::size_t piece = std::size_t(data[1]) + 1;
    const Bytes stream(data + 2, data + size);

    int reported = 0;
    auto trojanRecord = std::make_shared<muvelo::TrojanUDPStreamRecord>([&](std::exception_ptr) { ++reported; });
    auto layerRecord = std::make_shared<muvelo::ProxyLayerRecord>([&](std::exception_ptr) { ++reported; });
    net::FramerOptions options(muvelo::ProxyLayerStack::definition());
    if (kind == 0) {
        options.set(muvelo::ProxyLayerStack::layersKey,
                    std::vector<muvelo::ProxyLayerSpec>{muvelo::ProxyLayerSpec::TrojanUDP{trojanRecord}});
    } else {
        auto settings = std::make_shared<muvelo::SimpleObfsLayerSettings>();
        settings->options.mode = kind == 1 ? muvelo::SimpleObfsOptions::Mode::http : muvelo::SimpleObfsOptions::Mode::tls;
        settings->port = 443;
        settings->environment = muvelo::ProxyCodecEnvironment::system();
        settings->record = layerRecord;
        options.set(muvelo::ProxyLayerStack::layersKey,
                    std::vector<muvelo::ProxyLayerSpec>{muvelo::ProxyLayerSpec::SimpleObfs{settings}});
        options.set(muvelo::ProxyLayerStack::recordKey, layerRecord);
    }
    FuzzInstance instance(std::move(options));
    muvelo::ProxyLayerStack stack(instance);
    stack.start(instance);
    if (kind != 0) {
        // The first write goes out before the server answers.
        instance.output = Bytes{1, 2, 3};
        stack.handleOutput(instance, net::FramerMessage{}, instance.output.size(), true);
    }
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t end = std::min(stream.size(), at + piece);
        instance.input.insert(instance.input.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                              stream.begin() + static_cast<std::ptrdiff_t>(end));
        stack.handleInput(instance);
    }
    if (kind == 0) {
        for (const Bytes& datagram : instance.datagrams) {
            try {
                (void)muvelo::TrojanUDPPacket::decode(datagram);
            } catch (...) {
                std::abort();
            }
        }
        checkFailure<muvelo::TrojanError>(trojanRecord->storedFailure(), reported);
    } else {
        checkFailure<muvelo::SimpleObfsError>(layerRecord->storedFailure(), reported);
    }
    return 0;
}
