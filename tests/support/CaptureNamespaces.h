#pragma once

// Header-only; include as "tests/support/CaptureNamespaces.h". The two network namespaces the
// transparent-capture tests run their programs and servers in, joined by one veth pair, and the SOCKS5
// proxy (dante) they route through; all of it gone with the namespaces.

#include "tests/support/Commands.h"

#include <fstream>
#include <string>
#include <vector>

namespace muvelo::testsupport {

struct CaptureNamespaces {
    std::string client;
    std::string remote;
    // The pair's name stem (at most 12 characters, so that "<stem>a" fits an interface name).
    std::string veth;
    // Beyond 198.51.100.1/24 on the client's end and 198.51.100.2/24 on the remote's.
    std::vector<std::string> clientAddresses;
    std::vector<std::string> remoteAddresses;
    // Run in the client's namespace once both ends are up (`ip -n <client>` is put before each).
    std::vector<std::string> clientCommands;

    // The shell script that makes both namespaces and the pair.
    std::string script() const {
        std::string s = "set -e\nip netns add " + client + "\nip netns add " + remote + "\n"
                        "ip link add " + veth + "a type veth peer name " + veth + "b\n"
                        "ip link set " + veth + "a netns " + client + "\nip link set " + veth + "b netns " + remote + "\n"
                        "ip -n " + client + " addr add 198.51.100.1/24 dev " + veth + "a\n";
        for (const std::string& address : clientAddresses) s += "ip -n " + client + " addr add " + address + " dev " + veth + "a\n";
        s += "ip -n " + remote + " addr add 198.51.100.2/24 dev " + veth + "b\n";
        for (const std::string& address : remoteAddresses) s += "ip -n " + remote + " addr add " + address + " dev " + veth + "b\n";
        s += "for n in " + client + " " + remote + "; do ip -n $n link set lo up; done\n"
             "ip -n " + client + " link set " + veth + "a up\nip -n " + remote + " link set " + veth + "b up\n";
        for (const std::string& command : clientCommands) s += "ip -n " + client + " " + command + "\n";
        return s;
    }
    bool make() const { return runShell(script()) == 0; }
    // Every process left in either namespace, then the namespaces (and with them the pair).
    void remove() const {
        for (const std::string& ns : {client, remote})
            runShell("for p in $(ip netns pids " + ns + " 2>/dev/null); do kill -9 $p; done; ip netns del " + ns +
                     " 2>/dev/null");
    }
};

// dante's configuration for the client's namespace: SOCKS5 on 127.0.0.1:1080 without authentication,
// leaving from `external`, allowing `commands`, logging into `folder`/danted.log; `logged` adds the
// connections to that log.
inline void writeDantedConfiguration(const std::string& folder, const std::string& external, const std::string& commands,
                                     bool logged, const std::string& internal = "127.0.0.1") {
    const std::string log = logged ? " log: connect\n" : "";
    std::ofstream(folder + "/danted.conf")
        << "logoutput: " << folder << "/danted.log\n"
        << "internal: " << internal << " port = 1080\nexternal: " << external << "\n"
        << "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n" << log << "}\n"
        << "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n command: " << commands << "\n" << log << "}\n";
}

} // namespace muvelo::testsupport
