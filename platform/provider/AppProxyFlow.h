#pragma once

#include "platform/foundation/Bytes.h"
#include "platform/provider/FlowMetaData.h"
#include "platform/provider/NetworkRules.h"
#include "platform/provider/ProviderError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::net {
class Connection;
}

namespace muvelo::platform::runtime {
class SerialQueue;
}

namespace muvelo::platform::provider {

using ErrorCompletion = std::function<void(std::optional<ProviderError>)>;
// Data and error of one TCP read: empty or missing data with no error = the app closed its sending side.
using ReadCompletion = std::function<void(std::optional<Bytes>, std::optional<ProviderError>)>;
// Datagrams and their destinations (parallel arrays) of one UDP read: missing arrays with no error =
// the end of the flow; empty arrays = an empty read.
using DatagramsCompletion = std::function<void(std::optional<std::vector<Bytes>>,
                                               std::optional<std::vector<HostEndpoint>>, std::optional<ProviderError>)>;

// What a flow source knows about the app's socket beside the metadata.
struct FlowOrigin {
    // The device the app's socket is bound to (none = not bound).
    std::optional<std::string> networkInterface;
    // A host name the source was given for the destination (Linux sources supply none).
    std::optional<std::string> remoteHostname;
    // The app's own address and port.
    std::optional<HostEndpoint> localEndpoint;
};

// The app's own connection, handed over once by a flow carried on a plain socket (none otherwise),
// with the bytes the flow held for the provider and had not handed out yet (a forwarded request's
// rewritten head): the connection's own bytes follow them.
struct TakenConnection {
    std::shared_ptr<net::Connection> connection;
    Bytes held;
};
using ConnectionCompletion = std::function<void(TakenConnection)>;

// Why the provider closes a flow it never readied (AppProxyTCPFlow::upstreamReady), in its own words:
// whether the rules refused the flow rather than its upstream failing, and the reason a person reads.
struct FlowRefusal {
    bool blocked = false;
    std::string reason;
    friend bool operator==(const FlowRefusal&, const FlowRefusal&) = default;
};

// How a flow source carries one TCP flow. Each operation's completion is called once, from any
// thread; the flow posts it to the flow's queue. release() is called once when the flow object goes
// away: every completion still pending must then be called with notConnected.
class TCPFlowIO {
public:
    virtual ~TCPFlowIO() = default;
    // A source that carries the flow on a plain socket may hand that socket over as an unstarted
    // connection, once, while no read or write is under way; afterwards its reads and writes fail
    // and its closes and release leave the socket to the taker. Others answer none.
    virtual void takeConnection(ConnectionCompletion done) { done({}); }
    // A source that runs its own I/O on an event loop moves that work onto `queue` (a queue of another
    // loop's thread) once nothing is under way, so that a relay bound to that queue crosses no thread
    // for the flow's I/O either; operations keep their order across the move. Others ignore it.
    virtual void moveTo(const runtime::SerialQueue& /*queue*/) {}
    virtual void open(ErrorCompletion done) = 0;
    virtual void read(ReadCompletion done) = 0;
    virtual void write(Bytes data, ErrorCompletion done) = 0;
    virtual void closeRead(const std::optional<ProviderError>& error) = 0;
    virtual void closeWrite(const std::optional<ProviderError>& error) = 0;
    virtual void release() = 0;
    // Only a source that holds its app's answer back until the outcome is known acts on these; they
    // come at most once each, the refusal before the closes.
    virtual void upstreamReady() {}
    virtual void explainRefusal(const FlowRefusal& /*refusal*/) {}
    // Whether the app sends nothing before that answer (a SOCKS5 or HTTP CONNECT client).
    virtual bool appWaitsForAnswer() const { return false; }
};

// How a flow source carries one UDP flow; the rules of TCPFlowIO apply.
class UDPFlowIO {
public:
    virtual ~UDPFlowIO() = default;
    virtual void open(ErrorCompletion done) = 0;
    virtual void readDatagrams(DatagramsCompletion done) = 0;
    virtual void writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> sentBy, ErrorCompletion done) = 0;
    virtual void closeRead(const std::optional<ProviderError>& error) = 0;
    virtual void closeWrite(const std::optional<ProviderError>& error) = 0;
    virtual void release() = 0;
};

