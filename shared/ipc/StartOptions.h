#pragma once

// The start options of a tunnel start: a dictionary of property-list values, as the platform hands it to
// the provider. The secrets of the proxies travel only here. No value here has a printed form.

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

struct StartOptionValue {
    using Array = std::vector<StartOptionValue>;
    using Dictionary = std::map<std::string, StartOptionValue>;

    std::variant<bool, int64_t, double, std::string, Bytes, Array, Dictionary> value;

    // Null when the value is of another kind.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    friend bool operator==(const StartOptionValue&, const StartOptionValue&) = default;
};

using StartOptions = StartOptionValue::Dictionary;

} // namespace muvelo
