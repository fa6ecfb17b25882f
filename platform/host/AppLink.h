#pragma once

// The link between MuveloCore and the app that started it: the app holds the writing end of a pipe
// whose reading end MuveloCore was given (--app-link=<descriptor>). When the app ends, however it
// ends, the pipe closes; MuveloCore then stops as it does on SIGTERM, unless the app first wrote the
// word that asks it to keep running (the user's "Keep Proxy Running").

#include "platform/provider/SystemExtension.h"

#include <functional>

namespace muvelo::platform::host {

using provider::appLinkKeepWord;

// Watches `descriptor` on a thread of its own (the descriptor is closed on exec from now on). When it
// closes without the keep word, `appGone` runs on that thread; the live one sends this process SIGTERM.
// A descriptor that is no pipe is not watched (and said so in the log).
void watchAppLink(int descriptor, std::function<void()> appGone = {});

} // namespace muvelo::platform::host
