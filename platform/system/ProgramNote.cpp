#include "platform/system/ProgramNote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace muvelo::platform::system {

namespace {

constexpr std::uint32_t noteSegment = 4;  // PT_NOTE
constexpr std::uint32_t noteSection = 7;  // SHT_NOTE

// The file's bytes at an offset, through one descriptor; short or failed reads give none.
class ProgramFile {
public:
    explicit ProgramFile(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat status {};
        if (fd_ >= 0 && (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))) close();
        if (fd_ >= 0) size_ = static_cast<std::uint64_t>(status.st_size);
    }
    ~ProgramFile() { close(); }
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;

    bool isOpen() const noexcept { return fd_ >= 0; }

    std::optional<Bytes> read(std::uint64_t offset, std::uint64_t length) const {
        if (fd_ < 0 || offset > size_ || length > size_ - offset) return std::nullopt;
        Bytes bytes(static_cast<std::size_t>(length));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Fixed-size fields in the file's byte order.
struct Fields {
    bool bigEndian = false;
    std::uint64_t at(const Bytes& bytes, std::size_t offset, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::uint8_t byte = bytes[offset + (bigEndian ? i : width - 1 - i)];
            value = (value << 8) | byte;
        }
        return value;
    }
};

// Where each kind of header entry keeps the fields the search reads, by class.
struct Layout {
    bool wide = false;  // ELFCLASS64
    std::size_t headerSize() const { return wide ? 64 : 52; }
    std::size_t wordSize() const { return wide ? 8 : 4; }
    std::size_t segmentEntry() const { return wide ? 56 : 32; }
    std::size_t sectionEntry() const { return wide ? 64 : 40; }
};

std::size_t aligned(std::size_t value, std::size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The description of the owner's note of `type` among the notes of one region.
std::optional<Bytes> noteIn(const Bytes& region, std::size_t alignment, const Fields& fields, std::string_view owner,
                            std::uint32_t type) {
    std::size_t at = 0;
    while (region.size() >= 12 && at <= region.size() - 12) {
        const std::uint64_t nameSize = fields.at(region, at, 4);
        const std::uint64_t descriptionSize = fields.at(region, at + 4, 4);
        const std::uint64_t noteType = fields.at(region, at + 8, 4);
        const std::size_t name = at + 12;
        if (nameSize > region.size() - name) return std::nullopt;
        const std::size_t description = aligned(name + static_cast<std::size_t>(nameSize), alignment);
        if (description > region.size() || descriptionSize > region.size() - description) return std::nullopt;
        // The name is the owner and its NUL.
        const bool named = nameSize == owner.size() + 1 && region[name + owner.size()] == 0 &&
                           std::memcmp(region.data() + name, owner.data(), owner.size()) == 0;
        if (named && noteType == type)
            return Bytes(region.begin() + static_cast<std::ptrdiff_t>(description),
                         region.begin() + static_cast<std::ptrdiff_t>(description + descriptionSize));
        at = aligned(description + static_cast<std::size_t>(descriptionSize), alignment);
    }
    return std::nullopt;
}

struct Region {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t alignment = 4;
};

// The note regions one header table lists: its entries of `kind` (the type field at the entry's start
// for segments, after the name for sections), with the offset, size and alignment fields at the given
// places of an entry.
std::vector<Region> regionsOf(const ProgramFile& file, const Fields& fields, const Layout& layout, std::uint64_t tableOffset,
                              std::uint64_t entrySize, std::uint64_t count, std::size_t minimumEntry, std::uint32_t kind,
                              std::size_t typeAt, std::size_t offsetAt, std::size_t sizeAt, std::size_t alignmentAt) {
    std::vector<Region> regions;
    if (count == 0 || entrySize < minimumEntry || count > programNoteTableLimit / entrySize) return regions;
    const std::optional<Bytes> table = file.read(tableOffset, entrySize * count);
    if (!table) return regions;
    const std::size_t word = layout.wordSize();
    for (std::uint64_t i = 0; i < count && regions.size() < programNoteRegions; ++i) {
        const std::size_t entry = static_cast<std::size_t>(i * entrySize);
        if (fields.at(*table, entry + typeAt, 4) != kind) continue;
        Region region{fields.at(*table, entry + offsetAt, word), fields.at(*table, entry + sizeAt, word),
                      fields.at(*table, entry + alignmentAt, word)};
        if (region.size == 0 || region.size > programNoteRegionLimit) continue;
        regions.push_back(region);
    }
    return regions;
}

} // namespace

std::optional<Bytes> programNote(const std::string& path, std::string_view owner, std::uint32_t type) {
    const ProgramFile file(path);
    if (!file.isOpen()) return std::nullopt;
    const std::optional<Bytes> ident = file.read(0, 16);
    if (!ident || (*ident)[0] != 0x7F || (*ident)[1] != 'E' || (*ident)[2] != 'L' || (*ident)[3] != 'F') return std::nullopt;
    if ((*ident)[4] != 1 && (*ident)[4] != 2) return std::nullopt;  // ELFCLASS32, ELFCLASS64
    if ((*ident)[5] != 1 && (*ident)[5] != 2) return std::nullopt;  // ELFDATA2LSB, ELFDATA2MSB
    const Layout layout{(*ident)[4] == 2};
    const Fields fields{(*ident)[5] == 2};
    const std::optional<Bytes> header = file.read(0, layout.headerSize());
    if (!header) return std::nullopt;
    const std::size_t word = layout.wordSize();
    // e_phoff and e_shoff follow e_entry; the counts and entry sizes follow e_flags and e_ehsize.
    const std::uint64_t segmentsAt = fields.at(*header, 24 + word, word);
    const std::uint64_t sectionsAt = fields.at(*header, 24 + 2 * word, word);
    const std::size_t counts = 24 + 3 * word + 4 + 2;
    const std::uint64_t segmentEntry = fields.at(*header, counts, 2);
    const std::uint64_t segmentCount = fields.at(*header, counts + 2, 2);
    const std::uint64_t sectionEntry = fields.at(*header, counts + 4, 2);
    const std::uint64_t sectionCount = fields.at(*header, counts + 6, 2);

    // Program header: p_type, then (64) p_flags, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align
    // or (32) p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align.
    const std::vector<Region> segments =
        layout.wide ? regionsOf(file, fields, layout, segmentsAt, segmentEntry, segmentCount, layout.segmentEntry(), noteSegment,
                                0, 8, 32, 48)
                    : regionsOf(file, fields, layout, segmentsAt, segmentEntry, segmentCount, layout.segmentEntry(), noteSegment,
                                0, 4, 16, 28);
    // Section header: sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign.
    const std::vector<Region> sections =
        regionsOf(file, fields, layout, sectionsAt, sectionEntry, sectionCount, layout.sectionEntry(), noteSection, 4,
                  8 + 2 * word, 8 + 3 * word, 16 + 4 * word);
    for (const std::vector<Region>* regions : {&segments, &sections}) {
        for (const Region& region : *regions) {
            const std::optional<Bytes> notes = file.read(region.offset, region.size);
            if (!notes) continue;
            // Notes are laid out on 4 bytes, or on 8 in a region aligned so.
            if (auto found = noteIn(*notes, region.alignment == 8 ? 8 : 4, fields, owner, type)) return found;
        }
    }
    return std::nullopt;
}

} // namespace muvelo::platform::system
