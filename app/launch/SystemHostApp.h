#pragma once

// The copy of Muvelo that a system host installed for this user takes requests from: the root-owned
// one beside its MuveloCore. Another copy of the same version hands over to it (at its launch, and
// once it has installed the host); a copy of another version stays, so that its Install can bring the
// host to its own version.

#include <optional>
#include <string>

namespace muvelo {

// That copy's path when this process is not it and it is of `ownVersion`; none otherwise.
std::optional<std::string> systemHostAppToRunInstead(const std::string& ownVersion);

} // namespace muvelo
