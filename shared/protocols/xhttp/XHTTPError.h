#pragma once

// The one error of the XHTTP transport: a status other than 200, settings it cannot use, or a connection
// to the server that ended.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class XHTTPError : public Error {
public:
    enum class Case { status, settings, connectionClosed };

    // `request` names the request answered: "download", "upload 7", "stream-one request".
    static XHTTPError status(int64_t code, std::string request);
    static XHTTPError settings(std::string text);
    static XHTTPError connectionClosed(std::string text);

    Case errorCase() const noexcept { return case_; }
    int64_t code() const noexcept { return code_; }
    // The request's name of status, the text of the two others.
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const XHTTPError& a, const XHTTPError& b) {
        return a.case_ == b.case_ && a.code_ == b.code_ && a.text_ == b.text_;
    }

private:
    XHTTPError(Case errorCase, int64_t code, std::string text, const std::string& description);
    Case case_;
    int64_t code_ = 0;
    std::string text_;
};

} // namespace muvelo
