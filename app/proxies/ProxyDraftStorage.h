#pragma once

// The proxy draft from a stored proxy or direct entry, and a normalised draft written back into one:
// the editing service, onboarding and subscription import all store a draft through these, so an entry
// is stored the same way from every path. The password is not part of the draft and is not touched.

#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyDraft.h"
#include "app/entities/ProxyServerProfile.h"

namespace muvelo {

ProxyDraft proxyDraft(const ProxyServerProfile& profile);
ProxyDraft proxyDraft(const DirectEntryProfile& entry);

// Writes `draft.normalized()` and its option records into the stored proxy (every column the draft
// decides, the other kinds' records cleared). The name, password and timestamps are the caller's.
void writeProxyDraft(const ProxyDraft& draft, const ProxyServerProfile& profile);
// The direct entry's switches and interface from a draft of kind direct.
void writeDirectEntryDraft(const ProxyDraft& draft, const DirectEntryProfile& entry);

} // namespace muvelo
