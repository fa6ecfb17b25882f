#include "shared/protocols/http3/QPACK.h"

#include "shared/protocols/http2/HeaderCompressionError.h"
#include "shared/protocols/http2/HuffmanCode.h"
#include "shared/protocols/http2/LossyUTF8.h"
#include "shared/protocols/quic/QUICWire.h"

namespace muvelo {

const std::array<QPACKStaticEntry, 99> qpackStaticTable{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

namespace {

constexpr int64_t prefixIntegerLimit = 16777216;

// RFC 7541 prefix integers, bounded; running out of bytes is truncated, as for every QUIC wire read.
int64_t readPrefixInteger(QUICByteReader& reader, int prefixBits) {
    const uint8_t first = reader.readByte();
    const int64_t max = (int64_t{1} << prefixBits) - 1;
    int64_t value = first & max;
    if (value < max) return value;
    for (int k = 1;; ++k) {
        const uint8_t byte = reader.readByte();
        value += int64_t{byte & 0x7F} << (7 * (k - 1));
        if (k >= 4 && value > prefixIntegerLimit)
            throw HeaderCompressionError::malformed("a prefix integer over " + std::to_string(prefixIntegerLimit));
        if ((byte & 0x80) == 0) return value;
        if (k == 5) {
            if (reader.remaining() == 0) throw QUICWireError::truncated();
            throw HeaderCompressionError::malformed("a prefix integer over " + std::to_string(prefixIntegerLimit));
        }
    }
}

// A string whose H bit and length share the first byte's top bits with a `prefixBits` length.
std::string readString(QUICByteReader& reader, int prefixBits, uint8_t huffmanBit) {
    if (reader.remaining() == 0) throw QUICWireError::truncated();
    const bool huffman = (reader.peek() & huffmanBit) != 0;
    const int64_t length = readPrefixInteger(reader, prefixBits);
    const Bytes bytes = reader.readBytes(length);
    return huffman ? lossyUTF8(huffmanDecode(bytes)) : lossyUTF8(bytes);
}

const QPACKStaticEntry& staticEntry(int64_t index) {
    if (index < 0 || index >= static_cast<int64_t>(qpackStaticTable.size()))
        throw QUICWireError::malformed("static table index " + std::to_string(index));
    return qpackStaticTable[static_cast<std::size_t>(index)];
}

void appendLiteral(Bytes& out, const std::string& text, int prefixBits, uint8_t pattern) {
    appendPrefixedInteger(out, static_cast<int64_t>(text.size()), prefixBits, pattern);
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

Bytes encodeQPACKFieldSection(const std::vector<HTTP3HeaderField>& fields) {
    Bytes out{0x00, 0x00};
    for (const auto& field : fields) {
        appendLiteral(out, field.name, 3, 0x20);
        appendLiteral(out, field.value, 7, 0x00);
    }
    return out;
}

std::vector<HTTP3HeaderField> decodeQPACKFieldSection(std::span<const uint8_t> section) {
    QUICByteReader reader(section);
    const int64_t requiredInsertCount = readPrefixInteger(reader, 8);
    if (reader.remaining() == 0) throw QUICWireError::truncated();
    (void)readPrefixInteger(reader, 7);  // Delta Base: meaningless without a dynamic table
    if (requiredInsertCount != 0) throw QUICWireError::malformed("a field section that refers to a dynamic table");
    std::vector<HTTP3HeaderField> fields;
    std::size_t size = 0;
    auto take = [&fields, &size](std::string name, std::string value) {
        size += name.size() + value.size() + 32;
        if (size > maximumFieldSectionSize)
            throw QUICWireError::malformed("a field section of over " + std::to_string(maximumFieldSectionSize) +
                                           " bytes");
        fields.push_back({std::move(name), std::move(value)});
    };
    while (reader.remaining() > 0) {
        const uint8_t first = reader.peek();
        if (first & 0x80) {
            if (!(first & 0x40)) throw QUICWireError::malformed("an indexed dynamic-table field");
            const QPACKStaticEntry& entry = staticEntry(readPrefixInteger(reader, 6));
            take(entry.name, entry.value);
        } else if (first & 0x40) {
            if (!(first & 0x10)) throw QUICWireError::malformed("a dynamic-table name reference");
            const QPACKStaticEntry& entry = staticEntry(readPrefixInteger(reader, 4));
            std::string value = readString(reader, 7, 0x80);
            take(entry.name, std::move(value));
        } else if (first & 0x20) {
            std::string name = readString(reader, 3, 0x08);
            std::string value = readString(reader, 7, 0x80);
            take(std::move(name), std::move(value));
        } else {
            throw QUICWireError::malformed("a post-base field line");
        }
    }
    return fields;
}

std::vector<HTTP3HeaderField> decodeQPACKAnswer(std::span<const uint8_t> section) {
    try {
        return decodeQPACKFieldSection(section);
    } catch (const HeaderCompressionError& error) {
        throw QUICWireError::malformed(error.text());
    }
}

} // namespace muvelo
