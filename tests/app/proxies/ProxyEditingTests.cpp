// The proxy editing service against an in-memory store: every refusal leaves the store as it was, the
// password rules, the front-proxy check with its cycle search, the activity entries and the pushes. The
// dependencies are recorded on the fixture.
#include "app/configuration/ActiveConfigurationPush.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/KeychainService.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/proxies/ProxyDraftStorage.h"
#include "app/proxies/ProxyEditingService.h"
#include "platform/keychain/testing/InMemoryKeychain.h"
#include "platform/store/ValueSealer.h"
#include "tests/support/TempDir.h"
#include "tests/support/ConfigurationTestSupport.h"

namespace muvelo {
namespace proxyeditingtest {

using namespace configtest;
using Failure = ProxyEditingService::Failure;
using FrontProxyProblem = ProxyEditingService::FrontProxyProblem;
using Problem = ProxyDraft::Problem;

// Every test gets a new fixture object from GoogleTest, so the vectors start empty and the
// switches start off. Tests hand `recorded` to the service, then read what it did from these
// members.
struct ProxyEditing : StoreFixture {
    std::vector<std::string> activity;
    std::vector<ExtensionPush> pushes;
    std::vector<std::string> calls; // savePassword, deletePassword, readStoredPassword
    // While set, `save` throws before it reaches the context, so the edit stays pending and the
    // service has to roll it back itself.
    bool saveFails = false;
    // While set, `savePassword` throws after noting its call but before it touches the profile.
    bool keychainFails = false;
    // Handed to the service as the proxy that discovery falls back to. Setting it to an entry's id
    // is how a test makes that entry count as in use.
    std::optional<UUID> discoveryFallback;
    // What `readStoredPassword` answers, whatever profile it is asked about. It isn't tied to the
    // password in the record, so a test that expects a read must set it as well.
    std::optional<std::string> storedPassword;

    // One object plays both roles: `environment()` returns the object itself, so saves, activity,
    // pushes and password calls end up on the same fixture. It holds a reference to that fixture,
    // which is valid because it is a member of it.
    struct Recorded final : EditingEnvironment, ProxyEditingService::Dependencies {
        ProxyEditing& test;
        explicit Recorded(ProxyEditing& test) : test(test) {}
        void save(ModelContext& context) override {
            if (test.saveFails) throw std::runtime_error("disk full");
            context.save();
        }
        void recordActivity(ActivityLogCategory category, const std::string& title, const std::optional<std::string>& details) override {
            EXPECT_EQ(category, ActivityLogCategory::proxy);
            // A missing detail text becomes "-", which keeps it apart from an empty one: no
            // details gives "title | -", an empty text gives "title | ".
            test.activity.push_back(title + " | " + details.value_or("-"));
        }
        PushTask startPush(ExtensionPush push, ModelContext&) override {
            // The push is noted at the call itself and the returned task has nothing to do, so a
            // test can check `pushes` without running the executor.
            test.pushes.push_back(push);
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return test.vt.clock().wallNow(); }
        void activeConfigurationEdited() override {}

        EditingEnvironment& environment() override { return *this; }
        void savePassword(const std::string& password, const ProxyServerProfile& profile) override {
            // Noted before the possible throw, so a failed attempt shows up in `calls` too.
            test.calls.push_back("save " + profile.name());
            if (test.keychainFails) throw std::runtime_error("locked");
            // The text goes into the record and the migrated flag is cleared, the same result the
            // last-but-one test expects of `StandardPasswords`.
            profile.setPassword(password);
            profile.setPasswordKeychainMigrated(false);
        }
        void deletePassword(const UUID& proxy) override { test.calls.push_back("delete " + proxy.uuidString()); }
        std::optional<UUID> discoveryFallbackProxyID() override { return test.discoveryFallback; }
        std::optional<std::string> readStoredPassword(const ProxyServerProfile&) override {
            test.calls.push_back("read");
            return test.storedPassword;
        }
        // The summaries carry the draft's name, so the expected activity lines show which draft
        // was passed and, for a change, which one came first.
        std::string entrySummary(const ProxyDraft& draft) override { return "summary of " + draft.name; }
        std::string changeSummary(const ProxyDraft& before, const ProxyDraft& after) override {
            return "changes " + before.name + " -> " + after.name;
        }
    } recorded{*this};

