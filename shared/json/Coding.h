#pragma once

// JSON coding of every record exchanged or stored, done the same way everywhere:
//   - Date: a number of seconds since 2001-01-01 00:00:00 UTC, fraction kept;
//   - Bytes: standard Base64 text with padding;
//   - UUID: 36 characters written upper-case, read in either case;
//   - an optional member is left out when absent, never written as null; a missing member or a null reads
//     as absent (or as the default the record states); members a record does not know are ignored;
//   - a raw-text enumeration is its text; a text outside it fails the record unless the enumeration
//     decodes leniently (a fallback value, optionally reported once per text);
//   - an enumeration with associated values is an object with exactly one member named after the case,
//     whose value is an object with the associated values under their labels ("_0" for an unlabelled
//     single value, nothing for a case without values);
//   - lists are strict (one bad element fails the record) unless read with lenientList;
//   - maps are objects keyed by text, or by UUID text;
//   - integers must be integral and in range; booleans must be JSON booleans.
// Decoding failures throw DecodingError, encoding failures EncodingError (shared/json/CodingError.h).
//
// Include this header only from .cpp files. A record's header includes <nlohmann/json_fwd.hpp> and declares
// to_json/from_json next to its type; its .cpp defines them with Writer and Reader. Every type with those two
// functions (found by argument-dependent lookup, default-constructible) composes with all of the below.
//
// ---- ExampleDTO.h -------------------------------------------------------------------------------------
//   #include "platform/foundation/Date.h"
//   #include "platform/foundation/UUID.h"
//   #include <nlohmann/json_fwd.hpp>
//
//   namespace muvelo {
//   enum class ExampleKind { socks5, http };
//   void to_json(nlohmann::json& j, const ExampleKind& v);
//   void from_json(const nlohmann::json& j, ExampleKind& v);
//
//   // Enumeration with associated values: case "proxy" with an unlabelled UUID, "direct" without values,
//   // "block" with a labelled text.
//   struct ExampleTarget {
//       struct Proxy { UUID id; bool operator==(const Proxy&) const = default; };
//       struct Direct { bool operator==(const Direct&) const = default; };
//       struct Block { std::string reason; bool operator==(const Block&) const = default; };
//       std::variant<Proxy, Direct, Block> value;
//       bool operator==(const ExampleTarget&) const = default;
//   };
//   void to_json(nlohmann::json& j, const ExampleTarget& v);
//   void from_json(const nlohmann::json& j, ExampleTarget& v);
//
//   struct ExampleDTO {
//       UUID id;                                  // required
//       std::string name;                         // required
//       std::optional<std::string> username;      // optional: left out when absent
//       bool isEnabled = true;                    // missing or null reads as true
//       std::vector<std::string> alpn;            // required, strict list
//       ExampleKind kind = ExampleKind::socks5;   // raw-text enumeration
//       ExampleTarget target;                     // enumeration with payload
//       Date createdAt;
//       bool operator==(const ExampleDTO&) const = default;
//   };
//   void to_json(nlohmann::json& j, const ExampleDTO& v);
//   void from_json(const nlohmann::json& j, ExampleDTO& v);
//   } // namespace muvelo
//
// ---- ExampleDTO.cpp -----------------------------------------------------------------------------------
//   #include "ExampleDTO.h"
//   #include "shared/json/Coding.h"
//
//   namespace muvelo {
//   MUVELO_JSON_ENUM(ExampleKind, {ExampleKind::socks5, "socks5"}, {ExampleKind::http, "http"})
//
//   void to_json(nlohmann::json& j, const ExampleTarget& v) {
//       json::Writer w(j);
//       if (auto* p = std::get_if<ExampleTarget::Proxy>(&v.value)) w.singleCase("proxy").set("_0", p->id);
//       else if (std::holds_alternative<ExampleTarget::Direct>(v.value)) w.singleCase("direct");
//       else w.singleCase("block").set("reason", std::get<ExampleTarget::Block>(v.value).reason);
//   }
//   void from_json(const nlohmann::json& j, ExampleTarget& v) {
//       json::Reader r(j);
//       auto c = r.singleCase({"proxy", "direct", "block"});   // "Invalid number of keys found, expected one."
//       switch (c.index) {
//       case 0: v.value = ExampleTarget::Proxy{c.payload.required<UUID>("_0")}; break;
//       case 1: v.value = ExampleTarget::Direct{}; break;
//       default: v.value = ExampleTarget::Block{c.payload.required<std::string>("reason")}; break;
//       }
//   }
//
//   void to_json(nlohmann::json& j, const ExampleDTO& v) {
//       json::Writer w(j);
//       w.set("id", v.id);
//       w.set("name", v.name);
//       w.setIfPresent("username", v.username);
//       w.set("isEnabled", v.isEnabled);
//       w.set("alpn", v.alpn);
//       w.set("kind", v.kind);
//       w.set("target", v.target);
//       w.set("createdAt", v.createdAt);
//   }
//   void from_json(const nlohmann::json& j, ExampleDTO& v) {
//       json::Reader r(j);
//       v.id = r.required<UUID>("id");
//       v.name = r.required<std::string>("name");
//       v.username = r.optional<std::string>("username");
//       v.isEnabled = r.value("isEnabled", true);
//       v.alpn = r.list<std::string>("alpn");
//       v.kind = r.required<ExampleKind>("kind");
//       v.target = r.required<ExampleTarget>("target");
//       v.createdAt = r.required<Date>("createdAt");
//   }
//   } // namespace muvelo
//
// ---- use ----------------------------------------------------------------------------------------------
//   std::string text = json::encodeJSON(dto);
//   ExampleDTO back = json::decodeJSON<ExampleDTO>(text);      // throws json::DecodingError
//
// A list that replaces what it cannot read (or skips it, by returning std::nullopt):
//   v.proxies = r.lenientList<ProxyProfileDTO>("proxies", [&](const json::ElementFailure& f)
//           -> std::optional<ProxyProfileDTO> {
//       json::Reader entry(f.element);                 // f.error.description() is the printed reason
//       ...
//   });
// A lenient raw-text enumeration: keep a json::EnumTexts<E> and pass a fallback to decode():
//   static const json::EnumTexts<ProxyMode> texts("ProxyMode", {{ProxyMode::block, "block"},
//                                                              {ProxyMode::block, "reject"}, ...});
//   static json::ReportOncePerText reported;
//   v = texts.decode(j, [](std::string_view text) {
//       if (reported.firstTime(text)) { /* log */ }
//       return ProxyMode::block;
//   });

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/json/CodingError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace muvelo::json {

// How one C++ type is coded: static void encode(nlohmann::json& out, const T&) and static T decode(const
// nlohmann::json& in). Defined below for the standard and Foundation types and for every type with
// to_json/from_json. Errors carry the path below `in`; enclosing readers and lists prepend theirs.
template <class T>
struct Coder;

template <class T>
concept JSONCodable = requires(nlohmann::json& out, const nlohmann::json& in, const T& value) {
    Coder<T>::encode(out, value);
    { Coder<T>::decode(in) } -> std::same_as<T>;
};

template <JSONCodable T>
void encode(nlohmann::json& out, const T& value) { Coder<T>::encode(out, value); }

template <JSONCodable T>
nlohmann::json encode(const T& value) {
    nlohmann::json out;
    Coder<T>::encode(out, value);
    return out;
}

template <JSONCodable T>
T decode(const nlohmann::json& in) { return Coder<T>::decode(in); }

struct EncodeOptions {
    // Objects come out with keys in byte order either way; this states that a coder relies on it.
    bool sortedKeys = false;
};

// Malformed text (not JSON, invalid UTF-8, trailing garbage, nesting deeper than maximumJSONDepth or
// more values than maximumJSONValues in platform/foundation/BoundedJSON.h) throws a dataCorrupted
// DecodingError.
nlohmann::json parseJSON(std::string_view text);
// Compact text. Invalid UTF-8 in a text is replaced by U+FFFD.
std::string dumpJSON(const nlohmann::json& value, EncodeOptions options = {});

template <JSONCodable T>
std::string encodeJSON(const T& value, EncodeOptions options = {}) {
    return dumpJSON(encode(value), options);
}

template <JSONCodable T>
Bytes encodeJSONData(const T& value, EncodeOptions options = {}) {
    std::string text = encodeJSON(value, options);
    return Bytes(text.begin(), text.end());
}

// Any failure, malformed text included, is a DecodingError.
template <JSONCodable T>
T decodeJSON(std::string_view text);

template <JSONCodable T>
T decodeJSON(const Bytes& data) {
    return decodeJSON<T>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

namespace detail {
// "a string", "a number", "null", ...
std::string_view kindOf(const nlohmann::json& value);
// valueNotFound for null, typeMismatch otherwise: "Expected to decode <expected> but found <kind> instead."
[[noreturn]] void throwMismatch(std::string_view expected, const nlohmann::json& found);
[[noreturn]] void throwDataCorrupted(std::string debugDescription);
// "Parsed JSON number <300> does not fit in UInt8."
[[noreturn]] void throwNotFitting(const nlohmann::json& number, std::string_view type);
[[noreturn]] void throwNotEncodable(double value);
[[noreturn]] void throwKeyCount();

template <class T>
constexpr std::string_view integerName() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "Int8";
        else if constexpr (sizeof(T) == 2) return "Int16";
        else if constexpr (sizeof(T) == 4) return "Int32";
        else return "Int64";
    } else {
        if constexpr (sizeof(T) == 1) return "UInt8";
        else if constexpr (sizeof(T) == 2) return "UInt16";
        else if constexpr (sizeof(T) == 4) return "UInt32";
        else return "UInt64";
    }
}

// Runs body; a DecodingError or EncodingError leaving it gains `path` in front of its own.
template <class F>
decltype(auto) withPath(const CodingPath& path, F&& body) {
    try {
        return body();
    } catch (DecodingError& e) {
        e.prependPath(path);
        throw;
    } catch (EncodingError& e) {
        for (auto it = path.rbegin(); it != path.rend(); ++it) e.prependPath(*it);
        throw;
    }
}

template <class F>
decltype(auto) withKey(std::string_view key, F&& body) {
    try {
        return body();
    } catch (DecodingError& e) {
        e.prependPath(CodingKey::key(key));
        throw;
    } catch (EncodingError& e) {
        e.prependPath(CodingKey::key(key));
        throw;
    }
}

template <class F>
decltype(auto) withIndex(std::size_t index, F&& body) {
    try {
        return body();
    } catch (DecodingError& e) {
        e.prependPath(CodingKey::index(index));
        throw;
    } catch (EncodingError& e) {
        e.prependPath(CodingKey::index(index));
        throw;
    }
}

namespace adl {
// Blocks ordinary lookup so that only argument-dependent lookup finds a type's to_json/from_json.
void to_json() = delete;
void from_json() = delete;

template <class T>
concept HasCoding = requires(nlohmann::json& out, const nlohmann::json& in, const T& value, T& target) {
    to_json(out, value);
    from_json(in, target);
};

template <class T>
void callToJSON(nlohmann::json& out, const T& value) { to_json(out, value); }
template <class T>
void callFromJSON(const nlohmann::json& in, T& target) { from_json(in, target); }
} // namespace adl
} // namespace detail

