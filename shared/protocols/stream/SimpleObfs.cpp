#include "shared/protocols/stream/SimpleObfs.h"

#include <algorithm>
#include <cmath>

namespace muvelo {

namespace {

using ByteView = SimpleObfsWire::ByteView;

constexpr uint8_t cipherSuites[] = {
    0xC0, 0x2C, 0xC0, 0x30, 0x00, 0x9F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0xAA, 0xC0, 0x2B, 0xC0, 0x2F,
    0x00, 0x9E, 0xC0, 0x24, 0xC0, 0x28, 0x00, 0x6B, 0xC0, 0x23, 0xC0, 0x27, 0x00, 0x67, 0xC0, 0x0A,
    0xC0, 0x14, 0x00, 0x39, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x33, 0x00, 0x9D, 0x00, 0x9C, 0x00, 0x3D,
    0x00, 0x3C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0xFF};
// 28 suites, the last the renegotiation SCSV; the length field says what is actually sent.
static_assert(sizeof cipherSuites == 56);

// ec_point_formats, supported_groups, signature_algorithms, encrypt_then_mac, extended_master_secret.
constexpr uint8_t trailingExtensions[] = {
    0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,
    0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
    0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02,
    0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01,
    0x02, 0x02, 0x02, 0x03,
    0x00, 0x16, 0x00, 0x00,
    0x00, 0x17, 0x00, 0x00};
static_assert(sizeof trailingExtensions == 66);

std::string trimmed(const std::optional<std::string>& text) {
    if (!text) return {};
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text->find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text->substr(first, text->find_last_not_of(blanks) - first + 1);
}

void put16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

} // namespace

std::string SimpleObfsWire::host(const SimpleObfsOptions& options) {
    std::string h = trimmed(options.host);
    return h.empty() ? std::string(defaultHost) : h;
}

std::string SimpleObfsWire::path(const SimpleObfsOptions& options) {
    const std::string uri = trimmed(options.uri);
    if (uri.empty()) return "/";
    return uri.front() == '/' ? uri : "/" + uri;
}

void SimpleObfsWire::checkOptions(const SimpleObfsOptions& options) {
    const std::string h = host(options);
    if (options.mode == SimpleObfsOptions::Mode::tls && h.size() > maximumHostLength)
        throw SimpleObfsError::hostNotUsable("the host is " + std::to_string(h.size()) +
                                             " bytes long, more than the " + std::to_string(maximumHostLength) +
                                             " a TLS ClientHello can carry");
    if (options.mode == SimpleObfsOptions::Mode::http) {
        auto breaksLine = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
        if (breaksLine(h)) throw SimpleObfsError::hostNotUsable("the host contains a line break");
        if (breaksLine(path(options))) throw SimpleObfsError::hostNotUsable("the path contains a line break");
    }
}

Bytes SimpleObfsWire::tlsClientHello(ByteView headPayload, std::string_view host, uint32_t time, ByteView random28,
                                     ByteView sessionID32) {
    Bytes extensions;
    extensions.reserve(84 + headPayload.size() + host.size());
    put16(extensions, 0x0023);
    put16(extensions, headPayload.size());
    append(extensions, headPayload);
    put16(extensions, 0x0000);
    put16(extensions, host.size() + 5);
    put16(extensions, host.size() + 3);
    extensions.push_back(0x00);
    put16(extensions, host.size());
    append(extensions, host);
    append(extensions, trailingExtensions);

    Bytes body = {0x03, 0x03};
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(time >> shift));
    append(body, random28);
    body.push_back(32);
    append(body, sessionID32);
    put16(body, sizeof cipherSuites);
    append(body, cipherSuites);
    body.push_back(0x01);
    body.push_back(0x00);
    put16(body, extensions.size());
    append(body, extensions);

    Bytes out = {0x16, 0x03, 0x01};
    put16(out, body.size() + 4);
    out.push_back(0x01);
    out.push_back(0x00);
    put16(out, body.size());
    append(out, body);
    return out;
}

Bytes SimpleObfsWire::httpRequest(const SimpleObfsOptions& options, int port, ByteView r,
                                  std::size_t headPayloadLength) {
    std::string hostValue = host(options);
    if (hostValue.find(':') != std::string::npos && hostValue.front() != '[') hostValue = "[" + hostValue + "]";
    if (port != 80) hostValue += ":" + std::to_string(port);
    const std::string userAgent = "curl/7." + std::to_string(r[0] % 51) + "." + std::to_string(r[1] & 1);
    const std::string key = base64Encoded(r.data() + 2, 16);
    const std::string request = "GET " + path(options) + " HTTP/1.1\r\n" + "Host: " + hostValue + "\r\n" +
                                "User-Agent: " + userAgent + "\r\n" + "Upgrade: websocket\r\n" +
                                "Connection: Upgrade\r\n" + "Sec-WebSocket-Key: " + key + "\r\n" +
                                "Content-Length: " + std::to_string(headPayloadLength) + "\r\n\r\n";
    return Bytes(request.begin(), request.end());
}

Bytes SimpleObfsWire::applicationData(ByteView bytes) {
    Bytes out;
    out.reserve(bytes.size() + 5 * (bytes.size() / recordPieceLimit + 1));
    for (std::size_t at = 0; at < bytes.size(); at += recordPieceLimit) {
        const std::size_t length = std::min(recordPieceLimit, bytes.size() - at);
        out.insert(out.end(), {0x17, 0x03, 0x03});
        put16(out, length);
        append(out, bytes.subspan(at, length));
    }
    return out;
}

