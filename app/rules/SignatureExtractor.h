#pragma once

// What kind of program file a path holds, read from its first bytes: a Mach-O file (thin or universal)
// or, on this platform's own programs, an ELF file. ELF answers sit behind the same kinds: ET_EXEC, or
// ET_DYN with a program interpreter (a position-independent executable), is an executable; other ELF
// files (shared libraries, objects) are program files that never run as a process of their own.
// Least version: the signing identifiers of app components complete it.

#include <string>
#include <string_view>

namespace muvelo {

struct SignatureExtractor {
    enum class MachOKind { thin32Executable, thin64Executable, universalExecutable, otherMachO, notMachO };

    // Never fails: an unreadable or short file is notMachO.
    static MachOKind machOKind(const std::string& path);
    // The answer for a thin Mach-O or an ELF file from its leading bytes (an ELF file's program headers
    // must lie within them); a universal file is notMachO here.
    static MachOKind kindOfHead(std::string_view head);
    static bool isExecutable(MachOKind kind) {
        return kind == MachOKind::thin32Executable || kind == MachOKind::thin64Executable || kind == MachOKind::universalExecutable;
    }
};

} // namespace muvelo
