#include "platform/capture/InboundRequestBody.h"

#include <algorithm>

namespace muvelo::platform::capture {

namespace {

bool inboundTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// What a field value, a chunk extension or a trailer may hold: no control characters but the tab.
bool inboundTextChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

int inboundHexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool isInboundToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return inboundTokenChar(static_cast<unsigned char>(c)); });
}

bool parseInboundFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // A space before the colon, or one that starts the line (a folded line), makes no token.
    name = line.substr(0, colon);
    if (!isInboundToken(name)) return false;
    value = line.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(), [](char c) { return inboundTextChar(static_cast<unsigned char>(c)); }))
        return false;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return true;
}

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
        return inboundTextChar(byte) ? true : fail();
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
        if (!parseInboundFieldLine(line_, name, value)) return fail();
        line_.clear();
        state_ = State::trailerLine;
        return true;
    }
    default: return fail();
    }
}

} // namespace muvelo::platform::capture
