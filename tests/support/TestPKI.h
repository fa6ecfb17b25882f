#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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

namespace pkidetail {

inline void makePKI(const std::string& dir) {
    std::string command = std::string("sh ") + MUVELO_SOURCE_DIR + "/tests/support/make-certs.sh " + dir;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-certs.sh failed");
}

// A PKI of its own for this process, removed when it exits.
inline std::string processPKI() {
    char pattern[] = "/tmp/muvelo-pki-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp for the test PKI");
    static char removal[64];
    std::snprintf(removal, sizeof removal, "rm -rf %s", pattern);
    std::atexit([] { (void)std::system(removal); });
    makePKI(pattern);
    return pattern;
}

inline time_t modified(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The PKI the test programs of one build share under `root`: `root`/current names the latest one. Made
// again when it is a day old (its certificates last 30 days) or make-certs.sh changed since; one made
// before is removed two days on, when no process can still be using it.
inline std::string sharedPKI(const std::string& root) {
    ::mkdir(root.c_str(), 0755);
    const int lock = ::open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("lock for the test PKI in " + root);
    const time_t now = std::time(nullptr);
    const time_t script = modified(std::string(MUVELO_SOURCE_DIR) + "/tests/support/make-certs.sh");
    char name[64] = {};
    std::string dir;
    if (::readlink((root + "/current").c_str(), name, sizeof name - 1) > 0) {
        const time_t made = modified(root + "/" + name + "/complete");
        if (made != 0 && made >= script && now - made < 24 * 3600) dir = root + "/" + name;
    }
    if (dir.empty()) {
        std::string pattern = root + "/pki-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp for the test PKI in " + root);
        makePKI(pattern);
        std::ofstream(pattern + "/complete").put('\n');
        const std::string link = root + "/current." + std::to_string(::getpid());
        const std::string base = pattern.substr(root.size() + 1);
        ::unlink(link.c_str());
        if (::symlink(base.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), (root + "/current").c_str()) != 0)
            throw std::runtime_error("could not publish the test PKI in " + root);
        if (DIR* entries = ::opendir(root.c_str())) {
            while (const dirent* entry = ::readdir(entries)) {
                const std::string old = entry->d_name;
                if (old.rfind("pki-", 0) == 0 && old != base && now - modified(root + "/" + old) > 2 * 24 * 3600)
                    (void)std::system(("rm -rf '" + root + "/" + old + "'").c_str());
            }
            ::closedir(entries);
        }
        dir = pattern;
    }
    ::close(lock);
    return dir;
}

}  // namespace pkidetail

// The test PKI, made by make-certs.sh. Its root CA is the process's trust store (SSL_CERT_FILE), set
// before any TLS object exists. Every test case runs as a process of its own and making the PKI takes
// about half a CPU-second (some fifty runs of openssl), so the test programs of a build share one in its
// folder (MUVELO_TEST_PKI_ROOT); elsewhere each process makes its own.
inline const std::string& pkiDirectory() {
    static const std::string dir = [] {
#ifdef MUVELO_TEST_PKI_ROOT
        std::string d = pkidetail::sharedPKI(MUVELO_TEST_PKI_ROOT);
#else
        std::string d = pkidetail::processPKI();
#endif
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
