#pragma once

// Steps and results printed as the report shows them, so that a failed expectation reads.

#include "app/reachability/ProbeRecords.h"

#include <ostream>

namespace muvelo {

inline void PrintTo(const ProbeStep& step, std::ostream* os) {
    *os << "step " << int(step.kind) << " \"" << step.reportText() << "\"";
}

inline void PrintTo(const ProxyProbeResult& r, std::ostream* os) {
    *os << r.name << " " << r.type << " [" << r.hostTag << "] tcp \"" << r.tcp.reportText() << "\" handshake \""
        << r.handshake.reportText() << "\" egress \"" << r.tcpConnect.reportText() << "\" udp \""
        << r.udpAssociate.reportText() << "\" dns \"" << r.dnsRoundTrip.reportText() << "\" reality \""
        << r.reality.reportText() << "\"";
}

} // namespace muvelo
