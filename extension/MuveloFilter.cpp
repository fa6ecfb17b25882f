// MuveloFilter: the kill switch's filter, a program of its own that outlives MuveloCore. While the
// saved content filter is enabled it decides the flows of the users it holds (the system host's owner
// and root) on queues of its own (platform/capture/FilterHost.h) with the same content filter
// MuveloCore runs, holding the kill switch's programs whenever MuveloCore's proxy does not serve, as
// MuveloCore says on the serving link (platform/host/ServingLink.h). systemd starts it at boot and
// again whenever it ends or its watchdog finds its verdicts stuck (muvelo-filter.service, written by
// the system host when the kill switch is installed).
//
//   MuveloFilter [--owner=USER] [--configuration=PATH] [--link=PATH] [--queue=FIRST] [--table=NAME]
//                [--queue-step=auto|nft|xtables]

#include "extension/identity/MuveloFilterProvider.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ExtensionGraph.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "platform/capture/FilterHost.h"
#include "platform/crypto/MLKEM768.h"
#include "platform/host/CoreArguments.h"
#include "platform/host/ServiceNotify.h"
#include "platform/host/ServingLink.h"
#include "platform/log/Logger.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/SavedConfiguration.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Timer.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"
#include "shared/runtime/RoutingGeneration.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace muvelo::platform;

const log::Logger& filterProgramLogger() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloFilter", "lifecycle");
    return logger;
}

struct FilterProgramArguments {
    std::string configuration = provider::HostPaths::forMode(provider::HostMode::system).configurationFile;
    std::string link = host::defaultFilterLink;
    capture::FilterHostRulesConfig rules;
};

constexpr const char* filterProgramUsage = "[--owner=USER] [--configuration=PATH] [--link=PATH] [--queue=FIRST] [--table=NAME] "
                                           "[--queue-step=auto|nft|xtables]";

// A verdict thread in one packet for longer than this holds every packet behind it: the watchdog is
// fed no more, and systemd starts MuveloFilter afresh.
constexpr std::chrono::seconds filterProgramStuckAfter{5};

// The arguments, or the one-line reason they cannot be used.
std::optional<std::string> parseFilterProgramArguments(int argc, char** argv, FilterProgramArguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        auto value = [&](std::string_view option) -> std::optional<std::string_view> {
            if (argument.substr(0, option.size()) != option) return std::nullopt;
            return argument.substr(option.size());
        };
        if (const auto v = value("--owner=")) {
            // The users held: the owner whose kill switch it is, and root, who acts for them.
            std::optional<uid_t> uid;
            if (!v->empty() && v->find_first_not_of("0123456789") == std::string_view::npos && v->size() <= 10) {
                unsigned long long number = 0;
                std::from_chars(v->data(), v->data() + v->size(), number);
                if (number < 0xffffffffULL) uid = static_cast<uid_t>(number);
            } else if (!v->empty()) {
                uid = host::lookUpAccount(*v).uid;
            }
            if (!uid) return "--owner needs a user name or uid";
            out.rules.users = {*uid};
            if (*uid != 0) out.rules.users.push_back(0);
        } else if (const auto v = value("--configuration=")) {
            out.configuration = std::string(*v);
        } else if (const auto v = value("--link=")) {
            if (v->empty() || v->front() != '/' || v->size() > 100)
                return "--link needs an absolute socket path of at most 100 bytes";
            out.link = std::string(*v);
        } else if (const auto v = value("--queue=")) {
            unsigned queue = 0;
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), queue);
            if (error != std::errc() || end != v->data() + v->size() || queue > 65000) return "--queue needs a number up to 65000";
            out.rules.firstQueue = static_cast<std::uint16_t>(queue);
        } else if (const auto v = value("--table=")) {
            if (v->empty() || v->size() > 32 || v->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string_view::npos)
                return "--table needs a name of lowercase letters, digits and _ (at most 32)";
            out.rules.table = std::string(*v);
        } else if (const auto v = value("--queue-step=")) {
            if (*v == "auto") out.rules.step = capture::FilterQueueStep::automatic;
            else if (*v == "nft") out.rules.step = capture::FilterQueueStep::native;
            else if (*v == "xtables") out.rules.step = capture::FilterQueueStep::xtables;
            else return "--queue-step must be auto, nft or xtables";
        } else {
            return "";
        }
    }
    return std::nullopt;
}

