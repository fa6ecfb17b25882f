#include "platform/provider/HostPaths.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::provider {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string home() {
    if (auto h = environment("HOME"); !h.empty()) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

} // namespace

HostPaths HostPaths::forMode(HostMode mode) {
    if (mode == HostMode::system) {
        return {"/run/muvelo/control", "/var/lib/muvelo/configuration.json"};
    }
    std::string state = environment("XDG_STATE_HOME");
    if (state.empty()) state = home() + "/.local/state";
    std::string runtime = environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) {
        const std::string perUser = "/run/user/" + std::to_string(::getuid());
        struct stat st {};
        if (::stat(perUser.c_str(), &st) == 0 && st.st_uid == ::getuid()) {
            runtime = perUser;
        } else {
            // Not a shared directory such as /tmp, where another user could take the name first.
            return {state + "/muvelo/control", state + "/muvelo/configuration.json"};
        }
    }
    return {runtime + "/muvelo/control", state + "/muvelo/configuration.json"};
}

} // namespace muvelo::platform::provider