Bytes SimpleObfsWire::firstWrite(const SimpleObfsLayerSettings& settings, ByteView bytes) {
    const SimpleObfsOptions& options = settings.options;
    checkOptions(options);
    const std::size_t headLength = std::min(bytes.size(), headPayloadLimit);
    const ByteView headPayload = bytes.first(headLength), rest = bytes.subspan(headLength);
    if (options.mode == SimpleObfsOptions::Mode::tls) {
        const Bytes r = settings.environment.randomBytes(60);
        if (r.size() != 60) throw std::runtime_error("simple-obfs: the random source gave the wrong count");
        double seconds = settings.environment.now().timeIntervalSince1970();
        seconds = std::isfinite(seconds) && seconds > 0 ? std::trunc(seconds) : 0;
        const auto time = static_cast<uint32_t>(static_cast<uint64_t>(std::fmod(seconds, 4294967296.0)));
        Bytes out = tlsClientHello(headPayload, host(options), time, ByteView(r).first(28), ByteView(r).subspan(28));
        append(out, applicationData(rest));
        return out;
    }
    const Bytes r = settings.environment.randomBytes(18);
    if (r.size() != 18) throw std::runtime_error("simple-obfs: the random source gave the wrong count");
    Bytes out = httpRequest(options, settings.port, r, headLength);
    append(out, bytes);
    return out;
}

std::optional<std::size_t> SimpleObfsWire::httpResponseHeadEnd(ByteView gathered) {
    constexpr std::string_view prefix = "HTTP/";
    const std::size_t compared = std::min(prefix.size(), gathered.size());
    if (!std::equal(gathered.begin(), gathered.begin() + compared, prefix.begin()))
        throw SimpleObfsError::malformedResponse("it is not an HTTP response");
    if (gathered.size() < 4) return std::nullopt;
    // The blank line must end within the first 8192 + 4 bytes.
    const std::size_t searched = std::min(gathered.size(), responseHeadLimit + 4);
    constexpr uint8_t blankLine[] = {'\r', '\n', '\r', '\n'};
    const auto found = std::search(gathered.begin(), gathered.begin() + searched, std::begin(blankLine),
                                   std::end(blankLine));
    if (found != gathered.begin() + searched) return static_cast<std::size_t>(found - gathered.begin()) + 4;
    if (gathered.size() <= responseHeadLimit) return std::nullopt;
    throw SimpleObfsError::malformedResponse("no end within " + std::to_string(responseHeadLimit) + " bytes");
}

Bytes SimpleObfsWire::TLSReader::read(ByteView bytes) {
    append(buffer, bytes);
    Bytes out;
    std::size_t at = 0;
    while (buffer.size() - at >= 5) {
        const uint8_t type = buffer[at];
        const std::size_t length = std::size_t{buffer[at + 3]} << 8 | buffer[at + 4];
        if (buffer[at + 1] != 0x03 || length > serverRecordLimit)
            throw SimpleObfsError::malformedResponse("not a TLS record");
        if (buffer.size() - at - 5 < length) break;
        const ByteView body = ByteView(buffer).subspan(at + 5, length);
        switch (stage) {
        case Stage::serverHello:
            if (type != 22 || body.empty() || body[0] != 0x02) throw SimpleObfsError::malformedResponse("no ServerHello");
            stage = Stage::changeCipherSpec;
            break;
        case Stage::changeCipherSpec:
            if (type != 20) throw SimpleObfsError::malformedResponse("no ChangeCipherSpec");
            stage = Stage::data;
            break;
        case Stage::data:
            if (type != 22 && type != 23)
                throw SimpleObfsError::malformedResponse("a record of type " + std::to_string(type));
            append(out, body);
            break;
        }
        at += 5 + length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

void SimpleObfsLayer::failWith(const SimpleObfsError& error, Sink& sink) {
    failed_ = true;
    head_.clear();
    reader_.buffer.clear();
    sink.fail(error);
}

void SimpleObfsLayer::handleOutbound(Bytes bytes, Sink& sink) {
    if (failed_) return;
    if (!firstWritten_) {
        firstWritten_ = true;
        Bytes first;
        try {
            first = SimpleObfsWire::firstWrite(*settings_, bytes);
        } catch (const SimpleObfsError& error) {
            failWith(error, sink);
            return;
        }
        sink.emitOutbound(std::move(first));
        return;
    }
    if (settings_->options.mode == SimpleObfsOptions::Mode::http) {
        sink.emitOutbound(std::move(bytes));
        return;
    }
    if (!bytes.empty()) sink.emitOutbound(SimpleObfsWire::applicationData(bytes));
}

void SimpleObfsLayer::handleInbound(Bytes bytes, Sink& sink) {
    if (failed_) return;
    try {
        if (settings_->options.mode == SimpleObfsOptions::Mode::tls) {
            Bytes up = reader_.read(bytes);
            if (!up.empty()) sink.emitInbound(std::move(up));
            return;
        }
        if (headRead_) {
            sink.emitInbound(std::move(bytes));
            return;
        }
        head_.insert(head_.end(), bytes.begin(), bytes.end());
        const auto end = SimpleObfsWire::httpResponseHeadEnd(head_);
        if (!end) return;
        headRead_ = true;
        Bytes after(head_.begin() + static_cast<std::ptrdiff_t>(*end), head_.end());
        head_.clear();
        if (!after.empty()) sink.emitInbound(std::move(after));
    } catch (const SimpleObfsError& error) {
        failWith(error, sink);
    }
}

} // namespace muvelo
