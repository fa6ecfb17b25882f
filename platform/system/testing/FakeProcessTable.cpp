#include "platform/system/testing/FakeProcessTable.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace muvelo::platform::system::testing {

namespace {

std::string makeRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/muvelo-proc-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("FakeProcessTable: cannot make a temporary directory");
    }
    return pattern;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string joined(const std::vector<std::string>& strings) {
    std::string text;
    for (const auto& s : strings) {
        text += s;
        text.push_back('\0');
    }
    return text;
}

} // namespace

FakeProcessTable::FakeProcessTable() : root_(makeRoot()), table_(root_) {}

FakeProcessTable::~FakeProcessTable() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void FakeProcessTable::add(const FakeProcess& p) {
    namespace fs = std::filesystem;
    remove(p.pid);
    const fs::path dir = fs::path(root_) / std::to_string(p.pid);
    fs::create_directories(dir / "fd");
    if (!p.executable.empty()) {
        fs::create_symlink(p.executable, dir / "exe");
    }
    if (p.currentDirectory) {
        fs::create_symlink(*p.currentDirectory, dir / "cwd");
    }
    writeFile(dir / "cmdline", joined(p.arguments));
    writeFile(dir / "environ", joined(p.environment));
    const std::string name = p.executable.empty() ? "kthread" : fs::path(p.executable).filename().string();
    std::string stat = std::to_string(p.pid) + " (" + name.substr(0, 15) + ") S " + std::to_string(p.parent) + " " +
                       std::to_string(p.pid) + " " + std::to_string(p.session);
    // Fields 7 to 21, then the start time (22) and a few more.
    for (int field = 7; field <= 21; ++field) stat += field == 9 && p.ending ? " 4" : " 0";
    stat.append(" ").append(std::to_string(p.startTime)).append(" 0 0 0\n");
    writeFile(dir / "stat", stat);
    const std::string uid = std::to_string(p.uid);
    const std::string gid = std::to_string(p.gid);
    writeFile(dir / "status", "Name:\t" + name + "\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid +
                                  "\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\nThreads:\t1\n");
    writeFile(dir / "loginuid", std::to_string(p.loginUID.value_or(4294967295u)));
    writeFile(dir / "cgroup", p.cgroup);
    for (const auto& [fd, target] : p.descriptors) {
        fs::create_symlink(target, dir / "fd" / std::to_string(fd));
    }
    if (p.flatpakInfo) {
        fs::create_directories(dir / "root");
        writeFile(dir / "root" / ".flatpak-info", *p.flatpakInfo);
    }
}

void FakeProcessTable::setDescriptors(ProcessID pid, const std::vector<std::pair<int, std::string>>& descriptors) {
    namespace fs = std::filesystem;
    const fs::path fds = fs::path(root_) / std::to_string(pid) / "fd";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fds, ignored)) fs::remove(entry.path(), ignored);
    for (const auto& [fd, target] : descriptors) fs::create_symlink(target, fds / std::to_string(fd));
}

void FakeProcessTable::remove(ProcessID pid) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(root_) / std::to_string(pid), ignored);
}

void FakeProcessTable::setNetFile(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_) / "net");
    writeFile(std::filesystem::path(root_) / "net" / name, text);
}

void FakeProcessTable::setLastProcessID(ProcessID pid) {
    writeFile(std::filesystem::path(root_) / "loadavg", "0.50 0.40 0.30 2/300 " + std::to_string(pid) + "\n");
}

} // namespace muvelo::platform::system::testing
