#include "platform/provider/SystemExtension.h"

#include "platform/foundation/BoundedJSON.h"
#include "platform/log/Logger.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/PeerCheck.h"
#include "platform/provider/SystemHostUnit.h"
#include "platform/provider/Frames.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/PrivateFolders.h"
#include "platform/system/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace muvelo::platform::provider {

using nlohmann::json;

namespace {

const log::Logger& extensionLog() {
    static const log::Logger logger("com.ravik.Muvelo", "extension");
    return logger;
}

struct State {
    std::mutex mutex;
    SystemExtensionConfiguration configuration;
    std::string controlSocket = HostPaths::forMode(HostMode::user).controlSocket;
    HostMode hostMode = HostMode::user;
    // An activation brought a host up, or one was found answering, and no deactivation or the app's
    // end has taken it down since: a host that is gone now died, and is still installed.
    bool activated = false;
    // The app's end of the link to the MuveloCore it started last: its close (the app's end, however it
    // comes) ends that MuveloCore unless the app wrote `keepWord` first. -1 while there is none.
    int appLink = -1;
};



State& state() {
    static State* s = new State();
    return *s;
}

// The host's hello on a connection of its own; none when nothing answers.
std::optional<json> hello(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::optional<json> reply;
    std::string frame;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && !hostRefusal(fd) &&
        wire::writeFrame(fd, R"({"id":1,"op":"hello"})") && wire::readFrame(fd, frame) == wire::FrameRead::frame) {
        auto parsed = parseBoundedJSON(frame);
        if (parsed && parsed->is_object() && parsed->value("ok", false)) reply = std::move(*parsed);
    }
    ::close(fd);
    return reply;
}

ExtensionProperties propertiesOf(const json& reply, const std::string& identifier) {
    ExtensionProperties p;
    p.bundleIdentifier = reply.value("identifier", identifier);
    p.bundleVersion = reply.value("version", "");
    p.bundleShortVersion = p.bundleVersion;
    p.isEnabled = true;
    return p;
}

