#pragma once

#include <exception>
#include <string>
#include <utility>

namespace muvelo {

// Base of every error the system throws. Each area derives its own type holding its case and
// values; what() is the user-facing description, never carrying key material.
class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }

protected:
    // For errors whose text grows while they travel (a decoding error gaining its path).
    void setDescription(std::string description) { description_ = std::move(description); }

private:
    std::string description_;
};

// A task was cancelled while it waited.
class CancellationError : public Error {
public:
    CancellationError() : Error("The operation was cancelled.") {}
};

// The text of a thrown error for a log or a state: its what(), or "unknown error" for anything else thrown
// and for no error.
inline std::string exceptionText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

// Whether the error is a CancellationError; false for no error.
inline bool isCancellationError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace muvelo
