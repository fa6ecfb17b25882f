#include "platform/runtime/Continuation.h"

#include "platform/runtime/RuntimeFault.h"

#include <asio/post.hpp>
#include <string>

namespace muvelo::platform::runtime::detail {

void postResumption(const asio::any_io_executor& executor, std::unique_ptr<Resumption> resumption) {
    asio::post(executor, [resumption = std::move(resumption)] { resumption->run(); });
}

asio::any_io_executor trackedExecutor(const asio::any_io_executor& executor) {
    return asio::prefer(executor, asio::execution::outstanding_work.tracked);
}

void ContinuationCore::reportSecondResume() const noexcept {
    reportFault(std::string(label_) + " tried to resume its continuation more than once");
}

void ContinuationCore::reportLeak() const noexcept {
    reportFault(std::string(label_) + " leaked its continuation");
}

} // namespace muvelo::platform::runtime::detail
