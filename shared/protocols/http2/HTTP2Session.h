#pragma once

// The own HTTP/2 client connection to one server: preface and settings, the receive loop over the frame
// reader and the HPACK decoder, flow control both ways, streams and their slots, GOAWAY, and one end
// that every waiter, stream and handler learns. All protocol state lives on the session's serial queue;
// the few fields the pool and the transports read from their own threads sit under `lock_`.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/net/NWError.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/http2/HTTP2Frame.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// The receiving side of one stream; the session calls it on its queue. The completion of a delivery may
// run on any thread; the stream's and the connection's windows are credited only after it.
class HTTP2StreamEndpoint {
public:
    virtual ~HTTP2StreamEndpoint() = default;
    virtual void deliver(Bytes bytes, std::function<void()> completion) = 0;
    // The server ended its sending side.
    virtual void finish() = 0;
    virtual void abort(std::exception_ptr error) = 0;
};

class HTTP2Session;

// What a user of a stream holds: its id and the session, whose queue every call hops onto.
class HTTP2Stream {
public:
    HTTP2Stream(uint32_t id, std::shared_ptr<HTTP2Session> session) : id_(id), session_(std::move(session)) {}

    uint32_t id() const noexcept { return id_; }
    const std::shared_ptr<HTTP2Session>& session() const noexcept { return session_; }

    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion);
    void finish();

private:
    uint32_t id_;
    std::shared_ptr<HTTP2Session> session_;
};

class HTTP2Session : public std::enable_shared_from_this<HTTP2Session> {
public:
    using Fields = std::vector<HTTP2HeaderField>;
    // Called once with the response head, or with an error (then the fields are empty).
    using ResponseWaiter = std::function<void(std::exception_ptr, Fields)>;

    struct Tuning {
        int64_t streamWindow = 4194304;
        int64_t connectionWindow = 16777216;
        std::optional<int64_t> maxStreams;
        int64_t maxHeaderListSize = 65536;
        // Queued data that the server's connection window holds back this long ends the session.
        double windowStallSeconds = 60;
        // SETTINGS and PING answers written but not yet taken by the connection; beyond it the server
        // is flooding us faster than it reads.
        std::size_t unreadAnswerLimit = 1000;
    };

    static constexpr const char* queueLabel = "com.ravik.Muvelo.http2.session";
    static constexpr uint32_t lastStreamID = 0x7fffffef;
    static constexpr int64_t largestWindow = 2147483647;
    static constexpr double goAwayGraceSeconds = 2;

    // `connection` is ready and was started on `queue` (or hands its completions to another queue, from
    // which the session hops onto its own).
    static std::shared_ptr<HTTP2Session> make(std::shared_ptr<platform::net::Connection> connection, Tuning tuning,
                                              std::function<void(std::string)> log,
                                              platform::runtime::SerialQueue queue);

    const platform::runtime::SerialQueue& queue() const noexcept { return queue_; }
    const Tuning& tuning() const noexcept { return tuning_; }

    // Writes preface, SETTINGS and the connection WINDOW_UPDATE and starts receiving; the callback gets
    // null once the first server SETTINGS is applied, or the end reason.
    void start(std::function<void(std::exception_ptr)> settingsArrived);
    // start() raced against `timeout`: throws settingsTimeout at the deadline (closing the session), the end
    // reason, or the cancellation error (closing the session).
    static asio::awaitable<void> startAndAwaitSettings(std::shared_ptr<HTTP2Session> session, double timeout);

    // Stream slots, under the lock.
    bool reserveStream();
    int64_t streamLimit();
    void releaseStream();
    int64_t streamsInUse();
    // False when the session has already ended: the caller acts at once.
    bool onEnd(std::function<void()> handler);
    void setIdleHandler(std::function<void()> handler);
    bool peerAllowsExtendedConnect();
    bool acceptsStreams();
    bool hasEnded();

    void retire();
    void close();

    // Streams. The caller of openStream holds a slot, which the stream gives back when it closes or
    // when the opening fails.
    void openStream(Fields request, bool endStream,
                    std::function<void(std::exception_ptr, std::optional<HTTP2Stream>)> completion);
    static asio::awaitable<HTTP2Stream> openStream(std::shared_ptr<HTTP2Session> session, Fields request,
                                                   bool endStream);
    void awaitResponse(uint32_t streamID, ResponseWaiter waiter);
    void setTrailersHandler(uint32_t streamID, std::function<void(Fields)> handler);
    void attachEndpoint(uint32_t streamID, std::shared_ptr<HTTP2StreamEndpoint> endpoint);
    void send(uint32_t streamID, Bytes bytes, std::function<void(std::exception_ptr)> completion);
    void finish(uint32_t streamID);
    void reset(uint32_t streamID, uint32_t code);
    void cancel(uint32_t streamID);

private:
    struct Stream;
    struct PendingBlock {
        uint32_t streamID = 0;
        Bytes block;
        bool endStream = false;
    };

