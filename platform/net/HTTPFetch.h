#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/SerialQueue.h"

namespace muvelo::platform::net {

// URL-loading error codes.
namespace urlerror {
inline constexpr int32_t unknown = -1;
inline constexpr int32_t cancelled = -999;
inline constexpr int32_t timedOut = -1001;
inline constexpr int32_t cannotFindHost = -1003;
inline constexpr int32_t cannotConnectToHost = -1004;
inline constexpr int32_t networkConnectionLost = -1005;
inline constexpr int32_t httpTooManyRedirects = -1007;
inline constexpr int32_t redirectToNonExistentLocation = -1010;
inline constexpr int32_t notConnectedToInternet = -1009;
inline constexpr int32_t badServerResponse = -1011;
inline constexpr int32_t cannotDecodeContentData = -1016;
inline constexpr int32_t dataLengthExceedsMaximum = -1103;
inline constexpr int32_t secureConnectionFailed = -1200;
inline constexpr int32_t serverCertificateHasBadDate = -1201;
inline constexpr int32_t serverCertificateUntrusted = -1202;
inline constexpr int32_t serverCertificateHasUnknownRoot = -1203;
inline constexpr int32_t serverCertificateNotYetValid = -1204;
}  // namespace urlerror

class URLError : public Error {
public:
    // Which limit ran out for a timedOut error: the whole fetch's, or a stretch without data (which
    // connecting counts as).
    enum class TimeLimit { whole, idle };

    URLError(int32_t code, std::string description, std::optional<TimeLimit> limit = std::nullopt)
        : Error(std::move(description)), code(code), limit(limit) {}
    int32_t code;
    std::optional<TimeLimit> limit;
};

struct HTTPFetchRequest {
    std::string url;  // http or https only
    std::vector<std::pair<std::string, std::string>> headers;
    double timeoutSeconds = 60;  // the whole fetch
    // Connecting, and any stretch without a byte received, may last this long; none: only the
    // whole fetch's deadline applies.
    std::optional<double> idleTimeoutSeconds;
    // More body bytes than this, or an announced length above it, fail the fetch with
    // dataLengthExceedsMaximum; an announced length ends it before any body byte.
    std::size_t bodyLimit = 16 * 1024 * 1024;
    int maximumRedirects = 10;
    // A final status outside 200-299 and 304 ends the transfer after its headers: the response comes
    // with its status and headers and no body.
    bool bodyOnlyOnSuccess = false;
};

struct HTTPFetchResponse {
    long statusCode = 0;
    std::string url;  // after redirects
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, as sent
    Bytes body;

    // The first header of that name, compared without case.
    std::optional<std::string> header(const std::string& name) const;
};

// An ephemeral GET: nothing is kept between fetches (no cookies, no cache, no credentials).
class HTTPFetchTask {
public:
    using Result = std::variant<HTTPFetchResponse, URLError>;

    // Runs on a worker thread; the completion runs once on `queue`.
    static std::shared_ptr<HTTPFetchTask> start(HTTPFetchRequest request, runtime::SerialQueue queue,
                                                std::function<void(Result)> completion);
    // The completion then comes with urlerror::cancelled, unless the fetch has already ended.
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace muvelo::platform::net
