#pragma once

// One bidirectional request stream of an HTTP/3 connection: the answer (the response head, interim 1xx
// heads skipped) read first, then the body passed on as DATA arrives, each read taken only after what the
// previous one brought has been acknowledged. Sends go out as DATA frames; finish ends our direction.
// Every callback runs on the queue of the QUIC connection that owns the stream.

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/protocols/http3/HTTP3Frame.h"
#include "shared/protocols/http3/QPACK.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace muvelo {

class HTTP3RequestStream : public std::enable_shared_from_this<HTTP3RequestStream> {
public:
    using Fields = std::vector<HTTP3HeaderField>;
    // The answer, or the error that ended the read.
    using AnswerCompletion = std::function<void(std::exception_ptr error, Fields answer)>;

    // Each receive asks for at most this much, which bounds what one read holds on each of the many
    // streams a connection carries; the body's reads wait for the delivery before them.
    static constexpr std::size_t readSize = 65536;
    // What may wait in the stream for the QUIC stack to take it: a send within it completes at once, so
    // that a sender with one chunk in flight keeps the connection's window busy; past it, a send
    // completes when the stack has taken it.
    static constexpr std::size_t sendWindow = 1 << 20;

    // `stream` has been started on `queue` (or will be, before the first read).
    HTTP3RequestStream(std::shared_ptr<platform::net::Connection> stream, platform::runtime::SerialQueue queue);

    const std::shared_ptr<platform::net::Connection>& stream() const { return stream_; }

    // The request's HEADERS frame; the stream stays open, or with `endStream` our direction ends with it,
    // in one final message.
    void sendHead(const Fields& fields, bool endStream = false);
    // One DATA frame; the completion gets connectionClosed("the request stream: ...") when
    // the stream could not take it (or an earlier send), and may run before send returns.
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion);
    // Ends our sending direction.
    void finish();
    void cancel();

    // Once per stream. Errors: malformed("the answer: ...") for bytes that are not HTTP/3 (DATA before the
    // answer among them), connectionClosed("the server ended the request stream without an answer"),
    // connectionClosed("the request stream: ...") for a stream error.
    void readAnswer(AnswerCompletion completion);
    // Once, after a successful readAnswer: body bytes to `deliver` (whose completion lets the next read
    // start), then `finish` at the server's end, or `abort` with malformed("the request stream: ...") or
    // connectionClosed("the request stream: ...").
    void readBody(std::function<void(Bytes, std::function<void()>)> deliver, std::function<void()> finish,
                  std::function<void(std::exception_ptr)> abort);

private:
    struct Body {
        std::function<void(Bytes, std::function<void()>)> deliver;
        std::function<void()> finish;
        std::function<void(std::exception_ptr)> abort;
    };

    void receiveAnswer(std::shared_ptr<AnswerCompletion> completion);
    void answerRead(const std::shared_ptr<AnswerCompletion>& completion, std::optional<Bytes> data, bool isComplete,
                    std::optional<platform::net::NWError> error);
    // Hands `chunks` over, then runs `then` on the queue once every one was acknowledged.
    void deliverAll(const std::shared_ptr<Body>& body, std::vector<Bytes> chunks, std::function<void()> then);
    void receiveBody(std::shared_ptr<Body> body);
    void bodyRead(const std::shared_ptr<Body>& body, std::optional<Bytes> data, bool isComplete,
                  std::optional<platform::net::NWError> error);

    const std::shared_ptr<platform::net::Connection> stream_;
    const platform::runtime::SerialQueue queue_;
    // On queue_ only.
    HTTP3StreamDeframer deframer_;
    std::vector<Bytes> early_;
    bool endedEarly_ = false;
    // Guards the two below: sends and their completions may come from different threads.
    std::mutex sendLock_;
    std::size_t queued_ = 0;
    std::exception_ptr sendFailure_;
};

// Counts the deliveries of one read down to zero, from any thread; the last one schedules the next step
// on the queue.
class Countdown {
public:
    explicit Countdown(int64_t left) : left_(left) {}
    void countDown(const platform::runtime::SerialQueue& on, const std::function<void()>& then);

private:
    std::mutex lock_;
    int64_t left_;
};

} // namespace muvelo
