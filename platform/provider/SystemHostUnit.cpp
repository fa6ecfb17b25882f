/*
 * Parses the text of systemd units to learn which user an installed system host or boot filter
 * serves, and turns systemd's view of a silent host into words for a person. Both unit readers go
 * through the same two steps: take the quoted ExecStart apart, then read the owner from its
 * arguments. The parsing functions work on text alone; thin wrappers around them read the file or
 * run systemctl and add the path checks. A unit that does not fit gives none or false, without a
 * reason, while the question why the host is down gets an answer even when systemctl fails.
 */
#include "platform/provider/SystemHostUnit.h"

#include "platform/system/FileRead.h"
#include "platform/system/ProcessRunner.h"
#include "platform/system/ProgramNote.h"
#include "platform/system/RootOwnedPath.h"

#include <charconv>
#include <cstring>
#include <map>
#include <unistd.h>

namespace muvelo::platform::provider {

namespace {

// Both views point into the unit's text, so they are valid only as long as that text lives. The
// arguments keep their leading space: ExecStart="/opt/m/MuveloCore" --system gives
// "/opt/m/MuveloCore" and " --system", which is why the flags are searched for with a space in
// front.
struct ExecStart {
    std::string_view program;
    std::string_view arguments;
};

// The unit's first ExecStart line, its program quoted; none without one, or with its quote unclosed.
std::optional<ExecStart> execStartOf(std::string_view text) {
    // The opening quote is part of the prefix, so an ExecStart line without one is passed over and
    // the search goes on.
    constexpr std::string_view execStart = "ExecStart=\"";
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Moves on before the line is judged, so that the continue below cannot loop on the same
        // line. A last line without a newline leaves the rest empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(execStart)) continue;
        line.remove_prefix(execStart.size());
        const auto close = line.find('"');
        if (close == std::string_view::npos) return std::nullopt;
        return ExecStart{line.substr(0, close), line.substr(close + 1)};
    }
    return std::nullopt;
}

// Keeps an unreadable owner apart from an absent one: the filter's unit may leave the owner out,
// but a damaged one is refused everywhere.
struct OwnerArgument {
    bool damaged = false;
    std::optional<uid_t> owner; // none: no --owner= at all
};

OwnerArgument ownerArgumentOf(std::string_view arguments) {
    constexpr std::string_view ownerFlag = " --owner=";
    const auto at = arguments.find(ownerFlag);
    if (at == std::string_view::npos) return {};
    const std::string_view digits = arguments.substr(at + ownerFlag.size());
    uid_t owner = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), owner);
    // The number must fill the whole word: "1000" and "1000 --x" give 1000, while "1000x", an
    // empty value, "-1" and a number too large for uid_t count as damaged.
    if (error != std::errc() || stop == digits.data() || (stop != digits.data() + digits.size() && *stop != ' ')) return {true, {}};
    return {false, owner};
}

} // namespace

// The core's unit must name an absolute program path, --system and a readable owner; lacking one
// of them, it is not taken for a system host. "/opt/m/MuveloCore" gives the folder "/opt/m", to
// which callers append "/MuveloCore" again.
std::optional<InstalledSystemHost> systemHostOfUnit(std::string_view text) {
    const auto exec = execStartOf(text);
    if (!exec) return std::nullopt;
    constexpr std::string_view core = "/MuveloCore";
    if (!exec->program.starts_with("/") || !exec->program.ends_with(core)) return std::nullopt;
    if (exec->arguments.find(" --system") == std::string_view::npos) return std::nullopt;
    const OwnerArgument owner = ownerArgumentOf(exec->arguments);
    if (owner.damaged || !owner.owner) return std::nullopt;
    InstalledSystemHost host;
    host.owner = *owner.owner;
    host.programFolder = std::string(exec->program.substr(0, exec->program.size() - core.size()));
    return host;
}

