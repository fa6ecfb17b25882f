#pragma once

namespace muvelo::platform::capture::detail {

// Carries a handed-back local-proxy connection: `client` (the app's, its reply already sent) and
// `upstream` (connected directly to its destination), both connected TCP sockets whose descriptors
// are taken. The kernel moves the bytes both ways, so an idle connection holds no buffer; an end of
// stream is passed on as a half-close, an error of either side resets both.
void relayHandedBack(int client, int upstream);

} // namespace muvelo::platform::capture::detail
