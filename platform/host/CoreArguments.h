#pragma once

#include "platform/host/HostFlowSource.h"
#include "platform/provider/HostPaths.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace muvelo::platform::host {

inline constexpr const char* defaultFilterLink = "/run/muvelo/filter";

// What MuveloCore was asked for on its command line.
struct CoreArguments {
    provider::HostMode mode = provider::HostMode::user;
    FlowSourceKind source = FlowSourceKind::local;
    // The user the system host serves (its control socket and crash records are theirs); none in user
    // mode, where the host serves the user it runs as.
    std::optional<uid_t> ownerUID;
    // Where MuveloFilter listens for the word on whether the proxy serves (transparent capture only).
    std::string filterLink = defaultFilterLink;
    // The file the log goes to (turned at a size), instead of stderr or the journal; empty: none.
    std::string logFile;
    // The reading end of the link to the app that started this MuveloCore (AppLink.h); none when no
    // app did.
    std::optional<int> appLink;
};

// An account the system knows: its uid, none when there is no such account, or why the account
// database could not be read.
struct AccountLookup {
    std::optional<uid_t> uid;
    std::string failure;
};

// The account `owner` names: a uid when it is all digits (getpwuid_r), else a user name (getpwnam_r).
AccountLookup lookUpAccount(std::string_view owner);

inline constexpr const char* coreUsage = "[--system --owner=<user name or uid>] [--source=local|transparent] [--filter-link=<socket path>] "
                                        "[--log-file=<path>] [--app-link=<descriptor>]";

// MuveloCore's arguments (without the program's name), each given at most once; the system host must
// be given an owner that is an existing account other than root, and only the system host takes one.
// The text is the one-line reason when they cannot be used; an empty text means only the usage applies.
std::variant<CoreArguments, std::string>
parseCoreArguments(const std::vector<std::string_view>& arguments,
                   const std::function<AccountLookup(std::string_view)>& lookUp = lookUpAccount);

} // namespace muvelo::platform::host
