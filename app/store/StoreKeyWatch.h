#pragma once

// The configuration store's key while it is not available: asked again at once when the secret store's
// collections lock, unlock or appear, and once it is there, the values that did not open are read again
// so that the window shows them. Main actor only.

#include "app/shell/MainActor.h"
#include "app/store/ModelContainer.h"
#include "platform/keychain/Keychain.h"
#include "platform/store/ValueSealer.h"

#include <functional>
#include <memory>

namespace muvelo {

class StoreKeyWatch {
public:
    // `keyArrived` runs on the actor after the key was given (first or again; once at the start when it was given
    // before the watch), after the values were read again.
    StoreKeyWatch(std::shared_ptr<ModelContainer> container, std::shared_ptr<platform::keychain::Keychain> keychain,
                  MainActor actor, std::function<void()> keyArrived = {});
    ~StoreKeyWatch();
    StoreKeyWatch(const StoreKeyWatch&) = delete;
    StoreKeyWatch& operator=(const StoreKeyWatch&) = delete;

    // Asks for the key now unless it is held (a page's Try Again), and reads again what did not open
    // once it is there. Whether the key is held then. False for a store without a keyed sealer.
    static bool askAgain(ModelContainer& container);

private:
    std::shared_ptr<ModelContainer> container_;
    std::shared_ptr<platform::store::KeyedValueSealer> sealer_;
    MainActor actor_;
    std::function<void()> keyArrived_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<void> arrival_;
    std::shared_ptr<void> availability_;
};

} // namespace muvelo