    // Builds a draft in memory and adds nothing to the store. The stream settings come from the
    // type, so a test that changes `type` later has to replace `stream` as well.
    static ProxyDraft draft(const std::string& name, ProxyType type = ProxyType::socks5, const std::string& host = "10.0.0.2",
                            std::int64_t port = 1080) {
        ProxyDraft d;
        d.name = name;
        d.type = type;
        d.host = host;
        d.port = port;
        d.stream = ProxyDraft::defaultStream(type);
        return d;
    }
    static ProxyDraft directDraft(const std::string& name) {
        ProxyDraft d;
        d.kind = ProxyDraft::Kind::direct;
        d.name = name;
        d.outboundInterface = OutboundInterface{"eth0", "Ethernet", false};
        return d;
    }
    // Inserts the row but does not save it. A test must call `context.save()` before `failureOf`,
    // which expects a context without pending changes; the same holds for `group` and `direct`.
    ProxyServerProfile stored(const std::string& name, std::optional<UUID> front = std::nullopt, std::optional<UUID> id = std::nullopt) {
        auto p = proxy(name, ProxyType::socks5, "10.0.0.9", 1080, id);
        p.setFrontProxyID(front);
        return p;
    }
    ProxyGroupProfile group(const std::string& name, const std::vector<std::string>& members, std::optional<UUID> id = std::nullopt) {
        ProxyGroupProfile::Values values;
        if (id) values.id = *id;
        values.name = name;
        auto g = ProxyGroupProfile::insert(context, values);
        std::string text;
        // Members are joined with commas and without spaces, so {"DIRECT", id} becomes "DIRECT,id"
        // and an empty list becomes an empty text. The raw text is set on the object, so a member
        // may name an id that has no row yet, or the group itself.
        for (const auto& m : members) text += (text.empty() ? "" : ",") + m;
        g.object()->setValue("members", text);
        return g;
    }
    DirectEntryProfile direct(const std::string& name) {
        DirectEntryProfile::Values values;
        values.name = name;
        return DirectEntryProfile::insert(context, values);
    }
    std::size_t proxyCount() { return ProxyServerProfile::fetchAll(context).size(); }

