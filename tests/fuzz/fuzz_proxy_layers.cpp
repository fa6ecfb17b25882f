// Feeds arbitrary bytes, as a proxy server sends them, into a layer stack whose layer cuts or undoes
// the server's stream: the Trojan UDP layer, simple-obfs in http or tls mode, or Vision over a layer
// that agrees to direct copy (the first byte chooses; the second sets the size of the pieces the stream
// arrives in). Besides staying in bounds: every datagram the Trojan layer hands up is exactly one
// packet, and a layer fails only with its protocol's error, recorded once. For Vision, the unpadder
// gives the same content, end and rest however the stream is cut (a refusal comes at the same block),
// the layer hands up exactly those, and blocks of Vision's own padding unpad to what was padded.
#include "shared/protocols/stream/SimpleObfs.h"
#include "shared/protocols/stream/SimpleObfsError.h"
#include "shared/protocols/vless/TrojanError.h"
#include "shared/protocols/vless/TrojanUDPStreamRecord.h"
#include "shared/protocols/vless/VisionError.h"
#include "shared/protocols/vless/VisionLayerSettings.h"
#include "shared/protocols/vless/VisionPadding.h"
#include "shared/transport/ProxyLayerStack.h"
#include "shared/transport/TrojanUDPPacket.h"
#include "tests/support/LayerRun.h"
#include "tests/support/LayerStackSupport.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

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


const muvelo::V2RayUserID& visionUserID() {
    static const muvelo::V2RayUserID id = *muvelo::V2RayUserID::fromText("9a3b1c2d4e5f40718293a4b5c6d7e8f9");
    return id;
}

muvelo::ProxyCodecEnvironment zeroRandom() {
    muvelo::ProxyCodecEnvironment environment = muvelo::ProxyCodecEnvironment::system();
    environment.randomBytes = [](int64_t count) { return Bytes(static_cast<std::size_t>(count), 0); };
    return environment;
}

// The server's stream through one unpadder in pieces of `piece` bytes: content and rest in order, the
// command that ended padding, and whether a block was refused.
struct Unpadded {
    Bytes content;
    std::optional<muvelo::VisionCommand> ended;
    Bytes rest;
    bool refused = false;
    friend bool operator==(const Unpadded&, const Unpadded&) = default;
};

Unpadded unpad(const Bytes& stream, std::size_t piece) {
    muvelo::VisionUnpadder unpadder(visionUserID());
    Unpadded out;
    try {
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::size_t end = std::min(stream.size(), at + piece);
            auto result = unpadder.feed(muvelo::VisionByteView(stream).subspan(at, end - at));
            check(!result.ended || !out.ended);
            if (result.ended) out.ended = result.ended;
            // After the block that ended padding, everything is rest.
            check(result.content.empty() || out.rest.empty());
            out.content.insert(out.content.end(), result.content.begin(), result.content.end());
            out.rest.insert(out.rest.end(), result.rest.begin(), result.rest.end());
        }
    } catch (const muvelo::VisionError&) {
        out.refused = true;
    }
    return out;
}

void checkVisionPadding(const Bytes& content) {
    muvelo::VisionWriter writer(visionUserID(), zeroRandom());
    const Bytes blocks = writer.pad(content, muvelo::VisionCommand::end, !content.empty() && content[0] % 2 == 0);
    const Unpadded unpadded = unpad(blocks, blocks.size());
    check(!unpadded.refused && unpadded.content == content && unpadded.ended == muvelo::VisionCommand::end &&
          unpadded.rest.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int kind = data[0] % 4;
    const std::size_t piece = std::size_t(data[1]) + 1;
    const Bytes stream(data + 2, data + size);

    int reported = 0;
    auto trojanRecord = std::make_shared<muvelo::TrojanUDPStreamRecord>([&](std::exception_ptr) { ++reported; });
    auto layerRecord = std::make_shared<muvelo::ProxyLayerRecord>([&](std::exception_ptr) { ++reported; });
    net::FramerOptions options(muvelo::ProxyLayerStack::definition());
    if (kind == 3) {
        auto settings = std::make_shared<muvelo::VisionLayerSettings>();
        settings->userID = visionUserID();
        settings->environment = zeroRandom();
        settings->record = layerRecord;
        // Below Vision, as TLS is: it agrees to copy directly and passes the bytes through.
        auto below = std::make_shared<muvelo::testsupport::PassLayer>();
        options.set(muvelo::ProxyLayerStack::layersKey,
                    std::vector<muvelo::ProxyLayerSpec>{muvelo::ProxyLayerSpec{[below] { return below; }},
                                                        muvelo::ProxyLayerSpec::Vision{settings}});
        options.set(muvelo::ProxyLayerStack::recordKey, layerRecord);
    } else if (kind == 0) {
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
    } else if (kind == 3) {
        checkFailure<muvelo::VisionError>(layerRecord->storedFailure(), reported);
        const Unpadded whole = unpad(stream, stream.size() + 1);
        const Unpadded cut = unpad(stream, piece);
        check(whole.refused == cut.refused);
        if (whole.refused) {
            // A refused read hands nothing of its own bytes up, so smaller pieces may hand up more first.
            check(whole.content.size() <= cut.content.size() &&
                  std::equal(whole.content.begin(), whole.content.end(), cut.content.begin()));
        } else {
            check(whole == cut);
            Bytes handedUp = whole.content;
            handedUp.insert(handedUp.end(), whole.rest.begin(), whole.rest.end());
            check(instance.delivered == handedUp);
        }
        checkVisionPadding(Bytes(stream.begin(), stream.begin() + std::min<std::size_t>(stream.size(), 20000)));
    } else {
        checkFailure<muvelo::SimpleObfsError>(layerRecord->storedFailure(), reported);
    }
    return 0;
}
