#pragma once

// What the TLS 1.3 layer of one connection runs with, as a layer composer fills it in: ordinary TLS on
// the program's own client (REALITY's settings are in RealityLayerSettings.h). The layer that runs the
// client and the recipes that read these settings live in shared/transport (TLS13Layer).

#include "platform/crypto/Certificate.h"
#include "platform/crypto/MLKEM768.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/tls/TLS13ClientHello.h"
#include "shared/options/ProxyTLSOptions.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ProxyLayerRecord;
class TLS13WebPKIAuthenticator;
class TLS13Client;
class TLSClientIdentityCache;

using KEMKeyMaker = std::function<platform::crypto::MLKEM768::PrivateKey()>;

// A new ML-KEM-768 decapsulation key from the platform's implementation.
platform::crypto::MLKEM768::PrivateKey defaultKEMKeyMaker();

struct OrdinaryTLSLayerSettings {
    // The server name the hello carries: none when omitted, empty after trimming blanks and tabs, or
    // an IP literal (bracketed or not); else the configured server name or the host, trimmed.
    static std::optional<std::string> serverNameToSend(const TLSClientSettings& settings);
    // A hello with a fresh ML-KEM key, the configured ALPN (or h2 and http/1.1) and a random legacy
    // session id. Throws what making the key or the hello throws.
    TLS13ClientHello makeHello() const;

    TLSClientSettings settings;
    ProxyCodecEnvironment environment;
    KEMKeyMaker makeKEMKey = defaultKEMKeyMaker;
    std::shared_ptr<ProxyLayerRecord> record;
    // Builds the client identity the settings name; needed only when they name one.
    std::shared_ptr<TLSClientIdentityCache> identities;
    std::optional<std::vector<platform::crypto::Certificate>> systemAnchors;
    std::mutex lock;
    std::shared_ptr<const TLS13ClientHello> preparedHello;  // under lock
    std::shared_ptr<TLS13WebPKIAuthenticator> authenticator;
    std::shared_ptr<TLS13Client> client;
};

} // namespace muvelo
