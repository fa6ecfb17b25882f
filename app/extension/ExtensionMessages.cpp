// The manager's side of the provider-message channel: a request goes out only while the tunnel can
// answer, and its reply is awaited within the request's limit.

#include "app/extension/ExtensionManager.h"

#include "app/extension/detail/PlatformAwait.h"
#include "shared/ipc/IPCError.h"

namespace muvelo {

namespace {

// One request, one reply: the first of the platform's answer and a failed send resumes the caller.
asio::awaitable<Bytes> deliver(Bytes request, std::shared_ptr<TunnelConfiguration> manager) {
    auto begin = [&request, &manager](GatedContinuation<Bytes> continuation) {
        manager->connection().sendProviderMessage(std::move(request),
                                                  [continuation](std::optional<Bytes> reply, std::exception_ptr error) {
                                                      if (error) {
                                                          continuation.resume(error);
                                                      } else if (!reply) {
                                                          continuation.resume(std::make_exception_ptr(
                                                              IPCError(IPCError::Case::noReply)));
                                                      } else {
                                                          continuation.resume(std::move(*reply));
                                                      }
                                                  });
    };
    co_return co_await withGatedThrowingContinuation<Bytes>(begin);
}

} // namespace

asio::awaitable<Bytes> ExtensionManager::send(IPCMessage message, bool allowWhileStopping,
                                              platform::runtime::Seconds timeout) {
    const std::shared_ptr<TunnelConfiguration> manager = proxyManager_;
    if (!manager) throw IPCError(IPCError::Case::notConnected);
    const bool answers = state_ == ExtensionState::running || (allowWhileStopping && state_ == ExtensionState::stopping);
    if (!answers || pendingAction_ == PendingAction::upgrade) throw IPCError(IPCError::Case::extensionNotRunning);
    Bytes encoded = message.encoded();
    auto operation = [encoded = std::move(encoded), manager] { return deliver(encoded, manager); };
    co_return co_await firstResult<Bytes>(timeout, operation);
}

} // namespace muvelo
