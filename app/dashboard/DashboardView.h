#pragma once

#include "app/dashboard/LocalProxyAddress.h"
#include "app/uikit/TitledEmptyPage.h"

#include <memory>

namespace muvelo {

// The dashboard page: where the tunnel's status is shown, and with it the local proxy's address.
// Least version: its own issue builds the status card and the rest; until then it shows its title and
// the address.
class DashboardView : public TitledEmptyPage {
public:
    explicit DashboardView(std::shared_ptr<LocalProxyAddressModel::Source> addresses, QWidget* parent = nullptr);

    LocalProxyAddressModel& localProxyAddress() noexcept { return *addressModel_; }
    LocalProxyAddressView& localProxyAddressView() noexcept { return *addressView_; }

private:
    LocalProxyAddressModel* addressModel_;
    LocalProxyAddressView* addressView_;
};

} // namespace muvelo
