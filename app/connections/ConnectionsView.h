#pragma once

// The connections page: the Discovery banner and the encrypted-DNS warning, the toolbar (term kind,
// token field, the logging and Discovery switches with their help, clearing the log), and the live log as
// one painted row per entry with an info popover.

#include "app/connections/ConnectionAppLabel.h"
#include "app/connections/ConnectionEntriesModel.h"
#include "app/connections/ConnectionRowDelegate.h"
#include "app/connections/ConnectionRuleCatalog.h"
#include "app/connections/ConnectionDetailsPopover.h"
#include "app/connections/ConnectionRowPresentation.h"
#include "app/connections/DiscoveryFallbackSheet.h"
#include "app/uikit/SettingsToggleRow.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/NotificationCenter.h"
#include "shared/model/OutboundReference.h"
#include "shared/runtime/LogThrottle.h"

#include <QAbstractListModel>
#include <QIcon>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QListView;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace muvelo {

class ConnectionsViewModel;
class ConnectionSearchField;
class RowActionBar;
class ConnectionSearchOperatorDot;
struct ConnectionDisplayEntry;


// Opens the rule sheet for an app seen in the log (the row's "Add Rule" in Discovery).
class ConnectionRuleAdding {
public:
    virtual ~ConnectionRuleAdding() = default;
    virtual void addRule(QWidget* page, const std::string& bundleID, const std::optional<std::string>& appPath) = 0;
};

// What the Discovery fallback sheet offers, and whether the active configuration's default leads to
// direct (only then does turning Discovery on ask for a fallback).
class ConnectionDiscoveryFallbacks {
public:
    virtual ~ConnectionDiscoveryFallbacks() = default;
    virtual std::vector<DiscoveryFallbackChoice::Proxy> offeredProxies() = 0;
    virtual bool defaultLeadsToDirect() = 0;
    virtual DiscoveryFallbackSheet::Confirmation& confirmation() = 0;
    // The name of the proxy or policy group with this id; none when the directory holds neither.
    virtual std::optional<std::string> entryName(const UUID& id) = 0;
};

// The banner's chip for the chosen fallback: its symbol, text and colour; none without a fallback.
struct DiscoveryFallbackChip {
    const char* symbol = "";
    QString text;
    QColor color;
};
std::optional<DiscoveryFallbackChip> discoveryFallbackChip(const std::optional<OutboundReference>& fallback,
                                                           ConnectionDiscoveryFallbacks& fallbacks);
// "Turns off in " and the time left, whole seconds, with hours when there are any; none is left once
// the deadline has passed.
QString discoveryCountdownText(const Date& endsAt, const Date& now);
// The toolbar's spacing for its measured width: 20 until it is measured, then 12 below 680.
int connectionsToolbarSpacing(double width);

// Whether a rule of this app filters by host name (any letter in its Target Hosts).
bool hasHostnameTargetRule(const std::vector<ConnectionRuleCatalog::Rule>& rules, const std::string& bundleID);
// The suspects with such rules, sorted.
std::vector<std::string> encryptedDNSAffectedApps(const std::set<std::string>& suspects,
                                                  const std::vector<ConnectionRuleCatalog::Rule>& rules);



class ConnectionsView : public QWidget {
    Q_OBJECT
public:
    ConnectionsView(ConnectionsViewModel& model, ConnectionRuleCatalog& rules, ConnectionRuleAdding& adding,
                    ConnectionDiscoveryFallbacks& fallbacks, QWidget* parent = nullptr);
    ~ConnectionsView() override;

