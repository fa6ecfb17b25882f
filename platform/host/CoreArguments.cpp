/*
 * Turns the command line into settings or a one-line reason for refusing it. One pass over the
 * arguments checks each value by itself; rules that tie options together wait until the pass ends,
 * so the order of options does not matter. The owner's account is looked up last, and only for the
 * system host.
 */
#include "platform/host/CoreArguments.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <pwd.h>
#include <unistd.h>

namespace muvelo::platform::host {

namespace {

// Longer than any user name the system can hold.
constexpr std::size_t longestOwner = 256;
// The account database's record buffer grows on ERANGE up to this.
constexpr std::size_t largestRecord = 1 << 20;

// Empty text is not a number here, though all_of alone would say yes.
bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Three outcomes: a uid; neither uid nor failure, for an account that does not exist or an
// unusable name; or a failure text when the lookup itself went wrong.
AccountLookup lookUpAccount(std::string_view owner) {
    if (owner.empty() || owner.size() > longestOwner) return {};
    std::optional<uid_t> uid;
    if (allDigits(owner)) {
        unsigned long long value = 0;
        const auto [end, error] = std::from_chars(owner.data(), owner.data() + owner.size(), value);
        // (uid_t)-1 means "no change" to chown and is nobody's uid.
        if (error != std::errc() || end != owner.data() + owner.size() ||
            value >= std::numeric_limits<uid_t>::max())
            return {};
        uid = static_cast<uid_t>(value);
    }
    // getpwnam_r needs a terminated string, which a string_view does not promise.
    const std::string name(owner);
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // The system's figure is only a hint and may be missing, hence the fallback size and the
    // growth below.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        passwd record{};
        passwd* found = nullptr;
        const int error = uid ? ::getpwuid_r(*uid, &record, buffer.data(), buffer.size(), &found)
                              : ::getpwnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found);
        // Doubles and retries: from 16384 it takes six steps to reach 1048576. If that is still
        // too small, ERANGE falls through and is reported as a failure.
        if (error == ERANGE && buffer.size() < largestRecord) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The record's strings point into buffer, which ends with this function; only the uid is
        // copied out. A numeric owner also has to be found here, so a uid without an account is
        // refused.
        if (found != nullptr) return {found->pw_uid, {}};
        // Not found is 0 or, for some sources, one of these.
        if (error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM) return {};
        return {std::nullopt, std::strerror(error)};
    }
}

std::variant<CoreArguments, std::string>
parseCoreArguments(const std::vector<std::string_view>& arguments,
                   const std::function<AccountLookup(std::string_view)>& lookUp) {
    constexpr std::string_view sourceOption = "--source=";
    constexpr std::string_view ownerOption = "--owner=";
    constexpr std::string_view linkOption = "--filter-link=";
    constexpr std::string_view logOption = "--log-file=";
    constexpr std::string_view appLinkOption = "--app-link=";
    CoreArguments parsed;
    // filterLink starts with a default, so its value cannot show whether the option was given.
    bool linkGiven = false;
    bool logGiven = false;
    bool system = false;
    // These views borrow the caller's text, which must outlive the call.
    std::optional<std::string_view> source;
    std::optional<std::string_view> owner;
    for (const std::string_view argument : arguments) {
        if (argument == "--system") {
            if (system) return std::string("--system is given twice");
            system = true;
        } else if (argument.substr(0, sourceOption.size()) == sourceOption) {
            if (source) return std::string("--source is given twice");
            source = argument.substr(sourceOption.size());
            const auto kind = flowSourceKindNamed(*source);
            if (!kind) return std::string("--source must be local or transparent");
            parsed.source = *kind;
        } else if (argument.substr(0, ownerOption.size()) == ownerOption || argument == "--owner") {
            if (owner) return std::string("--owner is given twice");
            // A bare "--owner" is shorter than the option with its "=", and substr would throw on
            // it. It and "--owner=" both become an empty owner, which the system host refuses
            // further down.
            owner = argument.size() > ownerOption.size() ? argument.substr(ownerOption.size()) : std::string_view();
        } else if (argument.substr(0, linkOption.size()) == linkOption) {
            if (linkGiven) return std::string("--filter-link is given twice");
            linkGiven = true;
            parsed.filterLink = std::string(argument.substr(linkOption.size()));
            // A Unix socket's path: absolute and within sun_path.
            if (parsed.filterLink.empty() || parsed.filterLink.front() != '/' || parsed.filterLink.size() > 100)
                return std::string("--filter-link needs an absolute socket path of at most 100 bytes");
        } else if (argument.substr(0, logOption.size()) == logOption) {
            if (logGiven) return std::string("--log-file is given twice");
            logGiven = true;
            parsed.logFile = std::string(argument.substr(logOption.size()));
            if (parsed.logFile.empty() || parsed.logFile.front() != '/' || parsed.logFile.size() > 4096)
                return std::string("--log-file needs an absolute path");
        } else if (argument.substr(0, appLinkOption.size()) == appLinkOption) {
            if (parsed.appLink) return std::string("--app-link is given twice");
            const std::string_view number = argument.substr(appLinkOption.size());
            int descriptor = 0;
            // from_chars alone would accept "-5" and stop quietly at the "x" of "3x"; the digit
            // test and the end test refuse these.
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), descriptor);
            // Never one of the three standard descriptors.
            if (!allDigits(number) || error != std::errc() || end != number.data() + number.size() || descriptor < 3)
                return std::string("--app-link needs the number of an open descriptor above 2");
            parsed.appLink = descriptor;
        } else {
            // An unknown argument gives the empty text, which tells the caller to show only the
            // usage.
            return std::string();
        }
    }
    if (parsed.appLink && system) return std::string("--app-link is only for a MuveloCore the app starts, not the system host");
    // User mode ends here without any account lookup, and ownerUID stays empty.
    if (!system) {
        if (owner) return std::string("--owner is only for the system host (--system)");
        return parsed;
    }
    parsed.mode = provider::HostMode::system;
    if (!owner) return std::string("--system needs --owner=<user name or uid>, the user whose app it serves");
    if (owner->empty()) return std::string("--owner needs a user name or uid");
    if (owner->size() > longestOwner) return std::string("--owner is too long for a user name");
    const std::string shown = "--owner=" + std::string(*owner);
    // A name may not begin with a digit unless it is all digits: "1000" is looked up as a uid,
    // "12ab" is refused before the lookup.
    if (std::isdigit(static_cast<unsigned char>(owner->front())) && !allDigits(*owner))
        return shown + " is neither a user name nor a uid";
    const AccountLookup account = lookUp(*owner);
    // The failure is tested before the missing uid, because a failed lookup has no uid either and
    // would otherwise be reported as an unknown account.
    if (!account.failure.empty()) return shown + ": the accounts could not be read: " + account.failure;
    if (!account.uid) return shown + ": there is no such account";
    // Tested on the uid found, not on the text, so "0", "root" and any other name for uid 0 are
    // all refused.
    if (*account.uid == 0) return shown + ": the owner may not be root";
    parsed.ownerUID = account.uid;
    return parsed;
}

} // namespace muvelo::platform::host
