#include "platform/system/FileWatch.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace muvelo::platform::system {

struct FileWatch::Subscription {
    unsigned events = 0;
    runtime::SerialQueue queue;
    Handler handler;
    int descriptor = -1;
    std::atomic<bool> cancelled{false};

    // Events gathered and not yet handed to the handler; one queue item drains them.
    std::mutex pendingMutex;
    unsigned pending = 0;

    Subscription(unsigned e, runtime::SerialQueue q, Handler h) : events(e), queue(std::move(q)), handler(std::move(h)) {}
};

namespace {

uint32_t inotifyMask(unsigned events) {
    uint32_t mask = 0;
    if (events & FileWatch::write) mask |= IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
    if (events & FileWatch::link) mask |= IN_ATTRIB;
    if (events & FileWatch::remove) mask |= IN_DELETE_SELF;
    if (events & FileWatch::rename) mask |= IN_MOVE_SELF;
    // IN_IGNORED and IN_UNMOUNT always come; they end the watch.
    return mask;
}

unsigned eventsOf(uint32_t mask) {
    unsigned events = 0;
    if (mask & (IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE)) events |= FileWatch::write;
    if (mask & IN_ATTRIB) events |= FileWatch::link;
    if (mask & IN_DELETE_SELF) events |= FileWatch::remove;
    if (mask & IN_MOVE_SELF) events |= FileWatch::rename;
    if (mask & (IN_IGNORED | IN_UNMOUNT)) events |= FileWatch::revoke;
    return events;
}

// The process's one inotify instance. Several subscriptions on one object share its watch
// descriptor; the watch is removed with the last of them. Never freed: its thread lives with the
// process.
class Hub {
public:
    static Hub& shared() {
        static Hub* hub = new Hub();
        return *hub;
    }

    int add(const std::string& path, const std::shared_ptr<FileWatch::Subscription>& subscription) {
        std::lock_guard lock(mutex_);
        if (!start()) return errno ? errno : EMFILE;
        // Every subscription of one object shares its watch, so the watch asks for every event.
        int wd = inotify_add_watch(fd_, path.c_str(), inotifyMask(FileWatch::allEvents));
        if (wd < 0) return errno;
        subscription->descriptor = wd;
        watches_[wd].insert(subscription);
        return 0;
    }

    void remove(const std::shared_ptr<FileWatch::Subscription>& subscription) {
        std::lock_guard lock(mutex_);
        auto it = watches_.find(subscription->descriptor);
        if (it == watches_.end()) return;
        it->second.erase(subscription);
        if (it->second.empty()) {
            inotify_rm_watch(fd_, it->first);
            watches_.erase(it);
        }
    }

private:
    bool start() {
        if (fd_ >= 0) return true;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return false;
        std::thread([this] { run(); }).detach();
        return true;
    }

    void run() {
        alignas(inotify_event) char buffer[16 * 1024];
        pollfd p{fd_, POLLIN, 0};
        while (true) {
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::map<int, uint32_t> masks;
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                masks[event->wd] |= event->mask;
                at += sizeof(inotify_event) + event->len;
            }
            deliver(masks);
        }
    }

    void deliver(const std::map<int, uint32_t>& masks) {
        std::vector<std::pair<std::shared_ptr<FileWatch::Subscription>, unsigned>> targets;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [wd, mask] : masks) {
                auto it = watches_.find(wd);
                if (it == watches_.end()) continue;
                for (const auto& subscription : it->second) targets.emplace_back(subscription, eventsOf(mask));
                // The kernel dropped the watch; a new watch may reuse the number.
                if (mask & IN_IGNORED) {
                    for (const auto& subscription : it->second) subscription->descriptor = -1;
                    watches_.erase(it);
                }
            }
        }
        for (auto& [subscription, events] : targets) post(subscription, events);
    }

    static void post(const std::shared_ptr<FileWatch::Subscription>& subscription, unsigned events) {
        events &= subscription->events | FileWatch::revoke;
        if (!events || subscription->cancelled) return;
        bool first;
        {
            std::lock_guard lock(subscription->pendingMutex);
            first = subscription->pending == 0;
            subscription->pending |= events;
        }
        if (!first) return;
        subscription->queue.async([subscription] {
            unsigned taken;
            {
                std::lock_guard lock(subscription->pendingMutex);
                taken = subscription->pending;
                subscription->pending = 0;
            }
            if (taken && !subscription->cancelled) subscription->handler(taken);
        });
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::map<int, std::set<std::shared_ptr<FileWatch::Subscription>>> watches_;
};

} // namespace

std::unique_ptr<FileWatch> FileWatch::open(const std::string& path, unsigned events, runtime::SerialQueue queue,
                                           Handler handler, int* errorNumber) {
    auto subscription = std::make_shared<Subscription>(events, std::move(queue), std::move(handler));
    int error = Hub::shared().add(path, subscription);
    if (errorNumber) *errorNumber = error;
    if (error != 0) return nullptr;
    return std::unique_ptr<FileWatch>(new FileWatch(path, std::move(subscription)));
}

FileWatch::FileWatch(std::string path, std::shared_ptr<Subscription> subscription)
    : path_(std::move(path)), subscription_(std::move(subscription)) {}

FileWatch::~FileWatch() { cancel(); }

void FileWatch::cancel() {
    if (!subscription_ || subscription_->cancelled.exchange(true)) return;
    Hub::shared().remove(subscription_);
}

} // namespace muvelo::platform::system
