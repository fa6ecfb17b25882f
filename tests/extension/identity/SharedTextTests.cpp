/*
 * Holds SharedText to two promises: it reads like an optional string, and it can share ownership
 * of the object its text lives in. The first test compares each reading with a real std::optional
 * over none, empty, short and long values, and then over every pair of them. The second lets the
 * holders go one by one and watches the owner through a weak pointer.
 */
#include "extension/identity/SharedText.h"

#include "extension/identity/AppIdentity.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace muvelo {
namespace {

// Decisions used to hold an optional string: every reading their consumers make must answer as
// that optional would.
TEST(SharedTextTest, AnswersAsTheOptionalStringItReplaces) {
    // None and the empty string are separate entries because only the first answers has_value()
    // with false.
    const std::vector<std::optional<std::string>> values = {
        std::nullopt, std::string(), std::string("a.out"), std::string("com.example.an-identifier-beyond-short-strings")};
    for (const auto& held : values) {
        const SharedText text(held);
        SCOPED_TRACE(held.value_or("<none>"));
        EXPECT_EQ(text.has_value(), held.has_value());
        EXPECT_EQ(static_cast<bool>(text), static_cast<bool>(held));
        EXPECT_EQ(text.value_or("unknown"), held.value_or("unknown"));
        EXPECT_EQ(static_cast<std::optional<std::string>>(text), held);
        EXPECT_EQ(text == std::nullopt, held == std::nullopt);
        if (held) {
            EXPECT_EQ(*text, *held);
        }
        for (const auto& other : values) {
            EXPECT_EQ(text == other, held == other) << other.value_or("<none>");
            EXPECT_EQ(text == SharedText(other), held == other) << other.value_or("<none>");
            if (other) {
                // With held none and other empty the right side is false, so a text without a
                // value must not equal a bare empty string.
                EXPECT_EQ(text == *other, held == *other);
                EXPECT_EQ(text == other->c_str(), held == *other);
                EXPECT_EQ(text == std::string_view(*other), held == *other);
            }
        }
    }
    SharedText reset("x");
    reset.reset();
    EXPECT_EQ(reset, std::nullopt);
    EXPECT_THROW((void)reset.value(), std::bad_optional_access);
    std::ostringstream shown;
    shown << SharedText("com.x") << " " << SharedText();
    EXPECT_EQ(shown.str(), "\"com.x\" none");
}

// A text taken from an owner keeps the owner alive; copies point at the owner's own text.
TEST(SharedTextTest, TextOfAnOwnerOutlivesEveryOtherHolder) {
    auto owner = std::make_shared<const LabelledIdentity>(
        AppIdentity{std::nullopt, "/usr/local/libexec/a-helper-with-a-name-past-short-strings", std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt});
    // Later checks compare this address, since a copied string would have equal contents at
    // another address.
    const std::string* inOwner = &owner->label;
    SharedText label = SharedText::shared(owner, owner->label);
    SharedText copy = label;
    std::weak_ptr<const LabelledIdentity> watch = owner;
    owner.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(&*label, inOwner);
    EXPECT_EQ(&*copy, inOwner);
    EXPECT_EQ(copy, "a-helper-with-a-name-past-short-strings");
    label.reset();
    // Both holders must let go: after label.reset() alone, copy would still keep the owner alive.
    copy = SharedText();
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace muvelo
