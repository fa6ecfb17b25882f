/*
 * Answers the questions of a node list by reading the subscription record afresh on each call, so
 * no list data is kept here and a record that has gone yields empty answers. Rows and counts come
 * from the profile's pool, the skipped entries from its content, and latency and health are looked
 * up by node id in the tester and the monitor. Saves, tester and monitor events and a new search
 * text all end in the one signal `changed`, after which a view is expected to ask again.
 */
#include "app/subscriptions/SubscriptionNodesModel.h"

#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionPool.h"
#include "app/proxies/ProxyHealthReading.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"
#include "app/subscriptions/SubscriptionDraft.h"
#include "app/testing/LatencyReading.h"
#include "app/testing/ProxyHealthMonitor.h"
#include "app/testing/ProxyLatencyTester.h"
#include "platform/runtime/Task.h"
#include "platform/store/Predicate.h"

namespace muvelo {

namespace {

QString nodesText(std::string_view key, AppLanguage::Case language) { return AppLanguage::localized(key, language); }

// A pinned certificate or public key counts as a check even when ordinary verification is off: the
// flag set with a certificate hash present gives false, the flag set with both hashes absent gives
// true.
bool skipsChecks(const SubscriptionNode& node) {
    const auto& tls = node.tls;
    return tls.skipsCertificateVerification && !tls.certificateSHA256 && !tls.publicKeySHA256;
}

} // namespace

SubscriptionNodesModel::SubscriptionNodesModel(platform::store::ModelContext& context, UUID subscription, ProxyLatencyTester& latency,
                                               const ProxyHealthMonitor& health, QObject* parent)
    : QObject(parent), context_(context), subscription_(subscription), latency_(latency), health_(health) {
    // Tests starting and ending, new results, network changes and health reports change the cells.
    connect(&latency_, &ProxyLatencyTester::changed, this, &SubscriptionNodesModel::changed);
    connect(&health_, &ProxyHealthMonitor::healthChanged, this, &SubscriptionNodesModel::changed);
    // The callback is given the main actor's executor because `changed` leads straight into widget
    // code. It captures `this`, so the observation is held as a member of the model.
    saves_ = storeDidSavePublisher(PersistenceStack::configurationEntityNames(), [this] { emit changed(); },
                                   MainActor::current().executor());
}

void SubscriptionNodesModel::setSearch(const QString& search) {
    // Setting the text already held emits nothing, which spares the view a full redraw.
    if (search == search_) return;
    search_ = search;
    emit changed();
}

// The one way to the record for the methods below. A fetch that throws reads the same as a
// subscription that is gone, so callers have a single empty case to handle and none of them sees a
// store error from the fetch.
std::optional<SubscriptionProfile> SubscriptionNodesModel::stored() const {
    try {
        auto found = context_.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile,
                                                                     platform::store::Predicate::equal("id", subscription_), {}, 1));
        // A record deleted in the context can still be handed out as an object, so it is tested
        // before being wrapped.
        if (found.empty() || found.front()->isDeleted()) return std::nullopt;
        return SubscriptionProfile(found.front());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString SubscriptionNodesModel::title() const {
    auto profile = stored();
    return profile ? QString::fromStdString(profile->name()) : QString();
}

std::vector<UUID> SubscriptionNodesModel::memberIDs() const {
    std::vector<UUID> ids;
    auto profile = stored();
    if (!profile) return ids;
    for (const auto& member : profile->pool().members) ids.push_back(member.id);
    return ids;
}

std::vector<SubscriptionNodeRow> SubscriptionNodesModel::rows(const QString& search) const {
    std::vector<SubscriptionNodeRow> rows;
    auto profile = stored();
    if (!profile) return rows;
    // `raw` is a named local because the string view made from it on the next line points into its
    // bytes.
    const QByteArray raw = search.toUtf8();
    // A query of blanks only becomes empty here and so filters nothing out.
    const QString query = QString::fromStdString(trimmedOfBlanks(std::string_view(raw.constData(), std::size_t(raw.size()))));
    for (const auto& member : profile->pool().members) {
        SubscriptionNodeRow row;
        row.id = member.id;
        row.name = QString::fromStdString(member.name);
        const QString host = QString::fromStdString(member.node.host);
        // Name and host are each enough for a match: " jp " is trimmed to "jp" and keeps a node
        // named "JP 2" whatever its host. The port is not searched, so "443" does not find a node
        // by its port.
        if (!query.isEmpty() && !row.name.contains(query, Qt::CaseInsensitive) && !host.contains(query, Qt::CaseInsensitive)) {
            continue;
        }
        row.kind = QString::fromUtf8(displayName(member.node.type));
        // An IPv6 host is bracketed, so its port is not read as the last of its groups.
        row.address = (host.contains(':') ? '[' + host + ']' : host) + ':' + QString::number(member.node.port);
        row.udp = member.carriesUDP;
        row.unverified = skipsChecks(member.node);
        rows.push_back(std::move(row));
    }
    return rows;
}

SubscriptionNodeLatency SubscriptionNodesModel::latency(const UUID& node, AppLanguage::Case language) const {
    // A running test comes before a stored result, so a node tested again shows the ellipsis and
    // not its previous figure. This answer has no reading, which is how the view knows to draw
    // plain text.
    if (latency_.testingIDs().contains(node)) return {QStringLiteral("\u2026"), QString()};
    const auto found = latency_.results().find(node);
    if (found == latency_.results().end()) return {};
    // The result is read together with the tester's current network generation, so a result from
    // an earlier network can be told from a fresh one.
    const LatencyReading reading = LatencyReading::of(found->second, latency_.currentNetworkGeneration());
    return {reading.cellText(language), reading.hintText(language), reading};
}

SubscriptionNodeHealth SubscriptionNodesModel::health(const UUID& node) const {
    const auto found = health_.health().find(node);
    if (found == health_.health().end()) return SubscriptionNodeHealth::none;
    // Two states are made of the grades: good is healthy, and whatever else the grade says is
    // unhealthy.
    return ProxyHealthReading::grade(found->second) == ProxyHealthGrade::good ? SubscriptionNodeHealth::healthy
                                                                               : SubscriptionNodeHealth::unhealthy;
}

bool SubscriptionNodesModel::canTestAll() const {
    const std::vector<UUID> members = memberIDs();
    // Without this test an empty pool would pass the loop below and count as ready.
    if (members.empty()) return false;
    for (const UUID& id : members) {
        if (latency_.testingIDs().contains(id)) return false;
    }
    return true;
}

void SubscriptionNodesModel::testAll() {
    // Asked again here, since a click can arrive before the button has followed the latest change.
    if (!canTestAll()) return;
    platform::runtime::Task<void>::spawn(MainActor::current().executor(), latency_.testEntries(memberIDs()));
}

// Gives up to two lines, the pool's first and then the content's; none at all when neither has
// something to report.
std::vector<QString> SubscriptionNodesModel::countLines(AppLanguage::Case language) const {
    std::vector<QString> lines;
    auto profile = stored();
    if (!profile) return lines;
    const SubscriptionPool pool = profile->pool();
    // One sentence carries both counts, so it appears when either is above zero and may then show
    // the other as 0.
    if (pool.filteredOut + pool.overLimit > 0) {
        // QString::arg fills the lowest marker left. With 3 filtered out, the plural's %1 becomes
        // 3 here, leaving %2 and %3 for the two values below; the singular has its 1 written out
        // and gives them %1 and %2. A translation has to keep the same markers.
        const QString leftOut = pool.filteredOut == 1
                                    ? nodesText("1 node left out by the filters, %1 past the limit of %2.", language)
                                    : nodesText("%1 nodes left out by the filters, %2 past the limit of %3.", language)
                                          .arg(pool.filteredOut);
        lines.push_back(leftOut.arg(pool.overLimit).arg(qint64(SubscriptionPool::memberLimit)));
    }
    if (auto content = profile->content(); content && content->nodesNotKept) {
        // Filled in the same two steps: for 5 nodes the plural turns %1 into 5 and leaves %2 for
        // the last value, which the singular takes as its %1.
        const QString notKept =
            *content->nodesNotKept == 1
                ? nodesText("1 more node was not kept: a subscription keeps %1, those its filters keep first.", language)
                : nodesText("%1 more nodes were not kept: a subscription keeps %2, those its filters keep first.", language)
                      .arg(*content->nodesNotKept);
        lines.push_back(notKept.arg(10000));
    }
    return lines;
}

std::vector<SubscriptionSkippedRow> SubscriptionNodesModel::skipped(AppLanguage::Case language) const {
    std::vector<SubscriptionSkippedRow> rows;
    auto profile = stored();
    if (!profile) return rows;
    auto content = profile->content();
    if (!content) return rows;
    for (const auto& entry : content->skipped) {
        // A missing name becomes a dash so the row is still visible as an entry; a missing type
        // stays blank.
        rows.push_back({entry.name ? QString::fromStdString(*entry.name) : QStringLiteral("\u2014"),
                        entry.type ? QString::fromStdString(*entry.type) : QString(),
                        SubscriptionTexts::message(entry.reason, language)});
    }
    return rows;
}

std::optional<QString> SubscriptionNodesModel::skippedFooter(AppLanguage::Case language) const {
    auto profile = stored();
    if (!profile) return std::nullopt;
    auto content = profile->content();
    // The sentence speaks of "more" skipped nodes, so it needs listed ones above it as well as a
    // count of those not listed.
    if (!content || content->skipped.empty() || !content->skippedNotListed) return std::nullopt;
    if (*content->skippedNotListed == 1) return nodesText("1 more skipped node is not listed.", language);
    return nodesText("%1 more skipped nodes are not listed.", language).arg(*content->skippedNotListed);
}

QString SubscriptionNodesModel::unverifiedMark(AppLanguage::Case language) {
    return nodesText("Certificate not checked", language);
}

QString SubscriptionNodesModel::unverifiedHelp(AppLanguage::Case language) {
    return nodesText("This node does not check its server's certificate: anyone on the way can pose as the server and read "
                     "or change its traffic. Use it only if your provider says why.",
                     language);
}

} // namespace muvelo
