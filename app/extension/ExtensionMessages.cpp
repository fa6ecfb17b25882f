// The manager's side of the provider-message channel: a request goes out only while the tunnel can
// answer, and its reply is awaited within the request's limit.

#include "app/extension/ExtensionManager.h"

#include "app/extension/detail/PlatformAwait.h"
#include "app/shell/DeadlineBoard.h"
#include "shared/ipc/IPCError.h"

namespace muvelo {

asio::awaitable<Bytes> ExtensionManager::send(IPCMessage message, bool allowWhileStopping,
                                              platform::runtime::Seconds timeout) {
    const std::shared_ptr<TunnelConfiguration> manager = proxyManager_;
    if (!manager) throw IPCError(IPCError::Case::notConnected);
    const bool answers = state_ == ExtensionState::running || (allowWhileStopping && state_ == ExtensionState::stopping);
    if (!answers || pending_.upgrading()) throw IPCError(IPCError::Case::extensionNotRunning);
    const MainActor actor = MainActor::current();
    if (!replyLimits_ || !replyLimits_->serves(actor)) replyLimits_ = DeadlineBoard::make(actor);
    Bytes encoded = message.encoded();
    // The first of the reply, a failed send and the limit resumes the caller, straight from where it
    // happens: the reply from the client's reader thread, the limit from the board's one wake-up.
    DeadlineBoard::Entry limit;
    auto begin = [&](GatedContinuation<Bytes> continuation) {
        limit = replyLimits_->add(timeout, [continuation] {
            continuation.resume(std::make_exception_ptr(IPCError(IPCError::Case::timeout)));
        });
        try {
            manager->connection().sendProviderMessage(
                std::move(encoded), [continuation](std::optional<Bytes> reply, std::exception_ptr error) {
                    if (error) {
                        continuation.resume(error);
                    } else if (!reply) {
                        continuation.resume(std::make_exception_ptr(IPCError(IPCError::Case::noReply)));
                    } else {
                        continuation.resume(std::move(*reply));
                    }
                });
        } catch (...) {
            continuation.resume(std::current_exception());
        }
    };
    // What comes back tells whether MuveloCore answers at all (checked against its going meanwhile).
    const IPCMessageType type = message.type;
    const std::weak_ptr<const void> alive = aliveToken();
    std::optional<Bytes> reply;
    try {
        reply = co_await withGatedThrowingContinuation<Bytes>(begin);
    } catch (const IPCError& error) {
        if (!alive.expired()) {
            if (error.errorCase() == IPCError::Case::timeout) responsiveness_.noteUnanswered(type, actor.clock().wallNow());
            if (error.errorCase() == IPCError::Case::noReply) responsiveness_.noteAnswered();
        }
        throw;
    }
    if (!alive.expired()) responsiveness_.noteAnswered();
    co_return std::move(*reply);
}

} // namespace muvelo
