#pragma once

// A network-move watcher whose moves the test reports: it keeps the last watch asked for, reports a move
// to it, and tells how many watches were asked for, on which interface, and whether the last was let go.

#include "shared/traffic/NetworkMoveWatcher.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::test {

class ReportedMoves final : public NetworkMoveWatcher {
public:
    Watch watch(Socket socket, std::function<void(UpstreamMove)> report) override {
        auto held = std::make_shared<int>(0);
        std::lock_guard guard(lock_);
        sockets_.push_back(std::move(socket));
        report_ = std::move(report);
        held_ = held;
        return held;
    }
    void report(UpstreamMove move) {
        std::function<void(UpstreamMove)> report;
        {
            std::lock_guard guard(lock_);
            report = report_;
        }
        ASSERT_TRUE(report) << "no connection watches";
        report(move);
    }
    std::size_t watches() {
        std::lock_guard guard(lock_);
        return sockets_.size();
    }
    std::optional<platform::net::Interface> interface() {
        std::lock_guard guard(lock_);
        return sockets_.empty() ? std::nullopt : sockets_.back().interface;
    }
    bool released() {
        std::lock_guard guard(lock_);
        return held_.expired();
    }

private:
    std::mutex lock_;
    std::vector<Socket> sockets_;
    std::function<void(UpstreamMove)> report_;
    std::weak_ptr<int> held_;
};

// Reports `move` to the connection watching through `moves` and expects it to end for a reason whose text
// holds `reason`.
template <class Connection>
void expectEndOnMove(ReportedMoves& moves, Connection& connection, UpstreamMove move, const std::string& reason) {
    moves.report(move);
    platform::runtime::testsupport::waitUntil([&] { return connection.endError() != nullptr; });
    try {
        std::rethrow_exception(connection.endError());
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
}

} // namespace muvelo::test
