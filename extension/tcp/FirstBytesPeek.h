#pragma once

// Verdicts on the first bytes an app sends, used to learn the name a flow is really meant for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct FirstBytesPeek {
    enum class Kind { complete, needMore, notThisProtocol, exceeded };
    Kind kind = Kind::needMore;
    // Only with `complete`: the name found, if any.
    std::optional<std::string> name;

    friend bool operator==(const FirstBytesPeek&, const FirstBytesPeek&) = default;
};

// Appends `data` to `accumulator`, then judges the whole accumulator as a TLS record holding a
// ClientHello. The cap is judged before completeness.
FirstBytesPeek peekClientHello(std::vector<std::uint8_t>& accumulator, std::span<const std::uint8_t> data,
                               std::size_t cap);

// Judges `buffer` as the head of an HTTP/1.x request and takes the host of its one Host header.
// The cap is judged only while the end of the head is missing.
FirstBytesPeek peekHTTPHost(std::span<const std::uint8_t> buffer, std::size_t cap);

// The host name of a Host header value ("name" or "name:port"); none for IP literals, bracketed
// literals, a non-numeric port or a name that is not a usable DNS name.
std::optional<std::string> hostFromHostHeader(std::string_view value);

} // namespace muvelo
