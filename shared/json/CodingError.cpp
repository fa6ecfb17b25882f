/*
 * Composes the printed text of JSON coding errors and keeps it in step with their path. The
 * constructors build the text from kind, path and explanation. As an error leaves nested values,
 * prependPath puts the outer steps in front and composes the text again from the stored parts.
 */
#include "shared/json/CodingError.h"

namespace muvelo::json {
namespace {

std::string printed(std::string_view kind, const CodingPath& path, const std::string& debugDescription) {
    std::string text(kind);
    text += path.empty() ? " at the top level: " : " at " + codingPathText(path) + ": ";
    text += debugDescription;
    return text;
}

} // namespace

CodingKey CodingKey::index(std::size_t position) {
    // The text "Index 3" serves readers of stringValue; codingPathText prints [3] from the number
    // instead.
    return CodingKey{"Index " + std::to_string(position), position};
}

std::string codingPathText(const CodingPath& path) {
    std::string text;
    for (const auto& key : path) {
        if (key.intValue) {
            text += '[' + std::to_string(*key.intValue) + ']';
        } else {
            // Steps 0 and name give "[0].name": no dot at the start or before a bracket.
            if (!text.empty()) text += '.';
            text += key.stringValue;
        }
    }
    return text;
}

std::string_view kindName(DecodingError::Kind kind) {
    switch (kind) {
    case DecodingError::Kind::typeMismatch: return "typeMismatch";
    case DecodingError::Kind::valueNotFound: return "valueNotFound";
    case DecodingError::Kind::keyNotFound: return "keyNotFound";
    case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
    }
    return "dataCorrupted";
}

// The base is initialised first, so printed() reads the path and explanation before the members
// below move them away.
DecodingError::DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription)
    : Error(printed(kindName(kind), codingPath, debugDescription)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

void DecodingError::prependPath(const CodingPath& outer) {
    if (outer.empty()) return;
    // Inserting the range in one go keeps its order: a, b before c gives a.b.c. outer must not be
    // this error's own path.
    codingPath_.insert(codingPath_.begin(), outer.begin(), outer.end());
    setDescription(printed(kindName(kind_), codingPath_, debugDescription_));
}

void DecodingError::prependPath(const CodingKey& outer) {
    codingPath_.insert(codingPath_.begin(), outer);
    setDescription(printed(kindName(kind_), codingPath_, debugDescription_));
}

EncodingError::EncodingError(CodingPath codingPath, std::string debugDescription)
    : Error(printed("invalidValue", codingPath, debugDescription)),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

void EncodingError::prependPath(const CodingKey& outer) {
    codingPath_.insert(codingPath_.begin(), outer);
    setDescription(printed("invalidValue", codingPath_, debugDescription_));
}

} // namespace muvelo::json
