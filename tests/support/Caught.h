#pragma once

// The error of type E that a body throws; any other outcome fails the test.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>

namespace muvelo::testsupport {

template <class E>
E caught(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
        throw;
    }
    ADD_FAILURE() << "no error";
    throw std::runtime_error("no error");
}

} // namespace muvelo::testsupport
