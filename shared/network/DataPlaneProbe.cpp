#include "shared/network/DataPlaneProbe.h"

namespace muvelo {

const std::vector<ProbeTarget>& ProbeTarget::defaultTargets() {
    static const std::vector<ProbeTarget>* list = new std::vector<ProbeTarget>{
        {"1.1.1.1", 443, "cloudflare"},
        {"223.5.5.5", 443, "alidns"},
        // The host of the members' default test page: the system's connectivity check.
        {"nmcheck.gnome.org", 80, "apple-captive"},
    };
    return *list;
}

} // namespace muvelo
