#pragma once

// Why an imported private key or client identity could not be used. The readers throw it; the drafts
// and forms record and describe it.

#include <compare>
#include <exception>
#include <string_view>

namespace muvelo {

enum class UnsupportedKeyKind { dsa, securityKey, certificate, ed448, other };

struct KeyImportProblem : std::exception {
    enum class Case {
        unsupportedKind,
        unreadable,
        needsPassphrase,
        wrongPassphrase,
        unsupportedEncryption,
        tooManyRounds,
        noPrivateKey,
        noCertificate,
        keyDoesNotMatchCertificate,
        clientKeyUnsupportedKind,
        pkcs12NeedsMacOS15,
        pkcs12WrongPassword,
    };
    Case kind = Case::unreadable;
    // Only for unsupportedKind.
    UnsupportedKeyKind unsupported = UnsupportedKeyKind::other;

    KeyImportProblem() = default;
    KeyImportProblem(Case c) : kind(c) {}
    static KeyImportProblem unsupportedKindOf(UnsupportedKeyKind k) {
        KeyImportProblem p(Case::unsupportedKind);
        p.unsupported = k;
        return p;
    }
    const char* what() const noexcept override { return "key import problem"; }
    friend bool operator==(const KeyImportProblem& a, const KeyImportProblem& b) {
        return a.kind == b.kind && (a.kind != Case::unsupportedKind || a.unsupported == b.unsupported);
    }
};

} // namespace muvelo
