#pragma once

// Header-only; include as "tests/support/ElfNotes.h". The smallest ELF files that carry notes, of
// either class and byte order, their notes in a note segment, in a note section alone, or both, for
// tests of what reads a program's notes.

#include <cstdint>
#include <string>
#include <vector>

namespace muvelo::testsupport {

struct ElfNote {
    std::string owner;
    std::uint32_t type = 1;
    std::string description;  // as it stands, NUL included when the test wants one
};

struct ElfShape {
    bool wide = true;        // ELFCLASS64
    bool bigEndian = false;
    bool inSegment = true;   // a PT_NOTE program header over the notes
    bool inSection = false;  // an SHT_NOTE section header over the notes
};

class ElfFile {
public:
    // The notes laid out on 4 bytes, as linkers lay out theirs.
    static std::string with(const std::vector<ElfNote>& notes, ElfShape shape = {}) {
        ElfFile file(shape);
        std::string region;
        for (const ElfNote& note : notes) {
            file.word(region, static_cast<std::uint32_t>(note.owner.size() + 1), 4);
            file.word(region, static_cast<std::uint32_t>(note.description.size()), 4);
            file.word(region, note.type, 4);
            region += note.owner;
            region.push_back('\0');
            pad(region);
            region += note.description;
            pad(region);
        }
        return file.build(region);
    }

private:
    explicit ElfFile(ElfShape shape) : shape_(shape) {}

    static void pad(std::string& bytes) {
        while (bytes.size() % 4) bytes.push_back('\0');
    }
    void word(std::string& out, std::uint64_t value, std::size_t width) const {
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t shift = shape_.bigEndian ? (width - 1 - i) * 8 : i * 8;
            out.push_back(static_cast<char>((value >> shift) & 0xFF));
        }
    }

    std::string build(const std::string& region) const {
        const std::size_t word = shape_.wide ? 8 : 4;
        const std::size_t headerSize = shape_.wide ? 64 : 52;
        const std::size_t segmentEntry = shape_.wide ? 56 : 32;
        const std::size_t sectionEntry = shape_.wide ? 64 : 40;
        const std::size_t segments = shape_.inSegment ? 1 : 0;
        const std::size_t sections = shape_.inSection ? 2 : 0;  // the null section, then the notes
        const std::size_t segmentsAt = headerSize;
        const std::size_t regionAt = segmentsAt + segments * segmentEntry;
        const std::size_t sectionsAt = regionAt + region.size();

        std::string out = "\x7f" "ELF";
        out.push_back(shape_.wide ? 2 : 1);
        out.push_back(shape_.bigEndian ? 2 : 1);
        out.push_back(1);  // EV_CURRENT
        out.resize(16, '\0');
        this->word(out, 3, 2);    // ET_DYN
        this->word(out, 62, 2);   // EM_X86_64
        this->word(out, 1, 4);
        this->word(out, 0, word);  // e_entry
        this->word(out, segments ? segmentsAt : 0, word);
        this->word(out, sections ? sectionsAt : 0, word);
        this->word(out, 0, 4);     // e_flags
        this->word(out, headerSize, 2);
        this->word(out, segmentEntry, 2);
        this->word(out, segments, 2);
        this->word(out, sectionEntry, 2);
        this->word(out, sections, 2);
        this->word(out, 0, 2);     // e_shstrndx
        if (segments) {
            this->word(out, 4, 4);  // PT_NOTE
            if (shape_.wide) this->word(out, 4, 4);  // p_flags: R
            this->word(out, regionAt, word);
            this->word(out, regionAt, word);
            this->word(out, regionAt, word);
            this->word(out, region.size(), word);
            this->word(out, region.size(), word);
            if (!shape_.wide) this->word(out, 4, 4);
            this->word(out, 4, word);  // p_align
        }
        out += region;
        if (sections) {
            out.append(sectionEntry, '\0');
            this->word(out, 0, 4);  // sh_name
            this->word(out, 7, 4);  // SHT_NOTE
            this->word(out, 2, word);  // SHF_ALLOC
            this->word(out, regionAt, word);
            this->word(out, regionAt, word);
            this->word(out, region.size(), word);
            this->word(out, 0, 4);
            this->word(out, 0, 4);
            this->word(out, 4, word);
            this->word(out, 0, word);
        }
        return out;
    }

    ElfShape shape_;
};

} // namespace muvelo::testsupport
