#pragma once

// Pieces of the capture tests that hold programs with the kill switch in network namespaces of their
// own: the rig they run in (their namespaces, folder, dante and counting server), programs spawned
// into a namespace and ended, the arrivals the counting server logs, the kill switch's filter saved as
// the app saves it, and the queue steps.

#include "platform/capture/FilterHost.h"
#include "platform/foundation/UUID.h"
#include "platform/provider/FilterManager.h"
#include "shared/ipc/KillSwitchRouting.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/ipc/StartupConfiguration.h"
#include "tests/extension/provider/CoreHostRun.h"
#include "tests/support/CaptureNamespaces.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/RuleStoreSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace muvelo {

// CLOCK_MONOTONIC seconds, the clock the counting servers stamp arrivals with.
inline double holdNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One connection a counting server took: when (CLOCK_MONOTONIC seconds), from where, from which program.
struct HoldArrival {
    double at = 0;
    std::string source;
    std::string program;
};

// The lines "<at> <source> <program>" of a counting server's log.
inline std::vector<HoldArrival> readHoldArrivals(const std::string& path) {
    std::vector<HoldArrival> found;
    std::istringstream lines(testsupport::readWholeFile(path));
    for (HoldArrival a; lines >> a.at >> a.source >> a.program;) found.push_back(a);
    return found;
}

