#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/logging/PubLog.h"

namespace muvelo::testing {

// The two levels the catalogue tables name on every row.
inline constexpr auto info = LogLevel::info;
inline constexpr auto debug = LogLevel::debug;

// Counts operator new calls while counting is on (AllocationCounter.cpp replaces operator new).
extern std::atomic<bool> countAllocations;
extern std::atomic<long> allocations;

// How many values were described: Counted texts called and CountingError descriptions read.
extern std::atomic<int> describeCalls;

// A describer that counts its calls; pass it where a member takes a callable.
struct Counted {
    std::string_view text;
    std::string operator()() const {
        ++describeCalls;
        return std::string(text);
    }
};

struct CountingError final : std::exception {
    const char* what() const noexcept override {
        ++describeCalls;
        return "The operation couldn’t be completed. (POSIX error 61 - Connection refused)";
    }
};
inline const CountingError refused;
inline constexpr std::string_view refusedText = "The operation couldn’t be completed. (POSIX error 61 - Connection refused)";
inline std::string refusedLine(std::string_view head) { return std::string(head) + std::string(refusedText); }

struct Row {
    const char* member;
    std::function<void()> call;
    LogLevel level;
    const char* category;
    std::string text;
};

// For each row: with every level on, the call writes exactly its line, at its level, in its
// category; with info and debug off, a gated call writes nothing, describes nothing and allocates
// nothing.
void checkRows(const std::vector<Row>& rows);

} // namespace muvelo::testing
