#pragma once

// The failures of VLESS encryption. Only the refused setting exists so far; the encryption layer adds
// the cases of its handshake, records and tickets.

#include "platform/foundation/Error.h"

#include <string>

namespace muvelo {

class VLESSEncryptionError : public Error {
public:
    enum class Case { invalidConfig };

    // `text` says why the setting was refused.
    static VLESSEncryptionError invalidConfig(std::string text);

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const VLESSEncryptionError& a, const VLESSEncryptionError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    VLESSEncryptionError(Case errorCase, std::string description, std::string text);
    Case case_;
    std::string text_;
};

} // namespace muvelo
