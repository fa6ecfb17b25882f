/*
 * Answers two separate questions about a file. machOKind reads the head of the file, branches on
 * its magic number and decodes just enough of an ELF, thin Mach-O or universal header to classify
 * it, reading a second range where the head alone cannot decide. signingIdentifier ignores the
 * header: it compares the file with the known programs, then looks at where the file is installed,
 * and otherwise returns an error. The integer readers index their buffers unchecked, so their
 * callers test the size first.
 */
#include "app/rules/SignatureExtractor.h"

#include "app/rules/RulePaths.h"
#include "platform/foundation/StandardizedPath.h"
#include "platform/system/CodeIdentity.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"

namespace muvelo {
namespace {

// Covers the furthest header field read below, the 64-bit ELF entry count in bytes 56 and 57.
constexpr std::size_t headerBytes = 60;
// A thin header is judged from its first 16 bytes, so one short read of the slice is enough.
constexpr std::size_t sliceBytes = 32;
// Program headers read to find an interpreter: far more entries than linkers write.
constexpr std::uint32_t maximumProgramHeaders = 128;
// The ELF segment type PT_INTERP, the segment that names the dynamic loader.
constexpr std::uint32_t programHeaderInterpreter = 3;

// The caller guarantees four bytes from `at` on. Without the unsigned char casts a byte such as
// 0xFE would sign-extend and overwrite the higher bytes of the result.
std::uint32_t signatureWordLE(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Reverses the byte order: 0x11223344 becomes 0x44332211.
std::uint32_t signatureSwapped(std::uint32_t w) {
    return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
}

// Unsigned integer of `size` bytes at `at`, in the file's byte order.
std::uint64_t elfInteger(const std::string& b, std::size_t at, std::size_t size, bool bigEndian) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Takes the most significant byte first in either order, so the shift below serves both.
        // The little-endian bytes 02 00 are visited as 00, 02 and give 2.
        const auto byte = static_cast<unsigned char>(b[bigEndian ? at + i : at + size - 1 - i]);
        v = (v << 8) | byte;
    }
    return v;
}

std::optional<SignatureExtractor::MachOKind> thinKind(const std::string& h, bool is64) {
    if (h.size() < 16) return std::nullopt;
    // The word at byte 12 is the Mach-O file type, and 2 is MH_EXECUTE. Libraries, bundles and
    // object files carry other values and become otherMachO.
    if (signatureWordLE(h, 12) == 2) {
        return is64 ? SignatureExtractor::MachOKind::executable64 : SignatureExtractor::MachOKind::executable32;
    }
    return SignatureExtractor::MachOKind::otherMachO;
}

// Judges a universal file by its first slice alone. `swap` is set when the header's words are
// stored big-endian, because signatureWordLE reads them the other way round.
std::optional<SignatureExtractor::MachOKind> universalKind(const std::string& path, const std::string& h, bool swap) {
    if (h.size() < 8) return std::nullopt;
    const auto word = [&](std::size_t at) { return swap ? signatureSwapped(signatureWordLE(h, at)) : signatureWordLE(h, at); };
    const std::uint32_t count = word(4);
    // A Java class file starts with the same four bytes and has its version where the slice count
    // stands. For instance 00 00 00 34 reads as 52 and is refused here.
    if (count < 1 || count > 19) return std::nullopt;
    // The 8-byte universal header and the first 20-byte slice entry must both be present; the
    // entry's file offset is the word at byte 16.
    if (h.size() < 28) return std::nullopt;
    const std::uint32_t offset = word(16);
    const auto slice = platform::system::readFileRange(path, offset, sliceBytes);
    if (!slice || slice.value->size() < 16) return std::nullopt;
    const std::uint32_t magic = signatureWordLE(*slice.value, 0);
    // The slice has its own magic and is always read little-endian, whatever the order of the
    // outer header. Anything but a thin Mach-O there gives no answer.
    if (magic != 0xFEEDFACEu && magic != 0xFEEDFACFu) return std::nullopt;
    const auto kind = thinKind(*slice.value, magic == 0xFEEDFACFu);
    if (kind == SignatureExtractor::MachOKind::executable32 || kind == SignatureExtractor::MachOKind::executable64) {
        return SignatureExtractor::MachOKind::universalExecutable;
    }
    return SignatureExtractor::MachOKind::otherMachO;
}

// ET_EXEC is a program; ET_DYN is one only when it names an interpreter (a position-independent
// executable), otherwise it is a shared library. A header too short or inconsistent to tell is no answer.
std::optional<SignatureExtractor::MachOKind> elfKind(const std::string& path, const std::string& h) {
    if (h.size() < 20) return std::nullopt;
    const auto fileClass = static_cast<unsigned char>(h[4]);
    const auto data = static_cast<unsigned char>(h[5]);
    // Byte 4 is the class, 1 for 32-bit and 2 for 64-bit; byte 5 is the byte order, 1 for
    // little-endian and 2 for big-endian. The offsets below depend on both, so other values end
    // the reading.
    if ((fileClass != 1 && fileClass != 2) || (data != 1 && data != 2)) return std::nullopt;
    const bool is64 = fileClass == 2;
    const bool big = data == 2;
    const auto type = elfInteger(h, 16, 2, big);
    const auto executable = is64 ? SignatureExtractor::MachOKind::executable64 : SignatureExtractor::MachOKind::executable32;
    if (type == 2) return executable;
    if (type != 3) return SignatureExtractor::MachOKind::otherMachO;
    // The last field needed is the two-byte entry count, at 56 in a 64-bit header and at 44 in a
    // 32-bit one, hence 58 and 46.
    const std::size_t need = is64 ? 58 : 46;
    if (h.size() < need) return std::nullopt;
    const std::uint64_t tableOffset = is64 ? elfInteger(h, 32, 8, big) : elfInteger(h, 28, 4, big);
    const std::uint64_t entrySize = elfInteger(h, is64 ? 54 : 42, 2, big);
    const std::uint64_t entries = elfInteger(h, is64 ? 56 : 44, 2, big);
    // With no program headers there can be no interpreter entry, so the file counts as a shared
    // library.
    if (entries == 0) return SignatureExtractor::MachOKind::otherMachO;
    // These limits keep the table read to at most 128 * 256 = 32768 bytes, however the header is
    // filled in. An entry also needs at least 4 bytes, or its type word would run past it.
    if (entries > maximumProgramHeaders || entrySize < 4 || entrySize > 256) return std::nullopt;
    const auto table = platform::system::readFileRange(path, tableOffset, static_cast<std::size_t>(entries * entrySize));
    // A table cut short by the end of the file gives no answer; the loop indexes the buffer by
    // entry and relies on its full length.
    if (!table || table.value->size() < entries * entrySize) return std::nullopt;
    for (std::uint64_t i = 0; i < entries; ++i) {
        // The type is the first word of an entry in both ELF classes, so no class-dependent offset
        // is needed here.
        if (elfInteger(*table.value, static_cast<std::size_t>(i * entrySize), 4, big) == programHeaderInterpreter) {
            return executable;
        }
    }
    return SignatureExtractor::MachOKind::otherMachO;
}

// The first piece of `path` below `root` ("/var/lib/flatpak" + "/app/" ...), or none.
std::optional<std::string> signatureFirstPieceUnder(const std::string& path, const std::string& root) {
    if (root.empty()) return std::nullopt;
    // The closing slash makes the match end at a folder boundary: root "/snap" must not claim
    // "/snapshots/x".
    const std::string prefix = root.back() == '/' ? root : root + "/";
    if (!path.starts_with(prefix)) return std::nullopt;
    const std::string rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    // Without a further slash the count is npos and the whole rest is taken, so "/snap/foo" under
    // "/snap" gives "foo".
    std::string piece = rest.substr(0, slash);
    if (piece.empty()) return std::nullopt;
    return piece;
}

} // namespace

