#pragma once

// An optional text that copies share instead of duplicating: a decision holds its app's label and
// executable path this way, so that deciding a flow copies no string out of the identifier's cache.
// The text is immutable and kept alive by every copy (through its owner, e.g. the cached identity it
// lives in), so it stays valid after the cache forgets that identity. Reads like an optional string.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace muvelo {

class SharedText {
public:
    SharedText() noexcept = default;
    SharedText(std::nullopt_t) noexcept {}
    // Texts made here own a copy; texts that live inside a shared owner are taken through
    // shared(), which costs no copy.
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(std::string_view text) : SharedText(std::string(text)) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}
    SharedText(std::optional<std::string> text) {
        if (text) text_ = std::make_shared<const std::string>(std::move(*text));
    }

    // A text that `owner` holds (a member of it); `owner` is kept alive as long as any copy lives.
    template <class Owner>
    static SharedText shared(std::shared_ptr<Owner> owner, const std::string& text) noexcept {
        SharedText made;
        made.text_ = std::shared_ptr<const std::string>(std::move(owner), &text);
        return made;
    }

    bool has_value() const noexcept { return text_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const std::string& operator*() const noexcept { return *text_; }
    const std::string* operator->() const noexcept { return text_.get(); }
    const std::string& value() const {
        if (!text_) throw std::bad_optional_access();
        return *text_;
    }
    std::string value_or(std::string_view fallback) const { return text_ ? *text_ : std::string(fallback); }
    void reset() noexcept { text_.reset(); }

    // For callers that keep an optional string of their own (log rows, events).
    operator std::optional<std::string>() const {
        if (!text_) return std::nullopt;
        return *text_;
    }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        if (!a.text_ || !b.text_) return !a.text_ && !b.text_;
        return a.text_ == b.text_ || *a.text_ == *b.text_;
    }
    friend bool operator==(const SharedText& a, std::nullopt_t) noexcept { return !a.text_; }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.text_ && *a.text_ == b; }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.text_ && *a.text_ == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.text_ && *a.text_ == b; }
    friend bool operator==(const SharedText& a, const std::optional<std::string>& b) noexcept {
        return b ? a == *b : !a.text_;
    }

    // Test output: the text in quotes, or "none".
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

private:
    std::shared_ptr<const std::string> text_;
};

} // namespace muvelo
