#pragma once

// nghttpx (Debian's nghttp2-proxy) as an HTTP/2 CONNECT proxy on 127.0.0.1: its forward-proxy mode hands
// each CONNECT to tinyproxy, which asks for Basic credentials (alice / s3cret). With `tls` it serves h2
// over TLS with a certificate for proxy.test from a CA made for the test.

#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TransportTestSupport.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace muvelo::transporttest {

class NghttpxConnectProxy {
public:
    // `tunnels`: how many may be open at once (a backend connection and a tinyproxy client each);
    // `receiveWindow`: the stream and connection windows it announces to clients (0: nghttpx's own).
    explicit NghttpxConnectProxy(bool tls = false, int tunnels = 64, int64_t receiveWindow = 0)
        : tinyproxy(dir, std::max(50, tunnels)), tunnels_(tunnels), receiveWindow_(receiveWindow) {
        if (tls) {
            pki = std::make_unique<InteropPKI>(dir);
            if (!pki->ok) return;
            start(dir.file("server.crt"), dir.file("server.key"));
        } else {
            start("", "");
        }
    }
    // TLS with the given certificate chain and key.
    NghttpxConnectProxy(const std::string& certificateChain, const std::string& key)
        : tinyproxy(dir), tunnels_(64), receiveWindow_(0) {
        start(certificateChain, key);
    }

    std::string problem = "nghttpx (nghttp2-proxy), tinyproxy or the openssl tool is not available";
    TempDir dir;
    TinyproxyServer tinyproxy;
    std::unique_ptr<InteropPKI> pki;
    uint16_t port = 0;
    std::unique_ptr<ServerProcess> process;
    bool running = false;

private:
    int tunnels_;
    int64_t receiveWindow_;

    void start(const std::string& certificateChain, const std::string& key) {
        const std::string binary = executablePath({"nghttpx"});
        if (binary.empty() || !tinyproxy.running) return;
        const bool tls = !certificateChain.empty();
        port = freeTCPPort();
        // The system configuration would add a frontend of its own on a fixed port.
        std::vector<std::string> argv = {binary, "--conf=/dev/null", "--http2-proxy",
                                         "--frontend=127.0.0.1," + std::to_string(port) + (tls ? "" : ";no-tls"),
                                         "--backend=127.0.0.1," + std::to_string(tinyproxy.port), "--workers=1",
                                         // Each tunnel holds a backend connection of its own.
                                         "--backend-connections-per-host=" + std::to_string(tunnels_),
                                         // nghttpx's own limit is 100 streams a session; more tunnels
                                         // would spill onto a second session.
                                         "--frontend-http2-max-concurrent-streams=" +
                                             std::to_string(std::max(100, tunnels_)),
                                         "--errorlog-file=" + dir.file("nghttpx.err"),
                                         "--accesslog-file=" + dir.file("nghttpx.access"),
                                         "--pid-file=" + dir.file("pid")};
        if (receiveWindow_ > 0) {
            argv.push_back("--frontend-http2-window-size=" + std::to_string(receiveWindow_));
            argv.push_back("--frontend-http2-connection-window-size=" + std::to_string(receiveWindow_));
        }
        if (tls) {
            argv.push_back(key);
            argv.push_back(certificateChain);
        }
        process = std::make_unique<ServerProcess>(argv, dir.file("nghttpx.out"));
        running = process->waitUntilListening(port);
        if (!running)
            problem = "nghttpx did not start: " + readFile(dir.file("nghttpx.out")) + readFile(dir.file("nghttpx.err"));
    }
};

} // namespace muvelo::transporttest
