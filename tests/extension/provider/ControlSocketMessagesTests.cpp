// The app's messages as they reach a running MuveloCore: framed JSON requests on its control socket,
// the provider message inside as Base64, and the reply JSON the extension answers.

#include "tests/extension/provider/CoreHostRun.h"

#include "shared/ipc/IPCPayload.h"
#include "shared/json/Coding.h"
#include "tests/support/Commands.h"
#include "tests/support/CurlRouting.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/Sockets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <thread>

namespace muvelo {
namespace {

namespace pp = platform::provider;
namespace fs = std::filesystem;
using JSON = nlohmann::json;

using testsupport::sendAll;

// One raw connection to the control socket: frames are a 4-byte big-endian length and JSON.
class ControlClient {
public:
    // A constructor cannot use gtest's ASSERT macros, so a failed connect is only remembered here.
    // A test can check connected() first; without that check the failure shows up later as a
    // message() or reply() that returns none.
    ControlClient() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = pp::HostPaths::forMode(pp::HostMode::user).controlSocket;
        // At most one byte less than the array is copied, so the last byte of the zeroed address
        // stays as the terminator. copy() adds none itself, and a longer path would be cut rather
        // than overrun the field.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~ControlClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    // Header and body go out as one string. The length counts only the body: five bytes of JSON
    // give 00 00 00 05 and then the text, nine bytes in all.
    bool sendFrame(const std::string& body) {
        const std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size()));
        std::string frame(reinterpret_cast<const char*>(&length), 4);
        frame += body;
        return sendAll(fd_, frame);
    }
    // The next frame that is not a status event; none when the host closed or sent nothing in time.
    std::optional<JSON> reply() {
        // Status events can arrive between a request and its answer, so frames with an "event" key
        // are read and dropped until another comes. A body cut short fails to parse and gives
        // none, as a missing header does. The time limit lies in read() and starts anew with each
        // wait, so this loop has no deadline of its own.
        for (;;) {
            std::string header = read(4);
            if (header.size() < 4) return std::nullopt;
            std::uint32_t length = 0;
            std::memcpy(&length, header.data(), 4);
            std::string body = read(ntohl(length));
            // With the exceptions turned off, bad JSON comes back as a discarded value, which
            // becomes "no reply" instead of an exception that would end the test.
            auto value = JSON::parse(body, nullptr, false);
            if (value.is_discarded()) return std::nullopt;
            if (!value.contains("event")) return value;
        }
    }
    // The provider's reply to one message, decoded from the host's answer.
    std::optional<JSON> message(const UUID& tunnel, const std::string& data) {
        // Ids count up from 1, but the answer's id is not compared: the next frame that is no
        // event is taken as the answer. That holds only while each request is answered before the
        // next one is sent on the same connection.
        if (!sendFrame(JSON({{"op", "tunnel.message"}, {"id", ++next_}, {"configuration", tunnel.uuidString()}, {"data", data}})
                           .dump()))
            return std::nullopt;
        auto answer = reply();
        // An answer the host gave itself, with "ok" false or without data as a string, is returned
        // undecoded. A caller therefore sees either the host's envelope with its "ok" or the
        // provider's reply with its "type", and has to know which one it expects. Looking up a
        // missing "data" yields null here, which is not a string.
        if (!answer || !(*answer)["ok"].get<bool>() || !(*answer)["data"].is_string()) return answer;
        const auto bytes = base64Decoded((*answer)["data"].get<std::string>());
        if (!bytes) return std::nullopt;
        // Bytes that are no JSON give a discarded value inside a filled optional, not an empty
        // one. A caller that goes on to index the reply should check is_object() too, as the loop
        // over the cases does.
        return JSON::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
    }

private:
    // Collects exactly `count` bytes, since a stream may deliver a frame in pieces. On 60 seconds
    // of silence, a closed connection or an error it returns what it has, and the caller
    // recognises the failure by the short length.
    std::string read(std::size_t count) {
        std::string bytes;
        while (bytes.size() < count) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 60000) != 1) break;
            char chunk[65536];
            // The request is capped at what is still missing, so the start of the next frame stays
            // in the socket. For a body of 70000 bytes the first call asks for 65536, and if that
            // fills, the next asks for 4464.
            const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
            if (n <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    int fd_ = -1;
    bool connected_ = false;
    int next_ = 0;
};

