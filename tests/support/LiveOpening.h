#pragma once

// The opening the live app tests share: what a fetch by this machine's name needs (the name, curl),
// the SOCKS5 server most of them route through (dante, on a port of its own), then MuveloCore's start.
// A test reads `unavailable` and skips with it, then `problem` and fails with it, before anything else:
//
//     testsupport::LiveOpening live("muvelo-rule-flow");
//     if (live.unavailable) GTEST_SKIP() << *live.unavailable;
//     ASSERT_FALSE(live.problem) << *live.problem;
//
// LiveFetchPeers is the same opening for a test that starts MuveloCore its own way.

#include "tests/support/Commands.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TempDir.h"

#include <netinet/in.h>

#include <optional>
#include <string>

namespace muvelo::testsupport {

enum class LiveDante {
    none,
    open,
    // With a password where this machine lets dante keep an account of its own, else open.
    withAccountWherePossible,
};

class LiveFetchPeers {
public:
    explicit LiveFetchPeers(LiveDante wanted = LiveDante::open) {
        const auto name = loopbackHostName();
        if (!name) {
            unavailable = "this machine's name does not resolve to IPv4 loopback addresses only";
            return;
        }
        hostName = name->first;
        address = name->second;
        if (!haveTool("curl")) {
            unavailable = "curl is not installed (scripts/setup installs it)";
            return;
        }
        curl = liveCurlPath();
        if (wanted == LiveDante::none) return;
        danteAsksPassword =
            wanted == LiveDante::withAccountWherePossible && transporttest::privateAccountsUnavailable().empty();
        dante_.emplace(danteDir, danteAsksPassword);
        if (!dante_->process) {
            unavailable = "dante is not installed (scripts/setup installs it)";
        } else if (!dante_->running) {
            problem = "dante did not start: " + transporttest::readFile(danteDir.file("danted.out"));
        }
    }
    LiveFetchPeers(const LiveFetchPeers&) = delete;
    LiveFetchPeers& operator=(const LiveFetchPeers&) = delete;

    // Only with a LiveDante other than none, once `unavailable` and `problem` are empty.
    transporttest::DanteServer& dante() { return *dante_; }

    std::optional<std::string> unavailable; // why this machine cannot run the test
    std::optional<std::string> problem;     // what failed on a machine that can
    std::string hostName;                   // this machine's name, which resolves to `address`
    in_addr address{};
    std::string curl; // the canonical path of the curl on PATH
    bool danteAsksPassword = false;
    TempDir danteDir;

private:
    std::optional<transporttest::DanteServer> dante_;
};

class LiveOpening : public LiveFetchPeers {
public:
    explicit LiveOpening(const std::string& rootName, LiveDante wanted = LiveDante::open) : LiveFetchPeers(wanted) {
        if (!unavailable && !problem) core_.emplace(rootName);
    }

    // Once `unavailable` and `problem` are empty.
    const LiveCoreStart& core() const { return *core_; }

private:
    std::optional<LiveCoreStart> core_;
};

} // namespace muvelo::testsupport
