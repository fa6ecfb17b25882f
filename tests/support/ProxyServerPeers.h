#pragma once

// Debian's proxy servers for interop tests, each started on 127.0.0.1 by the test on a free port with its
// configuration in a temporary folder: dante (SOCKS5), tinyproxy (HTTP CONNECT with Basic credentials,
// alice / s3cret), ss-server (Shadowsocks) and stunnel (TLS in front of another server), and the
// certificates stunnel serves; trojan (TLS with a certificate the test gives, a fallback port for wrong
// passwords); dnsmasq, a DNS server of fixed records.

#include "shared/options/ProxyKeyMaterial.h"
#include "tests/support/TransportTestSupport.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace muvelo::transporttest {

// The account dante checks username/password against. It exists only in the passwd and shadow files
// of dante's own user and mount namespace: nothing is made on the machine.
inline const char* const interopUser = "muvelo-socks";
inline const char* const interopPassword = "Pw-4711-socks";

// Empty when this machine lets a test make a user and mount namespace (the current user as its root)
// and bind a file of its own over one of /etc there; else why not, for the test to say when it skips.
inline const std::string& privateAccountsUnavailable() {
    static const std::string why = [] {
        const std::string unshare = executablePath({"unshare"});
        if (unshare.empty()) return std::string("needs unshare (util-linux) for a namespace with its own accounts");
        const TempDir probe;
        probe.write("passwd", "muvelo-probe:x:0:0::/:/bin/sh\n");
        if (runShell(unshare + " --user --map-root-user --mount sh -c 'mount --bind " + probe.file("passwd") +
                     " /etc/passwd && grep -q muvelo-probe /etc/passwd' >/dev/null 2>&1") != 0)
            return std::string("this kernel does not let a test make a user and mount namespace with its own accounts");
        if (executablePath({"openssl"}).empty()) return std::string("needs openssl to write the account's password hash");
        return std::string();
    }();
    return why;
}

// One account of a namespace's own passwd, group (one group of the same name and number) and shadow;
// without a password it cannot log in.
struct PrivateAccount {
    std::string name;
    int id = 0;
    std::optional<std::string> password;
};

// passwd, group and shadow in the test's folder holding root and the accounts, for binding over /etc in
// a mount namespace of the server's own. False when a password hash cannot be made.
inline bool writePrivateAccounts(const TempDir& dir, const std::vector<PrivateAccount>& accounts) {
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n", group = "root:x:0:\n", shadow = "root:*:19000:0:99999:7:::\n";
    for (const auto& account : accounts) {
        std::string hash = "*";
        if (account.password) {
            dir.write("password", *account.password + "\n");
            if (runShell("openssl passwd -6 -stdin < " + dir.file("password") + " > " + dir.file("hash")) != 0) return false;
            hash = readFile(dir.file("hash"));
            while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
            if (hash.empty()) return false;
        }
        const std::string id = std::to_string(account.id);
        passwd += account.name + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n";
        group += account.name + ":x:" + id + ":\n";
        shadow += account.name + ":" + hash + ":19000:0:99999:7:::\n";
    }
    dir.write("passwd", passwd);
    dir.write("group", group);
    dir.write("shadow", shadow);
    ::chmod(dir.file("shadow").c_str(), 0600);
    return true;
}

