// The app's filter manager against an extension host in this process, over a control socket in a
// temporary folder: the configuration's round trip with its enabled flag and vendor dictionary, the
// refusal of an enabled filter while the host runs the local proxy, the change event on every client,
// and a host that drops the connection.
#include "platform/host/ExtensionHost.h"
#include "platform/host/HostFlowSource.h"
#include "platform/provider/FilterManager.h"
#include "platform/provider/Frames.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/SerialQueue.h"
#include "tests/support/Calls.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace muvelo::platform::host {
namespace {

namespace fs = std::filesystem;
using FilterCalls = testsupport::Calls<std::optional<provider::ProviderError>>;

// The process id keeps parallel runs apart, and the test's name keeps tests of one run apart. What
// an earlier run with the same id left is deleted first, so a host never starts with an old
// configuration. The caller removes the folder.
fs::path filterClientDirectory(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("muvelo-filter-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    return dir;
}

// Gives a connected descriptor that the caller must close, or -1 when nothing listens at the path.
// The address is zeroed and one byte is held back from the copy, so the path stays
// null-terminated; on Linux that leaves 107 bytes for it.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A host of this process with the given flow source, the app's host client pointed at it.
struct FilterClientHost {
    // The options must be complete before the host is built from them. The client is pointed at
    // the socket only after start, and through a static function, so the path applies to the whole
    // process: each test builds its own host before it uses the manager.
    FilterClientHost(const std::string& name, std::optional<FlowSourceKind> source) : dir(filterClientDirectory(name)) {
        options = HostOptions::forMode(provider::HostMode::user);
        options.paths = {(dir / "run" / "control").string(), (dir / "configuration.json").string()};
        // Both the app's client and the raw socket of the event test connect from this process, so
        // the owner is the uid running the tests.
        options.peers.ownerUID = ::getuid();
        options.flowSource = source;
        host = std::make_unique<ExtensionHost>(options, ProviderFactory{});
        host->start();
        provider::detail::HostClient::setSocketPath(options.paths.controlSocket);
    }
    ~FilterClientHost() {
        // The host goes first, by hand, because its socket and configuration file lie in the
        // folder; as a member it would otherwise be destroyed only after the folder was gone.
        host.reset();
        fs::remove_all(dir);
    }

    fs::path dir;
    HostOptions options;
    std::unique_ptr<ExtensionHost> host;
};

class FilterManagerClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Never freed, so that work posted late, even while the process exits, still finds its
        // queue. Being a static local it is made once, and the lambda can use it without a
        // capture.
        static runtime::SerialQueue* main = new runtime::SerialQueue("test.filter-main");
        runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    }

    // One object for the whole process, so fields set by one test are still there in the next. The
    // load in reachHost replaces them with what the new host has.
    provider::FilterManager& manager = provider::FilterManager::shared();

    // Turns an asynchronous operation into a blocking one. Success is an empty optional, so
    // EXPECT_FALSE around a call means that it worked. A call that never completes returns an
    // error instead, since an empty result would read as success.
    std::optional<provider::ProviderError> call(void (provider::FilterManager::*operation)(provider::FilterManager::Completion)) {
        FilterCalls calls;
        (manager.*operation)(calls.callback());
        EXPECT_TRUE(calls.waitFor(1)) << "the call completed";
        return calls.waitFor(1) ? std::get<0>(calls.at(0)) : std::optional<provider::ProviderError>(provider::filterError(
                                                                 provider::FilterErrorCode::configurationStale));
    }
    // The client's connection to an earlier host may still be on its way out: loads until one succeeds.
    void reachHost() {
        EXPECT_TRUE(testsupport::eventually([&] { return !call(&provider::FilterManager::loadFromPreferences); }));
    }
    // Fills only the manager's own fields; nothing reaches the host before saveToPreferences.
    void prepare(bool enabled, provider::PlistDictionary vendor) {
        provider::FilterProviderConfiguration configuration;
        configuration.filterSockets = true;
        configuration.filterDataProviderBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
        configuration.vendorConfiguration = std::move(vendor);
        manager.providerConfiguration = configuration;
        manager.localizedDescription = "Muvelo Kill Switch";
        manager.isEnabled = enabled;
    }
};

