#pragma once

#include "tests/support/RuntimeTestSupport.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace muvelo::testsupport {

// The platform runtime's blocking helpers serve these tests too.
using platform::runtime::testsupport::blockOn;
using platform::runtime::testsupport::hangGuard;
using platform::runtime::testsupport::waitUntil;

// The error an exception_ptr holds, as its what() text ("" for none).
inline std::string errorText(const std::exception_ptr& error) {
    if (!error) {
        return "";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown";
    }
}

struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::exception_ptr testError(const char* text) {
    return std::make_exception_ptr(TestError(text));
}

} // namespace muvelo::testsupport
