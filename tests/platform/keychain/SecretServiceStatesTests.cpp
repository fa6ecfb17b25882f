#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeSecretService.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TempDir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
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
        if (c.second.locked) EXPECT_TRUE(testsupport::eventually([&] { return watch.seen() > beforeResolve; }));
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
        if (c.keyKept) ASSERT_EQ(SecretServiceKeychain().addItem("store", "key", storeKey), errSecSuccess);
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
             std::filesystem::create_directories(dir.file("services"));
             std::ofstream(dir.file("services/secrets.service"))
                 << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n";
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
             ASSERT_NE(newline, std::string::npos);
             std::ofstream(dir.file("activating.pid")) << started.output.substr(newline + 1);
             env.set("DBUS_SESSION_BUS_ADDRESS", started.output.substr(0, newline));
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
        // A bus a case forked away ends with the case, however the case ends.
        struct EndsForkedBus {
            const TempDir& dir;
            ~EndsForkedBus() {
                if (std::filesystem::exists(dir.file("activating.pid"))) {
                    testsupport::runShell("kill " + testsupport::readWholeFile(dir.file("activating.pid")));
                }
            }
        } endsForkedBus{dir};
        {
            EnvironmentOverride env;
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
    }
    if (!dbusLaunchInstalled) std::cout << "dbus-launch is not installed here: its own branch was not run\n";
}

} // namespace
} // namespace muvelo::platform::keychain
