/*
 * Shows desktop notifications by calling the freedesktop notification server over the session bus.
 * One thread runs an sd-event loop and makes the bus calls; the public methods queue jobs for it
 * and wake it through an eventfd. Replies and signals come back on that thread, which posts
 * completions and handlers to the caller's executor. The list of shown notifications links the
 * server's numbers to the caller's identifiers and is shared under the mutex. Without a session
 * bus no thread starts, and posts and questions complete with an error.
 */
#include "platform/notifications/DesktopNotifier.h"

#include "platform/log/Logger.h"

#include <asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <thread>
#include <unistd.h>

namespace muvelo::platform::notifications {

namespace {

constexpr const char* serviceName = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interfaceName = "org.freedesktop.Notifications";

const log::Logger& logger() {
    static const log::Logger l("com.ravik.Muvelo", "notifications");
    return l;
}

// Takes sd-bus results as they come: -2 gives the text for errno 2.
std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

} // namespace

// Works in one pass over the input, so the ampersands it adds are not escaped again: R&D becomes
// R&amp;D. Text that is already escaped is escaped a second time.
std::string markupEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// The bus callbacks hold a raw pointer to this, so the loop thread must be joined before it is
// freed. Work posted to the executor carries its own handler and values and does not touch the
// Loop, so it may run after the notifier is gone.
struct DesktopNotifier::Loop {
    struct PendingCall {
        sd_bus_slot* slot = nullptr;
        std::string identifier;
        std::function<void(PostResult)> completion;
        // A GetServerInformation call: its answer is only whether there was one.
        bool question = false;
    };
    struct Shown {
        std::uint32_t serverID;
        std::string identifier;
        // The unique bus name of the server that showed it: only that connection speaks for it.
        std::string server;
    };
    // What a reply callback needs: the loop and which call it answers.
    struct CallTag {
        Loop* loop;
        std::uint64_t call;
    };

    asio::any_io_executor executor;
    Options options;
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    sd_bus_slot* actionMatch = nullptr;
    sd_bus_slot* closedMatch = nullptr;
    int wakeFD = -1;
    std::thread thread;

    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    std::function<void(const NotificationResponse&)> responseHandler;
    std::function<void(const std::string&)> closeHandler;
    // Newest last, with at most one entry for an identifier and one for a server number.
    std::deque<Shown> shown;

    // The loop thread's own.
    std::map<std::uint64_t, PendingCall> pending;
    std::map<std::uint64_t, std::unique_ptr<CallTag>> tags;
    std::uint64_t nextCall = 0;

    // Posts even when the result is already known, so a completion does not run inside the call
    // that caused it. An empty completion is dropped.
    void complete(std::function<void(PostResult)> completion, PostResult result) {
        if (completion) asio::post(executor, [completion = std::move(completion), result = std::move(result)] { completion(result); });
    }

    // Runs `job` on the loop thread.
    void enqueue(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        // The job is queued before the write, so the woken loop finds it. Writes add up: three
        // jobs may leave a count of 3, which one read clears, and onWake then runs all three.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFD, &one, sizeof one);
    }

    static int onWake(sd_event_source*, int fd, uint32_t, void* userdata) {
        auto* loop = static_cast<Loop*>(userdata);
        std::uint64_t count = 0;
        // Resets the counter; otherwise the descriptor would stay readable and the loop would
        // spin. Reading before draining matters too: a job queued after the last look at the queue
        // leaves a new count and wakes the loop again.
        [[maybe_unused]] auto read = ::read(fd, &count, sizeof count);
        for (;;) {
            std::function<void()> job;
            {
                // Held only while taking a job. Jobs such as send() and close() lock the same
                // mutex themselves and would deadlock if it were still held.
                std::lock_guard lock(loop->mutex);
                if (loop->jobs.empty()) break;
                job = std::move(loop->jobs.front());
                loop->jobs.pop_front();
            }
            job();
        }
        return 0;
    }

    std::optional<std::string> identifierOf(std::uint32_t serverID, const char* sender) {
        std::lock_guard lock(mutex);
        for (const auto& s : shown) {
            // Both number and sender must match. A restarted server has a new unique name, so its
            // numbers are not mistaken for those of the old one.
            if (s.serverID == serverID && sender && s.server == sender) return s.identifier;
        }
        return std::nullopt;
    }

