#pragma once

#include "platform/store/Schema.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::store {

// A filter over one entity's properties: comparisons with values, is-nil, and, or, not. It is
// compiled to a WHERE clause with bound parameters only; property names are checked against the
// entity, so no text from outside ever becomes part of a statement.
//
//   auto enabledWithoutParent = Predicate::equal("isEnabled", true) && Predicate::isNil("parentRuleID");
class Predicate {
public:
    enum class Operator { equal, notEqual, less, lessOrEqual, greater, greaterOrEqual, isNil, notNil, andAll, orAny, negation, always };

    // Equality with an absent value means "is nil", so optional UUIDs compare as the model's would.
    static Predicate equal(std::string property, Value value);
    static Predicate notEqual(std::string property, Value value);
    static Predicate less(std::string property, Value value);
    static Predicate lessOrEqual(std::string property, Value value);
    static Predicate greater(std::string property, Value value);
    static Predicate greaterOrEqual(std::string property, Value value);
    static Predicate isNil(std::string property);
    static Predicate notNil(std::string property);
    static Predicate always();

    friend Predicate operator&&(Predicate a, Predicate b);
    friend Predicate operator||(Predicate a, Predicate b);
    friend Predicate operator!(Predicate a);

    struct Node {
        Operator op = Operator::always;
        std::string property;
        Value value;
        std::vector<std::shared_ptr<const Node>> children;
    };
    const Node& root() const { return *root_; }

private:
    explicit Predicate(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
    static Predicate comparison(Operator op, std::string property, Value value);
    std::shared_ptr<const Node> root_;
};

struct SortDescriptor {
    std::string property;
    bool ascending = true;
};

struct FetchDescriptor {
    FetchDescriptor(std::string entity, std::optional<Predicate> predicate = {}, std::vector<SortDescriptor> sortBy = {},
                    std::optional<std::int64_t> fetchLimit = {}, std::optional<std::int64_t> fetchOffset = {})
        : entity(std::move(entity)),
          predicate(std::move(predicate)),
          sortBy(std::move(sortBy)),
          fetchLimit(fetchLimit),
          fetchOffset(fetchOffset) {}

    std::string entity;
    std::optional<Predicate> predicate;
    std::vector<SortDescriptor> sortBy;
    std::optional<std::int64_t> fetchLimit;
    std::optional<std::int64_t> fetchOffset;
};

// Counters summed in the store over the objects a predicate picks, one line per distinct combination of
// the grouping properties' values (one line in all without any; none when nothing matches).
struct SumDescriptor {
    std::string entity;
    std::optional<Predicate> predicate;
    std::vector<std::string> groupBy;
    // Integer properties.
    std::vector<std::string> summed;
};

struct GroupedSums {
    // The grouping properties' values, in the descriptor's order.
    std::vector<Value> group;
    // Each summed property's total, in the descriptor's order: a value below zero counts as zero, and a
    // total stops at the largest unsigned value rather than wrapping.
    std::vector<std::uint64_t> sums;
    std::int64_t objects = 0;
};

} // namespace muvelo::platform::store
