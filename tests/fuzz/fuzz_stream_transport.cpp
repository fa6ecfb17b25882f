// Feeds arbitrary bytes to the readers of the stream transports (the first byte chooses which): the
// WebSocket frame reader, the WebSocket upgrade answer and the HTTP header camouflage's response head,
// as a proxy server sends them. Besides staying in bounds: a reader fails only with its transport's
// error, frames cut in two read as they read whole, and an accepted head ends with its blank line.
#include "shared/protocols/stream/HTTPHeaderLayerSettings.h"
#include "shared/protocols/stream/WebSocketFrame.h"
#include "shared/protocols/stream/WebSocketHandshake.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>

namespace {

using muvelo::Bytes;
using muvelo::WebSocketFrameReader;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Read {
    Bytes data;
    std::vector<WebSocketFrameReader::Event> others;
    bool failed = false;
};

Read readFrames(std::span<const uint8_t> bytes, std::size_t cut) {
    Read read;
    WebSocketFrameReader reader;
    try {
        for (auto part : {bytes.first(cut), bytes.subspan(cut)}) {
            for (auto& event : reader.feed(part)) {
                if (auto* data = std::get_if<WebSocketFrameReader::Data>(&event)) {
                    check(!data->bytes.empty());
                    read.data.insert(read.data.end(), data->bytes.begin(), data->bytes.end());
                } else {
                    read.others.push_back(std::move(event));
                }
            }
        }
    } catch (const muvelo::WebSocketError& error) {
        check(error.errorCase() == muvelo::WebSocketError::Case::malformedFrame);
        read.failed = true;
    }
    return read;
}

void frames(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t cut = bytes[0] % bytes.size();
    const Read whole = readFrames(bytes, bytes.size());
    const Read split = readFrames(bytes, cut);
    check(whole.data.size() <= bytes.size());
    check(whole.failed == split.failed);
    if (!whole.failed) check(whole.data == split.data && whole.others == split.others);
}

bool endsWithBlankLine(std::span<const uint8_t> bytes, std::size_t length) {
    return length >= 4 && length <= bytes.size() && bytes[length - 4] == '\r' && bytes[length - 3] == '\n' &&
           bytes[length - 2] == '\r' && bytes[length - 1] == '\n';
}

void answer(std::span<const uint8_t> bytes) {
    try {
        if (auto length = muvelo::WebSocketHandshake::parseAnswer(bytes, std::string("dGhlIHNhbXBsZSBub25jZQ=="))) {
            check(endsWithBlankLine(bytes, *length));
        } else {
            check(bytes.size() <= muvelo::WebSocketHandshake::answerHeadLimit);
        }
    } catch (const muvelo::WebSocketError&) {
    }
}

void responseHead(std::span<const uint8_t> bytes) {
    try {
        if (auto length = muvelo::HTTPHeaderHead::parseResponseHead(bytes)) {
            check(endsWithBlankLine(bytes, *length) && *length <= muvelo::HTTPHeaderHead::responseHeadLimit + 4);
        } else {
            check(bytes.size() <= muvelo::HTTPHeaderHead::responseHeadLimit);
        }
    } catch (const muvelo::HTTPHeaderError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: frames(bytes); break;
    case 1: answer(bytes); break;
    default: responseHead(bytes); break;
    }
    return 0;
}
