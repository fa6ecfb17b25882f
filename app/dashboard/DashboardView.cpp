#include "app/dashboard/DashboardView.h"

#include <QVBoxLayout>

namespace muvelo {

DashboardView::DashboardView(std::shared_ptr<LocalProxyAddressModel::Source> addresses, QWidget* parent)
    : TitledEmptyPage("Dashboard", parent), addressModel_(new LocalProxyAddressModel(std::move(addresses), this)),
      addressView_(new LocalProxyAddressView(*addressModel_, this)) {
    setObjectName("DashboardView");
    // Below the heading, where the status card goes.
    if (auto* column = qobject_cast<QVBoxLayout*>(layout())) {
        column->insertSpacing(1, 12);
        column->insertWidget(2, addressView_);
    }
    addressModel_->refresh();
}

} // namespace muvelo
