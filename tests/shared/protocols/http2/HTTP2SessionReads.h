#pragma once

// Header-only; the tests beside it include it as "HTTP2SessionReads.h".

#include "tests/support/Eventually.h"
#include "tests/support/HTTP2TestServer.h"

#include <cstdint>
#include <future>
#include <memory>

namespace muvelo::http2test {

// The bytes a harness's session has taken from its connection since this was made, for a test that
// moves the session's clock only once the session has handled what the server wrote.
class SessionReads {
public:
    explicit SessionReads(Harness& harness)
        : harness_(harness), report_(harness.connection->startApplicationBytesReport()) {}

    // Until `count` bytes have been handed to the session and it has handled them. The count is
    // collected onto the session's queue, behind the completions that handed those bytes over; one
    // more pass over the queue covers a completion being handed over just as the count was read.
    bool reach(std::uint64_t count) {
        const bool reached = testsupport::eventually([&] {
            auto collected = std::make_shared<std::promise<std::uint64_t>>();
            auto future = collected->get_future();
            report_->collect(harness_.session->queue(), [collected](platform::net::DataTransferReport report) {
                collected->set_value(report.applicationBytesReceived);
            });
            if (future.wait_for(testsupport::eventuallyLimit) != std::future_status::ready) return false;
            taken_ += future.get();
            return taken_ >= count;
        });
        harness_.session->queue().syncOrInline([] {});
        return reached;
    }

private:
    Harness& harness_;
    std::shared_ptr<platform::net::PendingDataTransferReport> report_;
    std::uint64_t taken_ = 0;
};

} // namespace muvelo::http2test
