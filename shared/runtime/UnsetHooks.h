#pragma once

// Which hooks of an environment struct are left empty. A struct lists every member once: `hook` for
// a function or pointer the running product must fill, `setting` for a plain value, `optional` for
// a member that may stay empty by design. The listing is checked against the struct's member count
// when it is compiled, so a member added later cannot go unlisted.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace muvelo::hooks {

namespace detail {

// Stands for any member in a brace initialiser, to count an aggregate's members.
struct AnyMember {
    template <class T>
    operator T&() const&&;
    template <class T>
    operator T&&() const&&;
};

template <class T, std::size_t... I>
constexpr bool bracesWith(std::index_sequence<I...>) {
    return requires { T{(void(I), AnyMember{})...}; };
}

template <class T, std::size_t N = 0>
constexpr std::size_t memberCount() {
    if constexpr (N > 128) {
        return N;
    } else if constexpr (bracesWith<T>(std::make_index_sequence<N + 1>{})) {
        return memberCount<T, N + 1>();
    } else {
        return N;
    }
}

} // namespace detail

struct Hook {
    std::string_view name;
    bool set = true;
};

// A function, pointer or executor the running product must fill.
template <class T>
Hook hook(std::string_view name, const T& member) {
    static_assert(!std::is_arithmetic_v<T>, "a number or flag is a value: list it with `setting`");
    return Hook{name, static_cast<bool>(member)};
}

// A plain value (a number, a flag, a version) that always holds something.
inline Hook setting(std::string_view name) { return Hook{name, true}; }

// May stay empty by design: the struct's own comment says what empty means.
inline Hook optional(std::string_view name) { return Hook{name, true}; }

// "Owner.member" for every listed hook that is empty.
template <class Struct, std::size_t N>
std::vector<std::string> unset(std::string_view owner, const std::array<Hook, N>& members) {
    static_assert(std::is_aggregate_v<Struct>, "hooks are checked on plain environment structs");
    static_assert(N == detail::memberCount<Struct>(), "list every member of the struct: hook, setting or optional");
    std::vector<std::string> empty;
    for (const Hook& member : members) {
        if (!member.set) empty.push_back(std::string(owner) + "." + std::string(member.name));
    }
    return empty;
}

// Appends `more` to `into`.
inline void append(std::vector<std::string>& into, std::vector<std::string> more) {
    into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

} // namespace muvelo::hooks
