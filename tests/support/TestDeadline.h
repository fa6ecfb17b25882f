#pragma once

// How long one test may run before the test program ends itself with its name
// (MUVELO_TEST_DEADLINE_SECONDS, 240 by default; 0: no limit).

#include <chrono>
#include <cstdlib>

namespace muvelo::testsupport {

inline std::chrono::seconds testDeadline() {
    const char* text = std::getenv("MUVELO_TEST_DEADLINE_SECONDS");
    if (!text || !*text) return std::chrono::seconds(240);
    char* end = nullptr;
    const long long seconds = std::strtoll(text, &end, 10);
    if (*end != '\0' || seconds < 0) return std::chrono::seconds(240);
    return std::chrono::seconds(seconds);
}

} // namespace muvelo::testsupport