// Encodes text as it stands, with no message envelope around it, for the cases where the provider
// must fail on the message itself.
std::string base64Of(const std::string& text) { return base64Encoded(Bytes(text.begin(), text.end())); }
// The default payload is the empty alternative of the variant, which suits requests that carry
// none. It also makes the "no payload" case, where a type that needs a record is sent without one.
std::string messageData(IPCMessageType type, const IPCPayload& payload = std::monostate{}) {
    return base64Encoded(IPCMessage::make(type, encodePayload(payload)).encoded());
}
// The envelope is valid but the payload is written by hand, bypassing encodePayload. That allows a
// record that does not belong to the type, such as "{}" for deleteProxy, so that decoding fails
// one level deeper than with base64Of.
std::string messageWithPayloadText(IPCMessageType type, const std::string& payload) {
    return base64Encoded(IPCMessage::make(type, Bytes(payload.begin(), payload.end())).encoded());
}
// The JSON record inside a reply's payload.
JSON payloadOf(const JSON& reply) {
    // The payload is Base64 inside a reply that message() has already decoded once. A missing
    // payload or one that is not Base64 gives a null value, on which contains() is simply false.
    if (!reply.contains("payload") || !reply["payload"].is_string()) return JSON();
    const auto bytes = base64Decoded(reply["payload"].get<std::string>());
    return bytes ? JSON::parse(std::string(bytes->begin(), bytes->end()), nullptr, false) : JSON();
}

