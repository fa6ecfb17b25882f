#pragma once

// Awaitable forms of a connection's send and receive and of an HTTP fetch, for coroutines on the
// runtime's executors. Errors are thrown as NWErrorException (URLError for a fetch).

#include <optional>

#include "platform/net/Connection.h"
#include "platform/net/HTTPFetch.h"
#include "platform/runtime/Continuation.h"

namespace muvelo::platform::net {

struct ReceivedContent {
    std::optional<Bytes> data;
    std::optional<ContentContext> context;
    bool isComplete = false;
};

// Returns once the stack took every byte (or throws the send's error).
inline asio::awaitable<void> sendContent(Connection& connection, std::optional<Bytes> content,
                                         ContentContext context = ContentContext::defaultMessage, bool isComplete = true) {
    co_await runtime::withCheckedContinuation<void>(
        [&](runtime::Continuation<void> c) {
            connection.send(std::move(content), context, isComplete, [c](std::optional<NWError> error) {
                if (error) c.resume(std::make_exception_ptr(NWErrorException(*error)));
                else c.resume();
            });
        },
        "sendContent");
}

// receive(minimum, maximum) as a value; end of stream is isComplete with no or empty data.
inline asio::awaitable<ReceivedContent> receiveContent(Connection& connection, std::size_t minimum, std::size_t maximum) {
    co_return co_await runtime::withCheckedContinuation<ReceivedContent>(
        [&](runtime::Continuation<ReceivedContent> c) {
            connection.receive(minimum, maximum, [c](std::optional<Bytes> data, std::optional<ContentContext> context,
                                                     bool isComplete, std::optional<NWError> error) {
                if (error) c.resume(std::make_exception_ptr(NWErrorException(*error)));
                else c.resume(ReceivedContent{std::move(data), context, isComplete});
            });
        },
        "receiveContent");
}

// The fetch runs on its worker; the result is delivered through `queue`.
inline asio::awaitable<HTTPFetchResponse> fetch(HTTPFetchRequest request, runtime::SerialQueue queue) {
    co_return co_await runtime::withCheckedContinuation<HTTPFetchResponse>(
        [&](runtime::Continuation<HTTPFetchResponse> c) {
            HTTPFetchTask::start(std::move(request), queue, [c](HTTPFetchTask::Result result) {
                if (auto* response = std::get_if<HTTPFetchResponse>(&result)) c.resume(std::move(*response));
                else c.resume(std::make_exception_ptr(std::get<URLError>(std::move(result))));
            });
        },
        "fetch");
}

}  // namespace muvelo::platform::net
