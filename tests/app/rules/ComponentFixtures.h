#pragma once

// Files a component test lays out in its own temporary folder: header bytes of executables and
// libraries, property lists, links.

#include "tests/support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace muvelo::componenttest {

inline void putLE(std::string& b, std::size_t at, std::uint64_t v, std::size_t size) {
    if (b.size() < at + size) b.resize(at + size, '\0');
    for (std::size_t i = 0; i < size; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void putBE(std::string& b, std::size_t at, std::uint64_t v, std::size_t size) {
    if (b.size() < at + size) b.resize(at + size, '\0');
    for (std::size_t i = 0; i < size; ++i) b[at + size - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A thin Mach-O header: magic, CPU type, subtype, file type (2 executable, 6 library), padded to 32.
inline std::string machO(bool is64, std::uint32_t fileType) {
    std::string b;
    putLE(b, 0, is64 ? 0xFEEDFACFu : 0xFEEDFACEu, 4);
    putLE(b, 4, 0x01000007u, 4);
    putLE(b, 12, fileType, 4);
    b.resize(32, '\0');
    return b;
}

// A universal file whose header is big-endian (as written) or little-endian, declaring `count`
// architectures, its first slice at 4096.
inline std::string universal(std::uint32_t count, const std::string& firstSlice, bool bigEndian = true) {
    std::string b;
    const auto put = [&](std::size_t at, std::uint32_t v) { bigEndian ? putBE(b, at, v, 4) : putLE(b, at, v, 4); };
    put(0, 0xCAFEBABEu);
    put(4, count);
    put(8, 0x01000007u);
    put(16, 4096);
    put(20, static_cast<std::uint32_t>(firstSlice.size()));
    b.resize(4096, '\0');
    return b + firstSlice;
}

// An ELF header with `type` (2 executable, 3 shared object, 1 relocatable) and program headers, one of
// them an interpreter (PT_INTERP) when asked.
inline std::string elf(bool is64, std::uint16_t type, bool interpreter, bool bigEndian = false) {
    std::string b;
    const auto put = [&](std::size_t at, std::uint64_t v, std::size_t size) {
        bigEndian ? putBE(b, at, v, size) : putLE(b, at, v, size);
    };
    b = std::string("\x7F" "ELF", 4);
    b.resize(is64 ? 64 : 52, '\0');
    b[4] = is64 ? 2 : 1;
    b[5] = bigEndian ? 2 : 1;
    b[6] = 1;
    put(16, type, 2);
    const std::size_t entrySize = is64 ? 56 : 32;
    const std::size_t table = is64 ? 64 : 52;
    if (is64) {
        put(32, table, 8);
        put(54, entrySize, 2);
        put(56, 2, 2);
    } else {
        put(28, table, 4);
        put(42, entrySize, 2);
        put(44, 2, 2);
    }
    b.resize(table + 2 * entrySize, '\0');
    put(table, 1, 4); // PT_LOAD
    put(table + entrySize, interpreter ? 3 : 6, 4);
    return b;
}

inline void writeFile(const std::string& path, const std::string& bytes, bool executable) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    std::filesystem::permissions(path, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
}

inline std::string plist(std::initializer_list<std::pair<const char*, const char*>> entries) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
    for (const auto& [k, v] : entries) s += std::string("<key>") + k + "</key><string>" + v + "</string>\n";
    return s + "</dict></plist>\n";
}

inline void writeInfo(const std::string& bundle, std::initializer_list<std::pair<const char*, const char*>> entries,
                      bool flat = false) {
    writeFile(bundle + (flat ? "/Info.plist" : "/Contents/Info.plist"), plist(entries), false);
}

} // namespace muvelo::componenttest
