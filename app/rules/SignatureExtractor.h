#pragma once

// Two questions the rule code asks of a file: is it a program that can be run, judged from its header
// bytes alone, and what signing identifier does it carry. Programs here are ELF files (an executable,
// or a position-independent one that names an interpreter); Mach-O headers are still read exactly, so
// that app bundles copied from another desktop are judged alike. A signing identifier on this system
// is what cannot be claimed by the file itself: our own installed programs by the file they are, and
// Flatpak and Snap apps by where they are installed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace muvelo {

class SignatureExtractor {
public:
    enum class MachOKind { executable32, executable64, universalExecutable, otherMachO };

    struct ExtractionError {
        enum class Kind { securityFrameworkError, fileNotFound, notSigned, invalidSignature };
        Kind kind = Kind::notSigned;
        std::int32_t status = 0; // securityFrameworkError only
        std::string description() const;
        friend bool operator==(const ExtractionError&, const ExtractionError&) = default;
    };
    using IdentifierResult = std::variant<std::string, ExtractionError>;

    // The status of a path that names nothing, and of a file that is not signed.
    static constexpr std::int32_t statusStaticCodeNotFound = -67068;
    static constexpr std::int32_t statusUnsigned = -67062;

    struct Identities {
        // Files whose identity (device and inode) makes them one of our programs, with its identifier.
        std::vector<std::pair<std::string, std::string>> ownPrograms;
        // Flatpak installations: an app's files lie under <root>/app/<app id>/.
        std::vector<std::string> flatpakRoots;
        // Snap's mount folder: a snap's files lie under <root>/<name>/.
        std::string snapRoot;

        // Our installed programs, the system's and the user's Flatpak installations, /snap.
        static Identities ofThisSystem();
    };

    explicit SignatureExtractor(Identities identities);

    // Reads at most 60 header bytes (and for ELF the program headers, for a universal file 32 bytes of
    // its first slice). None when the file cannot be read or is neither ELF nor Mach-O.
    static std::optional<MachOKind> machOKind(const std::string& path);
    // The three executable kinds; otherMachO and the absent answer are not.
    static bool isExecutable(std::optional<MachOKind> kind) {
        return kind == MachOKind::executable32 || kind == MachOKind::executable64 || kind == MachOKind::universalExecutable;
    }

    // The signing identifier of a file or a bundle folder.
    IdentifierResult signingIdentifier(const std::string& path) const;
    // The identifier, or none whatever went wrong: how the scanners read it.
    std::optional<std::string> signingIdentifierIfAny(const std::string& path) const;
    const Identities& identities() const noexcept { return identities_; }

private:
    Identities identities_;
};

} // namespace muvelo
