#pragma once

// One SSH client connection serving as a proxy: it owns the TCP connection to the server, drives one
// client session and one channel table on its serial queue, carries proxied flows as "direct-tcpip"
// channels, probes the server with keepalives while channels are open, and ends exactly once with a
// reason that every waiter receives. The pool-facing fields below are read and written under `lock`;
// everything else lives on `queue`.

#include "platform/net/Connection.h"
#include "shared/options/SSHOptions.h"
#include "shared/protocols/ssh/SSHChannelTable.h"
#include "shared/protocols/ssh/SSHClientSession.h"

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class SSHConnection final : public std::enable_shared_from_this<SSHConnection> {
public:
    using Options = SSHOptions;

    struct Tuning {
        SSHChannelTable::Tuning channels;
        int maxChannels = 32;
        double keepaliveInterval = 30;  // seconds
        int missedKeepalives = 3;
        // Bytes handed to the socket and not yet taken by it, up to which a write completes once its
        // packets are handed over rather than once they are taken: packets sealed meanwhile leave in
        // the socket's next write together, while what waits stays bounded.
        std::size_t sendAhead = 262'144;
    };

    // The local side of one channel.
    class Endpoint {
    public:
        virtual ~Endpoint() = default;
        // `completion` once the bytes were taken by the local side.
        virtual void deliver(Bytes bytes, std::function<void()> completion) = 0;
        virtual void finish() = 0;
        virtual void abort(std::exception_ptr error) = 0;
    };

    // What a channel request remembers across the queue hops of its opener.
    struct ChannelOpening {
        std::optional<uint32_t> channel;
        bool reachedTable = false;
    };

    using Completion = std::function<void(std::exception_ptr)>;
    using ChannelCompletion = std::function<void(std::optional<uint32_t>, std::exception_ptr)>;

    // `connection` is ready; its callbacks hop onto `queue`.
    SSHConnection(int64_t seq, std::shared_ptr<platform::net::Connection> connection,
                  platform::runtime::SerialQueue queue, std::unique_ptr<SSHClientSession> session, ProxyCodecEnvironment environment,
                  std::function<void(std::string)> log, Tuning tuning = defaultTuning());
    ~SSHConnection();
    SSHConnection(const SSHConnection&) = delete;
    SSHConnection& operator=(const SSHConnection&) = delete;

    static Tuning defaultTuning() { return Tuning{}; }

    // Schedules the start; `handshake` is called once: success when authenticated (or, for a session that
    // only fetches the host key, when the key is known), else with the reason the connection ended.
    void start(Completion handshake);
    // "the SSH handshake" timed out; the seconds are clamped to a whole number first (NaN and infinities
    // from settings never reach an integer conversion).
    static SSHError handshakeTimeoutError(double timeout);
    // Whole seconds of a timeout for error texts: NaN and negatives are 0, huge values the int64 maximum.
    static int64_t wholeSeconds(double seconds);
    // The version this build puts in its identification line; "0" when the build has none.
    static std::string clientSoftwareVersion();

    // Asynchronously on the queue, once: says goodbye to the server while it still can, ends the
    // connection ("closed by Muvelo") and its channels, then runs the end handlers.
    void close();

    // Pool-facing, under `lock`, on the caller's thread.
    bool reserveChannel();
    void releaseChannel();
    void retire();
    void markShortOfChannels();
    void onEnd(std::function<void()> handler);
    bool isClosed();
    int reservations();
    std::optional<SSHPublicKey> fetchedHostKey();

    // Channel steps, each scheduled onto the queue.
    void requestChannel(std::shared_ptr<Endpoint> endpoint, std::string host, uint16_t port,
                        std::shared_ptr<ChannelOpening> opening, ChannelCompletion completion);
    void abandonOpening(std::shared_ptr<ChannelOpening> opening);
    void write(uint32_t channel, Bytes bytes, Completion completion);
    void finishChannel(uint32_t channel);
    void delivered(uint64_t count, uint32_t channel);

    // Bytes written to `channel` (every channel when absent) and not yet sent for want of the server's
    // window; a quick read on the queue.
    std::size_t queuedBytes(std::optional<uint32_t> channel = std::nullopt);

    const platform::runtime::SerialQueue& queue() const { return queue_; }
    int64_t seq() const { return seq_; }
    const Tuning& tuning() const { return tuning_; }

    // The options' part of a pool key: connections whose options differ are never shared.
    static std::string fingerprint(const SSHOptions& options) { return options.sha256Digest(); }
    // The server refused the credentials (rejected, or none it takes).
    static bool isCredentialRefusal(const std::exception_ptr& error);
    static std::exception_ptr closedError(std::string text);

    std::mutex lock;
    int channelsInUse = 0;
    bool acceptsChannels = true;
    bool shortOfChannels = false;
    bool closedUnderLock = false;
    std::vector<std::function<void()>> endHandlers;  // run once, outside the lock, when it ends
    std::optional<SSHPublicKey> hostKeyFetched;

private:
    void startOnQueue(Completion handshake);
    void receiveNext();
    void handleReceived(std::optional<Bytes> data, bool isComplete, std::optional<platform::net::NWError> error);
    void handleEvent(SSHClientSession::Event event);
    bool takeData(uint32_t local, SSHByteView data);
    void hold(uint32_t local, SSHByteView data);
    void makeRoom(Bytes& held, std::size_t count);
    void apply(SSHChannelTable::Outputs outputs);
    void deliverHeld(uint32_t local);
    void deliverBytes(uint32_t local, Bytes bytes);
    void deliverAllHeld();
    void flush();
    void writeOnQueue(uint32_t channel, Bytes bytes, Completion completion);
    void sendCompleted(std::size_t count, std::vector<Completion> completions,
                       std::optional<platform::net::NWError> error);
    void scheduleKeepalive();
    void keepaliveTick();
    void fail(const SSHError& error);
    void end(const SSHError& reason);
    void closeOnQueue();
    void scheduleClose();
    void requestChannelOnQueue(std::shared_ptr<Endpoint> endpoint, std::string host, uint16_t port,
                               std::shared_ptr<ChannelOpening> opening, ChannelCompletion completion);

    int64_t seq_;
    std::shared_ptr<platform::net::Connection> connection_;
    platform::runtime::SerialQueue queue_;
    std::unique_ptr<SSHClientSession> session_;
    Tuning tuning_;
    ProxyCodecEnvironment environment_;
    std::function<void(std::string)> log_;
    SSHChannelTable table_;
    std::map<uint32_t, std::shared_ptr<Endpoint>> endpoints_;
    std::map<uint32_t, ChannelCompletion> openers_;
    // Channel data opened from one read, per channel, handed to its endpoint at once when the read is
    // done: one hand-over and one completion per read rather than per packet.
    std::map<uint32_t, Bytes> held_;
    // The one channel whose data of this read is gathered in the read's own buffer instead (after
    // what it holds, handed over first).
    std::optional<uint32_t> gathering_;
    std::map<int64_t, Completion> writes_;
    int64_t nextToken_ = 0;
    std::vector<Completion> leaving_;
    std::vector<Bytes> outgoing_;  // the sealed pieces of one flush, on their way to the socket
    // Handed to the socket, not yet taken; the socket's completions may come on its own loop.
    std::atomic<std::size_t> unsent_ = 0;
    Completion handshake_;
    std::optional<SSHError> endReason_;
    bool receiving_ = false;
    bool keepalivesRunning_ = false;
    int unansweredKeepalives_ = 0;
};

} // namespace muvelo
