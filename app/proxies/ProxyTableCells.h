#pragma once

// The proxies table's rows and cells: the rows over the page model's filtered entries (each cell's text,
// tool tip and latency hint, and the redraw of only the cells a latency result changed) and the
// delegate that draws the cells that are more than text (the kind's badge, the marks, the readings and
// the actions' three buttons).

#include "app/proxies/ProxyColumn.h"
#include "app/proxies/ProxyHealthReading.h"
#include "app/proxies/ProxyListModel.h"
#include "app/shell/AppLanguage.h"
#include "app/testing/LatencyReading.h"
#include "app/uikit/ListTablePage.h"

#include <map>
#include <optional>

class QStyledItemDelegate;

namespace muvelo {

namespace proxytable {

// The actions cell's three buttons: their side, the gap between them and the column they are centred in.
inline constexpr int actionSize = 22;
inline constexpr int actionGap = 12;
inline constexpr int actionsColumnWidth = 100;
inline constexpr const char* rowsMimeType = "application/x-muvelo-proxy-rows";

QString text(std::string_view key);

// The row's marks of the auth column: credentials, certificate checks off, host-key checks off.
struct AuthMarks {
    bool credentials = false;
    bool certificateOff = false;
    bool hostKeyOff = false;
    bool locked = false;  // a secret it needs is locked in the secret store
};
AuthMarks authMarks(const ProxyServerProfile& server);

// The lock the name cell shows at its trailing edge for a proxy whose secret is locked: shown in the
// row a user sees by default, whichever columns are chosen, and named for a screen reader.
inline constexpr int nameLockWidth = 22;
bool showsNameLock(const ProxyPageEntry& entry);

} // namespace proxytable

// The table's rows over the page model's filtered entries, one column per fitted column.
class ProxyTableModel final : public ListTableModel<ProxyColumn> {
public:
    explicit ProxyTableModel(ProxyListModel& model, QObject* parent) : ListTableModel(proxytable::rowsMimeType, parent), model_(model) {}

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : int(model_.filteredEntries().size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || std::size_t(index.row()) >= model_.filteredEntries().size()) return {};
        const ProxyPageEntry& entry = model_.filteredEntries()[std::size_t(index.row())];
        // A record deleted elsewhere shows an empty row until the list refreshes.
        if (entry.isDetached()) return {};
        const ProxyColumn column = columns_[std::size_t(index.column())];
        const auto* server = std::get_if<ProxyServerProfile>(&entry.record);
        if (role == Qt::TextAlignmentRole) {
            return column == ProxyColumn::name ? int(Qt::AlignLeft | Qt::AlignVCenter) : int(Qt::AlignCenter);
        }
        if (role == Qt::DisplayRole) return text(entry, server, column);
        if (role == Qt::ToolTipRole) return toolTip(entry, server, column);
        if (role == Qt::AccessibleDescriptionRole && column == ProxyColumn::latency) {
            const auto reading = model_.latencyReading(entry.id());
            return reading ? reading->hintText(AppLanguage::currentChoice()) : QString();
        }
        if (column == ProxyColumn::name && proxytable::showsNameLock(entry)) {
            if (role == Qt::AccessibleTextRole) return QString::fromStdString(entry.name()) + ", " + proxytable::text("Locked in the secret store");
            if (role == Qt::AccessibleDescriptionRole) return proxytable::text("Locked in the secret store");
        }
        return {};
    }

    bool reorderingRows() const override { return model_.reordering(); }
    void moveDroppedRows(const std::vector<std::size_t>& offsets, std::size_t destination) override {
        model_.moveEntries(offsets, destination);
    }

    QString text(const ProxyPageEntry& entry, const ProxyServerProfile* server, ProxyColumn column) const {
        switch (column) {
        case ProxyColumn::name: return QString::fromStdString(entry.name());
        case ProxyColumn::server: return server ? QString::fromStdString(server->addressText()) : QString();
        case ProxyColumn::type: return server ? QString::fromUtf8(displayName(server->type()).data()) : proxytable::text("Direct");
        case ProxyColumn::interface: {
            const auto chosen = interfaceOf(entry);
            return chosen ? QString::fromStdString(chosen->displayName) : QString();
        }
        case ProxyColumn::frontProxy: {
            if (!server || !server->frontProxyID()) return {};
            const auto* front = model_.directory().entryWithID(*server->frontProxyID());
            return front ? QString::fromStdString(front->name) : QString();
        }
        case ProxyColumn::latency: {
            if (model_.latency().testingIDs().count(entry.id())) return QStringLiteral("\u2026");
            const auto reading = model_.latencyReading(entry.id());
            return reading ? reading->cellText(AppLanguage::currentChoice()) : QString();
        }
        case ProxyColumn::health: {
            const auto reading = model_.health().health().find(entry.id());
            if (reading == model_.health().health().end()) return {};
            return ProxyHealthReading::valueText(reading->second, AppLanguage::currentChoice());
        }
        case ProxyColumn::auth:
        case ProxyColumn::privateNetwork:
        case ProxyColumn::actions: return {};
        }
        return {};
    }

