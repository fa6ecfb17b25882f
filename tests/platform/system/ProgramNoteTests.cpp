// A program's note read from its headers: in a segment or a section alone, of either class and byte
// order, and nothing for what is no such note, points outside the file or is no regular file.
#include "platform/system/ProgramNote.h"
#include "tests/support/ElfNotes.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace muvelo::platform::system {
namespace {

using testsupport::ElfFile;
using testsupport::ElfNote;
using testsupport::ElfShape;

// Keeps NULs inside the text, which belong to the descriptions compared here.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Writes each made-up program to a file and asks for the note of owner "Muvelo" and type 1. Owner
// and type must both match exactly, whatever the class, byte order or place of the notes.
TEST(ProgramNote, TheOwnersNoteIsFoundWhereverTheHeadersPutIt) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL, so the description is six bytes long, and these six are expected
    // back without the padding that aligns notes.
    const ElfNote ours{"Muvelo", 1, "2.5.0\0"s};
    const ElfNote build{"GNU", 3, std::string(20, 'b')};
    // An empty description and no description are different results: the first means that the note
    // was found and holds nothing.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Bytes> description;
    };
    // Where the magic is spelled out, "\x7f" stands apart from "ELF", since a hex escape takes in
    // all the hex digits that follow and E is one. The class byte 3 is neither 32-bit (1) nor
    // 64-bit (2).
    const Case cases[] = {
        {"64-bit little-endian, in a segment", ElfFile::with({ours}), bytesOf("2.5.0\0"s)},
        {"32-bit little-endian", ElfFile::with({ours}, {.wide = false}), bytesOf("2.5.0\0"s)},
        {"64-bit big-endian", ElfFile::with({ours}, {.bigEndian = true}), bytesOf("2.5.0\0"s)},
        {"in a section alone", ElfFile::with({ours}, {.inSegment = false, .inSection = true}), bytesOf("2.5.0\0"s)},
        {"32-bit big-endian, in a section alone", ElfFile::with({ours}, {false, true, false, true}), bytesOf("2.5.0\0"s)},
        {"after another owner's", ElfFile::with({build, ours}), bytesOf("2.5.0\0"s)},
        {"an empty description", ElfFile::with({{"Muvelo", 1, ""}}), Bytes{}},
        {"the owner's other type", ElfFile::with({{"Muvelo", 2, "x"}}), std::nullopt},
        {"an owner that begins the same", ElfFile::with({{"Muvelo2", 1, "x"}}), std::nullopt},
        {"a shorter owner", ElfFile::with({{"Muvel", 1, "x"}}), std::nullopt},
        {"another owner's alone", ElfFile::with({build}), std::nullopt},
        {"no note", ElfFile::with({}), std::nullopt},
        {"no header points at the notes", ElfFile::with({ours}, {.inSegment = false}), std::nullopt},
        {"not an ELF file", "MZ" + std::string(100, '\0'), std::nullopt},
        {"shorter than a header", "\x7f" "ELF\x02\x01"s, std::nullopt},
        {"a class of none", "\x7f" "ELF\x03\x01" + std::string(100, '\0'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the reader opens it.
        std::ofstream(dir.file("program"), std::ios::binary) << c.bytes;
        EXPECT_EQ(programNote(dir.file("program"), "Muvelo", 1), c.description);
    }
}

// Headers that lie about their sizes or places: nothing is read past the file or the bounds.
TEST(ProgramNote, HeadersThatPointOutsideTheFileOrPastTheBoundsGiveNothing) {
    using namespace std::string_literals;
    // The default shape, 64-bit and little-endian with the notes in a segment; the offsets patched
    // below hold for this layout alone.
    const std::string good = ElfFile::with({{"Muvelo", 1, "1.0\0"s}});
    // Overwrites bytes in a copy, so each case has a single lie in an otherwise good file. The
    // offset must lie inside it, since nothing checks it here.
    const auto patched = [&](std::size_t at, std::initializer_list<unsigned char> bytes) {
        std::string copy = good;
        std::size_t i = at;
        for (unsigned char byte : bytes) copy[i++] = static_cast<char>(byte);
        return copy;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Values are little-endian: 00 10 00 00 puts the program headers at 4096, and the two segment
    // lengths are 65536 and 1048577. The note starts at 120 because the file header takes 64 bytes
    // and one program header 56.
    const Case cases[] = {
        // e_phnum at 56, e_phoff at 32, p_filesz at 64 + 32, the note's description size at 120 + 4.
        {"as many program headers as the field holds", patched(56, {0xFF, 0xFF})},
        {"program headers past the end", patched(32, {0x00, 0x10, 0x00, 0x00})},
        {"a note segment longer than the file", patched(96, {0x00, 0x00, 0x01, 0x00})},
        {"a note segment past the bound", patched(96, {0x01, 0x00, 0x10, 0x00})},
        {"a description longer than its segment", patched(124, {0xFF, 0x00, 0x00, 0x00})},
        {"the file cut inside the note", good.substr(0, good.size() - 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        std::ofstream(dir.file("program"), std::ios::binary) << c.bytes;
        EXPECT_EQ(programNote(dir.file("program"), "Muvelo", 1), std::nullopt);
    }
    // A control: if the untouched file gave nothing either, the cases above would pass without
    // showing anything about their patches.
    testsupport::TempDir dir;
    std::ofstream(dir.file("program"), std::ios::binary) << good;
    EXPECT_TRUE(programNote(dir.file("program"), "Muvelo", 1).has_value()) << "the unpatched file reads";
}

// A missing file and a folder give the same empty result as a file without the note, with no
// exception to catch.
TEST(ProgramNote, WhatIsNoRegularFileGivesNothingAtOnce) {
    testsupport::TempDir dir;
    EXPECT_EQ(programNote(dir.file("absent"), "Muvelo", 1), std::nullopt);
    EXPECT_EQ(programNote(dir.path(), "Muvelo", 1), std::nullopt) << "a folder";
    // A FIFO without a writer would hold a waiting open for ever.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(programNote(dir.file("fifo"), "Muvelo", 1), std::nullopt);
}

} // namespace
} // namespace muvelo::platform::system
