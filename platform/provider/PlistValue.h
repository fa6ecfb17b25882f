#pragma once

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace muvelo::platform::provider {

// A property-list value: what provider configurations, start options and vendor configurations
// hold. Reading a value as the wrong kind gives nullptr.
class PlistValue {
public:
    using Array = std::vector<PlistValue>;
    using Dictionary = std::map<std::string, PlistValue>;

    PlistValue() = default;
    PlistValue(bool v) : value_(v) {}
    PlistValue(int v) : value_(static_cast<std::int64_t>(v)) {}
    PlistValue(std::int64_t v) : value_(v) {}
    PlistValue(double v) : value_(v) {}
    PlistValue(const char* v) : value_(std::string(v)) {}
    PlistValue(std::string v) : value_(std::move(v)) {}
    PlistValue(Bytes v) : value_(std::move(v)) {}
    PlistValue(Array v) : value_(std::move(v)) {}
    PlistValue(Dictionary v) : value_(std::move(v)) {}

    bool isNull() const noexcept { return std::holds_alternative<std::monostate>(value_); }
    const bool* asBool() const noexcept { return std::get_if<bool>(&value_); }
    const std::int64_t* asInteger() const noexcept { return std::get_if<std::int64_t>(&value_); }
    const double* asDouble() const noexcept { return std::get_if<double>(&value_); }
    const std::string* asString() const noexcept { return std::get_if<std::string>(&value_); }
    const Bytes* asData() const noexcept { return std::get_if<Bytes>(&value_); }
    const Array* asArray() const noexcept { return std::get_if<Array>(&value_); }
    const Dictionary* asDictionary() const noexcept { return std::get_if<Dictionary>(&value_); }

    // Overwrites every string and data byte with zeros, in place (for values that held secrets).
    void wipe() noexcept;

    friend bool operator==(const PlistValue&, const PlistValue&) = default;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Array, Dictionary> value_;
};

using PlistDictionary = PlistValue::Dictionary;

// Zeros a dictionary's strings and data in place, then empties it.
void wipe(PlistDictionary& dictionary) noexcept;

} // namespace muvelo::platform::provider