// ---- Coders ---------------------------------------------------------------------------------------------

template <>
struct Coder<bool> {
    static void encode(nlohmann::json& out, bool value) { out = value; }
    static bool decode(const nlohmann::json& in) {
        if (!in.is_boolean()) detail::throwMismatch("Bool", in);
        return in.get<bool>();
    }
};

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Coder<T> {
    static void encode(nlohmann::json& out, T value) {
        if constexpr (std::is_signed_v<T>) out = static_cast<int64_t>(value);
        else out = static_cast<uint64_t>(value);
    }
    static T decode(const nlohmann::json& in) {
        constexpr auto name = detail::integerName<T>();
        if (in.is_number_unsigned()) {
            uint64_t v = in.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) detail::throwNotFitting(in, name);
            return static_cast<T>(v);
        }
        if (in.is_number_integer()) {
            int64_t v = in.get<int64_t>();
            if constexpr (std::is_signed_v<T>) {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                    detail::throwNotFitting(in, name);
            } else {
                if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
                    detail::throwNotFitting(in, name);
            }
            return static_cast<T>(v);
        }
        if (in.is_number_float()) {
            // An integral number written with a fraction or exponent ("2.0", "1e3") still counts.
            double d = in.get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d) detail::throwNotFitting(in, name);
            if constexpr (std::is_signed_v<T>) {
                if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) detail::throwNotFitting(in, name);
                int64_t v = static_cast<int64_t>(d);
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                    detail::throwNotFitting(in, name);
                return static_cast<T>(v);
            } else {
                if (d < 0 || d >= 18446744073709551616.0) detail::throwNotFitting(in, name);
                uint64_t v = static_cast<uint64_t>(d);
                if (v > std::numeric_limits<T>::max()) detail::throwNotFitting(in, name);
                return static_cast<T>(v);
            }
        }
        detail::throwMismatch(name, in);
    }
};

