#pragma once

// The error of front-proxy use.

#include "platform/foundation/Error.h"

#include <string>

namespace muvelo {

class FrontProxyError : public Error {
public:
    enum class Case { unresolvable, frontFailed, relayFailed, unresolved, needsConnectionOfItsOwn };

    // The front cannot be used; `text` is the chain failure's description.
    static FrontProxyError unresolvable(std::string text);
    // The dial through the front proxy failed.
    static FrontProxyError frontFailed(std::string name, std::string detail);
    static FrontProxyError relayFailed(std::string text);
    // The front was not resolved for this connection, or no dial operation is installed.
    static FrontProxyError unresolved();
    // A connection that dials a socket of its own cannot go through a front proxy.
    static FrontProxyError needsConnectionOfItsOwn();

    Case errorCase() const noexcept { return case_; }
    // The text of unresolvable and relayFailed, the name of frontFailed; else empty.
    const std::string& text() const noexcept { return text_; }
    // The detail of frontFailed; else empty.
    const std::string& detail() const noexcept { return detail_; }

    friend bool operator==(const FrontProxyError& a, const FrontProxyError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.detail_ == b.detail_;
    }

private:
    FrontProxyError(Case errorCase, std::string description, std::string text = {}, std::string detail = {});

    Case case_;
    std::string text_;
    std::string detail_;
};

} // namespace muvelo
