#include "extension/tcp/SNIProbe.h"

#include "extension/tcp/AppFlowIO.h"
#include "extension/tcp/FirstBytesPeek.h"
#include "shared/logging/PubLog.h"

#include <string_view>
#include <utility>

namespace muvelo {

namespace {

std::string_view sniProbeMatchLabel(const std::optional<MatchLevel>& level) {
    if (!level) {
        return "-";
    }
    switch (*level) {
    case MatchLevel::exactPath: return "L0";
    case MatchLevel::childRule: return "L1";
    case MatchLevel::parentInherit: return "L2";
    case MatchLevel::topLevelBundleID: return "L3";
    case MatchLevel::hostInherit: return "L4";
    case MatchLevel::bundlePrefix: return "Pfx";
    case MatchLevel::defaultRule: return "Def";
    case MatchLevel::filterMissFallback: return "FM";
    case MatchLevel::discoveryFallback: return "FB";
    }
    return "-";
}

enum class SNIProbeEnding { noCompleteHello, notTLS, exceeded, neither, sniFound, hostFound };

} // namespace

asio::awaitable<std::optional<SNIProbeOutcome>> runSNIProbe(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                            FlowDecision decision, SNIProbeNeed mode, bool allowsHTTPHost,
                                                            SNIProbeRedecide redecide, SNIProbeLimits limits,
                                                            platform::runtime::Clock& clock) {
    const PubLog& log = PubLog::flow();
    const std::string tag = decision.bundleID.value_or("?");
    try {
        co_await openAppFlow(flow);
    } catch (const std::exception& error) {
        log.warning("[" + tag + "] SNI probe: flow.open failed — " + std::string(error.what()));
        co_return std::nullopt;
    }

    using platform::runtime::ClockKind;
    const auto deadline = clock.now(ClockKind::uptime) +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(limits.budget);
    std::vector<std::uint8_t> accumulator;
    std::shared_ptr<PendingFlowRead> handedOn;
    std::optional<std::string> name;
    SNIProbeEnding ending = SNIProbeEnding::noCompleteHello;
    bool tlsRejected = false;
    for (;;) {
        const auto now = clock.now(ClockKind::uptime);
        if (now >= deadline) {
            break;
        }
        const platform::runtime::Seconds remaining =
            std::max(platform::runtime::Seconds(deadline - now), limits.shortestWait);
        auto read = PendingFlowRead::create();
        flow->readData([read](std::optional<Bytes> data, std::optional<platform::provider::ProviderError> error) {
            read->deliver(std::move(data), std::move(error));
        });
        auto result = co_await read->outcome(remaining, clock);
        if (!result) {
            handedOn = read;
            break;
        }
        const Bytes* data = std::get_if<Bytes>(&*result);
        if (!data || data->empty()) {
            break;
        }
        FirstBytesPeek verdict;
        if (!tlsRejected) {
            verdict = peekClientHello(accumulator, *data, limits.byteCap);
        } else {
            // The first byte already ruled TLS out; only the HTTP head is still open.
            accumulator.insert(accumulator.end(), data->begin(), data->end());
            verdict = {FirstBytesPeek::Kind::notThisProtocol, std::nullopt};
        }
        if (verdict.kind == FirstBytesPeek::Kind::needMore) {
            continue;
        }
        if (verdict.kind == FirstBytesPeek::Kind::exceeded) {
            ending = SNIProbeEnding::exceeded;
            break;
        }
        if (verdict.kind == FirstBytesPeek::Kind::complete) {
            ending = SNIProbeEnding::sniFound;
            name = std::move(verdict.name);
            break;
        }
        if (!allowsHTTPHost) {
            ending = SNIProbeEnding::notTLS;
            break;
        }
        tlsRejected = true;
        const FirstBytesPeek http = peekHTTPHost(accumulator, limits.byteCap);
        if (http.kind == FirstBytesPeek::Kind::needMore) {
            continue;
        }
        if (http.kind != FirstBytesPeek::Kind::complete) {
            ending = SNIProbeEnding::neither;
            break;
        }
        ending = SNIProbeEnding::hostFound;
        name = http.name;
        break;
    }

    SNIProbeOutcome outcome{decision, Bytes(accumulator.begin(), accumulator.end()), true, std::nullopt, nullptr,
                            std::nullopt};
    switch (ending) {
    case SNIProbeEnding::noCompleteHello:
        outcome.pendingRead = handedOn;
        log.infoDeferred([&] {
            return "[" + tag + "] SNI probe: no complete ClientHello within budget (" +
                   std::to_string(accumulator.size()) + " bytes read" +
                   (handedOn ? ", read handed to the relay" : "") + "), keeping preliminary decision";
        });
        break;
    case SNIProbeEnding::notTLS:
    case SNIProbeEnding::exceeded:
        log.debugDeferred([&] {
            return "[" + tag + "] SNI probe: " + (ending == SNIProbeEnding::notTLS ? "not TLS" : "exceeded cap") +
                   ", keeping preliminary decision";
        });
        break;
    case SNIProbeEnding::neither:
        log.debugDeferred([&] {
            return "[" + tag + "] Probe: neither a ClientHello nor an HTTP request, keeping preliminary decision";
        });
        break;
    case SNIProbeEnding::sniFound:
    case SNIProbeEnding::hostFound: {
        const bool isSNI = ending == SNIProbeEnding::sniFound;
        if (name && mode == SNIProbeNeed::reDecide && redecide) {
            outcome.newDecision = co_await redecide(flow, *name, decision);
        }
        (isSNI ? outcome.sni : outcome.httpHost) = name;
        log.infoDeferred([&] {
            return "[" + tag + "] " + (isSNI ? "SNI probe (" : "HTTP Host probe (") +
                   (mode == SNIProbeNeed::reDecide ? "re-decide" : "target") + "): " + (isSNI ? "sni=" : "host=") +
                   name.value_or("-") + " route=" + outcome.newDecision.route.logLabel() +
                   " matchLevel=" + std::string(sniProbeMatchLabel(outcome.newDecision.matchLevel));
        });
        break;
    }
    }
    co_return outcome;
}

} // namespace muvelo
