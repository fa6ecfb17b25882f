#include "platform/capture/InboundRequestBody.h"

#include "platform/foundation/HTTPFieldSyntax.h"

#include <algorithm>

namespace muvelo::platform::capture {

namespace {

int inboundHexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

InboundRequestBody InboundRequestBody::length(std::uint64_t size) {
    InboundRequestBody body;
    body.remaining_ = size;
    body.state_ = size == 0 ? State::ended : State::counted;
    return body;
}

InboundRequestBody InboundRequestBody::chunked() {
    InboundRequestBody body;
    body.state_ = State::size;
    return body;
}

std::size_t InboundRequestBody::take(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        switch (state_) {
        case State::ended:
        case State::malformed: return at;
        case State::counted:
        case State::data: {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - at));
            at += n;
            remaining_ -= n;
            if (remaining_ == 0) state_ = state_ == State::counted ? State::ended : State::dataCR;
            break;
        }
        default:
            if (!frame(data[at])) return at;
            ++at;
        }
    }
    return at;
}

bool InboundRequestBody::frame(std::uint8_t byte) {
    const auto fail = [this] {
        state_ = State::malformed;
        return false;
    };
    switch (state_) {
    case State::size: {
        if (++lineBytes_ > maximumLine) return fail();
        if (const int digit = inboundHexDigit(byte); digit >= 0) {
            // Sixteen hex digits could wrap; no body is near 2^60 bytes.
            if (remaining_ >> 56) return fail();
            remaining_ = remaining_ * 16 + static_cast<unsigned>(digit);
            ++digits_;
            return true;
        }
        if (digits_ == 0) return fail();
        if (byte == '\r') {
            state_ = State::sizeLF;
            return true;
        }
        if (byte != ';' && byte != ' ' && byte != '\t') return fail();
        state_ = State::extension;
        return true;
    }
    case State::extension:
        if (++lineBytes_ > maximumLine) return fail();
        if (byte == '\r') {
            state_ = State::sizeLF;
            return true;
        }
        return isHTTPTextChar(byte) ? true : fail();
    case State::sizeLF:
        if (byte != '\n') return fail();
        digits_ = lineBytes_ = 0;
        state_ = remaining_ == 0 ? State::trailerLine : State::data;
        return true;
    case State::dataCR:
        if (byte != '\r') return fail();
        state_ = State::dataLF;
        return true;
    case State::dataLF:
        if (byte != '\n') return fail();
        state_ = State::size;
        return true;
    case State::trailerLine:
        if (++trailerBytes_ > maximumTrailer) return fail();
        if (byte == '\r') {
            state_ = State::trailerLF;
            return true;
        }
        if (byte == '\n') return fail();
        line_.push_back(static_cast<char>(byte));
        return true;
    case State::trailerLF: {
        if (byte != '\n') return fail();
        ++trailerBytes_;
        // The empty line ends the body; any other line is one trailer field.
        if (line_.empty()) {
            state_ = State::ended;
            return true;
        }
        std::string_view name, value;
        if (!parseHTTPFieldLine(line_, name, value)) return fail();
        line_.clear();
        state_ = State::trailerLine;
        return true;
    }
    default: return fail();
    }
}

} // namespace muvelo::platform::capture
