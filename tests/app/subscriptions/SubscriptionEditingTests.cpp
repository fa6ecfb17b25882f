// The subscription editing service against an in-memory store, a recording environment and a fake
// legacy secret store: what each kind of fetch result writes, records and pushes; that an answer which
// is not a readable list, or one of a link edited meanwhile, never replaces the nodes in force; that the
// legacy item goes once the record holds its secrets; names, change phrases and summaries.
#include "app/entities/SubscriptionPool.h"
#include "app/subscriptions/SubscriptionEditingService.h"
#include "tests/support/ConfigurationTestSupport.h"

namespace muvelo {
namespace subscriptioneditingtest {

using namespace configtest;
using Service = SubscriptionEditingService;
using Update = Service::Update;
using Outcome = Service::Report::Outcome;
using Reason = SubscriptionUpdateFailure::Reason;

const std::string link = "https://sub.example/t?token=1";

SubscriptionNode trojanNode(std::string name) {
    SubscriptionNode node;
    node.name = std::move(name);
    node.type = ProxyType::trojan;
    node.host = "n.example";
    node.port = 443;
    return node;
}

SubscriptionImportResult resultOf(std::vector<std::string> names, std::string secret = "pw") {
    SubscriptionImportResult result;
    for (auto& name : names) {
        result.secrets[name] = secret;
        result.nodes.push_back(trojanNode(std::move(name)));
    }
    return result;
}

struct SubscriptionEditing : StoreFixture {
    std::vector<std::string> events;
    int failingSave = 0;
    int saves = 0;
    Date clockNow{1000};

    struct Recorded final : EditingEnvironment {
        SubscriptionEditing& test;
        explicit Recorded(SubscriptionEditing& test) : test(test) {}
        void save(ModelContext& context) override {
            ++test.saves;
            test.events.push_back("save");
            if (test.saves == test.failingSave) throw std::runtime_error("disk full");
            context.save();
        }
        void recordActivity(ActivityLogCategory category, const std::string& title, const std::optional<std::string>& details) override {
            EXPECT_EQ(category, ActivityLogCategory::proxy);
            test.events.push_back(title + " | " + details.value_or("-"));
        }
        PushTask startPush(ExtensionPush push, ModelContext&) override {
            test.events.push_back(push == ExtensionPush::routing() ? "push routing" : "push other");
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return test.clockNow; }
        void activeConfigurationEdited() override {}
    } environment{*this};

    struct LegacyItems final : SubscriptionSecretStore {
        std::map<UUID, SubscriptionSecrets> items;
        std::vector<UUID> removed;
        std::optional<SubscriptionSecrets> read(const UUID& id) override {
            auto found = items.find(id);
            return found == items.end() ? std::nullopt : std::optional(found->second);
        }
        void remove(const UUID& id) override {
            removed.push_back(id);
            items.erase(id);
        }
    } legacy;

    Service::Dependencies dependencies{environment, legacy};

    SubscriptionProfile subscription(const std::string& name = "Sub") {
        SubscriptionDraft draft;
        draft.name = name;
        auto profile = Service::create(draft, "  " + link + "\n", context, Date{1});
        context.save();
        return profile;
    }

    Service::Applied apply(const Update& update, SubscriptionProfile& profile, ChangeOrigin origin = ChangeOrigin::window) {
        events.clear();
        return Service::apply(update, profile, context, origin, dependencies);
    }

