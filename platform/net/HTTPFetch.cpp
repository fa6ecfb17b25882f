#include "platform/net/HTTPFetch.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/net/SocketSetup.h"

namespace muvelo::platform::net {

std::optional<std::string> HTTPFetchResponse::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

struct HTTPFetchTask::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    CURLM* multi = nullptr;  // while the transfer runs; woken on cancel
    HTTPFetchResponse response;
    std::size_t bodyLimit = 0;
    bool limitExceeded = false;
    // The final response's headers are complete and its status refused the body.
    bool statusRefused = false;
    bool bodyOnlyOnSuccess = false;
    bool followsRedirects = false;
    CURL* easy = nullptr;
    // The longest stretch without a byte either way (none: no limit), when the last one moved, the
    // bytes moved by then, and whether the stretch ran out. The library's own low-speed check
    // averages over several seconds, so a one-second limit took six.
    std::optional<std::chrono::steady_clock::duration> idleLimit;
    std::chrono::steady_clock::time_point lastMoved;
    curl_off_t moved = 0;
    bool stalled = false;
};

namespace {

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<HTTPFetchTask::State*>(user);
    std::size_t n = size * count;
    state->lastMoved = std::chrono::steady_clock::now();
    if (state->response.body.size() + n > state->bodyLimit) {
        state->limitExceeded = true;
        return 0;
    }
    state->response.body.insert(state->response.body.end(), data, data + n);
    return n;
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// At the end of a header block: whether the body of this response is to be refused. Interim answers
// and redirects that are followed pass; so does the final answer, unless its status or its announced
// length refuses it.
bool refusesBody(HTTPFetchTask::State& state) {
    long status = 0;
    curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return false;
    if (state.followsRedirects && isRedirect(status) && state.response.header("Location")) return false;
    if (state.bodyOnlyOnSuccess && !(status == 304 || (status >= 200 && status <= 299))) {
        state.statusRefused = true;
        return true;
    }
    if (auto length = state.response.header("Content-Length")) {
        const std::string& text = *length;
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
            (text.size() > 19 || std::stoull(text) > state.bodyLimit)) {
            state.limitExceeded = true;
            return true;
        }
    }
    return false;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<HTTPFetchTask::State*>(user);
    std::size_t n = size * count;
    state->lastMoved = std::chrono::steady_clock::now();
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) {
        if (refusesBody(*state)) return 0;
    } else if (line.rfind("HTTP/", 0) == 0) {
        state->response.headers.clear();  // a new response of the redirect chain
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        state->response.headers.emplace_back(line.substr(0, colon), value);
    }
    return n;
}

// Called at least once a second while the transfer runs (the poll below wakes that often, and when
// the stretch without data runs out).
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* state = static_cast<HTTPFetchTask::State*>(user);
    if (state->cancelled.load()) return 1;
    if (!state->idleLimit) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (downloaded + uploaded != state->moved) {
        state->moved = downloaded + uploaded;
        state->lastMoved = now;
    } else if (now - state->lastMoved >= *state->idleLimit) {
        state->stalled = true;
        return 1;
    }
    return 0;
}

int onSocket(void*, curl_socket_t fd, curlsocktype) {
    applyBypassMark(fd);
    return CURL_SOCKOPT_OK;
}

// Why the server's certificate was not trusted, from the verification's result.
int32_t certificateCode(CURL* curl) {
    long result = 0;
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result);
    switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED: return urlerror::serverCertificateHasBadDate;
        case X509_V_ERR_CERT_NOT_YET_VALID: return urlerror::serverCertificateNotYetValid;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: return urlerror::serverCertificateHasUnknownRoot;
        default: return urlerror::serverCertificateUntrusted;
    }
}

int32_t codeFor(CURLcode code, CURL* curl) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return urlerror::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST: return urlerror::cannotFindHost;
        case CURLE_COULDNT_CONNECT: {
            long osError = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
            return osError == ENETUNREACH ? urlerror::notConnectedToInternet : urlerror::cannotConnectToHost;
        }
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE: return urlerror::networkConnectionLost;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY: return urlerror::badServerResponse;
        case CURLE_TOO_MANY_REDIRECTS: return urlerror::httpTooManyRedirects;
        case CURLE_UNSUPPORTED_PROTOCOL: {
            // Either a redirect to a scheme other than http and https, or an answer that is no HTTP
            // (garbage, HTTP/0.9), which is the only other way a transfer limited to those two ends so.
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            if (status / 100 == 3) return urlerror::redirectToNonExistentLocation;
            // A request that named another scheme itself reached no server at all.
            char* effective = nullptr;
            curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
            const std::string_view url = effective != nullptr ? effective : "";
            if (!url.starts_with("http://") && !url.starts_with("https://")) return urlerror::unknown;
            return urlerror::badServerResponse;
        }
        case CURLE_BAD_CONTENT_ENCODING: return urlerror::cannotDecodeContentData;
        case CURLE_SSL_CONNECT_ERROR: return urlerror::secureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION: return certificateCode(curl);
        case CURLE_ABORTED_BY_CALLBACK: return urlerror::cancelled;
        default: return urlerror::unknown;
    }
}