// The saved filter in force: the queue is in place while it is enabled, and gone otherwise.
class FilterProgram {
public:
    FilterProgram(const FilterProgramArguments& arguments, muvelo::ExtensionGraph& graph)
        : file_(arguments.configuration, 0711), graph_(graph), gate_(graph.servingGate()) {
        auto collaborators = muvelo::ExtensionComposition::contentFilterCollaborators(graph);
        auto killSwitchHold = collaborators.killSwitchHold;
        filter_ = std::make_shared<muvelo::MuveloFilterProvider>(std::move(collaborators));
        const std::weak_ptr<muvelo::MuveloFilterProvider> weak(filter_);
        capture::FilterHostOptions options;
        options.rules = arguments.rules;
        options.filter = filter_;
        options.holding = [weak] {
            const auto filter = weak.lock();
            return filter && filter->currentPosture() == muvelo::FilterPosture::onDuty;
        };
        // Asked whatever the proxy does, so that a flow begun while it served is refused once it no
        // longer does: held as the filter holds, with its exemptions.
        options.holds = [weak, killSwitchHold](const provider::FilterSocketFlow& flow) -> std::optional<bool> {
            const auto filter = weak.lock();
            if (!filter || !killSwitchHold || !flow.sourceAppAuditToken) return std::nullopt;
            const std::span<const std::uint8_t> token(flow.sourceAppAuditToken->data(), flow.sourceAppAuditToken->size());
            const auto [held, path] = killSwitchHold(token);
            return held && !filter->allowsHeldFlow(token, flow, path);
        };
        options.routingGeneration = [&generation = graph.routingGeneration()] { return generation.current(); };
        queue_ = std::make_unique<capture::FilterHost>(std::move(options));
        filter_->attachSettingsSink(queue_->filterSettingsSink());
        host::ServingLinkServerOptions linking;
        linking.path = arguments.link;
        muvelo::ProxyServingGate* gate = &gate_;
        linking.changed = [gate](bool serving) {
            if (serving) gate->markServing(gate->begin());
            else gate->end();
        };
        link_ = std::make_unique<host::ServingLinkServer>(std::move(linking));
    }

    // Reads the saved filter again; what changed takes effect: the queue holds while the saved filter
    // is enabled and one of its rules has the kill switch on, and is gone otherwise. Errors are
    // logged, and the state in force stays. True once the saved filter is in force, or cannot be read.
    bool refresh() {
        std::optional<provider::SavedFilterConfiguration> saved;
        try {
            saved = file_.load().filter;
        } catch (const std::exception& e) {
            if (!loadFailed_) filterProgramLogger().log(log::Level::error, std::string("the saved filter cannot be read: ") + e.what());
            loadFailed_ = true;
            return true;
        }
        loadFailed_ = false;
        std::lock_guard lock(mutex_);
        if (stopped_) return read_;
        const bool enabled = saved && saved->isEnabled && saved->providerConfiguration;
        if (!read_ || saved != last_) {
            last_ = saved;
            if (enabled) filter_->setFilterConfiguration(*saved->providerConfiguration);
        }
        try {
            if (enabled && !started_) {
                started_ = true;
                filter_->startFilter([](std::optional<provider::ProviderError> error) {
                    if (error) filterProgramLogger().log(log::Level::error, "the content filter did not start: " + error->description());
                });
            }
            // Read by the filter at its start, and a moment after each later change: the next read
            // of the file takes that in.
            const bool holds = enabled && filter_->state().protectedRuleCount > 0;
            if (holds && !running_) {
                awaitRulesInStore();
                queue_->start();
                // Only once the queue holds: MuveloCore hands its holding over while linked.
                link_->start();
                running_ = true;
                filterProgramLogger().log(log::Level::notice, "MuveloFilter holds the kill switch's programs while the proxy does not serve");
            } else if (!holds && running_) {
                link_->stop();
                queue_->stop();
                running_ = false;
                filterProgramLogger().log(log::Level::notice, enabled ? "no rule of the saved filter has the kill switch on: MuveloFilter holds nothing"
                                                                      : "the content filter is not enabled: MuveloFilter holds nothing");
            } else if (!holds && !read_) {
                // What an earlier run left while it held, now that nothing is held.
                queue_->removeLeftRules();
            }
            read_ = true;
        } catch (const std::exception& e) {
            filterProgramLogger().log(log::Level::error, std::string("MuveloFilter cannot hold: ") + e.what());
            // Read again next time.
            read_ = false;
        }
        return read_;
    }