// An app flow handed to the provider. Completions run on the flow's own serial queue, or on the
// queue it was bound to, never inside the call that registered them; all members may be called
// from any thread.
//
// What each close means to the app (Linux):
//   closeRead(none|error)  the provider reads no more; a pending read ends with no data. The error is
//                          only remembered (the transparent source shuts the socket's read side).
//   closeWrite(none)       after the writes already issued, the app reads the end of the stream (FIN);
//                          for UDP, further writes fail and the app's datagrams are no longer matched.
//   closeWrite(error)      TCP: the app's connection is reset (it sees ECONNRESET whatever the error);
//                          the local-inbound source answers a flow not yet readied (upstreamReady) with
//                          the SOCKS5 or HTTP failure reply for the error and the refusal explained
//                          instead. UDP: only ECONNREFUSED reaches the app (an ICMP port-unreachable);
//                          other errors are silent.
//   both closed            the flow is released.
// The test driver hands the app the exact error instead.
class AppProxyFlow {
public:
    struct CloseRecord {
        bool closed = false;
        std::optional<ProviderError> error;
    };

    virtual ~AppProxyFlow();
    AppProxyFlow(const AppProxyFlow&) = delete;
    AppProxyFlow& operator=(const AppProxyFlow&) = delete;

    // Opens the flow; the local endpoint is ignored (the platform chooses it).
    void open(const std::optional<HostEndpoint>& localEndpoint, ErrorCompletion completion);
    // Completions of the operations started from now on run on `queue` instead of the flow's own.
    // A relay binds the flow to the queue of its upstream's event loop, so that a chunk crosses no
    // thread between the two sides; a source whose I/O runs on a loop of its own moves it there too.
    // Bind while nothing is under way: a completion already on its way still runs on the queue it
    // was sent to.
    void bindCompletionQueue(const runtime::SerialQueue& queue);
    void closeRead(std::optional<ProviderError> error);
    void closeWrite(std::optional<ProviderError> error);

    const FlowMetaData& metaData() const noexcept;
    const std::optional<std::string>& remoteHostname() const noexcept;
    const std::optional<std::string>& networkInterface() const noexcept;
    bool isBound() const noexcept { return networkInterface().has_value(); }

    // Objects the system attaches to the flow, kept (retained) for the flow's lifetime; atomic.
    void setAssociatedObject(const void* key, std::shared_ptr<void> value);
    std::shared_ptr<void> associatedObject(const void* key) const;

    // How the provider closed each side (for logs and tests).
    CloseRecord readCloseRecord() const;
    CloseRecord writeCloseRecord() const;

protected:
    // What every flow keeps beside its I/O; it shares one allocation with the flow object.
    struct State;
    explicit AppProxyFlow(State& state) : state_(state) {}

    // Runs `work` on the flow's completion queue.
    void post(std::function<void()> work) const;
    // Wraps a completion so that it runs on the flow's completion queue.
    ErrorCompletion onQueue(ErrorCompletion completion) const;
    static ErrorCompletion onQueue(const runtime::SerialQueue& queue, ErrorCompletion completion);
    bool readClosed() const;
    bool writeClosed() const;
    // At the flow's end: a read still pending gets `end` with its completion, on the read's queue,
    // since the I/O's answer to it will find the flow gone.
    template <class Completion, class End>
    void endPendingRead(Completion& pendingRead, End end);

    virtual void ioOpen(ErrorCompletion done) = 0;
    virtual void ioCloseRead(const std::optional<ProviderError>& error) = 0;
    virtual void ioCloseWrite(const std::optional<ProviderError>& error) = 0;
    virtual void ioMoveTo(const runtime::SerialQueue& /*queue*/) {}

    State& state_;
};

class AppProxyTCPFlow final : public AppProxyFlow {
public:
    static std::shared_ptr<AppProxyTCPFlow> create(FlowMetaData meta, FlowOrigin origin, HostEndpoint remoteEndpoint,
                                                   std::shared_ptr<TCPFlowIO> io);
    ~AppProxyTCPFlow() override;

