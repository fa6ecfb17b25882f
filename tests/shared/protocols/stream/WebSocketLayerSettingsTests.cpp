// The early-data length taken out of a WebSocket or HTTP-upgrade path.

#include "shared/protocols/stream/WebSocketLayerSettings.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(WebSocketLayerSettings, ParsePathTakesOutTheEarlyDataItems) {
    struct Row {
        const char* path;
        const char* expectedPath;
        std::optional<int64_t> earlyData;
    };
    const Row rows[] = {
        {"/ws?ed=2048", "/ws", 2048},
        {"/ws?a=1&ed=2048&b=2", "/ws?a=1&b=2", 2048},
        {"/ws?ed=", "/ws", std::nullopt},
        {"/ws?ed=x", "/ws", std::nullopt},
        {"/ws?ed=1&ed=9", "/ws", 9},
        {"/ws?ed=9&ed=x", "/ws", std::nullopt},  // the last item decides
        {"/ws?a&&b", "/ws?a&&b", std::nullopt},
        {"/ws", "/ws", std::nullopt},
        {"/ws?", "/ws?", std::nullopt},
        {"/?ed=-5", "/", -5},
        {"/?ed=+7&x=ed=3", "/?x=ed=3", 7},
        {"/?Ed=4", "/?Ed=4", std::nullopt},  // the item name is case-sensitive
        {"/?ed=99999999999999999999", "/", std::nullopt},
        {"/a?b?ed=1", "/a?b?ed=1", std::nullopt},  // only the first "?" starts the query
    };
    for (const Row& row : rows) {
        const auto parsed = WebSocketLayerSettings::parsePath(row.path);
        EXPECT_EQ(parsed.path, row.expectedPath) << row.path;
        EXPECT_EQ(parsed.earlyData, row.earlyData) << row.path;
    }
}

} // namespace
} // namespace muvelo
