#pragma once

// What the proxy sheet saves through in the running app: the configuration store's context, the
// editing environment, the passwords kept in the stored proxy, the activity summaries, and the two
// checks before a save. Pages open the sheet with a ProxyFormPresenter over it.

#include "app/configuration/ProxyFormState.h"

namespace muvelo {

class LiveConfiguration;

// The app's one, made on the first call over `configuration`; none while no store is open.
ProxyFormServices* liveProxyFormServices(LiveConfiguration& configuration);

} // namespace muvelo