class DanteServer {
public:
    // With `hosts`, dante resolves names by that hosts file alone (it runs in a mount namespace of its
    // own, where the file stands for /etc/hosts; that needs root) and logs every connection it makes.
    // With a password it runs in a user and mount namespace of its own, whose passwd and shadow hold
    // interopUser (see privateAccountsUnavailable); its only user there is root. Without `relaysUDP` its
    // rules pass CONNECT alone, so that it refuses every UDP ASSOCIATE.
    DanteServer(const TempDir& dir, bool withPassword, const std::string& hosts = {}, bool relaysUDP = true)
        : port(freeTCPPort()) {
        const std::string binary = executablePath({"danted", "sockd"});
        if (binary.empty()) return;
        if (withPassword && !privateAccounts(dir)) return;
        const std::string logged = hosts.empty() ? "" : "\n log: connect\n";
        dir.write("danted.conf", "logoutput: " + dir.file("danted.log") + "\n"
                                 "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                                 "external: 127.0.0.1\n"
                                 "socksmethod: " + std::string(withPassword ? "username" : "none") + "\n"
                                 "clientmethod: none\n"
                                 "user.privileged: root\n"
                                 "user.unprivileged: " + std::string(withPassword ? "root" : "nobody") + "\n"
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect" +
                                     std::string(relaysUDP ? " udpassociate udpreply" : "") +
                                     logged + " }\n");
        std::vector<std::string> argv{binary, "-f", dir.file("danted.conf"), "-N", "1", "-p", dir.file("danted.pid")};
        if (!hosts.empty() || withPassword) {
            const std::string unshare = executablePath({"unshare"});
            if (unshare.empty() || (!withPassword && ::geteuid() != 0)) return;
            std::string command;
            if (!hosts.empty()) {
                dir.write("hosts", hosts);
                command += "mount --bind " + dir.file("hosts") + " /etc/hosts && ";
            }
            if (withPassword)
                for (const char* file : {"passwd", "group", "shadow"})
                    command += "mount --bind " + dir.file(file) + " /etc/" + file + " && ";
            command += "exec";
            for (const auto& word : argv) command += " " + word;
            argv = {unshare, "--mount", "/bin/sh", "-c", command};
            if (withPassword) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
        }
        process = std::make_unique<ServerProcess>(argv, dir.file("danted.out"));
        running = process->waitUntilListening(port);
    }
    uint16_t port;
    std::unique_ptr<ServerProcess> process;
    bool running = false;

private:
    static bool privateAccounts(const TempDir& dir) {
        if (!privateAccountsUnavailable().empty()) return false;
        return writePrivateAccounts(dir, {{interopUser, 4711, interopPassword}});
    }
};

class TinyproxyServer {
public:
    explicit TinyproxyServer(const TempDir& dir, int maxClients = 50) : port(freeTCPPort()) {
        const std::string binary = executablePath({"tinyproxy"});
        if (binary.empty()) return;
        dir.write("tinyproxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                        "\nListen 127.0.0.1\nTimeout 60\nMaxClients " + std::to_string(maxClients) +
                                        "\nAllow 127.0.0.1\n"
                                        "BasicAuth alice s3cret\nDisableViaHeader Yes\n");
        process = std::make_unique<ServerProcess>(std::vector<std::string>{binary, "-d", "-c", dir.file("tinyproxy.conf")},
                                                  dir.file("tinyproxy.out"));
        running = process->waitUntilListening(port);
    }
    uint16_t port;
    std::unique_ptr<ServerProcess> process;
    bool running = false;
};

// shadowsocks-libev's ss-server with one method and password, TCP and (with `udp`) its UDP relay on the
// same port.
class ShadowsocksLibevServer {
public:
    ShadowsocksLibevServer(const TempDir& dir, const std::string& method, const std::string& password, bool udp = false)
        : port(freeTCPPort()) {
        const std::string binary = executablePath({"ss-server"});
        if (binary.empty()) return;
        std::vector<std::string> argv{binary, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                                      "-m", method, "-t", "60"};
        if (udp) argv.push_back("-u");
        log = dir.file("ss-server-" + method + ".out");
        process = std::make_unique<ServerProcess>(argv, log);
        running = process->waitUntilListening(port);
    }
    uint16_t port;
    std::string log;  // what the server wrote, to show when it did not start
    std::unique_ptr<ServerProcess> process;
    bool running = false;
};

// A server certificate for proxy.test and a client key and certificate, made with the openssl tool.
struct InteropPKI {
    explicit InteropPKI(const TempDir& dir) {
        const std::string d = dir.file("");
        const std::string script =
            "cd " + d + " && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.crt "
            "-days 2 -subj /CN=proxy.test -addext subjectAltName=DNS:proxy.test >/dev/null 2>&1 && "
            "cat server.crt server.key > server.pem && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.crt "
            "-days 2 -subj /CN=muvelo-client >/dev/null 2>&1 && "
            "openssl x509 -in server.crt -outform DER -out server.der && "
            "openssl x509 -in client.crt -outform DER -out client.der && "
            "openssl ec -in client.key -outform DER -out client.sec1 >/dev/null 2>&1";
        ok = runShell(script) == 0;
        if (!ok) return;
        auto readBytes = [&](const std::string& name) {
            std::string s = readFile(dir.file(name));
            return Bytes(s.begin(), s.end());
        };
        serverDER = readBytes("server.der");
        const Bytes sec1 = readBytes("client.sec1");
        // SEC1 for P-256: the scalar at 7 (32 bytes), the public point at 56 (65 bytes).
        ok = sec1.size() == 121;
        if (!ok) return;
        client.kind = ProxyKeyMaterial::Kind::p256;
        client.privateKey.assign(sec1.begin() + 56, sec1.begin() + 121);
        client.privateKey.insert(client.privateKey.end(), sec1.begin() + 7, sec1.begin() + 39);
        client.certificateChain = {readBytes("client.der")};
    }
    bool ok = false;
    Bytes serverDER;
    ProxyKeyMaterial client;
};

