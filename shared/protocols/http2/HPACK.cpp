#include "shared/protocols/http2/HPACK.h"

#include "shared/protocols/http2/HeaderCompressionError.h"
#include "shared/protocols/http2/HuffmanCode.h"
#include "shared/protocols/http2/LossyUTF8.h"

#include <array>
#include <cctype>
#include <unordered_map>

#ifndef MUVELO_VERSION
#define MUVELO_VERSION "0"
#endif

namespace muvelo {

namespace {

struct StaticEntry {
    const char* name;
    const char* value;
};

constexpr std::array<StaticEntry, 61> staticTable = {{
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

struct StaticIndex {
    std::unordered_map<std::string, int> fields;  // name NUL value
    std::unordered_map<std::string, int> names;
};

const StaticIndex& staticIndex() {
    static const StaticIndex* const index = [] {
        auto* made = new StaticIndex();
        for (int i = 0; i < static_cast<int>(staticTable.size()); ++i) {
            const std::string name = staticTable[i].name;
            made->fields.try_emplace(name + '\0' + staticTable[i].value, i + 1);
            made->names.try_emplace(name, i + 1);
        }
        return made;
    }();
    return *index;
}

HeaderCompressionError malformed(std::string text) { return HeaderCompressionError::malformed(std::move(text)); }

void appendStringLiteral(Bytes& out, const std::string& text) {
    appendPrefixedInteger(out, static_cast<int64_t>(text.size()), 7, 0x00);
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

int64_t headerFieldSize(const HTTP2HeaderField& field) {
    return static_cast<int64_t>(field.name.size() + field.value.size()) + 32;
}

HPACKDecoder::HPACKDecoder(int64_t maxHeaderListSize, int64_t announcedTableSize)
    : announcedTableSize_(announcedTableSize), maxHeaderListSize_(maxHeaderListSize),
      tableSizeLimit_(announcedTableSize) {}

int64_t HPACKDecoder::readPrefixInteger(uint8_t first, int prefixBits, std::span<const uint8_t> block,
                                        std::size_t& position) {
    const int64_t max = (int64_t{1} << prefixBits) - 1;
    int64_t value = first & max;
    if (value < max) return value;
    for (int k = 1;; ++k) {
        if (position >= block.size()) throw malformed("a header block cut short");
        const uint8_t byte = block[position++];
        value += int64_t{byte & 0x7f} << (7 * (k - 1));
        if (k >= 4 && value > prefixIntegerLimit)
            throw malformed("a prefix integer over " + std::to_string(prefixIntegerLimit));
        if ((byte & 0x80) == 0) return value;
        if (k == 5) {
            if (position >= block.size()) throw malformed("a header block cut short");
            throw malformed("a prefix integer over " + std::to_string(prefixIntegerLimit));
        }
    }
}

HTTP2HeaderField HPACKDecoder::field(int64_t index) const {
    if (index >= 1 && index <= static_cast<int64_t>(staticTable.size())) {
        const auto& entry = staticTable[static_cast<std::size_t>(index - 1)];
        return {entry.name, entry.value};
    }
    const int64_t dynamicIndex = index - static_cast<int64_t>(staticTable.size()) - 1;
    if (index < 1 || dynamicIndex >= static_cast<int64_t>(entries_.size()))
        throw malformed("header table index " + std::to_string(index));
    return entries_[static_cast<std::size_t>(dynamicIndex)];
}

std::string HPACKDecoder::readString(std::span<const uint8_t> block, std::size_t& position) const {
    if (position >= block.size()) throw malformed("a header block cut short");
    const uint8_t first = block[position++];
    const bool huffman = (first & 0x80) != 0;
    const int64_t length = readPrefixInteger(first, 7, block, position);
    const std::size_t remaining = block.size() - position;
    if (static_cast<uint64_t>(length) > remaining)
        throw malformed("a string of " + std::to_string(length) + " bytes in " + std::to_string(remaining));
    const auto bytes = block.subspan(position, static_cast<std::size_t>(length));
    position += static_cast<std::size_t>(length);
    if (huffman) {
        const Bytes decoded = huffmanDecode(bytes);
        return lossyUTF8(decoded);
    }
    return lossyUTF8(bytes);
}

void HPACKDecoder::evict(int64_t coming) {
    while (tableSize_ + coming > tableSizeLimit_ && !entries_.empty()) {
        tableSize_ -= headerFieldSize(entries_.back());
        entries_.pop_back();
    }
}

void HPACKDecoder::insert(HTTP2HeaderField newField) {
    const int64_t size = headerFieldSize(newField);
    if (size > tableSizeLimit_) {
        entries_.clear();
        tableSize_ = 0;
        return;
    }
    evict(size);
    entries_.push_front(std::move(newField));
    tableSize_ += size;
}

std::vector<HTTP2HeaderField> HPACKDecoder::decode(std::span<const uint8_t> block) {
    std::vector<HTTP2HeaderField> fields;
    int64_t listSize = 0;
    std::size_t position = 0;
    while (position < block.size()) {
        const uint8_t first = block[position++];
        HTTP2HeaderField emitted;
        if (first & 0x80) {
            emitted = field(readPrefixInteger(first, 7, block, position));
        } else if (first & 0x40) {
            const int64_t index = readPrefixInteger(first, 6, block, position);
            emitted.name = index == 0 ? readString(block, position) : field(index).name;
            emitted.value = readString(block, position);
            insert(emitted);
        } else if (first & 0x20) {
            if (!fields.empty()) throw malformed("a table size update after a field");
            const int64_t size = readPrefixInteger(first, 5, block, position);
            if (size > announcedTableSize_)
                throw malformed("a table size of " + std::to_string(size) + ", over the " +
                                std::to_string(announcedTableSize_) + " announced");
            tableSizeLimit_ = size;
            evict(0);
            continue;
        } else {
            const int64_t index = readPrefixInteger(first, 4, block, position);
            emitted.name = index == 0 ? readString(block, position) : field(index).name;
            emitted.value = readString(block, position);
        }
        listSize += headerFieldSize(emitted);
        if (listSize > maxHeaderListSize_)
            throw malformed("a header list over " + std::to_string(maxHeaderListSize_) + " bytes");
        fields.push_back(std::move(emitted));
    }
    return fields;
}

Bytes encodeHeaderBlock(const std::vector<HTTP2HeaderField>& fields) {
    const StaticIndex& index = staticIndex();
    Bytes out;
    for (const auto& field : fields) {
        std::string name = field.name;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        uint8_t flags = 0x00;
        if (name == "authorization" || name == "proxy-authorization") {
            flags = 0x10;
        } else if (auto found = index.fields.find(name + '\0' + field.value); found != index.fields.end()) {
            appendPrefixedInteger(out, found->second, 7, 0x80);
            continue;
        }
        if (auto found = index.names.find(name); found != index.names.end()) {
            appendPrefixedInteger(out, found->second, 4, flags);
        } else {
            out.push_back(flags);
            appendStringLiteral(out, name);
        }
        appendStringLiteral(out, field.value);
    }
    return out;
}

std::string authorityText(const std::string& host, uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::optional<std::string> basicAuthorizationValue(const std::optional<std::string>& user,
                                                   const std::optional<std::string>& password) {
    if (!user || user->empty()) return std::nullopt;
    const std::string credentials = *user + ":" + password.value_or("");
    return base64Encoded(Bytes(credentials.begin(), credentials.end()));
}

std::string defaultUserAgent() { return std::string("Linux Muvelo/") + MUVELO_VERSION; }

} // namespace muvelo