    // The failure `f` throws; also that nothing was saved, recorded or pushed.
    template <class F>
    std::optional<Failure> failureOf(F f) {
        // The counts are taken before the call and compared afterwards, so earlier successful
        // edits in the same test do no harm. `calls` is not compared; tests that care about
        // passwords check it themselves.
        const std::size_t before = proxyCount();
        const std::size_t activities = activity.size();
        const std::size_t pushCount = pushes.size();
        std::optional<Failure> failure;
        // Just `Failure` is caught here. Another exception type leaves the helper and skips the
        // checks below, which is why the failed save is tested with EXPECT_THROW instead.
        try {
            f();
        } catch (const Failure& thrown) {
            failure = thrown;
        }
        EXPECT_EQ(proxyCount(), before);
        // The row count would miss a changed field on an existing row; a change left pending shows
        // up here.
        EXPECT_FALSE(context.hasChanges()) << "refused or rolled back";
        EXPECT_EQ(activity.size(), activities);
        EXPECT_EQ(pushes.size(), pushCount);
        // Empty when `f` did not throw, so callers assert on it before they dereference it.
        return failure;
    }
};

TEST_F(ProxyEditing, EachRefusalOfACreationLeavesTheStoreAsItWas) {
    // The id is fixed because the expected `nameTaken` failure has to name the entry that holds
    // the name.
    const UUID groupID = uuid(1);
    // The stored name keeps its spaces, and the draft "Work" must still collide with it. The
    // comparison therefore has to trim the stored side too, while the failure reports the name as
    // stored.
    group(" Work ", {}, groupID);
    const auto entry = direct("Wired");
    const auto front = stored("Front");
    context.save();

    struct Case {
        const char* what;
        ProxyDraft draft;
        // No value means that no password was given, an empty string that it was given as empty.
        // Both forms appear below, and neither gets a kind that needs credentials past the check.
        std::optional<std::string> password;
        Failure expected;
    };
    ProxyDraft ssh = draft("S", ProxyType::ssh, "10.0.0.2", 22);
    // With a username set, the missing key and password are what is left to refuse.
    ssh.username = "me";
    ProxyDraft behindUnknown = draft("U");
    behindUnknown.frontProxyID = uuid(99);
    ProxyDraft behindDirect = draft("D");
    behindDirect.frontProxyID = entry.id();
    // This draft and the SSH one below name a front proxy that exists and come with a password, so
    // the refusal has to come from the type or the missing host key.
    ProxyDraft quic = draft("H", ProxyType::hysteria2, "10.0.0.2", 443);
    quic.frontProxyID = front.id();
    ProxyDraft sshBehind = draft("SB", ProxyType::ssh, "10.0.0.2", 22);
    sshBehind.frontProxyID = front.id();
    sshBehind.username = "me";
    // The method takes a key rather than free text, so the password "short" is refused with a
    // problem that names the method.
    ProxyDraft ss2022 = draft("SS", ProxyType::shadowsocks, "10.0.0.2", 8388);
    ss2022.shadowsocks.method = ShadowsocksMethod::blake3AES128GCM;
    const Case cases[] = {
        {"empty name", draft(" "), std::nullopt, Failure::invalid(Problem::Case::emptyName)},
        {"trojan without password", draft("T", ProxyType::trojan, "10.0.0.2", 443), std::string(), Failure::invalid(Problem::Case::passwordRequired)},
        {"ssh without key or password", ssh, std::nullopt, Failure::invalid(Problem::Case::sshCredentialsMissing)},
        {"vless password no user id", draft("V", ProxyType::vless, "10.0.0.2", 443), std::string(31, 'x'),
         Failure::invalid(Problem::Case::invalidUserID)},
        {"ss2022 key", ss2022, std::string("short"), Failure::invalid(Problem::shadowsocksKey(ShadowsocksMethod::blake3AES128GCM))},
        {"group's name, trimmed", draft("Work"), std::nullopt, Failure::nameTaken({groupID, " Work "})},
        {"front gone", behindUnknown, std::nullopt, Failure::frontProxy(FrontProxyProblem::unknown(uuid(99)))},
        {"front is a direct entry", behindDirect, std::nullopt, Failure::frontProxy(FrontProxyProblem::notProxyOrGroup("Wired"))},
        {"quic behind a front", quic, std::string("pw"), Failure::frontProxy(FrontProxyProblem::unsupportedType(ProxyType::hysteria2))},
        {"ssh behind a front without pin", sshBehind, std::string("pw"), Failure::frontProxy(FrontProxyProblem::sshHostKeyRequired())},
    };
    // All cases run against the same store, which works because a refused creation leaves nothing
    // behind for the next one to trip over.
    for (const Case& c : cases) {
        auto failure = failureOf([&] { ProxyEditingService::create(c.draft, c.password, ChangeOrigin::window, context, recorded); });
        ASSERT_TRUE(failure) << c.what;
        // The problem kind is printed as a number, with -1 for a failure that carries no problem.
        EXPECT_EQ(*failure, c.expected) << c.what << ": " << failure->what() << " problem "
                                       << (failure->problem() ? static_cast<int>(failure->problem()->kind) : -1) << " " << (failure->problem() ? failure->problem()->text : "");
    }
    // All ten refusals come before the password is handed on, so a rejected draft never leaves a
    // password behind.
    EXPECT_TRUE(calls.empty()) << "no password was handed on";

    keychainFails = true;
    // The draft is valid, so creation gets as far as the password. The plain exception thrown
    // there has to come back as a `Failure` of the keychain case with its text kept, and the
    // half-made proxy has to be gone.
    auto keychain = failureOf([&] { ProxyEditingService::create(draft("K"), std::string("pw"), ChangeOrigin::window, context, recorded); });
    ASSERT_TRUE(keychain);
    EXPECT_EQ(keychain->failureCase(), Failure::Case::keychain);
    EXPECT_EQ(keychain->description(), "locked");
    keychainFails = false;

    // A failed save rolls back and takes the password that was just handed on away again.
    calls.clear();
    saveFails = true;
    EXPECT_THROW(ProxyEditingService::create(draft("K"), std::string("pw"), ChangeOrigin::window, context, recorded), EditingSaveFailure);
    saveFails = false;
    // An assertion rather than an expectation, because the next lines index into `calls`.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "save K");
    // The id was made during the creation and went with the rollback, so the test has nothing to
    // compare it with. `rfind` at position 0 just checks that the text starts with "delete ".
    EXPECT_EQ(calls[1].rfind("delete ", 0), 0u);
    // The one proxy left is "Front".
    EXPECT_EQ(proxyCount(), 1u);
    EXPECT_FALSE(context.hasChanges());
}

TEST_F(ProxyEditing, CreatingStoresTheEntryRecordsItAndPushesItsKind) {
    // The spaces around the name are deliberate: the stored name, the activity title and the
    // summary all have to show the trimmed "Trojan".
    auto made = ProxyEditingService::create(draft(" Trojan ", ProxyType::trojan, "10.0.0.2", 443), std::string("secret"),
                                            ChangeOrigin::onboarding, context, recorded);
    // `std::get` throws if the record is of the other kind, so this line also checks that a proxy
    // draft made a proxy record.
    const auto& profile = std::get<ProxyServerProfile>(made.entry.record);
    EXPECT_EQ(profile.name(), "Trojan");
    EXPECT_EQ(profile.password(), "secret");
    EXPECT_TRUE(profile.isEnabled());
    // A direct entry has no password, so the text given here must go nowhere; `calls` below holds
    // the save for "Trojan" alone.
    auto direct = ProxyEditingService::create(directDraft("Wired"), std::string("ignored"), ChangeOrigin::window, context, recorded);
    EXPECT_EQ(std::get<DirectEntryProfile>(direct.entry.record).outboundInterface()->name, "eth0");
    // The origin is added to the details for onboarding but not for the window.
    EXPECT_EQ(activity, (std::vector<std::string>{"Proxy \"Trojan\" Created | summary of Trojan, via Onboarding",
                                                  "Direct Entry \"Wired\" Created | summary of Wired"}));
    // A proxy is pushed by its id, while a direct entry is pushed as a routing change.
    EXPECT_EQ(pushes, (std::vector<ExtensionPush>{ExtensionPush::proxy(profile.id()), ExtensionPush::routing()}));
    EXPECT_EQ(calls, (std::vector<std::string>{"save Trojan"}));
    EXPECT_FALSE(context.hasChanges());
}

TEST_F(ProxyEditing, UpdatingFollowsThePasswordChangeAndTheNameRule) {
    auto trojan = proxy("T", ProxyType::trojan, "10.0.0.2", 443);
    auto other = stored("Other");
    context.save();
    // The entry refers to the same record as `trojan`, so each update below can be read back
    // through `trojan`.
    const auto entry = ProxyPageEntry::server(trojan);
    // The draft is taken once, with the name "T" and no password. Passwords travel as a separate
    // argument: no value keeps the present one, an empty string clears it, and other text sets it.
    auto edited = proxyDraft(trojan);

    // Keep without any stored password: refused.
    auto keep = failureOf([&] { ProxyEditingService::update(entry, edited, std::nullopt, ChangeOrigin::window, context, recorded); });
    ASSERT_TRUE(keep);
    EXPECT_EQ(*keep, Failure::invalid(Problem::Case::passwordRequired));

    // Set, then clear on a kind that needs none: the keychain item goes after the save.
    ProxyEditingService::update(entry, edited, std::string("pw"), ChangeOrigin::window, context, recorded);
    EXPECT_EQ(trojan.password(), "pw");
    auto socks = edited;
    socks.type = ProxyType::socks5;
    // The stream goes with the type, so it is replaced together with it.
    socks.stream = ProxyDraft::defaultStream(ProxyType::socks5);
    // Drops the "save T" of the previous update, so that the deletion is the one call left to
    // compare.
    calls.clear();
    ProxyEditingService::update(entry, socks, std::string(), ChangeOrigin::menuBar, context, recorded);
    EXPECT_EQ(trojan.password(), std::nullopt);
    // The flag has to be cleared along with the text: a row that is still marked as migrated would
    // have its password looked up in the secret store.
    EXPECT_EQ(trojan.passwordKeychainMigrated(), false);
    EXPECT_EQ(calls, (std::vector<std::string>{"delete " + trojan.id().uuidString()}));

    // Renaming: another entry's exact name is refused; another letter case of its own name is not.
    auto taken = socks;
    taken.name = "Other";
    auto nameTaken = failureOf([&] { ProxyEditingService::update(entry, taken, std::nullopt, ChangeOrigin::window, context, recorded); });
    ASSERT_TRUE(nameTaken);
    // The failure names the other entry, not the one being edited.
    EXPECT_EQ(*nameTaken, Failure::nameTaken({other.id(), "Other"}));
    auto lower = socks;
    lower.name = "t";
    ProxyEditingService::update(entry, lower, std::nullopt, ChangeOrigin::window, context, recorded);
    EXPECT_EQ(trojan.name(), "t");

    // A proxy draft over a direct entry.
    auto wired = direct("Wired");
    // The new row must be saved first, or `failureOf` would see it as a pending change.
    context.save();
    auto kind = failureOf([&] { ProxyEditingService::update(ProxyPageEntry::direct(wired), socks, std::nullopt, ChangeOrigin::window, context, recorded); });
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->failureCase(), Failure::Case::kindChange);