TEST(ControlSocketMessages, EveryMessageTypeGetsItsReplyThroughTheControlSocket) {
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::direct;
    corehost::Run run;
    corehost::start(run, startup, "messages");
    // A fatal failure inside start() returns only from start(), so it has to be asked for here.
    // Without this the test would go on with a run that never came up; stop() is still called for
    // whatever did start.
    if (::testing::Test::HasFatalFailure()) return corehost::stop(run);
    // Every tunnel message names the configuration it is meant for by this identifier.
    const UUID tunnel = run.manager->identifier();
    ControlClient client;
    ASSERT_TRUE(client.connected());

    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Closed port";
    proxy.type = ProxyType::socks5;
    proxy.host = "127.0.0.1";
    // The proxy points at a free port, where no server of this test listens. The two testProxy
    // cases check that a result record comes back, not that the proxy works.
    proxy.port = corehost::freePort();
    proxy.isEnabled = true;
    AppRuleDTO rule;
    rule.id = UUID::random();
    rule.bundleID = "/usr/bin/true";
    rule.appName = "true";
    rule.appType = AppType::cli;
    rule.appPath = "/usr/bin/true";
    rule.target = OutboundReference::block();
    RoutingConfiguration routing;
    routing.proxies.wrappedValue = {proxy};
    routing.rules = {rule};
    routing.defaultTarget = OutboundReference::direct();
    // The copy is taken before the group is added, so `routing` stays acceptable for the
    // syncConfiguration case while `wide` differs from it only by its oversized group.
    RoutingConfiguration wide = routing;
    ProxyGroupDTO group;
    group.id = UUID::random();
    group.name = "wide";
    group.kind = ProxyGroupKind::fallback;
    // All members are the same direct target; only their number matters, as the decoder is
    // expected to refuse the list for its length.
    group.members.assign(5001, OutboundReference::direct());
    wide.proxyGroups.wrappedValue = {group};
    ProxyTestRequest transportTest{proxy, ProxyTestRequest::Check::transport(), 10};
    ProxyTestRequest latencyTest{proxy, ProxyTestRequest::Check::latency("http://example.test/"), 10};

    struct Case {
        std::string name;
        std::string data;                  // the Base64 of the provider message
        std::string type;                  // the reply's type
        std::int64_t code;                 // for errors
        std::string expected;              // errors: how the error's text begins; responses: a key of their record
    };
    // The order matters, because the cases run against one core and change its state.
    // syncConfiguration brings in the proxy and the rule that the later updates and deletions name
    // by id. testProxyGroup names a group the running configuration does not hold, and an ack is
    // expected all the same. The malformed messages come last and must each be answered with an
    // error.
    const std::vector<Case> cases = {
        {"ping", messageData(IPCMessageType::ping), "pong", 0, ""},
        {"getStats", messageData(IPCMessageType::getStats), "statsResponse", 0, "trafficVersion"},
        {"getLogs", messageData(IPCMessageType::getLogs), "logsResponse", 0, "logs"},
        {"getExtensionEvents", messageData(IPCMessageType::getExtensionEvents), "extensionEventsResponse", 0, "events"},
        {"setLogging", messageData(IPCMessageType::setLogging, SetLoggingPayload{true}), "ack", 0, ""},
        {"setDiscoveryMode", messageData(IPCMessageType::setDiscoveryMode, SetDiscoveryModePayload{}), "ack", 0, ""},
        {"syncDNSConfig", messageData(IPCMessageType::syncDNSConfig, DNSConfigPayload{DNSConfig::defaultConfig()}), "ack", 0, ""},
        {"syncProxySettings", messageData(IPCMessageType::syncProxySettings, ProxySettingsPayload{startup.proxySettings}), "ack", 0, ""},
        {"getLastStopReason", messageData(IPCMessageType::getLastStopReason), "lastStopReasonResponse", 0, ""},
        {"probeOwnConnections", messageData(IPCMessageType::probeOwnConnections), "ownConnectionsProbeResponse", 0, "results"},
        {"setRejectNewFlows", messageData(IPCMessageType::setRejectNewFlows), "error", 404, "This build of the extension has no fault injection"},
        {"setTakeOverDirect", messageData(IPCMessageType::setTakeOverDirect), "error", 404, "This build of the extension has no fault injection"},
        {"testProxyGroup", messageData(IPCMessageType::testProxyGroup, TestProxyGroupPayload{group.id}), "ack", 0, ""},
        {"getTraffic", messageWithPayloadText(IPCMessageType::getTraffic, "{}"), "trafficResponse", 0, "epoch"},
        {"getTrafficLive", messageData(IPCMessageType::getTrafficLive), "trafficLiveResponse", 0, "activeFlows"},
        {"getPacketFilter", messageData(IPCMessageType::getPacketFilter), "packetFilterResponse", 0, "lines"},
        {"testProxy", messageData(IPCMessageType::testProxy, transportTest), "proxyTestResponse", 0, "transport"},
        {"testProxy latency", messageData(IPCMessageType::testProxy, latencyTest), "proxyTestResponse", 0, "latency"},
        {"syncConfiguration", messageData(IPCMessageType::syncConfiguration, routing), "ack", 0, ""},
        {"syncRules", messageData(IPCMessageType::syncRules, SyncRulesPayload{{rule}}), "ack", 0, ""},
        {"updateProxy", messageData(IPCMessageType::updateProxy, proxy), "ack", 0, ""},
        {"updateRule", messageData(IPCMessageType::updateRule, rule), "ack", 0, ""},
        {"deleteRule", messageData(IPCMessageType::deleteRule, rule.id), "ack", 0, ""},
        {"deleteProxy", messageData(IPCMessageType::deleteProxy, proxy.id), "ack", 0, ""},
        {"syncDefaultRule", messageData(IPCMessageType::syncDefaultRule, DefaultRulePayload{OutboundReference::direct()}), "ack", 0, ""},
        {"a reply type sent as a request", messageData(IPCMessageType::statsResponse), "error", 400, "Unexpected message type"},
        {"no payload", messageData(IPCMessageType::syncRules), "error", 400, "Failed to decode rules: Message has no payload"},
        {"a payload of another record", messageWithPayloadText(IPCMessageType::deleteProxy, "{}"), "error", 400, "Failed to decode proxy ID: "},
        {"a list past its bound", messageData(IPCMessageType::syncConfiguration, wide), "error", 400,
         "Failed to decode configuration: too many group members"},
        {"bytes that are no JSON", base64Of("\x01not JSON"), "error", 400, "Failed to decode message: "},
        {"an unknown type", base64Of(R"({"type":"reboot","timestamp":0,"messageID":"5D1A3C4B-0000-4000-8000-000000000001"})"),
         "error", 400, "Failed to decode message: "},
        {"JSON nested past the limit", base64Of(std::string(5000, '[') + std::string(5000, ']')), "error", 400,
         "Failed to decode message: "},
    };
    // All cases share one connection, so each case after a refused message also shows that a
    // provider error leaves the connection usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = client.message(tunnel, c.data);
        // Fatal, because the checks below index into the reply as an object.
        ASSERT_TRUE(reply && reply->is_object()) << (reply ? reply->dump() : "no reply");
        EXPECT_EQ((*reply)["type"], c.type) << reply->dump();
        if (c.type == "error") {
            const JSON error = payloadOf(*reply);
            EXPECT_EQ(error["code"], c.code) << error.dump();
            // Only the beginning is compared, since some messages go on with the decoder's own
            // detail. The type is tested first, so get() is not reached when the message is no
            // string.
            EXPECT_TRUE(error["message"].is_string() && error["message"].get<std::string>().starts_with(c.expected))
                << error.dump();
        } else if (!c.expected.empty()) {
            // A case with an empty `expected`, such as an ack or a pong, is judged by its type
            // alone.
            EXPECT_TRUE(payloadOf(*reply).contains(c.expected)) << reply->dump();
        }
    }

    // What the host itself refuses never reaches the provider: data that is no Base64, and a frame
    // over the host's limit, after which the connection is closed.
    const auto notBase64 = client.message(tunnel, "%%%");
    // message() hands the host's refusal back undecoded, so the reply has "ok" and no provider
    // "type".
    ASSERT_TRUE(notBase64);
    EXPECT_EQ((*notBase64)["ok"], false);
    // 9 << 20 is 9437184 letters, a multiple of four and all from the Base64 alphabet. The data is
    // therefore valid Base64, and only its size is left as a reason to refuse it.
    const std::string huge(9u << 20, 'A');
    // sendFrame is called directly and its result is not checked: what counts is the answer read
    // next, even if the host stops reading before the whole frame is sent.
    client.sendFrame(JSON({{"op", "tunnel.message"}, {"id", 99}, {"configuration", tunnel.uuidString()}, {"data", huge}}).dump());
    const auto refused = client.reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    // dump() turns the error into text whatever its JSON type, so the search does not depend on
    // how the host structures it.
    EXPECT_NE((*refused)["error"].dump().find("larger than"), std::string::npos) << refused->dump();
    EXPECT_FALSE(client.reply());

    // The host still serves the next client.
    ControlClient next;
    // A new connection is needed, as the old one ended with the oversized frame.
    const auto pong = next.message(tunnel, messageData(IPCMessageType::ping));
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["type"], "pong");
    corehost::stop(run);
}

