// MuveloCore: the extension host process. It serves the app's control socket and runs the providers
// until SIGINT or SIGTERM.
//
//   MuveloCore            per-user host (the app's child or a user service)
//   MuveloCore --system --owner=<user name or uid>
//                         system host (root service) for that user, whose app drives it
//   --source=local        flows from the local SOCKS5/HTTP proxy on loopback (the default)
//   --source=transparent  flows captured with nftables (root)
//   --filter-link=PATH    where MuveloFilter, the kill switch's own filter, listens for whether the
//                         proxy serves (default /run/muvelo/filter; transparent capture only)
//   --log-file=PATH       the log goes to PATH (0600, turned to PATH.1 past 4 MiB), not stderr
//                         or the journal
//   --app-link=FD         the app that started it holds the other end of this pipe: when the app
//                         ends without asking it to keep running, MuveloCore stops

#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ExtensionGraph.h"
#include "platform/capture/CoreSettings.h"
#include "platform/capture/FilterHost.h"
#include "platform/crypto/MLKEM768.h"
#include "platform/log/FileLogSink.h"
#include "platform/log/LogLevels.h"
#include "platform/log/LogSink.h"
#include "platform/log/Logger.h"
#include "platform/host/AppLink.h"
#include "platform/host/CoreArguments.h"
#include "platform/host/ExtensionHost.h"
#include "platform/host/HostFlowSource.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/RuntimeFault.h"
#include "platform/system/AllocatorCaches.h"
#include "platform/system/AppInstance.h"
#include "platform/system/CrashRecords.h"
#include "platform/system/RootOwnedPath.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace muvelo::platform;

const log::Logger& lifecycleLogger() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloCore", "lifecycle");
    return logger;
}

// A log setting that was not understood is said, naming where it came from; the rest still applies.
void reportLevelProblems(const std::vector<std::string>& problems) {
    for (const auto& problem : problems) {
        lifecycleLogger().log(log::Level::error, "Log levels: " + problem + " (ignored)");
    }
}

// Log levels are re-read on SIGHUP. The signal is blocked everywhere and taken by one waiting thread,
// so the reload runs as ordinary code, never inside a signal handler.
void startLevelReloadThread() {
    std::thread([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0 && signal == SIGHUP) reportLevelProblems(log::reloadLevels());
        }
    }).detach();
}

} // namespace

