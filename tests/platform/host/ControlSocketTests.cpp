#include "tests/support/Calls.h"
#include "tests/support/RootOwnedTree.h"

#include "platform/host/CoreArguments.h"
#include "platform/host/ExtensionHost.h"
#include "platform/provider/SavedConfiguration.h"
#include "platform/provider/Frames.h"
#include "platform/system/testing/FakeProcessTable.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace muvelo::platform::host {
namespace {

namespace fs = std::filesystem;

fs::path temporaryDirectory(const char* name) {
    const fs::path dir = fs::temp_directory_path() / (std::string("muvelo-") + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(PeerCheck, OnlyTheOwnerOrRootThroughTheInstalledProgram) {
    system::testing::FakeProcessTable fake;
    const fs::path installed = fs::path(fake.root()) / "Muvelo";
    const fs::path other = fs::path(fake.root()) / "Other";
    std::ofstream(installed) << "app";
    std::ofstream(other) << "other";
    ::chmod(installed.c_str(), 0755);
    system::testing::FakeProcess app;
    app.pid = 100;
    app.executable = installed.string();
    fake.add(app);
    system::testing::FakeProcess impostor;
    impostor.pid = 101;
    impostor.executable = other.string();
    fake.add(impostor);

    provider::PeerPolicy open{1000, std::nullopt, false, fake.root()};
    provider::PeerPolicy strict{1000, installed.string(), false, fake.root()};
    struct Case {
        const char* name;
        provider::PeerCredentials peer;
        const provider::PeerPolicy* policy;
        bool allowed;
    };
    const Case cases[] = {
        {"owner", {100, 1000, 1000}, &open, true},
        {"root", {100, 0, 0}, &open, true},
        {"another user", {100, 1001, 1001}, &open, false},
        {"owner through the installed app", {100, 1000, 1000}, &strict, true},
        {"owner through another program", {101, 1000, 1000}, &strict, false},
        {"a pid that is gone", {102, 1000, 1000}, &strict, false},
        {"another user through the installed app", {100, 1001, 1000}, &strict, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!peerRefusal(c.peer, *c.policy), c.allowed) << c.name;
    }
    // Root needs no program of ours: a person's sudo muvelo-config.
    EXPECT_FALSE(peerRefusal({101, 0, 0}, strict)) << "root through another program";
}

TEST(PeerCheck, TheSystemHostTakesOnlyTheRootOwnedInstalledAppOfItsOwner) {
    std::string whyNot;
    auto made = testsupport::RootTree::make(whyNot);
    if (!made) GTEST_SKIP() << whyNot;
    const testsupport::RootTree& tree = *made;
    tree.folder("bin");
    const std::string installed = tree.program("bin/Muvelo");
    const std::string other = tree.program("bin/Other");
    fs::copy_file(installed, tree.path("bin/Copy"));
    const std::string copy = tree.path("bin/Copy");
    fs::create_symlink(installed, tree.path("bin/Linked"));
    tree.folder("theirs", 0755, testsupport::RootTree::someUser);
    const std::string theirs = tree.program("theirs/Muvelo");

    system::testing::FakeProcessTable fake;
    int pid = 100;
    auto running = [&](const std::string& executable) {
        system::testing::FakeProcess process;
        process.pid = ++pid;
        process.executable = executable;
        fake.add(process);
        return process.pid;
    };
    const pid_t app = running(installed), another = running(other), copied = running(copy), theirApp = running(theirs);
    const provider::PeerPolicy system{1000, installed, true, fake.root()};
    const provider::PeerPolicy throughLink{1000, tree.path("bin/Linked"), true, fake.root()};
    const provider::PeerPolicy inTheirFolder{1000, theirs, true, fake.root()};
    struct Case {
        const char* name;
        provider::PeerCredentials peer;
        const provider::PeerPolicy* policy;
        // A part of the refusal; empty: taken.
        std::string refusal;
    };
    const Case cases[] = {
        {"the owner through the installed app", {app, 1000, 1000}, &system, ""},
        {"the owner through the app a link names", {app, 1000, 1000}, &throughLink, ""},
        {"the owner through another program", {another, 1000, 1000}, &system, "is not the installed program"},
        {"the owner through a copy of the app", {copied, 1000, 1000}, &system, "is not the installed program"},
        {"another user through the installed app", {app, 1001, 1001}, &system, "is not the owner"},
        {"root through another program", {another, 0, 0}, &system, ""},
        {"an app in a folder its owner can change", {theirApp, 1000, 1000}, &inTheirFolder, "is owned by uid 1000"},
    };
    for (const Case& c : cases) {
        const auto refused = peerRefusal(c.peer, *c.policy);
        if (c.refusal.empty()) {
            EXPECT_FALSE(refused) << c.name << ": " << *refused;
        } else {
            ASSERT_TRUE(refused) << c.name;
            EXPECT_NE(refused->find(c.refusal), std::string::npos) << c.name << ": " << *refused;
        }
    }
    ::chmod(installed.c_str(), 0775);
    const auto groupWritable = peerRefusal({app, 1000, 1000}, system);
    ASSERT_TRUE(groupWritable);
    EXPECT_NE(groupWritable->find("is writable by its group"), std::string::npos) << *groupWritable;
}

// Connects, says hello, and tells whether a reply came. Only async-signal-safe calls: it also runs
// in a forked child.
int helloAnswered(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
    const char frame[] = "\0\0\0\x0e{\"op\":\"hello\"}";
    if (::send(fd, frame, sizeof frame - 1, MSG_NOSIGNAL) < 0) return 0; // already closed by the host
    char reply[4];
    const ssize_t n = ::recv(fd, reply, sizeof reply, MSG_WAITALL);
    ::close(fd);
    return n == 4 ? 1 : 0;
}

TEST(ControlSocket, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const fs::path dir = temporaryDirectory("peer");
    HostOptions options = HostOptions::forMode(provider::HostMode::user);
    options.paths = {(dir / "run" / "control").string(), (dir / "state" / "configuration.json").string()};
    options.peers.ownerUID = 0;
    ExtensionHost host(options, {});
    host.start();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string path = options.paths.controlSocket;
    EXPECT_EQ(helloAnswered(path.c_str()), 1) << "the owner is answered";
    // Open the file system's way in, so that only the credential check stands between.
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "run").c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(helloAnswered(path.c_str()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: could not become nobody";
    EXPECT_EQ(helloAnswered(path.c_str()), 1) << "the host serves on after a refusal";
    host.shutdown();
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

// The system host's socket is its owner's alone, in a directory others may only pass through; one it
// cannot give to the owner is not left behind as a host that answers nobody.
TEST(ControlSocket, TheSystemHostsSocketIsItsOwners) {
    const fs::path dir = temporaryDirectory("owner");
    HostOptions options = HostOptions::forMode(provider::HostMode::system);
    options.paths = {(dir / "run" / "control").string(), (dir / "state" / "configuration.json").string()};
    options.settingsFile.clear();
    if (::geteuid() != 0) {
        // Only root may give a file away.
        options.peers.ownerUID = ::getuid() + 1;
        ExtensionHost host(options, {});
        EXPECT_ANY_THROW(host.start());
        EXPECT_TRUE(fs::is_empty(dir / "run"));
        fs::remove_all(dir);
        return;
    }
    const auto nobody = lookUpAccount("nobody");
    if (!nobody.uid || *nobody.uid == 0) GTEST_SKIP() << "needs an account other than root";
    const uid_t owner = *nobody.uid;
    options.peers.ownerUID = owner;
    ExtensionHost host(options, {});
    host.start();
    const std::string path = options.paths.controlSocket;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((dir / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    ::chmod(dir.c_str(), 0711);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(owner) != 0 || ::setuid(owner) != 0) ::_exit(3);
        ::_exit(helloAnswered(path.c_str()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "1: answered, 0: refused, 2: could not connect, 3: could not become the owner";
    host.shutdown();
    fs::remove_all(dir);
}

// A client that finds the socket's name connects at once (clients wait for the name, then connect):
// the name appears only once the socket listens, and nothing else is left in the folder.
TEST(ControlSocket, ItsNameAppearsOnlyOnceItListens) {
    const fs::path dir = temporaryDirectory("appears");
    for (int round = 0; round < 20; ++round) {
        HostOptions options = HostOptions::forMode(provider::HostMode::user);
        options.paths = {(dir / "run" / "control").string(), (dir / "state" / "configuration.json").string()};
        options.peers.ownerUID = ::getuid();
        std::atomic<int> firstConnect{-1};
        std::thread watcher([&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, options.paths.controlSocket.c_str(), sizeof address.sun_path - 1);
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!fs::exists(options.paths.controlSocket) && std::chrono::steady_clock::now() < giveUp) {
            }
            firstConnect = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
            ::close(fd);
        });
        ExtensionHost host(options, {});
        host.start();
        watcher.join();
        EXPECT_EQ(firstConnect.load(), 0) << "round " << round << ": " << std::strerror(firstConnect.load());
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "run")) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"control"});
        host.shutdown();
        EXPECT_FALSE(fs::exists(options.paths.controlSocket));
    }
    fs::remove_all(dir);
}

TEST(ControlSocket, MalformedAndOversizedFramesDoNotHurtTheHost) {
    const fs::path dir = temporaryDirectory("frames");
    HostOptions options = HostOptions::forMode(provider::HostMode::user);
    options.paths = {(dir / "run" / "control").string(), (dir / "state" / "configuration.json").string()};
    options.peers.ownerUID = ::getuid();
    ExtensionHost host(options, {});
    host.start();
    auto framed = [](const std::string& json) {
        const auto n = static_cast<std::uint32_t>(json.size());
        return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + json;
    };
    const std::string frames[] = {
        framed("{{{"),
        framed("[]"),
        framed(R"({"op":"tunnel.start","id":[],"configuration":"not a uuid","options":{"a":{"map":7}}})"),
        framed(R"({"op":"config.save","tunnel":{"identifier":7}})"),
        framed(R"({"op":"tunnel.message","configuration":"00000000-0000-0000-0000-000000000000","data":"!!"})"),
        framed(R"({"op":"nonsense"})"),
        std::string("\x7f\xff\xff\xff", 4),
        std::string("\0\0\0\x10{\"op\"", 10), // cut short
    };
    for (const auto& frame : frames) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, options.paths.controlSocket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::string reply;
        while (provider::wire::readFrame(fd, reply) == provider::wire::FrameRead::frame) {
            EXPECT_NE(reply.find("\"ok\":false"), std::string::npos) << reply;
        }
        ::close(fd);
    }
    EXPECT_EQ(helloAnswered(options.paths.controlSocket.c_str()), 1);
    EXPECT_EQ(host.status(), provider::VPNStatus::disconnected);
    host.shutdown();
    fs::remove_all(dir);
}

TEST(ConfigurationFile, RoundTripPrivateFileAndDamage) {
    const fs::path dir = temporaryDirectory("configuration");
    const provider::ConfigurationFile file((dir / "muvelo" / "configuration.json").string());
    EXPECT_EQ(file.load(), provider::SavedConfigurations{});

    provider::SavedConfigurations saved;
    provider::SavedTunnelConfiguration tunnel;
    tunnel.identifier = UUID::random();
    tunnel.localizedDescription = "Muvelo Transparent Proxy";
    tunnel.isEnabled = true;
    tunnel.onDemandRules = provider::PlistValue::Array{provider::PlistDictionary{{"action", 1}}};
    tunnel.protocolConfiguration = provider::TunnelProviderProtocol{"com.ravik.Muvelo.MuveloCore", "Muvelo",
                                                          {{"startupConfig", provider::PlistValue(Bytes{0, 1, 2, 255})}}};
    saved.tunnels.push_back(tunnel);
    provider::SavedFilterConfiguration filter;
    filter.isEnabled = true;
    filter.providerConfiguration = provider::FilterProviderConfiguration{true, false, "com.ravik.Muvelo.MuveloCore",
                                                               provider::PlistDictionary{{"revision", 2}}};
    saved.filter = filter;
    file.save(saved);
    EXPECT_EQ(file.load(), saved);
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "muvelo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "muvelo"), fs::directory_iterator()), 1) << "no temporary left";

    std::ofstream(file.path()) << "{ not json";
    EXPECT_THROW(file.load(), provider::ProviderError);
    fs::remove_all(dir);
}

class HostSinkTestFilter final : public provider::FilterDataProviderBase {
public:
    void startFilter(provider::ErrorCompletion completion) override { completion(std::nullopt); }
    void stopFilter(int, std::function<void()> completion) override { completion(); }
    provider::FilterNewFlowVerdict handleNewFlow(const provider::FilterSocketFlow&) override { return provider::FilterNewFlowVerdict::allowVerdict(); }
};

class HostSinkRecorder final : public provider::FilterSettingsSink {
public:
    void apply(const std::optional<provider::FilterSettings>& settings, provider::ErrorCompletion done) override {
        record(settings);
        done(std::nullopt);
    }
    testsupport::Calls<std::optional<provider::FilterSettings>> calls;
    std::function<void(std::optional<provider::FilterSettings>)> record = calls.callback();
};

TEST(ExtensionHostFilter, TheFiltersSettingsReachTheFlowSourceUntilTheFilterStops) {
    const fs::path dir = temporaryDirectory("filter-sink");
    HostOptions options = HostOptions::forMode(provider::HostMode::user);
    options.paths = {(dir / "run" / "control").string(), (dir / "state" / "configuration.json").string()};
    options.peers.ownerUID = ::getuid();
    provider::SavedConfigurations saved;
    saved.filter = provider::SavedFilterConfiguration{"filter", true, provider::FilterProviderConfiguration{}};
    provider::ConfigurationFile(options.paths.configurationFile).save(saved);
    ProviderFactory factory;
    factory.makeFilterDataProvider = [] { return std::make_shared<HostSinkTestFilter>(); };
    ExtensionHost host(options, factory);
    host.start();
    const auto filter = host.filterDataProvider();
    ASSERT_TRUE(filter) << "the saved filter is enabled";

    // Settings applied before the flow source came are handed to it when it comes.
    provider::FilterSettings first;
    first.defaultAction = provider::FilterAction::drop;
    testsupport::Calls<std::optional<provider::ProviderError>> applied;
    filter->apply(first, applied.callback());
    ASSERT_TRUE(applied.waitFor(1, std::chrono::seconds(60)));
    auto sink = std::make_shared<HostSinkRecorder>();
    host.setFilterSettingsSink(sink);
    ASSERT_TRUE(sink->calls.waitFor(1, std::chrono::seconds(60)));
    EXPECT_EQ(std::get<0>(sink->calls.at(0)), first);
    // Later ones go straight to it.
    filter->apply(provider::FilterSettings{}, applied.callback());
    ASSERT_TRUE(applied.waitFor(2, std::chrono::seconds(60)));
    ASSERT_EQ(sink->calls.count(), 2u);
    EXPECT_EQ(std::get<0>(sink->calls.at(1)), provider::FilterSettings{});
    // A stopped filter decides nothing more.
    host.shutdown();
    ASSERT_EQ(sink->calls.count(), 3u);
    EXPECT_EQ(std::get<0>(sink->calls.at(2)), std::nullopt);
    fs::remove_all(dir);
}

} // namespace
} // namespace muvelo::platform::host
