#include "app/store/StoreKeyWatch.h"

#include "platform/store/ModelContext.h"

#include <asio/post.hpp>

namespace muvelo {

namespace {

platform::store::KeyedValueSealer* keyedSealerOf(ModelContainer& container) {
    return dynamic_cast<platform::store::KeyedValueSealer*>(container.configuration().sealer.get());
}

} // namespace

StoreKeyWatch::StoreKeyWatch(std::shared_ptr<ModelContainer> container, std::shared_ptr<platform::keychain::Keychain> keychain,
                             MainActor actor, std::function<void()> keyArrived)
    : container_(std::move(container)),
      sealer_(std::dynamic_pointer_cast<platform::store::KeyedValueSealer>(container_->configuration().sealer)),
      actor_(std::move(actor)), keyArrived_(std::move(keyArrived)) {
    if (!sealer_) return;
    std::weak_ptr<bool> alive = alive_;
    // Heard inside a read or save of the store, possibly on another thread: the reading again waits for the actor.
    auto arrived = [this, alive, executor = actor_.executor()] {
        asio::post(executor, [this, alive] {
            if (alive.expired()) return;
            container_->mainContext().reopenSealedValues();
            if (keyArrived_) keyArrived_();
        });
    };
    arrival_ = sealer_->observeKeyArrival(arrived);
    // A key fetched beside the launch may have come before this watch: what did not open then is read again
    // all the same.
    if (sealer_->holdsKey()) arrived();
    if (!keychain) return;
    availability_ = keychain->watchAvailability([this, alive, executor = actor_.executor()] {
        asio::post(executor, [this, alive] {
            if (alive.expired() || sealer_->holdsKey()) return;
            sealer_->obtainKey();
        });
    });
}

StoreKeyWatch::~StoreKeyWatch() {
    // Dropped first: a collection's change heard now finds nothing to call.
    availability_.reset();
    arrival_.reset();
}

bool StoreKeyWatch::askAgain(ModelContainer& container) {
    auto* sealer = keyedSealerOf(container);
    if (!sealer) return false;
    if (!sealer->obtainKey()) return false;
    container.mainContext().reopenSealedValues();
    return true;
}

} // namespace muvelo