    // The three accepted updates, in order. The refused ones left no line, and the rename is
    // titled with the new name "t".
    EXPECT_EQ(activity, (std::vector<std::string>{"Proxy \"T\" Modified | changes T -> T", "Proxy \"T\" Modified | changes T -> T, via Menu Bar",
                                                  "Proxy \"t\" Modified | changes T -> t"}));
    // Round brackets matter here: they ask for three copies of the same push.
    EXPECT_EQ(pushes, std::vector<ExtensionPush>(3, ExtensionPush::proxy(trojan.id())));
}

TEST_F(ProxyEditing, KeepingThePasswordReadsItOnlyWhenTypeOrMethodChanges) {
    auto trojan = proxy("T", ProxyType::trojan, "10.0.0.2", 443);
    // 31 characters are fine as a Trojan password but are not accepted as a VLESS user id, so
    // changing the type alone turns a good password into a bad one.
    trojan.setPassword(std::string(31, 'x'));
    context.save();
    const auto entry = ProxyPageEntry::server(trojan);
    ProxyEditingService::update(entry, proxyDraft(trojan), std::nullopt, ChangeOrigin::window, context, recorded);
    EXPECT_TRUE(calls.empty()) << "same type and method: not read";

    auto vless = proxyDraft(trojan);
    vless.type = ProxyType::vless;
    // Set apart from the record because the recorder answers with this member. Left empty, the
    // check would find no password instead of a bad user id.
    storedPassword = std::string(31, 'x');
    auto refused = failureOf([&] { ProxyEditingService::update(entry, vless, std::nullopt, ChangeOrigin::window, context, recorded); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, Failure::invalid(Problem::Case::invalidUserID));
    // A single read is enough for the check, and the refusal shows that its result was used.
    EXPECT_EQ(calls, (std::vector<std::string>{"read"}));
}

TEST_F(ProxyEditing, AnSSHProxyWithoutKeyNeedsItsPasswordAndTheEditKeepsTheRecordsOwnFields) {
    auto ssh = proxy("S", ProxyType::ssh, "10.0.0.2", 22);
    ssh.setUsername(std::string("me"));
    ssh.setPassword(std::string("pw"));
    // The draft is edited without touching the sort order, so the 4 has to survive the update.
    ssh.setSortOrder(4);
    context.save();
    const auto entry = ProxyPageEntry::server(ssh);
    auto edited = proxyDraft(ssh);
    edited.host = "10.0.0.3";
    // No password is passed and there is no private key, so the edit is allowed just because the
    // record already holds a password.
    ProxyEditingService::update(entry, edited, std::nullopt, ChangeOrigin::window, context, recorded);
    EXPECT_EQ(ssh.host(), "10.0.0.3");
    EXPECT_EQ(ssh.password(), "pw");
    EXPECT_EQ(ssh.createdAt(), Date{10});
    EXPECT_EQ(ssh.updatedAt(), Date{20});
    EXPECT_EQ(ssh.sortOrder(), 4);
    EXPECT_TRUE(ssh.isEnabled());

    // An empty string clears the password, which would leave this proxy with neither key nor
    // password. The refusal must come before the record is touched.
    auto cleared = failureOf([&] { ProxyEditingService::update(entry, edited, std::string(), ChangeOrigin::window, context, recorded); });
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, Failure::invalid(Problem::Case::sshCredentialsMissing));
    EXPECT_EQ(ssh.password(), "pw");
}

TEST_F(ProxyEditing, AnEditWhileItsSecretsAreLockedKeepsThemOrSaysItNeedsThem) {
    // A store on disk is needed because the same rows are opened three times: with the key,
    // without it, and with it again.
    testsupport::TempDir dir;
    const std::string path = dir.file("locked.store");
    // Opens the file with a sealer that asks for its key through a function. An empty key stands
    // for a locked secret store. The key is captured by value because the sealer outlives this
    // call.
    const auto sealedStore = [&](std::optional<Bytes> key) {
        return std::make_shared<ModelContainer>(
            ConfigurationMigrationPlan::plan(),
            PersistenceStack::fileStoreConfiguration(path, std::make_shared<platform::store::KeyedValueSealer>([key] { return key; })));
    };
    const Bytes identity{'{', '"', 'p', 'e', 'm', '"', '}'};
    // Secrets by the row's original name and then by property, kept for comparison at the end.
    // Other options are not recorded here.
    std::map<std::string, std::map<std::string, Value>> written;
    {
        // This container lives in its own block, so it is released before the file is opened
        // again.
        auto writing = sealedStore(Bytes(32, 4));
        const auto add = [&](const char* name, ProxyType type, std::map<std::string, Value> secrets,
                             std::map<std::string, Value> options) {
            ProxyServerProfile::Values values;
            values.name = name;
            values.type = type;
            values.host = "10.0.0.2";
            values.port = 8388;
            auto proxy = ProxyServerProfile::insert(writing->mainContext(), values);
            for (const auto& [property, value] : options) proxy.object()->setValue(property, value);
            // Secrets are set directly on the object by property name, so one helper can fill a
            // text password, a binary identity or a private key.
            for (const auto& [property, value] : secrets) proxy.object()->setValue(property, value);
            written[name] = secrets;
        };
        add("ShadowTLS", ProxyType::shadowsocks,
            {{"password", std::string("sealed-password")}, {"shadowTLSPassword", std::string("sealed-shadowtls")}},
            {{"shadowsocksMethod", std::string("aes-256-gcm")}, {"shadowTLSVersion", std::int64_t{3}},
             {"shadowTLSServerName", std::string("cover.example")}});
        add("Trojan", ProxyType::trojan, {{"password", std::string("sealed-trojan")}, {"tlsClientIdentity", identity}}, {});
        add("Hysteria", ProxyType::hysteria2,
            {{"password", std::string("sealed-hy2")}, {"hysteria2ObfuscationPassword", std::string("sealed-obfs")}},
            {{"hysteria2Obfuscation", std::string("salamander")}});
        add("SSH", ProxyType::ssh, {{"sshPrivateKey", Bytes(32, 9)}}, {{"username", std::string("ann")}, {"sshAcceptsAnyHostKey", true}});
        add("Method", ProxyType::shadowsocks, {{"password", std::string("sealed-method")}},
            {{"shadowsocksMethod", std::string("aes-256-gcm")}});
        writing->mainContext().save();
    }
    using Edit = std::function<void(ProxyDraft&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::optional<Failure::Case> refused; // none: saved, keeping the locked secrets
        // The name to look the row up by at the end: "ShadowTLS 2" after a rename, unchanged where
        // the edit left the name alone or was refused.
        const char* savedName;
    };
    const Edit rename = [](ProxyDraft& d) { d.name += " 2"; };
    const std::vector<Case> cases = {
        {"ShadowTLS", rename, std::nullopt, "ShadowTLS 2"},
        {"Trojan", rename, std::nullopt, "Trojan 2"},
        {"Hysteria", [](ProxyDraft& d) { d.host = "10.0.0.3"; }, std::nullopt, "Hysteria"},
        {"SSH", rename, std::nullopt, "SSH 2"},
        // The new method must be checked against the kept password, which cannot be read.
        {"Method", [](ProxyDraft& d) { d.shadowsocks.method = ShadowsocksMethod::blake3AES256GCM; }, Failure::Case::secretLocked,
         "Method"},
    };
    {
        // Without a key the rows still load and their names can be read, but their secrets cannot.
        auto locked = sealedStore(std::nullopt);
        auto& lockedContext = locked->mainContext();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::optional<ProxyServerProfile> proxy;
            for (auto& p : ProxyServerProfile::fetchAll(lockedContext))
                if (p.name() == c.name) proxy = p;
            ASSERT_TRUE(proxy && proxy->secretsLocked());
            // The draft is built while the secrets are unreadable, so it can't hold their values.
            // Saving it must not write those gaps over the sealed values.
            auto edited = proxyDraft(*proxy);
            c.edit(edited);
            // `failureOf` is no use here, since it checks the fixture's own context and this edit
            // runs in `lockedContext`.
            std::optional<Failure> failure;
            try {
                ProxyEditingService::update(ProxyPageEntry::server(*proxy), edited, std::nullopt, ChangeOrigin::window, lockedContext,
                                            recorded);
            } catch (const Failure& thrown) {
                failure = thrown;
            }
            // Two empty values compare as equal, so this also covers the cases where the edit is
            // expected to be saved.
            EXPECT_EQ(failure ? std::optional(failure->failureCase()) : std::nullopt, c.refused) << (failure ? failure->what() : "");
            if (failure && c.refused == Failure::Case::secretLocked) {
                EXPECT_NE(std::string(failure->what()).find("locked in the secret store"), std::string::npos);
            }
            EXPECT_FALSE(lockedContext.hasChanges());
        }
    }
    // Under the key again, every secret reads as it was written, edited or not.
    auto opened = sealedStore(Bytes(32, 4));
    std::map<std::string, ProxyServerProfile> byName;
    // Keyed by the name after the edit, while `written` is keyed by the name before it; each case
    // carries both.
    for (auto& p : ProxyServerProfile::fetchAll(opened->mainContext())) byName.emplace(p.name(), p);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(byName.contains(c.savedName));
        for (const auto& [property, value] : written.at(c.name)) {
            EXPECT_EQ(byName.at(c.savedName).object()->value(property), value) << property;
        }
    }
    // The new host was saved although the secrets were locked, so the edit did take effect and was
    // not silently dropped.
    EXPECT_EQ(byName.at("Hysteria").host(), "10.0.0.3");
}