// Tells what the unit says without checking who could have written it; installedSystemHostFor adds
// that check.
std::optional<InstalledSystemHost> installedSystemHost(const std::string& unitPath) {
    const auto text = system::readFile(unitPath, 64 * 1024);
    if (!text) return std::nullopt;
    return systemHostOfUnit(*text.value);
}

// The unit's path is checked before its contents are believed, and the program's path after, since
// it is known only from those contents. Another user's host gives none, just as a missing one
// does.
std::optional<InstalledSystemHost> installedSystemHostFor(uid_t user, const std::string& unitPath) {
    if (!system::checkRootOwnedPath(unitPath).safe()) return std::nullopt;
    auto installed = installedSystemHost(unitPath);
    if (!installed || installed->owner != user) return std::nullopt;
    if (!system::checkRootOwnedPath(installed->programFolder + "/MuveloCore").safe()) return std::nullopt;
    return installed;
}

std::optional<InstalledSystemHost> installedSystemHostOfThisUser() { return installedSystemHostFor(::getuid()); }

std::optional<std::string> installedVersionOf(const InstalledSystemHost& host) {
    const auto note = system::programNote(host.programFolder + "/MuveloCore", programVersionNoteOwner, programVersionNoteType);
    if (!note) return std::nullopt;
    std::string version(note->begin(), note->end());
    // The note's bytes may go on after a terminating NUL: "1.2" followed by NULs becomes "1.2",
    // and a note that starts with NUL counts as no version.
    if (const auto end = version.find('\0'); end != std::string::npos) version.resize(end);
    if (version.empty()) return std::nullopt;
    return version;
}

// Without --owner= the filter holds for every user, with it for that one alone. This differs from
// the core's unit, where a missing owner means no host.
bool filterUnitHolds(std::string_view text, uid_t user) {
    const auto exec = execStartOf(text);
    if (!exec || !exec->program.ends_with("/MuveloFilter")) return false;
    const OwnerArgument owner = ownerArgumentOf(exec->arguments);
    return !owner.damaged && (!owner.owner || *owner.owner == user);
}

bool bootFilterHolds(uid_t user, const std::string& unitPath) {
    if (!system::checkRootOwnedPath(unitPath).safe()) return false;
    const auto text = system::readFile(unitPath, 64 * 1024);
    return text && filterUnitHolds(*text.value, user);
}

bool bootFilterHoldsThisUser() { return bootFilterHolds(::getuid()); }

const char* systemHostDownWord(SystemHostDown::Kind kind) {
    switch (kind) {
    case SystemHostDown::Kind::stopped: return "stopped";
    case SystemHostDown::Kind::failed: return "failed";
    case SystemHostDown::Kind::notResponding: return "not responding";
    }
    return "";
}

namespace {

// sigabbrev_np gives the name without "SIG", and null for a number it has no name for: 9 becomes
// "SIGKILL", a real-time signal such as 40 "signal 40".
std::string signalName(int number) {
    if (const char* abbreviation = ::sigabbrev_np(number)) return "SIG" + std::string(abbreviation);
    return "signal " + std::to_string(number);
}

// How its last run ended, from the unit's Result and its main process's end.
std::string endOf(const std::map<std::string, std::string, std::less<>>& shown) {
    const auto value = [&shown](std::string_view key) {
        const auto it = shown.find(key);
        return it == shown.end() ? std::string() : it->second;
    };
    const std::string result = value("Result");
    // Stays 0 when ExecMainStatus is missing or no number, as from_chars then leaves it untouched.
    int status = 0;
    const std::string statusText = value("ExecMainStatus");
    (void)std::from_chars(statusText.data(), statusText.data() + statusText.size(), status);
    // The same status number is a signal here and for a core dump, but an exit status under
    // "exit-code": Result=signal with ExecMainStatus=9 reads "killed by SIGKILL".
    if (result == "signal") return "MuveloCore was killed by " + signalName(status);
    if (result == "core-dump") return "MuveloCore crashed (" + signalName(status) + ")";
    if (result == "exit-code") return "MuveloCore exited with status " + std::to_string(status);
    if (result == "watchdog") return "MuveloCore stopped telling systemd that it works";
    if (result == "start-limit-hit") return "MuveloCore ended too often in a row, and systemd no longer starts it";
    if (result == "timeout") return "MuveloCore did not start or stop in time";
    if (result == "oom-kill") return "the kernel ended MuveloCore for want of memory";
    return "its unit's result is " + (result.empty() ? std::string("unknown") : result);
}

constexpr const char* journalAdvice = "journalctl -u muvelo-core.service tells more";

} // namespace

