#pragma once

// VMess bytes worked out from the protocol's description by an independent model, for one user, one
// clock and random bytes that count up: what the client sends and what a server answers.
// Header-only; include as "tests/support/VMessTestVectors.h".

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/vless/V2RayUserID.h"
#include "shared/protocols/vless/VMessRequestStream.h"

#include <cstdint>
#include <memory>
#include <string>

namespace muvelo::testsupport::vmess {

inline const char* const userText = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline V2RayUserID user() { return *V2RayUserID::fromText(userText); }
inline constexpr double time = 1700000000;

// Random bytes counting up from `start`, one continuous stream over every draw; a fixed clock. From 0 the
// connection draws request key 00..0f, request IV 10..1f and response check 0x20.
struct CountingEnvironment {
    std::shared_ptr<uint8_t> next;
    ProxyCodecEnvironment environment;

    explicit CountingEnvironment(uint8_t start, double seconds = time) : next(std::make_shared<uint8_t>(start)) {
        environment.randomBytes = [next = next](int64_t count) {
            Bytes bytes;
            for (int64_t i = 0; i < count; ++i) bytes.push_back((*next)++);
            return bytes;
        };
        environment.now = [seconds] { return Date::fromTimeIntervalSince1970(seconds); };
    }
};

// The session the counting environment from 0 draws, with the given security.
inline VMessSession countedSession(VMessSecurity security) {
    VMessSession session;
    for (uint8_t i = 0; i < 16; ++i) {
        session.requestKey[i] = i;
        session.requestIV[i] = static_cast<uint8_t>(16 + i);
    }
    session.responseCheck = 0x20;
    session.security = security;
    return session;
}

// The header of an aes-128-gcm TCP connection to example.com:443 from the counting environment at 0.
inline const std::string sealedHeader =
    "8f8afda89e24398fabe358f58c915616bda4cb9f75bb92550e4670400bbfffbda2c32728292a2b2c2d2e3b5003686a5620ee8b35e4cbe7"
    "a171392c9a607fc430f9ca4d72bcd7dd618e03e4126dde1ebbc6687e2e00588812af0fe30ba9a22aeb4be5be147df7f788359ac8f2ae10"
    "03af7d629937";
// The body chunk that follows it carrying firstWrite.
inline const char* const firstWrite = "GET / HTTP/1.1\r\n\r\n";
inline const std::string firstChunk =
    "8e708c36fc99c691f82a184424b20450abd5ce9d0657d987147dca4860e39ece6380d0942f303132333435363738393a3b3c3d3e3f";

// The server's answer to that connection: the sealed head (the response check and three zero bytes), then
// per security chunks of "pong" and "!" and the end-of-stream chunk.
inline const std::string responseHead = "936c422a7a3f0c4835561f50648898c4d6e3d010e4a65c871aac250792ebd1349d3f7436638a";
inline const std::string aesResponseBody =
    "c2377ae9414f5ec4bb64b4ba72a776673ca2cc04974f55565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70dead7bd1"
    "f4ed37619b2bf907968dbb1185fc747172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f9091929394959697"
    "98999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaab7fed910ed6ef5d19b32c05a89a80a5bdc744acadaeafb0b1b2b3b4b5b6b7b8b9babb"
    "bcbdbebfc0c1c2c3c4";
inline const std::string chachaResponseBody =
    "c237f23b4ca22ffc75d7189e192c91ad4cc81b5edb7955565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70dead2bce"
    "4f36ab1667537c20e87ac491818ac77172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f9091929394959697"
    "98999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaab7fedc9be38897db58b5dc46719637546a6beacadaeafb0b1b2b3b4b5b6b7b8b9babb"
    "bcbdbebfc0c1c2c3c4";
inline const std::string noneResponseBody = "6098706f6e67c206210b3b";

} // namespace muvelo::testsupport::vmess
