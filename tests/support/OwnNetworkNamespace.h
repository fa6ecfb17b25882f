#pragma once

// Header-only; include as "tests/support/OwnNetworkNamespace.h". Runs cases of this test program again
// in a network namespace of their own, once for each way this process may make one: directly (root
// only) and as the mapped root of a new user namespace. A way the kernel refuses is reported, not run.
// `ownSysfs` also gives the child a mount namespace of its own with the new namespace's sysfs, since a
// sysfs shows the links of the namespace it was mounted in.

#include "tests/support/Commands.h"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace muvelo::testsupport {

struct NamespaceRun {
    std::string way; // "as root" or "in a user namespace"
    bool refused = false;
    bool skipped = false; // the child skipped its cases
    bool passed = false;  // it ran and every case passed
    std::string output;
};

inline std::string thisTestProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The child sees `marker`=1 in its environment and runs the cases `filter` selects.
inline std::vector<NamespaceRun> runInOwnNetworkNamespaces(const std::string& marker, const std::string& filter,
                                                           bool ownSysfs = false) {
    std::vector<NamespaceRun> runs;
    const bool haveUnshare = haveTool("unshare");
    const std::string enter = ownSysfs ? "mount -t sysfs sysfs /sys && " : "";
    for (const auto& [way, options] : {std::pair<std::string, std::string>{"as root", "--net"},
                                       std::pair<std::string, std::string>{"in a user namespace", "--user --map-root-user --net"}}) {
        // unshare makes the new mount namespace's mounts private: the host's /sys stays as it is.
        const std::string unshare = "unshare " + options + (ownSysfs ? " --mount" : "");
        NamespaceRun run;
        run.way = way;
        if (!haveUnshare || runShell(unshare + " /bin/sh -c '" + enter + "true' >/dev/null 2>&1") != 0) {
            run.refused = true;
            runs.push_back(std::move(run));
            continue;
        }
        const std::string command = marker + "=1 " + unshare + " /bin/sh -c '" + enter + "exec \"$0\" \"$@\"' " +
                                    thisTestProgram() + " --gtest_filter='" + filter + "'";
        const auto child = runCommand({"/bin/sh", "-c", command}, true);
        run.output = child.output;
        run.skipped = child.output.find("[  SKIPPED ]") != std::string::npos;
        run.passed = child.exitCode == 0 && child.output.find("[  PASSED  ]") != std::string::npos &&
                     child.output.find("[  FAILED  ]") == std::string::npos;
        runs.push_back(std::move(run));
    }
    return runs;
}

// In the child only: IPv6 addresses of the links made from now on are used at once. Duplicate address
// detection would add their routes a second or two later, changes the test did not make. A kernel
// without IPv6 has nothing to set.
inline void useNewAddressesAtOnce() {
    runShell("for f in /proc/sys/net/ipv6/conf/all/accept_dad /proc/sys/net/ipv6/conf/default/accept_dad; do "
             "[ -w $f ] && echo 0 > $f; done; true");
}

} // namespace muvelo::testsupport
