// The app log's failure lines hold no secret of the configuration they failed on: an extension, a host
// or a disconnect error that repeats what it was given (a share link, the proxy's JSON) is scrubbed
// before it reaches the log.
#include "ManagerFixture.h"

#include "app/extension/IPCClient.h"
#include "app/extension/ProxySync.h"
#include "shared/json/Coding.h"

namespace muvelo::extensiontest {
namespace {

// The tests look for this as a plain substring of all output, so it has to be a text that no other
// line could contain by chance.
constexpr const char* password = "hunter2-Xq7";

// echoOf dereferences the username and the password without a check, so both must be set here.
// Each call draws a new id, but the password is the same in all of them, which is what the
// searches rely on.
ProxyProfileDTO secretProxy() {
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Tokyo";
    proxy.type = ProxyType::shadowsocks;
    proxy.host = "203.0.113.7";
    proxy.port = 8388;
    proxy.username = "aes-256-gcm";
    proxy.password = password;
    proxy.isEnabled = true;
    return proxy;
}

// What a careless peer says back about `proxy`: its link and its JSON, secrets and all.
std::string echoOf(const ProxyProfileDTO& proxy) {
    // The password goes out in two shapes, inside a link and as a JSON field. A scrub that
    // recognises only one of them leaves the other in the line and fails the tests.
    return "cannot use ss://" + *proxy.username + ":" + *proxy.password + "@" + proxy.host + ":" +
           std::to_string(proxy.port) + " " + json::encodeJSON(proxy);
}

struct FailureLog : ManagerTest {
    // Every line written and every activity entry, joined, for one search.
    std::string everyLine() const {
        // The activity entries are searched too, because a failure's details can land there as
        // well as in the log.
        std::string all;
        for (const std::string& text : capture.texts()) all += text + "\n";
        for (const std::string& entry : activityWithDetails()) all += entry + "\n";
        return all;
    }
};

TEST_F(FailureLog, ProxySyncAndTheExtensionsErrorLinesHoldNoSecret) {
    host.saveTunnel(VPNStatus::connected);
    host.answer = [](const IPCMessage& request) -> std::optional<Bytes> {
        // The reply also repeats the payload it was sent, so whatever the app pushed comes back in
        // the error text. A request without a payload adds nothing.
        std::string payload = request.payload ? std::string(request.payload->begin(), request.payload->end()) : "";
        return IPCMessage::errorReply(3, "rejected " + echoOf(secretProxy()) + " from " + payload, UUID::random())
            .encoded();
    };
    // The connected tunnel is saved before the manager is made, so that the manager finds it and
    // takes up the running state.
    made();
    ASSERT_EQ(manager->state(), ExtensionState::running);
    const ProxyProfileDTO proxy = secretProxy();
    launch([this, proxy] { return ProxySync::send(*manager, proxy); });
    vt.advance(Seconds(1));
    launch([this, proxy] { return ProxySync::remove(*manager, proxy.id); });
    vt.advance(Seconds(1));
    // These checks show that the failure lines were written. Without them the search for the
    // password would also pass on an empty log.
    EXPECT_TRUE(loggedStarting("ProxySync: failed to send proxy to extension: ")) << everyLine();
    EXPECT_TRUE(loggedStarting("ProxySync: failed to remove proxy from extension: "));
    EXPECT_TRUE(loggedStarting("[event=ipc-extension-error] rejected cannot use ss://"));
    EXPECT_EQ(everyLine().find(password), std::string::npos) << everyLine();
}

TEST_F(FailureLog, ProxyStartFailureLinesHoldNoSecret) {
    const ProxyProfileDTO proxy = secretProxy();
    startup.proxies.wrappedValue.push_back(proxy);
    const ProviderError echoed(pp::errorDomain::vpn, 1, echoOf(proxy));
    struct Row {
        const char* name;
        // Empty means that the host accepts the start and the sequence then decides how it ends.
        std::optional<ProviderError> refusal;
        std::vector<FakeHost::Step> sequence;
        const char* line;
    };
    // The first row fails at once and needs no steps. In the second the session connects at 0.1 s
    // and drops with the error at 0.3 s, well inside the 2 s that the loop lets pass. The two
    // expected beginnings differ, so a line from the first row cannot satisfy the second.
    const Row rows[] = {
        {"the host refuses the start", echoed, {}, "Failed to start proxy: "},
        {"the session drops with an error", std::nullopt,
         {{0.1, VPNStatus::connecting}, {0.3, VPNStatus::disconnected, echoed}}, "Proxy start failed: "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host.tunnels.clear();
        host.startRefusal = r.refusal;
        host.startSequence = r.sequence;
        made();
        start();
        vt.advance(Seconds(2));
        EXPECT_TRUE(loggedStarting(r.line)) << everyLine();
        EXPECT_EQ(everyLine().find(password), std::string::npos) << everyLine();
        retire();
    }
}

TEST_F(FailureLog, AStopRefusalThatRepeatsTheProxyHoldsNoSecret) {
    host.saveTunnel(VPNStatus::connected);
    host.stopRefusal = ProviderError(pp::errorDomain::muvelo, 1, echoOf(secretProxy()));
    // With no steps scripted, no status change follows the refused stop, and the refusal is all
    // that the manager has to report.
    host.stopSequence.clear();
    made();
    ASSERT_EQ(manager->state(), ExtensionState::running);
    stop();
    vt.advance(Seconds(2));
    // The expected beginning keeps a piece of the echoed text. Scrubbing takes out the secret and
    // leaves the cause readable, so dropping the whole message would fail here.
    EXPECT_TRUE(loggedStarting("Proxy stop did not complete cleanly: Failed to stop the proxy: cannot use ss://"))
        << everyLine();
    EXPECT_EQ(everyLine().find(password), std::string::npos) << everyLine();
}

} // namespace
} // namespace muvelo::extensiontest
