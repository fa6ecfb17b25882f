#include "platform/foundation/BoundedJSON.h"

#include <vector>

namespace muvelo {

namespace {

// Builds the value as the parser reports it, with an explicit stack of open containers, and stops
// the parse at the first container past the limit.
class BoundedJSONBuilder {
public:
    using json = nlohmann::json;

    BoundedJSONBuilder(std::size_t maximumDepth, std::size_t maximumValues)
        : maximumDepth_(maximumDepth), maximumValues_(maximumValues) {}

    bool null() { return counted() && place(nullptr); }
    bool boolean(bool value) { return counted() && place(value); }
    bool number_integer(json::number_integer_t value) { return counted() && place(value); }
    bool number_unsigned(json::number_unsigned_t value) { return counted() && place(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return counted() && place(value); }
    bool string(json::string_t& value) { return counted() && place(std::move(value)); }
    bool binary(json::binary_t& value) { return counted() && place(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool key(json::string_t& key) {
        pendingKey_ = std::move(key);
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() {
        open_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        failure_ = JSONParseFailure{JSONParseFailure::Kind::syntax, position};
        return false;
    }

    json& result() { return root_; }
    const std::optional<JSONParseFailure>& failure() const { return failure_; }
    bool tooDeep() const { return tooDeep_; }
    bool tooManyValues() const { return tooManyValues_; }

private:
    bool counted() {
        if (values_ >= maximumValues_) {
            tooManyValues_ = true;
            return false;
        }
        ++values_;
        return true;
    }

    json* place(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        json& slot = container[pendingKey_];
        slot = std::move(value);
        return &slot;
    }

    bool open(json container) {
        if (open_.size() >= maximumDepth_) {
            tooDeep_ = true;
            return false;
        }
        if (!counted()) return false;
        open_.push_back(place(std::move(container)));
        return true;
    }

    std::size_t maximumDepth_;
    std::size_t maximumValues_;
    std::size_t values_ = 0;
    json root_;
    std::vector<json*> open_;
    std::string pendingKey_;
    std::optional<JSONParseFailure> failure_;
    bool tooDeep_ = false;
    bool tooManyValues_ = false;
};

} // namespace

std::string JSONParseFailure::description() const {
    if (kind == Kind::tooDeep) {
        return "nested deeper than " + std::to_string(limit) + " levels (at byte " + std::to_string(byte) + ")";
    }
    if (kind == Kind::tooManyValues) return "more than " + std::to_string(limit) + " values";
    return "not valid JSON (syntax error at byte " + std::to_string(byte) + ")";
}

std::optional<nlohmann::json> parseBoundedJSON(std::string_view text, JSONParseFailure* failure,
                                               std::size_t maximumDepth, std::size_t maximumValues) {
    BoundedJSONBuilder builder(maximumDepth, maximumValues);
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                           true);
    } catch (const nlohmann::json::exception&) {
        parsed = false;
    }
    if (parsed) return std::move(builder.result());
    if (failure) {
        if (builder.tooManyValues()) {
            *failure = JSONParseFailure{JSONParseFailure::Kind::tooManyValues, 0, maximumValues};
        } else if (builder.tooDeep()) {
            // The parser does not say where it stopped; the first byte past the limit is found by a count.
            std::size_t depth = 0;
            std::size_t at = text.size();
            bool inString = false;
            for (std::size_t i = 0; i < text.size(); ++i) {
                const char c = text[i];
                if (inString) {
                    if (c == '\\') {
                        ++i;
                    } else if (c == '"') {
                        inString = false;
                    }
                } else if (c == '"') {
                    inString = true;
                } else if (c == '{' || c == '[') {
                    if (++depth > maximumDepth) {
                        at = i + 1;
                        break;
                    }
                } else if (c == '}' || c == ']') {
                    if (depth > 0) --depth;
                }
            }
            *failure = JSONParseFailure{JSONParseFailure::Kind::tooDeep, at, maximumDepth};
        } else {
            *failure = builder.failure().value_or(JSONParseFailure{});
        }
    }
    return std::nullopt;
}

} // namespace muvelo
