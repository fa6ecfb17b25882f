#include "shared/transport/ProxyLayerSpec.h"

#include "shared/transport/ProxyLayerStack.h"

namespace muvelo {

std::shared_ptr<ProxyLayer> ProxyLayerSpec::makeLayer() const {
    if (const Made* made = as<Made>()) return made->_0 ? made->_0() : nullptr;
    // The protocol layers themselves are made here once their modules provide them.
    return nullptr;
}

} // namespace muvelo