// Up to a second, and no later than the stretch without data runs out, so that the progress check sees it then.
int pollMilliseconds(const HTTPFetchTask::State& state) {
    if (!state.idleLimit) return 1000;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *state.idleLimit - (std::chrono::steady_clock::now() - state.lastMoved));
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 1, 1000));
}

HTTPFetchTask::Result perform(const HTTPFetchRequest& request, HTTPFetchTask::State& state) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return URLError(urlerror::unknown, "the request could not be made");
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    state.bodyLimit = request.bodyLimit;
    state.bodyOnlyOnSuccess = request.bodyOnlyOnSuccess;
    state.followsRedirects = request.maximumRedirects > 0;
    state.easy = curl;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.maximumRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.maximumRedirects));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutSeconds * 1000));
    if (request.idleTimeoutSeconds) {
        const auto idle = static_cast<long>(*request.idleTimeoutSeconds * 1000);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, idle);
        state.idleLimit = std::chrono::milliseconds(idle);
        state.lastMoved = std::chrono::steady_clock::now();
    }
    curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, onSocket);
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    const auto started = std::chrono::steady_clock::now();
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, curl);
    {
        std::lock_guard lock(state.mutex);
        state.multi = multi;
    }
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    for (int running = 1; running && !state.cancelled.load();) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running) curl_multi_poll(multi, nullptr, 0, pollMilliseconds(state), nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) code = message->data.result;
    {
        std::lock_guard lock(state.mutex);
        state.multi = nullptr;
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    HTTPFetchTask::Result result = URLError(urlerror::unknown, "");
    if (state.statusRefused) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &state.response.statusCode);
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        state.response.url = effective ? effective : request.url;
        state.response.body.clear();
        result = std::move(state.response);
    } else if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &state.response.statusCode);
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        state.response.url = effective ? effective : request.url;
        result = std::move(state.response);
    } else if (state.limitExceeded) {
        result = URLError(urlerror::dataLengthExceedsMaximum, "the response is larger than " +
                                                                  std::to_string(request.bodyLimit) + " bytes");
    } else if (state.stalled) {
        result = URLError(urlerror::timedOut, "nothing came or went within the time allowed", URLError::TimeLimit::idle);
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        // The library ends both a connection that took longer than the stretch allowed and a whole
        // fetch that did: the time taken tells them apart, since the stretch is the shorter limit.
        const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const bool connecting = request.idleTimeoutSeconds && *request.idleTimeoutSeconds < request.timeoutSeconds &&
                                taken < (*request.idleTimeoutSeconds + request.timeoutSeconds) / 2;
        result = URLError(urlerror::timedOut, errorText[0] ? errorText : curl_easy_strerror(code),
                          connecting ? URLError::TimeLimit::idle : URLError::TimeLimit::whole);
    } else if (state.cancelled.load() || code == CURLE_ABORTED_BY_CALLBACK) {
        result = URLError(urlerror::cancelled, "cancelled");
    } else {
        result = URLError(codeFor(code, curl), errorText[0] ? errorText : curl_easy_strerror(code));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

}  // namespace

std::shared_ptr<HTTPFetchTask> HTTPFetchTask::start(HTTPFetchRequest request, runtime::SerialQueue queue,
                                                    std::function<void(Result)> completion) {
    auto task = std::shared_ptr<HTTPFetchTask>(new HTTPFetchTask());
    task->state_ = std::make_shared<State>();
    std::thread([state = task->state_, request = std::move(request), queue = std::move(queue),
                 completion = std::move(completion)]() mutable {
        auto result = std::make_shared<Result>(perform(request, *state));
        // The TLS library's state of this thread goes before the answer does, not in the thread's
        // exit after it: a caller that ends its process once answered would otherwise race that exit.
        OPENSSL_thread_stop();
        queue.async([completion = std::move(completion), result] {
            if (completion) completion(std::move(*result));
        });
    }).detach();
    return task;
}

void HTTPFetchTask::cancel() {
    state_->cancelled = true;
    std::lock_guard lock(state_->mutex);
    if (state_->multi) curl_multi_wakeup(state_->multi);
}

}  // namespace muvelo::platform::net
