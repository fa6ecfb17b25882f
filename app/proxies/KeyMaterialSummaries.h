#pragma once

// The short descriptions a key row shows of imported key material instead of the key itself: an SSH
// private key by its kind and fingerprint, a client identity by its certificate's name and expiry.

#include "app/proxies/KeyMaterialField.h"
#include "app/shell/AppLanguage.h"
#include "shared/options/ProxyKeyMaterial.h"

#include <optional>
#include <string_view>

namespace muvelo {

std::string_view keyKindName(ProxyKeyMaterial::Kind kind);
// None when the bytes do not read as a private key of the material's kind.
std::optional<KeyMaterialSummary> sshPrivateKeySummary(const ProxyKeyMaterial& material);
// None when the chain is empty.
std::optional<KeyMaterialSummary> clientIdentitySummary(const ProxyKeyMaterial& identity);
// The SSH private-key row's problem texts; none for a passphrase still to be asked.
std::optional<QString> describeSSHKeyProblem(const KeyImportProblem& problem, AppLanguage::Case language);

} // namespace muvelo