TEST_F(FilterManagerClient, SaveThenLoadKeepsTheFlagAndTheVendorDictionaryKinds) {
    FilterClientHost host("roundtrip", FlowSourceKind::transparent);
    reachHost();
    // The integer 7 and the text "7" differ only in kind, and the bytes spell "{}", which could
    // pass for text. A format that lost the kinds would mix them up.
    const provider::PlistDictionary vendor{{"routing", provider::PlistValue(Bytes{'{', '}'})},
                                           {"revision", provider::PlistValue(std::int64_t{7})},
                                           {"text", provider::PlistValue(std::string("7"))}};
    prepare(true, vendor);
    const auto saved = manager.providerConfiguration;
    EXPECT_FALSE(call(&provider::FilterManager::saveToPreferences));
    // Cleared so that the load has to bring everything back; otherwise the comparison would pass
    // on what prepare left behind.
    manager.providerConfiguration.reset();
    manager.isEnabled = false;
    manager.localizedDescription.clear();
    EXPECT_FALSE(call(&provider::FilterManager::loadFromPreferences));
    EXPECT_EQ(manager.providerConfiguration, saved);
    ASSERT_TRUE(manager.providerConfiguration && manager.providerConfiguration->vendorConfiguration);
    EXPECT_TRUE(manager.providerConfiguration->vendorConfiguration->at("routing").asData()) << "data stays data";
    EXPECT_TRUE(manager.providerConfiguration->vendorConfiguration->at("revision").asInteger()) << "an integer stays one";
    EXPECT_TRUE(manager.isEnabled);
    EXPECT_EQ(manager.localizedDescription, "Muvelo Kill Switch");
    EXPECT_FALSE(call(&provider::FilterManager::removeFromPreferences));
    // Loading after a removal succeeds and leaves no configuration: having none is not an error.
    EXPECT_FALSE(call(&provider::FilterManager::loadFromPreferences));
    EXPECT_FALSE(manager.providerConfiguration);
}

TEST_F(FilterManagerClient, TheLocalProxyRefusesAnEnabledFilterWithCode5AndKeepsADisabledOne) {
    FilterClientHost host("local", FlowSourceKind::local);
    reachHost();
    prepare(true, {{"revision", provider::PlistValue(std::int64_t{1})}});
    const auto refused = call(&provider::FilterManager::saveToPreferences);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->domain(), "NEFilterErrorDomain");
    EXPECT_EQ(refused->code(), 5);
    // The refused configuration is still in the manager's fields after the save. Only a load shows
    // what the host holds, which is nothing.
    EXPECT_FALSE(call(&provider::FilterManager::loadFromPreferences));
    EXPECT_FALSE(manager.providerConfiguration) << "nothing was saved";
    // The same configuration but for its revision, now disabled, so the flag alone decides between
    // refusal and saving.
    prepare(false, {{"revision", provider::PlistValue(std::int64_t{2})}});
    EXPECT_FALSE(call(&provider::FilterManager::saveToPreferences)) << "a disabled filter holds nothing and is kept";
    EXPECT_FALSE(call(&provider::FilterManager::loadFromPreferences));
    EXPECT_TRUE(manager.providerConfiguration);
    EXPECT_FALSE(manager.isEnabled);
}

TEST_F(FilterManagerClient, SavesApplyInTheOrderTheyWereMade) {
    FilterClientHost host("order", FlowSourceKind::transparent);
    reachHost();
    // Saves sent back to back, none awaited (as a save outliving its time limit is followed by the next).
    FilterCalls calls;
    // Each save has to take the fields as they are when it is called, because the next round
    // overwrites them at once. If the last two were applied in the wrong order, the load would
    // find revision 19 instead of 20.
    for (std::int64_t revision = 1; revision <= 20; ++revision) {
        prepare(true, {{"revision", provider::PlistValue(revision)}});
        manager.saveToPreferences(calls.callback());
    }
    ASSERT_TRUE(calls.waitFor(20));
    EXPECT_FALSE(call(&provider::FilterManager::loadFromPreferences));
    ASSERT_TRUE(manager.providerConfiguration && manager.providerConfiguration->vendorConfiguration);
    EXPECT_EQ(*manager.providerConfiguration->vendorConfiguration->at("revision").asInteger(), 20);
}

