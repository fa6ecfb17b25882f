#pragma once

// The errors of JSON coding, without the JSON library: include this where errors are only caught.

#include "platform/foundation/Error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo::json {

// One step of a coding path: an object member's key or a list position.
struct CodingKey {
    std::string stringValue;
    std::optional<std::size_t> intValue; // set for a list position

    static CodingKey key(std::string_view name) { return CodingKey{std::string(name), std::nullopt}; }
    static CodingKey index(std::size_t position);
    friend bool operator==(const CodingKey&, const CodingKey&) = default;
};

using CodingPath = std::vector<CodingKey>;

// Path as text: members joined by ".", positions in brackets ("proxies[3].port"); "" for the top level.
std::string codingPathText(const CodingPath& path);

// A value that could not be read. description() (what()) is the printed form, naming the kind, the member
// path and the explanation, e.g.
//   typeMismatch at proxies[3].port: Expected to decode UInt16 but found a string instead.
class DecodingError : public Error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription);

    Kind kind() const noexcept { return kind_; }
    const CodingPath& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }

    // Used while the error travels out of nested values, so the path ends up complete.
    void prependPath(const CodingPath& outer);
    void prependPath(const CodingKey& outer);

private:
    Kind kind_;
    CodingPath codingPath_;
    std::string debugDescription_;
};

std::string_view kindName(DecodingError::Kind kind);

// A value that cannot be put into JSON (a non-finite number, an enumeration value outside its table).
//   invalidValue at settings.timeout: Unable to encode Double.infinity directly in JSON.
class EncodingError : public Error {
public:
    EncodingError(CodingPath codingPath, std::string debugDescription);

    const CodingPath& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }
    void prependPath(const CodingKey& outer);

private:
    CodingPath codingPath_;
    std::string debugDescription_;
};

} // namespace muvelo::json
