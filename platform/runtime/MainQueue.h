#pragma once

#include "platform/runtime/Awaitable.h"

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

namespace muvelo::platform::runtime {

// The main queue. In MuveloCore it is an io_context that run() drives on the main thread; in the
// app it is the Qt GUI thread, reached through the poster the app installs at start:
//
//   MainQueue::install([](std::function<void()> work) {
//       QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
//   });
//
// executor() fits everywhere asio wants an executor (co_spawn, Task::spawn, runOn, timers'
// targets). In the app do not make I/O objects on it: nothing drives its io_context there.
class MainQueue {
public:
    using Poster = std::function<void(std::function<void()>)>;
    // How a main thread with an event loop of its own (the app's GUI thread) watches a descriptor, so
    // that what comes on it is read where it is awaited, with no thread of its own to wake first.
    struct DescriptorWatch {
        // From any thread: `ready` runs on the main thread whenever `fd` has something to read or its
        // peer has gone, until the returned handle is let go (from any thread; on the main thread no
        // `ready` runs after that).
        std::function<std::shared_ptr<void>(int fd, std::function<void()> ready)> watch;
        // True on the main thread.
        std::function<bool()> isCurrent;
    };

    // Routes main-queue work through `poster`, which must run each item later on the main thread,
    // in order, and descriptor watches through `watch` when the main thread can watch. An empty
    // poster goes back to the io_context.
    static void install(Poster poster, DescriptorWatch watch = {});
    // The installed main thread's descriptor watch; none when it has none.
    static std::optional<DescriptorWatch> descriptorWatch();

    static asio::any_io_executor executor();
    // Runs `work` on the main queue, never inside this call.
    static void async(std::function<void()> work);

    // MuveloCore: from now on `stopSignals` end the next run() instead of the process (one that
    // arrives before it ends it at once). Watching them takes descriptors, so call it before anything
    // can use them all up; it throws when none are left.
    static void catchStopSignals(std::initializer_list<int> stopSignals = {SIGINT, SIGTERM});
    // MuveloCore: runs the main queue on the calling thread until stop() or one of `stopSignals` (and
    // those caught before) arrives; returns that signal's number, or 0 after stop(). On return the
    // signals act as they did before they were caught.
    static int run(std::initializer_list<int> stopSignals = {SIGINT, SIGTERM});
    // Ends run(); callable from any thread.
    static void stop();
};

} // namespace muvelo::platform::runtime
