#include "shared/json/Coding.h"

#include "platform/foundation/BoundedJSON.h"

#include <sstream>

namespace muvelo::json {

namespace detail {

std::string_view kindOf(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "nothing";
    }
    return "nothing";
}

void throwMismatch(std::string_view expected, const nlohmann::json& found) {
    if (found.is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, {},
                            "Expected " + std::string(expected) + " value but found null instead.");
    throw DecodingError(DecodingError::Kind::typeMismatch, {},
                        "Expected to decode " + std::string(expected) + " but found " + std::string(kindOf(found)) +
                            " instead.");
}

void throwDataCorrupted(std::string debugDescription) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, std::move(debugDescription));
}

void throwNotFitting(const nlohmann::json& number, std::string_view type) {
    throwDataCorrupted("Parsed JSON number <" + number.dump() + "> does not fit in " + std::string(type) + ".");
}

void throwNotEncodable(double value) {
    std::string name = std::isnan(value) ? "Double.nan" : value > 0 ? "Double.infinity" : "-Double.infinity";
    throw EncodingError({}, "Unable to encode " + name + " directly in JSON.");
}

void throwKeyCount() {
    throw DecodingError(DecodingError::Kind::typeMismatch, {}, "Invalid number of keys found, expected one.");
}

void rethrowLibraryError(const std::exception& e) {
    throwDataCorrupted(std::string("The data could not be read: ") + e.what());
}

} // namespace detail

nlohmann::json parseJSON(std::string_view text) {
    // Bounded nesting: every decoder and every copy of the value may then recurse safely.
    JSONParseFailure failure;
    auto value = parseBoundedJSON(text, &failure);
    if (!value) {
        // The parser's own message quotes the bytes it last read, which may be part of a secret.
        if (failure.kind == JSONParseFailure::Kind::tooDeep) {
            detail::throwDataCorrupted("The given data was not valid JSON. Nesting deeper than " +
                                       std::to_string(maximumJSONDepth) + " levels at byte " +
                                       std::to_string(failure.byte) + ".");
        }
        if (failure.kind == JSONParseFailure::Kind::tooManyValues) {
            // Valid, perhaps, but too large to be read: said as such, not as broken JSON.
            detail::throwDataCorrupted("The given data holds more than " + std::to_string(failure.limit) +
                                       " JSON values, more than is read.");
        }
        detail::throwDataCorrupted("The given data was not valid JSON. Syntax error at byte " +
                                   std::to_string(failure.byte) + ".");
    }
    return std::move(*value);
}

std::string dumpJSON(const nlohmann::json& value, EncodeOptions) {
    // The library's objects are ordered maps, so keys are always in byte order.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Foundation types ----

void Coder<Bytes>::encode(nlohmann::json& out, const Bytes& value) { out = base64Encoded(value); }

Bytes Coder<Bytes>::decode(const nlohmann::json& in) {
    if (!in.is_string()) detail::throwMismatch("Data (Base64 text)", in);
    auto bytes = base64Decoded(in.get_ref<const std::string&>());
    if (!bytes) detail::throwDataCorrupted("Encountered Data is not valid Base64.");
    return std::move(*bytes);
}

void Coder<Date>::encode(nlohmann::json& out, const Date& value) {
    Coder<double>::encode(out, value.timeIntervalSinceReferenceDate);
}

Date Coder<Date>::decode(const nlohmann::json& in) {
    return Date{Coder<double>::decode(in)};
}

void Coder<UUID>::encode(nlohmann::json& out, const UUID& value) { out = value.uuidString(); }

UUID Coder<UUID>::decode(const nlohmann::json& in) {
    if (!in.is_string()) detail::throwMismatch("UUID (String)", in);
    const auto& text = in.get_ref<const std::string&>();
    auto id = UUID::fromString(text);
    if (!id) detail::throwDataCorrupted("Attempted to decode UUID from invalid UUID string \"" + text + "\".");
    return *id;
}

UUID KeyCoder<UUID>::decode(const std::string& key) {
    auto id = UUID::fromString(key);
    if (!id) detail::throwDataCorrupted("Attempted to decode UUID from invalid UUID string \"" + key + "\".");
    return *id;
}

// ---- Reader ----

Reader::Reader(const nlohmann::json& object, CodingPath path) : object_(&object), path_(std::move(path)) {
    if (!object.is_object()) {
        detail::withPath(path_, [&] { detail::throwMismatch("an object", object); });
    }
}

const nlohmann::json* Reader::find(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

CodingPath Reader::pathTo(std::string_view key) const {
    CodingPath path = path_;
    path.push_back(CodingKey::key(key));
    return path;
}

void Reader::throwKeyNotFound(std::string_view key) const {
    throw DecodingError(DecodingError::Kind::keyNotFound, pathTo(key),
                        "No value associated with key \"" + std::string(key) + "\".");
}

Reader Reader::nested(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end()) throwKeyNotFound(key);
    return Reader(*it, pathTo(key));
}

std::optional<Reader> Reader::nestedIfPresent(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::nullopt;
    return Reader(*v, pathTo(key));
}

SingleCase Reader::singleCase(std::initializer_list<std::string_view> caseNames) const {
    std::optional<std::size_t> found;
    nlohmann::json::const_iterator member;
    std::size_t index = 0;
    for (std::string_view name : caseNames) {
        auto it = object_->find(name);
        if (it != object_->end()) {
            if (found) detail::withPath(path_, [] { detail::throwKeyCount(); });
            found = index;
            member = it;
        }
        ++index;
    }
    if (!found) detail::withPath(path_, [] { detail::throwKeyCount(); });
    return SingleCase{*found, std::string_view(member.key()), Reader(*member, pathTo(member.key()))};
}

void Reader::fail(DecodingError::Kind kind, std::string debugDescription) const {
    throw DecodingError(kind, path_, std::move(debugDescription));
}

void Reader::fail(std::string_view key, DecodingError::Kind kind, std::string debugDescription) const {
    throw DecodingError(kind, pathTo(key), std::move(debugDescription));
}

// ---- Writer ----

Writer::Writer(nlohmann::json& target, CodingPath path) : object_(&target), path_(std::move(path)) {
    if (!object_->is_object()) *object_ = nlohmann::json::object();
}

Writer Writer::nested(std::string_view key) {
    CodingPath path = path_;
    path.push_back(CodingKey::key(key));
    return Writer((*object_)[std::string(key)], std::move(path));
}

} // namespace muvelo::json