template <std::floating_point T>
struct Coder<T> {
    static void encode(nlohmann::json& out, T value) {
        if (!std::isfinite(value)) detail::throwNotEncodable(static_cast<double>(value));
        out = static_cast<double>(value);
    }
    static T decode(const nlohmann::json& in) {
        constexpr std::string_view name = std::is_same_v<T, float> ? "Float" : "Double";
        if (!in.is_number()) detail::throwMismatch(name, in);
        double d = in.get<double>();
        if constexpr (std::is_same_v<T, float>) {
            if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
                detail::throwNotFitting(in, name);
        }
        return static_cast<T>(d);
    }
};

template <>
struct Coder<std::string> {
    static void encode(nlohmann::json& out, const std::string& value) { out = value; }
    static std::string decode(const nlohmann::json& in) {
        if (!in.is_string()) detail::throwMismatch("String", in);
        return in.get_ref<const std::string&>();
    }
};

template <>
struct Coder<Bytes> {
    static void encode(nlohmann::json& out, const Bytes& value);
    static Bytes decode(const nlohmann::json& in);
};

template <>
struct Coder<Date> {
    static void encode(nlohmann::json& out, const Date& value);
    static Date decode(const nlohmann::json& in);
};

template <>
struct Coder<UUID> {
    static void encode(nlohmann::json& out, const UUID& value);
    static UUID decode(const nlohmann::json& in);
};

