#include "platform/capture/FilterQueueGate.h"

#include "platform/log/Logger.h"

#include <netinet/in.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace muvelo::platform::capture {

namespace {

const log::Logger& filterGateLogger() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloCore", "filter");
    return logger;
}

struct FilterGateCall {
    std::shared_ptr<provider::FilterDataProviderBase> filter;
    provider::FilterSocketFlow flow;
    bool running = false;
    bool done = false;
    bool abandoned = false;
    bool drop = false;
    std::optional<bool> held;
};

} // namespace

struct FilterQueueGate::Shared {
    std::mutex mutex;
    std::condition_variable work;     // callers wait for a call
    std::condition_variable answered; // packets wait for an answer
    std::deque<std::shared_ptr<FilterGateCall>> calls;
    std::shared_ptr<const provider::FilterSettings> settings;
    FilterHoldQuestion holds; // set before the callers start
    std::size_t callers = 0;
    std::size_t late = 0; // callers still in a call whose packet stopped waiting
    bool stopping = false;
    bool lateLogged = false;

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || !calls.empty(); });
            if (stopping) return;
            auto call = std::move(calls.front());
            calls.pop_front();
            call->running = true;
            lock.unlock();
            bool drop = false;
            std::optional<bool> held;
            try {
                drop = call->filter->handleNewFlow(call->flow).drops();
                if (holds) held = holds(call->flow);
            } catch (const std::exception& e) {
                filterGateLogger().log(log::Level::error, std::string("the content filter failed on a flow: ") + e.what());
            }
            call->filter.reset();
            lock.lock();
            call->done = true;
            call->drop = drop;
            call->held = held;
            if (call->abandoned) --late;
            answered.notify_all();
        }
    }
};

FilterQueueGate::FilterQueueGate(FilterQueueGateOptions options, FilterHoldQuestion holds)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    if (options_.callers == 0) options_.callers = 1;
    shared_->callers = options_.callers;
    shared_->holds = std::move(holds);
    for (std::size_t i = 0; i < options_.callers; ++i) std::thread([shared = shared_] { shared->serve(); }).detach();
}

FilterQueueGate::~FilterQueueGate() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->calls.clear();
    shared_->work.notify_all();
}

void FilterQueueGate::setSettings(const std::optional<provider::FilterSettings>& settings) {
    auto next = settings ? std::make_shared<const provider::FilterSettings>(*settings) : nullptr;
    std::lock_guard lock(shared_->mutex);
    shared_->settings = std::move(next);
}

bool FilterQueueGate::enabled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->settings != nullptr;
}

bool FilterQueueGate::drops(const provider::FilterSocketFlow& flow) { return decide(flow).drop; }

FilterQueueGate::Answer FilterQueueGate::decide(const provider::FilterSocketFlow& flow) {
    std::shared_ptr<const provider::FilterSettings> settings;
    {
        std::lock_guard lock(shared_->mutex);
        settings = shared_->settings;
    }
    if (!settings) return {};
    provider::FilterAction action = settings->defaultAction;
    if (flow.remoteEndpoint) {
        const provider::NetworkRuleProtocol protocol =
            flow.socketProtocol == IPPROTO_UDP ? provider::NetworkRuleProtocol::udp : provider::NetworkRuleProtocol::tcp;
        std::uint16_t port = 0;
        try {
            port = static_cast<std::uint16_t>(std::stoul(flow.remoteEndpoint->port));
        } catch (const std::exception&) {
        }
        for (const provider::FilterRule& rule : settings->rules) {
            if (rule.networkRule.matches(flow.remoteEndpoint->hostname, port, protocol)) {
                action = rule.action;
                break;
            }
        }
    }
    if (action == provider::FilterAction::allow) return {};
    if (action == provider::FilterAction::drop) return {true, std::nullopt};
    auto filter = options_.filter ? options_.filter() : nullptr;
    if (!filter) return {};

    auto call = std::make_shared<FilterGateCall>();
    call->filter = std::move(filter);
    call->flow = flow;
    std::unique_lock lock(shared_->mutex);
    if (shared_->late >= shared_->callers) {
        // Every caller is held by a filter that stopped answering: waiting would only add the deadline.
        lock.unlock();
        return {lateVerdict(), std::nullopt};
    }
    shared_->calls.push_back(call);
    shared_->work.notify_one();
    if (shared_->answered.wait_for(lock, options_.deadline, [&] { return call->done; })) {
        if (shared_->lateLogged) {
            shared_->lateLogged = false;
            filterGateLogger().log(log::Level::notice, "the content filter answers again");
        }
        return {call->drop, call->held};
    }
    call->abandoned = true;
    if (call->running) ++shared_->late;
    else std::erase(shared_->calls, call);
    if (!shared_->lateLogged) {
        shared_->lateLogged = true;
        filterGateLogger().log(log::Level::error, options_.dropsWhenLate
                                                      ? "the content filter did not answer in time; its flows are "
                                                        "dropped while it holds apps, else allowed"
                                                      : "the content filter did not answer in time; its flows are allowed");
    }
    lock.unlock();
    return {lateVerdict(), std::nullopt};
}

bool FilterQueueGate::lateVerdict() const { return options_.dropsWhenLate && options_.dropsWhenLate(); }

} // namespace muvelo::platform::capture
