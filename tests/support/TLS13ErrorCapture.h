#pragma once

#include "platform/tls/TLS13Error.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo::tlstest {

// The TLS13Error an action throws; a test failure when it throws none.
inline TLS13Error errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TLS13Error& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return TLS13Error::notWritable();
}

} // namespace muvelo::tlstest