// Passed through as it stands.
template <>
struct Coder<nlohmann::json> {
    static void encode(nlohmann::json& out, const nlohmann::json& value) { out = value; }
    static nlohmann::json decode(const nlohmann::json& in) { return in; }
};

// As a list element or map value; a member that is optional is left out by Writer instead.
template <JSONCodable T>
struct Coder<std::optional<T>> {
    static void encode(nlohmann::json& out, const std::optional<T>& value) {
        if (value) Coder<T>::encode(out, *value);
        else out = nullptr;
    }
    static std::optional<T> decode(const nlohmann::json& in) {
        if (in.is_null()) return std::nullopt;
        return Coder<T>::decode(in);
    }
};

namespace detail {
template <class Container, class T>
void encodeSequence(nlohmann::json& out, const Container& values) {
    out = nlohmann::json::array();
    auto& array = out.get_ref<nlohmann::json::array_t&>();
    array.reserve(values.size());
    std::size_t index = 0;
    for (const auto& value : values) {
        array.emplace_back();
        withIndex(index++, [&] { Coder<T>::encode(array.back(), value); });
    }
}

template <class T, class Add>
void decodeSequence(const nlohmann::json& in, Add&& add) {
    if (!in.is_array()) throwMismatch("Array", in);
    std::size_t index = 0;
    for (const auto& element : in) {
        withIndex(index++, [&] { add(Coder<T>::decode(element)); });
    }
}
} // namespace detail

template <JSONCodable T>
    requires(!std::same_as<T, uint8_t>) // a std::vector<uint8_t> is Bytes
struct Coder<std::vector<T>> {
    static void encode(nlohmann::json& out, const std::vector<T>& values) {
        detail::encodeSequence<std::vector<T>, T>(out, values);
    }
    static std::vector<T> decode(const nlohmann::json& in) {
        std::vector<T> values;
        if (in.is_array()) values.reserve(in.size());
        detail::decodeSequence<T>(in, [&](T&& v) { values.push_back(std::move(v)); });
        return values;
    }
};

template <JSONCodable T>
struct Coder<std::set<T>> {
    static void encode(nlohmann::json& out, const std::set<T>& values) {
        detail::encodeSequence<std::set<T>, T>(out, values);
    }
    static std::set<T> decode(const nlohmann::json& in) {
        std::set<T> values;
        detail::decodeSequence<T>(in, [&](T&& v) { values.insert(std::move(v)); });
        return values;
    }
};

// Map keys: text as it stands, UUID as its upper-case text (read in either case).
template <class K>
struct KeyCoder;

template <>
struct KeyCoder<std::string> {
    static const std::string& encode(const std::string& key) { return key; }
    static std::string decode(const std::string& key) { return key; }
};

