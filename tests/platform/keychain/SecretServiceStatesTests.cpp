#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeSecretService.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace muvelo::platform::keychain {
namespace {

using testsupport::FakeSecretService;
using testsupport::TempDir;

const Bytes storeKey{'k', 0x00, 0x01, 0xfe};
const Bytes otherKey{'n', 'e', 'w'};

// Counts the watch's calls; they come on the watch's own thread.
struct WatchCount {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<void> token;
    explicit WatchCount(Keychain& keychain) : token(keychain.watchAvailability([calls = calls] { ++*calls; })) {}
    int seen() const { return calls->load(); }
};

// Sets and unsets variables of the process's environment until it goes.
class EnvironmentOverride {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* previous = ::getenv(name);
        saved_.push_back({name, previous ? std::optional<std::string>(previous) : std::nullopt});
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvironmentOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A private session bus of the test's own that is the process's session bus while it lives.
struct OwnSessionBus {
    testsupport::PrivateSessionBus bus;
    explicit OwnSessionBus(const TempDir& dir) : bus(dir) { bus.becomeSessionBus(); }
};

// Starts a bus of the test's own, forked away, on which org.freedesktop.secrets is activated by running
// `exec`; its pid goes to activating.pid, where EndsForkedBus finds it. Its address, or empty.
std::string startActivatingBus(const TempDir& dir, const std::string& exec) {
    std::filesystem::create_directories(dir.file("services"));
    std::ofstream(dir.file("services/secrets.service")) << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << exec << "\n";
    std::ofstream(dir.file("activating.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
           "<listen>unix:dir=" << dir.path() << "</listen><servicedir>" << dir.file("services")
        << "</servicedir><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    const auto started = testsupport::runCommand(
        {"dbus-daemon", "--config-file=" + dir.file("activating.conf"), "--fork", "--print-address=1", "--print-pid=1"});
    const auto newline = started.output.find('\n');
    if (newline == std::string::npos) return {};
    std::ofstream(dir.file("activating.pid")) << started.output.substr(newline + 1);
    return started.output.substr(0, newline);
}

// A bus a case forked away ends with the case, however the case ends.
struct EndsForkedBus {
    const TempDir& dir;
    ~EndsForkedBus() {
        if (std::filesystem::exists(dir.file("activating.pid"))) {
            testsupport::runShell("kill " + testsupport::readWholeFile(dir.file("activating.pid")));
        }
    }
};

// The processes whose environment holds `entry` ("NAME=value"), this one apart.
std::vector<pid_t> processesWithEnvironment(const std::string& entry) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        std::ifstream environ(process.path() / "environ", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(environ)), {});
        for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
            if (text.compare(at, end - at, entry) == 0) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// What a case starts (a bus forked away, what an autolaunch or an activation starts) gets `marker`
// ("NAME=value") in its environment; this process adopts it once its parent goes, and ends and reaps it
// at the end, so the case leaves no process behind, running or not.
class ProcessesOfTheCase {
public:
    explicit ProcessesOfTheCase(std::string marker) : marker_(std::move(marker)) { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~ProcessesOfTheCase() {
        end();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    ProcessesOfTheCase(const ProcessesOfTheCase&) = delete;
    ProcessesOfTheCase& operator=(const ProcessesOfTheCase&) = delete;

    // Ends them; whether none is left then.
    bool end() {
        for (const pid_t pid : processesWithEnvironment(marker_)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);  // those adopted; others are not this process's to reap
        }
        // Those that ended by themselves once adopted.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return testsupport::eventually([&] { return processesWithEnvironment(marker_).empty(); });
    }

private:
    std::string marker_;
};

// An X server of the test's own (Xvfb) on a display number it picks free; number() is empty when it did
// not start.
class OwnDisplay {
public:
    explicit OwnDisplay(const TempDir& dir) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string log = dir.file("xvfb.log");
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (logFd >= 0) ::dup2(logFd, 2);
            ::dup2(out[1], 9);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "9", "-nolisten", "tcp", "-screen", "0", "320x240x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Xvfb writes the display's number once it takes connections.
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') number_ += c;
        ::close(out[0]);
    }
    ~OwnDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    const std::string& number() const { return number_; }

private:
    pid_t pid_ = -1;
    std::string number_;
};

// The one item the fake keeps for the store's key: where it is and that it is the first key.
void expectOnlyTheFirstKey(const FakeSecretService& secrets, const std::string& collection) {
    const auto kept = secrets.items("store", "key");
    ASSERT_EQ(kept.size(), 1u) << secrets.collections().dump();
    EXPECT_EQ(kept[0].first, collection);
    EXPECT_EQ(kept[0].second, base64Encoded(storeKey));
}

// A keyring as desktops leave it between two launches: the first launch stores the key; the daemon
// restarts in another state; the second launch must find the key, or be told to ask again later,
// and never lose or replace it.
struct RestartCase {
    const char* name;
    FakeSecretService::Options first;
    FakeSecretService::Options second;
    // What a read, an add and a delete answer after the restart, before `resolve`.
    OSStatus meanwhile;
    // What makes the key readable: nothing (the next prompt is accepted), or a change of the keyring's.
    std::function<void(FakeSecretService&)> resolve;
    const char* collection;  // where the key is kept
};

TEST(SecretServiceStatesTest, NoKeyringStateBetweenTwoLaunchesLosesOrReplacesTheKey) {
    if (!FakeSecretService::available()) GTEST_SKIP() << "python3 with python3-gi is missing (scripts/setup installs them)";
    const std::vector<RestartCase> cases = {
        {"a default collection", {}, {}, errSecSuccess, nullptr, "login"},
        {"only a login collection", {.collections = "login"}, {}, errSecSuccess, nullptr, "login"},
        {"only a collection that is neither", {.collections = "session"}, {}, errSecSuccess, nullptr, "defaultkeyring"},
        {"a creation that asks first", {.collections = "session", .promptCreate = true}, {}, errSecSuccess, nullptr, "defaultkeyring"},
        {"locked, three prompts dismissed, then one accepted", {}, {.locked = true, .dismiss = 3}, errSecInteractionNotAllowed, nullptr,
         "login"},
        {"locked, unlock refused until unlocked elsewhere", {}, {.locked = true, .dismiss = 1000}, errSecInteractionNotAllowed,
         [](FakeSecretService& s) { ASSERT_TRUE(s.control("UnlockAll")); }, "login"},
        {"the collections not yet shown", {}, {.hidden = true}, errSecInteractionNotAllowed,
         [](FakeSecretService& s) { ASSERT_TRUE(s.control("Reveal")); }, "login"},
        {"not yet shown, then shown locked, then unlocked", {}, {.locked = true, .hidden = true, .dismiss = 1000},
         errSecInteractionNotAllowed,
         [](FakeSecretService& s) {
             ASSERT_TRUE(s.control("Reveal"));
             ASSERT_TRUE(s.control("UnlockAll"));
         },
         "login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OwnSessionBus own(dir);
        ASSERT_FALSE(own.bus.address().empty());
        FakeSecretService secrets(dir, own.bus, c.first);
        ASSERT_TRUE(secrets.running());

        {
            SecretServiceKeychain first;
            EXPECT_EQ(first.copyMatching("store", "key").status, errSecItemNotFound);
            EXPECT_EQ(first.addItem("store", "key", storeKey), errSecSuccess);
            EXPECT_EQ(first.addItem("store", "key", otherKey), errSecDuplicateItem);
            EXPECT_EQ(first.copyMatching("store", "key").data, storeKey);
            EXPECT_EQ(first.store().kind, KeychainStoreKind::secretService);
        }
        expectOnlyTheFirstKey(secrets, c.collection);

        SecretServiceKeychain second;
        WatchCount watch(second);
        ASSERT_TRUE(watch.token);
        secrets.stop();
        ASSERT_TRUE(secrets.start(c.second));
        EXPECT_TRUE(testsupport::eventually([&] { return watch.seen() > 0; })) << "the service's return went unseen";
        const int beforeResolve = watch.seen();

        const KeychainRead read = second.copyMatching("store", "key");
        EXPECT_EQ(read.status, c.meanwhile);
        if (c.meanwhile == errSecSuccess) {
            EXPECT_EQ(read.data, storeKey);
        } else {
            EXPECT_FALSE(read.data);
            EXPECT_EQ(second.addItem("store", "key", otherKey), c.meanwhile);
            EXPECT_EQ(second.deleteItem("store", "key"), c.meanwhile);
            EXPECT_FALSE(second.usesFallback());
        }
        expectOnlyTheFirstKey(secrets, c.collection);

        if (c.resolve) {
            c.resolve(secrets);
            EXPECT_TRUE(testsupport::eventually([&] { return watch.seen() > beforeResolve; })) << "the change went unseen";
        }
        EXPECT_EQ(second.copyMatching("store", "key").data, storeKey);
        EXPECT_EQ(second.addItem("store", "key", otherKey), errSecDuplicateItem);
        // An unlock by a prompt is seen too.
        if (c.second.locked) { EXPECT_TRUE(testsupport::eventually([&] { return watch.seen() > beforeResolve; })); }
        expectOnlyTheFirstKey(secrets, c.collection);
    }
}

// An add where the item is new: where it goes, and what stops it.
struct AddCase {
    const char* name;
    FakeSecretService::Options keyring;
    OSStatus added;
    const char* collection;  // where it goes, with errSecSuccess
    OSStatus readAfter;      // what a read answers then
};

TEST(SecretServiceStatesTest, AnAddGoesToTheDefaultThenTheLoginCollectionAndWaitsWhereItCannotBeMade) {
    if (!FakeSecretService::available()) GTEST_SKIP() << "python3 with python3-gi is missing (scripts/setup installs them)";
    const std::vector<AddCase> cases = {
        {"a default alias on another collection", {.collections = "login,work=default"}, errSecSuccess, "work", errSecSuccess},
        {"a login collection beside another", {.collections = "session,login"}, errSecSuccess, "login", errSecSuccess},
        {"a locked default collection, its prompt accepted", {.locked = true}, errSecSuccess, "login", errSecSuccess},
        // The read's own unlock is accepted: nothing there is an answer then.
        {"a locked default collection, its prompt dismissed", {.locked = true, .dismiss = 1}, errSecInteractionNotAllowed, nullptr,
         errSecItemNotFound},
        {"a collection to make, its prompt dismissed", {.collections = "session", .dismiss = 1, .promptCreate = true},
         errSecInteractionNotAllowed, nullptr, errSecItemNotFound},
        // Nothing shown holds it, but nothing says it is absent either.
        {"no collection at all", {.collections = ""}, errSecInteractionNotAllowed, nullptr, errSecInteractionNotAllowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OwnSessionBus own(dir);
        ASSERT_FALSE(own.bus.address().empty());
        FakeSecretService secrets(dir, own.bus, c.keyring);
        ASSERT_TRUE(secrets.running());
        const auto collectionsBefore = secrets.collections().size();

        SecretServiceKeychain keychain(std::make_shared<FileKeychain>(dir.file("keychain.json")));
        EXPECT_EQ(keychain.addItem("store", "key", storeKey), c.added);
        EXPECT_FALSE(keychain.usesFallback());
        EXPECT_FALSE(std::filesystem::exists(dir.file("keychain.json"))) << "nothing goes to the file store while the service runs";
        EXPECT_EQ(keychain.copyMatching("store", "key").status, c.readAfter);
        if (c.added == errSecSuccess) {
            expectOnlyTheFirstKey(secrets, c.collection);
            EXPECT_EQ(keychain.copyMatching("store", "key").data, storeKey);
        } else {
            EXPECT_TRUE(secrets.items("store", "key").empty());
            EXPECT_EQ(secrets.collections().size(), collectionsBefore);
        }
    }
}

// A service that leaves a locked collection's items out of its searches shows nothing for the key while
// it is locked: a read and an add unlock (one prompt each) and look again, and never take that for
// "not found".
struct HiddenCase {
    const char* name;
    bool keyKept;                        // whether the key is there, locked away
    FakeSecretService::Options keyring;  // as the daemon comes back
    OSStatus read;
    OSStatus added;                      // an add of another key after that read
    std::function<void(FakeSecretService&)> resolve;
};

TEST(SecretServiceStatesTest, WhatALockedCollectionHidesIsReadOrAskedAgainLaterNeverTakenForAbsent) {
    if (!FakeSecretService::available()) GTEST_SKIP() << "python3 with python3-gi is missing (scripts/setup installs them)";
    const std::vector<HiddenCase> cases = {
        {"its unlock accepted", true, {.locked = true, .hideLocked = true}, errSecSuccess, errSecDuplicateItem, nullptr},
        // The read asked once: the add's own unlock is the next prompt, and accepted.
        {"one unlock dismissed", true, {.locked = true, .dismiss = 1, .hideLocked = true}, errSecInteractionNotAllowed,
         errSecDuplicateItem, nullptr},
        {"every unlock dismissed until unlocked elsewhere", true, {.locked = true, .dismiss = 1000, .hideLocked = true},
         errSecInteractionNotAllowed, errSecInteractionNotAllowed, [](FakeSecretService& s) { ASSERT_TRUE(s.control("UnlockAll")); }},
        {"nothing locked and nothing there", false, {.hideLocked = true}, errSecItemNotFound, errSecSuccess, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OwnSessionBus own(dir);
        ASSERT_FALSE(own.bus.address().empty());
        FakeSecretService secrets(dir, own.bus, {});
        ASSERT_TRUE(secrets.running());
        if (c.keyKept) { ASSERT_EQ(SecretServiceKeychain().addItem("store", "key", storeKey), errSecSuccess); }
        ASSERT_TRUE(secrets.start(c.keyring));

        SecretServiceKeychain keychain;
        const KeychainRead read = keychain.copyMatching("store", "key");
        EXPECT_EQ(read.status, c.read);
        EXPECT_EQ(read.data, c.read == errSecSuccess ? std::optional<Bytes>(storeKey) : std::nullopt);
        EXPECT_EQ(keychain.addItem("store", "key", otherKey), c.added);
        if (c.resolve) c.resolve(secrets);
        if (c.keyKept) {
            expectOnlyTheFirstKey(secrets, "login");
            EXPECT_EQ(keychain.copyMatching("store", "key").data, storeKey);
        } else {
            EXPECT_EQ(keychain.copyMatching("store", "key").data, otherKey);
            EXPECT_EQ(secrets.items("store", "key").size(), 1u);
        }
        EXPECT_FALSE(keychain.usesFallback());
    }
}

TEST(SecretServiceStatesTest, WhatTheFileStoreKeptIsReadWhileTheServiceShowsNoCollection) {
    if (!FakeSecretService::available()) GTEST_SKIP() << "python3 with python3-gi is missing (scripts/setup installs them)";
    TempDir dir;
    OwnSessionBus own(dir);
    ASSERT_FALSE(own.bus.address().empty());
    FakeSecretService secrets(dir, own.bus, {.collections = ""});
    ASSERT_TRUE(secrets.running());
    auto file = std::make_shared<FileKeychain>(dir.file("keychain.json"));
    ASSERT_EQ(file->addItem("store", "key", storeKey), errSecSuccess);

    SecretServiceKeychain keychain(file);
    EXPECT_EQ(keychain.copyMatching("store", "key").data, storeKey);
    EXPECT_EQ(keychain.addItem("store", "key", otherKey), errSecDuplicateItem);
    EXPECT_EQ(keychain.copyMatching("store", "other").status, errSecInteractionNotAllowed);
    EXPECT_EQ(file->copyMatching("store", "key").data, storeKey);
    EXPECT_EQ(keychain.store().kind, KeychainStoreKind::secretService);
}

TEST(SecretServiceStatesTest, AWatchDroppedByItsOwnCallOrBeforeAnyChangeEndsCleanly) {
    if (!FakeSecretService::available()) GTEST_SKIP() << "python3 with python3-gi is missing (scripts/setup installs them)";
    TempDir dir;
    OwnSessionBus own(dir);
    ASSERT_FALSE(own.bus.address().empty());
    FakeSecretService secrets(dir, own.bus, {});
    ASSERT_TRUE(secrets.running());
    SecretServiceKeychain keychain;

    EXPECT_TRUE(keychain.watchAvailability([] {}));  // made and dropped at once

    std::shared_ptr<void> token;
    std::atomic<int> calls{0};
    std::atomic<bool> dropped{false};
    token = keychain.watchAvailability([&] {
        ++calls;
        token.reset();
        dropped = true;
    });
    ASSERT_TRUE(token);
    ASSERT_TRUE(secrets.control("LockAll"));
    ASSERT_TRUE(testsupport::eventually([&] { return dropped.load(); }));
    ASSERT_TRUE(secrets.control("UnlockAll"));
    // A later change is not told: the token is gone. Seen through a second watch that is told.
    WatchCount later(keychain);
    ASSERT_TRUE(secrets.control("LockAll"));
    EXPECT_TRUE(testsupport::eventually([&] { return later.seen() > 0; }));
    EXPECT_EQ(calls.load(), 1);
}

// Where GLib cannot reach a session bus (none given, no dbus-launch to start one, or one that fails),
// or reaches one on which the Secret Service cannot be started, the file store holds the items.
struct MissingCase {
    const char* name;
    std::function<void(const TempDir&, EnvironmentOverride&)> prepare;
    bool busThere;  // whether a watch can still be made
};

TEST(SecretServiceStatesTest, WithoutABusOrAStartableServiceTheFileStoreHoldsTheItems) {
    const bool dbusLaunchInstalled = testsupport::haveTool("dbus-launch");
    std::vector<MissingCase> cases = {
        {"no bus address and no display to autolaunch on",
         [](const TempDir&, EnvironmentOverride& env) { env.set("DISPLAY", std::nullopt); }, false},
        {"dbus-launch hidden from PATH",
         [](const TempDir& dir, EnvironmentOverride& env) {
             std::filesystem::create_directories(dir.file("empty-bin"));
             env.set("DISPLAY", ":31999");
             env.set("PATH", dir.file("empty-bin"));
         },
         false},
        {"a dbus-launch that fails",
         [](const TempDir& dir, EnvironmentOverride& env) {
             std::filesystem::create_directories(dir.file("failing-bin"));
             std::ofstream(dir.file("failing-bin/dbus-launch")) << "#!/bin/sh\nexit 1\n";
             ::chmod(dir.file("failing-bin/dbus-launch").c_str(), 0755);
             env.set("DISPLAY", ":31999");
             env.set("PATH", dir.file("failing-bin") + ":/usr/bin:/bin");
         },
         false},
        {"a bus whose Secret Service fails to start",
         [](const TempDir& dir, EnvironmentOverride& env) {
             const std::string address = startActivatingBus(dir, "/bin/false");
             ASSERT_FALSE(address.empty());
             env.set("DBUS_SESSION_BUS_ADDRESS", address);
         },
         true},
    };
    // Where dbus-launch is installed it is the one GLib runs, and it finds no display to start a bus for.
    if (dbusLaunchInstalled) {
        cases.push_back({"the installed dbus-launch with no display there",
                         [](const TempDir&, EnvironmentOverride& env) { env.set("DISPLAY", ":31999"); }, false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ProcessesOfTheCase processes("MUVELO_KEYCHAIN_CASE=" + dir.path());
        {
            const EndsForkedBus endsForkedBus{dir};
            EnvironmentOverride env;
            env.set("MUVELO_KEYCHAIN_CASE", dir.path());
            env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
            // GLib takes $XDG_RUNTIME_DIR/bus before dbus-launch: a folder with none.
            env.set("XDG_RUNTIME_DIR", dir.path());
            c.prepare(dir, env);

            const auto path = dir.file("data/keychain.json");
            SecretServiceKeychain keychain(std::make_shared<FileKeychain>(path));
            EXPECT_EQ(keychain.addItem("store", "key", storeKey), errSecSuccess);
            EXPECT_TRUE(keychain.usesFallback());
            const KeychainStore store = keychain.store();
            EXPECT_EQ(store.kind, KeychainStoreKind::file);
            EXPECT_EQ(store.path, path);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(keychain.copyMatching("store", "key").data, storeKey);
            EXPECT_EQ(keychain.addItem("store", "key", otherKey), errSecDuplicateItem);
            EXPECT_EQ(static_cast<bool>(keychain.watchAvailability([] {})), c.busThere);

            SecretServiceKeychain without;
            EXPECT_EQ(without.copyMatching("store", "key").status, errSecNotAvailable);
            EXPECT_EQ(without.store().kind, KeychainStoreKind::none);
        }
        EXPECT_TRUE(processes.end()) << "a process of the case was left running";
    }
    if (!dbusLaunchInstalled) std::cout << "dbus-launch is not installed here: its own branch was not run\n";
}

// A Secret Service that never answers costs a call its own deadline, not D-Bus's 25 s for each message,
// and says nothing of the items: unavailable for that call, with nothing made anywhere, nothing taken
// for missing, and what the file store kept still read.
struct SilentCase {
    const char* name;
    // Makes the silent service the session bus's; what it starts it keeps in `bus` and `secrets`.
    std::function<void(const TempDir&, EnvironmentOverride&, std::optional<OwnSessionBus>&, std::optional<FakeSecretService>&)> prepare;
    bool readsKept;  // whether an item the file store kept is read too
};

TEST(SecretServiceStatesTest, AServiceThatNeverAnswersIsUnavailableForThatCallWithinItsDeadline) {
    if (!FakeSecretService::available()) GTEST_SKIP() << "python3 with python3-gi is missing (scripts/setup installs them)";
    const std::vector<SilentCase> cases = {
        {"it owns its name and answers no call",
         [](const TempDir& dir, EnvironmentOverride&, std::optional<OwnSessionBus>& bus, std::optional<FakeSecretService>& secrets) {
             bus.emplace(dir);
             ASSERT_FALSE(bus->bus.address().empty());
             secrets.emplace(dir, bus->bus, FakeSecretService::Options{.silent = true});
             ASSERT_TRUE(secrets->running());
         },
         true},
        {"its activation never ends",
         [](const TempDir& dir, EnvironmentOverride& env, std::optional<OwnSessionBus>&, std::optional<FakeSecretService>&) {
             const std::string address =
                 startActivatingBus(dir, std::string(FakeSecretService::python) + " " + MUVELO_SOURCE_DIR +
                                             "/tests/support/fake_secret_service.py --hang name --state " + dir.file("unused.json"));
             ASSERT_FALSE(address.empty());
             env.set("DBUS_SESSION_BUS_ADDRESS", address);
         },
         false},
    };
    // Well past the call's own deadline, well short of D-Bus's: a bound, not a measure of speed.
    constexpr auto bound = std::chrono::seconds(15);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string marker = "MUVELO_KEYCHAIN_CASE=" + dir.path();
        ProcessesOfTheCase processes(marker);
        {
            EnvironmentOverride env;
            env.set("MUVELO_KEYCHAIN_CASE", dir.path());
            const EndsForkedBus endsForkedBus{dir};
            std::optional<OwnSessionBus> bus;
            std::optional<FakeSecretService> secrets;
            c.prepare(dir, env, bus, secrets);
            if (HasFatalFailure()) return;

            auto file = std::make_shared<FileKeychain>(dir.file("keychain.json"));
            ASSERT_EQ(file->addItem("store", "kept", storeKey), errSecSuccess);
            SecretServiceKeychain keychain(file);
            const auto within = [&](auto call) {
                const auto started = std::chrono::steady_clock::now();
                auto answer = call();
                EXPECT_LT(std::chrono::steady_clock::now() - started, bound) << "the call was not cut at its deadline";
                return answer;
            };
            EXPECT_EQ(within([&] { return keychain.copyMatching("store", "key").status; }), errSecNotAvailable);
            EXPECT_EQ(within([&] { return keychain.addItem("store", "key", otherKey); }), errSecNotAvailable);
            if (c.readsKept) { EXPECT_EQ(within([&] { return keychain.copyMatching("store", "kept").data; }), storeKey); }
            EXPECT_FALSE(keychain.usesFallback()) << "a silent service is no missing one";
            EXPECT_EQ(keychain.store().kind, KeychainStoreKind::secretService);
            EXPECT_EQ(file->copyMatching("store", "key").status, errSecItemNotFound) << "nothing goes to the file store meanwhile";
        }
        EXPECT_TRUE(processes.end()) << "a process of the case was left running";
    }
}

// The folder of PATH that holds `tool`, as the shell would find it, or empty.
std::string toolOnPath(const std::string& tool) {
    const char* path = ::getenv("PATH");
    std::string folders = path ? path : "";
    for (std::size_t at = 0; at <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, end - at);
        if (!folder.empty() && ::access((folder + "/" + tool).c_str(), X_OK) == 0) return folder + "/" + tool;
        at = end + 1;
    }
    return {};
}

// PATH without the folders that hold `tool`.
std::string pathWithout(const std::string& tool) {
    const char* path = ::getenv("PATH");
    const std::string folders = path ? path : "";
    std::string kept;
    for (std::size_t at = 0; at <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, end - at);
        if (!folder.empty() && ::access((folder + "/" + tool).c_str(), X_OK) != 0) kept += (kept.empty() ? "" : ":") + folder;
        at = end + 1;
    }
    return kept;
}

// With no bus address GLib runs dbus-launch where it is on PATH, which starts a bus for the display
// (and leaves it running, as it does for a desktop session). Either way the items go to the file store
// and no call fails; the bus so started has no Secret Service on it, and the case ends what it started.
TEST(SecretServiceStatesTest, WithoutABusAddressTheFileStoreHoldsTheItemsWhetherOrNotABusIsAutolaunched) {
    const std::string dbusLaunch = toolOnPath("dbus-launch");
    const bool displayPossible = !toolOnPath("Xvfb").empty();
    struct Branch {
        const char* name;
        bool autolaunch;
    };
    std::vector<Branch> branches = {{"no dbus-launch on PATH", false}};
    if (!dbusLaunch.empty() && displayPossible) branches.push_back({"dbus-launch starting a bus for a display of the test's own", true});
    for (const auto& b : branches) {
        SCOPED_TRACE(b.name);
        TempDir dir;
        const std::string marker = "MUVELO_KEYCHAIN_CASE=" + dir.path();
        ProcessesOfTheCase processes(marker);
        {
            EnvironmentOverride env;
            env.set("MUVELO_KEYCHAIN_CASE", dir.path());
            env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
            // GLib takes $XDG_RUNTIME_DIR/bus before dbus-launch: a folder with none. dbus-launch notes the
            // bus it starts under $HOME and reads $XAUTHORITY.
            env.set("XDG_RUNTIME_DIR", dir.path());
            env.set("HOME", dir.path());
            env.set("XAUTHORITY", dir.file("Xauthority"));
            std::optional<OwnDisplay> display;
            if (!b.autolaunch) {
                env.set("PATH", pathWithout("dbus-launch"));
                env.set("DISPLAY", ":31999");  // a display, so only the missing dbus-launch stops GLib
            } else {
                display.emplace(dir);
                ASSERT_FALSE(display->number().empty()) << testsupport::readWholeFile(dir.file("xvfb.log"));
                env.set("DISPLAY", ":" + display->number());
                // The bus gets a configuration of the test's own: no service of the host's (a keyring daemon
                // among them) can be activated on it, and it says where it runs.
                std::ofstream(dir.file("autolaunch.conf"))
                    << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
                       "<listen>unix:dir=" << dir.path() << "</listen><pidfile>" << dir.file("autolaunched.pid")
                    << "</pidfile><auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                       "</policy></busconfig>\n";
                std::filesystem::create_directories(dir.file("bin"));
                std::ofstream(dir.file("bin/dbus-launch"))
                    << "#!/bin/sh\nexec '" << dbusLaunch << "' --config-file='" << dir.file("autolaunch.conf") << "' \"$@\"\n";
                ::chmod(dir.file("bin/dbus-launch").c_str(), 0755);
                env.set("PATH", dir.file("bin") + ":" + ::getenv("PATH"));
            }

            const auto path = dir.file("data/keychain.json");
            SecretServiceKeychain keychain(std::make_shared<FileKeychain>(path));
            EXPECT_EQ(keychain.copyMatching("store", "key").status, errSecItemNotFound);
            EXPECT_EQ(keychain.addItem("store", "key", storeKey), errSecSuccess);
            EXPECT_TRUE(keychain.usesFallback());
            EXPECT_EQ(keychain.store().kind, KeychainStoreKind::file);
            EXPECT_EQ(keychain.copyMatching("store", "key").data, storeKey);
            EXPECT_EQ(keychain.addItem("store", "key", otherKey), errSecDuplicateItem);
            // A watch needs a bus, and GLib finds the one it started again.
            EXPECT_EQ(static_cast<bool>(keychain.watchAvailability([] {})), b.autolaunch);
            if (b.autolaunch) { EXPECT_TRUE(std::filesystem::exists(dir.file("autolaunched.pid"))) << "no bus was started"; }
        }
        EXPECT_TRUE(processes.end()) << "a process of the case was left running";
    }
    if (dbusLaunch.empty()) std::cout << "dbus-launch is not installed here: the branch where it starts a bus was not run\n";
    else if (!displayPossible) std::cout << "Xvfb is not installed here: the branch where dbus-launch starts a bus was not run\n";
}

} // namespace
} // namespace muvelo::platform::keychain
