#pragma once

// The sheet's slot for trusting a fetched SSH host key, over the host-key confirmation with purpose
// save: "Trust and Save" answers true, Cancel or Escape false.

#include "app/proxies/ProxyFormSection.h"

namespace muvelo {

class SSHHostKeyTrustSheet final : public ProxyFormHostKeyTrust {
public:
    void present(QWidget* parent, const ProxyFormHostKeyCheck& fetched, std::function<void(bool trusted)> answered) override;
};

} // namespace muvelo
