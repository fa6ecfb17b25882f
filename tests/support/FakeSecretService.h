#pragma once

// Header-only; include as "tests/support/FakeSecretService.h". A Secret Service of the test's own
// (tests/support/fake_secret_service.py, run by Debian's python3 with python3-gi) on a test's private
// session bus, in the keyring state the test chooses: locked, hidden until revealed, prompts dismissed,
// no default collection, no collection at all. Its items are kept in a file in the test's folder, so
// a restart finds them again. Programs that include it link sd-bus.

#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TempDir.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace muvelo::testsupport {

class FakeSecretService {
public:
    struct Options {
        // "name" or "name=alias", comma separated; read only when the state file is new.
        std::string collections = "login=default";
        bool locked = false;        // every collection starts locked
        bool hidden = false;        // no collection shows until reveal()
        int dismiss = 0;            // the next prompts dismissed
        bool promptCreate = false;  // creating a collection asks through a prompt
        bool hideLocked = false;    // searches leave out locked collections' items
        bool silent = false;        // owns the name and answers no call
        // Owns the name and answers, but "fail": with errors, "garbage": with values of the wrong types,
        // "held": only once control("Answer") is called, "lie": every secret as bytes that are no one's.
        std::string misbehave;
    };

    static constexpr const char* python = "/usr/bin/python3";

    // Whether Debian's python3 with GLib's introspection is there to run the fake.
    static bool available() { return runCommand({python, "-c", "from gi.repository import Gio, GLib"}).exitCode == 0; }

    FakeSecretService(const TempDir& dir, const PrivateSessionBus& bus, Options options)
        : bus_(bus), state_(dir.file("fake-secrets.json")) {
        sd_bus_new(&client_);
        sd_bus_set_address(client_, bus.address().c_str());
        sd_bus_set_bus_client(client_, 1);
        sd_bus_start(client_);
        start(options);
    }
    ~FakeSecretService() {
        stop();
        sd_bus_flush_close_unref(client_);
    }
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;

    // Whether it owns org.freedesktop.secrets.
    bool running() const { return running_; }

    // Ends the daemon and waits until the bus has let go of its name.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            eventually([&] { return !owned(); });
        }
        running_ = false;
    }

    // Starts it again on the same state file (or for the first time).
    bool start(Options options) {
        stop();
        std::vector<std::string> argv = {python, std::string(MUVELO_SOURCE_DIR) + "/tests/support/fake_secret_service.py",
                                          "--bus", bus_.address(), "--state", state_, "--collections", options.collections,
                                          "--dismiss", std::to_string(options.dismiss)};
        if (options.locked) argv.push_back("--locked");
        if (options.hidden) argv.push_back("--hidden");
        if (options.promptCreate) argv.push_back("--prompt-create");
        if (options.hideLocked) argv.push_back("--hide-locked");
        if (options.silent) argv.insert(argv.end(), {"--hang", "reply"});
        if (!options.misbehave.empty()) argv.insert(argv.end(), {"--misbehave", options.misbehave});
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        running_ = pid_ > 0 && eventually([&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;  // ended: it will never own the name
            }
            return owned();
        }) && pid_ > 0;
        return running_;
    }

    // The control calls: "Reveal", "LockAll", "UnlockAll", "Answer" (what a held keyring kept, and all
    // later calls); "Dismiss" takes how many prompts.
    bool control(const char* method, std::optional<unsigned> count = std::nullopt) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = count ? sd_bus_call_method(client_, "org.freedesktop.secrets", "/org/muvelo/test/control",
                                                 "org.muvelo.test.SecretControl", method, &error, &reply, "u", *count)
                            : sd_bus_call_method(client_, "org.freedesktop.secrets", "/org/muvelo/test/control",
                                                 "org.muvelo.test.SecretControl", method, &error, &reply, "");
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return r >= 0;
    }

    // Its collections as it keeps them: {name: {"aliases": [...], "locked": b, "items": {id: {"attributes",
    // "secret" in Base64, ...}}}}.
    nlohmann::json collections() const {
        auto state = nlohmann::json::parse(readWholeFile(state_), nullptr, false);
        return state.is_object() ? state.value("collections", nlohmann::json::object()) : nlohmann::json::object();
    }

    // Every kept item whose attributes include service and account: (collection, secret in Base64).
    std::vector<std::pair<std::string, std::string>> items(const std::string& service, const std::string& account) const {
        std::vector<std::pair<std::string, std::string>> found;
        const nlohmann::json all = collections();
        for (const auto& [name, collection] : all.items()) {
            if (!collection.is_object() || !collection.contains("items")) continue;
            for (const auto& [id, item] : collection["items"].items()) {
                const nlohmann::json attributes = item.value("attributes", nlohmann::json::object());
                if (attributes.value("service", "") == service && attributes.value("account", "") == account) {
                    found.emplace_back(name, item.value("secret", ""));
                }
            }
        }
        return found;
    }

private:
    bool owned() const {
        sd_bus_message* reply = nullptr;
        int owned = 0;
        if (sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               nullptr, &reply, "s", "org.freedesktop.secrets") >= 0) {
            sd_bus_message_read(reply, "b", &owned);
            sd_bus_message_unref(reply);
        }
        return owned != 0;
    }

    const PrivateSessionBus& bus_;
    std::string state_;
    sd_bus* client_ = nullptr;
    pid_t pid_ = -1;
    bool running_ = false;
};

} // namespace muvelo::testsupport
