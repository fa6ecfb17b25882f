/*
 * Opens the sheet behind each of the dashboard's add actions, passing on the page that asked. Four
 * of them go to the services that own those sheets; only the configuration form is put together
 * here, from the store and the outbound directory.
 */
#include "app/launch/DashboardLibraryWiring.h"

#include "app/configuration/ConfigurationFormModel.h"
#include "app/configuration/ConfigurationFormView.h"
#include "app/launch/AppGraph.h"
#include "app/launch/RuleEditorWiring.h"
#include "app/proxies/ProxyListServices.h"

#include <memory>
#include <vector>

namespace muvelo {

void LiveDashboardLibrary::openAddProxy(QWidget* page) { proxies_.openForAdd(page); }

void LiveDashboardLibrary::openAddSubscription(QWidget* page) { subscriptions_.openAddForm(page); }

void LiveDashboardLibrary::openAddPolicyGroup(QWidget* page) { groups_.openAddGroup(page); }

void LiveDashboardLibrary::openAddRule(QWidget* page) {
    // Does nothing while the rule editor has no opening to offer.
    if (RuleEditorOpening* opening = rules_.opening()) opening->presentAdd(page);
}

void LiveDashboardLibrary::openAddConfiguration(QWidget* page) {
    std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
    if (!store) return;
    // The directory's groups, then its proxies: subscriptions and their nodes are no default.
    const OutboundDirectory& directory = configuration_.outbounds().directory();
    // A copy, so the directory stays unchanged. Two groups and three proxies give five entries,
    // with the groups first.
    std::vector<OutboundDirectory::Entry> proxies = directory.groups;
    proxies.insert(proxies.end(), directory.proxies.begin(), directory.proxies.end());
    auto* sheet = new ConfigurationFormView(
        std::make_unique<ConfigurationFormModel>(std::nullopt, std::move(proxies), store->mainContext(), configuration_.editing()), page);
    // Deletes the sheet on closing; otherwise each opening would leave a hidden one behind until
    // its parent page goes.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
}

} // namespace muvelo
