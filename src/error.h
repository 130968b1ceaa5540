// Errors as values: a message and an optional chain of causes. They become
// text only in log lines, the scan window and the fatal start-up box.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumenfeed {

struct Error {
    std::string message;
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string msg, std::vector<std::string> chain = {})
        : message(std::move(msg)), causes(std::move(chain)) {}

    // The message and, when there are causes, a blank line, "Caused by:" and
    // the causes (four spaces before a single one, numbered from 0 otherwise).
    std::string report() const;
};

// A value or an Error; small stand-in for std::expected (C++23).
template <class T>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T& operator*() & { return value(); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }
    Error& error() { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};
using Status = Expected<Unit>;
inline Status ok() { return Status(Unit{}); }

}  // namespace lumenfeed
