#pragma once

#include <optional>
#include <string>

namespace muvelo::platform::system {

// $XDG_CONFIG_HOME, or ~/.config when it is unset or not absolute.
std::string userConfigFolder();
// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute.
std::string userDataFolder();
// $XDG_STATE_HOME, or ~/.local/state when it is unset or not absolute.
std::string userStateFolder();
// The app-group container: <user data folder>/muvelo. Not created here.
std::string appGroupContainer();

// The app's group identifier, the one group that has a container here.
inline constexpr const char* appGroupIdentifier = "group.app.com.ravik.Muvelo";

// The container of an app group, made 0700 (or narrowed to it): the app's group gets appGroupContainer();
// any other group, or a container that cannot be made, gets none.
std::optional<std::string> containerForAppGroup(const std::string& groupIdentifier);

} // namespace muvelo::platform::system
