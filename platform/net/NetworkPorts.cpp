#include "platform/net/NetworkPorts.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::net {

namespace {

// A machine has a handful of links; a tree that lists more is not read further.
constexpr std::size_t maximumLinks = 512;
// The attribute files read here are a few bytes; a udev record a few kilobytes.
constexpr std::size_t maximumAttributeBytes = 64 * 1024;

std::optional<std::string> portAttribute(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (text.size() < maximumAttributeBytes) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, maximumAttributeBytes - text.size()));
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return text;
}

bool portPathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The value of `key` in "KEY=value" lines (a uevent file), or in "E:KEY=value" lines (a udev record).
std::optional<std::string> portKeyValue(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with("E:")) line.remove_prefix(2);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

std::string portTrimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

// Readable text only: a device name from the hardware database is shown as it is.
std::string portPrintable(std::string text) {
    constexpr std::size_t longest = 128;
    if (text.size() > longest) text.resize(longest);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return portTrimmed(std::move(text));
}

} // namespace

std::vector<NetworkPort> networkPorts(const NetworkPortFolders& folders) {
    std::vector<NetworkPort> ports;
    DIR* dir = ::opendir(folders.classNet.c_str());
    if (dir == nullptr) return ports;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        names.emplace_back(entry->d_name);
        if (names.size() >= maximumLinks) break;
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string link = folders.classNet + "/" + name;
        char real[PATH_MAX];
        if (::realpath(link.c_str(), real) == nullptr) continue;
        // Links the kernel makes in software (bridges, tunnels, veth, loopback) live under virtual/.
        if (std::string_view(real).find("/devices/virtual/") != std::string_view::npos) continue;
        const std::string uevent = portAttribute(link + "/uevent").value_or("");
        const std::optional<std::string> devtype = portKeyValue(uevent, "DEVTYPE");
        std::optional<NetworkPortKind> kind;
        if (devtype == "bluetooth" || name.starts_with("bnep")) {
            kind = NetworkPortKind::bluetooth;
        } else if (devtype == "wlan" || portPathExists(link + "/wireless") || portPathExists(link + "/phy80211")) {
            kind = NetworkPortKind::wifi;
        } else if (devtype.value_or("").empty() || devtype == "gadget") {
            // ARPHRD_ETHER: wired ports and USB tethering; other link types are no ports.
            if (portTrimmed(portAttribute(link + "/type").value_or("")) == "1") kind = NetworkPortKind::ethernet;
        }
        if (!kind) continue;
        NetworkPort port;
        port.name = name;
        port.kind = *kind;
        const std::string index = portTrimmed(portAttribute(link + "/ifindex").value_or(""));
        port.index = static_cast<std::uint32_t>(std::strtoul(index.c_str(), nullptr, 10));
        if (port.index != 0) {
            const std::string record = portAttribute(folders.udevData + "/n" + std::to_string(port.index)).value_or("");
            port.model = portPrintable(portKeyValue(record, "ID_MODEL_FROM_DATABASE").value_or(""));
        }
        ports.push_back(std::move(port));
    }
    std::stable_sort(ports.begin(), ports.end(), [](const NetworkPort& a, const NetworkPort& b) { return a.index < b.index; });
    return ports;
}

} // namespace muvelo::platform::net
