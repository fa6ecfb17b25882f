#pragma once

// A watch on one file-system object (a file or a directory), standing in for the platform's
// file-system object sources: write, link, delete, rename and revoke events, delivered on a serial
// queue. Built on one inotify instance for the whole process, read by one thread.

#include "platform/runtime/SerialQueue.h"

#include <functional>
#include <memory>
#include <string>

namespace muvelo::platform::system {

class FileWatch {
public:
    // Event bits. For a directory, `write` means its entries changed.
    enum Event : unsigned {
        write = 1u << 0,
        link = 1u << 1,    // link count or attributes changed
        remove = 1u << 2,  // the object itself was deleted
        rename = 1u << 3,  // the object itself was moved
        revoke = 1u << 4,  // the watch ended: unmounted, or the object is gone
    };
    static constexpr unsigned allEvents = write | link | remove | rename | revoke;

    using Handler = std::function<void(unsigned events)>;

    // Watches `path` (a final symbolic link is followed) for the given events; the handler runs on
    // `queue`, with the events seen since its previous call. None when the object cannot be watched;
    // the reason goes to `errorNumber`.
    static std::unique_ptr<FileWatch> open(const std::string& path, unsigned events, runtime::SerialQueue queue,
                                           Handler handler, int* errorNumber = nullptr);

    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Called on the watch's queue, no handler call follows; from another thread, one already under
    // way may still finish.
    void cancel();
    const std::string& path() const noexcept { return path_; }

    struct Subscription;

private:
    FileWatch(std::string path, std::shared_ptr<Subscription> subscription);

    std::string path_;
    std::shared_ptr<Subscription> subscription_;
};

} // namespace muvelo::platform::system
