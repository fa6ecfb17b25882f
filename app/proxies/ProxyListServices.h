#pragma once

// What the proxies page reaches outside itself, handed at construction: the editor sheet and the delete.

#include "app/proxies/ProxyPageEntry.h"
#include "platform/foundation/UUID.h"
#include "platform/store/ModelContext.h"

class QWidget;

namespace muvelo {

// The proxy editor sheet, opened over the page: for a new proxy or direct entry, or for a stored one.
// The sheet closes itself; the page learns of a save through the store.
class ProxyEditorSheets {
public:
    virtual ~ProxyEditorSheets() = default;
    virtual void openForAdd(QWidget* page) = 0;
    virtual void openForEdit(const UUID& entry, QWidget* page) = 0;
};

// Deletes an entry through the proxy editing service: throws its Failure (inUse with the usage) when
// the entry is still in use, or any other error when the delete fails.
class ProxyDeletion {
public:
    virtual ~ProxyDeletion() = default;
    virtual void remove(const ProxyPageEntry& entry, platform::store::ModelContext& context) = 0;
};

} // namespace muvelo
