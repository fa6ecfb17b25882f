#include "platform/runtime/Installed.h"

#include <gtest/gtest.h>

namespace muvelo::platform::runtime {
namespace {

struct Holder {
    int value = 0;
};

Holder& sharedHolder() {
    return InstalledSlot<Holder>::currentOr([] { return new Holder{-1}; });
}

// An owned instance is what shared() hands out while it lives; a fresh one built inside it takes
// over and, once gone, gives the outer one back; with none left the fallback comes back untouched.
TEST(InstalledSlot, OwnedInstancesNestAndTheFallbackComesBack) {
    Holder& fallback = sharedHolder();
    EXPECT_EQ(fallback.value, -1);
    {
        InstalledInstance<Holder> outer(Holder{1});
        EXPECT_EQ(&sharedHolder(), &*outer);
        {
            InstalledInstance<Holder> inner(Holder{2});
            sharedHolder().value = 20;
            EXPECT_EQ(inner->value, 20);
        }
        EXPECT_EQ(&sharedHolder(), &*outer);
        EXPECT_EQ(outer->value, 1);
    }
    EXPECT_EQ(InstalledSlot<Holder>::current(), nullptr);
    EXPECT_EQ(&sharedHolder(), &fallback);
    EXPECT_EQ(fallback.value, -1);
}

// A shared instance is installed while the owner holds it; work that holds it on keeps it alive
// after the slot was emptied.
TEST(InstalledSlot, ASharedInstanceLeavesTheSlotBeforeTheOwnersReferenceGoes) {
    Holder& fallback = sharedHolder();
    auto made = std::make_shared<Holder>(Holder{4});
    std::weak_ptr<Holder> watched = made;
    std::shared_ptr<Holder> heldOn;
    {
        InstalledShared<Holder> owned(std::move(made));
        EXPECT_EQ(&sharedHolder(), &*owned);
        heldOn = watched.lock();
    }
    EXPECT_EQ(&sharedHolder(), &fallback);
    ASSERT_FALSE(watched.expired()) << "the work's reference keeps it";
    EXPECT_EQ(heldOn->value, 4);
    heldOn.reset();
    EXPECT_TRUE(watched.expired());
}

} // namespace
} // namespace muvelo::platform::runtime
