/*
 * Shared helpers for the crypto tests: fixture loading, byte and hex conversions, and the capture
 * of an error's case.
 */
#pragma once

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/SecureBytes.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace muvelo::platform::crypto::test {

using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;

inline Bytes readFixture(const std::string& name) {
    // Binary mode keeps the bytes unchanged on platforms that translate line ends. A missing file
    // throws, so it can't pass for empty input.
    std::ifstream in(std::string(MUVELO_SOURCE_DIR) + "/tests/platform/crypto/data/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The case of the CryptoError the body throws; a test failure when it throws none.
inline CryptoError::Case caseOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const CryptoError& e) {
        return e.errorCase();
    }
    // The failure is non-fatal, so a placeholder case follows.
    ADD_FAILURE() << "no CryptoError";
    return CryptoError::Case::platformFailure;
}

} // namespace muvelo::platform::crypto::test
