// The texts the running app writes out of itself (the crash records' exception reasons, the activity
// export, the diagnostics report) hide a subscription node's server and password as they hide the
// user's own proxies: MuveloCore names the node it dials in the errors and lines they carry. Also a
// node whose subscription still keeps its secrets in an older item of the secret store of its own.
#include "app/activity/ActivityViewModel.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/health/ObjCExceptionRecorder.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppWiring.h"
#include "app/launch/DiagnosticsProvidersWiring.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/keychain/Keychain.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

SubscriptionContent oneNode(const std::string& name, const std::string& host, std::int64_t port) {
    SubscriptionNode node;
    node.name = name;
    node.type = ProxyType::trojan;
    node.host = host;
    node.port = port;
    SubscriptionContent content;
    content.nodes = {node};
    content.fetchedAt = Date{0};
    return content;
}

// One proxy of the user's own and two subscriptions with one trojan node each, all with their
// passwords: the first subscription keeps its secrets in its record, the older one in its own item of
// `keychain`.
void storeProxyAndNodes(platform::store::ModelContext& context, KeychainService& keychain) {
    ProxyServerProfile::Values own;
    own.name = "Home";
    own.host = "home.relay.example";
    own.port = 1080;
    ProxyServerProfile::insert(context, own).setPassword(std::string("own-proxy-secret"));

    SubscriptionProfile feed = SubscriptionProfile::create(context, "Provider", Date{0});
    feed.record().setValue("contentData", oneNode("HK 1", "hk1.provider.example", 8443).encoded());
    feed.setSecrets({"https://provider.example/sub?token=feed-token", {{"HK 1", "feed-node-secret"}}});

    SubscriptionProfile older = SubscriptionProfile::create(context, "Older", Date{0});
    older.record().setValue("contentData", oneNode("JP 1", "jp1.older.example", 9443).encoded());
    older.record().setValue("secretsInKeychain", true);
    const SubscriptionSecrets olderSecrets{"https://older.example/sub?token=older-token", {{"JP 1", "older-node-secret"}}};
    ASSERT_EQ(keychain.keychain()->addItem(KeychainService::subscriptionService, older.id().uuidString(),
                                           olderSecrets.encoded(), KeychainService::accessGroup),
              platform::keychain::errSecSuccess);
    context.save();
}

TEST(RedactionWiring, CrashReasonsAndTheActivityExportHideSubscriptionNodes) {
    testsupport::isolateUserFolders();
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    testsupport::TestConfiguration configuration(actor);
    std::shared_ptr<ModelContainer> store = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    storeProxyAndNodes(store->mainContext(), configuration->keychain());
    configuration->switches().configure(store);
    configuration->health().startCrashContext();
    const std::shared_ptr<ActivityExportServices> activityExport = liveActivityExportServices(*configuration);
    testsupport::QuietLaunchServices services;
    const DiagnosticsProvidersWiring diagnostics =
        makeDiagnosticsProviders(configuration->extensionManager(), configuration->keychain(), configuration->exceptionRecorder(),
                                 configuration->vlessSessions(), configuration->tlsIdentities(), store, services, actor, std::nullopt);

    struct Writer {
        const char* name;
        std::function<std::string(const std::string&)> write;
    };
    const std::vector<Writer> writers = {
        {"crash reason",
         [&](const std::string& text) {
             configuration->exceptionRecorder().record(ObjCExceptionRecorder::Thrown{"std::runtime_error", text, {}}, true);
             return configuration->exceptionRecorder().ring().records.back().reason.value_or("");
         }},
        {"activity export", [&](const std::string& text) { return activityExport->redact(text); }},
        // The report redacts every block with the rules of its providers' inputs.
        {"diagnostics report",
         [&](const std::string& text) { return LogRedactor::redact(text, proxyRedactionRules(diagnostics.providers->proxyInputs())); }},
    };
    const std::string text = "trojan hk1.provider.example:8443 refused (password=feed-node-secret;), "
                             "jp1.older.example:9443 too (password=older-node-secret;), "
                             "then home.relay.example:1080 (password=own-proxy-secret;)";
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        const std::string written = writer.write(text);
        for (const char* secret : {"hk1.provider.example", "8443", "feed-node-secret", "jp1.older.example", "9443",
                                   "older-node-secret", "home.relay.example", "own-proxy-secret"})
            EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in " << written;
        EXPECT_NE(written.find("<proxy-host-1>:<port>"), std::string::npos) << "the user's own proxy keeps its number: " << written;
    }
}

} // namespace
} // namespace muvelo
