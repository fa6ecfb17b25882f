// Feeds arbitrary bytes to the host's control-socket reading: frames assembled from pieces of any size,
// each frame decoded as a request, and the parts of a request the host reads (configurations, start
// options, a system proxy snapshot, message data, errors). Nothing may crash, hang or recurse without
// bound; a configuration that decodes must encode and decode to itself.
#include "platform/provider/ConfigurationJSON.h"
#include "platform/host/detail/ControlRequest.h"
#include "platform/provider/Frames.h"
#include "platform/provider/PlistJSON.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using muvelo::platform::provider::wire::FrameAssembler;
namespace wire = muvelo::platform::provider::wire;
namespace hostdetail = muvelo::platform::host::detail;

void readRequest(nlohmann::json& request) {
    if (const auto it = request.find("tunnel"); it != request.end()) {
        if (const auto tunnel = wire::tunnelFromJSON(*it)) {
            if (wire::tunnelFromJSON(wire::toJSON(*tunnel)) != tunnel) std::abort();
        }
    }
    if (const auto it = request.find("filter"); it != request.end()) {
        if (const auto filter = wire::filterFromJSON(*it)) {
            if (wire::filterFromJSON(wire::toJSON(*filter)) != filter) std::abort();
        }
    }
    for (const char* key : {"options", "dictionary"}) {
        if (const auto it = request.find(key); it != request.end()) {
            const auto dictionary = wire::dictionaryFromJSON(*it);
            (void)wire::dictionaryToJSON(dictionary).dump();
        }
    }
    if (const auto it = request.find("data"); it != request.end() && it->is_string()) {
        (void)muvelo::base64Decoded(it->get_ref<const std::string&>());
    }
    if (const auto it = request.find("configuration"); it != request.end() && it->is_string()) {
        (void)muvelo::UUID::fromString(it->get_ref<const std::string&>());
    }
    (void)wire::errorFromJSON(request.value("error", nlohmann::json()));
    // The saved-configuration file is read by the same decoders.
    const auto saved = wire::configurationsFromJSON(request);
    if (wire::configurationsFromJSON(wire::toJSON(saved)) != saved) std::abort();
    // Replies carry the request's id back.
    (void)request.value("id", nlohmann::json()).dump();
    wire::wipeJSON(request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte says how the rest arrives: in pieces of 1 to 256 bytes.
    const std::size_t piece = std::size_t(data[0]) + 1;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    FrameAssembler assembler;
    std::string frame;
    while (!input.empty()) {
        std::string_view chunk = input.substr(0, piece);
        input.remove_prefix(chunk.size());
        while (!chunk.empty()) {
            const auto status = assembler.consume(chunk, frame);
            if (status == FrameAssembler::Status::tooLarge) return 0;
            if (status != FrameAssembler::Status::frame) continue;
            if (frame.size() > wire::maximumFrame) std::abort();
            auto decoded = hostdetail::decodeControlRequest(frame);
            if (decoded.request) {
                if (!decoded.request->is_object()) std::abort();
                readRequest(*decoded.request);
            } else if (decoded.problem.empty()) {
                std::abort();
            }
        }
    }
    // The whole input, also read as one request.
    auto whole = hostdetail::decodeControlRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (whole.request) readRequest(*whole.request);
    return 0;
}
