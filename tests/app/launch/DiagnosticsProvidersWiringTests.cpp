// The launch's diagnostics providers link with everything they read.
#include "app/launch/DiagnosticsProvidersWiring.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(DiagnosticsProvidersWiring, IsBuiltFromLaunchServices) {
    auto* make = &makeDiagnosticsProviders;
    EXPECT_NE(make, nullptr);
    DiagnosticsProvidersWiring empty;
    EXPECT_FALSE(empty.providers);
}

} // namespace
} // namespace muvelo
