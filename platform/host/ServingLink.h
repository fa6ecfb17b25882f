#pragma once

// How MuveloFilter learns whether MuveloCore's proxy serves: MuveloCore holds a connection to the
// filter's local socket and says "serving" or "idle" on every change and in answer to each ping. The
// filter counts the proxy as serving only while some connection said "serving" and answered its last
// ping within the deadline: a core that died (the connection ends), froze (SIGSTOP: no answer) or never
// came counts as not serving.
//
// Lines are at most 32 bytes; a peer that sends anything else is dropped. Only root and this process's
// own user may connect, either way.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace muvelo::platform::host {

struct ServingLinkServerOptions {
    std::string path;
    std::chrono::milliseconds pingInterval{200};
    // A ping unanswered for longer makes its connection count as not serving (until it answers).
    std::chrono::milliseconds answerDeadline{800};
    std::size_t maximumPeers = 4;
    // After each change of serving(), on the link's thread.
    std::function<void(bool serving)> changed;
};

class ServingLinkServer {
public:
    explicit ServingLinkServer(ServingLinkServerOptions options);
    ~ServingLinkServer();
    ServingLinkServer(const ServingLinkServer&) = delete;
    ServingLinkServer& operator=(const ServingLinkServer&) = delete;

    // Makes the socket's folder (0711) when missing, replaces a socket file left behind (0600) and
    // starts the link's thread. Throws std::runtime_error when it cannot.
    void start();
    void stop();
    bool serving() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

struct ServingLinkClientOptions {
    std::string path;
    // How soon a lost or refused connection is tried again.
    std::chrono::milliseconds retry{200};
    // After each change of linked(), on the link's thread.
    std::function<void(bool linked)> linkChanged;
};

class ServingLinkClient {
public:
    explicit ServingLinkClient(ServingLinkClientOptions options);
    ~ServingLinkClient();
    ServingLinkClient(const ServingLinkClient&) = delete;
    ServingLinkClient& operator=(const ServingLinkClient&) = delete;

    void start();
    void stop();
    // Says `serving` at once while connected, and with every later answer.
    void report(bool serving);
    // The same, then waits (within `limit`) until the filter has said it holds by it; false when no
    // filter is linked or it did not say so in time (a filter of an earlier build never does).
    bool reportAndWait(bool serving, std::chrono::milliseconds limit);
    // Connected to a filter that has pinged at least once.
    bool linked() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace muvelo::platform::host
