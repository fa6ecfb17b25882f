#pragma once

// The one line of details an edit of an outbound entry leaves in the activity log: what a new entry is,
// or which of its settings changed and how. Plain English, as every activity detail is; a secret is
// only ever named as "set", "removed", "replaced" or "changed", never shown.

#include "app/entities/ProxyDraft.h"

#include <string>

namespace muvelo {

struct ProxyChangeSummary {
    // "SOCKS5 10.0.0.2:1080" for a proxy, "Direct via eth0" for a direct entry.
    static std::string entrySummary(const ProxyDraft& draft);
    // The changed settings of `after` against `before`, as "label: value" items joined with ", ";
    // the entry summary of `after` when nothing that is summarised changed. Both drafts are compared
    // exactly as given (the editing service hands in their normalised forms).
    static std::string changeSummary(const ProxyDraft& before, const ProxyDraft& after);
};

} // namespace muvelo
