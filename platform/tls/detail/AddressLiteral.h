#pragma once

// Internal to platform/tls sources.

#include <arpa/inet.h>

#include <string>

namespace muvelo::platform::tls {

// An IPv4 or IPv6 address written as text: such a name is never sent as SNI nor matched as a DNS name.
inline bool isAddressLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace muvelo::platform::tls