    // At most one read outstanding: a second fails with readAlreadyPending.
    void readData(ReadCompletion completion);
    void write(Bytes data, ErrorCompletion completion);
    // The app's connection itself, unstarted, for a relay that moves bytes on it directly: handed
    // over once, when the flow is open, carried by a plain socket and has no read or write under
    // way; every other call, and every flow of another source, gets none and keeps its own I/O.
    // Bytes the flow still held for the provider come with the connection instead of a read.
    // Once handed over the flow's reads and writes fail, and closing it no longer touches the
    // socket: the taker closes the connection. The completion runs on the flow's queue.
    void takeConnection(ConnectionCompletion completion);
    // The original destination: IP literal (or the requested name, local-inbound) and decimal port.
    const HostEndpoint& remoteEndpoint() const noexcept { return remote_; }
    // The app's own end of its connection (address and port), when the source knows it.
    const std::optional<HostEndpoint>& localEndpoint() const noexcept;

    // The route's upstream is ready: connected directly, or through the proxy's handshake. The local
    // inbound holds its client's SOCKS5 or HTTP CONNECT reply back until then, so that the reply tells
    // the outcome: it answers success now, and a close before it gets the failure reply. Other sources
    // carry on as they were. A write readies the flow too: the upstream has answered.
    void upstreamReady();
    bool isUpstreamReady() const;
    // Whether the app waits for that reply before it sends anything: reading its first bytes
    // before the flow is readied or refused only waits.
    bool appWaitsForAnswer() const;
    // Before closing a flow that was never readied: whether the rules refused it and why. The local
    // inbound answers a blocked flow with SOCKS5 reply 2 or HTTP 403 whatever the close's error, and
    // puts the reason in its HTTP failure reply. Kept for logs and tests.
    void explainRefusal(FlowRefusal refusal);
    std::optional<FlowRefusal> refusal() const;

private:
    struct Block;
    AppProxyTCPFlow(State& state, HostEndpoint remote, std::shared_ptr<TCPFlowIO> io);
    void ioOpen(ErrorCompletion done) override;
    void ioCloseRead(const std::optional<ProviderError>& error) override;
    void ioCloseWrite(const std::optional<ProviderError>& error) override;
    void ioMoveTo(const runtime::SerialQueue& queue) override;
    void readEnded(std::uint32_t serial, std::optional<Bytes> data, std::optional<ProviderError> error);
    std::shared_ptr<TCPFlowIO> io() const;
    void handedOver();

    HostEndpoint remote_;
    // The source's I/O; once the connection is handed over, a stand-in, under the state's lock.
    std::shared_ptr<TCPFlowIO> io_;
    // The caller's completion of the read under way, under the state's lock.
    ReadCompletion pendingRead_;
};

class AppProxyUDPFlow final : public AppProxyFlow {
public:
    static std::shared_ptr<AppProxyUDPFlow> create(FlowMetaData meta, FlowOrigin origin, std::shared_ptr<UDPFlowIO> io);
    ~AppProxyUDPFlow() override;

    // At most one read outstanding: a second fails with readAlreadyPending.
    void readDatagrams(DatagramsCompletion completion);
    // Each datagram reaches the app as coming from the endpoint at the same index of `sentBy`.
    void writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> sentBy, ErrorCompletion completion);
    // The same, its completion run on `completionQueue` instead: a relay writing replies back from
    // its upstream's thread names that thread's queue, so that the completion crosses no thread.
    void writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> sentBy,
                        const runtime::SerialQueue& completionQueue, ErrorCompletion completion);
    // The same, its completion run wherever the write completes, inside this call or later on the
    // I/O's own thread: for a completion that only counts (thread-safe, reaching nothing of its
    // caller's), so that a reply written back costs no hand-off to another queue.
    void writeDatagramsCompletingAnywhere(std::vector<Bytes> datagrams, std::vector<HostEndpoint> sentBy,
                                          ErrorCompletion completion);
    // The app's own address and port.
    const std::optional<HostEndpoint>& localEndpoint() const noexcept;

private:
    struct Block;
    AppProxyUDPFlow(State& state, std::shared_ptr<UDPFlowIO> io);
    void ioOpen(ErrorCompletion done) override;
    void ioCloseRead(const std::optional<ProviderError>& error) override;
    void ioCloseWrite(const std::optional<ProviderError>& error) override;
    void readEnded(std::uint32_t serial, std::optional<std::vector<Bytes>> datagrams,
                   std::optional<std::vector<HostEndpoint>> endpoints, std::optional<ProviderError> error);

    std::shared_ptr<UDPFlowIO> io_;
    // As with TCP reads.
    DatagramsCompletion pendingRead_;
};

} // namespace muvelo::platform::provider
