#pragma once

// One XHTTP tunnel: a proxied byte stream carried as HTTP requests. The server's bytes are the body of one
// long response (the download); the bytes towards it are the body of one streaming request (stream-up,
// stream-one) or a sequence of numbered posts (packet-up). The tunnel is the carrier of a loopback
// bridge, on whose local connection the proxy protocol's layers run, and it speaks through one or two
// requesters. It fails once, with the first failure; it ends once, calling its end handler.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Date.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/XHTTPMode.h"
#include "shared/transport/LoopbackStreamBridge.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/XHTTPRequester.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class XHTTPConnection final : public SessionStreamCarrier, public std::enable_shared_from_this<XHTTPConnection> {
public:
    struct Setup {
        std::shared_ptr<XHTTPRequester> requester;
        XHTTPRequests::Context context;
        // The same as requester and context unless the download comes from a server of its own.
        std::shared_ptr<XHTTPRequester> downloadRequester;
        XHTTPRequests::Context downloadContext;
        XHTTPMode mode = XHTTPMode::packetUp;  // never auto
        ProxyCodecEnvironment environment;
        std::shared_ptr<ProxyLayerRecord> record;
        std::string sessionID;  // empty in stream-one
        platform::runtime::SerialQueue queue{"com.ravik.Muvelo.xhttp"};  // the bridge's
        std::function<void()> onEnd;
        int64_t maxUploadSize = 1;
        // How long the server may take to answer the download (or the stream-one request), on `clock`
        // (the system's when none).
        double answerTimeout = 0;
        platform::runtime::Clock* clock = nullptr;
    };

    explicit XHTTPConnection(Setup setup);

    void setBridge(std::shared_ptr<LoopbackStreamBridge> bridge);
    // Opens the mode's first requests; throws the first failure.
    asio::awaitable<void> start();
    // Returns once the server has answered the download (or the stream-one request) with 200; throws the
    // tunnel's failure, which the answer's deadline brings at the latest.
    asio::awaitable<void> answer();
    // Ends the tunnel without a failure: the bridge is dropped and the end handler runs, once.
    void end();

    // From the bridge.
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override;
    void finish() override;

    // From the download's endpoint and the response checks.
    void deliverDownload(Bytes bytes, std::function<void()> completion);
    void downloadFinished();
    void fail(std::exception_ptr error);

    // The wait before the next post: the drawn interval less the time since the last post took its
    // bytes, 0 when that is negative; the first post does not wait.
    static double postDelay(double interval, std::optional<Date> lastPost, Date now);

private:
    enum class Adopt { download, upload, both };
    void adopt(const std::shared_ptr<XHTTPStream>& stream, Adopt as);
    XHTTPStream::ResponseHandler check(std::string name, bool fatal, bool answers);
    void answered();
    void watchAnswer(const std::string& name);
    void schedulePost();
    asio::awaitable<void> post();
    void postDone();
    void endDownload();

    const Setup setup_;
    const XHTTPRequests::RandomBytes random_;

    std::mutex lock_;  // guards everything below
    std::shared_ptr<LoopbackStreamBridge> bridge_;
    std::shared_ptr<XHTTPStream> upload_;
    std::shared_ptr<XHTTPStream> download_;
    std::exception_ptr failure_;
    bool appFinished_ = false;
    bool downloadEnded_ = false;
    bool hasEnded_ = false;
    bool hasAnswered_ = false;
    std::optional<platform::runtime::WorkItem> answerWatch_;
    std::shared_ptr<platform::runtime::ScheduledWake> answerWake_;
    std::function<void(std::exception_ptr)> onAnswer_;  // the waiter of answer(), told once
    Bytes pending_;
    std::vector<std::function<void(std::exception_ptr)>> waiting_;
    bool posting_ = false;
    int64_t seq_ = 0;
    std::optional<Date> lastPost_;
};

} // namespace muvelo
