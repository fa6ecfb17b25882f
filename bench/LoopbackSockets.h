// Plain loopback sockets, the process's resident and heap sizes and processes' processor time, for the
// benchmarks that set up many flows.
#pragma once

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace muvelo::bench {

// A listening socket on 127.0.0.1 at a port the kernel picks; `port` gets it.
inline int loopbackListener(std::uint16_t& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A socket connected to 127.0.0.1:`port`, or -1.
inline int loopbackConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole machine's processor seconds so far, from /proc/stat: busy (user, nice, system and
// interrupts), idle (idle and I/O wait) and stolen by the host.
struct MachineTime {
    double busy = 0, idle = 0, stolen = 0;
};
inline MachineTime machineTime() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, wait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> system >> idle >> wait >> irq >> softirq >> steal;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {(user + nice + system + irq + softirq) / tick, (idle + wait) / tick, steal / tick};
}

// Resident bytes of this process after the allocator gave back what it could, or (`trim` false) as
// a process that never asks it to, such as MuveloCore, holds them.
inline double residentBytes(bool trim = true) {
    if (trim) malloc_trim(0);
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Heap bytes in use, every arena and mapped block counted: what live objects keep, where the
// resident size also counts freed memory the allocator could not give back.
inline double heapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Processor seconds (user and system, every thread) that a /proc/PID/stat file records, 0 when it
// cannot be read; `group` and `parent`, when given, get the process's group and its parent.
inline double processorSeconds(const std::string& statPath, pid_t* group = nullptr, pid_t* parent = nullptr) {
    std::ifstream in(statPath);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: state, parent, group, ...; user and system ticks are the 12th and 13th.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    double ticks = 0;
    for (int i = 0; i <= 12 && fields >> field; ++i) {
        if (i == 1 && parent) *parent = static_cast<pid_t>(std::stol(field));
        if (i == 2 && group) *group = static_cast<pid_t>(std::stol(field));
        if (i == 11 || i == 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Processor seconds of every live process in process group `group`: a server and the workers it forked.
inline double processGroupSeconds(pid_t group) {
    double total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t in = 0;
        const double seconds = processorSeconds(entry.path().string() + "/stat", &in);
        if (in == group) total += seconds;
    }
    return total;
}

} // namespace muvelo::bench
