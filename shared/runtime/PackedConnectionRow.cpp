#include "shared/runtime/PackedConnectionRow.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace muvelo {

namespace {

// Every value in a fixed order: a string as its 4-byte length and bytes, an optional as a byte
// saying whether it is there, then the value; enumerations and the answer's kind as one byte.
// The sink is handed each run of bytes in turn: one that only counts them sizes the block a row is
// packed into, so that packing takes one allocation, not a string grown a field at a time.
template <class Sink>
class RowPacker {
public:
    Sink& out;

    void byte(std::uint8_t value) { raw(&value, 1); }
    void raw(const void* data, std::size_t size) { out.put(data, size); }
    void text(const std::string& value) {
        const auto size = static_cast<std::uint32_t>(value.size());
        raw(&size, sizeof size);
        raw(value.data(), value.size());
    }
    void uuid(const UUID& value) { raw(value.bytes().data(), value.bytes().size()); }
    template <class T, class F>
    void optional(const std::optional<T>& value, F&& put) {
        byte(value ? 1 : 0);
        if (value) put(*value);
    }
    template <class E>
    void enumeration(E value) {
        byte(static_cast<std::uint8_t>(value));
    }
};

struct CountingSink {
    std::size_t size = 0;
    void put(const void*, std::size_t n) { size += n; }
};

// Writes into room sized by a CountingSink over the same row.
struct WritingSink {
    char* at;
    void put(const void* data, std::size_t n) {
        if (n == 0) return;
        std::memcpy(at, data, n);
        at += n;
    }
};

// Reads what RowPacker wrote, in the same order. The bytes never come from outside the process.
class RowUnpacker {
public:
    explicit RowUnpacker(std::string_view in) : in_(in) {}

    std::uint8_t byte() { return static_cast<std::uint8_t>(in_.at(at_++)); }
    void raw(void* data, std::size_t size) {
        std::memcpy(data, in_.substr(at_, size).data(), size);
        at_ += size;
    }
    std::string text() {
        std::uint32_t size = 0;
        raw(&size, sizeof size);
        std::string value(in_.substr(at_, size));
        at_ += size;
        return value;
    }
    UUID uuid() {
        UUID::Bytes16 bytes{};
        raw(bytes.data(), bytes.size());
        return UUID(bytes);
    }
    template <class T, class F>
    std::optional<T> optional(F&& get) {
        if (byte() == 0) return std::nullopt;
        return get();
    }
    template <class E>
    E enumeration() {
        return static_cast<E>(byte());
    }

private:
    std::string_view in_;
    std::size_t at_ = 0;
};

template <class Sink>
void packRow(const ConnectionLogDTO& row, Sink& sink) {
    using Row = ConnectionLogDTO;
    RowPacker<Sink> p{sink};
    const auto text = [&p](const std::string& value) { p.text(value); };
    const auto reason = [&p](Row::FailureReason value) { p.enumeration(value); };
    p.uuid(row.id);
    p.raw(&row.timestamp.timeIntervalSinceReferenceDate, sizeof row.timestamp.timeIntervalSinceReferenceDate);
    p.text(row.bundleID);
    p.optional(row.parentBundleID, text);
    p.optional(row.appPath, text);
    p.text(row.protocolType);
    p.text(row.destination);
    p.optional(row.sniHostname, text);
    p.optional(row.proxyName, text);
    p.enumeration(row.action);
    p.optional(row.dnsResolution, [&p](DNSResolutionType value) { p.enumeration(value); });
    p.optional(row.matchedRuleID, [&p](const UUID& value) { p.uuid(value); });
    p.optional(row.matchLevel, text);
    p.optional(row.matchedVia, text);
    p.optional(row.failureReason, reason);
    p.optional(row.directFallbackReason, reason);
    p.optional(row.directEntryName, text);
    p.optional(row.outboundInterfaceName, text);
    p.optional(row.proxyGroups, text);
    p.optional(row.frontProxies, text);
    p.optional(row.dnsLookup, [&p](const DNSLookupRecord& lookup) {
        p.text(lookup.name);
        p.text(lookup.type);
        p.optional(lookup.answer, [&p](const DNSLookupRecord::Answer& answer) {
            p.byte(static_cast<std::uint8_t>(answer.value.index()));
            if (const auto* fake = std::get_if<DNSLookupRecord::Answer::FakeAddress>(&answer.value)) p.text(fake->_0);
        });
    });
}

std::size_t packedRowSize(const ConnectionLogDTO& row) {
    CountingSink counted;
    packRow(row, counted);
    return counted.size;
}

} // namespace

