#pragma once

// Debian's v2ray as a test peer: one inbound on 127.0.0.1 at a free port, given as its protocol, its
// settings and optionally its stream settings (JSON texts), with direct outbound, started by the test
// with its configuration in the test's temporary folder.

#include "tests/support/TransportTestSupport.h"

#include <memory>
#include <string>

namespace muvelo::transporttest {

class V2RayServer {
public:
    V2RayServer(const TempDir& dir, const std::string& protocol, const std::string& settings,
                const std::string& streamSettings = {})
        : port(freeTCPPort()) {
        const std::string binary = executablePath({"v2ray"});
        if (binary.empty()) return;
        const std::string name = "v2ray-" + protocol + "-" + std::to_string(port);
        dir.write(name + ".json",
                  "{\"log\": {\"loglevel\": \"warning\"},\n"
                  " \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
                      ", \"protocol\": \"" + protocol + "\", \"settings\": " + settings +
                      (streamSettings.empty() ? "" : ", \"streamSettings\": " + streamSettings) + "}],\n"
                  " \"outbounds\": [{\"protocol\": \"freedom\"}]}\n");
        process = std::make_unique<ServerProcess>(
            std::vector<std::string>{binary, "-config", dir.file(name + ".json")}, dir.file(name + ".out"));
        running = process->waitUntilListening(port);
    }
    uint16_t port;
    std::unique_ptr<ServerProcess> process;
    bool running = false;
};

} // namespace muvelo::transporttest