    HTTP2Session(std::shared_ptr<platform::net::Connection> connection, Tuning tuning,
                 std::function<void(std::string)> log, platform::runtime::SerialQueue queue);

    // On the queue.
    void startOnQueue(std::function<void(std::exception_ptr)> settingsArrived);
    void onQueue(std::function<void(HTTP2Session&)> work);
    void write(Bytes bytes, std::function<void(std::exception_ptr)> completion = {});
    void writeFrame(const HTTP2Frame& frame, std::function<void(std::exception_ptr)> completion = {});
    void writeAnswer(const HTTP2Frame& frame);
    void receiveNext();
    void received(std::optional<Bytes> data, bool isComplete, std::optional<platform::net::NWError> error);
    void stateChanged(const platform::net::ConnectionState& state);
    void handle(HTTP2Frame& frame);
    void checkBlockSize(std::size_t size) const;
    void handleHeaderBlock(uint32_t streamID, const Bytes& block, bool endStream);
    void handleData(HTTP2Frame& frame);
    void handleSettings(const HTTP2Frame& frame);
    void handleGoAway(const HTTP2Frame& frame);
    void handleWindowUpdate(const HTTP2Frame& frame);
    void handleReset(const HTTP2Frame& frame);
    void handleResponse(const std::shared_ptr<Stream>& stream, Fields fields, bool endStream);
    void deliverData(const std::shared_ptr<Stream>& stream, Bytes bytes, int64_t credit);
    void creditConnection(int64_t amount);
    void creditConsumed(const std::shared_ptr<Stream>& stream, int64_t amount);
    // DATA frames on their way to one write, and the completions of the sends they finish.
    struct OutgoingData {
        Bytes frames;
        std::vector<std::function<void(std::exception_ptr)>> finished;
    };
    // Frames what the windows let go of the stream's queued sends, writing each full buffer; true when it
    // framed the stream's end.
    bool frameInto(Stream& stream, OutgoingData& out);
    void writeData(OutgoingData& out);
    void flush(const std::shared_ptr<Stream>& stream);
    void flushAll();
    void sendOnQueue(uint32_t streamID, Bytes bytes, std::function<void(std::exception_ptr)> completion);
    void finishOnQueue(uint32_t streamID);
    void markRemoteEnded(const std::shared_ptr<Stream>& stream);
    bool isDone(const Stream& stream) const;
    void closeStreamIfDone(const std::shared_ptr<Stream>& stream);
    void closeStream(const std::shared_ptr<Stream>& stream, std::exception_ptr error, bool abortEndpoint);
    void resetOnQueue(uint32_t streamID, uint32_t code);
    void watchWindowStall();
    void end(std::exception_ptr reason, bool sendGoAway, uint32_t code);
    std::exception_ptr goneReason() const;
    std::shared_ptr<Stream> registered(uint32_t streamID) const;

    const platform::runtime::SerialQueue queue_;
    const std::shared_ptr<platform::net::Connection> connection_;
    const Tuning tuning_;
    const std::function<void(std::string)> log_;

    HTTP2FrameReader frames_;
    HPACKDecoder decoder_;
    HTTP2PeerSettings peer_;
    std::function<void(std::exception_ptr)> settingsArrived_;
    bool hasPeerSettings_ = false;
    std::map<uint32_t, std::shared_ptr<Stream>> streams_;
    uint32_t nextStreamID_ = 1;
    int64_t connectionSendWindow_ = 65535;
    int64_t connectionReceiveWindow_ = 65535;
    int64_t connectionTaken_ = 0;
    std::optional<PendingBlock> pendingBlock_;
    std::optional<uint32_t> goAwayLastStreamID_;
    std::exception_ptr endReason_;
    bool receiving_ = false;
    // Set while a read's frames are handled: a window grew, and queued data waits for the flush after them.
    bool windowsGrew_ = false;
    // The stream that was last given window; the next flush of all starts after it.
    uint32_t lastFlushedStream_ = 0;
    std::size_t unreadAnswers_ = 0;
    uint64_t resetsOfUnknownStreams_ = 0;
    uint64_t streamsOpened_ = 0;
    uint64_t connectionWindowGrowths_ = 0;
    std::optional<platform::runtime::WorkItem> stallWatch_;

    std::mutex lock_;
    int64_t streamsInUse_ = 0;
    bool acceptsStreams_ = true;
    bool closedUnderLock_ = false;
    std::optional<int64_t> peerMaxStreams_;
    bool peerAllowsExtendedConnect_ = false;
    std::vector<std::function<void()>> endHandlers_;
    std::function<void()> idleHandler_;
};

// Judges a CONNECT (or extended CONNECT) answer: returns for a 2xx status, else throws HTTP2ConnectError.
void checkConnectResponse(const std::vector<HTTP2HeaderField>& fields, bool carriesCredentials);

} // namespace muvelo