// A peer that sends one HTTP response of `size` bytes to one connection, from a loopback address.
class BodyPeer {
public:
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for port().
    // Tests running side by side therefore do not collide.
    explicit BodyPeer(std::size_t size, in_addr address = {htonl(INADDR_LOOPBACK)}) : size_(size) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr = address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
        ::listen(listener_, 4);
        socklen_t length = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        // Started last, because serve() reads the listener and the size. A client may connect even
        // before the thread reaches accept: the socket is already listening, and the connection
        // waits in its queue.
        server_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down wakes a serve() still waiting in poll. Without it, a peer that
    // nobody reached, as when curl is blocked, would hold the join for up to the full 120 seconds.
    ~BodyPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        // The join comes before the close, so the descriptor's number cannot be given to another
        // file while the thread may still use it.
        server_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    // Serves a single connection and ends. A test that fetches again after a successful fetch
    // needs a new peer.
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 120000) != 1) return;
        const int connection = ::accept(listener_, nullptr, nullptr);
        // This is also the way out when the destructor's shutdown woke the poll: accept then
        // fails.
        if (connection < 0) return;
        std::string request;
        char chunk[4096];
        // Reads up to the blank line that ends the request's headers. The whole text is searched
        // each time, so an end mark split between two chunks is still found. If the client stalls
        // or closes, the loop ends and the response is sent anyway.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 60000) != 1) break;
            const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        // Content-Length is the exact body size, which lets curl tell a complete download from a
        // broken one and makes its reported size comparable with `size_`.
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                                     "\r\nConnection: close\r\n\r\n" + std::string(size_, 'm');
        sendAll(connection, response);
        ::close(connection);
    }
    std::size_t size_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread server_;
};