    QString toolTip(const ProxyPageEntry& entry, const ProxyServerProfile* server, ProxyColumn column) const {
        switch (column) {
        case ProxyColumn::name: return proxytable::showsNameLock(entry) ? proxytable::text("Locked in the secret store") : QString();
        case ProxyColumn::server: return server ? QString::fromStdString(server->addressText()) : QString();
        case ProxyColumn::interface: {
            const auto chosen = interfaceOf(entry);
            if (!chosen) return {};
            if (isConnected(*chosen) == false) return proxytable::text("This network interface isn't connected.");
            const QString shown = QString::fromStdString(chosen->displayName);
            if (chosen->displayName.find(chosen->name) != std::string::npos) return shown;
            return shown + " (" + QString::fromStdString(chosen->name) + ")";
        }
        case ProxyColumn::frontProxy: return text(entry, server, column);
        case ProxyColumn::health: {
            // What the reading is based on; a good reading needs no explanation.
            const auto reading = model_.health().health().find(entry.id());
            if (reading == model_.health().health().end()) return {};
            if (ProxyHealthReading::grade(reading->second) == ProxyHealthGrade::good) return {};
            return ProxyHealthReading::explanation(reading->second, AppLanguage::currentChoice());
        }
        case ProxyColumn::auth: {
            if (!server) return {};
            const proxytable::AuthMarks marks = proxytable::authMarks(*server);
            if (marks.locked) return proxytable::text("Locked in the secret store");
            if (marks.certificateOff) return proxytable::text("Certificate verification is off");
            if (marks.hostKeyOff) return proxytable::text("Host key verification is off");
            return {};
        }
        case ProxyColumn::privateNetwork:
            if (!entry.canReachPrivateNetwork()) return {};
            return server ? proxytable::text("Can reach private networks") : proxytable::text("Private Addresses Also Use This Interface");
        default: return {};
        }
    }

    // After a reset every row is drawn: what its latency cells show then is the base to compare with.
    void rememberLatency() {
        shownLatency_.clear();
        for (const auto& entry : model_.filteredEntries()) shownLatency_[entry.id()] = latencyState(entry.id());
    }
    // Only the latency and test-button cells of rows whose test state or reading moved are drawn again:
    // a Test All over hundreds of rows then costs a few cells per result, not the whole table.
    void latencyChanged() {
        std::vector<int> changed;
        const auto& entries = model_.filteredEntries();
        for (std::size_t row = 0; row < entries.size(); ++row) {
            LatencyState now = latencyState(entries[row].id());
            LatencyState& shown = shownLatency_[entries[row].id()];
            if (shown == now) continue;
            shown = std::move(now);
            changed.push_back(int(row));
        }
        if (changed.empty()) return;
        for (std::size_t column = 0; column < columns().size(); ++column) {
            if (columns()[column] != ProxyColumn::latency && columns()[column] != ProxyColumn::actions) continue;
            // A cleared or stale set changes every row: one span is cheaper than a signal per cell.
            if (changed.size() > 64) {
                emit dataChanged(index(changed.front(), int(column)), index(changed.back(), int(column)));
                continue;
            }
            for (int row : changed) {
                const QModelIndex cell = index(row, int(column));
                emit dataChanged(cell, cell);
            }
        }
    }

    std::optional<OutboundInterface> interfaceOf(const ProxyPageEntry& entry) const {
        return std::visit([](const auto& record) { return record.outboundInterface(); }, entry.record);
    }
    // None while the connected set is not read yet.
    std::optional<bool> isConnected(const OutboundInterface& chosen) const {
        if (!model_.connectedInterfaces()) return std::nullopt;
        return model_.connectedInterfaces()->count(chosen.name) > 0;
    }

    struct LatencyState {
        bool testing = false;
        std::optional<LatencyReading> reading;
        friend bool operator==(const LatencyState&, const LatencyState&) = default;
    };
    LatencyState latencyState(const UUID& entry) const {
        return {model_.latency().testingIDs().count(entry) > 0, model_.latencyReading(entry)};
    }

    ProxyListModel& model_;
    std::map<UUID, LatencyState> shownLatency_;
};

// The delegate of the table's cells over its rows.
QStyledItemDelegate* makeProxyCellDelegate(ProxyTableModel& rows, ProxyListModel& model, QObject* parent);

} // namespace muvelo