    const Bytes* contentBytes(SubscriptionProfile& profile) { return std::get_if<Bytes>(&profile.record().value("contentData")); }
};

TEST_F(SubscriptionEditing, NewContentIsStoredCountedRecordedAndPushed) {
    auto profile = subscription();
    EXPECT_EQ(profile.secrets(), (SubscriptionSecrets{link, {}})) << "the link is stored trimmed";
    SubscriptionUsage usage{1, 2, 3, std::nullopt};
    auto applied = apply(Update::content(link, resultOf({"HK 1", "JP 1"}), usage, "\"e1\""), profile);
    EXPECT_EQ(applied.report, (Service::Report{Outcome::updated, std::nullopt, std::nullopt, 2, 2, 0, 0}));
    EXPECT_TRUE(applied.push.has_value());
    EXPECT_EQ(events, (std::vector<std::string>{"save", "Subscription \"Sub\" Updated | 2 nodes (+2 \u22120), 0 skipped",
                                                "push routing"}));
    EXPECT_EQ(profile.content()->entityTag, "\"e1\"");
    EXPECT_EQ(profile.content()->usage, usage);
    EXPECT_EQ(profile.content()->fetchedAt, clockNow);
    EXPECT_EQ(profile.secrets()->nodes.at("HK 1"), "pw");

    applied = apply(Update::content(link, resultOf({"HK 1", "JP 1"}), std::nullopt, std::nullopt), profile, ChangeOrigin::automatic);
    EXPECT_FALSE(applied.push.has_value()) << "the same nodes and secrets push nothing";
    EXPECT_EQ(profile.content()->usage, std::nullopt) << "a missing usage is stored missing";
    EXPECT_EQ(events.back(), "Subscription \"Sub\" Updated | 2 nodes (+0 \u22120), 0 skipped, automatically");

    applied = apply(Update::content(link, resultOf({"HK 1", "JP 1"}, "new"), std::nullopt, std::nullopt), profile);
    EXPECT_TRUE(applied.push.has_value()) << "one changed secret pushes";

    auto renamed = resultOf({"HK 1", "JP 2"}, "new");
    renamed.nodesNotKept = 7;
    renamed.skippedNotListed = 2;
    renamed.skipped = {{"x", "wireguard", {SubscriptionSkipReason::Kind::unsupportedType, "wireguard"}}};
    applied = apply(Update::content(link, renamed, std::nullopt, std::nullopt), profile);
    EXPECT_EQ(applied.report, (Service::Report{Outcome::updated, std::nullopt, std::nullopt, 2, 1, 1, 3}));
    EXPECT_EQ(events[1], "Subscription \"Sub\" Updated | 2 nodes (+1 \u22121), 3 skipped, 7 not kept (past 10000)");
}

TEST_F(SubscriptionEditing, AnAnswerThatIsNoReadableListKeepsTheNodesInForce) {
    auto profile = subscription();
    apply(Update::content(link, resultOf({"HK 1", "JP 1"}), std::nullopt, "\"e1\""), profile);
    const Bytes kept = *contentBytes(profile);
    const auto keptSecrets = profile.secrets();
    auto noNodes = resultOf({});
    noNodes.skipped.resize(4, SubscriptionSkippedNode{std::nullopt, std::nullopt, {SubscriptionSkipReason::Kind::invalid, "port"}});
    noNodes.skippedNotListed = 2;
    struct Case {
        Update update;
        Reason reason;
        std::optional<std::string> detail;
        std::string activity;
    };
    std::int64_t consecutive = 0;
    for (const Case& c : std::vector<Case>{
             {Update::failed(link, Reason::httpStatus, "403"), Reason::httpStatus, "403", "httpStatus: 403"},
             {Update::failed(link, Reason::webPage, std::nullopt), Reason::webPage, std::nullopt, "webPage"},
             {Update::failed(link, Reason::empty, std::nullopt), Reason::empty, std::nullopt, "empty"},
             {Update::content(link, noNodes, std::nullopt, "\"e2\""), Reason::noUsableNodes, "6 skipped", "noUsableNodes: 6 skipped"},
         }) {
        clockNow = Date{clockNow.timeIntervalSinceReferenceDate + 60};
        auto applied = apply(c.update, profile);
        ++consecutive;
        EXPECT_EQ(applied.report, (Service::Report{Outcome::failed, c.reason, c.detail, 2, 0, 0, 0})) << c.activity;
        EXPECT_FALSE(applied.push.has_value());
        EXPECT_EQ(*contentBytes(profile), kept) << c.activity;
        EXPECT_EQ(profile.secrets(), keptSecrets) << c.activity;
        EXPECT_EQ(profile.pool().members.size(), 2u);
        EXPECT_EQ(profile.failure(), (SubscriptionUpdateFailure{c.reason, c.detail, clockNow, consecutive}));
        EXPECT_EQ(events.back(), "Subscription \"Sub\" Update Failed | " + c.activity);
    }
    auto applied = apply(Update::unchanged(link, std::nullopt), profile);
    EXPECT_EQ(applied.report.outcome, Outcome::unchanged);
    EXPECT_EQ(profile.failure(), std::nullopt) << "an unchanged list clears the failure";
    EXPECT_EQ(profile.content()->fetchedAt, clockNow);
    EXPECT_EQ(events.back(), "Subscription \"Sub\" Updated | unchanged");
}

TEST_F(SubscriptionEditing, AResultOfALinkEditedWhileItWasFetchedIsNotApplied) {
    auto profile = subscription();
    apply(Update::content(link, resultOf({"Old 1"}), std::nullopt, std::nullopt), profile);
    const Bytes kept = *contentBytes(profile);
    profile.setSecrets(SubscriptionSecrets{"https://new.example/t", profile.secrets()->nodes});
    context.save();
    for (const Update& update : {Update::content(link, resultOf({"Other provider"}), std::nullopt, std::nullopt),
                                 Update::unchanged(link, std::nullopt), Update::failed(link, Reason::httpStatus, "404")}) {
        auto applied = apply(update, profile);
        EXPECT_EQ(applied.report.outcome, Outcome::superseded);
        EXPECT_TRUE(events.empty()) << "nothing saved or recorded";
        EXPECT_EQ(*contentBytes(profile), kept);
        EXPECT_EQ(profile.failure(), std::nullopt);
        EXPECT_EQ(profile.secrets()->url, "https://new.example/t");
    }
    EXPECT_EQ(apply(Update::content("https://new.example/t", resultOf({"New 1"}), std::nullopt, std::nullopt), profile).report.outcome,
              Outcome::updated);
}

TEST_F(SubscriptionEditing, TheLegacyItemGoesOnceTheRecordHoldsItsSecrets) {
    auto profile = subscription();
    profile.record().setValue("secretsData", Value{});
    profile.record().setValue("secretsInKeychain", true);
    context.save();
    legacy.items[profile.id()] = SubscriptionSecrets{link, {{"HK 1", "old"}}};

    failingSave = saves + 1;  // the record's own save
    EXPECT_THROW(apply(Update::content(link, resultOf({"HK 1"}), std::nullopt, std::nullopt), profile), EditingSaveFailure);
    EXPECT_TRUE(legacy.removed.empty()) << "an unsaved move keeps the item";
    EXPECT_TRUE(profile.secretsInKeychain());
    EXPECT_EQ(std::find(events.begin(), events.end(), "push routing"), events.end());

    auto applied = apply(Update::content(link, resultOf({"HK 1"}), std::nullopt, std::nullopt), profile);
    EXPECT_EQ(applied.report.outcome, Outcome::updated);
    EXPECT_FALSE(profile.secretsInKeychain());
    EXPECT_EQ(legacy.removed, std::vector<UUID>{profile.id()});
    EXPECT_TRUE(legacy.items.empty());
}

TEST_F(SubscriptionEditing, AFailedSaveRollsBackTheSecretsAndRecordsNothing) {
    auto profile = subscription();
    apply(Update::content(link, resultOf({"HK 1"}), std::nullopt, std::nullopt), profile);
    const auto keptSecrets = profile.secrets();
    failingSave = saves + 1;
    events.clear();
    EXPECT_THROW(Service::apply(Update::content(link, resultOf({"HK 1"}, "new"), std::nullopt, std::nullopt), profile, context,
                                ChangeOrigin::window, dependencies),
                 EditingSaveFailure);
    EXPECT_EQ(profile.secrets(), keptSecrets);
    EXPECT_EQ(events, std::vector<std::string>{"save"});
}

TEST_F(SubscriptionEditing, NoAddress) {
    auto profile = subscription();
    profile.record().setValue("secretsData", Value{});
    context.save();
    auto applied = apply(Update::content(link, resultOf({"HK 1"}), std::nullopt, std::nullopt), profile);
    EXPECT_EQ(applied.report, (Service::Report{Outcome::failed, Reason::noAddress, std::nullopt, 0, 0, 0, 0}));
    EXPECT_EQ(profile.content(), std::nullopt);
}

TEST_F(SubscriptionEditing, NamesChangesAndSummaries) {
    auto first = subscription("Sub A  ");
    auto second = subscription("Sub B");
    EXPECT_NO_THROW(Service::checkName("Sub B", second.id(), context));
    EXPECT_NO_THROW(Service::checkName("sub a", std::nullopt, context)) << "case counts";
    try {
        Service::checkName("Sub A", second.id(), context);
        ADD_FAILURE() << "the name is taken";
    } catch (const Service::Failure& failure) {
        EXPECT_EQ(failure.failureCase(), Service::Failure::Case::nameTaken);
        EXPECT_EQ(failure.existing(), (ExistingObject{first.id(), "Sub A  "}));
    }

    SubscriptionDraft before;
    before.name = "A";
    EXPECT_TRUE(Service::changes(before, before).empty());
    SubscriptionDraft after = before;
    after.name = "B";
    after.settings.intervalHours = 6;
    after.settings.excludeFilter = "Expire";
    after.settings.udp = SubscriptionUDPOverride::on;
    after.settings.userAgent = "secret agent";
    after.outboundInterface = OutboundInterface{"wlp3s0", "Wi-Fi", false};
    EXPECT_EQ(Service::changes(before, after),
              (std::vector<std::string>{"name: A \u2192 B", "interval: 6 h", "exclude: Expire", "UDP: on", "User-Agent: own",
                                        "interface: wlp3s0"}));
    EXPECT_EQ(Service::changes(after, before)[4], "User-Agent: default");
    EXPECT_EQ(Service::summary(before), "every 24 h");
    after.settings.intervalHours = 0;
    after.settings.namePrefix = "[A] ";
    EXPECT_EQ(Service::summary(after), "no automatic update, exclude Expire, prefix [A] , UDP on, via wlp3s0, own User-Agent");
}

} // namespace subscriptioneditingtest
} // namespace muvelo
