/*
 * Runs the reset as one chain of continuations: the proxy-health verdicts are taken, logged and
 * recorded row by row, then the remaining steps run in a fixed order, and the caller's
 * continuation comes last. A shared run object carries the steps, the reason and the rows, and
 * each pending continuation holds it, so nothing else has to keep the reset alive. A step that
 * never calls its continuation halts the chain there.
 */
#include "extension/provider/NetworkStateReset.h"

#include "shared/logging/PubLog.h"
#include "shared/runtime/UnsetHooks.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace muvelo {

// Works on its own copy, so the names can be moved out. Sorting first makes the rows' order
// independent of the order the entries came in.
std::vector<ProxyHealthResetReport::Row> ProxyHealthResetReport::rowsOf(std::vector<Entry> entries, Kind kind) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.proxyID.uuidString() < b.proxyID.uuidString(); });
    std::vector<Row> rows;
    rows.reserve(entries.size());
    for (auto& entry : entries) rows.push_back(Row{kind, std::move(entry.proxyName), entry.cooldown});
    return rows;
}

std::optional<std::string> ProxyHealthResetReport::logLine() const {
    if (rows.empty()) return std::nullopt;
    const auto udp = std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.kind == Kind::udpRelay; });
    // Whatever is not UDP counts as IPv6: 3 rows with 2 UDP ones give "2 UDP and 1 IPv6". A third
    // kind would need its own count.
    const auto ipv6 = static_cast<std::ptrdiff_t>(rows.size()) - udp;
    return "Cleared " + std::to_string(udp) + " UDP and " + std::to_string(ipv6) + " IPv6 proxy-health verdict(s): " + reason;
}

namespace {

// Runs the steps from `index` on, each after the previous one said it was done.
struct NetworkResetRun : std::enable_shared_from_this<NetworkResetRun> {
    NetworkStateResetSteps steps;
    std::string reason;
    std::function<void()> done;
    std::vector<ProxyHealthResetReport::Row> rows;

    // Hands out rows[index] by reference: the run owns the rows and the continuation owns the run,
    // so the reference holds while the continuation is held. Past the last row, or with no
    // recorder set, the chain goes on to the steps.
    void recordRows(std::size_t index) {
        if (index >= rows.size() || !steps.recordClearedVerdict) {
            runSteps(0);
            return;
        }
        auto self = shared_from_this();
        steps.recordClearedVerdict(rows[index], reason, [self, index] { self->recordRows(index + 1); });
    }

    void runSteps(std::size_t index) {
        // Unset steps are passed over: with only closeDNSChannels set, index 0 advances to 3, and
        // the continuation's call from 4 finds nothing more and finishes.
        const NetworkStateResetSteps::Step* order[] = {&steps.dropGroupTestResults, &steps.clearDeliverySamples,
                                                       &steps.clearObservedResolvers, &steps.closeDNSChannels,
                                                       &steps.letSessionPoolsGo};
        while (index < std::size(order) && !*order[index]) ++index;
        if (index >= std::size(order)) {
            PubLog::lifecycle().info("Network-scoped state reset (" + reason +
                                     "): delivery samples, observed resolvers and DNS-over-TCP connections dropped");
            done();
            return;
        }
        auto self = shared_from_this();
        (*order[index])([self, index] { self->runSteps(index + 1); });
    }
};

} // namespace

std::vector<std::string> NetworkStateResetSteps::unsetHooks() const {
    using namespace hooks;
    // Names are spelled by hand beside their members, so a hook added to the struct needs an entry
    // here too.
    return unset<NetworkStateResetSteps>(
        "NetworkStateResetSteps",
        std::array{hook("takeProxyHealth", takeProxyHealth), hook("recordClearedVerdict", recordClearedVerdict),
                   hook("dropGroupTestResults", dropGroupTestResults), hook("clearDeliverySamples", clearDeliverySamples),
                   hook("clearObservedResolvers", clearObservedResolvers), hook("closeDNSChannels", closeDNSChannels),
                   hook("letSessionPoolsGo", letSessionPoolsGo)});
}

void networkStateReset(const NetworkStateResetSteps& steps, std::string reason, std::function<void()> done) {
    auto run = std::make_shared<NetworkResetRun>();
    // Copied, since the chain may still be running when the caller's `steps` are gone.
    run->steps = steps;
    run->reason = std::move(reason);
    // Never left empty, so runSteps can call it unchecked.
    run->done = done ? std::move(done) : [] {};
    if (!steps.takeProxyHealth) {
        run->runSteps(0);
        return;
    }
    steps.takeProxyHealth([run](std::vector<ProxyHealthResetReport::Entry> udp, std::vector<ProxyHealthResetReport::Entry> ipv6) {
        ProxyHealthResetReport report;
        report.reason = run->reason;
        report.rows = ProxyHealthResetReport::rowsOf(std::move(udp), ProxyHealthResetReport::Kind::udpRelay);
        auto ipv6Rows = ProxyHealthResetReport::rowsOf(std::move(ipv6), ProxyHealthResetReport::Kind::ipv6);
        report.rows.insert(report.rows.end(), ipv6Rows.begin(), ipv6Rows.end());
        if (auto line = report.logLine()) PubLog::lifecycle().info(*line);
        run->rows = std::move(report.rows);
        run->recordRows(0);
    });
}

} // namespace muvelo
