#pragma once

// Hash combining for the traffic records' std::hash specialisations.

#include <cstddef>
#include <functional>
#include <optional>

namespace muvelo::traffic_hash {

inline void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void combineValue(std::size_t& seed, const T& value) {
    combine(seed, std::hash<T>{}(value));
}

// An absent value differs from every present one.
template <class T>
void combineValue(std::size_t& seed, const std::optional<T>& value) {
    combine(seed, value ? std::hash<T>{}(*value) + 1 : 0);
}

} // namespace muvelo::traffic_hash
