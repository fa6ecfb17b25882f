#pragma once

// An environment whose random draws are scripted (then filled with 0xEE) and whose clock stands still
// where the test puts it.

#include "shared/model/ProxyCodecEnvironment.h"

#include <deque>
#include <memory>
#include <mutex>

namespace muvelo::sstest {

struct ScriptedEnvironment {
    struct State {
        std::mutex lock;
        std::deque<Bytes> draws;
        std::vector<int64_t> counts;
        double unixNow = 1700000000;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    void draw(Bytes bytes) { state->draws.push_back(std::move(bytes)); }
    void setUnixNow(double seconds) { state->unixNow = seconds; }

    ProxyCodecEnvironment environment() const {
        return ProxyCodecEnvironment{
            [state = state](int64_t count) {
                std::lock_guard guard(state->lock);
                state->counts.push_back(count);
                Bytes bytes(static_cast<std::size_t>(count), 0xEE);
                if (!state->draws.empty()) {
                    bytes = std::move(state->draws.front());
                    state->draws.pop_front();
                }
                return bytes;
            },
            [state = state] { return Date::fromTimeIntervalSince1970(state->unixNow); },
        };
    }
};

} // namespace muvelo::sstest
