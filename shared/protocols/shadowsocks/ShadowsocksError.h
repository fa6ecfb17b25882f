#pragma once

// The failures of the Shadowsocks client, on streams and datagrams alike.

#include "platform/foundation/Error.h"

#include <string>

namespace muvelo {

class ShadowsocksError : public Error {
public:
    enum class Case {
        invalidKey,
        badReply,
        malformedDatagram,
        passwordMissing,
        addressTooLong,
        decryptionFailed,
        clockSkew,
        cutShort,
    };

    static ShadowsocksError invalidKey(std::string detail);
    static ShadowsocksError badReply(std::string detail);
    static ShadowsocksError malformedDatagram(std::string detail);
    static ShadowsocksError passwordMissing();
    static ShadowsocksError addressTooLong();
    static ShadowsocksError decryptionFailed();
    static ShadowsocksError clockSkew();
    // The server's bytes ended inside its reply; `part` names where ("its salt", "a chunk").
    static ShadowsocksError cutShort(std::string part);

    Case errorCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }
    friend bool operator==(const ShadowsocksError& a, const ShadowsocksError& b) {
        return a.case_ == b.case_ && a.detail_ == b.detail_;
    }

private:
    ShadowsocksError(Case errorCase, const std::string& text, std::string detail);
    Case case_;
    std::string detail_;
};

} // namespace muvelo
