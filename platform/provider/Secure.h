#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace muvelo::platform::provider::wire {

// Zeros the whole allocation (capacity, not only size) so no copy of a secret stays behind.
inline void secureZero(std::string& text) noexcept {
    text.resize(text.capacity());
    explicit_bzero(text.data(), text.size());
    text.clear();
}

template <class T>
inline void secureZero(std::vector<T>& data) noexcept {
    explicit_bzero(data.data(), data.capacity() * sizeof(T));
    data.clear();
}

} // namespace muvelo::platform::provider::wire
