/*
 * Drives the app's side of installing, finding, losing and removing its host process, mostly with
 * real processes and real Unix sockets. RecordingDelegate turns the asynchronous requests into
 * blocking calls, hostPID asks the socket directly who is there, and AnsweringHost plays a system
 * host in a thread. The cases share process-wide state: the extension manager, the host
 * connection, the main queue and the environment, so each sets up what it needs, and the
 * system-host cases that run to their end turn the connection back to the user host. Cases that
 * need systemd's folders run this program again in a mount namespace, and the app-link case runs
 * it again as the app.
 */
#include "platform/provider/HostPaths.h"
#include "platform/provider/SystemExtension.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/provider/Frames.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/provider/SystemHostUnit.h"
#include "tests/support/Commands.h"
#include "tests/support/ElfNotes.h"
#include "tests/support/Eventually.h"
#include "tests/support/RootOwnedTree.h"

#include <condition_variable>
#include <cstdio>
#include <optional>
#include <cstring>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <signal.h>
#include <thread>

namespace muvelo::platform::host {
namespace {

namespace fs = std::filesystem;

// Turns the delegate's callbacks into a blocking call: each callback that answers a request adds
// one word to `answers`, and run() waits for that list to grow. The callbacks may come on another
// thread, so `mutex` guards every public field below it. The test reads those fields without the
// lock, after run() has returned and before it submits the next request.
class RecordingDelegate final : public provider::SystemExtensionRequestDelegate {
public:
    // Records the question but adds no word to `answers`, since it does not end the request. The
    // cancel it returns does that: the request then fails, and run() returns "failed".
    provider::ReplacementAction actionForReplacingExtension(const provider::SystemExtensionRequest&, const provider::ExtensionProperties& existing,
                                                  const provider::ExtensionProperties& replacement) override {
        std::lock_guard lock(mutex);
        replacements.emplace_back(existing, replacement);
        return provider::ReplacementAction::cancel;
    }
    // This counts as an answer too, so a request that stopped for approval would make run() return
    // "approval", and a comparison with "finished" would fail at once instead of waiting out the
    // limit.
    void requestNeedsUserApproval(const provider::SystemExtensionRequest&) override { note("approval"); }
    void requestDidFinish(const provider::SystemExtensionRequest&, provider::RequestResult) override { note("finished"); }
    void requestDidFail(const provider::SystemExtensionRequest&, const provider::ProviderError& e) override {
        std::lock_guard lock(mutex);
        // Stored under the same lock as the word and before it, so whoever sees "failed" also sees
        // the error that belongs to it.
        error = e;
        noteLocked("failed");
    }
    void requestFoundProperties(const provider::SystemExtensionRequest&, const std::vector<provider::ExtensionProperties>& p) override {
        std::lock_guard lock(mutex);
        // Replaces the earlier list as a whole. An empty result therefore clears what the last
        // request found, which the "not installed" checks depend on.
        properties = p;
        noteLocked("properties");
    }

    // Submits a request and waits for its one answer.
    std::string run(std::shared_ptr<provider::SystemExtensionRequest> request, const std::shared_ptr<RecordingDelegate>& self) {
        std::unique_lock lock(mutex);
        // The count from before the submission tells this request's answer from earlier ones: with
        // two answers already there, the wait ends only at the third.
        const std::size_t before = answers.size();
        // Let go before submitting, because the callbacks take the same mutex. Were it still held,
        // a callback made from inside submitRequest would block on its own thread.
        lock.unlock();
        // `self` must own this very object. With another delegate here, the answer would land in
        // that one's list and this wait would run to its limit.
        request->delegate = self;
        provider::SystemExtensionManager::shared().submitRequest(request);
        lock.lock();
        // "none" is a word no callback records, so a request that is never answered shows up as a
        // failed comparison after 20 seconds and not as a hanging test.
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() > before; })) return "none";
        return answers.back();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> answers;
    std::vector<provider::ExtensionProperties> properties;
    // Each pair holds the existing extension first and its replacement second.
    std::vector<std::pair<provider::ExtensionProperties, provider::ExtensionProperties>> replacements;
    // Keeps the last failure and is not cleared by a later success, so it means something only
    // right after run() returned "failed".
    std::optional<provider::ProviderError> error;

private:
    void note(const char* what) {
        std::lock_guard lock(mutex);
        noteLocked(what);
    }
    // The caller must already hold `mutex`. It is not recursive, so the callbacks that store a
    // value along with their word call this and not note(), which would lock it a second time.
    void noteLocked(const char* what) {
        answers.push_back(what);
        changed.notify_all();
    }
};

// The pid the running host reports about itself.
pid_t hostPID() {
    // Uses a plain socket and not the app's HostClient, because a request through HostClient can
    // bring a dead host back up. Asking here changes nothing, so the cases can use it to show that
    // nothing was started. The result is 0 when nobody listens, when no frame comes back, or when
    // the reply has no pid.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is worked out anew at each call, so the question follows the runtime folder the
    // case has set. The copy stops one byte short of the field, and the zeroed struct supplies the
    // terminator.
    std::strncpy(address.sun_path, provider::HostPaths::forMode(provider::HostMode::user).controlSocket.c_str(), sizeof address.sun_path - 1);
    std::string reply;
    pid_t pid = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        provider::wire::writeFrame(fd, R"({"id":1,"op":"hello"})") && provider::wire::readFrame(fd, reply) == provider::wire::FrameRead::frame) {
        pid = nlohmann::json::parse(reply, nullptr, false).value("pid", 0);
    }
    ::close(fd);
    return pid;
}

// A fresh root of the case's own for the host's runtime and state folders, the app's connection
// turned to the user host there.
fs::path freshHostRoot(const std::string& name) {
    // The process id keeps test programs running at the same time apart. Anything an earlier
    // process with the same id left behind is cleared before use.
    const fs::path root = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "run");
    // A runtime folder belongs to its user alone, so group and others get no access, whatever the
    // umask gave it.
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    // Comes after both variables are set, so that the connection is turned to the new folders and
    // not to those of the case before.
    connectToHost(provider::HostMode::user);
    return root;
}

// The test host as the app's copy of MuveloCore, at `program`, with no user service to start it.
provider::SystemExtensionConfiguration testHostAt(const std::string& program) {
    provider::SystemExtensionConfiguration configuration;
    configuration.coreExecutable = program;
    // The same version the test host reports, so an activation that finds it running has nothing
    // to replace. The activation case later sets another version here to bring up that question.
    configuration.bundledVersion = MUVELO_TEST_VERSION;
    configuration.bundledShortVersion = MUVELO_TEST_VERSION;
    configuration.userServiceName = "muvelo-core-test-absent.service";
    return configuration;
}

