#pragma once

// HPACK for the HTTP/2 client: the decoder with its dynamic table (one per connection, kept across
// header blocks), the request encoder (static table only, no Huffman), and the header values of proxy
// requests. Decoding fails with HeaderCompressionError.

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace muvelo {

struct HTTP2HeaderField {
    std::string name;
    std::string value;
    friend bool operator==(const HTTP2HeaderField&, const HTTP2HeaderField&) = default;
};

class HPACKDecoder {
public:
    static constexpr int64_t prefixIntegerLimit = 16777216;

    explicit HPACKDecoder(int64_t maxHeaderListSize, int64_t announcedTableSize = 4096);

    std::vector<HTTP2HeaderField> decode(std::span<const uint8_t> block);

    // The low `prefixBits` of `first`, then continuation bytes read at `position` (advanced).
    static int64_t readPrefixInteger(uint8_t first, int prefixBits, std::span<const uint8_t> block,
                                     std::size_t& position);

    int64_t tableSizeLimit() const noexcept { return tableSizeLimit_; }
    int64_t tableSize() const noexcept { return tableSize_; }
    // Newest first.
    const std::deque<HTTP2HeaderField>& entries() const noexcept { return entries_; }

private:
    HTTP2HeaderField field(int64_t index) const;
    std::string readString(std::span<const uint8_t> block, std::size_t& position) const;
    void insert(HTTP2HeaderField field);
    void evict(int64_t coming);

    int64_t announcedTableSize_;
    int64_t maxHeaderListSize_;
    int64_t tableSizeLimit_;
    int64_t tableSize_ = 0;
    std::deque<HTTP2HeaderField> entries_;
};

// Name (lower-cased) and value bytes plus 32.
int64_t headerFieldSize(const HTTP2HeaderField& field);

Bytes encodeHeaderBlock(const std::vector<HTTP2HeaderField>& fields);

// "host:port", with an IPv6 literal in brackets.
std::string authorityText(const std::string& host, uint16_t port);
// Base64 of "user:password"; none without a user name.
std::optional<std::string> basicAuthorizationValue(const std::optional<std::string>& user,
                                                   const std::optional<std::string>& password);
std::string defaultUserAgent();

} // namespace muvelo
