#pragma once

// What the nodes sheet shows of one subscription, read live from the store: the pool's members with
// their kind, address and UDP mark, the mark of a node that does not check its server's certificate,
// the search, the latency cells over the app's tester and Test All, each node's delivery health, the
// counts of nodes left out, and
// the entries of the last list that did not become nodes, each with its reason. It tells the sheet
// when any of it may read otherwise: a store save, a test starting or ending, a new search. Main actor
// only.

#ifndef Q_MOC_RUN
#include "app/entities/SubscriptionProfile.h"
#include "app/shell/AppLanguage.h"
#include "app/testing/LatencyReading.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/store/ModelContext.h"
#endif

#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace muvelo {

struct SubscriptionNodeRow {
    UUID id;
    QString name;
    QString kind;
    QString address;  // host:port
    bool udp = false;
    // TLS without any check of the server's certificate (no pin stands in for it).
    bool unverified = false;
};

// A node's latency cell: "…" while under test, the last result's text and hint, or nothing.
struct SubscriptionNodeLatency {
    QString text;
    QString hint;
    // What the latency cell draws (its dot and its colours) and its detail tells; none while under test
    // or without a result.
    std::optional<LatencyReading> reading{};
    friend bool operator==(const SubscriptionNodeLatency&, const SubscriptionNodeLatency&) = default;
};

class ProxyLatencyTester;
class ProxyHealthMonitor;

// A node's health dot: none without a reading, else green when it delivers well and orange otherwise.
enum class SubscriptionNodeHealth { none, healthy, unhealthy };

struct SubscriptionSkippedRow {
    QString name;  // "—" without one
    QString type;  // empty without one
    QString reason;
};

class SubscriptionNodesModel : public QObject {
    Q_OBJECT
public:
    // `latency`: the app's tester, which outlives the model; its tests run on after the sheet closes.
    // `health`: the app's delivery health readings, which outlive it too.
    SubscriptionNodesModel(platform::store::ModelContext& context, UUID subscription, ProxyLatencyTester& latency,
                           const ProxyHealthMonitor& health, QObject* parent = nullptr);

    const UUID& subscriptionID() const noexcept { return subscription_; }
    // Empty when the subscription is gone.
    QString title() const;
    const QString& search() const noexcept { return search_; }
    void setSearch(const QString& search);
    // Pool order; a query (blanks trimmed) keeps the members whose name or host holds it, in any case.
    std::vector<SubscriptionNodeRow> rows(const QString& search) const;
    // The rows of the search typed.
    std::vector<SubscriptionNodeRow> rows() const { return rows(search_); }
    SubscriptionNodeLatency latency(const UUID& node, AppLanguage::Case language) const;
    SubscriptionNodeHealth health(const UUID& node) const;
    // Every member of the pool, shown or not; none when the subscription is gone.
    std::vector<UUID> memberIDs() const;
    // At least one member, and none of the pool under test.
    bool canTestAll() const;
    // Tests every member of the pool, whatever the search shows, without waiting.
    void testAll();
    std::vector<QString> countLines(AppLanguage::Case language) const;
    std::vector<SubscriptionSkippedRow> skipped(AppLanguage::Case language) const;
    std::optional<QString> skippedFooter(AppLanguage::Case language) const;

    static QString unverifiedMark(AppLanguage::Case language);
    static QString unverifiedHelp(AppLanguage::Case language);

signals:
    void changed();

private:
    std::optional<SubscriptionProfile> stored() const;

    platform::store::ModelContext& context_;
    UUID subscription_;
    ProxyLatencyTester& latency_;
    const ProxyHealthMonitor& health_;
    QString search_;
    platform::runtime::NotificationCenter::Observation saves_;
};

} // namespace muvelo
