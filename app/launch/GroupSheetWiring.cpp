#include "app/launch/GroupSheetWiring.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/groups/ProxyGroupFormView.h"
#include "app/launch/AppGraph.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/defaults/UserDefaults.h"

namespace muvelo {

QString groupSheetTestURLPlaceholder() {
    return QString::fromStdString(platform::defaults::UserDefaults::standard()
                                      .string(StoredActiveRouting::testURLDefaultsKey)
                                      .value_or(StoredActiveRouting::defaultConnectivityCheckURL));
}

void LiveGroupCreation::openCreateGroup(const UUID& subscription, QWidget* page) {
    std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
    if (!store) return;
    platform::store::ModelContext& context = store->mainContext();
    const auto found = context.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile,
                                                                      platform::store::Predicate::equal("id", subscription), {}, 1));
    // Deleted while its row still showed: nothing to take nodes from.
    if (found.empty() || found.front()->isDeleted()) return;
    auto model = ProxyGroupFormModel::takingNodes(SubscriptionProfile(found.front()), context, configuration_.outbounds().directory(),
                                                  configuration_.editing(), &configuration_.groupStatuses(), &latency_);
    auto* sheet = new ProxyGroupFormView(std::move(model), groupSheetTestURLPlaceholder(), page);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void LiveGroupCreation::openAddGroup(QWidget* page) {
    std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
    if (!store) return;
    auto model = std::make_unique<ProxyGroupFormModel>(std::nullopt, store->mainContext(), configuration_.outbounds().directory(),
                                                       configuration_.editing(), nullptr, &configuration_.groupStatuses(), &latency_);
    auto* sheet = new ProxyGroupFormView(std::move(model), groupSheetTestURLPlaceholder(), page);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

} // namespace muvelo
