#include "app/rules/SignatureExtractor.h"

#include "platform/system/FileRead.h"

#include <cstdint>
#include <optional>

namespace muvelo {

namespace {

// An ELF file's program headers lie near its start; reading more would only cost time.
constexpr std::size_t programHeadLimit = 64 * 1024;
// A universal file's first slice lies within this much of its start, or it is not read.
constexpr std::uint64_t sliceOffsetLimit = 16u << 20;

std::optional<std::uint32_t> word32(std::string_view bytes, std::size_t at, bool bigEndian) {
    if (bytes.size() < at + 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[at + (bigEndian ? i : 3 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

std::optional<std::uint64_t> wordN(std::string_view bytes, std::size_t at, std::size_t size, bool bigEndian) {
    if (bytes.size() < at + size) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[at + (bigEndian ? i : size - 1 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

using Kind = SignatureExtractor::MachOKind;

Kind elfKind(std::string_view head) {
    // e_ident: class (1: 32-bit, 2: 64-bit), data (1: little, 2: big endian).
    if (head.size() < 0x34) return Kind::notMachO;
    const bool wide = head[4] == 2;
    const bool big = head[5] == 2;
    const auto type = wordN(head, 16, 2, big);
    if (!type) return Kind::notMachO;
    constexpr std::uint64_t execType = 2, sharedType = 3, interpreterSegment = 3;
    if (*type == execType) return Kind::thin64Executable;
    if (*type != sharedType) return Kind::otherMachO;
    const auto phoff = wide ? wordN(head, 0x20, 8, big) : wordN(head, 0x1C, 4, big);
    const auto phentsize = wordN(head, wide ? 0x36 : 0x2A, 2, big);
    const auto phnum = wordN(head, wide ? 0x38 : 0x2C, 2, big);
    if (!phoff || !phentsize || !phnum || *phentsize < 4) return Kind::otherMachO;
    for (std::uint64_t i = 0; i < *phnum; ++i) {
        const std::uint64_t at = *phoff + i * *phentsize;
        if (at > head.size()) break;
        const auto segment = wordN(head, static_cast<std::size_t>(at), 4, big);
        if (!segment) break;
        if (*segment == interpreterSegment) return Kind::thin64Executable;
    }
    return Kind::otherMachO;
}

} // namespace

SignatureExtractor::MachOKind SignatureExtractor::kindOfHead(std::string_view head) {
    if (head.size() >= 4 && head.substr(0, 4) == std::string_view("\x7f" "ELF", 4)) return elfKind(head);
    const auto magic = word32(head, 0, false);
    if (!magic) return Kind::notMachO;
    if (*magic != 0xFEEDFACE && *magic != 0xFEEDFACF) return Kind::notMachO;
    const auto fileType = word32(head, 12, false);
    if (!fileType) return Kind::notMachO;
    if (*fileType != 2) return Kind::otherMachO;
    return *magic == 0xFEEDFACE ? Kind::thin32Executable : Kind::thin64Executable;
}

SignatureExtractor::MachOKind SignatureExtractor::machOKind(const std::string& path) {
    auto read = platform::system::readFile(path, programHeadLimit);
    if (!read.value) return Kind::notMachO;
    const std::string& head = *read.value;
    const auto magic = word32(head, 0, true);
    if (magic && (*magic == 0xCAFEBABE || *magic == 0xBEBAFECA)) {
        const bool big = *magic == 0xCAFEBABE;
        const auto slices = word32(head, 4, big);
        const auto offset = word32(head, 16, big);
        if (!slices || *slices < 1 || *slices > 19 || head.size() < 28 || !offset) return Kind::notMachO;
        if (*offset > sliceOffsetLimit) return Kind::notMachO;
        std::string slice;
        if (*offset + 32 <= head.size()) {
            slice = head.substr(*offset, 32);
        } else {
            auto longer = platform::system::readFile(path, static_cast<std::size_t>(*offset + 32));
            if (!longer.value || longer.value->size() <= *offset) return Kind::notMachO;
            slice = longer.value->substr(*offset, 32);
        }
        const Kind kind = kindOfHead(slice);
        if (kind == Kind::thin32Executable || kind == Kind::thin64Executable) return Kind::universalExecutable;
        // An ELF slice is no Mach-O slice.
        if (slice.size() >= 4 && slice[0] == '\x7f') return Kind::notMachO;
        return kind;
    }
    return kindOfHead(head);
}

} // namespace muvelo