// Takes the Key=value lines of systemctl show. It judges by the unit's state alone and presumes
// that the host did not answer, so even an active unit gives a result.
std::optional<SystemHostDown> systemHostDownOfUnitState(std::string_view shown) {
    std::map<std::string, std::string, std::less<>> values;
    while (!shown.empty()) {
        const auto end = shown.find('\n');
        const std::string_view line = shown.substr(0, end);
        shown = end == std::string_view::npos ? std::string_view() : shown.substr(end + 1);
        const auto equals = line.find('=');
        // Splits at the first equals sign, so a value may contain more of them; of a repeated key
        // the first value stays.
        if (equals != std::string_view::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    const auto active = values.find("ActiveState");
    if (active == values.end() || active->second.empty()) return std::nullopt;
    const std::string& state = active->second;
    const std::string sub = values.count("SubState") ? values.at("SubState") : std::string();
    using Kind = SystemHostDown::Kind;
    if (state == "failed") {
        return SystemHostDown{Kind::failed, "muvelo-core.service failed: " + endOf(values) +
                                                ". Press Start to start it again, or run: sudo systemctl restart muvelo-core.service (" +
                                                journalAdvice + ")"};
    }
    // Must come before the plain "activating" case below, or a host that keeps crashing would be
    // reported as merely starting while systemd waits to restart it.
    if (state == "activating" && sub == "auto-restart") {
        return SystemHostDown{Kind::failed, "muvelo-core.service ended: " + endOf(values) + "; systemd starts it again shortly (" +
                                                journalAdvice + ")",
                              true};
    }
    if (state == "inactive" || state == "deactivating") {
        return SystemHostDown{Kind::stopped, state == "deactivating"
                                                 ? std::string("muvelo-core.service is stopping")
                                                 : std::string("muvelo-core.service is stopped (systemctl stop, or not started since it was "
                                                               "installed). Press Start to start it, or run: sudo systemctl start "
                                                               "muvelo-core.service")};
    }
    if (state == "activating") return SystemHostDown{Kind::notResponding, "muvelo-core.service is starting"};
    // Every remaining state ends here, "active" above all: the unit is up, yet the host is silent.
    return SystemHostDown{Kind::notResponding, "muvelo-core.service runs, but MuveloCore answers nothing (frozen, or busy). If it stays "
                                               "so, run: sudo systemctl restart muvelo-core.service"};
}

// Blocks the caller while systemctl runs, with three seconds as the limit it passes. A failed run,
// an exception or output without ActiveState all lead to the general answer at the end.
SystemHostDown readSystemHostDown() {
    try {
        const auto result = system::ProcessRunner::run(
            "/usr/bin/systemctl",
            {"show", coreUnitName, "--property=ActiveState,SubState,Result,ExecMainCode,ExecMainStatus"},
            system::CapturedStream::standardOutput, std::chrono::seconds(3));
        if (result.exitCode == 0) {
            if (auto down = systemHostDownOfUnitState(std::string_view(reinterpret_cast<const char*>(result.output.data()), result.output.size())))
                return *down;
        }
    } catch (const std::exception&) {
    }
    return SystemHostDown{SystemHostDown::Kind::notResponding,
                          "MuveloCore answers nothing, and systemd does not tell the state of muvelo-core.service"};
}

} // namespace muvelo::platform::provider