// One host's life told in stages, each standing on the one before: activated, killed and brought
// back, looked for at another socket, ended by SIGTERM, met by another version, deactivated, and
// last an activation whose program is missing. Stages that later ones need use ASSERT, so a break
// stops the case there.
TEST(SystemExtension, ActivationStartsTheHostAsADetachedChildAndDeactivationStopsIt) {
    // Static and never deleted: the installed function goes on using this queue after the case has
    // returned, and work may still arrive then. Being static is also what lets the lambda use it
    // without a capture.
    static runtime::SerialQueue* main = new runtime::SerialQueue("test.main.sysext");
    runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    ::setenv("MUVELO_TEST_SECRET", "not-for-the-child", 1);
    const fs::path root = freshHostRoot("muvelo-sysext");
    provider::SystemExtensionConfiguration configuration = testHostAt(MUVELO_TEST_HOST);
    provider::SystemExtensionManager::shared().configure(configuration);
    const std::string identifier = "com.ravik.Muvelo.MuveloCore";
    auto delegate = std::make_shared<RecordingDelegate>();

    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    EXPECT_TRUE(delegate->properties.empty()) << "nothing runs yet";

    ASSERT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest(identifier), delegate), "finished");
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    ASSERT_EQ(delegate->properties.size(), 1u);
    EXPECT_EQ(delegate->properties[0].bundleIdentifier, identifier);
    EXPECT_EQ(delegate->properties[0].bundleVersion, MUVELO_TEST_VERSION);
    EXPECT_TRUE(delegate->properties[0].isEnabled);
    EXPECT_FALSE(delegate->properties[0].isAwaitingUserApproval);

    // The child is not ours to wait for, and it got none of the app's other variables.
    pid_t host = hostPID();
    ASSERT_GT(host, 0);
    // The kernel shows here the environment the process was given when it was started. Its entries
    // are parted by NUL bytes, so the file is read whole as binary and searched as one string. The
    // runtime folder must be among them, as the host is expected at the socket there.
    std::ifstream environ("/proc/" + std::to_string(host) + "/environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)), {});
    EXPECT_EQ(text.find("MUVELO_TEST_SECRET"), std::string::npos);
    EXPECT_NE(text.find("XDG_RUNTIME_DIR="), std::string::npos);

    // Killed: still installed and enabled, and the next request to it brings it back up.
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    // kill() returns before the process is gone. Its end is seen from outside when the socket no
    // longer answers, which hostPID reports as 0.
    ASSERT_TRUE(testsupport::eventually([] { return hostPID() == 0; }));
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    ASSERT_EQ(delegate->properties.size(), 1u) << "a dead host is not an uninstalled one";
    EXPECT_EQ(delegate->properties[0].bundleVersion, MUVELO_TEST_VERSION);
    EXPECT_TRUE(delegate->properties[0].isEnabled);
    // Has to be checked before the hello below, since that request is the one allowed to start the
    // host again.
    EXPECT_EQ(hostPID(), 0) << "reading the records brings nothing up";
    // Unlike hostPID's plain socket, the app's own client knows the host was activated, so it
    // starts the dead host and then gets its answer.
    const nlohmann::json hello = provider::detail::HostClient::shared().requestSync({{"op", "hello"}}, std::chrono::seconds(30));
    EXPECT_TRUE(hello.value("ok", false)) << hello.dump();
    const pid_t relaunched = hostPID();
    EXPECT_GT(relaunched, 0);
    // A different pid proves that a new process answers, and not the killed one.
    EXPECT_NE(relaunched, host);
    host = relaunched;

    // Turned to a host at another socket (the folders of another run, the system's): what was activated
    // at the first says nothing of it, so nothing is installed there and nothing is brought up there.
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    ASSERT_TRUE(testsupport::eventually([] { return hostPID() == 0; }));
    // An empty folder with no socket in it. It lies under the case's root, so the cleanup at the
    // end takes it away too.
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", elsewhere.c_str(), 1);
    connectToHost(provider::HostMode::user);
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    EXPECT_TRUE(delegate->properties.empty()) << "the other socket's host is not installed";
    // The same call that revived the host above must throw here: the record of an activation
    // belongs to one socket, and this one has none.
    EXPECT_THROW(provider::detail::HostClient::shared().requestSync({{"op", "hello"}}, std::chrono::seconds(30)),
                 provider::ProviderError);
    EXPECT_EQ(hostPID(), 0) << "nothing is brought up at the other socket";
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    connectToHost(provider::HostMode::user);
    // The host at the first socket was killed before the turn away, so this activation starts a
    // new one.
    ASSERT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest(identifier), delegate), "finished");
    host = hostPID();
    ASSERT_GT(host, 0);
    EXPECT_TRUE(provider::detail::HostClient::shared().requestSync({{"op", "hello"}}, std::chrono::seconds(30)).value("ok", false));

    // Ended on purpose (it says so as it goes): not installed any more as far as the app knows, and
    // nothing brings it back until the next activation.
    ASSERT_EQ(::kill(host, SIGTERM), 0);
    ASSERT_TRUE(testsupport::eventually([] { return hostPID() == 0; }));
    // The app's connection hears the host's word about its end on its own reader: wait for it.
    EXPECT_TRUE(testsupport::eventually([&] {
        // Each try submits a new request, since a single answer could come before the host's word
        // was heard. run() counts anew each time, so the repeated answers do not get mixed up.
        return delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate) == "properties" &&
               delegate->properties.empty();
    }));
    EXPECT_THROW(provider::detail::HostClient::shared().requestSync({{"op", "hello"}}, std::chrono::seconds(30)),
                 provider::ProviderError);
    EXPECT_EQ(hostPID(), 0);
    ASSERT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest(identifier), delegate), "finished");
    host = hostPID();
    ASSERT_GT(host, 0);

    // Another version running: the delegate is asked, and a cancel ends the request.
    configuration.bundledVersion = "99.0";
    // The running host still reports the test version, so bundling "99.0" makes this activation a
    // replacement. RecordingDelegate cancels it, and the request ends as failed.
    provider::SystemExtensionManager::shared().configure(configuration);
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest(identifier), delegate), "failed");
    ASSERT_EQ(delegate->replacements.size(), 1u);
    // The second of the pair is what would have been put in place, and its version comes from the
    // configuration just set.
    EXPECT_EQ(delegate->replacements[0].second.bundleVersion, "99.0");
    EXPECT_TRUE(delegate->error->is(provider::errorDomain::systemExtension, 11));

    // The version still differs here, and the deactivation finishes all the same: it does not
    // depend on the bundled version being the one that runs.
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::deactivationRequest(identifier), delegate), "finished");
    // Gone, or a zombie where nothing reaps orphans (a container's init).
    auto exited = [host] {
        // The line reads like "412 (host) Z 1": pid, name in parentheses, state. The name may
        // itself hold spaces or parentheses, so the last ')' is looked for, and the state letter
        // stands two places after it. A process that is gone has no such file, and the text is
        // empty.
        std::ifstream stat("/proc/" + std::to_string(host) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        return text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
    };
    EXPECT_TRUE(testsupport::eventually(exited));
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    EXPECT_TRUE(delegate->properties.empty());
    // The third way down, after a kill and a SIGTERM: like the SIGTERM, a deactivation takes away
    // what would let a request start the host.
    EXPECT_THROW(provider::detail::HostClient::shared().requestSync({{"op", "hello"}}, std::chrono::seconds(30)),
                 provider::ProviderError);
    EXPECT_EQ(hostPID(), 0) << "a deactivated host stays down";

    // Nothing runs any more, so this activation has to start a program, and none exists at that
    // path.
    configuration.coreExecutable = (root / "missing" / "MuveloCore").string();
    provider::SystemExtensionManager::shared().configure(configuration);
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest(identifier), delegate), "failed");
    EXPECT_TRUE(delegate->error->is(provider::errorDomain::systemExtension, 4));
    ::unsetenv("MUVELO_TEST_SECRET");
    fs::remove_all(root);
}

