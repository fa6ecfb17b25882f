/*
 * Fills a connections model with made-up log rows and saves pictures of the page, the fallback
 * sheet, its start warning and one row's details. The small classes at the top answer what the
 * model and the page ask with fixed values, so nothing is read from a running core or from stored
 * settings. One model serves both page blocks: each changes it through filters, Discovery mode and
 * batches, lets the event loop run, takes the picture and then undoes the change for the next
 * block. A picture that fails makes the final result false, but the later ones are still taken.
 */
#include "app/screenshots/ConnectionPageScreenshots.h"

#include "app/connections/ConnectionDetailsPopover.h"
#include "app/connections/ConnectionsView.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/screenshots/PictureSettling.h"
#include "app/shell/MainActor.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

#include <map>

namespace muvelo {

namespace {

// Nothing leaves the pictures' page: MuveloCore is never asked.
class PictureConnectionsCore final : public ConnectionsViewModel::Core {
public:
    bool isRunning() const override { return false; }
    asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() override { co_return std::vector<ConnectionLogDTO>{}; }
    asio::awaitable<void> setLogging(bool) override { co_return; }
    asio::awaitable<void> setDiscoveryMode(bool, std::optional<OutboundReference>, std::optional<Date>) override { co_return; }
};
// The setters drop what they are given, so the getters answer the same however often the model
// switches Discovery on and off: logging is on and no fallback is stored.
class PictureConnectionsSettings final : public ConnectionsViewModel::Settings {
public:
    std::optional<bool> loggingEnabled() const override { return true; }
    void setLoggingEnabled(bool) override {}
    std::optional<std::string> discoveryFallbackKind() const override { return std::nullopt; }
    std::optional<std::string> discoveryFallbackProxyID() const override { return std::nullopt; }
    void setDiscoveryFallback(const std::string&, const std::optional<std::string>&) override {}
};
class PictureConnectionsSources final : public ConnectionAppLabel::Sources {
public:
    // Knows the four apps below and no others. Rows from curl, wget or the python script get
    // nullopt here, so the pictures also show apps that could not be resolved to a name.
    std::optional<ResolvedApp> resolveApp(const std::string& identifier) override {
        static const std::map<std::string, std::string> names{{"org.mozilla.firefox", "Firefox"},
                                                              {"org.gnome.Epiphany", "Web"},
                                                              {"com.spotify.Client", "Spotify"},
                                                              {"org.telegram.desktop", "Telegram"}};
        const auto found = names.find(identifier);
        if (found == names.end()) return std::nullopt;
        ResolvedApp app;
        app.bundleID = identifier;
        app.name = found->second;
        app.type = ResolvedApp::Type::app;
        return app;
    }
    ConnectionAppLabel::PathKind pathKind(const std::string&) override { return {}; }
};
class PictureRules final : public ConnectionRuleCatalog {
public:
    // Rule n here has the ID that pictureRows writes into matchedRuleID, which is how a row finds
    // its rule. The first rule is the one with a host pattern, and it must stay first: the details
    // picture takes the front of this list.
    std::vector<Rule> rules() override {
        return {Rule{ruleID(1), {"org.mozilla.firefox", "Firefox", std::nullopt, AppType::app}, "*.example.com",
                     {"Firefox", AppType::app, ConnectionMatchedRule::Mode::proxy, std::nullopt}},
                Rule{ruleID(2), {"curl", "curl", std::string("Fetcher"), AppType::cli}, std::nullopt,
                     {"Fetcher", AppType::cli, ConnectionMatchedRule::Mode::proxy, std::string("/usr/bin/curl")}},
                Rule{ruleID(3), {"com.spotify.Client", "Spotify", std::nullopt, AppType::app}, std::nullopt,
                     {"Spotify", AppType::app, ConnectionMatchedRule::Mode::block, std::nullopt}}};
    }
    // Takes a single digit only: 3 gives 00000003-0000-4000-8000-000000000000, while 10 would make
    // the first group nine characters long. The parsed result is dereferenced unchecked, so the
    // text has to be a valid UUID.
    static UUID ruleID(int n) { return *UUID::fromString("0000000" + std::to_string(n) + "-0000-4000-8000-000000000000"); }
};

// The pictures' configuration defaults to block: Discovery follows it without a sheet.
class PictureFallbacks final : public ConnectionDiscoveryFallbacks {
public:
    std::vector<DiscoveryFallbackChoice::Proxy> offeredProxies() override { return {}; }
    bool defaultLeadsToDirect() override { return false; }
    // Answers from `names`, which the caller fills before it makes the page; an ID that is not in
    // the map has no name. The first page block leaves the map empty.
    std::optional<std::string> entryName(const UUID& id) override {
        const auto found = names.find(id);
        return found == names.end() ? std::nullopt : std::optional(found->second);
    }
    DiscoveryFallbackSheet::Confirmation& confirmation() override { return alert_; }
    std::map<UUID, std::string> names;

private:
    DiscoveryFallbackSheet::AlertConfirmation alert_;
};

// Rows without a rule still offer Add Rule in the pictures, but using it changes nothing.
class PictureNoAdding final : public ConnectionRuleAdding {
public:
    void addRule(QWidget*, const std::string&, const std::optional<std::string>&) override {}
};

// 50 rows of mixed outcomes, newest first, a second apart.
std::vector<ConnectionLogDTO> pictureRows(Date now) {
    using Action = ConnectionLogDTO::ConnectionAction;
    // Row 0 is the newest and row 49 is 49 seconds older. The case is picked by i % 8, so cases 0
    // and 1 come up seven times and the other six cases six times each.
    std::vector<ConnectionLogDTO> rows;
    for (int i = 0; i < 50; ++i) {
        ConnectionLogDTO log;
        log.id = UUID::random();
        log.timestamp = now.addingTimeInterval(-i);
        // Rows 3, 10, 17, 24, 31, 38 and 45 are UDP. Since 7 and 8 share no factor these fall on
        // different cases (3, 2, 1, 0, 7, 6, 5), so the protocol is not tied to one app.
        log.protocolType = i % 7 == 3 ? "UDP" : "TCP";
        switch (i % 8) {
        // The destination stays an address; the host name is known only from the DNS lookup, which
        // was answered with a fake address.
        case 0:
            log.bundleID = "org.mozilla.firefox";
            log.destination = "93.184.215.14:443";
            log.dnsLookup = DNSLookupRecord{"www.example.com", "A", DNSLookupRecord::Answer::fakeAddress("198.18.0.7")};
            log.action = Action::proxy;
            log.proxyName = "dante";
            log.matchedRuleID = PictureRules::ruleID(1);
            log.matchLevel = "Level 3";
            log.dnsResolution = DNSResolutionType::remote;
            break;
        case 1:
            log.bundleID = "curl";
            log.appPath = "/usr/bin/curl";
            log.destination = "203.0.113.10:80";
            log.action = Action::proxy;
            log.proxyName = "dante";
            log.proxyGroups = "Auto";
            log.matchedRuleID = PictureRules::ruleID(2);
            log.matchLevel = "Level 0";
            break;
        case 2:
            log.bundleID = "com.spotify.Client";
            log.destination = "35.186.224.25:4070";
            log.action = Action::block;
            log.matchedRuleID = PictureRules::ruleID(3);
            log.matchLevel = "Level 3";
            break;
        // No matchedRuleID, as in cases 5, 6 and 7: these are the rows that offer Add Rule in
        // Discovery.
        case 3:
            log.bundleID = "org.telegram.desktop";
            log.destination = "149.154.167.51:443";
            log.action = Action::direct;
            log.matchLevel = "Level 5";
            log.directEntryName = "Direct";
            break;
        // The first row of this case is row 4, which the details picture picks by its index.
        // Moving the case changes what that picture shows.
        case 4:
            log.bundleID = "org.mozilla.firefox";
            log.destination = "1.1.1.1:443";
            log.sniHostname = "cloudflare-dns.com";
            log.action = Action::failed;
            log.failureReason = ConnectionLogDTO::FailureReason::proxyTimedOut;
            log.proxyName = "dante";
            log.matchedRuleID = PictureRules::ruleID(1);
            log.matchLevel = "Filter Miss";
            break;
        // A lookup answered with no such name, so there was no connection and the destination is a
        // dash. The app is a script, named by interpreter and path, with a parent app that the
        // sources can resolve.
        case 5:
            log.bundleID = "python3:/home/user/sync/main.py";
            log.parentBundleID = "org.gnome.Epiphany";
            log.appPath = "/usr/bin/python3";
            log.destination = "-";
            log.action = Action::answeredLocally;
            log.dnsLookup = DNSLookupRecord{"tracker.example", "AAAA", DNSLookupRecord::Answer::noSuchName()};
            break;
        // The action is direct although a proxy was tried: directFallbackReason keeps why the
        // proxy was given up.
        case 6:
            log.bundleID = "org.gnome.Epiphany";
            log.destination = "198.51.100.20:443";
            log.sniHostname = "news.example.org";
            log.action = Action::direct;
            log.directFallbackReason = ConnectionLogDTO::FailureReason::proxyConnectFailed;
            log.matchLevel = "Discovery Fallback";
            log.dnsResolution = DNSResolutionType::local;
            break;
        default:
            log.bundleID = "wget";
            log.appPath = "/usr/bin/wget";
            log.destination = "192.0.2.44:443";
            log.sniHostname = "mirror.example.net";
            log.action = Action::proxy;
            log.proxyName = "exit";
            log.frontProxies = "front";
            log.matchLevel = "Level 5";
            break;
        }
        rows.push_back(std::move(log));
    }
    return rows;
}

// Shows the widget only the first time, so one page can be pictured repeatedly in different
// states. The rounds of events let changes already queued by the model reach the widget before the
// picture is taken.
bool saveConnectionPicture(QWidget& widget, const QDir& folder, const QString& name) {
    if (!widget.isVisible()) widget.show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    return saveSettledPicture(widget, folder, name);
}

// The warning Confirm asks before Discovery starts, saved and then cancelled. It runs a loop of its own
// until answered: a timer on that loop finds it, saves it and answers it.
bool saveStartWarning(DiscoveryFallbackSheet& sheet, const QDir& folder, const QString& name) {
    // Both flags live on this stack frame and the timer's handler refers to them. That holds
    // because the timer is a local too and is stopped as soon as confirmChoice returns.
    bool saved = false;
    bool answered = false;
    QElapsedTimer waited;
    waited.start();
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, &sheet, [&] {
        // Finds the warning only as a child of the sheet, at any depth.
        auto* warning = sheet.findChild<QMessageBox*>();
        // After 10 seconds the polling ends whatever was found. With no warning by then, `saved`
        // stays false and the function reports failure; one that exists but is not visible is
        // still saved and rejected, so that confirmChoice can return.
        const bool late = waited.elapsed() > 10'000;
        if (answered || ((warning == nullptr || !warning->isVisible()) && !late)) return;
        // The timer is stopped and `answered` set before events run again below. Otherwise a tick
        // delivered during that wait would enter this handler a second time and save and reject
        // the same warning twice.
        look.stop();
        answered = true;
        if (warning == nullptr) return;
        processEventsFor(300);
        saved = saveSettledPicture(*warning, folder, name);
        warning->reject();
    });
    look.start();
    // Blocks until the warning is answered, so the timer has to be running before this call.
    sheet.confirmChoice();
    look.stop();
    // Cancelled, the sheet stays open with its choice.
    return saved && sheet.isVisible();
}

} // namespace

