#pragma once

// An in-memory SSH server for the client's tests: it identifies itself, offers one key-exchange
// method (curve25519 or the ML-KEM-768 hybrid, which the Debian sshd lacks) with an Ed25519 host key
// and AES-128-GCM, answers the client's key exchange, switches keys, and then only records what the
// client sends and sends what the test tells it to. No sockets: bytes move through `toClient` and
// `fromClient`.

#include "platform/crypto/Curve25519.h"
#include "platform/crypto/Digest.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"
#include "shared/protocols/ssh/SSHIdentification.h"
#include "shared/protocols/ssh/SSHKeyExchange.h"
#include "shared/protocols/ssh/SSHPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace muvelo::ssh_test {

class SSHTestServer {
public:
    explicit SSHTestServer(SSHKexMethod method, bool strict = true) : method_(method), strict_(strict) {
        sealer_.environment = ProxyCodecEnvironment::system();
        const std::string line = identification_ + "\r\n";
        toClient.assign(line.begin(), line.end());
        sendKexInit();
    }

    // Also answers a client's rekey: its KEXINIT, then the same exchange again under the first H.
    void sendKexInit() {
        SSHKexInit offer;
        offer.cookie = Bytes(16, 0x77);
        offer.kexAlgorithms = {std::string(rawValue(method_))};
        if (strict_) offer.kexAlgorithms.push_back("kex-strict-s-v00@openssh.com");
        offer.hostKeyAlgorithms = {"ssh-ed25519"};
        offer.ciphersClientToServer = offer.ciphersServerToClient = {"aes128-gcm@openssh.com"};
        offer.macsClientToServer = offer.macsServerToClient = {"hmac-sha2-256"};
        offer.compressionClientToServer = offer.compressionServerToClient = {"none"};
        serverKexInit_.clear();
        offer.append(serverKexInit_);
        send(serverKexInit_);
    }

    // Bytes from the client; everything after the key exchange lands in `received`.
    void fromClient(SSHByteView bytes) {
        if (!clientLine_) {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            auto parsed = parseSSHIdentification(buffer_);
            if (!parsed) return;
            const auto& line = std::get<SSHIdentificationLine>(*parsed);
            clientLine_ = line.line;
            opener_.feed(SSHByteView(buffer_).subspan(line.consumed));
        } else {
            opener_.feed(bytes);
        }
        while (auto next = opener_.nextPayload()) handle(next->first);
    }

    void send(SSHByteView payload) {
        const Bytes packet = sealer_.seal(payload);
        toClient.insert(toClient.end(), packet.begin(), packet.end());
    }
    void send(const SSHMessage& message) { send(message.encoded()); }

    Bytes takeToClient() {
        Bytes out;
        out.swap(toClient);
        return out;
    }

    // The answer to a client's rekey held back while answersRekeys is false.
    void answerRekey() {
        if (std::exchange(rekeyWaits_, false)) sendKexInit();
    }

    Bytes toClient;
    std::vector<Bytes> received;
    std::vector<uint8_t> numbers;  // of every payload from the client, in order
    bool keysInForce = false;
    bool answersRekeys = true;

private:
    void handle(const Bytes& payload) {
        numbers.push_back(payload.front());
        switch (payload.front()) {
        case 20:
            clientKexInit_ = payload;
            if (keysInForce && answersRekeys) sendKexInit();
            rekeyWaits_ = keysInForce && !answersRekeys;
            return;
        case 30: return answer(payload);
        case 21:
            opener_.cipher = SSHPacketCipher(keys_->clientToServer);
            if (strict_) opener_.sequenceNumber = 0;
            keysInForce = true;
            return;
        default: received.push_back(payload);
        }
    }

    void answer(const Bytes& payload) {
        namespace pc = platform::crypto;
        const Bytes clientPublic = SSHMessage::decode(payload)->as<SSHMessage::KeyExchangeInit>()->data;
        const auto ephemeral = pc::X25519::PrivateKey::generate();
        Bytes serverPublic;
        Bytes secret;
        if (method_ == SSHKexMethod::mlkem768x25519) {
            const SSHByteView all(clientPublic);
            const auto encapsulation = encapsulateMLKEM768(all.first(1184));
            const auto classical = ephemeral.sharedSecret(all.subspan(1184));
            Bytes both = encapsulation.sharedSecret.copyBytes();
            both.insert(both.end(), classical.sharedSecret.begin(), classical.sharedSecret.end());
            sshAppendString(secret, SSHByteView(pc::SHA256::hash(both)));
            serverPublic = encapsulation.ciphertext;
        } else {
            sshAppendMPInt(secret, ephemeral.sharedSecret(clientPublic).sharedSecret.view());
        }
        serverPublic.insert(serverPublic.end(), ephemeral.publicKey().begin(), ephemeral.publicKey().end());

        Bytes hostKeyBlob;
        sshAppendString(hostKeyBlob, std::string_view("ssh-ed25519"));
        sshAppendString(hostKeyBlob, SSHByteView(hostKey_.publicKey().rawRepresentation()));
        Bytes hashed;
        sshAppendString(hashed, std::string_view(*clientLine_));
        sshAppendString(hashed, std::string_view(identification_));
        sshAppendString(hashed, SSHByteView(clientKexInit_));
        sshAppendString(hashed, SSHByteView(serverKexInit_));
        sshAppendString(hashed, SSHByteView(hostKeyBlob));
        sshAppendString(hashed, SSHByteView(clientPublic));
        sshAppendString(hashed, SSHByteView(serverPublic));
        hashed.insert(hashed.end(), secret.begin(), secret.end());
        const Bytes exchangeHash = pc::SHA256::hash(hashed);
        Bytes signature;
        sshAppendString(signature, std::string_view("ssh-ed25519"));
        sshAppendString(signature, SSHByteView(hostKey_.signature(exchangeHash)));

        send(SSHMessage{SSHKeyExchangeReply{hostKeyBlob, serverPublic, signature}});
        send(Bytes{21});
        SSHNegotiatedAlgorithms algorithms;
        algorithms.keyExchange = method_;
        algorithms.clientToServer = algorithms.serverToClient = {SSHCipher::aes128GCM, std::nullopt};
        if (!sessionID_) sessionID_ = exchangeHash;
        keys_ = SSHSessionKeys::derive(algorithms, SSHSharedSecret{pc::SecureBytes(std::move(secret))}, exchangeHash,
                                       *sessionID_);
        sealer_.cipher = SSHPacketCipher(keys_->serverToClient);
        if (strict_) sealer_.sequenceNumber = 0;
    }

    SSHKexMethod method_;
    bool strict_;
    std::string identification_ = "SSH-2.0-TestServer_1";
    platform::crypto::Ed25519::PrivateKey hostKey_ = platform::crypto::Ed25519::PrivateKey::generate();
    Bytes buffer_;
    std::optional<std::string> clientLine_;
    Bytes clientKexInit_;
    Bytes serverKexInit_;
    SSHPacketSealer sealer_;
    SSHPacketOpener opener_;
    std::optional<SSHSessionKeys> keys_;
    std::optional<Bytes> sessionID_;
    bool rekeyWaits_ = false;
};

} // namespace muvelo::ssh_test