// A host at a socket of the test's own that answers every hello as a host of `mode` would.
class AnsweringHost {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the object
    // exists. A connection made before the first accept waits in the backlog.
    AnsweringHost(const fs::path& path, std::string mode) : path_(path), mode_(std::move(mode)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Binding to a path that already exists fails, even when the socket that made the file is
        // long closed.
        fs::remove(path);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        thread_ = std::thread([this] {
            for (;;) {
                const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // accept4 fails once stop() has shut the listener down, and that is how the thread
                // learns to end.
                if (peer < 0) return;
                std::string frame;
                if (provider::wire::readFrame(peer, frame) == provider::wire::FrameRead::frame) {
                    // The request is not looked at: any readable frame gets this same reply,
                    // always with id 1. The version "0.0-root" lets a test tell the host's own
                    // word from a version taken elsewhere.
                    const nlohmann::json reply = {{"id", 1}, {"ok", true}, {"mode", mode_}, {"version", "0.0-root"}, {"pid", 1}};
                    provider::wire::writeFrame(peer, reply.dump());
                }
                ::close(peer);
            }
        });
    }
    ~AnsweringHost() { stop(); }
    void stop() {
        // Makes a second call do nothing. A case may stop the host early, and the destructor then
        // calls this again.
        if (listener_ < 0) return;
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown before this wakes the accept that blocks the thread. The descriptor is
        // closed only after the thread has ended, so its number cannot be reused while the thread
        // still accepts on it.
        thread_.join();
        ::close(listener_);
        listener_ = -1;
        // Closing a Unix socket leaves its file behind. Without it, the path looks the way it did
        // before the host came.
        fs::remove(path_);
    }

private:
    fs::path path_;
    std::string mode_;
    int listener_ = -1;
    std::thread thread_;
};

// The app may use a system host that serves its user, but has no hand in that host's life. The
// configured program does not exist, so an attempt to start a host would show up as a failure.
TEST(SystemExtension, TheAppDrivesASystemHostThatServesItsUserAndNeverStartsReplacesOrStopsIt) {
    static runtime::SerialQueue* main = new runtime::SerialQueue("test.main.sysext.system");
    runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    const fs::path root = fs::temp_directory_path() / ("muvelo-sysext-system-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    const fs::path systemSocket = root / "system-control";

    // Nothing there, or a user host at that path: the app's own user host.
    EXPECT_EQ(provider::connectToServingHost(systemSocket), provider::HostMode::user);
    {
        // A socket at the system path is not enough: the mode in the hello's reply decides. The
        // block ends this host, which leaves the path free for the system host below.
        AnsweringHost userHost(systemSocket, "user");
        EXPECT_EQ(provider::connectToServingHost(systemSocket), provider::HostMode::user);
    }

    provider::SystemExtensionConfiguration configuration;
    configuration.coreExecutable = (root / "missing" / "MuveloCore").string(); // any start would fail
    configuration.bundledVersion = MUVELO_TEST_VERSION;
    configuration.userServiceName = "muvelo-core-test-absent.service";
    // Bounds the wait in the activation made after the host is gone, where the app waits for an
    // answer that does not come.
    configuration.startTimeLimit = std::chrono::seconds(2);
    provider::SystemExtensionManager::shared().configure(configuration);
    const std::string identifier = "com.ravik.Muvelo.MuveloCore";
    auto delegate = std::make_shared<RecordingDelegate>();

    AnsweringHost systemHost(systemSocket, "system");
    ASSERT_EQ(provider::connectToServingHost(systemSocket), provider::HostMode::system);
    // Another version is root's to update: taken as it is, with nothing asked.
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest(identifier), delegate), "finished");
    // The host reports "0.0-root", not the bundled version. With a user host such a difference
    // asks the delegate, as the activation case shows; here it must not.
    EXPECT_TRUE(delegate->replacements.empty());
    // Its removal is MuveloHostSetup's, which this copy lacks: said, with nothing stopped.
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::deactivationRequest(identifier), delegate), "failed");
    EXPECT_NE(delegate->error->description().find("has no MuveloHostSetup beside it"), std::string::npos)
        << delegate->error->description();

    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    EXPECT_EQ(delegate->properties.size(), 1u);

    // Gone: the app brings up no host of its own in its place; installing it is MuveloHostSetup's. Root
    // brings it back: until it answers again it is not there for the app, which waits for it, and is no
    // installed host Start could bring up.
    systemHost.stop();
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    EXPECT_TRUE(delegate->properties.empty());
    // The counterpart of the revival in the activation case: for a system host there is nothing
    // the app could relaunch, though the host answered a moment ago.
    EXPECT_FALSE(provider::detail::relaunchActivatedHost());
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest(identifier), delegate), "failed");
    EXPECT_EQ(delegate->error->code(), static_cast<std::int64_t>(provider::SystemExtensionErrorCode::forbiddenBySystemPolicy));

    // The connection is shared by the whole process, so it is turned back and the next case does
    // not start out facing a system host.
    provider::connectToHost(provider::HostMode::user);
    fs::remove_all(root);
}

// Where systemd does not run here, the test runs again in a mount namespace of its own whose /run says it does.
constexpr const char* systemdNamespaceVariable = "MUVELO_TEST_SYSTEMD_NAMESPACE";