namespace {

// The model builds a batch over a few turns of the main queue.
void builtBatches(const ConnectionsViewModel& model) {
    // Gives up after 1000 rounds without reporting it, so a model that never finishes cannot hang
    // the run; the picture then shows whatever rows were built.
    for (int turn = 0; turn < 1000 && model.isBuilding(); ++turn) QApplication::processEvents();
}

} // namespace

// Must run on the main thread with a QApplication in place. The model works on the current main
// actor's executor, so its work moves on only while events are processed here.
bool saveConnectionPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock) {
    auto core = std::make_shared<PictureConnectionsCore>();
    PictureConnectionsSettings settings;
    PictureConnectionsSources sources;
    PictureRules rules;
    MainActor actor = MainActor::current();
    EncryptedDNSDetector detector(clock);
    ConnectionsViewModel model(core, settings, sources, detector, actor.executor(), actor.executor(), clock, "com.ravik.Muvelo");
    const std::vector<ConnectionLogDTO> rows = pictureRows(clock.wallNow());
    // Batches are handed over oldest first, the reverse of pictureRows: row 49 goes in first and
    // row 0 last.
    model.takeBatch(std::vector<ConnectionLogDTO>(rows.rbegin(), rows.rend()));
    builtBatches(model);

    bool saved = true;
    {
        PictureNoAdding adding;
        PictureFallbacks fallbacks;
        // Declared after the objects it is given, so it is destroyed before them. The model lives
        // outside the block and outlasts the page.
        ConnectionsView page(model, rules, adding, fallbacks);
        page.resize(1000, 720);
        // The save stands on the left of the && so that it runs even when an earlier picture
        // failed; the other way round, one failure would skip the pictures after it.
        saved = saveConnectionPicture(page, folder, "connections-page" + suffix) && saved;
        ConnectionSearchFilters filters;
        filters.commit("example");
        // Applies to the next commit only if set before it: "example" goes in under the default
        // kind, "wget" as a term that must not match.
        filters.nextKind = ConnectionSearchTerm::Kind::doesNotContain;
        filters.commit("wget");
        model.setFilters(filters);
        saved = saveConnectionPicture(page, folder, "connections-search" + suffix) && saved;
        // Clears the search, which would otherwise still hide rows in the Discovery pictures
        // below.
        model.setFilters({});
        // Discovery on: the log starts afresh, and rows without a rule offer Add Rule.
        model.setDiscoveryMode(true);
        // The picture after this needs the emptied log, so the mode change is let through before
        // any new batch is handed over.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        saved = saveConnectionPicture(page, folder, "connections-discovery-empty" + suffix) && saved;
        model.takeBatch(std::vector<ConnectionLogDTO>(rows.rbegin(), rows.rend()));
    builtBatches(model);
        saved = saveConnectionPicture(page, folder, "connections-discovery" + suffix) && saved;
        // The next block turns Discovery on again with a proxy fallback, so it has to start from a
        // model that is out of Discovery.
        model.setDiscoveryMode(false);
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }
    {
        // Discovery with a proxy as its fallback (its chip, Change and the countdown) and the warning for
        // an app with a host-name rule that resolves over encrypted DNS.
        PictureNoAdding adding;
        PictureFallbacks fallbacks;
        const UUID tokyo = UUID::random();
        // The chip can show a name only if the ID confirmed below is in this map, so the same
        // `tokyo` is used for both.
        fallbacks.names = {{tokyo, "Tokyo"}};
        model.setDiscoveryMode(true);
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        // Given after Discovery has started and its events have run, as the fallback belongs to
        // the mode that is on.
        model.confirmDiscoveryFallback(DiscoveryFallbackKind::proxy, tokyo);
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        for (int i = 0; i < 2; ++i) {
            ConnectionLogDTO resolver;
            resolver.id = UUID::random();
            resolver.timestamp = clock.wallNow();
            // The same app as in rule 1, the one with a host pattern: the warning needs both the
            // rule and the encrypted lookups. Port 853 is DNS over TLS.
            resolver.bundleID = "org.mozilla.firefox";
            resolver.protocolType = "TCP";
            resolver.destination = "9.9.9.9:853";
            detector.ingest(resolver);
        }
        model.takeBatch(std::vector<ConnectionLogDTO>(rows.rbegin(), rows.rend()));
        builtBatches(model);
        // Made in the state it shows: a page never on screen lays out its banners only when first drawn.
        ConnectionsView page(model, rules, adding, fallbacks);
        page.resize(1000, 720);
        saved = saveConnectionPicture(page, folder, "connections-discovery-fallback" + suffix) && saved;
        model.setDiscoveryMode(false);
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }
    {
        // The fallback sheet, opened on a proxy choice.
        DiscoveryFallbackSheet::AlertConfirmation alert;
        const UUID tokyo = UUID::random();
        // Two proxies to choose from, with the first already chosen by its ID. `alert` is declared
        // earlier so that it outlives the sheet.
        DiscoveryFallbackSheet sheet({{tokyo, "Tokyo"}, {UUID::random(), "Frankfurt"}}, DiscoveryFallbackKind::proxy, tokyo, alert);
        saved = saveConnectionPicture(sheet, folder, "connections-fallback-sheet" + suffix) && saved;
        // Needs the sheet on screen, which the picture before it saw to: the result also depends
        // on the sheet still being visible after the warning is cancelled.
        saved = saveStartWarning(sheet, folder, "alert-discovery-start" + suffix) && saved;
        sheet.hide();
    }
    {
        // Index 4 is the first failed row: a TCP connection through "dante" that timed out, four
        // seconds before the newest.
        const ConnectionLogDTO& failed = rows.at(4);
        QWidget holder;
        auto* layout = new QVBoxLayout(&holder);
        // Copied out of the list, because the temporary rules are gone at the end of this
        // statement. It is rule 1, the rule that row 4 names in matchedRuleID.
        std::optional<ConnectionMatchedRule> rule = PictureRules().rules().front().shown;
        // Owned by `holder`, which deletes it when the block ends.
        layout->addWidget(new ConnectionDetailsView(ConnectionDetails(failed, 1), rule, &holder));
        saved = saveConnectionPicture(holder, folder, "connections-details" + suffix) && saved;
    }
    return saved;
}

} // namespace muvelo