// A user's whole road without the app: a running tunnel that blocks everything is given, through the
// control socket, a SOCKS5 proxy (a real dante) and a rule for curl; curl then reaches a site that
// only dante can name, and the traffic statistics count its bytes under curl, through that proxy.
TEST(ControlSocketMessages, AConfigurationAppliedThroughTheSocketRoutesAProgramAndCountsItsTraffic) {
    if (::geteuid() != 0) GTEST_SKIP() << "dante's own hosts file needs a mount namespace (root)";
    for (const char* tool : {"danted", "unshare", "curl"})
        if (transporttest::executablePath({tool}).empty()) GTEST_SKIP() << tool << " is not installed";
    const std::string siteName = "site.muvelo.test";
    transporttest::TempDir dir;
    // The hosts line gives the site's name to dante alone, so a fetch by that name can succeed
    // only if the name travels to dante unresolved.
    transporttest::DanteServer dante(dir, false, "127.0.0.1 " + siteName + "\n");
    ASSERT_TRUE(dante.running) << transporttest::readFile(dir.file("danted.out"));
    constexpr std::size_t bodySize = 300000;
    // This peer answers one connection. The first fetch must be stopped before it gets here, or
    // nothing would be left for the one through the proxy.
    BodyPeer site(bodySize);

    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::block;
    corehost::Run run;
    corehost::start(run, startup, "messages-e2e");
    if (::testing::Test::HasFatalFailure()) return corehost::stop(run);
    const UUID tunnel = run.manager->identifier();
    const std::string curl = fs::canonical(transporttest::executablePath({"curl"})).string();
    const std::string url = "http://" + siteName + ":" + std::to_string(site.port()) + "/";
    // --socks5-hostname passes the name on to the core's local port instead of resolving it in
    // curl. The body is thrown away, so the output is just the status and the size: "200 300000"
    // for a complete fetch.
    auto fetch = [&] {
        return testsupport::runCommand({curl, "--silent", "--show-error", "--max-time", "60", "--socks5-hostname",
                                        "127.0.0.1:" + std::to_string(run.localPort), "-o", "/dev/null", "-w",
                                        "%{http_code} %{size_download}", url},
                                       true);
    };
    // Blocked by the configuration the tunnel started with.
    EXPECT_NE(fetch().output, "200 " + std::to_string(bodySize));

    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Dante";
    proxy.type = ProxyType::socks5;
    proxy.host = "127.0.0.1";
    proxy.port = dante.port;
    proxy.isEnabled = true;
    proxy.failureBehavior = ProxyFailureBehavior::block;
    // The ids of this rule and of the proxy are what the traffic rows are matched against further
    // down.
    const AppRuleDTO rule = testsupport::curlRuleTo(curl, proxy.id);
    RoutingConfiguration routing = testsupport::curlOnlyRouting(proxy, rule);
    routing.configurationID = UUID::random();
    ControlClient client;
    const auto applied = client.message(tunnel, messageData(IPCMessageType::syncConfiguration, routing));
    ASSERT_TRUE(applied);
    ASSERT_EQ((*applied)["type"], "ack") << applied->dump();

    const auto fetched = fetch();
    EXPECT_EQ(fetched.output, "200 " + std::to_string(bodySize)) << transporttest::readFile(dir.file("danted.log"));
    // dante names the site's address and port in its connection line.
    const std::string danteLog = transporttest::readFile(dir.file("danted.log"));
    // The fetch alone would not show which way it went; the entry in dante's log shows that the
    // connection to the site was made by the proxy.
    EXPECT_NE(danteLog.find("127.0.0.1." + std::to_string(site.port())), std::string::npos) << danteLog;

    // The flow's bytes are booked once it ends: poll until they are.
    std::uint64_t down = 0;
    JSON lastRows;
    const bool counted = testsupport::coreEventually([&] {
        const auto reply = client.message(tunnel, messageWithPayloadText(IPCMessageType::getTraffic, "{}"));
        if (!reply) return false;
        // Each poll sends the same empty request and sums the rows afresh. Without the reset, rows
        // already seen would be added again and the total could reach the goal falsely.
        down = 0;
        lastRows = payloadOf(*reply)["batches"];
        for (const auto& batch : lastRows)
            for (const auto& row : batch["rows"]) {
                const auto& attribution = row["attribution"];
                if (attribution["process"].get<std::string>().find("curl") == std::string::npos) continue;
                // value() gives an empty string when the key is absent, so rows of flows without a
                // rule or an exit are passed over instead of raising an error.
                if (attribution.value("ruleID", std::string()) != rule.id.uuidString()) continue;
                if (attribution.value("exitID", std::string()) != proxy.id.uuidString()) continue;
                down += row["counts"]["down"].get<std::uint64_t>();
            }
        // At least the body, not exactly: the count may also include bytes such as the response's
        // headers. The sum covers all matching rows, so it does not matter if the flow is split
        // over several.
        return down >= bodySize;
    });
    EXPECT_TRUE(counted) << lastRows.dump();
    corehost::stop(run);
}

