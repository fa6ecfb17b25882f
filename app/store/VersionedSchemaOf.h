#pragma once

// One version of a store's schema history, named as a type: its identifier and its models.

#include "platform/store/Schema.h"

#include <vector>

namespace muvelo {

// `Lookup` gives the history's version by number.
template <const platform::store::VersionedSchema& (*Lookup)(int), int N>
struct VersionedSchemaOf {
    static const platform::store::SchemaVersion& versionIdentifier() { return Lookup(N).version; }
    static const std::vector<platform::store::Entity>& models() { return Lookup(N).entities; }
    static const platform::store::VersionedSchema& schema() { return Lookup(N); }
};

} // namespace muvelo