std::string packConnectionRow(const ConnectionLogDTO& row) {
    std::string out(packedRowSize(row), '\0');
    WritingSink sink{out.data()};
    packRow(row, sink);
    return out;
}

ConnectionLogDTO unpackConnectionRow(std::string_view packed) {
    using Row = ConnectionLogDTO;
    RowUnpacker u(packed);
    const auto text = [&u] { return u.text(); };
    const auto reason = [&u] { return u.enumeration<Row::FailureReason>(); };
    Row row;
    row.id = u.uuid();
    u.raw(&row.timestamp.timeIntervalSinceReferenceDate, sizeof row.timestamp.timeIntervalSinceReferenceDate);
    row.bundleID = u.text();
    row.parentBundleID = u.optional<std::string>(text);
    row.appPath = u.optional<std::string>(text);
    row.protocolType = u.text();
    row.destination = u.text();
    row.sniHostname = u.optional<std::string>(text);
    row.proxyName = u.optional<std::string>(text);
    row.action = u.enumeration<Row::ConnectionAction>();
    row.dnsResolution = u.optional<DNSResolutionType>([&u] { return u.enumeration<DNSResolutionType>(); });
    row.matchedRuleID = u.optional<UUID>([&u] { return u.uuid(); });
    row.matchLevel = u.optional<std::string>(text);
    row.matchedVia = u.optional<std::string>(text);
    row.failureReason = u.optional<Row::FailureReason>(reason);
    row.directFallbackReason = u.optional<Row::FailureReason>(reason);
    row.directEntryName = u.optional<std::string>(text);
    row.outboundInterfaceName = u.optional<std::string>(text);
    row.proxyGroups = u.optional<std::string>(text);
    row.frontProxies = u.optional<std::string>(text);
    row.dnsLookup = u.optional<DNSLookupRecord>([&u] {
        DNSLookupRecord lookup;
        lookup.name = u.text();
        lookup.type = u.text();
        lookup.answer = u.optional<DNSLookupRecord::Answer>([&u] {
            switch (u.byte()) {
            case 0: return DNSLookupRecord::Answer::fakeAddress(u.text());
            case 2: return DNSLookupRecord::Answer::noSuchName();
            default: return DNSLookupRecord::Answer::noData();
            }
        });
        return lookup;
    });
    return row;
}

PackedConnectionRow::PackedConnectionRow(const ConnectionLogDTO& row) {
    const std::size_t size = packedRowSize(row);
    if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("connection row too long to keep");
    block_ = new (::operator new(sizeof(Block) + size)) Block;
    block_->references.store(1, std::memory_order_relaxed);
    block_->size = static_cast<std::uint32_t>(size);
    WritingSink sink{reinterpret_cast<char*>(block_ + 1)};
    packRow(row, sink);
}

PackedConnectionRow::PackedConnectionRow(const PackedConnectionRow& other) noexcept : block_(other.block_) {
    if (block_) block_->references.fetch_add(1, std::memory_order_relaxed);
}

PackedConnectionRow::PackedConnectionRow(PackedConnectionRow&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}

PackedConnectionRow& PackedConnectionRow::operator=(PackedConnectionRow other) noexcept {
    std::swap(block_, other.block_);
    return *this;
}

PackedConnectionRow::~PackedConnectionRow() { release(); }

void PackedConnectionRow::release() noexcept {
    if (block_ && block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block_->~Block();
        ::operator delete(block_);
    }
    block_ = nullptr;
}

std::string_view PackedConnectionRow::bytes() const noexcept {
    if (!block_) return {};
    return std::string_view(reinterpret_cast<const char*>(block_ + 1), block_->size);
}

ConnectionLogDTO PackedConnectionRow::unpack() const { return block_ ? unpackConnectionRow(bytes()) : ConnectionLogDTO{}; }

} // namespace muvelo
