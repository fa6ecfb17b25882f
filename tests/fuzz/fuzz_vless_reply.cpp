// Feeds arbitrary bytes, as a VLESS server's stream cut into reads of varying size, to the VLESS layer
// over a tcp or udp command or to the XUDP layer above a mux one (the first byte chooses). Besides staying
// in bounds: a tcp stream delivers exactly the bytes behind a well-formed reply header, or fails with
// nothing delivered; every udp datagram fits its length field; every XUDP datagram is one whole frame
// that decodes, carries data and opened or continues a session.
#include "platform/net/Framer.h"
#include "shared/protocols/vless/V2RayUserID.h"
#include "shared/protocols/vless/VLESSLayerSettings.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/ProxyLayerSpec.h"
#include "shared/transport/ProxyLayerStack.h"
#include "shared/transport/XUDPPacket.h"
#include "tests/support/RecordingFramerInstance.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using muvelo::Bytes;
using muvelo::ProxyLayerSpec;
using muvelo::VLESSRequest;

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int mode = data[0] % 3;
    const std::size_t readSize = std::size_t(data[1]) * 7 + 1;
    const Bytes stream(data + 2, data + size);

    auto record = std::make_shared<muvelo::ProxyLayerRecord>();
    auto settings = std::make_shared<muvelo::VLESSLayerSettings>();
    settings->userID = *muvelo::V2RayUserID::fromText("fuzz");
    settings->command = mode == 0 ? VLESSRequest::Command::tcp
                        : mode == 1 ? VLESSRequest::Command::udp
                                    : VLESSRequest::Command::mux;
    settings->targetHost = mode == 2 ? "v1.mux.cool" : "192.0.2.1";
    settings->targetPort = mode == 2 ? 0 : 53;
    settings->record = record;
    std::vector<ProxyLayerSpec> specs{ProxyLayerSpec::VLESS{settings}};
    if (mode == 2) specs.push_back(ProxyLayerSpec::XUDP{record});

    muvelo::platform::net::FramerOptions options(muvelo::ProxyLayerStack::definition());
    options.set(muvelo::ProxyLayerStack::layersKey, std::move(specs));
    options.set(muvelo::ProxyLayerStack::recordKey, record);
    muvelo::testsupport::RecordingFramerInstance instance(std::move(options));
    muvelo::ProxyLayerStack stack(instance, [] { return uint64_t{1}; });
    stack.start(instance);
    for (std::size_t at = 0; at < stream.size(); at += readSize) {
        const std::size_t end = std::min(stream.size(), at + readSize);
        instance.receive(stack, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(end)));
    }

    const bool failed = record->storedFailure() != nullptr;
    check(failed == stack.isFinished());
    if (mode == 0) {
        Bytes got;
        for (const auto& d : instance.delivered) got.insert(got.end(), d.data.begin(), d.data.end());
        const bool wellFormed = !stream.empty() && stream[0] == 0;
        check(failed == (!stream.empty() && stream[0] != 0));
        if (wellFormed && stream.size() >= 2 && stream.size() >= std::size_t(stream[1]) + 2)
            check(got == Bytes(stream.begin() + stream[1] + 2, stream.end()));
        else
            check(got.empty());
    } else if (mode == 1) {
        for (const auto& d : instance.delivered) check(d.isComplete && d.data.size() <= 65535);
    } else {
        for (const auto& d : instance.delivered) {
            check(d.isComplete);
            const muvelo::XUDPPacket::Frame frame = muvelo::XUDPPacket::decode(d.data);
            check(!frame.payload.empty());
            check(frame.status == muvelo::XUDPPacket::Status::new_ || frame.status == muvelo::XUDPPacket::Status::keep);
        }
    }
    return 0;
}
