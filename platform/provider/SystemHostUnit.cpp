#include "platform/provider/SystemHostUnit.h"

#include "platform/system/FileRead.h"

#include <charconv>
#include <unistd.h>

namespace muvelo::platform::provider {

std::optional<InstalledSystemHost> systemHostOfUnit(std::string_view text) {
    constexpr std::string_view execStart = "ExecStart=\"";
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(execStart)) continue;
        line.remove_prefix(execStart.size());
        const auto close = line.find('"');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view program = line.substr(0, close);
        const std::string_view arguments = line.substr(close + 1);
        constexpr std::string_view core = "/MuveloCore";
        if (!program.starts_with("/") || !program.ends_with(core)) return std::nullopt;
        if (arguments.find(" --system") == std::string_view::npos) return std::nullopt;
        constexpr std::string_view ownerFlag = " --owner=";
        const auto at = arguments.find(ownerFlag);
        if (at == std::string_view::npos) return std::nullopt;
        const std::string_view digits = arguments.substr(at + ownerFlag.size());
        uid_t owner = 0;
        const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), owner);
        if (error != std::errc() || stop == digits.data() || (stop != digits.data() + digits.size() && *stop != ' '))
            return std::nullopt;
        InstalledSystemHost host;
        host.owner = owner;
        host.programFolder = std::string(program.substr(0, program.size() - core.size()));
        return host;
    }
    return std::nullopt;
}

std::optional<InstalledSystemHost> installedSystemHost(const std::string& unitPath) {
    const auto text = system::readFile(unitPath, 64 * 1024);
    if (!text) return std::nullopt;
    return systemHostOfUnit(*text.value);
}

std::optional<InstalledSystemHost> installedSystemHostOfThisUser() {
    auto installed = installedSystemHost();
    if (!installed || installed->owner != ::getuid()) return std::nullopt;
    return installed;
}

} // namespace muvelo::platform::provider
