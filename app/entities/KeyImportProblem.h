#pragma once

// The outcomes of reading a private key or a client identity, and the reader a key row is handed. The
// readers are plain functions of their bytes: they keep nothing, log nothing and may run on any thread,
// so the caller runs them off the GUI thread (readInBackground).

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "shared/options/ProxyKeyMaterial.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace muvelo {

enum class UnsupportedKeyKind { dsa, securityKey, certificate, ed448, other };

std::string_view rawValue(UnsupportedKeyKind kind);

struct KeyImportProblem {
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

    Case problemCase = Case::unreadable;
    // Meaningful for unsupportedKind only.
    UnsupportedKeyKind kind = UnsupportedKeyKind::other;

    static KeyImportProblem unsupported(UnsupportedKeyKind kind) { return {Case::unsupportedKind, kind}; }
    static KeyImportProblem of(Case problemCase) { return {problemCase, UnsupportedKeyKind::other}; }

    friend bool operator==(const KeyImportProblem& a, const KeyImportProblem& b) {
        return a.problemCase == b.problemCase && (a.problemCase != Case::unsupportedKind || a.kind == b.kind);
    }
};

std::string_view caseName(KeyImportProblem::Case problemCase);
std::ostream& operator<<(std::ostream& out, const KeyImportProblem& problem);

// What a reader throws: the problem, with a text that names only the problem.
class KeyImportError : public Error {
public:
    explicit KeyImportError(KeyImportProblem problem);
    KeyImportError(KeyImportProblem::Case problemCase) : KeyImportError(KeyImportProblem::of(problemCase)) {}
    const KeyImportProblem& problem() const noexcept { return problem_; }

private:
    KeyImportProblem problem_;
};

using KeyBytesView = std::span<const uint8_t>;

// A passphrase counts only when present and not empty; it is used as its UTF-8 bytes, untrimmed.
inline bool hasPassphrase(const std::optional<std::string>& passphrase) {
    return passphrase.has_value() && !passphrase->empty();
}

// Two stateless functions, so the value can go to any thread.
struct KeyMaterialReader {
    bool (*needsPassphrase)(KeyBytesView bytes) = nullptr;
    ProxyKeyMaterial (*read)(KeyBytesView bytes, const std::optional<std::string>& passphrase) = nullptr;
};

using KeyReadOutcome = std::variant<ProxyKeyMaterial, KeyImportProblem>;

// Runs the reader's read on `target` (the shared concurrent executor in the app), then resumes the caller
// on its own executor. Any error other than a KeyImportError is unreadable.
asio::awaitable<KeyReadOutcome> readInBackground(KeyMaterialReader reader, Bytes bytes,
                                                 std::optional<std::string> passphrase,
                                                 asio::any_io_executor target);

// The reader's needsPassphrase on `target`: for a PKCS #12 file it runs an import with the empty
// password, work a file's own counts decide, so a GUI caller asks off its thread too.
asio::awaitable<bool> needsPassphraseInBackground(KeyMaterialReader reader, Bytes bytes, asio::any_io_executor target);

// The same read on the caller's thread, its error turned into the outcome as above.
KeyReadOutcome readCatchingProblems(const KeyMaterialReader& reader, KeyBytesView bytes,
                                    const std::optional<std::string>& passphrase);

} // namespace muvelo
