/*
 * Turns key reading problems into text and runs key readers so that their failures come back as
 * values. The two background functions move the work to another executor and hand the result back
 * through a local variable of the waiting coroutine. readInBackground goes through
 * readCatchingProblems, so reader exceptions are turned into outcomes before they can leave the
 * work on the target.
 */
#include "app/entities/KeyImportProblem.h"

#include "platform/runtime/Task.h"

#include <ostream>

namespace muvelo {

// With no default label, a compiler can warn when a new kind is not handled. The return after the
// switch covers a value outside the enumeration.
std::string_view rawValue(UnsupportedKeyKind kind) {
    switch (kind) {
    case UnsupportedKeyKind::dsa: return "dsa";
    case UnsupportedKeyKind::securityKey: return "securityKey";
    case UnsupportedKeyKind::certificate: return "certificate";
    case UnsupportedKeyKind::ed448: return "ed448";
    case UnsupportedKeyKind::other: return "other";
    }
    return "other";
}

std::string_view caseName(KeyImportProblem::Case problemCase) {
    using C = KeyImportProblem::Case;
    switch (problemCase) {
    case C::unsupportedKind: return "unsupportedKind";
    case C::unreadable: return "unreadable";
    case C::needsPassphrase: return "needsPassphrase";
    case C::wrongPassphrase: return "wrongPassphrase";
    case C::unsupportedEncryption: return "unsupportedEncryption";
    case C::tooManyRounds: return "tooManyRounds";
    case C::noPrivateKey: return "noPrivateKey";
    case C::noCertificate: return "noCertificate";
    case C::keyDoesNotMatchCertificate: return "keyDoesNotMatchCertificate";
    case C::clientKeyUnsupportedKind: return "clientKeyUnsupportedKind";
    case C::pkcs12NeedsMacOS15: return "pkcs12NeedsMacOS15";
    case C::pkcs12WrongPassword: return "pkcs12WrongPassword";
    }
    return "unreadable";
}

namespace {
// The kind is added only where it has meaning: a DSA key gives "unsupportedKind(dsa)", a wrong
// passphrase just "wrongPassphrase". The stream output and the exception text both use this form.
std::string keyImportProblemText(const KeyImportProblem& problem) {
    std::string text(caseName(problem.problemCase));
    if (problem.problemCase == KeyImportProblem::Case::unsupportedKind)
        text += "(" + std::string(rawValue(problem.kind)) + ")";
    return text;
}
} // namespace

std::ostream& operator<<(std::ostream& out, const KeyImportProblem& problem) {
    return out << keyImportProblemText(problem);
}

KeyImportError::KeyImportError(KeyImportProblem problem)
    : Error("key import: " + keyImportProblemText(problem)), problem_(problem) {}

// The specific handler must come first, since it keeps the reader's exact problem while the
// catch-all reduces everything else to unreadable. A reader without a read function gives that
// same outcome.
KeyReadOutcome readCatchingProblems(const KeyMaterialReader& reader, KeyBytesView bytes,
                                    const std::optional<std::string>& passphrase) {
    try {
        if (reader.read == nullptr) return KeyImportProblem::of(KeyImportProblem::Case::unreadable);
        return reader.read(bytes, passphrase);
    } catch (const KeyImportError& error) {
        return error.problem();
    } catch (...) {
        return KeyImportProblem::of(KeyImportProblem::Case::unreadable);
    }
}

// Reader, bytes and passphrase are taken by value, so they live in the coroutine's frame and the
// caller's originals may go away while it is suspended.
asio::awaitable<KeyReadOutcome> readInBackground(KeyMaterialReader reader, Bytes bytes,
                                                 std::optional<std::string> passphrase,
                                                 asio::any_io_executor target) {
    std::optional<KeyReadOutcome> outcome;
    // Captures by reference, which holds because this frame stays suspended until the work on
    // `target` is done. The lambda is a named local because its coroutine reaches the captures
    // through the lambda object.
    auto readThere = [&]() -> asio::awaitable<void> {
        outcome.emplace(readCatchingProblems(reader, bytes, passphrase));
        co_return;
    };
    co_await platform::runtime::runOn(std::move(target), readThere);
    // The outcome is filled by now, as readCatchingProblems returns a value for failures too.
    co_return std::move(*outcome);
}

asio::awaitable<bool> needsPassphraseInBackground(KeyMaterialReader reader, Bytes bytes, asio::any_io_executor target) {
    bool needs = false;
    auto askThere = [&]() -> asio::awaitable<void> {
        try {
            // The null check comes first, so a reader without this function answers false and is
            // not called.
            needs = reader.needsPassphrase != nullptr && reader.needsPassphrase(bytes);
        } catch (...) {
            // A bool has no room for an error, so a failed check counts as no passphrase needed.
            // The actual read is where a problem can be reported.
            needs = false;
        }
        co_return;
    };
    co_await platform::runtime::runOn(std::move(target), askThere);
    co_return needs;
}

} // namespace muvelo