    static int onAction(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* loop = static_cast<Loop*>(userdata);
        std::uint32_t id = 0;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "us", &id, &key) < 0 || !key) return 0;
        // Any program on the session bus may send this signal; only the server's own count.
        auto identifier = loop->identifierOf(id, sd_bus_message_get_sender(message));
        if (!identifier) return 0;
        std::function<void(const NotificationResponse&)> handler;
        {
            std::lock_guard lock(loop->mutex);
            handler = loop->responseHandler;
        }
        if (handler) {
            asio::post(loop->executor, [handler, response = NotificationResponse{*identifier, key}] { handler(response); });
        }
        // The entry stays in `shown` after an action; the closing signal is what removes it.
        return 0;
    }

    static int onClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* loop = static_cast<Loop*>(userdata);
        std::uint32_t id = 0, reason = 0;
        if (sd_bus_message_read(message, "uu", &id, &reason) < 0) return 0;
        const char* sender = sd_bus_message_get_sender(message);
        std::optional<std::string> identifier;
        std::function<void(const std::string&)> handler;
        {
            // One lock covers the search, the removal and the copy of the handler. Numbers that
            // are unknown or already replaced find no entry, so the close handler does not run for
            // them.
            std::lock_guard lock(loop->mutex);
            for (auto it = loop->shown.begin(); it != loop->shown.end(); ++it) {
                if (it->serverID != id || !sender || it->server != sender) continue;
                identifier = it->identifier;
                loop->shown.erase(it);
                break;
            }
            handler = loop->closeHandler;
        }
        if (identifier && handler) asio::post(loop->executor, [handler, identifier = *identifier] { handler(identifier); });
        return 0;
    }

    // Runs once for a call, on the loop thread. A timeout arrives here as well, as an error reply
    // that sd-bus makes itself.
    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* tag = static_cast<CallTag*>(userdata);
        Loop* loop = tag->loop;
        const std::uint64_t call = tag->call;
        auto it = loop->pending.find(call);
        if (it == loop->pending.end()) return 0;
        PendingCall done = std::move(it->second);
        loop->pending.erase(it);
        sd_bus_slot_unref(done.slot);
        PostResult result;
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            result.error = std::string(error->name ? error->name : "error") + ": " + (error->message ? error->message : "");
        } else if (done.question) {
            // Any reply without an error will do. The 0 only gives serverID a value, which
            // askServer() tests, and nothing is added to `shown`.
            result.serverID = 0;
        } else {
            std::uint32_t id = 0;
            if (const int r = sd_bus_message_read(reply, "u", &id); r < 0) {
                result.error = "The notification server's answer is malformed: " + errnoText(r);
            } else {
                result.serverID = id;
                std::lock_guard lock(loop->mutex);
                // Keeps the entries unique. If "a" was shown as 7 and is posted again with the
                // answer 9, the entry for 7 goes and 9 is added at the end.
                std::erase_if(loop->shown, [&](const Shown& s) { return s.serverID == id || s.identifier == done.identifier; });
                const char* server = sd_bus_message_get_sender(reply);
                // The oldest entries are trimmed from the front: with a limit of 2, showing a, b
                // and c forgets a. A forgotten notification can no longer be replaced or
                // withdrawn, and its signals are ignored.
                loop->shown.push_back({id, done.identifier, server ? server : ""});
                while (loop->shown.size() > loop->options.maximumRemembered) loop->shown.pop_front();
            }
        }
        loop->tags.erase(call);  // frees `tag`
        loop->complete(std::move(done.completion), std::move(result));
        return 0;
    }

    // Returns 0 for an unknown identifier. Notify reads 0 as a new notification, and close() reads
    // it as nothing to do.
    std::uint32_t serverIDOf(const std::string& identifier) {
        std::lock_guard lock(mutex);
        for (const auto& s : shown) {
            if (s.identifier == identifier) return s.serverID;
        }
        return 0;
    }

    // On the loop thread.
    void send(NotificationRequest request, std::function<void(PostResult)> completion) {
        // Every body is plain text; the servers that read markup must see it as such.
        request.body = markupEscaped(request.body);
        sd_bus_message* message = nullptr;
        // From here each step runs only if the one before succeeded, so `r` keeps the first error
        // and callAsync() reports it.
        int r = sd_bus_message_new_method_call(bus, &message, serviceName, objectPath, interfaceName, "Notify");
        if (r >= 0) r = sd_bus_message_append(message, "susss", options.appName.c_str(), serverIDOf(request.identifier),
                                              options.appIcon.c_str(), request.title.c_str(), request.body.c_str());
        if (r >= 0) r = sd_bus_message_open_container(message, 'a', "s");
        // Notify takes actions as a flat list of key, label, key, label: two actions make four
        // strings. With none, the empty array is still sent because the signature needs it.
        for (const auto& action : request.actions) {
            if (r >= 0) r = sd_bus_message_append(message, "ss", action.key.c_str(), action.label.c_str());
        }
        if (r >= 0) r = sd_bus_message_close_container(message);
        if (r >= 0) r = sd_bus_message_open_container(message, 'a', "{sv}");
        // The hint must be a byte, hence "y". Without an urgency the dictionary goes out empty.
        if (r >= 0 && request.urgency) r = sd_bus_message_append(message, "{sv}", "urgency", "y", *request.urgency);
        if (r >= 0) r = sd_bus_message_close_container(message);
        // -1 leaves the display time to the server. The explicit type matters because the argument
        // passes through a variadic call.
        if (r >= 0) r = sd_bus_message_append(message, "i", std::int32_t{-1});
        // The identifier can be moved only now, after serverIDOf() has used it above.
        callAsync(message, r, std::move(request.identifier), std::move(completion), false, "The notification could not be sent: ");
    }

    // On the loop thread.
    void ask(std::function<void(PostResult)> completion) {
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(bus, &message, serviceName, objectPath, interfaceName, "GetServerInformation");
        callAsync(message, r, std::string(), std::move(completion), true, "The question could not be sent: ");
    }

    // Sends `message` (built with `r` its last result) and keeps its completion until the reply; takes
    // the message. A call that cannot be sent completes at once with `failureLead` and the reason.
    void callAsync(sd_bus_message* message, int r, std::string identifier, std::function<void(PostResult)> completion,
                   bool question, const char* failureLead) {
        const std::uint64_t call = ++nextCall;
        // On the heap, so the address given to sd-bus stays the same when the pointer moves into
        // `tags`.
        auto tag = std::make_unique<CallTag>(CallTag{this, call});
        sd_bus_slot* slot = nullptr;
        if (r >= 0) {
            // sd-bus wants microseconds: a count of 5000 milliseconds becomes 5000000. A count of
            // 0 selects the default timeout of sd-bus.
            r = sd_bus_call_async(bus, &slot, message, &Loop::onReply, tag.get(),
                                  static_cast<std::uint64_t>(options.callTimeout.count()) * 1000);
        }
        // A queued call holds its own reference, so this one is dropped on success and failure
        // alike; null is accepted.
        sd_bus_message_unref(message);
        if (r < 0) {
            complete(std::move(completion), {std::nullopt, failureLead + errnoText(r)});
            return;
        }
        // Storing these after the call is in time: replies are dispatched by this same thread,
        // once the current job has returned.
        tags[call] = std::move(tag);
        pending[call] = {slot, std::move(identifier), std::move(completion), question};
    }

    void close(const std::string& identifier) {
        const std::uint32_t id = serverIDOf(identifier);
        if (id == 0) return;
        // With no callback, no reply is awaited. The entry stays in `shown` until the server
        // signals the closing, so a withdrawal reaches the close handler like any other.
        const int r = sd_bus_call_method_async(bus, nullptr, serviceName, objectPath, interfaceName, "CloseNotification",
                                               nullptr, nullptr, "u", id);
        if (r < 0) logger().log(log::Level::error, "A notification could not be withdrawn: " + errnoText(r));
    }
};