template <>
struct KeyCoder<UUID> {
    static std::string encode(const UUID& key) { return key.uuidString(); }
    static UUID decode(const std::string& key); // dataCorrupted for a text that is no UUID
};

namespace detail {
template <class Map>
struct MapCoder {
    using K = typename Map::key_type;
    using V = typename Map::mapped_type;
    static void encode(nlohmann::json& out, const Map& values) {
        out = nlohmann::json::object();
        for (const auto& [key, value] : values) {
            std::string text(KeyCoder<K>::encode(key));
            withKey(text, [&] { Coder<V>::encode(out[text], value); });
        }
    }
    static Map decode(const nlohmann::json& in) {
        if (!in.is_object()) throwMismatch("Dictionary", in);
        Map values;
        for (const auto& [key, value] : in.items()) {
            withKey(key, [&] {
                values.insert_or_assign(KeyCoder<K>::decode(key), Coder<V>::decode(value));
            });
        }
        return values;
    }
};
} // namespace detail

template <class K, JSONCodable V>
    requires requires { KeyCoder<K>::decode(std::string()); }
struct Coder<std::map<K, V>> : detail::MapCoder<std::map<K, V>> {};

template <class K, JSONCodable V>
    requires requires { KeyCoder<K>::decode(std::string()); }
struct Coder<std::unordered_map<K, V>> : detail::MapCoder<std::unordered_map<K, V>> {};

// Records and enumerations: the to_json/from_json declared next to the type.
template <class T>
    requires detail::adl::HasCoding<T>
struct Coder<T> {
    static void encode(nlohmann::json& out, const T& value) { detail::adl::callToJSON(out, value); }
    static T decode(const nlohmann::json& in) {
        T value{};
        detail::adl::callFromJSON(in, value);
        return value;
    }
};

// ---- Reader ---------------------------------------------------------------------------------------------

// One element of a lenient list that could not be read; error's path starts at the element's position.
struct ElementFailure {
    std::size_t index;
    const nlohmann::json& element;
    const DecodingError& error;
};

// Reads an array; onFailure(const ElementFailure&) -> std::optional<T> gives the replacement for an element
// that fails, or std::nullopt to leave it out. A value that is no array still fails.
template <JSONCodable T, class OnFailure>
std::vector<T> decodeLenientList(const nlohmann::json& in, OnFailure&& onFailure) {
    if (!in.is_array()) detail::throwMismatch("Array", in);
    std::vector<T> values;
    values.reserve(in.size());
    std::size_t index = 0;
    for (const auto& element : in) {
        try {
            values.push_back(Coder<T>::decode(element));
        } catch (DecodingError& e) {
            e.prependPath(CodingKey::index(index));
            std::optional<T> replacement = onFailure(ElementFailure{index, element, e});
            if (replacement) values.push_back(std::move(*replacement));
        }
        ++index;
    }
    return values;
}

struct SingleCase;

// Reads the members of one JSON object. Every error it throws, or that leaves a member's decoding, carries
// the member path from where this reader's chain began. Cheap to create; nested readers copy their path.
class Reader {
public:
    // typeMismatch unless `object` is a JSON object. The object must outlive the reader.
    explicit Reader(const nlohmann::json& object) : Reader(object, CodingPath{}) {}
    Reader(const nlohmann::json&&) = delete;

    const nlohmann::json& json() const noexcept { return *object_; }
    const CodingPath& codingPath() const noexcept { return path_; }

