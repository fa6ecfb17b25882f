/*
 * Turns the delegate callbacks of a properties request into one awaited result. report() first
 * waits for its turn at the gate, then hands the caller's continuation to a Probe, which submits
 * the request and arms a time limit. Whichever callback or timer comes first passes its result
 * through end(), and the caller goes on with it.
 */
#include "app/extension/ExtensionApprovalProbe.h"

#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "shared/runtime/ResumeGate.h"

#include <memory>

namespace muvelo {

namespace pp = platform::provider;
using platform::runtime::ClockKind;

namespace {

using Report = std::optional<ExtensionSystemReport>;

// One query: the first of its endings (properties found, finished, failed, the time limit) resumes
// the caller; the probe keeps itself alive until then.
class Probe final : public pp::SystemExtensionRequestDelegate, public std::enable_shared_from_this<Probe> {
public:
    explicit Probe(GatedContinuation<Report> continuation) : continuation_(std::move(continuation)) {}

    void begin(ExtensionPlatform& platform, std::string_view identifier, platform::runtime::Seconds timeout) {
        // The pointer made in report() is gone once begin() returns; this reference carries the
        // probe on to its first ending.
        selfRetain_ = shared_from_this();
        auto request = pp::SystemExtensionRequest::propertiesRequest(std::string(identifier));
        request->delegate = shared_from_this();
        platform.submitRequest(request);
        const MainActor actor = MainActor::current();
        // Held weakly, so the timer doesn't keep an answered probe: with a limit of 10 s and an
        // answer after 1 s, the timer finds nothing to end.
        std::weak_ptr<Probe> weak = shared_from_this();
        actor.clock().schedule(ClockKind::uptime, actor.clock().deadlineAfter(ClockKind::uptime, timeout),
                               actor.executor(), [weak] {
                                   if (auto probe = weak.lock()) probe->end(std::nullopt);
                               });
    }

    pp::ReplacementAction actionForReplacingExtension(const pp::SystemExtensionRequest&, const pp::ExtensionProperties&,
                                                      const pp::ExtensionProperties&) override {
        // A query reads records and must not replace anything, so such a question gets a refusal.
        return pp::ReplacementAction::cancel;
    }
    // Not an ending: the caller waits on for the properties or the time limit.
    void requestNeedsUserApproval(const pp::SystemExtensionRequest&) override {}
    void requestDidFinish(const pp::SystemExtensionRequest&, pp::RequestResult) override { end(std::nullopt); }
    void requestDidFail(const pp::SystemExtensionRequest&, const pp::ProviderError& error) override {
        AppLog::extension().error("Extension properties request failed: " + error.description());
        end(std::nullopt);
    }
    void requestFoundProperties(const pp::SystemExtensionRequest&,
                                const std::vector<pp::ExtensionProperties>& properties) override {
        // An empty list still makes a report, one without records. The caller can so tell "nothing
        // installed is known" from "no answer", which is nullopt.
        ExtensionSystemReport report;
        for (const auto& p : properties) {
            report.records.push_back({p.bundleShortVersion, p.bundleVersion, p.isEnabled, p.isAwaitingUserApproval,
                                      p.isUninstalling, p.down});
        }
        end(std::move(report));
    }

private:
    void end(Report report) {
        continuation_.resume(std::move(report));
        // Comes last, as it may drop the final reference to this probe; no member may be touched
        // after it.
        selfRetain_.reset();
    }

    GatedContinuation<Report> continuation_;
    std::shared_ptr<Probe> selfRetain_;
};

} // namespace

asio::awaitable<std::optional<ExtensionSystemReport>> ExtensionApprovalProbe::report(ExtensionPlatform& platform,
                                                                                     ExtensionQueryGate& gate,
                                                                                     std::string_view identifier,
                                                                                     platform::runtime::Seconds timeout) {
    // The gate gets the whole limit and the probe gets it afresh: with 5 s, a call may take about
    // 10 s in all.
    const bool turn = co_await gate.waitForTurn(timeout);
    if (!turn) {
        AppLog::extension().info("Extension properties not requested: an extension request of ours is still unanswered");
        co_return std::nullopt;
    }
    auto begin = [&](GatedContinuation<Report> continuation) {
        std::make_shared<Probe>(std::move(continuation))->begin(platform, identifier, timeout);
    };
    co_return co_await withGatedThrowingContinuation<Report>(begin);
}

} // namespace muvelo