int main(int argc, char** argv) {
    system::boundAllocatorThreadCaches(argv);
    const auto parsed = host::parseCoreArguments(std::vector<std::string_view>(argv + 1, argv + argc));
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        if (problem->empty()) {
            std::fprintf(stderr, "usage: %s %s\n", argv[0], host::coreUsage);
        } else {
            std::fprintf(stderr, "MuveloCore: %s\n", problem->c_str());
        }
        return 2;
    }
    const auto& arguments = std::get<host::CoreArguments>(parsed);
    const auto mode = arguments.mode;
    if (!arguments.logFile.empty()) {
        auto file = std::make_shared<log::FileLogSink>(arguments.logFile);
        if (file->isOpen()) log::setSink(std::move(file));
        else {
            std::fprintf(stderr, "MuveloCore: the log file %s is not used (%s): logging to stderr\n", arguments.logFile.c_str(),
                         file->refusal().c_str());
        }
    }

    // A peer that goes away mid-write must give EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);
    auto options = host::ExtensionHost::Options::forMode(mode);
    if (arguments.ownerUID) options.peers.ownerUID = *arguments.ownerUID;
    // Core dumps stay off; a fatal signal leaves a short record for the app's crash harvester instead:
    // in the user's own private crash folder, or for the system host in its own folder, given to the
    // user it runs for so that their app can read the records.
    constexpr const char* crashPrefix = "com.ravik.Muvelo.MuveloCore-";
    if (mode == provider::HostMode::user) {
        if (const auto folder = system::crashRecordFolder()) system::installCrashRecordWriter(*folder, crashPrefix, MUVELO_VERSION);
    } else if (const auto folder = system::systemCrashRecordFolder(system::systemCrashRecordPath, options.peers.ownerUID)) {
        system::installCrashRecordWriter(*folder, crashPrefix, MUVELO_VERSION, options.peers.ownerUID);
    } else {
        lifecycleLogger().log(log::Level::error, std::string("No crash records: ") + system::systemCrashRecordPath +
                                                     " is not a folder this host can keep them in");
    }
    // Block SIGHUP before any other thread exists, so every thread inherits the mask.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);

    // The host reads the levels first thing and says what it could not use.
    startLevelReloadThread();
    // Ends with the app that started it, unless that app asked it to stay; the SIGTERM it sends itself
    // then stops the host as any other does.
    if (arguments.appLink) host::watchAppLink(*arguments.appLink);
    runtime::setFaultReporter([](std::string_view text) { lifecycleLogger().log(log::Level::fault, text); });
    // OpenSSL before 3.5 has no ML-KEM-768; the hybrid key shares then run on the portable code.
    crypto::registerMLKEM768(muvelo::portableMLKEM768());

    // Built before the host makes any provider; torn down, in reverse, only once the loops and
    // executors below have stopped, so no queued work reaches a part that is gone.
    // The settings file may send MuveloCore's own probes elsewhere; the host reports its problems.
    std::vector<muvelo::ProbeTarget> ownProbeTargets;
    if (!options.settingsFile.empty()) {
        for (const auto& target : capture::readCoreSettings(options.settingsFile).settings.probeTargets)
            ownProbeTargets.push_back({target.host, target.port, target.host});
    }
    muvelo::ExtensionGraph graph(std::move(ownProbeTargets));

    if (mode == provider::HostMode::system) options.startEnabledAtLaunch = true;
    options.flowSource = arguments.source;
    options.filterLink = arguments.filterLink;
    // The kill switch's filter runs as a service of its own, beside this program, started at boot; the
    // system host takes requests only from the app installed beside it (and from root). Both count only
    // as files no one but root can change: else the unit is refused, and so is every app.
    if (mode == provider::HostMode::system) {
        const std::string self = system::ownExecutablePath();
        if (const auto slash = self.rfind('/'); slash != std::string::npos) {
            const std::string folder = self.substr(0, slash);
            host::FilterUnitPlace unit;
            unit.program = folder + "/MuveloFilter";
            unit.owner = options.peers.ownerUID;
            unit.removeRules = {"/bin/sh", "-c", capture::filterHostCleanupScript(capture::FilterHostRulesConfig{})};
            options.filterUnit = unit;
            options.peers.requiredExecutable = folder + "/Muvelo";
            options.peers.requireRootOwnedExecutable = true;
            if (const auto app = system::checkRootOwnedPath(folder + "/Muvelo"); !app.safe()) {
                lifecycleLogger().log(log::Level::error, "No desktop app can drive this system host: " + app.problem +
                                                             " (root can, with muvelo-config --system)");
            }
        }
    }
    int code = 0;
    try {
        code = host::ExtensionHost::run(options, muvelo::ExtensionComposition::providerFactory(graph));
    } catch (const std::exception& e) {
        lifecycleLogger().log(log::Level::error, std::string("MuveloCore could not start: ") + e.what());
        code = 1;
    }
    // The flows and identifications the graph's parts started end while the executors still run;
    // the host has stopped, so they are winding down. One that does not end in time is left to the
    // stopped executors, which never run it again.
    if (!graph.drain(std::chrono::seconds(10))) {
        lifecycleLogger().log(log::Level::notice, "MuveloCore stopping with flow work still running");
    }
    // Work still queued (an app folder scan, a late completion) must not run on into statics that
    // exit is about to destroy.
    runtime::stopEventLoops();
    runtime::stopSharedExecutors();
    return code;
}
