#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Bytes.h"

extern char** environ;

namespace muvelo::test {

// The test PKI, made once per process by make-certs.sh in a fresh directory. Its root CA is the
// process's trust store (SSL_CERT_FILE), set before any TLS object exists.
inline const std::string& pkiDirectory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/muvelo-pki-XXXXXX";
        std::string d = mkdtemp(pattern);
        static char removal[64];
        std::snprintf(removal, sizeof removal, "rm -rf %s", pattern);
        std::atexit([] { (void)std::system(removal); });
        std::string command = std::string("sh ") + MUVELO_SOURCE_DIR + "/tests/support/make-certs.sh " + d;
        if (std::system(command.c_str()) != 0) throw std::runtime_error("make-certs.sh failed");
        setenv("SSL_CERT_FILE", (d + "/root.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", d.c_str(), 1);
        return d;
    }();
    return dir;
}

inline std::string pkiPath(const std::string& name) { return pkiDirectory() + "/" + name; }

inline Bytes pkiBytes(const std::string& name) {
    std::ifstream in(pkiPath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `openssl s_server` on 127.0.0.1 with a free port, echoing each line reversed (-rev).
class OpenSSLServer {
public:
    explicit OpenSSLServer(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-rev"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, raw.data(), environ) != 0)
            throw std::runtime_error("spawn openssl");
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd_ = out[0];
        std::string line;
        char c;
        while (read(fd_, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            output_ += line + "\n";
            if (line.rfind("ACCEPT ", 0) == 0) {
                port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
                break;
            }
            line.clear();
        }
        if (port_ == 0) throw std::runtime_error("s_server did not start: " + output_);
        drain_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
                std::lock_guard lock(mutex_);
                output_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~OpenSSLServer() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        drain_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    pid_t pid_ = 0;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::string output_;
    std::thread drain_;
};

}  // namespace muvelo::test
