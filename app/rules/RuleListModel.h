#pragma once

// The rules page's model: which configuration it shows (chosen on the page, never switched to), the
// top-level rules of that configuration in the rule order, the search, the column choices, the enable
// switch, the kill switch with its filter's shortfall, the delete with its message and the reorder
// (saved and pushed).

#include "app/rules/DesktopEntryReach.h"
#include "app/rules/RuleListServices.h"
#include "app/uikit/ListColumnPreferences.h"

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/OutboundDirectory.h"
#include "app/store/ModelContainer.h"
#include "platform/runtime/NotificationCenter.h"
#endif

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

class RuleListModel : public QObject {
    Q_OBJECT
public:
    // Why a kill switch is not in effect: the filter is off, or not installed.
    using Shortfall = RuleKillSwitchShortfall;

    RuleListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds, EditingEnvironment& editing,
                  ActiveConfigurationReading& active, RuleKillSwitchFilter& killSwitch,
                  platform::defaults::UserDefaults& defaults, QObject* parent = nullptr);
    ~RuleListModel() override;

    platform::store::ModelContext& context() { return store_->mainContext(); }
    ModelContainer& container() { return *store_; }
    const OutboundDirectory& directory() const { return outbounds_.directory(); }
    ListColumnPreferences& columns() noexcept { return columns_; }
    RuleKillSwitchFilter& killSwitchFilter() noexcept { return killSwitch_; }
    EditingEnvironment& editing() noexcept { return editing_; }
    // Every rule of the store, all configurations.
    const std::vector<AppRule>& allRules() const noexcept { return allRules_; }
    // The rule's child rules in every configuration.
    std::vector<AppRule> childRules(const AppRule& rule) const;
    // Whether the page shows child rules (their column and the rows' button): wherever a rule of the
    // viewed configuration has some.
    bool showsChildRules() const;
    // Whether the rows' actions have the child-components button: some rule of the configuration has
    // child rules, or a scan of its target can find some (its Re-scan is then reached through it).
    bool offersChildComponents() const noexcept { return offersChildComponents_; }
    // The fit of the table for a list area `listWidth` wide (Child Rules only where they are shown).
    ListColumnFit fit(double listWidth) const;

    // Every configuration, by sortOrder.
    const std::vector<AppConfiguration>& configurations() const noexcept { return configurations_; }
    // The chosen configuration while it exists, else the active one (none when none is active).
    std::optional<UUID> effectiveConfigID() const;
    std::optional<AppConfiguration> viewedConfiguration() const;
    bool isViewingInactiveConfiguration() const;
    // Shows another configuration; the active one stays as it is.
    void viewConfiguration(const UUID& id);

    // The viewed configuration's rules (all of them with no configuration viewed), children included.
    const std::vector<AppRule>& configurationRules() const noexcept { return configurationRules_; }
    // Its top-level rules in the rule order.
    const std::vector<AppRule>& topLevelRules() const noexcept { return topLevel_; }
    // The top-level rules the search keeps, in the same order.
    const std::vector<AppRule>& shownRules() const noexcept { return shown_; }
    std::int64_t childCount(const AppRule& rule) const;
    // The outbound's name for a proxy rule; none when the entry is gone.
    std::optional<std::string> outboundName(const AppRule& rule) const;
    // Why a rule for a desktop entry never applies (MuveloCore cannot tell the entry's program by it),
    // read again with the rules; none for a rule that applies.
    const DesktopEntryReach* missedProgram(const AppRule& rule) const;
    bool canCopyToConfig() const { return configurations_.size() > 1; }
    bool canImport() const { return effectiveConfigID().has_value(); }
    bool canExport() const { return !topLevel_.empty(); }
    std::optional<Shortfall> filterShortfall() const;

    const QString& searchText() const noexcept { return search_; }
    void setSearchText(const QString& text);

    bool reordering() const noexcept { return reordering_; }
    // At least two top-level rules and a blank search.
    bool canReorder() const;
    void setReordering(bool on);
    // A finished drag over the shown rules: the moved rows and the row they went before. Every top-level
    // rule of the configuration gets its new position, saved and pushed.
    void moveRules(const std::vector<std::size_t>& offsets, std::size_t destination);

    // The enable switch: stored, recorded and pushed; a failed save puts the old value back, logs and
    // says so (saveFailed), as every failed save of the page does.
    void setRuleEnabled(const AppRule& rule, bool on);
    // The kill-switch switch: off at once; on once the filter is in effect, quietly where the user
    // already agreed, else through the installation sheet (killSwitchSheetRequested).
    void toggleKillSwitch(const AppRule& rule, bool on);
    // Stores the kill switch through the editing service (its own values only); failures are logged.
    void setKillSwitch(const AppRule& rule, bool on);

    // The delete confirmation's message; none for a rule no longer stored.
    std::optional<QString> deleteMessage(const AppRule& rule) const;
    // Deletes the rule with its child rules; failures are logged.
    void deleteRule(const AppRule& rule);

    // Reads the rules and configurations again now.
    void reload();
    // The active configuration changed: the picker's tint and a page that views none follow it.
    void activeConfigurationChanged();

signals:
    void rulesChanged();
    // Only the search's result changed: the rows, not the rest of the page.
    void shownRulesChanged();
    void reorderingChanged();
    // The kill switch of `rule` waits for the filter's installation sheet.
    void killSwitchSheetRequested(UUID rule, std::optional<QString> failure);
    // A change was not saved: what it was and the store's reason, for the window to show.
    void saveFailed(QString message);

private:
    void derive();
    void refilter(bool searchOnly);
    std::optional<AppRule> ruleWithID(const UUID& id) const;

    std::shared_ptr<ModelContainer> store_;
    OutboundDirectorySource& outbounds_;
    EditingEnvironment& editing_;
    ActiveConfigurationReading& active_;
    RuleKillSwitchFilter& killSwitch_;
    ListColumnPreferences columns_;
    std::optional<UUID> viewingConfigID_;
    std::vector<AppConfiguration> configurations_;
    std::vector<AppRule> allRules_;
    std::vector<AppRule> configurationRules_;
    std::vector<AppRule> topLevel_;
    std::vector<AppRule> shown_;
    // The shown name and identifier of each top-level rule, read once per change of the rules.
    std::vector<QString> searchKeys_;
    QString search_;
    bool reordering_ = false;
    bool offersChildComponents_ = false;
    std::map<UUID, DesktopEntryReach> missedPrograms_;
    platform::runtime::NotificationCenter::Observation saves_;
    std::shared_ptr<void> filterFollow_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace muvelo