    ConnectionsViewModel& model() noexcept { return model_; }
    ConnectionSearchField& searchField() noexcept { return *search_; }
    QListView& list() noexcept { return *list_; }
    ConnectionEntriesModel& entries() noexcept { return *entries_; }
    // The current row's info and Add Rule as buttons.
    RowActionBar& rowActions() noexcept { return *rowActions_; }
    QWidget& encryptedDNSBanner() noexcept { return *dohBanner_; }
    ToggleSwitch& loggingSwitch() noexcept { return *logging_; }
    ToggleSwitch& discoverySwitch() noexcept { return *discovery_; }
    QWidget& discoveryBanner() noexcept { return *discoveryBanner_; }
    QToolButton& discoveryChange() noexcept { return *discoveryChange_; }
    // The subtitle when Discovery follows the default, the fallback's chip otherwise.
    QLabel& discoverySubtitle() noexcept { return *discoverySubtitle_; }
    QWidget& discoveryChip() noexcept { return *discoveryChip_; }
    QLabel& discoveryChipText() noexcept { return *discoveryChipText_; }
    QLabel& discoveryCountdown() noexcept { return *discoveryCountdown_; }
    // The countdown as of the model's clock now.
    void refreshCountdown();
    int toolbarSpacing() const;
    // The fallback sheet while it is shown.
    DiscoveryFallbackSheet* fallbackSheet() const noexcept { return sheet_; }
    // "list", "empty" or "noMatches".
    QString shownState() const;
    // The symbol above the empty state's title.
    const std::string& emptyStateSymbol() const noexcept { return emptySymbolName_; }
    // Opens the details popover of a shown row; none when the row has nothing to explain.
    ConnectionDetailsView* openDetails(int row);
    // The row's "Add Rule": the rule sheet for its app; false when the row offers none.
    bool addRule(int row);
    // Re-reads the rules (names and the warning's filters).
    void reloadRules();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void entriesChanged();
    void updateBanner();
    void updateDiscovery();
    void showFallbackSheetWhenAsked();
    void readFallbackApplies();
    void updateLoggingHelp();
    void retranslate();
    void showFirstEntry();
    std::optional<ConnectionMatchedRule> matchedRule(const UUID& id);

    ConnectionsViewModel& model_;
    ConnectionRuleCatalog& rules_;
    ConnectionRuleAdding& adding_;
    ConnectionDiscoveryFallbacks& fallbacks_;
    DiscoveryFallbackSheet* sheet_ = nullptr;
    QToolButton* discoveryChange_ = nullptr;
    std::vector<ConnectionRuleCatalog::Rule> ruleList_;
    // Saves of the configuration store while the page shows: a change made elsewhere reaches it.
    std::optional<platform::runtime::NotificationCenter::Observation> saves_;
    ConnectionEntriesModel* entries_ = nullptr;
    RowActionBar* rowActions_ = nullptr;
    QWidget* dohBanner_ = nullptr;
    QLabel* dohTitle_ = nullptr;
    QLabel* dohDetail_ = nullptr;
    QLabel* dohApps_ = nullptr;
    QLabel* dohAdvice_ = nullptr;
    QToolButton* dohDismiss_ = nullptr;
    bool dohDismissed_ = false;
    QComboBox* kind_ = nullptr;
    ConnectionSearchOperatorDot* dot_ = nullptr;
    ConnectionSearchField* search_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QHBoxLayout* tools_ = nullptr;
    QLabel* loggingLabel_ = nullptr;
    ToggleSwitch* logging_ = nullptr;
    QLabel* discoveryLabel_ = nullptr;
    ToggleSwitch* discovery_ = nullptr;
    QWidget* discoveryBanner_ = nullptr;
    QLabel* discoveryTitle_ = nullptr;
    QLabel* discoverySubtitle_ = nullptr;
    QWidget* discoveryChip_ = nullptr;
    QLabel* discoveryChipSymbol_ = nullptr;
    QLabel* discoveryChipText_ = nullptr;
    QLabel* discoveryCountdown_ = nullptr;
    QTimer* countdownTick_ = nullptr;
    QToolButton* discoveryPause_ = nullptr;
    QToolButton* clear_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* emptySymbol_ = nullptr;
    std::string emptySymbolName_;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyDetail_ = nullptr;
    std::optional<UUID> firstShown_;
    QWidget* popover_ = nullptr;
    // A store that fails to give a row's rule is logged once per rule in 30 seconds.
    LogThrottle fetchFailures_;
    // The model's poll this page started while it shows; it stops only that one.
    std::optional<std::uint64_t> pollStarted_;
};

} // namespace muvelo
