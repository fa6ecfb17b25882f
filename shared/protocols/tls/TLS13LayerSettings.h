#pragma once

// What the TLS 1.3 layer of one connection runs with, as a layer composer fills it in: REALITY, or
// ordinary TLS on the program's own client. The own TLS 1.3 client completes this module: the
// ClientHello preparation that fills `preparedHello` (until then it stays empty and the layer prepares
// its hello when it starts), the layer recipes and the server authenticator.

#include "platform/crypto/Certificate.h"
#include "platform/crypto/MLKEM768.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/RealityOptions.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ProxyLayerRecord;
struct RealityPreparedHello;
struct TLS13ClientHello;
class TLS13WebPKIAuthenticator;
class TLS13Client;

using KEMKeyMaker = std::function<platform::crypto::MLKEM768::PrivateKey()>;

// A new ML-KEM-768 decapsulation key from the platform's implementation.
platform::crypto::MLKEM768::PrivateKey defaultKEMKeyMaker();

struct RealityLayerSettings {
    RealityOptions options;
    std::string host;  // the endpoint's host
    ProxyCodecEnvironment environment;
    KEMKeyMaker makeKEMKey = defaultKEMKeyMaker;
    std::shared_ptr<ProxyLayerRecord> record;
    std::mutex lock;
    std::shared_ptr<const RealityPreparedHello> preparedHello;  // under lock
};

struct OrdinaryTLSLayerSettings {
    TLSClientSettings settings;
    ProxyCodecEnvironment environment;
    KEMKeyMaker makeKEMKey = defaultKEMKeyMaker;
    std::shared_ptr<ProxyLayerRecord> record;
    std::optional<std::vector<platform::crypto::Certificate>> systemAnchors;
    std::mutex lock;
    std::shared_ptr<const TLS13ClientHello> preparedHello;  // under lock
    std::shared_ptr<TLS13WebPKIAuthenticator> authenticator;
    std::shared_ptr<TLS13Client> client;
};

} // namespace muvelo
