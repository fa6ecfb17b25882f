/*
 * Passes the shared watcher's path reports on to one handler per monitor. A report arrives in the
 * subscription callback, hops to the queue given to start, and is compared there with the last
 * path before the handler sees it. The mutex guards the state that callers and the queue share. A
 * monitor starts at most once and cannot be started after cancel.
 */
#include "platform/net/PathMonitor.h"

#include <atomic>
#include <mutex>

#include "platform/net/detail/NetworkWatcher.h"

namespace muvelo::platform::net {

namespace {

class RtnetlinkPathMonitor final : public PathMonitor {
public:
    void setPathUpdateHandler(std::function<void(Path)> handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    void start(runtime::SerialQueue queue) override {
        std::lock_guard lock(mutex_);
        if (queue_ || cancelled_) return;
        queue_ = queue;
        // Both lambdas hold the monitor weakly, so neither the subscription nor a queued job keeps
        // it alive and its destructor can unsubscribe.
        std::weak_ptr<RtnetlinkPathMonitor> weak = std::static_pointer_cast<RtnetlinkPathMonitor>(shared_from_this());
        token_ = NetworkWatcher::shared().subscribe([weak, queue](const Path& path, bool) {
            auto self = weak.lock();
            if (!self) return;
            queue.async([weak, path] {
                auto self = weak.lock();
                if (!self) return;
                std::function<void(Path)> handler;
                {
                    std::lock_guard lock(self->mutex_);
                    // Checked here as well, because a job queued before cancel may run after it.
                    if (self->cancelled_) return;
                    // One update per change: an unchanged path is not delivered again.
                    if (self->last_ && *self->last_ == path) return;
                    self->last_ = path;
                    handler = self->handler_;
                }
                // Called without the lock, so the handler may itself call cancel or currentPath.
                if (handler) handler(path);
            });
        });
    }

    void cancel() override {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        if (token_) NetworkWatcher::shared().unsubscribe(token_);
    }

    std::optional<Path> currentPath() const override {
        std::lock_guard lock(mutex_);
        return last_;
    }

    ~RtnetlinkPathMonitor() override {
        if (token_ && !cancelled_) NetworkWatcher::shared().unsubscribe(token_);
    }

private:
    mutable std::mutex mutex_;
    std::function<void(Path)> handler_;
    std::optional<runtime::SerialQueue> queue_;
    std::optional<Path> last_;
    uint64_t token_ = 0;
    bool cancelled_ = false;
};

}  // namespace

std::shared_ptr<PathMonitor> PathMonitor::make() { return std::make_shared<RtnetlinkPathMonitor>(); }

}  // namespace muvelo::platform::net
