#pragma once

// The protocol sections the proxy sheet shows between the credentials and the TLS options, made over
// the sheet's state in the order the sheet lays them out.

#include "app/proxyeditor/ProxyFormSection.h"

namespace muvelo {

class ProtocolFormSections final : public ProxyFormSections {
public:
    std::vector<std::unique_ptr<ProxyFormSection>> make(ProxyFormState& state) override;
};

} // namespace muvelo