DesktopNotifier::DesktopNotifier(asio::any_io_executor executor, Options options) : loop_(std::make_shared<Loop>()) {
    loop_->executor = std::move(executor);
    loop_->options = std::move(options);
    auto& loop = *loop_;
    int r = sd_bus_open_user(&loop.bus);
    if (r >= 0) r = sd_event_new(&loop.event);
    // Lets the event loop drive the bus; without it no reply, signal or timeout would be
    // dispatched.
    if (r >= 0) r = sd_bus_attach_event(loop.bus, loop.event, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0) {
        loop.wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // -errno fits the sd-bus convention used by `r`. No source pointer is kept, so the event
        // loop owns the source. The descriptor does not block, so a read with no count pending
        // cannot hang the loop.
        r = loop.wakeFD < 0 ? -errno : sd_event_add_io(loop.event, nullptr, loop.wakeFD, EPOLLIN, &Loop::onWake, &loop);
    }
    if (r >= 0) {
        // The match names no sender, so the callbacks compare the sender with the one stored in
        // `shown`.
        r = sd_bus_match_signal_async(loop.bus, &loop.actionMatch, nullptr, objectPath, interfaceName, "ActionInvoked",
                                      &Loop::onAction, nullptr, &loop);
    }
    if (r >= 0) {
        r = sd_bus_match_signal_async(loop.bus, &loop.closedMatch, nullptr, objectPath, interfaceName, "NotificationClosed",
                                      &Loop::onClosed, nullptr, &loop);
    }
    if (r < 0) {
        logger().log(log::Level::error, "No session bus for desktop notifications: " + errnoText(r));
        // Undoes whatever was set up; the unref calls accept null and return null. A null bus is
        // what the other methods and the destructor take as the sign that there is no loop thread.
        loop.actionMatch = sd_bus_slot_unref(loop.actionMatch);
        loop.closedMatch = sd_bus_slot_unref(loop.closedMatch);
        loop.bus = sd_bus_flush_close_unref(loop.bus);
        loop.event = sd_event_unref(loop.event);
        if (loop.wakeFD >= 0) ::close(loop.wakeFD);
        loop.wakeFD = -1;
        return;
    }
    // Started last, once the bus, the wake source and both matches are in place.
    loop.thread = std::thread([event = loop.event] { sd_event_loop(event); });
}