bool userServiceInstalled(const std::string& name) {
    try {
        const auto result = system::ProcessRunner::run("/usr/bin/systemctl", {"--user", "cat", name},
                                                       system::CapturedStream::standardOutput, std::chrono::seconds(3));
        return result.exitCode == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool userService(const char* verb, const std::string& name) {
    try {
        const auto result = system::ProcessRunner::run("/usr/bin/systemctl", {"--user", verb, name},
                                                       system::CapturedStream::standardError, std::chrono::seconds(10));
        return result.exitCode == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// The variables the host may need; everything else of the app's environment stays behind.
std::vector<std::string> childEnvironment() {
    static const char* const kept[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "TMPDIR",
                                       "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                       "DBUS_SESSION_BUS_ADDRESS", "MUVELO_LOG", "MUVELO_LOG_PRIVATE"};
    std::vector<std::string> environment;
    for (const char* name : kept) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

struct Spawned {
    int error = 0;  // the errno of a start that failed
    pid_t pid = -1; // the MuveloCore started
};

// Starts MuveloCore detached from the app (its own session, reparented away), with its log file (or
// /dev/null) for its standard output and error, /dev/null for its input.
Spawned spawnCore(const SystemExtensionConfiguration& configuration, int& appLink) {
    appLink = -1;
    if (::access(configuration.coreExecutable.c_str(), X_OK) != 0) return {errno, -1};
    std::vector<std::string> arguments{configuration.coreExecutable};
    arguments.insert(arguments.end(), configuration.coreArguments.begin(), configuration.coreArguments.end());
    // MuveloCore reads the other end: when the app ends without asking it to stay, it ends too.
    int link[2];
    if (::pipe2(link, O_CLOEXEC) != 0) return {errno, -1};
    arguments.push_back("--app-link=" + std::to_string(link[0]));
    int logFile = -1;
    if (!configuration.coreLogFile.empty()) {
        // Its folder (the state folder) may not be there before a first start: made private, as
        // MuveloCore makes it.
        (void)system::privateFolderAt(configuration.coreLogFile.substr(0, configuration.coreLogFile.find_last_of('/')));
        arguments.push_back("--log-file=" + configuration.coreLogFile);
        // What it writes before its log is set up (a refused argument) goes there too.
        logFile = ::open(configuration.coreLogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    const std::vector<std::string> environment = childEnvironment();
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* path = configuration.coreExecutable.c_str();

    const auto closeLink = [&link] {
        ::close(link[0]);
        ::close(link[1]);
    };
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        if (logFile >= 0) ::close(logFile);
        closeLink();
        return {error, -1};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        if (logFile >= 0) ::close(logFile);
        closeLink();
        return {error, -1};
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // None of the app's descriptors reach MuveloCore (the report pipe closes on exec too) but the
        // link's reading end.
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        ::fcntl(link[0], F_SETFD, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(logFile >= 0 ? logFile : null, 1);
        ::dup2(logFile >= 0 ? logFile : null, 2);
        const pid_t self = ::getpid();
        (void)!::write(report[1], &self, sizeof self);
        ::execve(path, argv.data(), envp.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(link[0]);
    if (logFile >= 0) ::close(logFile);
    ::waitpid(child, nullptr, 0);
    Spawned spawned;
    if (::read(report[0], &spawned.pid, sizeof spawned.pid) != static_cast<ssize_t>(sizeof spawned.pid)) spawned.pid = -1;
    if (::read(report[0], &spawned.error, sizeof spawned.error) != static_cast<ssize_t>(sizeof spawned.error))
        spawned.error = spawned.pid > 0 ? 0 : ECHILD; // exec succeeded, or the start's child died first
    ::close(report[0]);
    if (spawned.error != 0) {
        ::close(link[1]);
        return spawned;
    }
    appLink = link[1];
    return spawned;
}

// The size of the log file now, the place after which a start's words are.
off_t logSize(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Why a MuveloCore that ended before it served did so, in the words it logged after `from`: its last
// line that says it could not start or that its arguments were refused. Read up to 64 KiB.
std::optional<std::string> startRefusal(const std::string& path, off_t from) {
    if (path.empty()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    constexpr off_t most = 64 * 1024;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < from) from = 0; // turned meanwhile: read its start
    if (st.st_size - from > most) from = st.st_size - most;
    std::string text(static_cast<std::size_t>(std::max<off_t>(0, st.st_size - from)), '\0');
    const ssize_t n = text.empty() ? 0 : ::pread(fd, text.data(), text.size(), from);
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::optional<std::string> reason;
    for (const std::string_view marker : {std::string_view("MuveloCore cannot start: "), std::string_view("MuveloCore could not start: "),
                                          std::string_view("MuveloCore: ")}) {
        const std::size_t at = text.rfind(marker);
        if (at == std::string::npos) continue;
        const std::size_t begin = at + marker.size();
        const std::size_t end = text.find('\n', begin);
        reason = text.substr(begin, (end == std::string::npos ? text.size() : end) - begin);
        break;
    }
    if (reason && reason->size() > 600) reason->resize(600);
    return reason;
}

template <class Predicate>
bool waitUntil(std::chrono::duration<double> limit, Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
}

// The pid a host reported, when it is still our MuveloCore (the pid was not reused meanwhile).
bool isOurCore(pid_t pid, const std::string& coreExecutable) {
    struct stat running {}, installed {};
    return pid > 0 && ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
           ::stat(coreExecutable.c_str(), &installed) == 0 && running.st_dev == installed.st_dev &&
           running.st_ino == installed.st_ino;
}

// Whether the process has ended: gone, or a zombie with no thread left (its descriptors, listeners
// and all, are closed) for its parent to reap. Its program is no test: that goes before its
// descriptors do.
bool processEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char text[512];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return true;
    const std::string stat(text, static_cast<std::size_t>(length));
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos || name + 2 >= stat.size()) return false;
    const char state = stat[name + 2];
    if (state != 'Z' && state != 'X') return false;
    // The main thread ends first; the others may still hold the process's descriptors.
    DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks) return true;
    int threads = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++threads;
    }
    ::closedir(tasks);
    return threads <= 1;
}

using Answer = std::function<void(SystemExtensionRequestDelegate&, const SystemExtensionRequest&)>;

void answer(const std::shared_ptr<SystemExtensionRequest>& request, Answer what) {
    runtime::MainQueue::async([request, what = std::move(what)] {
        if (auto delegate = request->delegate.lock()) what(*delegate, *request);
    });
}

void fail(const std::shared_ptr<SystemExtensionRequest>& request, ProviderError error) {
    extensionLog().log(log::Level::error, "Extension request failed: " + error.description());
    answer(request, [error](SystemExtensionRequestDelegate& d, const SystemExtensionRequest& r) { d.requestDidFail(r, error); });
}

void finish(const std::shared_ptr<SystemExtensionRequest>& request) {
    answer(request, [](SystemExtensionRequestDelegate& d, const SystemExtensionRequest& r) {
        d.requestDidFinish(r, RequestResult::completed);
    });
}

// Held while a host is brought up, by activation and relaunch alike: two of them at once would start two
// MuveloCores, one of which nobody stops.
std::mutex& hostStart() {
    static std::mutex lock;
    return lock;
}

bool stopHost(const SystemExtensionConfiguration& configuration, const std::string& socket, const json& running) {
    if (userServiceInstalled(configuration.userServiceName)) {
        userService("stop", configuration.userServiceName);
    } else {
        const pid_t pid = running.value("pid", 0);
        if (!isOurCore(pid, configuration.coreExecutable)) return false;
        ::kill(pid, SIGTERM);
    }
    return waitUntil(configuration.startTimeLimit, [&] { return !hello(socket); });
}

void noteActivated(bool activated) {
    std::lock_guard lock(state().mutex);
    state().activated = activated;
}

bool wasActivated() {
    std::lock_guard lock(state().mutex);
    return state().activated;
}

// The app no longer holds the link to the MuveloCore it started: one taken down on purpose.
void letGoOfAppLink() {
    std::lock_guard lock(state().mutex);
    if (state().appLink >= 0) ::close(state().appLink);
    state().appLink = -1;
}

// The host brought up the way activation brings it up; false when it did not answer in time.
// `failure` is the errno of a start that failed, else 0.
bool bringHostUp(const SystemExtensionConfiguration& configuration, const std::string& socket, std::string& problem,
                 int& failure, bool& refused) {
    failure = 0;
    refused = false;
    pid_t started = -1;
    const off_t logged = logSize(configuration.coreLogFile);
    if (userServiceInstalled(configuration.userServiceName)) {
        if (!userService("start", configuration.userServiceName)) {
            problem = "The user service " + configuration.userServiceName + " did not start";
            return false;
        }
    } else {
        int link = -1;
        const Spawned spawned = spawnCore(configuration, link);
        if (spawned.error != 0) {
            problem = "MuveloCore cannot be started: " + std::string(std::strerror(spawned.error));
            failure = spawned.error;
            return false;
        }
        started = spawned.pid;
        // The link to a MuveloCore started before is let go: that one is gone, or is replaced now.
        std::lock_guard lock(state().mutex);
        if (state().appLink >= 0) ::close(state().appLink);
        state().appLink = link;
    }
    bool ended = false;
    const bool up = waitUntil(configuration.startTimeLimit, [&] {
        if (hello(socket)) return true;
        ended = started > 0 && processEnded(started);
        return ended;
    });
    if (up && !ended) return true;
    if (ended) {
        if (const auto reason = startRefusal(configuration.coreLogFile, logged)) {
            problem = "MuveloCore could not start: " + *reason;
            refused = true;
        } else {
            problem = "MuveloCore ended as it started" +
                      (configuration.coreLogFile.empty() ? std::string() : "; its log is " + configuration.coreLogFile);
        }
        return false;
    }
    problem = "MuveloCore did not come up";
    return false;
}

bool systemdRuns() {
    struct stat info {};
    return ::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

// pkexec's own exits: the person closed its prompt, or polkit said no (or the password was wrong).
constexpr int pkexecDismissed = 126;
constexpr int pkexecNotAuthorized = 127;
// MuveloHostSetup's exits (HostSetupExit).
constexpr int hostSetupRefused = 2;
constexpr int hostSetupWithoutServiceManager = 3;

// Runs this copy's MuveloHostSetup with `verb` as root through pkexec: none when it did what it was
// asked, else the request's error in words the window shows.
std::optional<ProviderError> runHostSetup(const SystemExtensionConfiguration& configuration, const std::string& verb) {
    if (const auto obstacle = systemHostInstallObstacle(configuration, systemdRuns()))
        return systemExtensionError(SystemExtensionErrorCode::forbiddenBySystemPolicy, *obstacle);
    system::ChildProcessResult result;
    try {
        result = system::ProcessRunner::run(configuration.pkexecExecutable, {configuration.hostSetupExecutable, verb},
                                            system::CapturedStream::standardError, configuration.hostSetupTimeLimit);
    } catch (const std::exception& e) {
        return systemExtensionError(SystemExtensionErrorCode::unknown, "pkexec cannot be started: " + std::string(e.what()));
    }
    std::string said(result.output.begin(), result.output.end());
    // pkexec and the setup program each say what they have to say on one line.
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    if (const auto at = said.rfind('\n'); at != std::string::npos) said = said.substr(at + 1);
    constexpr std::string_view prefix = "MuveloHostSetup: ";
    if (said.starts_with(prefix)) said = said.substr(prefix.size());
    const bool installing = verb == "install";
    if (!result.exitCode) {
        return systemExtensionError(SystemExtensionErrorCode::unknown,
                                    std::string(result.terminationRequested ? "No answer came to the administrator's prompt in time"
                                                                            : "pkexec ended without an answer") +
                                        (installing ? ": the system host was not installed" : ": the system host was not removed"));
    }
    switch (*result.exitCode) {
    case 0: return std::nullopt;
    case pkexecDismissed:
        return systemExtensionError(SystemExtensionErrorCode::requestCanceled,
                                    installing ? "The administrator's password was not given, so the system host was not installed."
                                               : "The administrator's password was not given, so the system host was not removed.");
    case pkexecNotAuthorized:
        return systemExtensionError(SystemExtensionErrorCode::authorizationRequired,
                                    installing ? "The system host was not installed: the password was not accepted, or this user may not install it."
                                               : "The system host was not removed: the password was not accepted, or this user may not remove it.");
    case hostSetupWithoutServiceManager: return systemExtensionError(SystemExtensionErrorCode::forbiddenBySystemPolicy, said);
    case hostSetupRefused: return systemExtensionError(SystemExtensionErrorCode::validationFailed, said);
    default: return systemExtensionError(SystemExtensionErrorCode::validationFailed, said.empty() ? "MuveloHostSetup failed" : said);
    }
}

// The process listening on the control socket, from the kernel's record of its credentials: known
// without the host's answer (which a frozen host, or one that takes another copy of the app, never gives).
std::optional<pid_t> controlSocketListener(const std::string& path);

// The system host runs as root's service: installed (or brought to this app's version) by
// MuveloHostSetup through pkexec, then awaited on its control socket.
void activateSystemHost(const std::shared_ptr<SystemExtensionRequest>& request,
                        const SystemExtensionConfiguration& configuration, const std::string& socket) {
    // One that answers is taken as it is, whatever its version: an automatic upgrade asks for no password.
    // One that does not answer this app (gone, or taking requests from another copy) is installed anew.
    if (const auto running = hello(socket)) {
        const std::string version = running->value("version", "");
        if (version != configuration.bundledVersion) {
            extensionLog().log(log::Level::notice, "The system MuveloCore runs version " + version + ", this app's is " +
                                                       configuration.bundledVersion);
        }
        noteActivated(true);
        return finish(request);
    }
    if (auto failure = runHostSetup(configuration, "install")) return fail(request, std::move(*failure));
    if (!waitUntil(configuration.startTimeLimit, [&] { return controlSocketListener(socket).has_value(); })) {
        return fail(request, systemExtensionError(SystemExtensionErrorCode::unknown,
                                                  "The system host was installed but does not listen on " + socket +
                                                      ": see journalctl -u muvelo-core.service"));
    }
    noteActivated(true);
    finish(request);
}

void deactivateSystemHost(const std::shared_ptr<SystemExtensionRequest>& request,
                          const SystemExtensionConfiguration& configuration) {
    if (auto failure = runHostSetup(configuration, "remove")) return fail(request, std::move(*failure));
    noteActivated(false);
    finish(request);
}

void activate(const std::shared_ptr<SystemExtensionRequest>& request, const SystemExtensionConfiguration& configuration,
              const std::string& socket) {
    if (auto running = hello(socket)) {
        const ExtensionProperties existing = propertiesOf(*running, request->identifier());
        if (existing.bundleVersion == configuration.bundledVersion) {
            noteActivated(true);
            return finish(request);
        }
        ExtensionProperties replacement = existing;
        replacement.bundleVersion = configuration.bundledVersion;
        replacement.bundleShortVersion = configuration.bundledShortVersion;
        // The delegate decides on the main queue; the rest goes on from there.
        runtime::MainQueue::async([request, configuration, socket, existing, replacement, running = *running] {
            auto delegate = request->delegate.lock();
            if (!delegate) return;
            const ReplacementAction action = delegate->actionForReplacingExtension(*request, existing, replacement);
            runtime::Executor::background().async([request, configuration, socket, running, action] {
                if (action != ReplacementAction::replace) {
                    return fail(request, systemExtensionError(SystemExtensionErrorCode::requestCanceled,
                                                              "The replacement was cancelled"));
                }
                if (!stopHost(configuration, socket, running)) {
                    return fail(request, systemExtensionError(SystemExtensionErrorCode::unknown,
                                                              "The running MuveloCore did not stop"));
                }
                activate(request, configuration, socket);
            });
        });
        return;
    }
    std::string problem;
    int failure = 0;
    bool refused = false;
    bool up = false;
    bool cameUp = false;
    {
        std::lock_guard once(hostStart());
        // Another request or a relaunch may have brought it up while this one looked.
        cameUp = hello(socket).has_value();
        if (!cameUp) up = bringHostUp(configuration, socket, problem, failure, refused);
    }
    if (cameUp) return activate(request, configuration, socket);
    if (!up) {
        return fail(request, systemExtensionError(refused            ? SystemExtensionErrorCode::validationFailed
                                                  : failure == ENOENT ? SystemExtensionErrorCode::extensionNotFound
                                                                      : SystemExtensionErrorCode::unknown,
                                                  problem));
    }
    noteActivated(true);
    finish(request);
}

} // namespace

void detail::noteActivatedHostEnded() { noteActivated(false); }

bool detail::relaunchActivatedHost(std::string* refusal) {
    // The requests that find the host gone together bring up one host.
    std::lock_guard once(hostStart());
    SystemExtensionConfiguration configuration;
    std::string socket;
    {
        std::lock_guard lock(state().mutex);
        // Root brings the system host back, not the app.
        if (!state().activated || state().hostMode == HostMode::system) return false;
        configuration = state().configuration;
        socket = state().controlSocket;
    }
    if (hello(socket)) return false;
    std::string problem;
    int failure = 0;
    bool refused = false;
    const bool up = bringHostUp(configuration, socket, problem, failure, refused);
    extensionLog().log(up ? log::Level::notice : log::Level::error,
                       up ? "MuveloCore was gone: brought up again for the start" : "MuveloCore was gone: " + problem);
    if (!up && refused && refusal) *refusal = problem;
    if (up) runtime::NotificationCenter::defaultCenter().post({hostBroughtBackNotification, {}});
    return up;
}

void detail::setSystemExtensionSocket(std::string path, HostMode mode) {
    std::lock_guard lock(state().mutex);
    // What was activated is the host at the socket left: a host at another one is not installed, nor
    // brought back, until it is activated itself.
    if (state().controlSocket != path) state().activated = false;
    state().controlSocket = std::move(path);
    state().hostMode = mode;
}

std::optional<HostMode> detail::hostModeAt(const std::string& socket) {
    const auto running = hello(socket);
    if (!running) return std::nullopt;
    return running->value("mode", "") == "system" ? HostMode::system : HostMode::user;
}

std::optional<std::string> systemHostInstallObstacle(const SystemExtensionConfiguration& configuration, bool serviceManagerRuns) {
    const std::string setup = configuration.hostSetupExecutable.empty() ? std::string(hostSetupProgramName)
                                                                        : configuration.hostSetupExecutable;
    if (configuration.hostSetupExecutable.empty() || ::access(configuration.hostSetupExecutable.c_str(), X_OK) != 0)
        return "This copy of Muvelo has no MuveloHostSetup beside it to install the system host: install Muvelo again whole, "
               "then try again.";
    // The words before the command are the app's own sentence, the command the one to copy.
    if (!serviceManagerRuns) {
        return "This computer does not run systemd, so the system host cannot run as a service. Run this as root instead: sudo " +
               setup + " install";
    }
    if (::access(configuration.pkexecExecutable.c_str(), X_OK) != 0) {
        return "pkexec is not installed, so Muvelo cannot ask for the administrator's password. Run this as root instead: sudo " +
               setup + " install";
    }
    return std::nullopt;
}

ProviderError systemExtensionError(SystemExtensionErrorCode code, std::string description) {
    return ProviderError(errorDomain::systemExtension, static_cast<std::int64_t>(code), std::move(description));
}

void SystemExtensionRequestDelegate::requestFoundProperties(const SystemExtensionRequest&,
                                                            const std::vector<ExtensionProperties>&) {}

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::activationRequest(std::string identifier) {
    return std::shared_ptr<SystemExtensionRequest>(new SystemExtensionRequest(Kind::activation, std::move(identifier)));
}

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::deactivationRequest(std::string identifier) {
    return std::shared_ptr<SystemExtensionRequest>(new SystemExtensionRequest(Kind::deactivation, std::move(identifier)));
}

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::propertiesRequest(std::string identifier) {
    return std::shared_ptr<SystemExtensionRequest>(new SystemExtensionRequest(Kind::properties, std::move(identifier)));
}

SystemExtensionsWorkspace& SystemExtensionsWorkspace::shared() {
    static SystemExtensionsWorkspace* workspace = new SystemExtensionsWorkspace(); // lives as long as the app
    return *workspace;
}

std::optional<ProviderError> SystemExtensionsWorkspace::addObserver(std::weak_ptr<SystemExtensionsWorkspaceObserver> observer) {
    // The host's events reach the workspace through the app's one connection.
    static std::once_flag once;
    std::call_once(once, [] {
        detail::managerClient().setRecordsHandler([](const std::string& change, const ExtensionInfo& info) {
            SystemExtensionsWorkspace::shared().announce(change, info);
        });
    });
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [](const auto& held) { return held.expired(); });
    observers_.push_back(std::move(observer));
    return std::nullopt;
}

void SystemExtensionsWorkspace::announce(const std::string& change, const ExtensionInfo& info) {
    using Method = void (SystemExtensionsWorkspaceObserver::*)(const ExtensionInfo&);
    Method method = nullptr;
    if (change == "enabled") method = &SystemExtensionsWorkspaceObserver::systemExtensionWillBecomeEnabled;
    else if (change == "disabled") method = &SystemExtensionsWorkspaceObserver::systemExtensionWillBecomeDisabled;
    else if (change == "inactive") method = &SystemExtensionsWorkspaceObserver::systemExtensionWillBecomeInactive;
    if (method == nullptr) return;
    std::vector<std::shared_ptr<SystemExtensionsWorkspaceObserver>> alive;
    {
        std::lock_guard lock(mutex_);
        for (const auto& held : observers_) {
            if (auto observer = held.lock()) alive.push_back(std::move(observer));
        }
    }
    // Outside the lock: an observer may add another.
    for (const auto& observer : alive) ((*observer).*method)(info);
}

SystemExtensionManager& SystemExtensionManager::shared() {
    static SystemExtensionManager* manager = new SystemExtensionManager();
    return *manager;
}

void SystemExtensionManager::configure(SystemExtensionConfiguration configuration) {
    std::lock_guard lock(state().mutex);
    state().configuration = std::move(configuration);
}

HostMode SystemExtensionManager::hostMode() {
    std::lock_guard lock(state().mutex);
    return state().hostMode;
}

void SystemExtensionManager::endAppStartedHost(std::function<void(bool)> completion) {
    std::string socket;
    {
        std::lock_guard lock(state().mutex);
        socket = state().controlSocket;
    }
    // The app's end takes its host down on purpose: nothing brings it back.
    noteActivated(false);
    endAppStartedHostAt(socket, std::move(completion));
}

void SystemExtensionManager::endAppStartedHostAt(const std::string& socket, std::function<void(bool)> completion) {
    SystemExtensionConfiguration configuration;
    {
        std::lock_guard lock(state().mutex);
        configuration = state().configuration;
    }
    runtime::Executor::background().async([completion, configuration, socket] {
        bool ended = false;
        if (const auto running = hello(socket)) {
            const pid_t pid = running->value("pid", 0);
            // A service manager's host, or one another copy of the program runs, is theirs to end.
            const bool appStarted = running->value("mode", "") == "user" &&
                                    !userServiceInstalled(configuration.userServiceName) &&
                                    isOurCore(pid, configuration.coreExecutable);
            // Gone is gone as a process, listeners and all, not only off its control socket (which
            // closes first).
            if (appStarted && ::kill(pid, SIGTERM) == 0) {
                ended = waitUntil(configuration.startTimeLimit, [&] { return processEnded(pid); });
            }
            extensionLog().log(appStarted ? log::Level::info : log::Level::notice,
                               !appStarted ? "MuveloCore was not started by the app: left running"
                               : ended     ? "MuveloCore, started by the app, has ended"
                                           : "MuveloCore, started by the app, did not end in time");
            if (appStarted) letGoOfAppLink();
        }
        runtime::MainQueue::async([completion, ended] { completion(ended); });
    });
}

bool SystemExtensionManager::keepAppStartedHost() {
    std::lock_guard lock(state().mutex);
    if (state().appLink < 0) return false;
    const char word = appLinkKeepWord;
    ssize_t written;
    do {
        written = ::write(state().appLink, &word, 1);
    } while (written < 0 && errno == EINTR);
    return written == 1;
}

namespace {

std::optional<pid_t> controlSocketListener(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::optional<pid_t> pid;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0) {
        pid = peer.pid;
    }
    ::close(fd);
    return pid;
}

} // namespace

void SystemExtensionManager::endUnresponsiveHost(std::function<void(bool)> completion) {
    SystemExtensionConfiguration configuration;
    std::string socket;
    bool systemHost = false;
    {
        std::lock_guard lock(state().mutex);
        configuration = state().configuration;
        socket = state().controlSocket;
        systemHost = state().hostMode == HostMode::system;
    }
    runtime::Executor::background().async([completion, configuration, socket, systemHost] {
        bool ended = false;
        const std::optional<pid_t> pid = controlSocketListener(socket);
        // Root's host, a user service's or another program's is not the app's to end; one that
        // answers now is not frozen.
        const bool ours = !systemHost && pid && *pid != ::getpid() && !userServiceInstalled(configuration.userServiceName) &&
                          isOurCore(*pid, configuration.coreExecutable) && !hello(socket);
        if (ours && ::kill(*pid, SIGKILL) == 0) {
            ended = waitUntil(configuration.startTimeLimit, [&] { return processEnded(*pid); });
        }
        extensionLog().log(ended ? log::Level::notice : log::Level::error,
                           !ours    ? "MuveloCore answers nothing, and is not the app's to end"
                           : ended  ? "MuveloCore answered nothing: ended, to be brought up again"
                                    : "MuveloCore answered nothing and did not end in time");
        runtime::MainQueue::async([completion, ended] { completion(ended); });
    });
}

void SystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    SystemExtensionConfiguration configuration;
    std::string socket;
    bool systemHost = false;
    {
        std::lock_guard lock(state().mutex);
        configuration = state().configuration;
        socket = state().controlSocket;
        systemHost = state().hostMode == HostMode::system;
    }
    runtime::Executor::background().async([request, configuration, socket, systemHost] {
        switch (request->kind()) {
        case SystemExtensionRequest::Kind::properties: {
            std::vector<ExtensionProperties> found;
            if (auto running = hello(socket)) {
                // One found running (kept by an earlier run of the app, or left by one that was killed)
                // is installed as much as one this app brought up: it is brought back as that one is.
                noteActivated(true);
                found.push_back(propertiesOf(*running, request->identifier()));
            } else if (wasActivated() && !systemHost && ::access(configuration.coreExecutable.c_str(), X_OK) != 0) {
                // Its program is gone from disk: removed, and nothing can bring it back.
                noteActivated(false);
            } else if (wasActivated() && !systemHost) {
                // Killed or crashed: still installed, and enabled, so a start brings it back up. The
                // system host is root's to bring back: while it does not answer, it is not there for
                // the app (which waits for its return).
                ExtensionProperties installed;
                installed.bundleIdentifier = request->identifier();
                installed.bundleVersion = configuration.bundledVersion;
                installed.bundleShortVersion = configuration.bundledShortVersion;
                installed.isEnabled = true;
                found.push_back(std::move(installed));
            } else if (systemHost) {
                // Root's host installed for this user is there though it does not answer: its version
                // is its installed program's, and systemd tells why it does not answer.
                if (const auto installed = installedSystemHostOfThisUser()) {
                    ExtensionProperties down;
                    down.bundleIdentifier = request->identifier();
                    down.bundleVersion = installedVersionOf(*installed).value_or("");
                    down.bundleShortVersion = down.bundleVersion;
                    down.down = readSystemHostDown();
                    found.push_back(std::move(down));
                }
            }
            answer(request, [found](SystemExtensionRequestDelegate& d, const SystemExtensionRequest& r) {
                d.requestFoundProperties(r, found);
            });
            return;
        }
        case SystemExtensionRequest::Kind::activation:
            if (systemHost) return activateSystemHost(request, configuration, socket);
            activate(request, configuration, socket);
            return;
        case SystemExtensionRequest::Kind::deactivation:
            if (systemHost) return deactivateSystemHost(request, configuration);
            // Before the stop: nothing brings back a host that is being taken down.
            noteActivated(false);
            if (auto running = hello(socket); running && !stopHost(configuration, socket, *running)) {
                noteActivated(true);
                return fail(request, systemExtensionError(SystemExtensionErrorCode::unknown, "MuveloCore did not stop"));
            }
            letGoOfAppLink();
            finish(request);
            return;
        }
    });
}

} // namespace muvelo::platform::provider
