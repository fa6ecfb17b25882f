#pragma once

// Helpers shared by the message tests: JSON texts in, values out, and back.

#include "platform/foundation/UUID.h"
#include "shared/json/Coding.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace muvelo::testing {

inline nlohmann::json parsed(std::string_view text) { return nlohmann::json::parse(text); }

inline UUID uuid(std::string_view text) { return *UUID::fromString(text); }

inline constexpr auto bytes = testsupport::ascii;

template <class T>
T decoded(std::string_view text) {
    return json::decodeJSON<T>(text);
}

template <class T>
nlohmann::json encoded(const T& value) {
    return json::encode(value);
}

// The decoding error of `text`, or none when it decodes.
template <class T>
std::optional<json::DecodingError> decodingError(std::string_view text) {
    try {
        (void)json::decodeJSON<T>(text);
        return std::nullopt;
    } catch (const json::DecodingError& e) {
        return e;
    }
}

} // namespace muvelo::testing

namespace muvelo::testing {

// Fixed records as the other program writes them.
inline constexpr const char* kProxyA =
    R"({"id":"AAAAAAAA-0000-4000-8000-000000000001","name":"A","type":"SOCKS5","host":"a.example","port":1080,
        "isEnabled":true,"supportedProtocols":"TCP","failureBehavior":"block","canReachPrivateNetwork":false,
        "tls":{"alpn":[],"omitsServerName":false,"skipsCertificateVerification":false},"createdAt":0,"updatedAt":0,
        "storedPasswordUnreadable":false})";
inline constexpr const char* kProxyB =
    R"({"id":"BBBBBBBB-0000-4000-8000-000000000002","name":"B","type":"HTTP","host":"b.example","port":8080,
        "username":"u","password":"pw-b","isEnabled":true,"supportedProtocols":"TCP+UDP","failureBehavior":"direct",
        "canReachPrivateNetwork":true,"tls":{"alpn":["h2"],"omitsServerName":false,"skipsCertificateVerification":false},
        "createdAt":1,"updatedAt":2,"storedPasswordUnreadable":false})";
inline constexpr const char* kRule =
    R"({"id":"CCCCCCCC-0000-4000-8000-000000000003","bundleID":"com.example.app","appName":"App","isEnabled":true,
        "proxyMode":"proxy","targetProxyID":"AAAAAAAA-0000-4000-8000-000000000001","appType":"App",
        "childrenInherit":false,"spawnedProcessesInherit":false,"killSwitch":true,"matchCount":0,"createdAt":0})";
inline constexpr const char* kGroup =
    R"({"id":"DDDDDDDD-0000-4000-8000-000000000004","name":"G","kind":"select",
        "members":["AAAAAAAA-0000-4000-8000-000000000001","DIRECT"]})";
inline constexpr const char* kDirectEntry =
    R"({"id":"EEEEEEEE-0000-4000-8000-000000000005","name":"Wired","outboundInterface":{"name":"enp3s0"}})";

} // namespace muvelo::testing
