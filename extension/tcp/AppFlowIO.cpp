/*
 * Turns the callback-style open and write of an app flow into awaitables that return on success
 * and throw the platform's error. The plain open and the write start their operation inside a
 * gated continuation and wait for its completion without a time limit. The timed open goes through
 * firstValue instead, where the completion races a deadline and the loser is dropped. Only the
 * plain open tells a repeated completion from the first, so that it can log it.
 */
#include "extension/tcp/AppFlowIO.h"

#include "extension/identity/AppIdentifier.h"
#include "extension/identity/FilterFlowSenders.h"
#include "shared/logging/PubLog.h"

#include <atomic>
#include <string>

namespace muvelo {

namespace {

// What the duplicate-completion line names the flow by, worked out only when that line is written.
struct AppFlowOpenLabelSource {
    std::string signingIdentifier;
    std::optional<Bytes> auditToken;

    std::optional<std::string> label() const {
        if (!signingIdentifier.empty()) {
            return signingIdentifier;
        }
        if (auditToken) {
            return auditTokenExecutablePath(*auditToken);
        }
        return std::nullopt;
    }
};

} // namespace

asio::awaitable<void> openAppFlow(std::shared_ptr<platform::provider::AppProxyFlow> flow) {
    AppFlowOpenLabelSource source;
    // With a filtered sender the identifier stays empty, so label() falls through to the
    // executable path of that sender's token.
    if (auto sender = filteredSender(*flow)) {
        source.auditToken = sender->auditToken;
    } else {
        source.signingIdentifier = flow->metaData().sourceAppSigningIdentifier;
        source.auditToken = flow->metaData().sourceAppAuditToken;
    }
    auto body = [&flow, &source](GatedContinuation<void> continuation) {
        // Only the completion resumes the wait, so the first completion is the one that takes it.
        auto completed = std::make_shared<std::atomic<bool>>(false);
        // The source is copied in, not referenced: a second completion may come after this
        // coroutine and its locals are gone.
        flow->open(std::nullopt, [continuation, source, completed](std::optional<platform::provider::ProviderError> error) {
            // exchange returns the old value: the first completion reads false and resumes the
            // wait, a later one reads true and only logs.
            if (completed->exchange(true)) {
                const auto label = source.label();
                PubLog::flow().infoDuplicateOpenCompletionDropped(
                    label ? std::optional<std::string_view>(*label) : std::nullopt, error ? &*error : nullptr);
                return;
            }
            if (error) {
                continuation.resume(std::make_exception_ptr(*error));
            } else {
                continuation.resume();
            }
        });
    };
    co_await withGatedThrowingContinuation<void>(body);
}

asio::awaitable<void> openAppFlowWithin(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                        platform::runtime::Seconds seconds, platform::runtime::Clock& clock) {
    using Outcome = std::optional<platform::provider::ProviderError>;
    std::function<void(std::function<void(Outcome)>)> start = [flow](std::function<void(Outcome)> deliver) {
        flow->open(std::nullopt, [deliver](Outcome error) { deliver(std::move(error)); });
    };
    // Two optionals are nested: an empty outer one means the deadline won, an empty inner one that
    // the open succeeded.
    std::optional<Outcome> outcome = co_await firstValue<Outcome>(seconds, std::move(start), clock);
    if (!outcome) {
        throw platform::provider::flowError(platform::provider::FlowErrorCode::timedOut);
    }
    if (*outcome) {
        throw **outcome;
    }
}

asio::awaitable<void> writeAppFlow(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow, Bytes data) {
    auto body = [&flow, &data](GatedContinuation<void> continuation) {
        // The bytes are moved out of the coroutine's parameter, so this body can run only once per
        // call.
        flow->write(std::move(data), [continuation](std::optional<platform::provider::ProviderError> error) {
            if (error) {
                continuation.resume(std::make_exception_ptr(*error));
            } else {
                continuation.resume();
            }
        });
    };
    co_await withGatedThrowingContinuation<void>(body);
}

} // namespace muvelo
