#pragma once

#include "platform/system/ProcessInfo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::platform::system::testing {

// A process as a FakeProcessTable lays it out.
struct FakeProcess {
    ProcessID pid = 0;
    // Where /proc/<pid>/exe points (need not exist); empty: no exe link (a kernel thread).
    std::string executable;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::optional<std::string> currentDirectory;
    ProcessID parent = 1;
    ProcessID session = 0;
    std::uint64_t startTime = 1;
    std::uint32_t uid = 1000; // real and effective
    std::uint32_t gid = 1000;
    std::optional<std::uint32_t> loginUID;
    // fd number and what its link names: "socket:[123]", "pipe:[9]", "/dev/null", ...
    std::vector<std::pair<int, std::string>> descriptors;
    // Contents of <root>/.flatpak-info, when the process runs in a Flatpak sandbox.
    std::optional<std::string> flatpakInfo;
    // Contents of /proc/<pid>/cgroup.
    std::string cgroup = "0::/user.slice\n";
    // It has begun to exit (the kernel's PF_EXITING in its stat flags).
    bool ending = false;
};

// A /proc tree in a temporary directory, read through an ordinary ProcessTable, for tests of code
// that reads other processes. Removed with the object.
class FakeProcessTable {
public:
    FakeProcessTable();
    ~FakeProcessTable();
    FakeProcessTable(const FakeProcessTable&) = delete;
    FakeProcessTable& operator=(const FakeProcessTable&) = delete;

    // Adds the process, replacing one with the same pid (as a reused pid would).
    void add(const FakeProcess& process);
    void remove(ProcessID pid);
    // The process's open descriptors become `descriptors`, its folders kept: the same process
    // closing and opening (a folder held open sees the change, as under /proc).
    void setDescriptors(ProcessID pid, const std::vector<std::pair<int, std::string>>& descriptors);
    // Writes <root>/net/<name> ("tcp", "tcp6", "udp", "udp6") in the kernel's text format.
    void setNetFile(const std::string& name, const std::string& text);
    // Writes <root>/loadavg naming `pid` as the last one the kernel gave.
    void setLastProcessID(ProcessID pid);

    const ProcessTable& table() const { return table_; }
    const std::string& root() const { return root_; }

private:
    std::string root_;
    ProcessTable table_;
};

} // namespace muvelo::platform::system::testing