// Runs the install and remove requests against a scripted pkexec, so no password prompt appears
// and nothing is installed. The script's exit status and error text stand for what the
// administrator or the setup program said, and each must reach the user in its own words.
TEST(SystemExtension, TheSystemHostIsInstalledAndRemovedThroughPkexecAndEachAnswerIsSaid) {
    const bool systemd = fs::is_directory("/run/systemd/system");
    // The variable marks the run inside the namespace. Without that check, a namespace that still
    // did not look like systemd would start another run, and so on without end.
    if (!systemd && !std::getenv(systemdNamespaceVariable)) {
        if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
            GTEST_SKIP() << "systemd does not run here, and a mount namespace that says it does needs root and unshare";
        // Resolved here because /proc/self means whichever process reads it: inside the command it
        // would name the shell or unshare.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        // The first word after the script becomes the shell's $0, so `exec "$0"` runs this program
        // again, filtered down to this one test. Private propagation keeps the new /run out of the
        // outer system's mounts. With exec, the exit status seen outside is the test program's
        // own.
        const std::string command = std::string("/usr/bin/unshare --mount --propagation private /bin/sh -c 'mount -t tmpfs -o mode=0755 "
                                                "muvelo-test /run && mkdir -p /run/systemd/system && ") +
                                    systemdNamespaceVariable + "=1 exec \"$0\" --gtest_filter=" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + "' " + self;
        const int status = std::system(command.c_str());
        // std::system returns a wait status and not an exit code, so it must be known to be a
        // normal exit before WEXITSTATUS says anything.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in its own mount namespace failed";
        return;
    }
    static runtime::SerialQueue* main = new runtime::SerialQueue("test.main.sysext.pkexec");
    runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    const fs::path root = fs::temp_directory_path() / ("muvelo-sysext-pkexec-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    const fs::path systemSocket = root / "system-control";
    const fs::path setup = root / "MuveloHostSetup";
    std::ofstream(setup) << "#!/bin/sh\nexit 0\n";
    fs::permissions(setup, fs::perms::owner_all);
    // The stand-in pkexec: records what it was asked and answers as `answer` says.
    const fs::path pkexec = root / "pkexec";
    // Each call adds one line with its arguments, so the log keeps calls in order. The answer file
    // is read at the time of the call, so a case changes the outcome without rewriting the script.
    // 126 and 127 are pkexec's own codes for a dismissed prompt and a missing authorization, while
    // 2 stands for a status of the setup program passed through. Any other answer, such as
    // "allow", matches no branch and ends with 0.
    std::ofstream(pkexec) << "#!/bin/sh\necho \"$*\" >> '" << (root / "pkexec.log").string() << "'\n"
                          << "case $(cat '" << (root / "answer").string() << "') in\n"
                          << "dismiss) echo 'Error executing command as another user: Request dismissed' >&2; exit 126;;\n"
                          << "deny) echo 'Error executing command as another user: Not authorized' >&2; exit 127;;\n"
                          << "refuse) echo 'MuveloHostSetup: The system host serves uid 5: it must be removed first' >&2; exit 2;;\n"
                          << "esac\nexit 0\n";
    fs::permissions(pkexec, fs::perms::owner_all);
    // The temporary stream closes at the end of the statement, so the answer is on disk before the
    // request that reads it.
    auto answerWith = [&](const char* answer) { std::ofstream(root / "answer") << answer; };

    provider::SystemExtensionConfiguration configuration;
    configuration.coreExecutable = (root / "missing" / "MuveloCore").string();
    configuration.bundledVersion = MUVELO_TEST_VERSION;
    configuration.userServiceName = "muvelo-core-test-absent.service";
    configuration.startTimeLimit = std::chrono::seconds(10);
    configuration.hostSetupExecutable = setup.string();
    configuration.pkexecExecutable = pkexec.string();
    provider::SystemExtensionManager::shared().configure(configuration);
    // Set directly and not found by asking: connectToServingHost turns to the user host when
    // nothing answers, and here the system host is yet to be installed.
    provider::detail::setSystemExtensionSocket(systemSocket.string(), provider::HostMode::system);
    const std::string identifier = "com.ravik.Muvelo.MuveloCore";
    auto delegate = std::make_shared<RecordingDelegate>();
    using Code = provider::SystemExtensionErrorCode;
    struct Row {
        const char* name;
        const char* answer;
        Code code;
        const char* words;
    };
    // For the two refusals by pkexec the app has its own sentences. For the setup program's
    // refusal it passes on what that program printed, less the leading program name:
    // "MuveloHostSetup: The system host serves uid 5..." becomes "The system host serves uid
    // 5...".
    const Row refusals[] = {
        {"a closed prompt", "dismiss", Code::requestCanceled,
         "The administrator's password was not given, so the system host was not installed."},
        {"a refused password", "deny", Code::authorizationRequired,
         "The system host was not installed: the password was not accepted, or this user may not install it."},
        {"a refusal of the setup program's own", "refuse", Code::validationFailed, "The system host serves uid 5: it must be removed first"},
    };
    for (const Row& row : refusals) {
        SCOPED_TRACE(row.name);
        answerWith(row.answer);
        ASSERT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest(identifier), delegate), "failed");
        EXPECT_EQ(delegate->error->code(), static_cast<std::int64_t>(row.code));
        EXPECT_EQ(delegate->error->description(), row.words);
    }

    // Allowed: installed, and done once the system host listens (a host that takes requests only from
    // its own copy of the app answers this one nothing).
    answerWith("allow");
    // Listens but never accepts. A client still connects, because the backlog takes it, and then
    // hears nothing, so an activation that finishes here cannot have waited for a reply.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, systemSocket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest(identifier), delegate), "finished");
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::deactivationRequest(identifier), delegate), "finished");
    ::close(listener);
    std::ifstream log(root / "pkexec.log");
    std::vector<std::string> asked;
    for (std::string line; std::getline(log, line);) asked.push_back(line);
    const std::string install = setup.string() + " install";
    // One line for each prompt: three refused installs, the allowed one, then the removal. A
    // prompt shown twice, or a refusal tried again, would add a line and fail here.
    EXPECT_EQ(asked, (std::vector<std::string>{install, install, install, install, setup.string() + " remove"}));

    // No pkexec: said, with the command to run as root instead.
    configuration.pkexecExecutable = (root / "missing" / "pkexec").string();
    provider::SystemExtensionManager::shared().configure(configuration);
    // The log was read before this, so this attempt is judged by its error alone. Its text ends
    // with the same install command that pkexec was given above.
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest(identifier), delegate), "failed");
    EXPECT_EQ(delegate->error->code(), static_cast<std::int64_t>(Code::forbiddenBySystemPolicy));
    EXPECT_EQ(delegate->error->description(), "pkexec is not installed, so Muvelo cannot ask for the administrator's password. "
                                              "Run this as root instead: sudo " + install);

    provider::connectToHost(provider::HostMode::user);
    fs::remove_all(root);
}

