#pragma once

// One AnyTLS session on one ready TLS connection: the authentication message, the settings, at most one
// stream at a time carried in frames, the first writes shaped by the session's padding scheme, and one
// end that the stream, the owner's end handlers and every later call learn. Protocol state lives on the
// session's serial queue; the five fields the owning pool reads from its own context sit under `lock_`.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/protocols/anytls/AnyTLSFrames.h"
#include "shared/protocols/anytls/AnyTLSPaddingScheme.h"
#include "shared/transport/LoopbackStreamBridge.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class AnyTLSSession : public std::enable_shared_from_this<AnyTLSSession> {
public:
    struct Context {
        std::int64_t seq = 0;
        AnyTLSPaddingScheme paddingScheme;
        // Told when the server announces a scheme for later sessions; this one keeps its own.
        std::function<void(AnyTLSPaddingScheme)> onPaddingScheme;
        std::function<void(std::string)> log;
        std::string name;  // the proxy's, for log lines
    };

    static constexpr const char* queueLabel = "com.ravik.Muvelo.anytls.session";
    static constexpr std::size_t readSize = 65536;

    // `connection` is ready; the session starts nothing until start(). `client` has already passed
    // AnyTLSOptions::acceptedClient. Without a queue the session makes its own on the connection's thread.
    // The confirmation and first-answer deadlines run on `clock`.
    static std::shared_ptr<AnyTLSSession> make(std::shared_ptr<platform::net::Connection> connection, Context context,
                                               std::string password, std::optional<std::string> client,
                                               std::optional<platform::runtime::SerialQueue> queue = std::nullopt,
                                               platform::runtime::Clock& clock = platform::runtime::Clock::system());

    std::int64_t seq() const noexcept { return context_.seq; }
    const platform::runtime::SerialQueue& queue() const noexcept { return queue_; }

    // Each call hops onto the queue, so calls made in order from one thread run in that order.
    void start();
    // Opens a stream whose bytes go to `endpoint`; the completion gets its ID, or the error (ended,
    // already carrying a stream, a name AnyTLS cannot carry). The server's confirmation is awaited
    // within `confirmWithin` seconds (at least 1) once it has said it confirms streams; on a session
    // whose server has said so before the opening, the completion waits for that confirmation and gets
    // the server's refusal, or the deadline's error, instead of the ID.
    void open(std::shared_ptr<SessionStreamEndpoint> endpoint, std::string host, std::uint16_t port,
              double confirmWithin, std::function<void(std::exception_ptr, std::uint32_t)> completion);
    static asio::awaitable<std::uint32_t> open(std::shared_ptr<AnyTLSSession> session,
                                               std::shared_ptr<SessionStreamEndpoint> endpoint, std::string host,
                                               std::uint16_t port, double confirmWithin);
    // The completion runs once the connection took the write's last packet.
    void sendStreamData(Bytes bytes, std::uint32_t streamID, std::function<void(std::exception_ptr)> completion);
    void finishStream(std::uint32_t streamID);
    void close();
    // The same, for a caller already on the queue.
    void closeOnQueue();
    // Back to idle when no stream is current (a stream that could not be handed over).
    void releaseIfIdle();

    // For the owner; each takes the lock. The session calls the idle and end handlers on its queue,
    // without the lock held.
    bool isClosed();
    bool isBusy();
    // Marks the session lent out when it is neither closed nor lent out already.
    bool takeIfFree();
    void setIdleHandler(std::function<void()> handler);
    // None when added; when the session has already ended, adds nothing and returns its end reason.
    std::exception_ptr addEndHandler(std::function<void(std::exception_ptr)> handler);

private:
    struct Stream {
        std::uint32_t id = 0;
        std::shared_ptr<SessionStreamEndpoint> endpoint;
        bool confirmed = false;
        bool serverFinished = false;
        // The opening's completion while it waits for the server's confirmation.
        std::function<void(std::exception_ptr, std::uint32_t)> grant;
    };

    AnyTLSSession(std::shared_ptr<platform::net::Connection> connection, Context context, std::string password,
                  std::optional<std::string> client, platform::runtime::SerialQueue queue,
                  platform::runtime::Clock& clock);

    void onQueue(std::function<void(AnyTLSSession&)> work);
    void startOnQueue();
    void openOnQueue(std::shared_ptr<SessionStreamEndpoint> endpoint, const std::string& host, std::uint16_t port,
                     double confirmWithin, const std::function<void(std::exception_ptr, std::uint32_t)>& completion);
    void write(Bytes bytes, std::function<void(std::exception_ptr)> completion = {});
    void writeFrame(AnyTLSCommand command, std::uint32_t streamID);
    void receiveNext();
    void received(std::optional<Bytes> data, bool isComplete, std::optional<platform::net::NWError> error);
    void drain();
    std::exception_ptr headerFault(std::uint8_t command, std::uint32_t streamID) const;
    void handleFrame(const AnyTLSFrame& frame);
    void handlePaddingScheme(const Bytes& payload);
    void releaseStream(std::uint32_t streamID, bool serverFinished);
    // Completes an opening that waited for the confirmation, with the stream's ID.
    void grantStream();
    void startConfirmationTimer(std::uint32_t streamID, double seconds);
    void cancelConfirmationTimer();
    // A new session's server must send its first frame within the opening's wait of the stream's first
    // data: a server of this version answers the settings at once, an older one with the destination's
    // bytes. Counting from the data, not the opening, spares an app that waits before it writes.
    void watchFirstAnswer();
    void cancelFirstAnswerWatch();
    void becomeIdle();
    void connectionFailed(const platform::net::NWError& error);
    void end(std::exception_ptr reason);

    const platform::runtime::SerialQueue queue_;
    platform::runtime::Clock& clock_;
    const std::shared_ptr<platform::net::Connection> connection_;
    const Context context_;
    const std::string password_;
    const std::optional<std::string> client_;

    std::int64_t writes_ = 0;
    bool settingsSent_ = false;
    std::uint32_t nextStreamID_ = 1;
    std::optional<Stream> stream_;
    AnyTLSFrameReader reader_;
    std::int64_t serverVersion_ = 1;
    std::int64_t framesReceived_ = 0;
    std::exception_ptr endReason_;
    bool receiving_ = false;
    bool delivering_ = false;
    // Set once the connection brings no more bytes: holding no error for a clean end.
    std::optional<std::optional<platform::net::NWError>> connectionEnd_;
    std::optional<platform::runtime::WorkItem> confirmation_;
    std::shared_ptr<platform::runtime::ScheduledWake> confirmationWake_;
    // Set while a new session waits for the server's first frame: the wait, in seconds.
    std::optional<double> firstAnswerWithin_;
    std::optional<platform::runtime::WorkItem> firstAnswer_;
    std::shared_ptr<platform::runtime::ScheduledWake> firstAnswerWake_;

    std::mutex lock_;
    bool closed_ = false;
    bool busy_ = false;
    std::function<void()> idleHandler_;
    std::vector<std::function<void(std::exception_ptr)>> endHandlers_;
    std::exception_ptr endReasonUnderLock_;
};

// The sending side of one AnyTLS stream, for the loopback bridge.
class AnyTLSStreamCarrier : public SessionStreamCarrier {
public:
    AnyTLSStreamCarrier(std::shared_ptr<AnyTLSSession> session, std::uint32_t streamID)
        : session_(std::move(session)), streamID_(streamID) {}
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override;
    void finish() override;

private:
    std::shared_ptr<AnyTLSSession> session_;
    std::uint32_t streamID_;
};

} // namespace muvelo
