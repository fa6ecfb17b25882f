#pragma once

// For the extension manager's .cpp files: awaiting the platform's completion handlers.

#include "app/extension/ExtensionPlatform.h"
#include "app/shell/FirstResult.h"
#include "platform/foundation/Error.h"
#include "shared/runtime/ResumeGate.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace muvelo::detail {

// Awaits `call(completion)`, which answers through a PlatformCompletion: returns, or throws its error.
template <class Call>
asio::awaitable<void> completion(Call call) {
    auto begin = [&call](GatedContinuation<void> continuation) {
        call([continuation](std::optional<ProviderError> error) {
            if (error) {
                continuation.resume(std::make_exception_ptr(*error));
            } else {
                continuation.resume();
            }
        });
    };
    co_await withGatedThrowingContinuation<void>(begin);
}

// The saved configurations, or the platform's error.
inline asio::awaitable<ExtensionPlatform::Configurations> loadAll(ExtensionPlatform& platform) {
    using Configurations = ExtensionPlatform::Configurations;
    auto begin = [&platform](GatedContinuation<Configurations> continuation) {
        platform.loadAllConfigurations([continuation](Configurations loaded, std::optional<ProviderError> error) {
            if (error) {
                continuation.resume(std::make_exception_ptr(*error));
            } else {
                continuation.resume(std::move(loaded));
            }
        });
    };
    co_return co_await withGatedThrowingContinuation<Configurations>(begin);
}

inline asio::awaitable<void> load(std::shared_ptr<TunnelConfiguration> configuration) {
    co_await completion([&configuration](PlatformCompletion done) { configuration->loadFromPreferences(std::move(done)); });
}

inline asio::awaitable<void> save(std::shared_ptr<TunnelConfiguration> configuration) {
    co_await completion([&configuration](PlatformCompletion done) { configuration->saveToPreferences(std::move(done)); });
}

inline asio::awaitable<void> remove(std::shared_ptr<TunnelConfiguration> configuration) {
    co_await completion([&configuration](PlatformCompletion done) { configuration->removeFromPreferences(std::move(done)); });
}

// The preferences' waits: at most `limit`, else IPCError timeout.
inline asio::awaitable<void> loadWithin(platform::runtime::Seconds limit, std::shared_ptr<TunnelConfiguration> c) {
    auto operation = [c] { return load(c); };
    co_await firstResult<void>(limit, operation);
}

inline asio::awaitable<void> saveWithin(platform::runtime::Seconds limit, std::shared_ptr<TunnelConfiguration> c) {
    auto operation = [c] { return save(c); };
    co_await firstResult<void>(limit, operation);
}

inline asio::awaitable<void> removeWithin(platform::runtime::Seconds limit, std::shared_ptr<TunnelConfiguration> c) {
    auto operation = [c] { return remove(c); };
    co_await firstResult<void>(limit, operation);
}

inline asio::awaitable<ExtensionPlatform::Configurations> loadAllWithin(platform::runtime::Seconds limit,
                                                                        ExtensionPlatform& platform) {
    auto operation = [&platform] { return loadAll(platform); };
    co_return co_await firstResult<ExtensionPlatform::Configurations>(limit, operation);
}

// The text of an error for the log and the state.
inline std::string describeError(const std::exception_ptr& error) { return exceptionText(error); }

} // namespace muvelo::detail
