// The SSH client's readers of server bytes: the identification line reader over the first bytes,
// the packet opener under each protection (the first input byte picks it, the second the size of the
// pieces the rest arrives in), and the message decoder on every payload that comes out. Besides
// staying in bounds: the opener never hands out more than a packet may hold, and a message that
// decodes encodes into a payload that decodes into the same message.
#include "shared/protocols/ssh/SSHIdentification.h"
#include "shared/protocols/ssh/SSHMessage.h"
#include "shared/protocols/ssh/SSHPacket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

using namespace muvelo;

void check(bool condition) {
    if (!condition) std::abort();
}

SSHPacketCipher protection(uint8_t choice) {
    static const std::optional<SSHMAC> macs[] = {std::nullopt, std::nullopt, std::nullopt, SSHMAC::hmacSHA256ETM,
                                                 SSHMAC::hmacSHA512};
    static const SSHCipher ciphers[] = {SSHCipher::aes128GCM, SSHCipher::aes128GCM, SSHCipher::chacha20Poly1305,
                                        SSHCipher::aes128CTR, SSHCipher::aes256CTR};
    const int index = choice % 5;
    if (index == 0) return SSHPacketCipher::none();
    SSHDirectionKeys keys{ciphers[index], macs[index], Bytes(keyByteCount(ciphers[index]), 0x11),
                          Bytes(ivByteCount(ciphers[index]), 0x22), {}};
    if (keys.mac) keys.macKey = Bytes(macByteCount(*keys.mac), 0x33);
    return SSHPacketCipher(keys);
}

void checkMessage(SSHByteView payload) {
    for (bool expectingInfoRequest : {false, true}) {
        const auto message = SSHMessage::decode(payload, expectingInfoRequest);
        if (!message) continue;
        const auto again = SSHMessage::decode(message->encoded(), expectingInfoRequest);
        check(again.has_value() && *again == *message);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const SSHByteView input(data, size);
    if (auto identification = parseSSHIdentification(input)) {
        if (const auto* line = std::get_if<SSHIdentificationLine>(&*identification)) {
            check(line->consumed <= size && line->line.size() + 1 <= sshMaximumIdentificationBytes);
        }
    }
    checkMessage(input);
    if (size < 2) return 0;

    SSHPacketOpener opener;
    opener.cipher = protection(data[0]);
    const std::size_t piece = 1 + data[1] % 64;
    try {
        for (std::size_t at = 2; at < size; at += piece) {
            opener.feed(input.subspan(at, std::min(piece, size - at)));
            while (auto payload = opener.nextPayload()) {
                check(!payload->first.empty() && payload->first.size() < sshMaximumPacketBytes);
                checkMessage(payload->first);
            }
        }
    } catch (const SSHError&) {
    }
    return 0;
}
