#pragma once

// What every text that leaves the app hides (the diagnostics report, the crash records' reasons, the
// activity export): the servers and credentials MuveloCore may dial and so name in its log.

#include "app/diagnostics/Redaction.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "platform/store/ModelContext.h"

#include <vector>

namespace muvelo {

// The stored proxies first, in the store's order (so their numbers in the placeholders are theirs),
// then every node of every subscription. A password that cannot be read is absent and the rest of
// that input still counts; a fetch that fails gives the inputs read before it. Empty without a
// context. `readPassword` none reads the password kept in the record only.
std::vector<ProxyRedactionInput> storedRedactionInputs(platform::store::ModelContext* context,
                                                       const ProxyServerProfile::PasswordReader& readPassword,
                                                       const SubscriptionProfile::LegacyRead& readSubscriptionSecrets);

} // namespace muvelo