std::string SignatureExtractor::ExtractionError::description() const {
    switch (kind) {
    case Kind::securityFrameworkError: return "Security framework error: " + std::to_string(status);
    case Kind::fileNotFound: return "File not found";
    case Kind::notSigned: return "File is not code signed";
    case Kind::invalidSignature: return "Invalid code signature";
    }
    return {};
}

SignatureExtractor::Identities SignatureExtractor::Identities::ofThisSystem() {
    Identities identities;
    const auto installed = platform::system::InstalledPrograms::ofThisProcess();
    identities.ownPrograms = {{installed.appPath, platform::system::appSigningIdentifier},
                              {installed.corePath, platform::system::coreSigningIdentifier}};
    identities.flatpakRoots = {"/var/lib/flatpak"};
    const std::string home = platform::system::homeFolder();
    // With an unknown home folder the user's installation is left out, since the joined text would
    // otherwise name a folder at the root of the disk.
    if (!home.empty()) identities.flatpakRoots.push_back(home + "/.local/share/flatpak");
    identities.snapRoot = "/snap";
    return identities;
}

SignatureExtractor::SignatureExtractor(Identities identities) : identities_(std::move(identities)) {}

std::optional<SignatureExtractor::MachOKind> SignatureExtractor::machOKind(const std::string& path) {
    const auto head = platform::system::readFileRange(path, 0, headerBytes);
    // Each magic number is four bytes long, so a shorter file is neither format.
    if (!head || head.value->size() < 4) return std::nullopt;
    const std::string& h = *head.value;
    // The literal is split because a hex escape takes as many hex digits as follow, and the E of
    // "ELF" is one.
    if (h.compare(0, 4, "\x7F" "ELF") == 0) return elfKind(path, h);
    switch (signatureWordLE(h, 0)) {
    case 0xFEEDFACEu: return thinKind(h, false);
    case 0xFEEDFACFu: return thinKind(h, true);
    // The file begins with the bytes CA FE BA BE, so a little-endian read gives the magic reversed
    // and the remaining header words need swapping as well.
    case 0xBEBAFECAu: return universalKind(path, h, true);
    case 0xCAFEBABEu: return universalKind(path, h, false);
    default: return std::nullopt;
    }
}