TEST_F(FilterManagerClient, TheChangeEventReachesEveryClient) {
    FilterClientHost host("event", FlowSourceKind::transparent);
    reachHost();
    // Atomic because the observer runs on the main queue while the test's thread reads the count.
    std::atomic<int> notified{0};
    auto observation = runtime::NotificationCenter::defaultCenter().addObserver(
        provider::filterConfigurationDidChangeNotification, runtime::MainQueue::executor(),
        [&notified](const runtime::Notification&) { ++notified; });
    // A second client on a connection of its own.
    const int other = connectTo(host.options.paths.controlSocket);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(provider::wire::writeFrame(other, R"({"id":1,"op":"status.subscribe"})"));
    std::string frame;
    // The reply to the subscription is read first; the save comes after it, so the event cannot
    // slip past before the client is subscribed.
    ASSERT_EQ(provider::wire::readFrame(other, frame), provider::wire::FrameRead::frame);
    EXPECT_EQ(nlohmann::json::parse(frame).value("ok", false), true);

    prepare(false, {{"revision", provider::PlistValue(std::int64_t{3})}});
    EXPECT_FALSE(call(&provider::FilterManager::saveToPreferences));
    bool otherSaw = false;
    // Other events may arrive ahead of the wanted one, so up to eight frames are looked at. A
    // frame that cannot be read ends the search.
    for (int frames = 0; frames < 8 && !otherSaw; ++frames) {
        if (provider::wire::readFrame(other, frame) != provider::wire::FrameRead::frame) break;
        const auto event = nlohmann::json::parse(frame);
        otherSaw = event.value("event", "") == "config.changed" && event.value("kind", "") == "filter";
    }
    EXPECT_TRUE(otherSaw);
    // Posted asynchronously, so it is waited for, and more than one notification is accepted.
    EXPECT_TRUE(testsupport::eventually([&] { return notified.load() >= 1; })) << "the app's client posts the notification";
    ::close(other);
}

TEST_F(FilterManagerClient, AHostThatDropsTheConnectionCompletesEveryPendingCallWithAnError) {
    // Takes each connection, reads what comes, and hangs up without an answer.
    const fs::path dir = filterClientDirectory("drop");
    const std::string path = (dir / "run" / "control").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    // Tells the test that the client has reached this listener and no longer talks to an earlier
    // host.
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::thread dropper([&] {
        while (!stopping) {
            // Blocks until a client connects. It fails once the listener is shut down, which is
            // how the thread ends.
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            ++accepted;
            // Waiting for the first bytes lets the request go out before the connection closes, so
            // the client loses a call that is already under way.
            char buffer[4096];
            (void)::recv(fd, buffer, sizeof buffer, 0);
            ::close(fd);
        }
    });
    provider::detail::HostClient::setSocketPath(path);
    // Past the connection to an earlier host, if one is still open.
    EXPECT_TRUE(testsupport::eventually([&] {
        (void)call(&provider::FilterManager::loadFromPreferences);
        // The load's own result does not matter here: it may still succeed against the earlier
        // host.
        return accepted.load() > 0;
    }));
    prepare(true, {{"revision", provider::PlistValue(std::int64_t{1})}});
    FilterCalls calls;
    // Three calls without waiting in between, so several can be pending when the connection drops.
    // Each must complete with an error of its own.
    manager.loadFromPreferences(calls.callback());
    manager.saveToPreferences(calls.callback());
    manager.removeFromPreferences(calls.callback());
    ASSERT_TRUE(calls.waitFor(3)) << "no call hangs";
    for (std::size_t i = 0; i < 3; ++i) {
        const auto error = std::get<0>(calls.at(i));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "NEFilterErrorDomain");
        EXPECT_EQ(error->code(), static_cast<std::int64_t>(provider::FilterErrorCode::configurationInternalError));
        EXPECT_EQ(error->description(),
                  "An internal error occurred in the filter configuration: The connection to the extension failed");
    }
    // The flag is set before the shutdown wakes the blocked accept4, so the loop ends either way.
    // On Linux closing the listener alone would not wake the thread, and join would wait forever.
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    dropper.join();
    fs::remove_all(dir);
}

} // namespace
} // namespace muvelo::platform::host