TEST_F(ProxyEditing, ThePendingChangeIsSavedFirstAndOnlyTheEditIsRolledBack) {
    auto unrelated = stored("Unrelated");
    context.save();
    unrelated.setHost("10.9.9.9"); // pending before the edit
    saveFails = false;
    // The pre-save succeeds; the edit's own save fails and takes only the edit back.
    int saves = 0;
    // The fixture's switch would fail the first save as well. This one counts, so the save of the
    // pending change goes through and the next one fails.
    struct Counting final : EditingEnvironment, ProxyEditingService::Dependencies {
        ProxyEditing& test;
        int& saves;
        Counting(ProxyEditing& t, int& s) : test(t), saves(s) {}
        void save(ModelContext& context) override {
            // Throws before the context is saved, so the new proxy is still pending when the
            // service has to take it back.
            if (++saves == 2) throw std::runtime_error("disk full");
            context.save();
        }
        void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
        PushTask startPush(ExtensionPush, ModelContext&) override {
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return {}; }
        void activeConfigurationEdited() override {}
        EditingEnvironment& environment() override { return *this; }
        void savePassword(const std::string&, const ProxyServerProfile&) override {}
        void deletePassword(const UUID&) override {}
        std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
        std::optional<std::string> readStoredPassword(const ProxyServerProfile&) override { return std::nullopt; }
        std::string entrySummary(const ProxyDraft&) override { return {}; }
        std::string changeSummary(const ProxyDraft&, const ProxyDraft&) override { return {}; }
    } counting{*this, saves};
    try {
        ProxyEditingService::create(draft("New"), std::nullopt, ChangeOrigin::window, context, counting);
        // Reached if the creation returns without throwing, which would otherwise let the test
        // pass unnoticed.
        ADD_FAILURE() << "the save failed";
    } catch (const EditingSaveFailure& failure) {
        EXPECT_EQ(failure.reason, "disk full");
    }
    EXPECT_EQ(saves, 2);
    // Discards whatever might still be pending, so the host read next is the saved value and not
    // an unsaved one.
    context.rollback();
    EXPECT_EQ(unrelated.host(), "10.9.9.9") << "the pending change was saved";
    EXPECT_EQ(proxyCount(), 1u) << "the new proxy was rolled back";
}

