/*
 * Gives a process its signing identifier and code status from its executable and sandbox.
 * Identifier lookups go through the cache when there is one; the status is read anew on each call.
 */
#include "platform/system/CodeIdentity.h"

#include "platform/system/detail/ProcRead.h"

#include <sys/stat.h>

namespace muvelo::platform::system {

namespace {

bool trustedFile(const struct stat& st, bool requireRootOwned) {
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    // When root ownership is required, mode 0755 passes and 0775 fails, since its group could
    // change the file.
    return !requireRootOwned || (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

} // namespace

LinuxIdentitySource::LinuxIdentitySource(InstalledPrograms installed, const ProcessTable& table,
                                         std::shared_ptr<ProcessIdentityCache> recent)
    : installed_(std::move(installed)), table_(table), recent_(std::move(recent)) {
    if (!recent_ && &table_ == &ProcessTable::system()) recent_ = std::make_shared<ProcessIdentityCache>(table_);
}

std::optional<std::string> LinuxIdentitySource::signingIdentifier(ProcessID pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    if (recent_) return recent_->signingIdentifier(pid, [this, pid] { return readSigningIdentifier(pid); });
    return readSigningIdentifier(pid);
}

std::optional<std::string> LinuxIdentitySource::readSigningIdentifier(ProcessID pid) const {
    // Our own programs are matched first, so the sandbox app id is consulted only for other
    // processes.
    if (auto own = ownProgramOf(pid, installed_, table_)) {
        return std::string(*own == OwnProgram::app ? appSigningIdentifier : coreSigningIdentifier);
    }
    return sandboxAppID(pid, table_);
}

std::optional<std::uint32_t> LinuxIdentitySource::codeStatus(ProcessID pid) const {
    auto path = table_.executablePath(pid);
    if (!path) {
        return std::nullopt;
    }
    // Zero means the process was read but is not a system program; none means its path could not
    // be read.
    std::uint32_t status = 0;
    const std::string& p = *path.value;
    const bool systemLocation = p.starts_with("/usr/") || p.starts_with("/bin/") || p.starts_with("/sbin/") ||
                                p.starts_with("/lib/");
    struct stat st {};
    // The path prefix alone is not enough: stat goes through the exe link to the file actually
    // running, which may differ from what now lies at that path.
    if (systemLocation && ::stat((table_.procRoot() + "/" + std::to_string(pid) + "/exe").c_str(), &st) == 0 &&
        trustedFile(st, true)) {
        status |= codeStatusPlatformBinary;
    }
    return status;
}

std::int32_t copyGuestCodeWithAuditToken(const Bytes&) { return errSecCSUnsigned; }

} // namespace muvelo::platform::system
