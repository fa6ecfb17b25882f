#pragma once

// For tests and benchmarks (no test framework), compiled once in XHTTPTestServer.cpp: an XHTTP server on 127.0.0.1 written from the
// protocol, sharing nothing with the client but the HTTP/2 frame and HPACK code it speaks h2 with. Fronts
// over plain HTTP/1.1, HTTP/1.1 under TLS, HTTP/2 under TLS (the test PKI's "localhost" leaf) and HTTP/3
// on the QUIC test server share one table of sessions, so that one front can take a tunnel's uploads and
// another its download. Behind a
// session runs an application: an echo, or a VLESS server that relays to the destination the request
// names. The HTTP/2 front also answers CONNECT with an echo tunnel, the reference of the benchmarks, and
// a gRPC "gun" call (a POST of application/grpc to ".../Tun") with the session's application. Knobs
// make it misbehave: another status for the posts, a post reset before its answer, a download cut after a
// number of bytes, or no answer at all. The fronts count their connections (QUIC connections for HTTP/3).

#include "shared/model/ProxyProfileDTO.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::xhttptest {

struct RequestRecord {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    int connection = 0;
    bool http2 = false;
    bool http3 = false;
};

// How the server misbehaves.
struct ServerBehaviour {
    int postStatus = 200;
    std::optional<int64_t> resetPost;               // this post is reset before any answer
    std::optional<std::size_t> closeDownloadAfter;  // the download's connection closes after this many bytes
    bool stall = false;                             // nothing is ever answered
};

class XHTTPTestServer {
public:
    enum class Front { http1, http1TLS, http2TLS, http3 };
    enum class Application { echo, vless };

    using Behaviour = ServerBehaviour;

    explicit XHTTPTestServer(std::string path = "/xhttp", Behaviour behaviour = {},
                             Application application = Application::echo, std::string vlessUser = {});
    ~XHTTPTestServer();
    XHTTPTestServer(const XHTTPTestServer&) = delete;
    XHTTPTestServer& operator=(const XHTTPTestServer&) = delete;

    // A listener of that kind, sharing the sessions; its port (UDP for HTTP/3).
    uint16_t addFront(Front front);
    std::vector<RequestRecord> requests();
    int connections();
    // The first thing that went wrong on the server's side, or "(none)".
    std::string problem();
    void stop();

private:
    class Core;
    std::unique_ptr<Core> core_;
};

// A proxy of `type` whose stream is XHTTP to the front on `port` with the path "/xhttp": plain for the
// HTTP/1.1 front, TLS to "localhost" for the others (ALPN "http/1.1" alone for HTTP/1.1 under TLS, "h3"
// alone for HTTP/3).
ProxyProfileDTO xhttpProfile(XHTTPTestServer::Front front, uint16_t port, XHTTPMode mode,
                             std::optional<std::string> extra = {}, ProxyType type = ProxyType::vless);

// The XHTTP extra settings of a download from the HTTP/2 front on `port`.
std::string downloadFrom(uint16_t port);

} // namespace muvelo::xhttptest
