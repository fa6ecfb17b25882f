#include "shared/transport/ProxyLayerSpec.h"

#include "shared/transport/ProxyLayerStack.h"
#include "shared/transport/ShadowsocksLayer.h"

namespace muvelo {

namespace {

// Each kind's layer is made by its own function below; a kind whose layer is not part of the program
// yields null.
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::Made& made) { return made._0 ? made._0() : nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::Transport&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::HTTPHeader&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::VMess&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::VLESS&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::VLESSEncryption&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::XUDP&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::TrojanUDP&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::Reality&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::OrdinaryTLS&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::Vision&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::ShadowTLS&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::SimpleObfs&) { return nullptr; }
std::shared_ptr<ProxyLayer> layerFor(const ProxyLayerSpec::Shadowsocks& spec) {
    return spec._0 ? std::make_shared<ShadowsocksLayer>(spec._0) : nullptr;
}

} // namespace

std::shared_ptr<ProxyLayer> ProxyLayerSpec::makeLayer() const {
    return std::visit([](const auto& kind) { return layerFor(kind); }, value);
}

} // namespace muvelo
