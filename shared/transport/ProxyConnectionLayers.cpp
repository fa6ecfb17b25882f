#include "shared/transport/ProxyConnectionLayers.h"

namespace muvelo {

const ProxyConnectionLayers& ProxyConnectionLayers::none() {
    static const ProxyConnectionLayers* shared = new ProxyConnectionLayers();
    return *shared;
}

std::shared_ptr<const platform::net::FramerOptions> ProxyConnectionLayers::writeFramerOptions(
    std::vector<ProxyLayerSpec> layers, std::shared_ptr<ProxyLayerRecord> record, int64_t window) {
    auto options = std::make_shared<platform::net::FramerOptions>(ProxyLayerStack::definition());
    options->set(ProxyLayerStack::layersKey, std::move(layers));
    if (record) options->set(ProxyLayerStack::recordKey, std::move(record));
    options->set(ProxyLayerStack::departureWindowKey, window);
    return options;
}

ProxyConnectionLayers ProxyConnectionLayers::of(std::vector<ProxyLayerSpec> layers,
                                                std::shared_ptr<ProxyLayerRecord> record) {
    if (layers.empty()) return ProxyConnectionLayers{{}, std::move(record)};
    auto options = writeFramerOptions(std::move(layers), record, departureWindow);
    return ProxyConnectionLayers{{std::move(options)}, std::move(record)};
}

} // namespace muvelo