    // For the watchdog: no verdict thread stuck in one packet.
    bool working() const { return queue_->decisionsFlow(filterProgramStuckAfter); }

    // The filter's copy of the routing reaches the rule store on its actor: until it is there a held
    // program would not be known as held. A table an earlier run left drops every new flow meanwhile.
    void awaitRulesInStore() {
        if (filter_->state().protectedRuleCount == 0) return;
        for (int waited = 0; waited < 500; ++waited) {
            const auto state = graph_.ruleSnapshot().state();
            if (!state.entries().empty() || !state.identifierRules().empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        filterProgramLogger().log(log::Level::error, "the rule store did not take the kill switch's routing within 5 s");
    }

    // A stop while held programs are to be held (the saved filter holds some, MuveloCore's proxy does
    // not serve) leaves the table to drop their packets until the next start replaces it: a restart
    // never lets them out. Otherwise the table goes, as it does when the filter is disabled or removed.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        const bool serving = gate_.isServing();
        link_->stop();
        const bool holds = running_ && !serving && filter_->state().protectedRuleCount > 0 && savedFilterEnabled();
        queue_->stop(holds ? capture::FilterHostStop::keepRules : capture::FilterHostStop::removeRules);
        running_ = false;
        if (started_) filter_->stopFilter(0, [] {});
    }

private:
    // As saved now (the system host saves before it stops the unit of a removed filter); a file that
    // cannot be read counts as enabled.
    bool savedFilterEnabled() const {
        try {
            const auto saved = file_.load().filter;
            return saved && saved->isEnabled && saved->providerConfiguration;
        } catch (const std::exception&) {
            return true;
        }
    }

    provider::ConfigurationFile file_;
    muvelo::ExtensionGraph& graph_;
    muvelo::ProxyServingGate& gate_;
    std::shared_ptr<muvelo::MuveloFilterProvider> filter_;
    std::unique_ptr<capture::FilterHost> queue_;
    std::unique_ptr<host::ServingLinkServer> link_;
    std::mutex mutex_;
    std::optional<provider::SavedFilterConfiguration> last_;
    bool read_ = false;
    bool loadFailed_ = false;
    bool started_ = false;
    bool running_ = false;
    bool stopped_ = false;
};

} // namespace

int main(int argc, char** argv) {
    FilterProgramArguments arguments;
    if (const auto problem = parseFilterProgramArguments(argc, argv, arguments)) {
        if (problem->empty()) std::fprintf(stderr, "usage: %s %s\n", argv[0], filterProgramUsage);
        else std::fprintf(stderr, "MuveloFilter: %s\n", problem->c_str());
        return 2;
    }
    runtime::MainQueue::catchStopSignals();
    crypto::registerMLKEM768(muvelo::portableMLKEM768());
    {
        muvelo::ExtensionGraph graph;
        {
            FilterProgram program(arguments, graph);
            host::ServiceNotifier notifier([&program] {
                const bool works = program.working();
                if (!works) filterProgramLogger().log(log::Level::fault, "MuveloFilter's verdicts are stuck: its watchdog is not fed");
                return works;
            });
            // systemd counts MuveloFilter as started (and the network as free to come up) once the
            // saved filter is in force.
            if (program.refresh()) notifier.ready();
            // The file is replaced whole by MuveloCore's saves: read again twice a second.
            auto reread = runtime::Timer::repeating(runtime::Executor::shared().executor(), runtime::Seconds(0.5),
                                                    runtime::Seconds(0.5), [&program, &notifier] {
                                                        if (program.refresh()) notifier.ready();
                                                    });
            filterProgramLogger().log(log::Level::notice, "MuveloFilter is ready; serving link: " + arguments.link);
            const int signal = runtime::MainQueue::run();
            filterProgramLogger().log(log::Level::notice, "MuveloFilter stopping (signal " + std::to_string(signal) + ")");
            notifier.stopping();
            reread.cancel();
            program.stop();
        }
        if (!graph.drain(std::chrono::seconds(5)))
            filterProgramLogger().log(log::Level::notice, "MuveloFilter stopping with identifications still running");
        runtime::stopEventLoops();
        runtime::stopSharedExecutors();
    }
    return 0;
}
