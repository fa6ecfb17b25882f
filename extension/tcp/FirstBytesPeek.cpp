/*
 * Decides from the first bytes of a flow whether they are a TLS ClientHello or an HTTP/1 request
 * and, if so, which host name they carry. Both peeks answer with a kind: not this protocol, need
 * more bytes, over the cap, or complete, where complete may still come without a name.
 * peekClientHello gathers bytes across calls in the caller's accumulator, so each call takes only
 * the new ones, while peekHTTPHost keeps nothing and expects the whole buffer from its start every
 * time.
 */
#include "extension/tcp/FirstBytesPeek.h"

#include "extension/dns/DNSNames.h"
#include "shared/runtime/ClientHelloServerName.h"
#include "shared/transport/DomainNameText.h"

#include <algorithm>

namespace muvelo {

namespace {

constexpr std::uint8_t firstBytesPeekHandshakeType = 22;
// Content type, two version bytes, then the two-byte length read at offsets 3 and 4.
constexpr std::size_t firstBytesPeekRecordHeader = 5;
// The longest method token we accept before its space.
constexpr std::size_t firstBytesPeekMethodLimit = 20;

bool firstBytesPeekIsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view firstBytesPeekTrimmed(std::string_view text) {
    while (!text.empty() && firstBytesPeekIsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && firstBytesPeekIsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Invalid sequences become U+FFFD; the head is then only split and compared, so a replacement
// cannot turn into a separator.
std::string firstBytesPeekDecodeLossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto replacement = "\xEF\xBF\xBD";
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        std::size_t length = 0;
        // Smallest code point this length may encode. C0 AF would decode to 0x2F, below 0x80, so
        // it is refused as overlong and each of the two bytes becomes a replacement.
        std::uint32_t lowest = 0;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2;
            lowest = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            lowest = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            lowest = 0x10000;
        }
        bool valid = length != 0 && i + length <= bytes.size();
        // Keeps the payload bits of the lead byte: for C3 A9 the mask is 0x1F, leaving 3, and the
        // next byte makes it 0xE9.
        std::uint32_t code = length == 0 ? 0 : (b & (0xFF >> (length + 1)));
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                valid = false;
            } else {
                code = (code << 6) | (bytes[i + k] & 0x3F);
            }
        }
        if (valid && (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
            valid = false;
        }
        if (valid) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
            i += length;
        } else {
            out.append(replacement);
            // Only one byte is skipped, so a valid character right after a broken lead byte is
            // still decoded.
            ++i;
        }
    }
    return out;
}

} // namespace

FirstBytesPeek peekClientHello(std::vector<std::uint8_t>& accumulator, std::span<const std::uint8_t> data,
                               std::size_t cap) {
    accumulator.insert(accumulator.end(), data.begin(), data.end());
    // Tested before the cap and the length, so a foreign protocol is turned away on its first byte
    // instead of waiting for more.
    if (!accumulator.empty() && accumulator[0] != firstBytesPeekHandshakeType) {
        return {FirstBytesPeek::Kind::notThisProtocol, std::nullopt};
    }
    // The cap counts all the gathered bytes and goes before completeness: a whole record in an
    // accumulator over the cap still ends as exceeded.
    if (accumulator.size() > cap) {
        return {FirstBytesPeek::Kind::exceeded, std::nullopt};
    }
    if (accumulator.size() < firstBytesPeekRecordHeader) {
        return {FirstBytesPeek::Kind::needMore, std::nullopt};
    }
    // Big-endian: bytes 02 00 give 512, so 517 bytes are needed. Anything after that first record
    // is not passed to the parser.
    const std::size_t recordLength = (std::size_t{accumulator[3]} << 8) | accumulator[4];
    const std::size_t whole = firstBytesPeekRecordHeader + recordLength;
    if (accumulator.size() < whole) {
        return {FirstBytesPeek::Kind::needMore, std::nullopt};
    }
    return {FirstBytesPeek::Kind::complete,
            sniServerNameFromClientHello(std::span<const std::uint8_t>(accumulator.data(), whole))};
}

FirstBytesPeek peekHTTPHost(std::span<const std::uint8_t> buffer, std::size_t cap) {
    // One byte beyond the limit, so that a 20-letter method still has its space inside the window.
    // Without a space, 20 bytes or fewer ask for more and 21 rule HTTP out.
    const std::size_t window = std::min(buffer.size(), firstBytesPeekMethodLimit + 1);
    const auto space = std::find(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(window), ' ');
    if (space == buffer.begin() + static_cast<std::ptrdiff_t>(window)) {
        return {buffer.size() > firstBytesPeekMethodLimit ? FirstBytesPeek::Kind::notThisProtocol
                                                          : FirstBytesPeek::Kind::needMore,
                std::nullopt};
    }
    if (space == buffer.begin() || !std::all_of(buffer.begin(), space, [](std::uint8_t c) { return c >= 'A' && c <= 'Z'; })) {
        return {FirstBytesPeek::Kind::notThisProtocol, std::nullopt};
    }
    static constexpr std::uint8_t headEnd[] = {'\r', '\n', '\r', '\n'};
    const auto end = std::search(buffer.begin(), buffer.end(), std::begin(headEnd), std::end(headEnd));
    if (end == buffer.end()) {
        // The cap matters only while the blank line is missing; a finished head is parsed even in
        // a larger buffer.
        return {buffer.size() > cap ? FirstBytesPeek::Kind::exceeded : FirstBytesPeek::Kind::needMore, std::nullopt};
    }
    const std::string head = firstBytesPeekDecodeLossy(buffer.first(static_cast<std::size_t>(end - buffer.begin())));
    std::vector<std::string_view> lines;
    std::string_view rest(head);
    for (;;) {
        const auto cut = rest.find("\r\n");
        // The views point into head, which must stay unchanged until the host has been extracted.
        lines.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(cut + 2);
    }
    std::vector<std::string_view> parts;
    std::string_view requestLine = lines.front();
    for (;;) {
        const auto cut = requestLine.find(' ');
        parts.push_back(requestLine.substr(0, cut));
        if (cut == std::string_view::npos) {
            break;
        }
        requestLine.remove_prefix(cut + 1);
    }
    // Every space splits, so a doubled one yields an empty extra part and the request is refused.
    if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) {
        return {FirstBytesPeek::Kind::notThisProtocol, std::nullopt};
    }
    // A target in another form, such as a full URL or a CONNECT authority, completes without a
    // name and the Host header is not consulted.
    if (!parts[1].starts_with("/") && parts[1] != "*") {
        return {FirstBytesPeek::Kind::complete, std::nullopt};
    }
    std::vector<std::string_view> hosts;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string field(lines[i].substr(0, colon));
        std::transform(field.begin(), field.end(), field.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (field == "host") {
            hosts.push_back(firstBytesPeekTrimmed(lines[i].substr(colon + 1)));
        }
    }
    // A missing or repeated Host gives no name rather than a choice between candidates.
    if (hosts.size() != 1) {
        return {FirstBytesPeek::Kind::complete, std::nullopt};
    }
    return {FirstBytesPeek::Kind::complete, hostFromHostHeader(hosts.front())};
}

// Cuts a port off at the last colon: "example.com:8080" leaves "example.com" to validate.
// Bracketed IPv6 literals and an empty or non-numeric port give no name.
std::optional<std::string> hostFromHostHeader(std::string_view value) {
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos) {
        return validatedDomainName(value);
    }
    if (value.starts_with("[")) {
        return std::nullopt;
    }
    const std::string_view port = value.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return validatedDomainName(value.substr(0, colon));
}

} // namespace muvelo
