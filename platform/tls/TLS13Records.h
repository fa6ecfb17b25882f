#pragma once

// The TLS 1.3 record layer (of the own client, and of client sessions once OpenSSL's handshake is
// done): records cut and sealed, read within their size limits and opened; and the bounded reader
// that handshake messages are parsed with.

#include "platform/tls/TLS13KeySchedule.h"

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo {

namespace TLS13ContentType {
inline constexpr uint8_t changeCipherSpec = 20;
inline constexpr uint8_t alert = 21;
inline constexpr uint8_t handshake = 22;
inline constexpr uint8_t applicationData = 23;
} // namespace TLS13ContentType

namespace TLS13RecordLimits {
inline constexpr std::size_t headerByteCount = 5;
inline constexpr std::size_t plaintext = 16384;
inline constexpr std::size_t protectedBody = 16384 + 256;
} // namespace TLS13RecordLimits

class TLS13RecordWriter {
public:
    // One or more records; an empty payload is one empty record.
    TLSBytes write(uint8_t contentType, TLSByteView payload, uint16_t legacyVersion = 0x0303);
    // The same records, appended to `out`.
    void append(uint8_t contentType, TLSByteView payload, TLSBytes& out, uint16_t legacyVersion = 0x0303);
    void setKeys(std::optional<TLS13TrafficKeys> keys) { writeKeys_ = std::move(keys); }
    std::optional<TLS13TrafficKeys>& keys() noexcept { return writeKeys_; }

private:
    std::optional<TLS13TrafficKeys> writeKeys_;
};

struct TLS13Record {
    uint8_t contentType = 0;
    TLSBytes payload;
    bool isProtected = false;
};

// A record opened where it arrived: `content` lies inside the bytes given.
struct TLS13RecordInPlace {
    uint8_t contentType = 0;
    std::span<uint8_t> content;
    bool isProtected = false;
};

class TLS13RecordReader {
public:
    // Drops what was parsed already, then keeps the new bytes.
    void receive(TLSByteView bytes);
    // None while the next record is incomplete. A header announcing too much fails before its body arrives.
    std::optional<TLS13Record> next();
    // For records kept outside the reader: the length of the whole record at the front of `bytes`,
    // header included, 0 while it is incomplete (a header announcing too much fails); and that
    // record, checked as next() checks and opened where it stands.
    std::size_t frontRecordLength(TLSByteView bytes) const;
    TLS13RecordInPlace open(std::span<uint8_t> record);
    // Completes the record cut across reads from the front of `bytes` alone, taking (and dropping from
    // `bytes`) only what it lacks, and opens it in the reader's buffer, where it stays valid until the
    // next call. None while it is still incomplete; then all of `bytes` was taken.
    std::optional<TLS13RecordInPlace> completeFront(TLSByteView& bytes);
    // The unparsed bytes; the reader is empty afterwards.
    TLSBytes takeBuffered();
    std::size_t bufferedByteCount() const noexcept { return buffer_.size() - offset_; }
    // A whole record waits to be parsed.
    bool holdsWholeRecord() const;

    void setKeys(std::optional<TLS13TrafficKeys> keys) { readKeys_ = std::move(keys); }
    std::optional<TLS13TrafficKeys>& keys() noexcept { return readKeys_; }

private:
    TLSBytes buffer_;
    std::size_t offset_ = 0;
    std::optional<TLS13TrafficKeys> readKeys_;
};

// Reads a structure of received bytes; running past its end fails with malformed(what).
class TLSReader {
public:
    TLSReader(TLSByteView bytes, std::string what) : bytes_(bytes), end_(bytes.size()), what_(std::move(what)) {}

    TLSBytes read(std::size_t count);
    TLSByteView readView(std::size_t count);
    uint64_t readNumber(std::size_t byteCount);
    uint8_t readByte() { return static_cast<uint8_t>(readNumber(1)); }
    uint16_t readUInt16() { return static_cast<uint16_t>(readNumber(2)); }
    // A reader over the next block with a big-endian length of 1, 2 or 3 bytes before it.
    TLSReader readVector(std::size_t lengthByteCount);

    std::size_t remaining() const noexcept { return end_ - offset_; }
    bool atEnd() const noexcept { return offset_ == end_; }
    const std::string& what() const noexcept { return what_; }

private:
    TLSReader(TLSByteView bytes, std::size_t offset, std::size_t end, std::string what)
        : bytes_(bytes), offset_(offset), end_(end), what_(std::move(what)) {}
    [[noreturn]] void fail() const;

    TLSByteView bytes_;
    std::size_t offset_ = 0;
    std::size_t end_;
    std::string what_;
};

} // namespace muvelo
