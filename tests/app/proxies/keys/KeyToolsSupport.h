#pragma once

// Keys made by ssh-keygen and openssl in a test's own temporary folder, and what the tools say of their
// public halves, for the key import's tests.

#include "app/proxies/keys/PrivateKeyReader.h"
#include "platform/crypto/Curve25519.h"
#include "shared/protocols/crypto/DER.h"
#include "shared/protocols/ssh/SSHWire.h"
#include "tests/support/Commands.h"
#include "tests/support/TempDir.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace muvelo::testsupport {

class KeyTools {
public:
    const TempDir& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_.file(name); }

    // Runs a shell line in the folder; true when it exited with 0.
    bool run(const std::string& command) const { return runShell("cd '" + dir_.path() + "' && " + command) == 0; }

    Bytes bytes(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The SSH public key blob ssh-keygen derives from a private key file.
    Bytes sshPublicBlob(const std::string& name, const std::string& passphrase = "") const {
        const CommandResult result = runCommand({"ssh-keygen", "-y", "-P", passphrase, "-f", path(name)});
        const std::size_t space = result.output.find(' ');
        const std::size_t end = result.output.find_first_of(" \n", space + 1);
        if (space == std::string::npos) return {};
        return base64Decoded(result.output.substr(space + 1, end - space - 1)).value_or(Bytes{});
    }

    // The BIT STRING of the SubjectPublicKeyInfo openssl derives from a private key file.
    Bytes opensslPublicKey(const std::string& name, const std::string& passphrase = "") const {
        const std::string out = name + ".spki";
        if (!run("openssl pkey -in " + name + " -passin pass:" + passphrase + " -pubout -outform DER -out " + out))
            return {};
        DERReader reader(bytes(out));
        std::optional<DERReader::Element> spki = reader.next();
        if (!spki) return {};
        spki->contents.next();
        std::optional<DERReader::Element> bits = spki->contents.next();
        if (!bits || bits->tag != 0x03) return {};
        const auto content = bits->contents.remaining();
        return content.empty() ? Bytes{} : Bytes(content.begin() + 1, content.end());
    }

private:
    TempDir dir_;
};

// The public key of read key material in the SubjectPublicKeyInfo form openssl prints.
inline Bytes publicKeyOf(const ProxyKeyMaterial& key) {
    if (key.kind == ProxyKeyMaterial::Kind::ed25519)
        return platform::crypto::Ed25519::PrivateKey(key.privateKey).publicKey().rawRepresentation();
    return publicKeyBytes(key).value_or(Bytes{});
}

// The SSH public key blob of read key material, as ssh-keygen -y prints it.
inline Bytes sshBlobOf(const ProxyKeyMaterial& key) {
    Bytes blob;
    using K = ProxyKeyMaterial::Kind;
    switch (key.kind) {
    case K::ed25519:
        sshAppendString(blob, std::string_view("ssh-ed25519"));
        sshAppendString(blob, SSHByteView(publicKeyOf(key)));
        break;
    case K::p256:
    case K::p384:
    case K::p521: {
        const std::string curve = key.kind == K::p256 ? "nistp256" : key.kind == K::p384 ? "nistp384" : "nistp521";
        sshAppendString(blob, "ecdsa-sha2-" + curve);
        sshAppendString(blob, curve);
        sshAppendString(blob, SSHByteView(publicKeyOf(key)));
        break;
    }
    case K::rsa: {
        DERReader reader(publicKeyOf(key));
        std::optional<DERReader::Element> sequence = reader.next();
        if (!sequence) return {};
        const Bytes n = sequence->contents.readInteger().value_or(Bytes{});
        const Bytes e = sequence->contents.readInteger().value_or(Bytes{});
        sshAppendString(blob, std::string_view("ssh-rsa"));
        sshAppendMPInt(blob, e);
        sshAppendMPInt(blob, n);
        break;
    }
    }
    return blob;
}

} // namespace muvelo::testsupport
