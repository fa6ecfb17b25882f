#pragma once

// For .cpp files only: the host's side of the control socket, served on the shared executor.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace muvelo::platform::host::detail {

// One accepted client. Everything it does runs on a strand of its own; no thread is its own.
//
// A frame must come whole within `deadline` of its first byte (the first frame within `deadline` of
// the connection), and the peer must take each reply within `deadline`; else the connection ends. After
// the peer's half-close the replies still due are written, then the connection closes.
class ControlConnection {
public:
    // Called on the connection's strand with each whole frame; `frame` is zeroed afterwards.
    using FrameHandler = std::function<void(const std::shared_ptr<ControlConnection>&, std::string& frame)>;
    // Called once, when the connection has closed.
    using EndHandler = std::function<void(const ControlConnection*)>;

    // Takes `fd` (connected, close-on-exec); throws std::system_error when it cannot be served.
    static std::shared_ptr<ControlConnection> start(int fd, std::chrono::milliseconds deadline, FrameHandler onFrame,
                                                    EndHandler onEnd);
    virtual ~ControlConnection() = default;

    // From any thread; frames go out in the order of the calls from one thread. `completesReply` ends a
    // wait announced with expectReply.
    virtual void send(std::string text, bool completesReply = false) = 0;
    // The same for a whole frame, header included, built by the caller (zeroed once written).
    virtual void sendFrame(std::string frame, bool completesReply = false) = 0;
    // From inside the frame handler: a reply to this frame will come later through send(..., true).
    virtual void expectReply() = 0;
    // Stops reading; closes once the replies due are out (or at the deadline).
    virtual void finish() = 0;
    // Closes at once.
    virtual void close() = 0;

    std::atomic<bool> subscribed{false};
};

// Accepts on a listening socket (non-blocking, close-on-exec) on the shared executor. Out of
// descriptors (or kernel memory), it logs once, waits a moment and tries again, so the socket serves
// again as soon as descriptors are free.
class ControlListener {
public:
    // Called with every accepted descriptor (close-on-exec, non-blocking); owns it.
    using AcceptHandler = std::function<void(int fd)>;

    static std::shared_ptr<ControlListener> start(int listeningFD, AcceptHandler onAccept);
    virtual ~ControlListener() = default;
    // Stops accepting and closes the listening socket; no handler runs after this returns.
    virtual void stop() = 0;
};

} // namespace muvelo::platform::host::detail