DesktopNotifier::~DesktopNotifier() {
    auto& loop = *loop_;
    if (!loop.bus) return;
    // sd-event is not thread-safe, so the exit is requested on the loop thread. Jobs queued
    // earlier run first, so their calls are still made.
    loop.enqueue([&loop] { sd_event_exit(loop.event, 0); });
    loop.thread.join();
    // With the thread joined, its maps can be used here without a lock. Dropping the slot cancels
    // the callback, so a call completes only once, with this error.
    for (auto& [call, pendingCall] : loop.pending) {
        sd_bus_slot_unref(pendingCall.slot);
        loop.complete(std::move(pendingCall.completion), {std::nullopt, "The notifier was closed before the server answered."});
    }
    loop.pending.clear();
    loop.tags.clear();
    sd_bus_slot_unref(loop.actionMatch);
    sd_bus_slot_unref(loop.closedMatch);
    // Flushing first sends out messages that are still queued, such as a last withdrawal.
    sd_bus_flush_close_unref(loop.bus);
    sd_event_unref(loop.event);
    ::close(loop.wakeFD);
}

// The pointer is set only in the constructor and cleared in the destructor, so no lock is needed.
// It tells whether setup succeeded, not whether the bus has been lost since.
bool DesktopNotifier::isConnected() const { return loop_->bus != nullptr; }

void DesktopNotifier::setResponseHandler(std::function<void(const NotificationResponse&)> handler) {
    std::lock_guard lock(loop_->mutex);
    // A response already posted still runs the handler it was posted with.
    loop_->responseHandler = std::move(handler);
}

void DesktopNotifier::setCloseHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(loop_->mutex);
    loop_->closeHandler = std::move(handler);
}

void DesktopNotifier::post(NotificationRequest request, std::function<void(PostResult)> completion) {
    if (!loop_->bus) {
        // Goes through complete(), so the caller hears of this failure on the executor too, never
        // from inside post().
        loop_->complete(std::move(completion), {std::nullopt, "No session bus for desktop notifications."});
        return;
    }
    Loop* loop = loop_.get();
    // Mutable, so the captured request and completion can be moved on instead of copied.
    loop->enqueue([loop, request = std::move(request), completion = std::move(completion)]() mutable {
        loop->send(std::move(request), std::move(completion));
    });
}

void DesktopNotifier::askServer(std::function<void(bool)> answer) {
    std::function<void(PostResult)> completion = [answer = std::move(answer)](const PostResult& result) {
        // True if the server answered without an error; an error reply, a timeout or a missing bus
        // leaves serverID empty and gives false.
        if (answer) answer(result.serverID.has_value());
    };
    if (!loop_->bus) {
        loop_->complete(std::move(completion), {std::nullopt, "No session bus for desktop notifications."});
        return;
    }
    Loop* loop = loop_.get();
    loop->enqueue([loop, completion = std::move(completion)]() mutable { loop->ask(std::move(completion)); });
}

// There is no completion: an unknown identifier is ignored, and a call that cannot be sent is only
// logged.
void DesktopNotifier::remove(const std::string& identifier) {
    if (!loop_->bus) return;
    Loop* loop = loop_.get();
    loop->enqueue([loop, identifier] { loop->close(identifier); });
}

std::vector<std::string> DesktopNotifier::shownIdentifiers() const {
    // The caller gets a copy, oldest first, because the loop thread may change the list as soon as
    // the lock is released.
    std::lock_guard lock(loop_->mutex);
    std::vector<std::string> identifiers;
    for (const auto& s : loop_->shown) identifiers.push_back(s.identifier);
    return identifiers;
}

} // namespace muvelo::platform::notifications