TEST_F(ProxyEditing, TheCycleSearchFollowsFrontProxiesAndGroupsToAnyDepth) {
    // Fixed ids let a front or a group member be named before its row exists. `self` is the id of
    // the group "Loop", and `loopGroup` is the id of "Outer", which contains it.
    const UUID a = uuid(10), b = uuid(11), g = uuid(12), self = uuid(13), loopGroup = uuid(14);
    auto proxyA = stored("A", std::nullopt, a);
    stored("B", a, b);                                              // B goes through A
    // "DIRECT" is a word and not an id, so the search has to step over it to reach B.
    group("G", {"DIRECT", b.uuidString()}, g);                      // G holds B
    group("Loop", {self.uuidString(), "REJECT"}, self);             // a group that contains itself
    group("Outer", {self.uuidString()}, loopGroup);
    // A long chain C0 <- C1 <- ... <- C39, the last going through A.
    std::optional<UUID> previous = a;
    // `previous` starts as A, so C0 goes through A, C1 through C0, and so on to C39, whose id is
    // left in `previous`. The ids run from 100 to 139 and so fit in the `uint8_t`.
    for (int i = 0; i < 40; ++i) {
        const UUID id = uuid(static_cast<uint8_t>(100 + i));
        stored("C" + std::to_string(i), previous, id);
        previous = id;
    }
    context.save();
    const auto entry = ProxyPageEntry::server(proxyA);

    struct Case {
        const char* what;
        UUID front;
        std::optional<Failure> expected;
    };
    // Choosing G for A leads from G to B and back to A; choosing C39 takes forty steps down to A.
    // The failure names the front that was chosen, not the entry where the loop closes. "Outer"
    // leads to "Loop" and then to "Loop" again without reaching A, so the search has to end by
    // itself and find nothing wrong.
    const Case cases[] = {
        {"itself", a, Failure::frontProxy(FrontProxyProblem::cycle("A"))},
        {"through a group whose member goes through it", g, Failure::frontProxy(FrontProxyProblem::cycle("G"))},
        {"a long chain that loops back", *previous, Failure::frontProxy(FrontProxyProblem::cycle("C39"))},
        {"a group containing itself", loopGroup, std::nullopt},
    };
    for (const Case& c : cases) {
        auto d = proxyDraft(proxyA);
        d.frontProxyID = c.front;
        auto failure = failureOf([&] {
            // The check is called directly, with A's id as the entry being edited. The stored A
            // keeps its empty front, so the cases don't affect each other.
            ProxyEditingService::checkFrontProxy(d, a, context);
        });
        EXPECT_EQ(failure, c.expected) << c.what;
    }
    // A new proxy has no id of its own, so no cycle is looked for.
    auto fresh = draft("Fresh");
    fresh.frontProxyID = g;
    // G is accepted here although the same front is refused for A above.
    EXPECT_NO_THROW(ProxyEditingService::checkFrontProxy(fresh, std::nullopt, context));
}