    // The member's value, or nullptr when it is missing or null.
    const nlohmann::json* find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }

    // keyNotFound when missing, valueNotFound when null.
    template <JSONCodable T>
    T required(std::string_view key) const {
        auto it = object_->find(key);
        if (it == object_->end()) throwKeyNotFound(key);
        return member(key, [&](const nlohmann::json& v) { return Coder<T>::decode(v); }, *it);
    }

    // Missing or null gives none; a value of the wrong kind still fails.
    template <JSONCodable T>
    std::optional<T> optional(std::string_view key) const {
        const nlohmann::json* v = find(key);
        if (!v) return std::nullopt;
        return member(key, [&](const nlohmann::json& m) { return Coder<T>::decode(m); }, *v);
    }

    // Missing or null gives `fallback`; a value of the wrong kind still fails. T comes from the fallback, so
    // name it for other widths: value<int64_t>("count", 0).
    template <JSONCodable T>
    T value(std::string_view key, T fallback) const {
        const nlohmann::json* v = find(key);
        if (!v) return fallback;
        return member(key, [&](const nlohmann::json& m) { return Coder<T>::decode(m); }, *v);
    }
    std::string value(std::string_view key, const char* fallback) const {
        return value<std::string>(key, std::string(fallback));
    }

    // Required, strict.
    template <JSONCodable T>
    std::vector<T> list(std::string_view key) const { return required<std::vector<T>>(key); }

    // Required; see decodeLenientList. The failure's error carries the whole path; to fail the list after
    // all, rethrow it with `throw;`.
    template <JSONCodable T, class OnFailure>
    std::vector<T> lenientList(std::string_view key, OnFailure&& onFailure) const {
        auto it = object_->find(key);
        if (it == object_->end()) throwKeyNotFound(key);
        CodingPath at = pathTo(key);
        return detail::withPath(path_, [&] {
            return detail::withKey(key, [&] {
                return decodeLenientList<T>(*it, [&](const ElementFailure& f) -> std::optional<T> {
                    // The element's error is handed out with the whole path, and stays as it was if rethrown.
                    DecodingError full = f.error;
                    full.prependPath(at);
                    return onFailure(ElementFailure{f.index, f.element, full});
                });
            });
        });
    }

    // Decodes one member (missing: null) your own way; errors from `decoder` gain this member's path.
    template <class F>
    decltype(auto) member(std::string_view key, F&& decoder) const {
        auto it = object_->find(key);
        static const nlohmann::json null;
        return member(key, std::forward<F>(decoder), it == object_->end() ? null : *it);
    }

    // A required object member.
    Reader nested(std::string_view key) const;
    // An object member; none when missing or null.
    std::optional<Reader> nestedIfPresent(std::string_view key) const;

    // The case of an enumeration with associated values: of `caseNames`, exactly one must be a member (others
    // are ignored), else typeMismatch "Invalid number of keys found, expected one."; its value must be an
    // object, read through the result's `payload`.
    SingleCase singleCase(std::initializer_list<std::string_view> caseNames) const;

    // Throws a DecodingError at this object, or at one of its members.
    [[noreturn]] void fail(DecodingError::Kind kind, std::string debugDescription) const;
    [[noreturn]] void fail(std::string_view key, DecodingError::Kind kind, std::string debugDescription) const;

private:
    Reader(const nlohmann::json& object, CodingPath path);
    CodingPath pathTo(std::string_view key) const;
    [[noreturn]] void throwKeyNotFound(std::string_view key) const;

    template <class F>
    decltype(auto) member(std::string_view key, F&& decoder, const nlohmann::json& value) const {
        return detail::withPath(path_, [&]() -> decltype(auto) {
            return detail::withKey(key, [&]() -> decltype(auto) { return decoder(value); });
        });
    }

    const nlohmann::json* object_;
    CodingPath path_;
};

struct SingleCase {
    std::size_t index;     // position in the case names
    std::string_view name; // valid while the JSON lives
    Reader payload;
};

// ---- Writer ---------------------------------------------------------------------------------------------

// Writes the members of one JSON object.
class Writer {
public:
    // `target` becomes an object (members already there are kept). It must outlive the writer.
    explicit Writer(nlohmann::json& target) : Writer(target, CodingPath{}) {}

    nlohmann::json& json() noexcept { return *object_; }

    template <JSONCodable T>
    Writer& set(std::string_view key, const T& value) {
        nlohmann::json& slot = (*object_)[std::string(key)];
        detail::withPath(path_, [&] {
            detail::withKey(key, [&] { Coder<T>::encode(slot, value); });
        });
        return *this;
    }

    // Left out when absent, never null.
    template <JSONCodable T>
    Writer& set(std::string_view key, const std::optional<T>& value) {
        if (value) set(key, *value);
        return *this;
    }
    template <JSONCodable T>
    Writer& setIfPresent(std::string_view key, const std::optional<T>& value) { return set(key, value); }

    Writer& set(std::string_view key, const char* text) { return set(key, std::string(text)); }

    // An object member (created empty, or kept when there).
    Writer nested(std::string_view key);
    // The one member of an enumeration with associated values; write its payload through the result.
    Writer singleCase(std::string_view caseName) { return nested(caseName); }

private:
    Writer(nlohmann::json& target, CodingPath path);