// `argv` started with its standard output and error appended to `output`, with `extraEnvironment` added
// to this process's; -1 when it cannot start.
inline pid_t holdSpawn(const std::vector<std::string>& argv, const std::string& output,
                       const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    for (const auto& e : extraEnvironment) environment.push_back(const_cast<char*>(e.c_str()));
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void holdEnd(pid_t& pid, int signal = SIGKILL) {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

inline const char* holdStepName(platform::capture::FilterQueueStep step) {
    return step == platform::capture::FilterQueueStep::native ? "nft" : "xtables";
}

// Both queue steps, for a hold test's instances, each named by its step.
inline auto holdQueueSteps() {
    return ::testing::Values(platform::capture::FilterQueueStep::native, platform::capture::FilterQueueStep::xtables);
}
struct HoldStepNamed {
    template <class Info>
    std::string operator()(const Info& info) const {
        return holdStepName(info.param);
    }
};

// The kill switch installed as the app installs it: the filter saved enabled with its copy of the
// routing.
inline void installKillSwitchFilter(const RoutingConfiguration& routing, std::int64_t revision) {
    KillSwitchVendorConfiguration vendor;
    vendor.routing = routing;
    vendor.revision = revision;
    platform::provider::PlistDictionary dictionary;
    for (const auto& [key, value] : vendor.vendorConfiguration()) {
        if (const auto* bytes = std::get_if<Bytes>(&value)) dictionary[key] = platform::provider::PlistValue(*bytes);
        else if (const auto* number = std::get_if<std::int64_t>(&value)) dictionary[key] = platform::provider::PlistValue(*number);
    }
    auto& manager = platform::provider::FilterManager::shared();
    platform::provider::FilterProviderConfiguration configuration;
    configuration.filterSockets = true;
    configuration.filterDataProviderBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
    configuration.vendorConfiguration = dictionary;
    manager.providerConfiguration = configuration;
    manager.localizedDescription = "Muvelo Kill Switch";
    manager.isEnabled = true;
    auto saved = std::make_shared<std::promise<std::optional<platform::provider::ProviderError>>>();
    manager.saveToPreferences([saved](std::optional<platform::provider::ProviderError> error) { saved->set_value(error); });
    auto result = saved->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto error = result.get();
    ASSERT_FALSE(error) << error->description();
}

// The counting server on 198.51.100.2:8080: one thread per connection, which logs the name line the
// program sent ("<at> <source> <name>", "?" for none) and answers one byte.
inline constexpr const char* holdCountingServer = R"(import socket, sys, threading, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('198.51.100.2', 8080))
s.listen(1024)
log = open(sys.argv[1], 'a')
lock = threading.Lock()
def serve(c, a):
    c.settimeout(5)
    name = b''
    try:
        while not name.endswith(b'\n') and len(name) < 64:
            part = c.recv(64)
            if not part:
                break
            name += part
        c.sendall(b'k')
    except Exception:
        pass
    text = name.decode(errors='replace').strip() or '?'
    with lock:
        log.write('%.3f %s %s\n' % (time.monotonic(), a[0], text))
        log.flush()
    c.close()
while True:
    c, a = s.accept()
    threading.Thread(target=serve, args=(c, a), daemon=True).start()
)";

// The rig of a hold test, by queue step: a folder of its own beside the built MuveloCore, holding
// links to MuveloCore and MuveloFilter and core.sh (MuveloCore with its link to this folder's
// MuveloFilter); the programs' namespace (198.51.100.1) and the server's (198.51.100.2), where dante
// listens on 1080 and leaves from 198.51.100.4, so that the server tells connections that came
// directly from those through dante; the counting server, logging to arrivals.log.
class CaptureHoldTest : public ::testing::TestWithParam<platform::capture::FilterQueueStep> {
protected:
    // Skips where the rig cannot stand; `stem` names its namespaces and folder, `programs` are the
    // copies of python3 the test's rules name.
    void makeRig(const std::string& stem, const std::vector<std::string>& programs) {
        namespace fs = std::filesystem;
        using testsupport::haveTool;
        using testsupport::runShell;
        if (::geteuid() != 0) GTEST_SKIP() << "the kill switch's queue needs root (network namespaces, nftables)";
        for (const char* tool : {"ip", "nft", "python3", "danted"})
            if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (GetParam() == platform::capture::FilterQueueStep::native && !platform::capture::filterHostNativeQueue())
            GTEST_SKIP() << "this kernel's nftables has no queue expression: the xtables step is tested instead";
        if (GetParam() == platform::capture::FilterQueueStep::xtables &&
            (!haveTool("iptables-nft") || !haveTool("ip6tables-nft")))
            GTEST_SKIP() << "iptables-nft is not installed";
        const std::string id = std::to_string(::getpid());
        client = stem + "c" + id;
        remote = stem + "r" + id;
        dir = (fs::path(MUVELO_CORE_PATH).parent_path() / (stem + id)).string();
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directory(dir));
        ::chmod(dir.c_str(), 0700);
        made = true;
        for (const char* program : {MUVELO_CORE_PATH, MUVELO_FILTER_PATH}) {
            std::error_code linked;
            fs::create_hard_link(program, fs::path(dir) / fs::path(program).filename(), linked);
            ASSERT_FALSE(linked) << program << ": " << linked.message();
        }
        const std::string veth = stem.substr(0, 3) + id.substr(id.size() > 8 ? id.size() - 8 : 0);
        ASSERT_TRUE((testsupport::CaptureNamespaces{client, remote, veth, {}, {"198.51.100.4/24"}, {}}.make()))
            << "the namespaces could not be made";
        // In the client's namespace dante's own connections would be captured as well: one that
        // MuveloCore cannot attribute it carries itself, from .1, after it has passed through dante.
        testsupport::writeDantedConfiguration(dir, "198.51.100.4", "connect", false, "198.51.100.2");
        std::ofstream(dir + "/server.py") << holdCountingServer;
        const std::string inRemote = "ip netns exec " + remote + " ";
        ASSERT_EQ(runShell(inRemote + "danted -D -f " + dir + "/danted.conf -p " + dir + "/danted.pid >/dev/null 2>&1"), 0);
        server = holdSpawn({"ip", "netns", "exec", remote, "python3", dir + "/server.py", dir + "/arrivals.log"},
                           dir + "/server.out");
        ASSERT_TRUE(testsupport::eventually([&] {
            return runShell(inRemote + "sh -c 'ss -ltn | grep -q 198.51.100.2:1080 && ss -ltn | grep -q 198.51.100.2:8080'") == 0;
        })) << "the servers did not start";
        const std::string python = "$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')";
        for (const std::string& name : programs) ASSERT_EQ(runShell("cp \"" + python + "\" " + dir + "/" + name), 0);
        std::ofstream(dir + "/core.sh") << "#!/bin/sh\nexec " << dir << "/MuveloCore \"$@\" --filter-link=" << dir
                                        << "/filter.sock\n";
        ::chmod((dir + "/core.sh").c_str(), 0755);
    }

    // The server and everything left in the namespaces end with them; the folder goes.
    void removeRig() {
        holdEnd(server);
        testsupport::CaptureNamespaces{client, remote, {}, {}, {}, {}}.remove();
        std::filesystem::remove_all(dir);
    }

    std::vector<HoldArrival> arrivals() const { return readHoldArrivals(dir + "/arrivals.log"); }

    // The rig's tunnel configuration: default direct, dante as the proxy "Dante", and a rule through it
    // for each program named (its copy in the folder, rules 10 on), with the kill switch where held.
    StartupConfiguration holdStartup(const std::vector<std::pair<std::string, bool>>& programs) const {
        StartupConfiguration made;
        made.defaultMode = ProxyMode::direct;
        made.proxySettings = ProxySettings::defaultSettings();
        ProxyProfileDTO dante = testing_support::proxy(1, "Dante");
        dante.type = ProxyType::socks5;
        dante.host = "198.51.100.2";
        made.proxies.wrappedValue = {dante};
        std::uint8_t n = 10;
        for (const auto& [program, killSwitch] : programs) {
            AppRuleDTO rule = testing_support::appRule(n++, program, OutboundReference::entry(dante.id));
            rule.appType = AppType::cli;
            rule.appPath = dir + "/" + program;
            rule.killSwitch = killSwitch;
            made.rules.push_back(rule);
        }
        return made;
    }
    // The same as the kill switch's filter keeps it.
    static RoutingConfiguration holdRouting(const StartupConfiguration& startup) {
        RoutingConfiguration made;
        made.proxies = startup.proxies;
        made.rules = startup.rules;
        made.defaultTarget = OutboundReference::direct();
        return made;
    }
    // MuveloCore capturing in the programs' namespace, linked to this rig's MuveloFilter, its output
    // in core.log.
    corehost::Launch holdLaunch() const {
        corehost::Launch launch;
        launch.corePath = dir + "/core.sh";
        launch.source = "transparent";
        launch.prefix = {"ip", "netns", "exec", client};
        launch.output = dir + "/core.log";
        return launch;
    }

    static constexpr const char* direct = "198.51.100.1";
    static constexpr const char* proxied = "198.51.100.4";
    std::string client, remote, dir;
    bool made = false;
    pid_t server = -1;
};

} // namespace muvelo
