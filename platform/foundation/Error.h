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

} // namespace muvelo