// The order of the checks decides the answer: a missing path is told apart from an unsigned file,
// and our own programs are recognised before any install folder is considered.
SignatureExtractor::IdentifierResult SignatureExtractor::signingIdentifier(const std::string& path) const {
    if (!platform::system::pathExists(path)) {
        return ExtractionError{ExtractionError::Kind::securityFrameworkError, statusStaticCodeNotFound};
    }
    // Comparing identities instead of path texts lets another hard link to the same file match
    // too. A file without an identity skips this step and is judged by its location alone.
    if (const auto identity = platform::system::fileIdentity(path)) {
        for (const auto& [programPath, identifier] : identities_.ownPrograms) {
            if (programPath.empty()) continue;
            if (platform::system::fileIdentity(programPath) == identity) return identifier;
        }
    }
    const std::string standard = standardizedPath(path);
    for (const auto& root : identities_.flatpakRoots) {
        // For root "/var/lib/flatpak", the path "/var/lib/flatpak/app/org.example.Tool/current/x"
        // gives "org.example.Tool".
        if (auto id = signatureFirstPieceUnder(standard, rulepaths::joined(root, "app"))) return *id;
    }
    // The prefix keeps a bare snap name apart from other identifiers: "/snap/foo/12/bin/foo" gives
    // "io.snapcraft.foo". An empty snap root matches nothing.
    if (auto name = signatureFirstPieceUnder(standard, identities_.snapRoot)) return "io.snapcraft." + *name;
    return ExtractionError{ExtractionError::Kind::notSigned};
}

std::optional<std::string> SignatureExtractor::signingIdentifierIfAny(const std::string& path) const {
    auto result = signingIdentifier(path);
    // A missing file and an unsigned one both end as none here; a caller that must tell them apart
    // needs signingIdentifier.
    if (auto* identifier = std::get_if<std::string>(&result)) return std::move(*identifier);
    return std::nullopt;
}

} // namespace muvelo
