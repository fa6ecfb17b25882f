#include "platform/system/UserFolders.h"

#include "platform/system/AppInstance.h"
#include "platform/system/FileRead.h"
#include "platform/system/FileWrite.h"

#include <cstdlib>
#include <filesystem>

namespace muvelo::platform::system {

namespace {

// The XDG rule: a relative value is invalid and the default applies.
std::string xdgFolder(const char* variable, const char* fallbackBelowHome) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    // A home that is not absolute would make the folder relative to wherever the program runs.
    const std::string home = homeFolder();
    return (home.starts_with('/') ? home : std::string()) + "/" + fallbackBelowHome;
}

} // namespace

std::string userConfigFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string userDataFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string userStateFolder() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }
std::string appGroupContainer() { return userDataFolder() + "/muvelo"; }

std::optional<std::string> containerForAppGroup(const std::string& groupIdentifier) {
    if (groupIdentifier != appGroupIdentifier) return std::nullopt;
    // The user's data folder may not exist yet on a fresh account; it keeps the mode the user gave it.
    std::error_code ignored;
    std::filesystem::create_directories(userDataFolder(), ignored);
    // It holds the stores and the keychain file: made private, or narrowed when an older run left it
    // wider, and refused when it is not this user's own folder.
    return ownPrivateFolder(appGroupContainer());
}

} // namespace muvelo::platform::system