    nlohmann::json* object_;
    CodingPath path_;
};

// ---- Raw-text enumerations ------------------------------------------------------------------------------

// The texts of an enumeration. A value may have several texts (aliases read on decoding); the first one
// listed for a value is the one written.
template <class E>
class EnumTexts {
public:
    struct Entry {
        E value;
        std::string_view text;
    };

    EnumTexts(std::string_view typeName, std::initializer_list<Entry> entries)
        : typeName_(typeName), entries_(entries) {}

    // Every value once, in the order listed.
    std::vector<E> allCases() const {
        std::vector<E> cases;
        for (const auto& e : entries_)
            if (std::find(cases.begin(), cases.end(), e.value) == cases.end()) cases.push_back(e.value);
        return cases;
    }
    std::optional<std::string_view> text(E value) const {
        for (const auto& e : entries_)
            if (e.value == value) return e.text;
        return std::nullopt;
    }
    std::optional<E> value(std::string_view text) const {
        for (const auto& e : entries_)
            if (e.text == text) return e.value;
        return std::nullopt;
    }

    // EncodingError for a value not listed.
    void encode(nlohmann::json& out, E value) const {
        auto t = text(value);
        if (!t) throwUnlisted(value);
        out = std::string(*t);
    }

    // typeMismatch for a value that is no text, dataCorrupted for a text not listed.
    E decode(const nlohmann::json& in) const {
        return decode(in, [&](std::string_view unknown) -> E {
            detail::throwDataCorrupted("Cannot initialize " + std::string(typeName_) + " from invalid String value " +
                                       std::string(unknown));
        });
    }

    // onUnknown(std::string_view text) -> E decides a text not listed; a value that is no text still fails.
    template <class F>
    E decode(const nlohmann::json& in, F&& onUnknown) const {
        if (!in.is_string()) detail::throwMismatch("String", in);
        const auto& s = in.get_ref<const std::string&>();
        if (auto v = value(s)) return *v;
        return onUnknown(std::string_view(s));
    }

private:
    [[noreturn]] void throwUnlisted(E value) const {
        throw EncodingError({}, "Cannot encode " + std::string(typeName_) + " value " +
                                    std::to_string(static_cast<long long>(value)) + ": it has no text.");
    }

    std::string_view typeName_;
    std::vector<Entry> entries_;
};

// Remembers, for the whole process, which texts were already reported: firstTime(text) is true exactly once
// per distinct text. Thread-safe.
class ReportOncePerText {
public:
    bool firstTime(std::string_view text) {
        std::lock_guard lock(mutex_);
        return seen_.emplace(text).second;
    }

private:
    std::mutex mutex_;
    std::unordered_set<std::string> seen_;
};

} // namespace muvelo::json

// Defines to_json/from_json for a strict raw-text enumeration; use in the enumeration's namespace, in a .cpp:
//   MUVELO_JSON_ENUM(ProxyType, {ProxyType::socks5, "socks5"}, {ProxyType::http, "http"})
#define MUVELO_JSON_ENUM(Type, ...)                                                                      \
    [[maybe_unused]] static const ::muvelo::json::EnumTexts<Type>& muveloJSONEnumTexts(const Type*) {    \
        static const ::muvelo::json::EnumTexts<Type> texts(#Type, {__VA_ARGS__});                         \
        return texts;                                                                                     \
    }                                                                                                     \
    void to_json(nlohmann::json& j, const Type& v) {                                                      \
        muveloJSONEnumTexts(static_cast<const Type*>(nullptr)).encode(j, v);                              \
    }                                                                                                     \
    void from_json(const nlohmann::json& j, Type& v) {                                                    \
        v = muveloJSONEnumTexts(static_cast<const Type*>(nullptr)).decode(j);                             \
    }

// ---- decodeJSON -----------------------------------------------------------------------------------------

namespace muvelo::json {

namespace detail {
// A JSON library exception raised while reading the value becomes a dataCorrupted error.
[[noreturn]] void rethrowLibraryError(const std::exception& e);
} // namespace detail

template <JSONCodable T>
T decodeJSON(std::string_view text) {
    nlohmann::json value = parseJSON(text);
    try {
        return Coder<T>::decode(value);
    } catch (const nlohmann::json::exception& e) {
        detail::rethrowLibraryError(e);
    }
}

} // namespace muvelo::json