// The configuration tool's sync hands a file to the running tunnel: the rule for curl takes effect at
// once, the tunnel is never stopped, and a file the tunnel refuses leaves the routing as it was.
TEST(ControlSocketMessages, TheConfigurationToolSyncsTheRunningTunnelWithoutARestart) {
    // The pair holds the machine's name, which curl asks for, and the loopback address it resolves
    // to, on which the peers must listen.
    const auto host = testsupport::loopbackHostName();
    if (!host) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    for (const char* tool : {"python3", "curl"})
        if (!testsupport::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    constexpr std::size_t bodySize = 1000;
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::direct;
    corehost::Run run;
    corehost::start(run, startup, "messages-sync");
    if (::testing::Test::HasFatalFailure()) return corehost::stop(run);
    const std::string curl = fs::canonical(transporttest::executablePath({"curl"})).string();
    const std::string tool = std::string(MUVELO_SOURCE_DIR) + "/scripts/muvelo-config";
    // Takes its arguments by value because it puts the interpreter and the script in front of
    // them.
    auto config = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"python3", tool});
        return testsupport::runCommand(arguments, true);
    };
    auto fetch = [&](std::uint16_t port) {
        return testsupport::runCommand({curl, "--silent", "--max-time", "60", "--socks5-hostname",
                                        "127.0.0.1:" + std::to_string(run.localPort), "-o", "/dev/null", "-w",
                                        "%{http_code} %{size_download}",
                                        "http://" + host->first + ":" + std::to_string(port) + "/"})
            .output;
    };
    // Writes the startup configuration plus one rule for curl and returns the file's path. Each
    // call makes a new rule id, but the file is named after the mode, so a second call with the
    // same mode overwrites the first file.
    auto withCurlRule = [&](ProxyMode mode) {
        StartupConfiguration file = startup;
        AppRuleDTO rule;
        rule.id = UUID::random();
        rule.bundleID = curl;
        rule.appName = "curl";
        rule.appType = AppType::cli;
        rule.appPath = curl;
        rule.target = OutboundReference::fromMode(mode, std::nullopt);
        file.rules = {rule};
        const std::string path = (run.root / ("sync-" + std::to_string(static_cast<int>(mode)) + ".json")).string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed to the tool.
        std::ofstream(path) << json::encodeJSON(file);
        return path;
    };

    auto blocked = config({"sync", withCurlRule(ProxyMode::block)});
    ASSERT_EQ(blocked.exitCode, 0) << blocked.output;
    {
        // The block limits the peer's life to one fetch; its destructor ends the thread although
        // no connection arrives.
        BodyPeer site(bodySize, host->second);
        // curl prints 000 as the status when it received no HTTP response. The default is direct,
        // so only the rule just synced can have stopped it.
        EXPECT_TRUE(fetch(site.port()).starts_with("000")) << "curl was not blocked";
    }
    // Refused files: one that does not decode, and one whose rules share an id (the later one would
    // silently replace the first: here the one letting curl through).
    const std::string brokenPath = (run.root / "broken.json").string();
    // This is well-formed JSON with a bad id, so the refusal comes from decoding the record and
    // not from parsing the text.
    std::ofstream(brokenPath) << R"({"defaultMode":"direct","rules":[{"id":"not a uuid"}],"proxySettings":{}})";
    std::string repeatedPath;
    {
        std::ifstream in(withCurlRule(ProxyMode::block));
        auto blocking = JSON::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        // The copy keeps the id and changes only the mode, and it is appended after the blocking
        // rule. If the file were taken and the later rule won, curl would reach the site and the
        // check below would notice.
        auto letThrough = blocking["rules"][0];
        letThrough["proxyMode"] = "direct";
        blocking["rules"].push_back(letThrough);
        repeatedPath = (run.root / "repeated.json").string();
        std::ofstream(repeatedPath) << blocking.dump();
    }
    const std::pair<std::string, std::string> refusedFiles[] = {
        {brokenPath, "Failed to decode configuration"},
        {repeatedPath, "Failed to decode configuration: two rules have the id "},
    };
    // Each file must be refused with its own reason, and the block rule synced before must still
    // hold afterwards. A fresh peer is set up for each fetch, so a connection let through by
    // mistake would get a full answer.
    for (const auto& [path, reason] : refusedFiles) {
        SCOPED_TRACE(path);
        const auto refused = config({"sync", path});
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_NE(refused.output.find(reason), std::string::npos) << refused.output;
        BodyPeer site(bodySize, host->second);
        EXPECT_TRUE(fetch(site.port()).starts_with("000")) << "the refused file changed the routing";
    }
    // The same kind of file with a direct rule now opens the way. This shows that the earlier
    // failures came from the rule and not from an unreachable site, and that the tunnel still
    // accepts a file after refusing two.
    auto direct = config({"sync", withCurlRule(ProxyMode::direct)});
    ASSERT_EQ(direct.exitCode, 0) << direct.output;
    {
        BodyPeer site(bodySize, host->second);
        EXPECT_EQ(fetch(site.port()), "200 " + std::to_string(bodySize));
    }
    // The tunnel ran throughout: no stop was recorded.
    ControlClient client;
    const auto stop = client.message(run.manager->identifier(), messageData(IPCMessageType::getLastStopReason));
    ASSERT_TRUE(stop);
    // A reply whose payload has no "record" means that no stop has been noted since this run
    // began.
    EXPECT_FALSE(payloadOf(*stop).contains("record")) << stop->dump();
    EXPECT_EQ(config({"status"}).output, "connected\n");
    corehost::stop(run);
}

} // namespace
} // namespace muvelo
