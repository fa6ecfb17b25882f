// Every proxy kind's mark in the proxy sheet's type picker and the list's badge has a drawing.
#include "app/uikit/Symbols.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(ProxyKindSymbols, EachKindsMarkIsDrawn) {
    for (const char* name : {"network", "network.badge.shield.half.filled", "globe", "lock.shield", "shield.lefthalf.filled",
                             "paperplane", "v.circle", "v.square", "hare", "t.circle", "a.circle", "arrow.triangle.branch",
                             "checkmark.shield", "theatermasks", "terminal", "checkmark.circle"}) {
        EXPECT_TRUE(hasSymbol(name)) << name;
    }
}

} // namespace
} // namespace muvelo