TEST_F(ProxyEditing, DeletingIsRefusedWhileUsedAndPushesTheRemoval) {
    auto used = stored("Used");
    auto wired = direct("Wired");
    context.save();
    // The discovery fallback is the one thing that uses this proxy, so clearing it below is enough
    // to allow the deletion.
    discoveryFallback = used.id();
    auto refused = failureOf([&] { ProxyEditingService::remove(ProxyPageEntry::server(used), ChangeOrigin::window, context, recorded); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->failureCase(), Failure::Case::inUse);
    EXPECT_TRUE(refused->usage()->usedByDiscovery);

    discoveryFallback.reset();
    ProxyEditingService::remove(ProxyPageEntry::server(used), ChangeOrigin::menuBar, context, recorded);
    ProxyEditingService::remove(ProxyPageEntry::direct(wired), ChangeOrigin::window, context, recorded);
    EXPECT_EQ(proxyCount(), 0u);
    EXPECT_TRUE(DirectEntryProfile::fetchAll(context).empty());
    // The password is deleted along with the proxy. The refused attempt made no such call.
    EXPECT_EQ(calls, (std::vector<std::string>{"delete " + used.id().uuidString()})) << "no keychain call for a direct entry";
    // With no summary before it, the origin stands alone as "via Menu Bar" without a comma. A
    // deletion from the window has no details at all.
    EXPECT_EQ(activity, (std::vector<std::string>{"Proxy \"Used\" Deleted | via Menu Bar", "Direct Entry \"Wired\" Deleted | -"}));
    // A removed proxy is pushed as a removal with its id, a removed direct entry as a routing
    // change.
    EXPECT_EQ(pushes, (std::vector<ExtensionPush>{ExtensionPush::proxyRemoved(used.id()), ExtensionPush::routing()}));
}

TEST_F(ProxyEditing, FrontProxyMessagesQuoteTheName) {
    const auto en = AppLanguage::english;
    EXPECT_EQ(FrontProxyProblem::cycle("G").message(en),
              QString::fromUtf8("\u201CG\u201D leads back to this proxy, so it can't be its front proxy. Choose another one."));
    EXPECT_EQ(FrontProxyProblem::notProxyOrGroup("W").message(en), QString::fromUtf8("\u201CW\u201D can't be a front proxy. Choose another one."));
    EXPECT_EQ(FrontProxyProblem::unknown(uuid(1)).message(en), "The front proxy no longer exists. Choose another one.");
    EXPECT_EQ(FrontProxyProblem::cycle("G").message(AppLanguage::simplifiedChinese),
              QString::fromUtf8("\u201CG\u201D会绕回到此代理，因此不能作为它的前置代理。请选择其他前置代理。"));
    EXPECT_EQ(FrontProxyProblem::unsupportedType(ProxyType::tuic).message(AppLanguage::simplifiedChinese),
              QString::fromUtf8("此类型会自行建立 QUIC 连接，因此不能经过前置代理。"));
}

TEST_F(ProxyEditing, TheStandardPasswordsKeepTheTextInTheRecordAndOnlyLogADeleteFailure) {
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    // Log lines go to `sink` for as long as this object lives, so it must stay in scope until the
    // lines are read.
    platform::log::testing::ScopedLogSink scopedSink{sink};
    auto keychain = std::make_shared<platform::keychain::testing::InMemoryKeychain>();
    KeychainService service(keychain);
    ProxyEditingService::StandardPasswords passwords(service);

    auto p = stored("P");
    // Set to true first, so the empty text can be seen to leave the flag alone and not just the
    // password.
    p.setPasswordKeychainMigrated(true);
    passwords.savePassword("", p);
    EXPECT_EQ(p.password(), std::nullopt) << "an empty text does nothing";
    EXPECT_EQ(p.passwordKeychainMigrated(), true);
    passwords.savePassword("hunter2", p);
    EXPECT_EQ(p.password(), "hunter2");
    EXPECT_EQ(p.passwordKeychainMigrated(), false);
    EXPECT_EQ(passwords.readStoredPassword(p), "hunter2");

    // From here on the keychain answers with this error, whose number -25308 appears in the
    // expected log line.
    keychain->failWith(platform::keychain::errSecInteractionNotAllowed);
    EXPECT_NO_THROW(passwords.deletePassword(p.id()));
    std::vector<std::string> lines;
    for (const auto& entry : sink->entries()) lines.push_back(entry.text);
    EXPECT_TRUE(contains(lines, "Could not delete a proxy's password from the Keychain: Failed to delete password: -25308"));
    // The password was in use a moment ago, so the log is searched to make sure that no line
    // repeats it.
    for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// A row of the first store versions keeps its password in the secret store: each live reader asks the
// secret store it was made with, and asks it only for such a row.
TEST_F(ProxyEditing, EachLiveReaderTakesAKeptRowsPasswordFromTheSecretStoreItWasHanded) {
    auto keychain = std::make_shared<platform::keychain::testing::InMemoryKeychain>();
    KeychainService service(keychain);
    auto kept = stored("Kept");
    // The flag is set and the record has no password, which is the kind of row whose password must
    // come from the secret store.
    kept.setPasswordKeychainMigrated(true);
    auto inRecord = stored("In record");
    inRecord.setPassword(std::string("from-the-record"));
    const std::string item = "from-the-secret-store";
    // Both rows get an item, so the second one shows that the record is preferred and not merely
    // that the secret store had nothing to offer.
    for (const UUID& id : {kept.id(), inRecord.id()}) {
        ASSERT_EQ(keychain->addItem(KeychainService::service, id.uuidString(), Bytes(item.begin(), item.end())), 0);
    }
    ActiveConfigurationPush::LiveSources sources(vt.executor(), service);
    ProxyEditingService::StandardPasswords passwords(service);
    // Wraps the two readers in one signature, so both have to pass the same checks.
    struct Reader {
        const char* name;
        std::function<std::optional<std::string>(const ProxyServerProfile&)> read;
    };
    const Reader readers[] = {
        {"the push's sources", [&](const ProxyServerProfile& proxy) { return sources.readPassword(proxy); }},
        {"the editing service's passwords", [&](const ProxyServerProfile& proxy) { return passwords.readStoredPassword(proxy); }},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        EXPECT_EQ(reader.read(kept), item);
        EXPECT_EQ(reader.read(inRecord), "from-the-record") << "a password in the record wins";
    }
}

} // namespace proxyeditingtest
} // namespace muvelo
