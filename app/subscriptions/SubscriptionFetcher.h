#pragma once

// Downloads the body of one subscription link over HTTP or HTTPS: a GET with the subscription's
// User-Agent, Basic authorization from the link's user info and the last entity tag, a body held in
// memory up to a hard limit, and every failure as a short text. It knows nothing of list formats.

#include "app/entities/SubscriptionUsage.h"
#include "platform/foundation/Bytes.h"
#include "platform/net/HTTPFetch.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/SerialQueue.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {

class SubscriptionFetcher {
public:
    // How every fetch is made. No cookies, cache or stored credentials are ever used.
    struct Configuration {
        double requestTimeoutSeconds = 30;   // connecting, and any stretch without data
        double resourceTimeoutSeconds = 60;  // the whole fetch
        std::size_t bodyLimit = 10'485'760;
        int maximumRedirects = 16;
    };

    struct Request {
        std::string address;  // as stored: may carry user info and white space around it
        std::string userAgent;
        std::optional<std::string> entityTag;
        friend bool operator==(const Request&, const Request&) = default;
    };

    struct Response {
        std::optional<Bytes> body;  // absent exactly for a 304 answer
        std::map<std::string, std::string> headers;  // names lower-cased; of two names alike, the later
        // The provider's figures from "subscription-userinfo", whatever the case of its name.
        std::optional<SubscriptionUsage> usage() const;
        friend bool operator==(const Response&, const Response&) = default;
    };

    struct Failure {
        enum class Kind { unreachable, httpStatus, invalidAddress, timedOut, tooLarge };
        Kind kind = Kind::unreachable;
        std::string text;  // unreachable: what went wrong, in a few words
        int status = 0;    // httpStatus
        // timedOut: the whole fetch's limit, when that is what ran out (the server kept sending, too
        // slowly); none when the server stopped answering, or never did.
        std::optional<int> wholeFetchSeconds = std::nullopt;

        static Failure unreachable(std::string text) { return {Kind::unreachable, std::move(text), 0}; }
        static Failure httpStatus(int status) { return {Kind::httpStatus, {}, status}; }
        static Failure of(Kind kind) { return {kind, {}, 0}; }
        static Failure wholeFetchTimedOut(int seconds) { return {Kind::timedOut, {}, 0, seconds}; }
        friend bool operator==(const Failure&, const Failure&) = default;
    };
    using Result = std::variant<Response, Failure>;

    explicit SubscriptionFetcher(Configuration configuration);

    // Never throws. Cancelling the awaiting task ends the transfer: "cancelled".
    asio::awaitable<Result> fetch(Request request);

    // The request that is sent, or none when the address makes no usable request (another scheme
    // than http or https, no host, text that is no URL).
    static std::optional<platform::net::HTTPFetchRequest> makeRequest(const Request& request,
                                                                      const Configuration& configuration);
    // "Muvelo/" and the app's version: the app names itself, and no other client.
    static std::string defaultUserAgent();
    // The result of one finished transfer made with `configuration` (the standard one when not given).
    static Result resultOf(platform::net::HTTPFetchTask::Result result, const Configuration& configuration);
    static Result resultOf(platform::net::HTTPFetchTask::Result result);

private:
    Configuration configuration_;
    platform::runtime::SerialQueue deliveries_;
};

} // namespace muvelo
