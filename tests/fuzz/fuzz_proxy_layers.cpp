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
#include "tests/support/LayerStackSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using muvelo::Bytes;
namespace net = muvelo::platform::net;

void check(bool condition) {
    if (!condition) std::abort();
}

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
    muvelo::testsupport::StackDrivingInstance instance(std::move(options));
    muvelo::ProxyLayerStack stack(instance);
    stack.start(instance);
    if (kind != 0) {
        // The first write goes out before the server answers.
        instance.send(stack, Bytes{1, 2, 3});
    }
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t end = std::min(stream.size(), at + piece);
        instance.receive(stack, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(end)));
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