class StunnelServer {
public:
    StunnelServer(const TempDir& dir, uint16_t backend, bool requireClientCertificate) : port(freeTCPPort()) {
        const std::string binary = executablePath({"stunnel4", "stunnel"});
        if (binary.empty()) return;
        std::string conf = "foreground = yes\npid =\n[https]\naccept = 127.0.0.1:" + std::to_string(port) +
                           "\nconnect = 127.0.0.1:" + std::to_string(backend) + "\ncert = " + dir.file("server.pem") +
                           "\n";
        if (requireClientCertificate) conf += "verifyPeer = yes\nCAfile = " + dir.file("client.crt") + "\n";
        const std::string name = requireClientCertificate ? "stunnel-client-cert.conf" : "stunnel.conf";
        dir.write(name, conf);
        process = std::make_unique<ServerProcess>(std::vector<std::string>{binary, dir.file(name)},
                                                  dir.file(name + ".out"));
        running = process->waitUntilListening(port);
    }
    uint16_t port;
    std::unique_ptr<ServerProcess> process;
    bool running = false;
};

// trojan serving TLS with the given certificate chain and key; a connection whose request does not
// carry the password goes on to the fallback port, as trojan does with every stranger.
class TrojanServer {
public:
    TrojanServer(const TempDir& dir, const std::string& password, const std::string& certificateChain,
                 const std::string& key, uint16_t fallbackPort)
        : port(freeTCPPort()) {
        const std::string binary = executablePath({"trojan"});
        if (binary.empty()) return;
        dir.write("trojan.json", R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                                     std::to_string(port) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                                     std::to_string(fallbackPort) + R"(, "password": [")" + password +
                                     R"("], "log_level": 1, "ssl": {"cert": ")" + certificateChain + R"(", "key": ")" +
                                     key + R"(", "alpn": ["http/1.1"], "session_ticket": false}})");
        process = std::make_unique<ServerProcess>(std::vector<std::string>{binary, "-c", dir.file("trojan.json")},
                                                  dir.file("trojan.out"));
        running = process->waitUntilListening(port);
    }
    uint16_t port;
    std::unique_ptr<ServerProcess> process;
    bool running = false;
};

// dnsmasq answering fixed A records (name, IPv4 address) over UDP and TCP on one address and port,
// asking no other server; port 53 needs root.
class DnsmasqServer {
public:
    DnsmasqServer(const TempDir& dir, std::string address, uint16_t port,
                  const std::vector<std::pair<std::string, std::string>>& records)
        : address(std::move(address)), port(port) {
        const std::string binary = executablePath({"dnsmasq"});
        if (binary.empty()) return;
        std::vector<std::string> argv{binary, "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                      "--conf-file=/dev/null", "--bind-interfaces", "--listen-address=" + this->address,
                                      "--port=" + std::to_string(port), "--pid-file=" + dir.file("dnsmasq.pid"),
                                      "--log-queries", "--log-facility=" + dir.file("dnsmasq.log")};
        if (::geteuid() == 0) argv.push_back("--user=root");
        for (const auto& [name, ip] : records) argv.push_back("--host-record=" + name + "," + ip);
        process = std::make_unique<ServerProcess>(argv, dir.file("dnsmasq.out"));
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!running && std::chrono::steady_clock::now() < giveUp) {
            running = accepts();
            if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string address;
    uint16_t port;
    std::unique_ptr<ServerProcess> process;
    bool running = false;

private:
    bool accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
};

} // namespace muvelo::transporttest
