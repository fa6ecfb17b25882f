// MuveloHostSetup: installs or removes Muvelo's system host as root, for the user who runs it through
// pkexec (the app's Install and its removal do).
//
//   pkexec MuveloHostSetup install   MuveloCore as root for you at every boot (muvelo-core.service),
//                                    from the programs beside this one (root-owned copies in
//                                    /usr/local/lib/muvelo where they are not root's already)
//   pkexec MuveloHostSetup remove    stops it and the kill switch's filter and removes their units,
//                                    the copies and the polkit action they came with
//
// The user served is pkexec's caller (sudo's where it is run with sudo), never an argument; every path
// is fixed. Exit codes: 0 done, 1 failed, 2 refused (usage or caller), 3 installed but no systemd to
// start it (the line says how to start it); pkexec's own 126 and 127 never come from here.

#include "platform/host/SystemHostSetup.h"
#include "platform/system/AppInstance.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

int main(int argc, char** argv) {
    using namespace muvelo::platform;
    const std::string_view verb = argc == 2 ? std::string_view(argv[1]) : std::string_view();
    if (verb != "install" && verb != "remove") {
        std::fprintf(stderr, "usage: %s install|remove\n", argc > 0 ? argv[0] : "MuveloHostSetup");
        return static_cast<int>(host::HostSetupExit::refused);
    }
    const auto caller = host::hostSetupCaller();
    if (const auto* refusal = std::get_if<std::string>(&caller)) {
        std::fprintf(stderr, "MuveloHostSetup: %s\n", refusal->c_str());
        return static_cast<int>(host::HostSetupExit::refused);
    }
    const uid_t owner = std::get<uid_t>(caller);
    host::HostSetupOutcome outcome;
    if (verb == "install") {
        const std::string self = system::ownExecutablePath();
        outcome = host::installSystemHost(self.substr(0, self.rfind('/')), owner);
    } else {
        outcome = host::removeSystemHost(owner);
    }
    std::fprintf(outcome.exit == host::HostSetupExit::done ? stdout : stderr, "MuveloHostSetup: %s\n", outcome.message.c_str());
    return static_cast<int>(outcome.exit);
}
