#pragma once

#include "platform/foundation/Bytes.h"
#include "platform/system/InstalledProgram.h"
#include "platform/system/ProcessIdentityCache.h"
#include "platform/system/ProcessInfo.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::system {

// Signing identifiers of our own two programs.
inline constexpr const char* appSigningIdentifier = "com.ravik.Muvelo";
inline constexpr const char* coreSigningIdentifier = "com.ravik.Muvelo.MuveloCore";

// Code status word bit: the executable is part of the operating system.
inline constexpr std::uint32_t codeStatusPlatformBinary = 1u << 26;
// The code-signing lookup by audit token has nothing to find on Linux.
inline constexpr std::int32_t errSecCSUnsigned = -67062;

// Who a process is, judged only by what the process cannot claim about itself where it matters:
//   - our own installed programs: /proc/<pid>/exe is the same file (device and inode) as the
//     installed Muvelo or MuveloCore;
//   - Flatpak apps: [Application] name= of /proc/<pid>/root/.flatpak-info, or a cgroup scope
//     app-flatpak-<id>-<n>.scope; Snap apps: a cgroup snap.<name>.* gives "io.snapcraft.<name>";
//   - anything else: none.
class IdentitySource {
public:
    virtual ~IdentitySource() = default;

    // The signing identifier of a live process, or none.
    virtual std::optional<std::string> signingIdentifier(ProcessID pid) const = 0;
    // The code status word of a live process (codeStatusPlatformBinary), or none when it is gone.
    virtual std::optional<std::uint32_t> codeStatus(ProcessID pid) const = 0;
};

class LinuxIdentitySource final : public IdentitySource {
public:
    // Answers are kept in `recent`; with none given, the system's table gets a cache of its own and
    // any other table is read afresh every time.
    explicit LinuxIdentitySource(InstalledPrograms installed, const ProcessTable& table = ProcessTable::system(),
                                 std::shared_ptr<ProcessIdentityCache> recent = nullptr);

    std::optional<std::string> signingIdentifier(ProcessID pid) const override;
    std::optional<std::uint32_t> codeStatus(ProcessID pid) const override;

private:
    std::optional<std::string> readSigningIdentifier(ProcessID pid) const;

    InstalledPrograms installed_;
    const ProcessTable& table_;
    std::shared_ptr<ProcessIdentityCache> recent_;
};

// The code-signing lookup of the guest code with this audit token: always errSecCSUnsigned here.
std::int32_t copyGuestCodeWithAuditToken(const Bytes& auditToken);

} // namespace muvelo::platform::system
