/*
 * Turns a stored link into one HTTP request, runs it as a cancellable transfer and sorts the
 * outcome into a response or a failure. fetch() ties the steps together: makeRequest() builds the
 * request without touching the network, the transfer's callback resumes the waiting coroutine, and
 * resultOf() translates what came back. A TransferSlot is shared by the coroutine and the
 * cancellation callback, which may run at any moment. The cancellation is therefore registered
 * before the transfer starts, and the slot copes with either one coming first.
 */
#include "app/subscriptions/SubscriptionFetcher.h"

#include <cmath>

#include "platform/foundation/URL.h"
#include "platform/runtime/CancellationToken.h"
#include "platform/runtime/Continuation.h"
#include "platform/runtime/Task.h"
#include "shared/filters/UnicodeText.h"

#include <memory>
#include <mutex>

#ifndef MUVELO_VERSION
#define MUVELO_VERSION ""
#endif

namespace muvelo {

namespace net = platform::net;

namespace {

// The -1 for other characters doubles as the validity test in decodedUserPart().
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%XX" in a single pass: "p%40ss" gives 4 * 16 + 0 = 64, "@", so "p@ss", and "%2540"
// gives "%40", not "@". An incomplete or non-hex escape such as "%4" or "%zz" is kept as written,
// and "+" stays a plus.
std::string decodedUserPart(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string lowercasedASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The transfer of one fetch, kept where a cancellation can reach it: a cancellation that comes
// before the transfer exists is kept and applied as soon as it does.
class TransferSlot {
public:
    // Storing the task and reading the flag happen under one lock, as do the two steps in
    // cancel(). Whichever call comes second sees what the first one left, so no cancellation falls
    // between them.
    void store(std::shared_ptr<net::HTTPFetchTask> task) {
        bool cancelNow = false;
        {
            std::lock_guard lock(mutex_);
            task_ = task;
            cancelNow = cancelled_;
        }
        // Runs after the lock is released, so nothing that the cancellation sets off can wait on
        // this mutex while it is held here.
        if (cancelNow) task->cancel();
    }
    void cancel() {
        std::shared_ptr<net::HTTPFetchTask> task;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            task = task_;
        }
        if (task) task->cancel();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<net::HTTPFetchTask> task_;
    bool cancelled_ = false;
};

} // namespace

std::optional<SubscriptionUsage> SubscriptionFetcher::Response::usage() const {
    // The exact lowercase name is enough because resultOf() lowercases the header names; a
    // Response filled in elsewhere must do the same.
    auto it = headers.find("subscription-userinfo");
    if (it == headers.end()) return std::nullopt;
    return SubscriptionUsage::fromHeaderValue(it->second);
}

SubscriptionFetcher::SubscriptionFetcher(Configuration configuration)
    : configuration_(configuration), deliveries_("com.ravik.Muvelo.subscription-fetch") {}

std::string SubscriptionFetcher::defaultUserAgent() {
    // An empty version is sent as "0", so the product name is never followed by a bare slash.
    const std::string version = MUVELO_VERSION;
    return "Muvelo/" + (version.empty() ? std::string("0") : version);
}

std::optional<net::HTTPFetchRequest> SubscriptionFetcher::makeRequest(const Request& request,
                                                                     const Configuration& configuration) {
    const std::string_view address = unicode::trimmingWhitespaceAndNewlines(request.address);
    const std::size_t schemeEnd = address.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string scheme = lowercasedASCII(std::string(address.substr(0, schemeEnd)));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::size_t authorityStart = schemeEnd + 3;
    // User info is looked for only up to the first "/", "?" or "#", so an "@" in the path or query
    // is not mistaken for its end.
    std::size_t authorityEnd = address.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = address.size();
    const std::string_view authority = address.substr(authorityStart, authorityEnd - authorityStart);
    // The last "@" ends the user info, so "u:a@b@host" gives the password "a@b".
    const std::size_t at = authority.rfind('@');
    std::optional<std::string> user;
    std::string password;
    if (at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        // The first colon splits user from password, and it does so before decoding: "u:x%3Ay"
        // gives "u" and "x:y", and an escaped colon in the user name does not split it. Without a
        // colon the whole text is the user and the password stays empty.
        const std::size_t colon = userInfo.find(':');
        user = decodedUserPart(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) password = decodedUserPart(userInfo.substr(colon + 1));
    }
    // What is sent carries no user info.
    const std::string sent = scheme + "://" +
                             std::string(at == std::string_view::npos ? authority : authority.substr(at + 1)) +
                             std::string(address.substr(authorityEnd));
    // Parsed only to check that there is a usable host; the request carries the text itself.
    auto url = URL::parse(sent);
    if (!url || !url->host || url->host->empty()) return std::nullopt;

    net::HTTPFetchRequest fetch;
    fetch.url = sent;
    // The names cross over here: the resource timeout limits the whole transfer, the request
    // timeout a stretch without progress.
    fetch.timeoutSeconds = configuration.resourceTimeoutSeconds;
    fetch.idleTimeoutSeconds = configuration.requestTimeoutSeconds;
    fetch.bodyLimit = configuration.bodyLimit;
    fetch.maximumRedirects = configuration.maximumRedirects;
    fetch.bodyOnlyOnSuccess = true;
    fetch.headers.emplace_back("User-Agent", request.userAgent);
    fetch.headers.emplace_back("Accept", "*/*");
    // The header is sent without waiting for a challenge. Even an empty user part before "@"
    // counts as given and is sent as ":".
    if (user) {
        const std::string credentials = *user + ":" + password;
        fetch.headers.emplace_back("Authorization",
                                   "Basic " + base64Encoded(reinterpret_cast<const uint8_t*>(credentials.data()),
                                                            credentials.size()));
    }
    // With this tag a server may answer 304, which resultOf() returns as a Response without a
    // body.
    if (request.entityTag) fetch.headers.emplace_back("If-None-Match", *request.entityTag);
    return fetch;
}

SubscriptionFetcher::Result SubscriptionFetcher::resultOf(net::HTTPFetchTask::Result result) {
    // The configuration affects nothing but the seconds reported when the whole fetch runs out of
    // time, here the default 60.
    return resultOf(std::move(result), Configuration{});
}

// Errors of the transfer come first, then the HTTP status. Cancellation has no kind of its own: it
// is an unreachable failure told apart by its text.
SubscriptionFetcher::Result SubscriptionFetcher::resultOf(net::HTTPFetchTask::Result result, const Configuration& configuration) {
    if (const auto* error = std::get_if<net::URLError>(&result)) {
        switch (error->code) {
        case net::urlerror::timedOut:
            // Running out of the whole limit names the configured seconds; any other timeout gives
            // a plain timedOut without a number.
            if (error->limit == net::URLError::TimeLimit::whole)
                return Failure::wholeFetchTimedOut(static_cast<int>(std::lround(configuration.resourceTimeoutSeconds)));
            return Failure::of(Failure::Kind::timedOut);
        case net::urlerror::dataLengthExceedsMaximum: return Failure::of(Failure::Kind::tooLarge);
        case net::urlerror::cannotFindHost: return Failure::unreachable("host not found");
        case net::urlerror::cannotConnectToHost: return Failure::unreachable("connection refused");
        case net::urlerror::networkConnectionLost: return Failure::unreachable("connection lost");
        case net::urlerror::notConnectedToInternet: return Failure::unreachable("offline");
        case net::urlerror::badServerResponse: return Failure::unreachable("bad server response");
        case net::urlerror::httpTooManyRedirects:
        case net::urlerror::redirectToNonExistentLocation: return Failure::unreachable("redirect failed");
        case net::urlerror::cannotDecodeContentData: return Failure::unreachable("unreadable compressed body");
        case net::urlerror::cancelled: return Failure::unreachable("cancelled");
        case net::urlerror::secureConnectionFailed: return Failure::unreachable("secure connection failed");
        case net::urlerror::serverCertificateHasBadDate: return Failure::unreachable("server certificate expired");
        case net::urlerror::serverCertificateUntrusted: return Failure::unreachable("server certificate not trusted");
        case net::urlerror::serverCertificateHasUnknownRoot:
            return Failure::unreachable("server certificate from an unknown authority");
        case net::urlerror::serverCertificateNotYetValid: return Failure::unreachable("server certificate not yet valid");
        // Said in words, as every text here is: the user is shown it, translated.
        default: return Failure::unreachable("transfer failed");
        }
    }
    auto& answer = std::get<net::HTTPFetchResponse>(result);
    const long status = answer.statusCode;
    // A 304 passes although it is outside 200 to 299; any other redirect status that arrives here
    // is a failure.
    if (status != 304 && (status < 200 || status > 299)) return Failure::httpStatus(static_cast<int>(status));
    Response response;
    for (auto& [name, value] : answer.headers) response.headers[lowercasedASCII(name)] = value;
    // The unset body is how a caller tells "not modified" from a list that was sent.
    if (status != 304) response.body = std::move(answer.body);
    return response;
}

asio::awaitable<SubscriptionFetcher::Result> SubscriptionFetcher::fetch(Request request) {
    auto made = makeRequest(request, configuration_);
    if (!made) co_return Failure::of(Failure::Kind::invalidAddress);
    // Shared ownership lets the cancellation callback keep the slot by itself, whatever becomes of
    // this coroutine's frame.
    auto slot = std::make_shared<TransferSlot>();
    const platform::runtime::CancellationToken token = co_await platform::runtime::currentTask();
    auto onCancel = [slot] { slot->cancel(); };
    // Held in a named local so that it stays in place throughout the wait below.
    const platform::runtime::CancellationToken::Registration registration = token.onCancel(onCancel);
    auto start = [&](platform::runtime::Continuation<net::HTTPFetchTask::Result> continuation) {
        // Takes the continuation by value, because the transfer calls this after start has
        // returned.
        auto deliver = [continuation](net::HTTPFetchTask::Result result) mutable {
            continuation.resume(std::move(result));
        };
        // Moves the request out, so start can run only once. Cancelling does not resume the
        // coroutine by itself; the wait ends when the transfer delivers its result.
        slot->store(net::HTTPFetchTask::start(std::move(*made), deliveries_, std::move(deliver)));
    };
    net::HTTPFetchTask::Result result =
        co_await platform::runtime::withCheckedContinuation<net::HTTPFetchTask::Result>(start, "SubscriptionFetcher");
    co_return resultOf(std::move(result), configuration_);
}

} // namespace muvelo
