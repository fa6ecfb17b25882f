#pragma once

// Debian's OpenSSH server as a test peer: sshd started by the test on 127.0.0.1 at a free port with a
// configuration written to the test's temporary folder, in the foreground, logging to a file. Host
// keys (Ed25519, ECDSA P-256, RSA) are made once per test process with ssh-keygen. With a login, the
// server has accounts of its own: a passwd, group and shadow (and, through PAM, a PAM service) of the
// test's folder bound over the system's in its mount namespace, so nothing is made on the machine.

#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TransportTestSupport.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::transporttest {

class SSHServer {
public:
    // The host keys every server of this process uses, made on first use.
    struct HostKeys {
        TempDir dir;
        bool made = false;
        std::string privateKey(const std::string& type) const { return dir.file("host_" + type); }
        // The public key line ("<type> <base64> <comment>") that ssh-keygen wrote.
        std::string publicLine(const std::string& type) const {
            std::string line = readFile(privateKey(type) + ".pub");
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            return line;
        }
    };
    static const HostKeys& hostKeys() {
        // Filled in place: a TempDir cannot be moved out of a lambda.
        static HostKeys keys;
        static const bool filled = [](HostKeys& made) {
            const std::string keygen = executablePath({"ssh-keygen"});
            if (keygen.empty()) return false;
            made.made = true;
            for (const auto& [type, bits] : {std::pair<std::string, std::string>{"ed25519", ""},
                                             {"ecdsa", "256"}, {"rsa", "2048"}}) {
                std::string command = keygen + " -q -N '' -t " + type + (bits.empty() ? "" : " -b " + bits) +
                                      " -f " + made.privateKey(type) + " -C test-host";
                made.made = made.made && runShell(command) == 0;
            }
            return made.made;
        }(keys);
        (void)filled;
        return keys;
    }

    // An account with a password that sshd checks itself (its shadow entry) or, `throughPAM`, through
    // PAM's pam_unix, the only way it offers keyboard-interactive logins on Linux.
    struct Login {
        std::string user;
        std::string password;
        bool throughPAM = false;
    };
    // Why a login cannot be had on this machine, empty when it can: sshd's privilege separation sets its
    // groups and changes users, which only root may do (a user namespace of one's own forbids setgroups).
    static std::string loginUnavailable() {
        if (::geteuid() != 0) return "a server with accounts of its own needs root (sshd sets its groups)";
        if (executablePath({"unshare"}).empty()) return "needs unshare (util-linux) for a mount namespace";
        if (executablePath({"openssl"}).empty()) return "needs openssl to write the account's password hash";
        return {};
    }
    static std::string pamService() { return "/etc/pam.d/sshd"; }

    // extraConfig: further sshd_config lines (Ciphers, KexAlgorithms, RekeyLimit, ...).
    SSHServer(const TempDir& dir, const std::vector<std::string>& extraConfig, std::optional<Login> login = std::nullopt)
        : port(freeTCPPort()) {
        const std::string binary = executablePath({"sshd"});
        const HostKeys& keys = hostKeys();
        if (binary.empty() || !keys.made) return;
        const std::string name = "sshd-" + std::to_string(port);
        logFile = dir.file(name + ".log");
        std::string binds;
        if (login) {
            if (const std::string why = loginUnavailable(); !why.empty()) {
                dir.write(name + ".log", why + "\n");
                return;
            }
            // sshd's privilege-separation user must exist in the passwd it reads.
            if (!writePrivateAccounts(dir, {{login->user, 4711, login->password}, {"sshd", 4712, std::nullopt}})) {
                dir.write(name + ".log", "the account files could not be written\n");
                return;
            }
            for (const char* file : {"passwd", "group", "shadow"})
                binds += "mount --bind " + dir.file(file) + " /etc/" + file + " && ";
            if (login->throughPAM) {
                dir.write("pam-sshd", "auth required pam_unix.so\naccount required pam_unix.so\n"
                                      "session required pam_permit.so\npassword required pam_deny.so\n");
                binds += "mount --bind " + dir.file("pam-sshd") + " " + pamService() + " && ";
            }
        }
        std::string config = "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nPidFile none\nUsePAM " +
                             (login && login->throughPAM ? "yes" : "no") +
                             "\nStrictModes no\nLogLevel VERBOSE\nLoginGraceTime 120\n";
        for (const std::string type : {"ed25519", "ecdsa", "rsa"}) config += "HostKey " + keys.privateKey(type) + "\n";
        for (const auto& line : extraConfig) config += line + "\n";
        dir.write(name + ".conf", config);
        std::vector<std::string> argv{binary, "-D", "-e", "-f", dir.file(name + ".conf")};
        // As root, sshd wants its privilege-separation directory, which the system service makes at
        // boot: it gets one in a /run of its own (a mount namespace), so nothing is made on the machine.
        if (::geteuid() == 0) {
            const std::string unshare = executablePath({"unshare"});
            if (unshare.empty()) {
                dir.write(name + ".log", "sshd as root needs unshare (util-linux) for a /run of its own\n");
                return;
            }
            std::string command =
                "mount -t tmpfs -o mode=0755 muvelo-sshd /run && mkdir -m 0755 /run/sshd && " + binds + "exec";
            for (const auto& word : argv) command += " " + word;
            argv = {unshare, "--mount", "/bin/sh", "-c", command};
        }
        process = std::make_unique<ServerProcess>(argv, logFile);
        running = process->waitUntilListening(port);
    }

    std::string log() const { return readFile(logFile); }

    uint16_t port;
    std::string logFile;
    std::unique_ptr<ServerProcess> process;
    bool running = false;
};

} // namespace muvelo::transporttest