// What systemd's account of the unit says of a system host that does not answer.
TEST(SystemExtension, TheUnitsStateTellsWhyTheSystemHostDoesNotAnswer) {
    using Kind = provider::SystemHostDown::Kind;
    struct Row {
        const char* name;
        const char* shown;
        std::optional<Kind> kind;
        const char* words;
    };
    // The text has the form of `systemctl show`, one Name=value to a line. ExecMainCode tells how
    // to read ExecMainStatus: with 1 the program exited and the status is its exit code (78), with
    // 2 a signal killed it (9, SIGKILL), with 3 it dumped core (11, SIGSEGV). ActiveState picks
    // the kind, so a text without it gives no account at all.
    const Row rows[] = {
        {"stopped", "ActiveState=inactive\nSubState=dead\nResult=success\nExecMainCode=0\nExecMainStatus=0\n", Kind::stopped,
         "muvelo-core.service is stopped (systemctl stop, or not started since it was installed). Press Start to start it, or "
         "run: sudo systemctl start muvelo-core.service"},
        {"stopping", "ActiveState=deactivating\nSubState=stop-sigterm\n", Kind::stopped, "muvelo-core.service is stopping"},
        {"killed, restarted by systemd", "ActiveState=activating\nSubState=auto-restart\nResult=signal\nExecMainCode=2\nExecMainStatus=9\n",
         Kind::failed,
         "muvelo-core.service ended: MuveloCore was killed by SIGKILL; systemd starts it again shortly (journalctl -u "
         "muvelo-core.service tells more)"},
        {"crashed", "ActiveState=failed\nSubState=failed\nResult=core-dump\nExecMainCode=3\nExecMainStatus=11\n", Kind::failed,
         "muvelo-core.service failed: MuveloCore crashed (SIGSEGV). Press Start to start it again, or run: sudo systemctl restart "
         "muvelo-core.service (journalctl -u muvelo-core.service tells more)"},
        {"exited", "ActiveState=failed\nResult=exit-code\nExecMainCode=1\nExecMainStatus=78\n", Kind::failed,
         "muvelo-core.service failed: MuveloCore exited with status 78. Press Start to start it again, or run: sudo systemctl "
         "restart muvelo-core.service (journalctl -u muvelo-core.service tells more)"},
        {"given up on", "ActiveState=failed\nResult=start-limit-hit\n", Kind::failed,
         "muvelo-core.service failed: MuveloCore ended too often in a row, and systemd no longer starts it. Press Start to start "
         "it again, or run: sudo systemctl restart muvelo-core.service (journalctl -u muvelo-core.service tells more)"},
        {"starting", "ActiveState=activating\nSubState=start\n", Kind::notResponding, "muvelo-core.service is starting"},
        {"running but silent", "ActiveState=active\nSubState=running\nResult=success\n", Kind::notResponding,
         "muvelo-core.service runs, but MuveloCore answers nothing (frozen, or busy). If it stays so, run: sudo systemctl restart "
         "muvelo-core.service"},
        {"no state", "SubState=dead\n", std::nullopt, ""},
        {"nothing", "", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto down = provider::systemHostDownOfUnitState(row.shown);
        ASSERT_EQ(down.has_value(), row.kind.has_value());
        // The line above has shown that both sides agree. For a row without a kind there is
        // nothing more to compare.
        if (!down) continue;
        EXPECT_EQ(down->kind, *row.kind);
        EXPECT_EQ(down->reason, row.words);
        // Keyed to the row's name, so renaming that row means changing this line as well. The
        // string_view compares the letters; two plain char pointers would compare addresses.
        EXPECT_EQ(down->restartsItself, std::string_view(row.name) == "killed, restarted by systemd")
            << "only a unit waiting to be started again starts again by itself";
    }
}

// Whose kill-switch apps MuveloFilter's boot unit holds.
TEST(SystemExtension, TheFilterUnitNamesWhomItHolds) {
    struct Row {
        const char* name;
        const char* text;
        bool holdsUser1000;
    };
    // The near misses show that the whole value is compared: 10001 begins with 1000 and belongs to
    // another user, and 1000x does not count as 1000. A unit without an owner option holds
    // everyone, but only when the program it starts is the filter.
    const Row rows[] = {
        {"for that user", "[Service]\nExecStart=\"/usr/local/lib/muvelo/MuveloFilter\" --owner=1000\n", true},
        {"for every user", "[Service]\nExecStart=\"/usr/local/lib/muvelo/MuveloFilter\"\n", true},
        {"for another user", "[Service]\nExecStart=\"/usr/local/lib/muvelo/MuveloFilter\" --owner=10001\n", false},
        {"a damaged owner", "[Service]\nExecStart=\"/usr/local/lib/muvelo/MuveloFilter\" --owner=1000x\n", false},
        {"another program", "[Service]\nExecStart=\"/usr/bin/true\" --owner=1000\n", false},
        {"no ExecStart", "[Service]\nType=notify\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(provider::filterUnitHolds(row.text, 1000), row.holdsUser1000);
    }
    // The rows above need only text and have already been checked. What follows needs files owned
    // by root, and where they cannot be made the case is reported as skipped, with the reason.
    std::string whyNot;
    auto tree = testsupport::RootTree::make(whyNot);
    if (!tree) GTEST_SKIP() << whyNot;
    // Only a unit root alone can change counts.
    const std::string unit = tree->path("muvelo-filter.service");
    // The first row's text names user 1000 and was accepted above, so in the checks below only the
    // file's ownership or absence can change the result.
    std::ofstream(unit) << rows[0].text;
    ::chmod(unit.c_str(), 0644);
    EXPECT_TRUE(provider::bootFilterHolds(1000, unit));
    (void)!::chown(unit.c_str(), testsupport::RootTree::someUser, 0);
    // Same text and same mode as a moment ago: the owner alone turns the answer. A unit that does
    // not exist holds nobody either.
    EXPECT_FALSE(provider::bootFilterHolds(1000, unit)) << "a unit another user owns";
    EXPECT_FALSE(provider::bootFilterHolds(1000, tree->path("missing.service")));
}

// Present only in the run inside the mount namespace, where it selects the case itself over the
// part that sets the namespace up.
constexpr const char* unitNamespaceVariable = "MUVELO_TEST_UNIT_NAMESPACE";
constexpr const char* unitStateVariable = "MUVELO_TEST_UNIT_STATE";

// Root's system host installed for this user that does not answer is still installed: the properties
// request reports it with its installed program's version and why it is away, as systemd tells. A unit
// for another user, or a unit or program someone but root could have written, is none of this user's.
// Run in a mount namespace of its own: an empty /etc/systemd/system, a stand-in systemctl that shows
// the state the case writes.
TEST(SystemExtension, ASystemHostInstalledForThisUserThatDoesNotAnswerIsReportedWithItsVersionAndWhy) {
    if (!std::getenv(unitNamespaceVariable)) {
        if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
            GTEST_SKIP() << "a mount namespace with a unit folder of the test's own needs root and unshare";
        // A bind mount needs something to cover: it cannot create its target, so the file has to
        // exist already.
        if (::access("/usr/bin/systemctl", F_OK) != 0) GTEST_SKIP() << "no /usr/bin/systemctl to bind the stand-in over";
        if (!fs::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no /etc/systemd/system to put a folder of the test's own over";
        const fs::path outside = fs::temp_directory_path() / ("muvelo-unit-state-" + std::to_string(::getpid()));
        fs::remove_all(outside);
        fs::create_directories(outside);
        const fs::path systemctl = outside / "systemctl";
        // Answers `show` with whatever the state file holds at that moment and fails for any other
        // command. The script carries the variable's name and not the path, which the shell looks
        // up when it runs.
        std::ofstream(systemctl) << "#!/bin/sh\n[ \"$1\" = show ] || exit 1\ncat \"$" << unitStateVariable << "\"\n";
        fs::permissions(systemctl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string command = "/usr/bin/unshare --mount --propagation private /bin/sh -c 'mount -t tmpfs -o mode=0755 muvelo-test "
                                    "/etc/systemd/system && mount --bind \"$1\" /usr/bin/systemctl && " +
                                    std::string(unitNamespaceVariable) + "=1 " + unitStateVariable + "=\"$2\" exec \"$0\" --gtest_filter=" +
                                    test->test_suite_name() + "." + test->name() + "' " + self + " " + systemctl.string() + " " +
                                    (outside / "state").string();
        const int status = std::system(command.c_str());
        // std::system has waited for the inner run, so nothing uses the script or the state file
        // any more.
        fs::remove_all(outside);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in its own mount namespace failed";
        return;
    }
    std::string whyNot;
    auto tree = testsupport::RootTree::make(whyNot);
    if (!tree) GTEST_SKIP() << whyNot;
    static runtime::SerialQueue* main = new runtime::SerialQueue("test.main.sysext.down");
    runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    const fs::path root = fs::temp_directory_path() / ("muvelo-sysext-down-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    const fs::path systemSocket = root / "system-control";
    const std::string stateFile = std::getenv(unitStateVariable);

    // Root's copy of MuveloCore, whose note carries its version, and a copy another user owns.
    const std::string program = testsupport::ElfFile::with({{"Muvelo", 1, std::string("7.7.1\0", 6)}});
    tree->folder("lib");
    std::ofstream(tree->path("lib/MuveloCore"), std::ios::binary) << program;
    ::chmod(tree->path("lib/MuveloCore").c_str(), 0755);
    // Holds the same bytes as root's copy, so if it is turned down, that is for its owner and not
    // for its content.
    tree->folder("theirs", 0755, testsupport::RootTree::someUser);
    std::ofstream(tree->path("theirs/MuveloCore"), std::ios::binary) << program;
    ::chmod(tree->path("theirs/MuveloCore").c_str(), 0755);
    (void)!::chown(tree->path("theirs/MuveloCore").c_str(), testsupport::RootTree::someUser, 0);
    // A fixed path of the program's own and not one under the case's root, which is why the case
    // needs a namespace.
    const std::string unitPath = provider::coreUnitPath;
    // Takes two different users: `owner` is the one the unit says it serves, `fileOwner` the one
    // who owns the unit file. Writing over an existing file keeps its owner, so the owner is set
    // at every call and does not carry over from the row before.
    auto installUnit = [&](const std::string& folder, uid_t owner, uid_t fileOwner) {
        std::ofstream(unitPath) << "[Unit]\nDescription=Muvelo system host\n[Service]\nExecStart=\"" << folder
                                << "/MuveloCore\" --system --owner=" << owner << " --source=transparent\nRestart=on-failure\n";
        ::chmod(unitPath.c_str(), 0644);
        (void)!::chown(unitPath.c_str(), fileOwner, 0);
    };
    auto systemdShows = [&](const std::string& shown) { std::ofstream(stateFile) << shown; };

    provider::SystemExtensionConfiguration configuration;
    configuration.coreExecutable = (root / "missing" / "MuveloCore").string();
    configuration.bundledVersion = MUVELO_TEST_VERSION;
    configuration.userServiceName = "muvelo-core-test-absent.service";
    provider::SystemExtensionManager::shared().configure(configuration);
    // Nothing listens at this path, so asking there would lead back to the user host; the mode is
    // set by hand.
    provider::detail::setSystemExtensionSocket(systemSocket.string(), provider::HostMode::system);
    const std::string identifier = "com.ravik.Muvelo.MuveloCore";
    auto delegate = std::make_shared<RecordingDelegate>();
    using Kind = provider::SystemHostDown::Kind;
    const uid_t me = ::getuid();

    struct Row {
        const char* name;
        std::string folder;
        uid_t owner;
        uid_t unitFileOwner;
        const char* shown;
        bool frozen;
        // When set, one record is expected, not enabled, with this kind and a reason that begins
        // with `reasonStart`.
        std::optional<Kind> kind; // none: nothing reported
        const char* reasonStart;
    };
    // The first five rows are properly installed and differ in what systemd shows or in whether a
    // socket is there. The last three each break one condition: the user served, the owner of the
    // program, the owner of the unit file. With no text from systemd the host is still reported,
    // as not responding, though systemHostDownOfUnitState gives nothing for an empty text.
    const Row rows[] = {
        {"stopped", tree->path("lib"), me, 0, "ActiveState=inactive\nSubState=dead\nResult=success\n", false, Kind::stopped,
         "muvelo-core.service is stopped"},
        {"killed", tree->path("lib"), me, 0, "ActiveState=activating\nSubState=auto-restart\nResult=signal\nExecMainStatus=9\n", false,
         Kind::failed, "muvelo-core.service ended: MuveloCore was killed by SIGKILL"},
        {"failed", tree->path("lib"), me, 0, "ActiveState=failed\nSubState=failed\nResult=exit-code\nExecMainStatus=1\n", false,
         Kind::failed, "muvelo-core.service failed: MuveloCore exited with status 1"},
        {"frozen", tree->path("lib"), me, 0, "ActiveState=active\nSubState=running\n", true, Kind::notResponding,
         "muvelo-core.service runs, but MuveloCore answers nothing"},
        {"systemd tells nothing", tree->path("lib"), me, 0, "", false, Kind::notResponding,
         "MuveloCore answers nothing, and systemd does not tell"},
        {"installed for another user", tree->path("lib"), me + 1000, 0, "ActiveState=inactive\n", false, std::nullopt, ""},
        {"a MuveloCore another user can change", tree->path("theirs"), me, 0, "ActiveState=inactive\n", false, std::nullopt, ""},
        {"a unit file another user can change", tree->path("lib"), me, testsupport::RootTree::someUser, "ActiveState=inactive\n", false,
         std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        installUnit(row.folder, row.owner, row.unitFileOwner);
        systemdShows(row.shown);
        // Frozen: its socket takes the connection and never answers.
        int listener = -1;
        // Only this row has a socket at the path. In the others the connection itself fails, so
        // both ways of not answering are covered.
        if (row.frozen) {
            listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, systemSocket.c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(listener, 8), 0);
        }
        ASSERT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
        if (listener >= 0) {
            ::close(listener);
            // The file outlives the closed listener, and a connection to it would be refused.
            // Removing it gives the next rows a path with nothing there.
            fs::remove(systemSocket);
        }
        if (!row.kind) {
            EXPECT_TRUE(delegate->properties.empty()) << "none of this user's";
            continue;
        }
        ASSERT_EQ(delegate->properties.size(), 1u);
        const provider::ExtensionProperties& found = delegate->properties[0];
        EXPECT_EQ(found.bundleIdentifier, identifier);
        // It can only come from the installed file's note: no host answers, and the configured
        // program does not exist.
        EXPECT_EQ(found.bundleVersion, "7.7.1") << "the installed program's version";
        EXPECT_FALSE(found.isEnabled) << "it does not answer";
        ASSERT_TRUE(found.down);
        EXPECT_EQ(found.down->kind, *row.kind);
        // rfind with position 0 matches only at the very start, so this tests for a prefix. The
        // full sentences are compared in the case about the unit's state.
        EXPECT_EQ(found.down->reason.rfind(row.reasonStart, 0), 0u) << found.down->reason;
    }

    // It answers again: the host's own record, with nothing of the unit's state.
    installUnit(tree->path("lib"), me, 0);
    {
        // The unit and the program are still in place, so two versions could be shown: 7.7.1 from
        // the file and 0.0-root from the reply. A host that answers is believed over its file.
        AnsweringHost back(systemSocket, "system");
        ASSERT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
        ASSERT_EQ(delegate->properties.size(), 1u);
        EXPECT_TRUE(delegate->properties[0].isEnabled);
        EXPECT_FALSE(delegate->properties[0].down);
        EXPECT_EQ(delegate->properties[0].bundleVersion, "0.0-root");
    }
    provider::connectToHost(provider::HostMode::user);
    fs::remove_all(root);
}

// Asks only what stands in the way of an install and runs nothing. /usr/bin/env serves as both
// programs because it exists and can be executed. The second argument says whether systemd runs,
// so both answers can be had on any computer.
TEST(SystemExtension, WithoutSystemdTheWindowNamesTheCommandToRunAsRoot) {
    provider::SystemExtensionConfiguration configuration;
    configuration.hostSetupExecutable = "/usr/bin/env";
    configuration.pkexecExecutable = "/usr/bin/env";
    EXPECT_EQ(provider::systemHostInstallObstacle(configuration, true), std::nullopt);
    EXPECT_EQ(provider::systemHostInstallObstacle(configuration, false),
              "This computer does not run systemd, so the system host cannot run as a service. Run this as root instead: sudo "
              "/usr/bin/env install");
    // With systemd there and pkexec present, the missing setup program is the only obstacle left
    // to name.
    configuration.hostSetupExecutable = "/nonexistent/MuveloHostSetup";
    EXPECT_NE(provider::systemHostInstallObstacle(configuration, true)->find("has no MuveloHostSetup beside it"), std::string::npos);
}



namespace {

// Its value tells the child process how to end: "quit", "killed" or "kept". In an ordinary run it
// is not set, and the child's case skips itself.
constexpr const char* appLinkChildVariable = "MUVELO_APP_LINK_CHILD";

std::string thisProgram() {
    char path[4096];
    // readlink writes no terminator, so the string is built from the returned length. A failure
    // gives an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Whether `pid` still runs (a zombie nothing reaps has ended).
bool running(pid_t pid) {
    // Reads the state as the activation case does: the letter two places after the last ')'. No
    // file means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return !text.empty() && close != std::string::npos && text.compare(close + 2, 1, "Z") != 0;
}

// The descriptor the host was handed as its link to the app, from its command line.
std::optional<int> appLinkOf(pid_t pid) {
    // The arguments in this file are each ended by a NUL, so atoi stops at the end of its own:
    // "--app-link=7" followed by a NUL gives 7. A host started without a link gives no value.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    const std::string option = "--app-link=";
    const auto at = text.find(option);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + at + option.size());
}

} // namespace

// A host the app finds answering (kept by an earlier run, left by one that was killed) is the app's
// as one it activated: killed, it is still installed and the next request brings it back. Only once its
// program is gone from disk is it removed.
TEST(SystemExtension, AHostFoundRunningIsTheAppsAndOnlyItsProgramGoneFromDiskRemovesIt) {
    static runtime::SerialQueue* main = new runtime::SerialQueue("test.main.found");
    runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    const fs::path root = freshHostRoot("muvelo-found");
    // A copy of the host's program, which the case can take away.
    const fs::path program = root / "MuveloCore";
    fs::copy_file(MUVELO_TEST_HOST, program);
    // Configured with the copy's path, so that deleting the copy later takes away the very program
    // the app would start.
    provider::SystemExtensionManager::shared().configure(testHostAt(program.string()));
    const std::string identifier = "com.ravik.Muvelo.MuveloCore";
    auto delegate = std::make_shared<RecordingDelegate>();
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    ASSERT_TRUE(delegate->properties.empty()) << "nothing runs yet";

    // Started by someone else, not by an activation of this process.
    const pid_t found = ::fork();
    ASSERT_GE(found, 0);
    // The child does nothing but become the host. If that fails it leaves through _exit, so that
    // no test code and no exit handlers of the parent's run a second time.
    if (found == 0) {
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // exec keeps the process id, so the host that answers must report the number fork returned.
    ASSERT_TRUE(testsupport::eventually([&] { return hostPID() == found; }));
    // The app meets this host here for the first time. The later checks that it counts as
    // installed and is brought back rest on this request having found it alive.
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    ASSERT_EQ(delegate->properties.size(), 1u);

    ASSERT_EQ(::kill(found, SIGKILL), 0);
    ::waitpid(found, nullptr, 0);
    // This host is the test's own child, so it was waited for as well; without that it would stay
    // a zombie until the test program ends.
    ASSERT_TRUE(testsupport::eventually([] { return hostPID() == 0; }));
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    ASSERT_EQ(delegate->properties.size(), 1u) << "a found host that died is still installed";
    EXPECT_TRUE(delegate->properties[0].isEnabled);
    // Asking where it listens, for what the window shows, brings nothing up.
    std::promise<std::optional<provider::ProviderError>> shown;
    // The answer comes through a callback, so a promise carries it to this thread. The promise is
    // captured by reference and has to be alive until the callback has run.
    provider::fetchLocalProxyEndpoints([&shown](std::vector<provider::HostEndpoint>, std::optional<provider::ProviderError> error) {
        shown.set_value(std::move(error));
    });
    // May come after the call, even if the callback has already run: the promise keeps its value
    // until the future asks for it.
    auto shownAnswer = shown.get_future();
    ASSERT_EQ(shownAnswer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(shownAnswer.get().has_value()) << "nothing answers";
    // Checked before the next hello, which is meant to start the host and would hide a start
    // caused by the read.
    EXPECT_EQ(hostPID(), 0) << "a read for the window started the host";
    const nlohmann::json hello = provider::detail::HostClient::shared().requestSync({{"op", "hello"}}, std::chrono::seconds(30));
    EXPECT_TRUE(hello.value("ok", false)) << "brought back as one the app activated: " << hello.dump();
    const pid_t back = hostPID();
    ASSERT_GT(back, 0);
    EXPECT_NE(back, found);

    // Its program gone from disk, a dead host is removed, and nothing brings it back.
    ASSERT_EQ(::kill(back, SIGKILL), 0);
    ASSERT_TRUE(testsupport::eventually([] { return hostPID() == 0; }));
    // Removed only once the host is dead. Earlier in this case the host was just as dead, with its
    // program still there, and counted as installed; the missing file is the one difference.
    fs::remove(program);
    EXPECT_EQ(delegate->run(provider::SystemExtensionRequest::propertiesRequest(identifier), delegate), "properties");
    EXPECT_TRUE(delegate->properties.empty()) << "a host whose program is gone is removed";
    EXPECT_THROW(provider::detail::HostClient::shared().requestSync({{"op", "hello"}}, std::chrono::seconds(30)),
                 provider::ProviderError);
    fs::remove_all(root);
}

// The app's side, in a process of its own (this program again): it activates the host, says which
// one, and ends as the parent asked.
TEST(SystemExtensionAppLink, Child) {
    // Not a check on its own but the app half of the next case, which starts it with this variable
    // set. Its output and the way it ends are what the parent looks at.
    const char* way = std::getenv(appLinkChildVariable);
    if (way == nullptr) GTEST_SKIP() << "run by AHostTheAppStartedEndsWithItUnlessAskedToKeepRunning";
    static runtime::SerialQueue* main = new runtime::SerialQueue("test.main.applink");
    runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    // Uses the folders named in the environment the parent's command gave it, and sets none
    // itself, so the parent knows where they are.
    connectToHost(provider::HostMode::user);
    provider::SystemExtensionManager::shared().configure(testHostAt(MUVELO_TEST_HOST));
    auto delegate = std::make_shared<RecordingDelegate>();
    ASSERT_EQ(delegate->run(provider::SystemExtensionRequest::activationRequest("com.ravik.Muvelo.MuveloCore"), delegate),
              "finished");
    std::printf("host pid %d\n", int(hostPID()));
    // Output to a pipe is held in a buffer, and SIGKILL leaves no chance to write it out. Without
    // this the "killed" way would lose the pid the parent needs.
    std::fflush(stdout);
    if (std::string(way) == "kept") ASSERT_TRUE(provider::SystemExtensionManager::shared().keepAppStartedHost());
    // Ends with no destructors and no exit handlers, so the app cannot tell the host anything.
    // What reaches the host is the kernel closing the app's end of the link.
    if (std::string(way) == "killed") ::kill(::getpid(), SIGKILL);
    // "quit" and "kept" end as a program does.
}

// Runs the app as a process of its own once for each way of ending, then looks at the host it left
// behind. A normal exit and a kill must both take the host along; only an app that asked for it
// leaves the host running.
TEST(SystemExtensionAppLink, AHostTheAppStartedEndsWithItUnlessAskedToKeepRunning) {
    const fs::path root = fs::temp_directory_path() / ("muvelo-applink-" + std::to_string(::getpid()));
    for (const std::string way : {"quit", "killed", "kept"}) {
        SCOPED_TRACE(way);
        // Every way starts from empty folders, so no socket or saved state of the host before it
        // can be found.
        fs::remove_all(root);
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        // Assignments in front of a shell command hold for that command alone, so the child gets
        // its folders while this process's environment stays as it is.
        const std::string command = std::string(appLinkChildVariable) + "=" + way + " XDG_RUNTIME_DIR=" + (root / "run").string() +
                                    " XDG_STATE_HOME=" + (root / "state").string() + " " + thisProgram() +
                                    " --gtest_filter=SystemExtensionAppLink.Child";
        const auto child = testsupport::runCommand({"/bin/sh", "-c", command}, true);
        // The child is a test program and prints its own lines as well, so the pid is found by the
        // words before it.
        const auto at = child.output.find("host pid ");
        ASSERT_NE(at, std::string::npos) << child.output;
        // Skips the nine characters of "host pid " and reads up to the line's end: "host pid 4321"
        // gives 4321. Without a number it gives 0, which the next line turns down.
        const pid_t host = std::atoi(child.output.c_str() + at + 9);
        ASSERT_GT(host, 0) << child.output;
        if (way != "kept") {
            EXPECT_TRUE(testsupport::eventually([&] { return !running(host); })) << "the host outlived the app that started it";
            continue;
        }
        // Kept: once the host has read the end of its link (it lets the descriptor go then), it still runs.
        const std::optional<int> link = appLinkOf(host);
        ASSERT_TRUE(link) << "the host was handed a link";
        EXPECT_TRUE(testsupport::eventually([&] {
            // The entry disappears when the host closes the descriptor. Looking at once could find
            // the host alive merely because it had not noticed the app's end yet. A host that has
            // ended stops the wait too, so the check after it reports that and no time is lost.
            return !running(host) || !fs::exists("/proc/" + std::to_string(host) + "/fd/" + std::to_string(*link));
        }));
        EXPECT_TRUE(running(host)) << "a host the app asked to keep running ended with it";
        ::kill(host, SIGKILL);
        // A kept host has nobody left to end it, so the case does, and waits until it is gone
        // before its folders are removed.
        EXPECT_TRUE(testsupport::eventually([&] { return !running(host); }));
    }
    fs::remove_all(root);
}

} // namespace
} // namespace muvelo::platform::host
